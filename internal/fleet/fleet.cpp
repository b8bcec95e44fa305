#include "internal/fleet/fleet.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cwctype>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/tls/tls.h"
#include "internal/secret/secret.h"

namespace zevra::fleet {

namespace crypto = base::crypto;
namespace fs = base::fs;
using base::format::Errorf;

namespace {

constexpr const char kCertFile[] = "identity.crt";
constexpr const char kKeyFile[] = "identity.key";

// The most an identity file holds: a certificate or a key of a few
// hundred bytes.
constexpr size_t kMostIdentityBytes = 64 << 10;

Result<fs::DirFd> openDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", dir, errno);
  return fs::DirFd(fd);
}

// Whether a file is missing (its directory too), which makes a new
// identity rather than an error; anything in its place, a link included,
// is not.
bool missing(const std::string& dir, const char* name) {
  Result<fs::DirFd> d = openDir(dir);
  if (!d.ok()) return true;
  struct stat st;
  return ::fstatat(d->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The directory may be another account's (root reads the API's): the
// files are read through it, never through a link, a pipe or a device,
// and only as the account's whose identity it is (uid; -1: the
// directory's owner).
Result<Identity> load(const std::string& dir, int uid) {
  ZEVRA_ASSIGN_OR_RETURN(fs::DirFd d, openDir(dir));
  fs::ReadOptions opts;
  opts.owner = uid;
  opts.limit = kMostIdentityBytes;
  Result<std::string> cert = fs::ReadFileAt(d, kCertFile, opts);
  if (!cert.ok()) return Errorf("%s: %w", kCertFile, cert.error());
  Result<std::string> key = fs::ReadFileAt(d, kKeyFile, opts);
  if (!key.ok()) return Errorf("%s: %w", kKeyFile, key.error());
  ZEVRA_ASSIGN_OR_RETURN(base::tls::Certificate pair, base::tls::X509KeyPair(*cert, *key));
  Identity id;
  id.Leaf = pair.chain.front();
  id.Fingerprint = Fingerprint(id.Leaf);
  id.Cert = std::move(pair);
  return id;
}

// The time 100 calendar years after t, at the same time of day.
crypto::TimePoint hundredYearsOn(crypto::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  tm.tm_year += 100;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

Error create(const std::string& dir, int uid, int gid) {
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(dir, 0700));
  ZEVRA_ASSIGN_OR_RETURN(crypto::PrivateKey key, crypto::GenerateEd25519());
  const crypto::TimePoint now = std::chrono::system_clock::now();
  crypto::CertificateTemplate tmpl;
  tmpl.common_name = "zevra fleet identity";
  tmpl.not_before = now - std::chrono::hours(1);
  tmpl.not_after = hundredYearsOn(now);
  tmpl.key_usage = crypto::kDigitalSignature;
  tmpl.ext_key_usage = crypto::kServerAuth | crypto::kClientAuth;
  tmpl.is_ca = false;
  // Uniform in [0, 2^62).
  tmpl.serial = crypto::RandomBytes(8);
  tmpl.serial[0] = static_cast<char>(static_cast<unsigned char>(tmpl.serial[0]) & 0x3f);
  ZEVRA_ASSIGN_OR_RETURN(crypto::Certificate cert, crypto::CreateSelfSigned(tmpl, key));
  ZEVRA_ASSIGN_OR_RETURN(std::string key_pem, key.Pem());
  // Written through an exclusive temporary file, synced and renamed, so a
  // crash leaves the old file or the new one and nothing planted beside it
  // can redirect the write.
  fs::ReplaceOptions opts;
  opts.mode = 0600;
  opts.keep_existing = false;
  if (uid >= 0 && gid >= 0) {
    opts.uid = static_cast<uid_t>(uid);
    opts.gid = static_cast<gid_t>(gid);
  }
  ZEVRA_RETURN_IF_ERROR(fs::ReplaceFile(fs::Join(dir, kKeyFile), key_pem, opts));
  return fs::ReplaceFile(fs::Join(dir, kCertFile), cert.Pem(), opts);
}

// Unicode upper-casing of one code point, in a UTF-8 locale whatever the
// process's own locale is.
uint32_t upper(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return r;
  return static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(r), utf8));
}

}  // namespace

