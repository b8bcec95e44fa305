/*
 * Obtains and renews one TLS certificate for one name, proving control of the name through
 * Cloudflare's DNS. Set() checks and stores the name and token and starts an issuance, and Run()
 * starts one whenever Due() says so; both go through Renew(), which runs issue() on a background
 * thread. What is known lives in state.json, read afresh on use and guarded by mu. The working
 * flag admits one issuance at a time, and worker_mu_ guards the thread handle.
 */
#include "internal/broker/certs/certs.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include "internal/acme/cloudflare.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/sync/sync.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::certs {

using base::format::Errorf;
using base::format::Format;
namespace fs = base::fs;
namespace json = base::json;
using base::time::Time;

// The content of state.json. NotAfter is set by a successful issuance and survives later failures,
// so it still describes the installed certificate while Problem and Tried describe the latest
// attempt. An empty Name means that nothing is set up.
struct Certs::certState {
  std::string Name, Email;
  std::optional<Time> IssuedAt, NotAfter;
  std::string Problem;
  std::optional<Time> Tried;
  void JsonFields(json::Fields& f) {
    f("name", Name);
    f("email", Email, json::kOmitEmpty);
    f("issued_at", IssuedAt, json::kOmitEmpty);
    f("not_after", NotAfter, json::kOmitEmpty);
    f("problem", Problem, json::kOmitEmpty);
    f("tried", Tried, json::kOmitEmpty);
  }
};

namespace {

std::string trim(std::string_view s) { return std::string(conftext::TrimSpace(s)); }

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file; a missing one is no error.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::PathError("remove", path, errno);
  return Error();
}

std::string date(const Time& t) { return Format("%04d-%02d-%02d", t.Year(), t.Month(), t.Day()); }

}  // namespace

// Reads the expiry time from the certificate text, in whole seconds. Text without a PEM header is
// refused first, which gives a plainer message than a parse error.
Result<Time> certNotAfter(const std::string& chain) {
  if (chain.find("-----BEGIN ") == std::string::npos) return Error::New("no certificate came back");
  ZEVRA_ASSIGN_OR_RETURN(base::crypto::Certificate c, base::crypto::ParseCertificatePem(chain));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.NotAfter().time_since_epoch()).count();
  return Time::FromUnix(secs, 0);
}

// Fills in defaults and, where the caller supplied no hooks, the real lookup and issuance. The
// default hooks capture this and read cfg when they are called, so the object must stay at its
// address for as long as they can run.
Certs::Certs(CertConfig c) : cfg(std::move(c)) {
  if (cfg.Directory.empty()) cfg.Directory = std::string(kLetsEncrypt);
  if (cfg.Resolvers.empty()) cfg.Resolvers = {std::string(acme::kFirstResolver), std::string(acme::kSecondResolver)};
  if (!cfg.LookUpZone) {
    cfg.LookUpZone = [this](const Context& ctx, const std::string& token, const std::string& name) -> Result<std::string> {
      acme::Cloudflare cf;
      cf.Token = token;
      cf.API = cfg.CloudflareAPI;
      cf.Visible = cfg.Visible;
      cf.Resolvers = cfg.Resolvers;
      ZEVRA_ASSIGN_OR_RETURN(acme::ZoneRef z, cf.Zone(ctx, name));
      return z.Name;
    };
  }
  if (!cfg.Obtain) {
    // Registers on each issuance with the stored account key; an ACME server answers a key it
    // knows with the existing account, so repeating this is harmless.
    cfg.Obtain = [this](const Context& ctx, const Order& o) -> Result<std::string> {
      acme::Client client;
      client.Directory = cfg.Directory;
      client.Key = o.AccountKey;
      client.Poll = cfg.Poll;
      ZEVRA_RETURN_IF_ERROR(client.Register(ctx, o.Email));
      acme::Cloudflare cf;
      cf.Token = o.Token;
      cf.API = cfg.CloudflareAPI;
      cf.Visible = cfg.Visible;
      cf.Resolvers = cfg.Resolvers;
      return client.Obtain(ctx, o.Name, o.CertKey, cf);
    };
  }
}

