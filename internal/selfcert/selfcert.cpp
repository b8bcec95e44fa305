#include "internal/selfcert/selfcert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/ip.h"

namespace zevra::selfcert {

namespace crypto = base::crypto;
namespace fs = base::fs;
namespace time = base::time;

using base::format::Errorf;
using base::format::Format;

namespace {

const Error errNotPEM = Error::New("selfcert: not a PEM certificate");
constexpr time::Duration kDefaultValidity = 1095 * 24 * time::kHour;

crypto::TimePoint toTimePoint(const time::Time& t) {
  return crypto::TimePoint(std::chrono::duration_cast<crypto::TimePoint::duration>(
      std::chrono::seconds(t.Unix()) + std::chrono::nanoseconds(t.Nanosecond())));
}

time::Time fromTimePoint(crypto::TimePoint tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return time::UnixNano(ns);
}

bool isIP(const std::string& host) { return base::net::IP::Parse(host).has_value(); }

// Whether the text holds a PEM block and the first one is a certificate
// (text before it is passed over).
bool firstBlockIsCertificate(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  const size_t begin = pem.find("-----BEGIN ");
  return begin != std::string::npos && pem.compare(begin, kBegin.size(), kBegin) == 0;
}

std::string fingerprintOf(const crypto::Certificate& cert) {
  const std::string hex = crypto::HexEncode(cert.Fingerprint(crypto::Hash::kSha256));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

selfcert::Result Describe(const crypto::Certificate& cert, bool generated) {
  selfcert::Result r;
  r.Generated = generated;
  r.Fingerprint = fingerprintOf(cert);
  r.NotAfter = fromTimePoint(cert.NotAfter());
  r.Hosts = certHosts(cert);
  return r;
}

// Whether the key file holds the private key of cert.
bool keyOf(const crypto::Certificate& cert, const std::string& key_path) {
  base::errors::Result<std::string> pem = fs::ReadFile(key_path);
  if (!pem.ok()) return false;
  base::errors::Result<crypto::PrivateKey> key = crypto::ParsePrivateKeyPem(*pem);
  return key.ok() && key->Public().Equal(cert.SubjectPublicKey());
}

}  // namespace

std::pair<std::string, std::string> Resolve(const std::string& cert, const std::string& key, bool self_signed) {
  if (!cert.empty() || !key.empty()) return {cert, key};
  if (self_signed) return {"/etc/zevra/zevra.crt", "/etc/zevra/zevra.key"};
  return {"", ""};
}

base::errors::Result<crypto::Certificate> Inspect(const std::string& pem) {
  if (!firstBlockIsCertificate(pem)) return errNotPEM;
  return crypto::ParseCertificatePem(pem);
}

base::errors::Result<std::string> Fingerprint(const std::string& pem) {
  ZEVRA_ASSIGN_OR_RETURN(crypto::Certificate cert, Inspect(pem));
  return fingerprintOf(cert);
}

std::vector<std::string> certHosts(const crypto::Certificate& cert) {
  std::vector<std::string> hosts = cert.DnsNames();
  for (const std::string& ip : cert.IpAddresses()) hosts.push_back(ip);
  return hosts;
}

base::errors::Result<std::pair<std::string, std::string>> Generate(const Options& opts, time::Clock& clock) {
  const time::Duration valid = opts.ValidFor > time::Duration() ? opts.ValidFor : kDefaultValidity;
  const std::string org = opts.Org.empty() ? "zevra" : opts.Org;
  if (opts.Hosts.empty()) return Error::New("selfcert: no hosts to certify");

  ZEVRA_ASSIGN_OR_RETURN(crypto::PrivateKey key, crypto::GenerateP256());
  const time::Time now = clock.Now();
  crypto::CertificateTemplate tmpl;
  tmpl.common_name = opts.Hosts[0];
  tmpl.organization = org;
  for (const std::string& h : opts.Hosts) (isIP(h) ? tmpl.ip_addresses : tmpl.dns_names).push_back(h);
  tmpl.not_before = toTimePoint(now.Add(-time::kHour));
  tmpl.not_after = toTimePoint(now.Add(valid));
  // A server's certificate, not an authority: its key lies where the web
  // API's account reads it, and must not be able to vouch for other names.
  tmpl.key_usage = crypto::kDigitalSignature;
  tmpl.ext_key_usage = crypto::kServerAuth;
  tmpl.is_ca = false;
  // A random number below 2^128.
  tmpl.serial = crypto::RandomBytes(16);
  ZEVRA_ASSIGN_OR_RETURN(crypto::Certificate cert, crypto::CreateSelfSigned(tmpl, key));
  ZEVRA_ASSIGN_OR_RETURN(std::string key_pem, key.EcPem());
  return std::make_pair(cert.Pem(), key_pem);
}

Error writeAtomic(const std::string& path, const std::string& data, mode_t mode, int uid, int gid) {
  // The temporary file is made exclusively and without following links, so
  // nothing planted beside the target can redirect the write.
  fs::ReplaceOptions opts;
  opts.mode = mode;
  opts.keep_existing = false;
  if (uid >= 0 && gid >= 0) {
    opts.uid = static_cast<uid_t>(uid);
    opts.gid = static_cast<gid_t>(gid);
  }
  return fs::ReplaceFile(path, data, opts);
}

base::errors::Result<selfcert::Result> Ensure(const std::string& cert_path, const std::string& key_path, const Options& opts,
                                    int uid, int gid, time::Clock& clock) {
  base::errors::Result<std::string> existing = fs::ReadFile(cert_path);
  if (existing.ok()) {
    base::errors::Result<crypto::Certificate> cert = Inspect(*existing);
    if (cert.ok() && clock.Now() < fromTimePoint(cert->NotAfter()) && !cert->IsCa() && keyOf(*cert, key_path)) {
      return Describe(*cert, false);
    }
  } else if (!fs::IsNotExist(existing.error())) {
    return existing.error();
  }

  Options with_hosts = opts;
  if (with_hosts.Hosts.empty()) with_hosts.Hosts = LocalHosts();
  ZEVRA_ASSIGN_OR_RETURN(auto pems, Generate(with_hosts, clock));
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(cert_path), 0755));
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(key_path), 0755));
  if (Error err = writeAtomic(key_path, pems.second, 0400, uid, gid); !err.ok()) return Errorf("writing key: %w", err);
  if (Error err = writeAtomic(cert_path, pems.first, 0444, uid, gid); !err.ok()) return Errorf("writing certificate: %w", err);
  ZEVRA_ASSIGN_OR_RETURN(crypto::Certificate made, Inspect(pems.first));
  return Describe(made, true);
}