Result<Identity> LoadOrCreate(const std::string& dir, int uid, int gid) {
  Result<Identity> loaded = load(dir, uid);
  if (loaded.ok()) return loaded;
  if (!missing(dir, kCertFile) && !missing(dir, kKeyFile)) {
    return Errorf("the identity in %s cannot be read: %w", dir, loaded.error());
  }
  ZEVRA_RETURN_IF_ERROR(create(dir, uid, gid));
  return load(dir, uid);
}

std::string MachineName(std::string_view hostname) {
  if (hostname.empty()) return "zevra";
  size_t dot = hostname.find('.');
  if (dot != std::string_view::npos && dot > 0) hostname = hostname.substr(0, dot);
  return std::string(hostname);
}

std::string InstanceLabel(std::string_view name, std::string_view fingerprint) {
  const std::string tail = "-" + Short(fingerprint).substr(0, 4);
  // A DNS label holds 63 bytes: the name gives way, never the fingerprint
  // part, and is cut where a character begins.
  const size_t room = 63 - tail.size();
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return std::string(name) + tail;
}

std::string LocalName(std::string_view name, std::string_view fingerprint) {
  std::string out = InstanceLabel(name, fingerprint);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out + ".local";
}

std::string Fingerprint(const crypto::Certificate& cert) {
  Result<crypto::Bytes> spki = cert.SubjectPublicKey().Der();
  return crypto::Sha256Hex(spki.ok() ? *spki : crypto::Bytes());
}

std::string Short(std::string_view fingerprint) {
  std::string head(fingerprint.substr(0, 16));
  std::string out;
  for (size_t i = 0; i < head.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    char c = head[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return out;
}

Result<std::string> NewCode() {
  std::string code;
  while (code.size() < 10) {
    crypto::Bytes batch = crypto::RandomBytes(10);
    for (char ch : batch) {
      unsigned b = static_cast<unsigned char>(ch);
      // 234 = 9 * 26: the bytes above it would favour the first letters.
      if (b >= 234) continue;
      code += kCodeAlphabet[b % 26];
      if (code.size() == 10) break;
    }
  }
  return code;
}

std::string Normalize(std::string_view typed) {
  std::string out;
  while (!typed.empty()) {
    base::format::Rune r = base::format::DecodeRune(typed);
    if (base::format::IsInvalid(r)) {
      out += typed[0];
    } else if (r.rune != ' ' && r.rune != '\t' && r.rune != '-') {
      base::format::AppendRune(&out, upper(r.rune));
    }
    typed.remove_prefix(r.size);
  }
  return out;
}

std::string Format(std::string_view code) {
  std::string n = Normalize(code);
  if (n.size() != 10) return n;
  return n.substr(0, 4) + "-" + n.substr(4, 4) + "-" + n.substr(8, 2);
}

Result<std::string> Exporter(const base::tls::State& state) {
  return state.ExportKeyingMaterial(kExporterLabel, std::nullopt, 32);
}

std::string PairKey(std::string_view code, std::string_view exported) {
  std::string salt = std::string(kPairPrefix) + std::string(exported);
  return secret::PBKDF2(Normalize(code), salt, 200000, 32, crypto::Hash::kSha256);
}

std::string Proof(std::string_view key, std::string_view role, std::string_view joiner_fp,
                  std::string_view host_fp) {
  std::string msg = std::string(kPairPrefix);
  msg += role;
  msg += '|';
  msg += joiner_fp;
  msg += '|';
  msg += host_fp;
  return crypto::Hmac(crypto::Hash::kSha256, key, msg);
}

bool CheckProof(std::string_view key, std::string_view role, std::string_view joiner_fp, std::string_view host_fp,
                std::string_view got) {
  std::string want = Proof(key, role, joiner_fp, host_fp);
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  return diff == 0;
}

}  // namespace zevra::fleet