// Cancelling comes first so that a running issuance is told to give up before it is waited for.
// The join is needed because destroying a joinable std::thread ends the process.
Certs::~Certs() {
  life_.Cancel();
  Wait();
}

// Returns at once when no thread was started. The lock is held during the join, so Renew() waits
// meanwhile; issue() does not take this lock itself and can finish.
void Certs::Wait() {
  std::lock_guard<std::mutex> lock(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

Time Certs::now() { return (cfg.Now ? *cfg.Now : base::time::SystemClock()).Now(); }

// The caller must hold mu. A missing or unreadable file counts as nothing set up. A fresh object
// is returned on failure because a failed parse may have filled some of the fields.
Certs::certState Certs::load() {
  certState st;
  Result<std::string> text = fs::ReadFileNoFollow(fs::Join(cfg.StateDir, "state.json"));
  if (!text.ok() || !json::Unmarshal(*text, st).ok()) return certState{};
  return st;
}

// The caller must hold mu, since changes are made by loading, editing and saving the whole file.
Error Certs::save(const certState& st) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(st, "", "  "));
  return durable::WriteFile(fs::Join(cfg.StateDir, "state.json"), text + "\n", 0600);
}

// Reports whether a token is kept, but not the token itself. The file is read under the lock and
// the answer is built from the copy.
server::VerbResult::Map Certs::State() {
  certState st;
  {
    std::lock_guard<std::mutex> lock(mu);
    st = load();
  }
  server::VerbResult::Map m;
  m["name"] = st.Name;
  m["email"] = st.Email;
  m["has_token"] = exists(fs::Join(cfg.StateDir, "cloudflare.token"));
  m["working"] = working.load();
  if (st.NotAfter) {
    m["issued_at"] = st.IssuedAt ? st.IssuedAt->FormatRFC3339Nano() : Time().FormatRFC3339Nano();
    m["not_after"] = st.NotAfter->FormatRFC3339Nano();
  }
  if (!st.Problem.empty()) m["problem"] = st.Problem;
  return m;
}

// Returns an empty string on success and otherwise a sentence for the user. Success means that the
// name and token were accepted and stored, not that a certificate exists: the issuance goes on in
// the background and State() shows how it ends.
std::string Certs::Set(const Context& ctx, const std::string& given_name, const std::string& email,
                       const std::string& given_token) {
  // At least two labels of at most 63 characters, without a hyphen at either end, the last one
  // made of letters. "home.example.org" matches; "localhost" and "-a.example.org" do not.
  static const RE2 kName(R"(([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63})");
  std::string name = trim(given_name);
  // One trailing dot is dropped and the letters are lowered before matching, so
  // "Home.Example.org." is stored as "home.example.org".
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() > 253 || !RE2::FullMatch(name, kName)) {
    return "that is not a name a certificate can be for, like home.example.org";
  }
  if (working.load()) return "a certificate is being asked for already";
  const std::string token_path = fs::Join(cfg.StateDir, "cloudflare.token");
  // An empty token means "keep using the stored one", so the name or email can be changed without
  // entering it again.
  std::string token = given_token;
  if (token.empty()) {
    Result<std::string> kept = fs::ReadFileNoFollow(token_path);
    if (kept.ok()) token = trim(*kept);
    if (token.empty()) return "Cloudflare's API token is needed";
  }
  // The token is tried on the name before anything is stored, so a bad one does not replace a
  // working one. The lookup runs without mu, so State() is not held up by the network.
  Result<std::string> zone = cfg.LookUpZone(ctx, token, name);
  if (!zone.ok()) return "the token was tried on " + name + " and did not work: " + zone.error().message();
  cfg.Logger.Printf("certificate: %s is in Cloudflare's zone %s", name, *zone);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (Error err = durable::WriteFile(token_path, token + "\n", 0600); !err.ok()) {
      return "the token could not be kept: " + err.message();
    }
    certState st = load();
    // Another name starts from an empty state. Otherwise the old certificate's expiry would make
    // Due() believe that the new name is already served.
    if (st.Name != name) {
      st = certState{};
      st.Name = name;
    }
    st.Email = email;
    if (Error err = save(st); !err.ok()) return "it could not be kept: " + err.message();
  }
  (void)Renew("asked for");
  return "";
}

