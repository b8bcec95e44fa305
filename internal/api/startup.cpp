/*
 * Brings the service up from its configuration file and serves until a signal ends it. Run settles
 * addresses, certificate and proxies with the helpers before it, asks for confinement, then opens
 * listeners, database, module registry and broker client and lends them to one Server. They are
 * its locals, so the threads it starts must end before it returns. One life context ties them
 * together: the first signal cancels it, a stopper thread shuts both HTTP servers down, their
 * serving threads return, and the rest is unwound. Missing essentials return an error; a failed
 * sandbox, fleet or module only logs.
 */
#include "internal/api/startup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/api/server.h"
#include "internal/apps/apps.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/http/server.h"
#include "internal/base/log/buffered.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/near.h"
#include "internal/base/sync/signals.h"
#include "internal/base/sync/sync.h"
#include "internal/base/tls/tls.h"
#include "internal/inherit/inherit.h"
#include "internal/sandbox/sandbox.h"
#include "internal/selfcert/selfcert.h"
#include "internal/tlsfiles/tlsfiles.h"

namespace zevra::api {

using base::errors::Error;
using base::errors::Result;
using base::format::Errorf;
namespace fs = base::fs;

namespace {

// Shared by both HTTP servers at shutdown: they stop side by side within the same ten seconds, not
// one after the other.
constexpr Duration kGrace = 10 * base::time::kSecond;

std::string joinComma(const std::vector<std::string>& v, std::string_view sep = ", ") {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Checks the configured addresses and keeps their order. The first bad entry fails the whole list,
// so the service does not come up on only some of its addresses.
Result<std::vector<std::string>> listenAddrs(const std::vector<std::string>& listen) {
  if (listen.empty()) return std::vector<std::string>{"127.0.0.1:8080"};
  std::vector<std::string> out;
  for (const std::string& raw : listen) {
    std::string entry = raw;
    size_t b = entry.find_first_not_of(" \t\r\n");
    size_t e = entry.find_last_not_of(" \t\r\n");
    entry = b == std::string::npos ? "" : entry.substr(b, e - b + 1);
    // Drops just the star: "*:8443" becomes ":8443", whose empty host means every address. The
    // host check below lets an empty host pass for that reason.
    if (entry.size() >= 2 && entry.compare(0, 2, "*:") == 0) entry = entry.substr(1);
    Result<base::net::HostPort> hp = base::net::SplitHostPort(entry);
    if (!hp.ok()) return Errorf("listen: %q should look like \"address:port\": %w", entry, hp.error());
    if (hp->port.empty()) return Errorf("listen: %q has no port", entry);
    // A hostname is refused because its address could change or be unknown at start:
    // "localhost:8080" fails, while "[::1]:8080" passes.
    if (!hp->host.empty() && !base::net::IP::ParseWithZone(hp->host)) {
      return Errorf("listen: %q is not an IP address; use an address, not a hostname", hp->host);
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> publicAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    Result<base::net::HostPort> hp = base::net::SplitHostPort(a);
    if (!hp.ok()) continue;
    std::optional<base::net::IP> ip = base::net::IP::ParseWithZone(hp->host);
    if (!ip || ip->IsUnspecified() || !ip->IsLoopback()) out.push_back(a);
  }
  return out;
}

// Decides whose X-Forwarded-For is believed. The default is loopback in both families, and an
// entry that cannot be parsed stops the start rather than being skipped.
Result<httpx::TrustedProxies> trustedProxies(const conf::Conf& cfg, const base::log::Logger& logger) {
  std::string text = cfg.Str("trusted_proxy", "127.0.0.0/8, ::1/128");
  std::string trimmed = text;
  size_t b = trimmed.find_first_not_of(" \t");
  size_t e = trimmed.find_last_not_of(" \t");
  trimmed = b == std::string::npos ? "" : trimmed.substr(b, e - b + 1);
  std::string lower;
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char c : trimmed) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Has to be the whole value, in any case of letters. A "none" among other entries goes to the
  // parser like any other item.
  if (lower == "none") {
    logger.Print("trusted_proxy = none; X-Forwarded-For will be ignored");
    return httpx::None();
  }
  std::vector<std::string> items;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
  ZEVRA_ASSIGN_OR_RETURN(httpx::TrustedProxies set, httpx::ParseTrustedProxies(items));
  // A list without entries falls back to loopback; trusting nobody takes the explicit "none".
  if (set.Empty()) return httpx::LoopbackOnly();
  return set;
}

// Text to append to a failed opening of the database, or "" when there is nothing to suggest. It
// looks for storage that fstab lists and that is not mounted, which leaves an empty directory
// where the database should be.
std::string mountHint(const std::string& db, const std::string& fstab, const std::string& mounts) {
  std::string dir = fs::Dir(db);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  bool empty = true;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  // Any entry besides "." and ".." rules the guess out, since the real storage seems to be there.
  if (!empty) return "";
  std::ifstream tab(fstab);
  if (!tab) return "";
  for (std::string line; std::getline(tab, line);) {
    std::istringstream fields(line);
    std::string dev, point;
    // Both fields have to be read before dev[0] is looked at, so blank lines drop out here
    // together with comments.
    if (!(fields >> dev >> point) || dev[0] == '#') continue;
    std::string trimmed = point;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The added slash stops a match in the middle of a name: "/srv" covers "/srv/zevra" but not
    // "/srvold". For "/" the point is emptied first, or the prefix would be "//" and match
    // nothing.
    bool under = dir == point || dir.rfind((trimmed == "/" ? "" : trimmed) + "/", 0) == 0;
    if (!under) continue;
    std::ifstream mtab(mounts);
    for (std::string m; std::getline(mtab, m);) {
      std::istringstream mf(m);
      std::string mdev, mpoint;
      if (mf >> mdev >> mpoint && mpoint == point) return "";
    }
    return "\n  " + point + " is in /etc/fstab and is not mounted, so " + dir +
           " is an empty\n  directory on the root filesystem rather than the zevra's storage.\n  Try: mount " +
           point;
  }
  return "";
}

// The lists a fresh machine offers, from the blocklist_default_N_* keys
// whose defaults are the built-in lists; an empty id drops that default.
Result<std::vector<DefaultBlocklist>> defaultBlocklists(const conf::Conf& cfg) {
  std::vector<DefaultBlocklist> out;
  const std::vector<DefaultBlocklist>& built_in = builtInBlocklists();
  for (size_t i = 0; i < built_in.size(); ++i) {
    // Keys count from 1 while the list counts from 0: the first built-in list is set by
    // blocklist_default_1_id, _name and _url. Each key falls back by itself, so setting only the
    // URL keeps the built-in id and name.
    const std::string key = base::format::Format("blocklist_default_%d_", i + 1);
    DefaultBlocklist d;
    d.ID = cfg.Str(key + "id", built_in[i].ID);
    d.Name = cfg.Str(key + "name", built_in[i].Name);
    d.URL = cfg.Str(key + "url", built_in[i].URL);
    if (d.ID.empty()) continue;
    // Returned as an error, which makes Run give up: a mistyped id is reported at start instead of
    // losing a list unnoticed.
    if (!validListID(d.ID)) return Errorf("%sid: %q is not a list id (^[a-z0-9][a-z0-9-]{0,31}$)", key, d.ID);
    out.push_back(std::move(d));
  }
  return out;
}

// The first address with a port decides, so with several HTTPS ports the order of the addresses
// matters. 443 is the answer when none has one.
std::string httpsPortOf(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    Result<base::net::HostPort> hp = base::net::SplitHostPort(a);
    if (hp.ok() && !hp->port.empty()) return hp->port;
  }
  return "443";
}

// Answers each request with a redirect to the same host and path under https, or with a 400 when
// it names no host or no path.
http::Handler redirectHandler(std::string https_port) {
  return [port = std::move(https_port)](http::ResponseWriter& w, http::Request& r) {
    if (r.host.empty()) {
      http::WriteError(w, "no host", http::kStatusBadRequest);
      return;
    }
    // Only a path and its query are carried over: an absolute-form target
    // or CONNECT's authority would otherwise name another host after ours.
    std::string target = r.request_uri;
    if (r.method == "CONNECT" || target.empty() || target == "*") {
      http::WriteError(w, "no path to send on", http::kStatusBadRequest);
      return;
    }
    if (target.front() != '/') {
      Result<http::URL> u = http::ParseRequestURI(target);
      if (!u.ok()) {
        http::WriteError(w, "no path to send on", http::kStatusBadRequest);
        return;
      }
      target = u->RequestURI();
    }
    std::string host = r.host;
    Result<base::net::HostPort> hp = base::net::SplitHostPort(r.host);
    // The split removes both port and brackets: "[::1]:80" gives "::1". Without a port it fails,
    // and the host stays as it came, brackets included.
    if (hp.ok()) host = hp->host;
    // An IPv6 address needs brackets inside a URL; the second test keeps one that still has them
    // from getting a second pair.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    // The default port is left out of the URL. For another port the brackets come off first,
    // because JoinHostPort adds its own: "[::1]" with 8443 becomes "[::1]:8443".
    if (!port.empty() && port != "443") {
      while (!host.empty() && host.front() == '[') host.erase(host.begin());
      while (!host.empty() && host.back() == ']') host.pop_back();
      host = base::net::JoinHostPort(host, port);
    }
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Location", "https://" + host + target);
    w.header().Set("Content-Length", "0");
    // Permanent redirect is status 308, which has the client repeat the same method and body;
    // after a 301 many clients turn a POST into a GET.
    w.WriteHeader(http::kStatusPermanentRedirect);
  };
}

// The paths this process may still reach once confined, with their rights. A new file or directory
// used after the start has to be added here, or opening it fails under the sandbox though it works
// without. Several fallback values are repeated in Run, and the two places must agree.
std::vector<unveilUnit> apiUnveils(const conf::Conf& cfg, const std::string& db, const std::string& module_dir,
                                   const std::string& web_dir, const std::string& broker_socket,
                                   const std::string& tls_cert, const std::string& tls_key) {
  // The database is listed by its directory because SQLite creates journal files beside it. Of the
  // upgrade directory only the spool is opened for writing.
  std::vector<unveilUnit> list = {
      {fs::Dir(db), "rwc"},
      {module_dir, "r"},
      {web_dir, "r"},
      {fs::Dir(broker_socket), "rw"},
      {"/var/run/zevra/mod", "rw"},
      {"/etc/localtime", "r"},
      {"/usr/share/zoneinfo", "r"},
      {"/etc/zevra", "r"},
      {cfg.Str("blocklist_dir", "/var/db/zevra/blocklists"), "rwc"},
      {cfg.Str("owners_dir", "/var/db/zevra/owners"), "rwc"},
      {fs::Join(cfg.Str("upgrade_dir", "/var/db/zevra/upgrade"), "spool"), "rwc"},
      {cfg.Str("fleet_dir", fs::Join(fs::Dir(db), "fleet")), "rwc"},
      {"/proc/self", "r"},
      {fs::Join(cfg.Str("proc_root", "/"), "proc/net/dev"), "r"},
      {"/etc/resolv.conf", "r"},
      {"/etc/hosts", "r"},
      {"/etc/nsswitch.conf", "r"},
      {"/etc/host.conf", "r"},
      {"/etc/gai.conf", "r"},
      {"/etc/ssl", "r"},
      {"/usr/share/ca-certificates", "r"},
      {"/etc/ca-certificates", "r"},
      {"/dev/urandom", "r"},
      {"/dev/null", "rw"},
      {"/etc/fstab", "r"},
  };
  // Only set paths are added, since a plaintext service has neither file.
  if (!tls_cert.empty()) list.push_back({tls_cert, "r"});
  if (!tls_key.empty()) list.push_back({tls_key, "r"});
  std::string acme = cfg.Str("acme_cert_dir", "/etc/zevra/acme");
  if (!acme.empty()) list.push_back({acme, "r"});
  return list;
}

// Confines nothing by itself: it checks what came of the attempt in Run, closes the list of paths
// if the process is confined, and logs the state. Failing here leaves the service running, with a
// warning.
void applySandbox(const base::log::Logger& logger) {
  (void)sandbox::PreloadTimezone();
  if (sandbox::Confined()) {
    if (Error err = sandbox::UnveilBlock(); !err.ok()) {
      logger.Printf("WARNING: sandbox: %v", err);
    } else {
      logger.Printf("sandbox: %s", sandbox::Applied());
    }
    return;
  }
  logger.Printf("WARNING: sandbox: %s; this tier is running unconfined",
                sandbox::Available() ? "not applied" : "no landlock in this kernel");
}

namespace {

struct listener {
  std::string name;
  http::ListenerPtr l;
};

// The caps on connections that both servers share. Each connection holds
// a descriptor, and while its handshake or request runs a thread with one
// of its own and maybe one to a module: a third of the descriptors, less
// what the database, the broker and the modules take, and no more than a
// few thousand threads' worth. A quarter of them is kept for clients at
// home (loopback and the networks of the ports that are no uplink), so
// that strangers beyond the uplink, or on its own network, never take
// every one. A trusted proxy is not one client: every client may come
// through it.
std::shared_ptr<http::ConnLimits> connLimits(const conf::Conf& cfg, long files,
                                             std::shared_ptr<base::net::HomeNetworks> home,
                                             const httpx::TrustedProxies& proxies) {
  constexpr long kMostThreads = 8192;
  http::ConnLimits::Options o;
  // With 4,096 descriptors this gives (4096 - 128) / 3 = 1322 connections. 65,536 would give 21802
  // and is cut to 8192, while 200 would give 24 and is raised to 32.
  const long share = std::clamp<long>((files - 128) / 3, 32, kMostThreads);
  const int64_t most = cfg.Int("http_max_conns", 0);
  // A positive http_max_conns replaces the computed share outright and is not held against the
  // descriptor limit; zero or less means the share is used.
  o.most = static_cast<int>(most > 0 ? std::min<int64_t>(most, INT32_MAX) : share);
  o.per_client = static_cast<int>(std::clamp<int64_t>(cfg.Int("http_max_conns_per_client", 64), 0, INT32_MAX));
  // Taken out of the total, not added to it: of 1322 connections 330 are kept for clients at home,
  // so others can fill 992.
  o.kept_for_near = o.most / 4;
  // The closure owns a share of the networks, so they live as long as the limits that ask about
  // them, and a change to them is seen at the next question.
  o.near = [home = std::move(home)](const base::net::IP& ip) { return home->Contains(ip); };
  o.proxy = [proxies](const base::net::IP& ip) { return proxies.trusts(ip); };
  return std::make_shared<http::ConnLimits>(std::move(o));
}

}  // namespace

// Returns an error when a part of the setup that it cannot do without fails, and otherwise comes
// back only after an orderly stop. From the first thread on there must be no early return: a
// std::thread destroyed while joinable terminates the program.
Error Run(const std::string& config_path, const base::log::Logger& logger) {
  // Before anything opens a descriptor: the soft limit a service starts
  // with (1,024) is far below what connections need.
  const long files = base::net::RaiseFileLimit();
  // The carried app catalogue, checked before anything else uses it.
  ZEVRA_RETURN_IF_ERROR(apps::Load());
  // 1-2.
  auto [cfg, load_err] = conf::Load(config_path);
  if (!load_err.ok()) return load_err;
  const std::string db = cfg.Str("db", "/var/db/zevra/zevra.db");
  const std::string broker_socket = cfg.Str("broker_socket", "/var/run/zevra/broker.sock");
  const std::string module_dir = cfg.Str("module_dir", "/usr/local/share/zevra/modules");
  const std::string web_dir = cfg.Str("web_dir", "/usr/local/share/zevra/web");
  const bool dev = cfg.Bool("dev", false);
  // 3-4.
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(db), 0750));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> listen, listenAddrs(cfg.List("listen")));
  // 5-6.
  auto [tls_cert, tls_key] =
      selfcert::Resolve(cfg.Str("tls_cert", ""), cfg.Str("tls_key", ""), cfg.Bool("tls_self_signed", false));
  // The two sides differ when exactly one of the files is set. Both or neither is fine, and
  // decides tls_on.
  if (tls_cert.empty() != tls_key.empty()) return base::errors::New("tls_cert and tls_key must be set together");
  const bool tls_on = !tls_cert.empty();
  std::string fingerprint;
  if (tls_on) {
    std::ifstream in(tls_cert, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    Result<std::string> fp = selfcert::Fingerprint(pem.str());
    // A certificate that cannot be read here just leaves the fingerprint empty; the start goes on.
    if (fp.ok()) fingerprint = *fp;
  }
  // 7.
  const std::string owners_dir = cfg.Str("owners_dir", "/var/db/zevra/owners");
  (void)fs::MkdirAll(owners_dir, 0750);
  // 8-9.
  for (const unveilUnit& u : apiUnveils(cfg, db, module_dir, web_dir, broker_socket, tls_cert, tls_key)) {
    (void)sandbox::Unveil(u.path, u.perms);
  }
  (void)sandbox::Unveil(config_path, "r");
  if (cfg.Bool("api_unveil", true)) {
    // SQLITE_TMPDIR points SQLite's temporary files at the database's directory, which the list
    // above opens for writing; the usual temporary directories are not on it. A failure is logged
    // and the service goes on unconfined.
    if (Error err = sandbox::ConfineAndReexec({"SQLITE_TMPDIR=" + fs::Dir(db)}); !err.ok()) {
      logger.Printf("WARNING: the sandbox could not be applied: %v", err);
    }
  } else {
    logger.Print("WARNING: api_unveil = no; this tier is not sandboxed");
  }
  // 10-11.
  const bool allow_plain = cfg.Bool("allow_plaintext_public", false);
  std::vector<std::string> public_addrs = publicAddrs(listen);
  if (!public_addrs.empty() && !tls_on && !dev) {
    if (!allow_plain) {
      return Errorf(
          "listen = %s is not a loopback address and no tls_cert is set.\n  Either put relayd in front and listen "
          "on 127.0.0.1 only,\n  or set tls_cert and tls_key,\n  or set allow_plaintext_public = yes if something "
          "else terminates TLS",
          joinComma(public_addrs));
    }
    logger.Printf("WARNING: serving plaintext HTTP on %s", joinComma(public_addrs));
  }
  // Unlike the check above, development mode is no excuse here.
  if (!cfg.List("redirect_listen").empty() && !tls_on && !allow_plain) {
    return base::errors::New(
        "redirect_listen is set but this zevra is not serving TLS, so the\n  redirect would send browsers to a port "
        "with nothing on it.\n  Either set tls_cert and tls_key, or remove redirect_listen,\n  or set "
        "allow_plaintext_public = yes if something else terminates TLS");
  }
  // 12.
  ZEVRA_ASSIGN_OR_RETURN(httpx::TrustedProxies proxies, trustedProxies(cfg, logger));
  // 13.
  std::vector<listener> listeners;
  std::vector<std::string> addrs;
  const std::vector<std::string> names = inherit::Names();
  const char* fds = std::getenv("ZEVRA_LISTEN_FDS");
  // With the variable set, the sockets come already open from a supervisor and nothing is bound
  // here; the addresses logged below are then those of the sockets received.
  if (fds != nullptr && fds[0] != '\0') {
    ZEVRA_ASSIGN_OR_RETURN(std::vector<base::net::Listener> handed, inherit::All());
    if (handed.empty()) return base::errors::New("supervised but given no listeners");
    for (size_t i = 0; i < handed.size(); ++i) {
      Result<http::ListenerPtr> l = http::ListenerFromFd(handed[i].fd());
      if (!l.ok()) return l.error();
      addrs.push_back(handed[i].Address().address);
      // Names and sockets are matched by position. A socket without a name gets "", which the
      // serving threads below treat as one of the main server's.
      listeners.push_back({i < names.size() ? names[i] : "", *l});
    }
  } else {
    for (const std::string& a : listen) {
      Result<http::ListenerPtr> l = http::Listen("tcp", a);
      if (!l.ok()) {
        for (listener& x : listeners) (void)x.l->Close();
        return Errorf("listen on %s: %w", a, l.error());
      }
      addrs.push_back(a);
      listeners.push_back({"", *l});
    }
  }
  // 14.
  Result<std::unique_ptr<store::Store>> opened = store::Store::Open(db);
  // The hint follows the database's own error and is empty unless an unmounted disk looks like the
  // cause.
  if (!opened.ok()) return Errorf("%w%s", opened.error(), mountHint(db));
  std::unique_ptr<store::Store> st = std::move(*opened);
  // 15.
  const std::string first_password = cfg.Str("first_signin_password", kFirstSignInPassword);
  // Looks for accounts that still have the published password before anyone can sign in. A failed
  // check is logged and does not stop the start.
  store::Flagged flagged = st->FlagPasswords(base::context::Background(), {first_password});
  if (!flagged.err.ok()) logger.Printf("WARNING: could not check for the published password: %v", flagged.err);
  if (!flagged.usernames.empty()) {
    logger.Printf("account(s) %s still use the published password; each must choose a new one at its next sign-in",
                  joinComma(flagged.usernames));
  }
  // 16-17.
  events::Hub hub;
  // The core's channels are registered before the registry gets the hub and loads modules.
  for (const events::Channel& ch : CoreChannels()) ZEVRA_RETURN_IF_ERROR(hub.Register(ch));
  modreg::Registry registry(hub, logger);
  registry.SessionCookie = cfg.Str("cookie_name", "zevra_session");
  for (const Error& problem : registry.Load(module_dir)) logger.Printf("module rejected: %v", problem);
  size_t loaded = registry.List().size();
  if (loaded > 0) {
    logger.Printf("%d module(s) loaded from %s", loaded, module_dir);
  } else {
    logger.Printf("no modules installed (looked in %s)", module_dir);
  }
  // 18.
  Duration call_timeout = cfg.Dur("broker_call_timeout", 30 * base::time::kSecond);
  std::unique_ptr<broker::Client> brokerc = broker::NewClient(broker_socket, call_timeout);
  // 19.
  Config sc;
  // Store, hub, broker client and registry go in as plain pointers. They are declared before the
  // server, so they are destroyed after it; moving one of them below it would leave the server
  // with dangling pointers on return.
  sc.Version = kVersion;
  sc.Store = st.get();
  sc.Hub = &hub;
  sc.Broker = brokerc.get();
  sc.Modules = &registry;
  sc.UpgradeDir = cfg.Str("upgrade_dir", "/var/db/zevra/upgrade");
  sc.UpdateURL = cfg.Str("update_url", "https://download.zevra.example/releases");
  sc.WebDir = web_dir;
  sc.SessionTTL = cfg.Dur("session_ttl", 12 * base::time::kHour);
  sc.CookieName = cfg.Str("cookie_name", "zevra_session");
  sc.CookieSecure = cfg.Bool("cookie_secure", !dev);
  sc.DevMode = dev;
  sc.BlocklistDir = cfg.Str("blocklist_dir", "/var/db/zevra/blocklists");
  ZEVRA_ASSIGN_OR_RETURN(sc.DefaultBlocklists, defaultBlocklists(cfg));
  sc.OwnersDir = owners_dir;
  sc.OwnersURL = cfg.Str("owners_url", owners::kDefaultURL);
  sc.Proxies = proxies;
  sc.Logger = logger;
  sc.CertFingerprint = fingerprint;
  sc.FirstPassword = first_password;
  sc.ProcRoot = cfg.Str("proc_root", "/");
  sc.Home = NewHomeNetworks(&registry);
  // A second owner of the same networks, taken because sc is moved into the server before
  // connLimits needs them.
  std::shared_ptr<base::net::HomeNetworks> home = sc.Home;
  // A line per request costs a system call each when standard error is a
  // plain file; there the access log gathers its lines and writes them at
  // least once a second, and the rest when this returns.
  std::unique_ptr<base::log::BufferedOutput> access_out;
  if (base::log::IsRegularFile(STDERR_FILENO)) {
    access_out = std::make_unique<base::log::BufferedOutput>(STDERR_FILENO, base::time::SystemClock(),
                                                             base::time::kSecond, true);
    sc.AccessLogger = base::log::Logger(logger.prefix(), access_out->Writer(), base::time::SystemClock(),
                                         base::log::Locking::kByOutput);
  }
  sc.HeartbeatInterval = cfg.Dur("heartbeat_interval", 5 * base::time::kSecond);
  // The machine's name at the relay, once the relay has been started
  // below (before anything is served).
  auto relay_name = std::make_shared<std::function<std::string()>>();
  // The closure shares the slot rather than copying its content, so a name source put in after the
  // server is built still takes effect. Without TLS the slot stays empty and the name is "".
  sc.RelayName = [relay_name] { return *relay_name ? (*relay_name)() : std::string(); };
  Server server(std::move(sc));
  // 20.
  applySandbox(logger);
  if (access_out) access_out->Start();
  // 21-22.
  tlsfiles::Loader loader;
  loader.Cert = tls_cert;
  loader.Key = tls_key;
  loader.NamedDir = cfg.Str("acme_cert_dir", "/etc/zevra/acme");
  http::Server main_srv(server.Handler());
  // Also the ceiling for http_header_timeout below: a setting of 60 seconds is cut to these 30.
  main_srv.read_timeout = 30 * base::time::kSecond;
  // The TLS handshake and the request's head each have a limit of their
  // own, shorter than the read limit: a client that sends a few bytes and
  // stops holds its connection no longer.
  main_srv.read_header_timeout =
      std::min(cfg.Dur("http_header_timeout", 10 * base::time::kSecond), main_srv.read_timeout);
  main_srv.idle_timeout = 120 * base::time::kSecond;
  main_srv.error_log = logger;
  main_srv.conn_limits = connLimits(cfg, files, home, proxies);
  if (tls_on) {
    auto tls = std::make_shared<base::tls::ServerConfig>();
    tls->min_version = base::tls::Version::kTLS12;
    // Asked at each handshake instead of once, so the loader can choose by the name the client
    // sends. It is held by reference and must outlive the serving threads, which are joined before
    // Run returns.
    tls->get_certificate = [&loader](const base::tls::ClientHelloInfo& hello) { return loader.GetCertificate(hello); };
    main_srv.tls = tls;
  }
  main_srv.RegisterOnShutdown([&server] { server.OnShutdown(); });
  // 23.
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // main blocked SIGINT and SIGTERM in every thread; the first of them
  // cancels the life context.
  std::optional<base::sync::ShutdownWatcher> signals;
  // The copy in the capture is needed because cancel is a structured binding, which lambdas could
  // not capture directly before C++20; ctx = ctx further down is there for the same reason.
  signals.emplace([cancel = cancel](int) { cancel(); });
  base::sync::TaskGroup tasks;
  // 24-26.
  tasks.Go([&server, ctx = ctx] { server.PublishHeartbeat(ctx, server.cfg().HeartbeatInterval); });
  tasks.Go([&server, ctx = ctx] { server.PublishHome(ctx); });
  server.startHouseholdTasks(ctx);
  // The accounts' Linux logins: a reconcile at the loop's start, then on
  // its ticks while one is owed.
  server.housekeeping().sshDirty = [&server] { return server.sshDirty(); };
  server.housekeeping().sshReconcile = [&server](const Context& c) { (void)server.sshReconcile(c); };
  if (tls_on) {
    std::string port_text = httpsPortOf(addrs);
    int port = 0;
    // Digits only and at most five of them, so atoi cannot overflow. A port given by name, such as
    // "https", leaves 0.
    if (port_text.find_first_not_of("0123456789") == std::string::npos && port_text.size() < 6) {
      port = std::atoi(port_text.c_str());
    }
    std::string fleet_dir = cfg.Str("fleet_dir", fs::Join(fs::Dir(db), "fleet"));
    if (Error err = server.startFleet(ctx, fleet_dir, port); !err.ok()) {
      logger.Printf("fleet: %v; this zevra cannot pair with others", err);
    }
    // Whether or not the fleet started: without it, a handshake for the
    // fleet's name fails with a reason rather than getting the HTTPS
    // certificate.
    main_srv.tls = server.FleetTLS(main_srv.tls);
    // What the relay hands over is served beside the sockets, with the
    // same TLS and handler.
    auto relayed = std::make_shared<relay::Listener>();
    // Added before the results channel and the threads are sized by this list, so the relay gets a
    // serving thread like any socket. It is not in addrs and so does not show in the line logged
    // below.
    listeners.push_back({"relay", relayed});
    RelayOptions relay_opts;
    relay_opts.Dir = fleet_dir;
    relay_opts.Name = [&loader] { return loader.Name(); };
    relay_opts.Put = [relayed](const relay::Conn& c) { relayed->Put(c); };
    server.StartRelay(ctx, std::move(relay_opts));
    *relay_name = [&loader] { return loader.Name(); };
  }
  // The loop starts after the household's and the fleet's starts, which
  // attach their jobs to it.
  tasks.Go([&server, ctx = ctx] { server.Housekeeping(ctx); });
  // Module pumps join the same task group, so the wait at the end covers them too.
  registry.StartPumps(ctx, tasks);
  // 27.
  logger.Printf("listening on %s://%s (dev=%v, sandbox=%s, trusted proxies=%v)", tls_on ? "https" : "http",
                joinComma(addrs, " "), dev, sandbox::Describe(), !proxies.Empty());
  // 28.
  http::Server redirect_srv(redirectHandler(httpsPortOf(addrs)));
  redirect_srv.read_header_timeout = 5 * base::time::kSecond;
  redirect_srv.read_timeout = 10 * base::time::kSecond;
  redirect_srv.write_timeout = 10 * base::time::kSecond;
  redirect_srv.idle_timeout = 30 * base::time::kSecond;
  redirect_srv.error_log = logger;
  // One set of limits for both servers: connections to the redirect port use up the same total,
  // and a client cannot double its share by using both.
  redirect_srv.conn_limits = main_srv.conn_limits;
  // 29.
  std::thread stopper([&, ctx = ctx] {
    // Blocks until the life context is cancelled, so this thread sleeps through normal service.
    // The redirect server then stops on a thread of its own, because each Shutdown may take up the
    // whole grace period.
    ctx.Wait();
    logger.Print("shutting down");
    auto [grace, done] = base::context::WithTimeout(base::context::Background(), kGrace);
    std::thread other([&redirect_srv, grace = grace] { (void)redirect_srv.Shutdown(grace); });
    (void)main_srv.Shutdown(grace);
    other.join();
    done();
  });
  // 30-31.
  base::sync::Channel<Error> results(listeners.size());
  std::vector<std::thread> serving;
  for (const listener& l : listeners) {
    // Each thread holds its own copy of the listener and borrows the rest by reference. It sends
    // exactly one result, which the loop below counts on when it receives once for each listener.
    serving.emplace_back([&, l] {
      Error err;
      // rfind from position 0 tests for a prefix. "redirect-" sockets speak plain HTTP even with
      // TLS on; the others, "relay" and unnamed ones included, go to the main server.
      if (l.name.rfind("redirect-", 0) == 0) {
        err = redirect_srv.Serve(l.l);
      } else if (tls_on) {
        err = main_srv.ServeTLS(l.l);
      } else {
        err = main_srv.Serve(l.l);
      }
      (void)results.Send(base::context::Background(), err);
    });
  }
  Error failed;
  for (size_t i = 0; i < listeners.size(); ++i) {
    std::optional<Error> r = results.Recv();
    // ErrServerClosed is what Serve returns after a Shutdown, so it marks the orderly end and not
    // a failure.
    if (r.has_value() && !(*r).ok() && !base::errors::Is(*r, http::ErrServerClosed)) {
      // A listener that fails ends the program; the process ends with it.
      logger.Printf("fatal: %v", *r);
      // Leaves without running destructors, as the other threads are still serving and use Run's
      // locals; returning would destroy joinable threads.
      std::_Exit(1);
    }
  }
  for (std::thread& t : serving) t.join();
  // 32. What was set up goes in the reverse order: the signal watch, the
  // tasks that ran on the life context and those that requests started,
  // then the broker client and the database.
  stopper.join();
  signals.reset();
  cancel();
  // These tasks use the server, the hub and the database, so the wait comes before any of those is
  // closed. The cancelled context is what makes them end.
  tasks.Wait();
  server.tasks().Wait();
  // No request is left: what the last minute held back is written now.
  server.flushOutsideAudit(true);
  (void)brokerc->Close();
  (void)st->Close();
  return failed;
}

}  // namespace zevra::api