std::vector<std::string> localHostsFrom(const std::string& hostname, std::vector<std::string> addrs) {
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::string> hosts;
  auto add = [&](const std::string& h) {
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  add(hostname);
  add("zevra");
  add("localhost");
  for (const std::string& a : addrs) add(a);
  add("127.0.0.1");
  add("::1");
  return hosts;
}

std::vector<std::string> LocalHosts() {
  char name[HOST_NAME_MAX + 1] = {};
  std::string hostname;
  if (::gethostname(name, sizeof name - 1) == 0) hostname = name;

  std::vector<std::string> addrs;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      const struct sockaddr* sa = it->ifa_addr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
        const uint32_t a = ntohl(in->sin_addr.s_addr);
        if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
          const uint8_t* b = in6->sin6_addr.s6_addr;
          if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) continue;
        }
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      } else {
        continue;
      }
      addrs.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  return localHostsFrom(hostname, std::move(addrs));
}

std::string describeGroups(const std::vector<gid_t>& gids) {
  if (gids.empty()) return "any group";
  if (gids.size() == 1) return Format("group %d", gids[0]);
  std::string out = "any of groups ";
  for (size_t i = 0; i < gids.size(); ++i) out += (i ? ", " : "") + std::to_string(gids[i]);
  return out;
}

Error Readable(const std::string& path, const std::vector<gid_t>& gids) {
  std::string dir = fs::Dir(path);
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return fs::PathError("stat", dir, errno);
    const bool others = (st.st_mode & S_IXOTH) != 0;
    const bool group = (st.st_mode & S_IXGRP) != 0 && std::find(gids.begin(), gids.end(), st.st_gid) != gids.end();
    if (!others && !group) {
      return Error::New(Format("%s is mode %o and cannot be entered by %s", dir, st.st_mode & 0777,
                               describeGroups(gids)));
    }
    const std::string parent = fs::Dir(dir);
    if (parent == dir) return Error();
    dir = parent;
  }
}

}  // namespace zevra::selfcert