// Starts an issuance and returns without waiting for it; the word only says in the log why it was
// started.
std::string Certs::Renew(const std::string& word) {
  bool expected = false;
  // Checks and sets the flag in one step, so of two simultaneous callers one goes on and the other
  // is turned away.
  if (!working.compare_exchange_strong(expected, true)) return "a certificate is being asked for already";
  std::lock_guard<std::mutex> lock(worker_mu_);
  // The previous issuance cleared the flag as its last step; its thread is
  // ending or has ended.
  if (worker_.joinable()) worker_.join();
  // Assigning to a std::thread that is still joinable would end the process, hence the join above.
  worker_ = std::thread([this, word] {
    // Bounded twice: by ten minutes, and by life_, which the destructor cancels.
    auto [ctx, cancel] = base::context::WithTimeout(life_.ctx(), 600 * base::time::kSecond);
    if (Error err = issue(ctx); !err.ok()) cfg.Logger.Warnf("certificate (%s): %v", word, err);
    cancel();
    // Must stay the last step, since Renew() joins this thread as soon as it sees the flag
    // cleared.
    working.store(false);
  });
  return "";
}

// Reuses the kept key so that renewals stay with the same ACME account. A file that can be read
// but not parsed is an error and is left alone; a new key is written only when the file could not
// be read.
Result<base::crypto::PrivateKey> Certs::accountKey() {
  const std::string path = fs::Join(cfg.StateDir, "account.key");
  if (Result<std::string> text = fs::ReadFileNoFollow(path); text.ok()) return acme::ParseKey(*text);
  ZEVRA_ASSIGN_OR_RETURN(base::crypto::PrivateKey key, acme::NewKey());
  ZEVRA_ASSIGN_OR_RETURN(std::string pem, acme::KeyPEM(key));
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(path, pem, 0600));
  return key;
}

// Holds mu while reading the state and again while recording the result, but not during the slow
// work between, so State() keeps answering throughout.
Error Certs::issue(const Context& ctx) {
  certState st;
  {
    std::lock_guard<std::mutex> lock(mu);
    st = load();
  }
  if (st.Name.empty()) return Error::New("no name is set");
  // A lambda so that its many early returns all arrive in done, where a failure is recorded in one
  // place.
  auto attempt = [&]() -> Result<Time> {
    Result<std::string> token = fs::ReadFileNoFollow(fs::Join(cfg.StateDir, "cloudflare.token"));
    if (!token.ok()) return Error::New("Cloudflare's API token is not kept");
    Order o;
    o.Name = st.Name;
    o.Email = st.Email;
    o.Token = trim(*token);
    ZEVRA_ASSIGN_OR_RETURN(o.AccountKey, accountKey());
    ZEVRA_ASSIGN_OR_RETURN(o.CertKey, acme::NewKey());
    ZEVRA_ASSIGN_OR_RETURN(std::string chain, cfg.Obtain(ctx, o));
    ZEVRA_ASSIGN_OR_RETURN(std::string key_pem, acme::KeyPEM(o.CertKey));
    // Parsed before any file is touched, so an unusable answer leaves the installed certificate as
    // it was.
    ZEVRA_ASSIGN_OR_RETURN(Time not_after, certNotAfter(chain));
    // The key and the chain are written under temporary names and renamed
    // in only when both are there: a new key beside the old certificate
    // would be a pair zevra-api refuses until the next renewal.
    const std::string key_path = fs::Join(cfg.CertDir, "key.pem");
    const std::string cert_path = fs::Join(cfg.CertDir, "cert.pem");
    const std::string key_tmp = fs::Join(cfg.CertDir, ".key.pem.new");
    const std::string cert_tmp = fs::Join(cfg.CertDir, ".cert.pem.new");
    // A replacement keeps the permission bits of the file it replaces, so whoever could read the
    // old one can read the new one. With no file there yet, 0640 is used.
    auto modeOf = [](const std::string& path) -> mode_t {
      struct stat s;
      return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 0777) : 0640;
    };
    (void)removeFile(key_tmp);
    (void)removeFile(cert_tmp);
    Error err = fs::WriteFileSync(key_tmp, key_pem, modeOf(key_path));
    if (err.ok()) err = fs::WriteFileSync(cert_tmp, chain, modeOf(cert_path));
    if (err.ok() && ::rename(key_tmp.c_str(), key_path.c_str()) != 0) err = fs::PathError("rename", key_path, errno);
    if (err.ok() && ::rename(cert_tmp.c_str(), cert_path.c_str()) != 0) {
      err = fs::PathError("rename", cert_path, errno);
    }
    if (!err.ok()) {
      (void)removeFile(key_tmp);
      (void)removeFile(cert_tmp);
      return err;
    }
    // Flushes the directory, because a rename can otherwise be lost in a power failure even though
    // the files' contents were synced.
    ZEVRA_RETURN_IF_ERROR(durable::SyncDir(cfg.CertDir));
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(fs::Join(cfg.CertDir, "name"), st.Name + "\n", 0640));
    return not_after;
  };
  Result<Time> done = attempt();
  // Given up because the broker stops: no failure to wait a day after, the
  // next start asks again.
  if (!done.ok() && life_.ctx().Done()) return done.error();
  // The state is loaded again instead of reusing st, since the lock was released during the
  // attempt. On failure the old dates stay and only the problem and the time of the attempt
  // change, which is what Due() needs for its pause.
  std::lock_guard<std::mutex> lock(mu);
  certState now_st = load();
  if (!done.ok()) {
    now_st.Problem = done.error().message();
    now_st.Tried = now();
    (void)save(now_st);
    return done.error();
  }
  now_st.IssuedAt = now();
  now_st.Tried = now_st.IssuedAt;
  now_st.NotAfter = *done;
  now_st.Problem.clear();
  (void)save(now_st);
  cfg.Logger.Printf("certificate: %s, until %s", st.Name, date(done->UTC()));
  // The certificate is already installed, so a failure here is logged and does not fail the
  // issuance. mu is still held, so the hook must not call State(), Due() or another method that
  // locks it.
  if (cfg.LocalName) {
    if (Error err = cfg.LocalName(st.Name); !err.ok()) {
      cfg.Logger.Warnf("certificate: the router's DNS could not be given %s: %v", st.Name, err);
    }
  }
  return Error();
}

bool Certs::Due() {
  certState st;
  {
    std::lock_guard<std::mutex> lock(mu);
    st = load();
  }
  const Time t = now();
  if (st.Name.empty()) return false;
  // After a failure the next attempt waits a day. If no time was recorded, the zero time makes the
  // failure look long past and the pause is skipped.
  if (!st.Problem.empty() && t.Sub(st.Tried.value_or(Time())) < 24 * base::time::kHour) return false;
  // Due in the last 2592000 seconds, or 30 days: a certificate valid for 90 days is renewed once
  // 60 have passed. A name without an expiry date has no certificate yet and is due at once.
  if (st.NotAfter) return st.NotAfter->Sub(t) < 2592000 * base::time::kSecond;
  return true;
}

// Checks before the first wait, so a certificate that fell due while the broker was stopped is
// asked for at startup. A refusal from Renew() is ignored because it means that an issuance is
// already running. Returns when ctx ends.
void Certs::Run(const Context& ctx) {
  base::sync::Ticker ticker(cfg.Every, cfg.Now ? *cfg.Now : base::time::SystemClock());
  for (;;) {
    if (Due()) (void)Renew("renewing");
    if (!ticker.Wait(ctx)) return;
  }
}

// Missing files are no error, so a removal that failed halfway can be repeated. state.json goes
// last, so the name stays known until the certificate files are gone. The ACME account key is left
// in place for a later Set().
std::string Certs::Remove() {
  if (working.load()) return "a certificate is being asked for; try again when it is done";
  std::lock_guard<std::mutex> lock(mu);
  for (const char* f : {"cert.pem", "key.pem", "name"}) {
    if (Error err = removeFile(fs::Join(cfg.CertDir, f)); !err.ok()) {
      return "it could not be taken away: " + err.message();
    }
  }
  (void)removeFile(fs::Join(cfg.StateDir, "cloudflare.token"));
  if (Error err = removeFile(fs::Join(cfg.StateDir, "state.json")); !err.ok()) {
    return "it could not be taken away: " + err.message();
  }
  return "";
}

}  // namespace zevra::broker::certs
