// Managing a machine that shares accounts with this one: the browser's
// "/peer/{fp}/" requests go over the fleet connection to "/fleet/v1/proxy/"
// there, naming the signed-in user; the managed machine serves them as its
// own account of that name. The vouched record that marks such a request
// is made only here, behind the pin guard; a header alone never makes one.
#include <algorithm>
#include <cctype>

#include "internal/api/fleet/fleet.h"
#include "internal/base/http/proxy.h"
#include "internal/base/net/addr.h"

namespace zevra::api {

namespace {

// The key has internal linkage, so other sources can read a vouched record through the functions
// below but cannot put one into a context.
inline const base::context::Key<vouched> vouchedKey("fleet vouched");

// The limit handlePeer sets for reading a request that may carry a body, such as an upload passed
// on to the peer.
constexpr Duration kBodyWithin = 30 * base::time::kMinute;
// Lifetime of the session resolveVouched makes up. It is counted afresh for each request, so it
// does not end a long spell of managing.
constexpr Duration kVouchedFor = base::time::kHour;

const char kNotManaged[] =
    "That zevra is not one this zevra shares accounts with, so it cannot be managed from here.";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 may be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns what follows the prefix, or an empty string if the path does not start with it.
// "/peer/ab/api/users" without "/peer/ab" gives "/api/users"; peerPathAllowed refuses an empty
// result or one without a leading slash.
std::string afterPrefix(const std::string& path, const std::string& prefix) {
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : std::string();
}

}  // namespace

// Both ends ask this: handlePeer before it forwards and handleFleetProxy before it serves, so
// neither relies on the other's check. It takes the path without its prefix, decoded and as it was
// escaped.
bool peerPathAllowed(const std::string& method, const std::string& path, const std::string& escaped) {
  if (path.empty() || path.front() != '/' || path.find("//") != std::string::npos || path.back() == '/') return false;
  // at stands on a slash at each turn, so "/api/../x" is checked as "api", ".." and "x". Whole
  // segments are compared, so a name such as "a..b" passes.
  for (size_t at = 0; at < path.size();) {
    size_t next = path.find('/', at + 1);
    const std::string seg = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (seg == "." || seg == "..") return false;
    if (next == std::string::npos) break;
    at = next;
  }
  // The decoded path cannot show that a slash was escaped: "/api/a%2Fsession" becomes
  // "/api/a/session". The escaped form is searched too, in lower case so that %2F and %2f are both
  // found.
  const std::string esc = lower(escaped);
  for (const char* bad : {"%2f", "%2e", "%5c"}) {
    if (esc.find(bad) != std::string::npos) return false;
  }
  if (path.find('\\') != std::string::npos) return false;
  if (path.rfind("/api/", 0) != 0 && path.rfind("/modules/", 0) != 0) return false;
  // A session can be read through a peer but not started or ended. These are exact matches, so
  // "/api/session/password" still passes.
  if (path == "/api/session/device") return false;
  if (path == "/api/session" && method != "GET") return false;
  return true;
}

// A malformed name, a failed read and an unknown name all give nullopt. A disabled account is
// returned like any other, so the caller must check Disabled.
std::optional<store::User> userNamed(Server& s, const Context& ctx, const std::string& name) {
  if (!store::ValidUsername(name)) return std::nullopt;
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(ctx);
  if (!users.ok()) return std::nullopt;
  for (const store::User& u : *users) {
    if (u.Username == name) return u;
  }
  return std::nullopt;
}

const vouched* vouchedIn(const Context& ctx) { return ctx.Value(vouchedKey); }
const vouched* vouchedOf(const http::Request& r) { return vouchedIn(r.ctx()); }

// On false the response has already been written and *out is untouched, so the caller must just
// return. The grants come from this machine's own store, read anew for each request, so a change
// of permissions counts from the next one.
bool resolveVouched(Server& s, http::ResponseWriter& w, http::Request& r, const vouched& v, Context* out) {
  Result<rbac::Set> grants = s.cfg().Store->GrantsOf(r.ctx(), v.user.ID);
  if (!grants.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not resolve your permissions.");
    return false;
  }
  if (v.user.MustChangePassword) {
    // r here carries the path already cut by handleFleetProxy, so it compares equal to the plain
    // route names without the proxy prefix.
    const std::string what = r.method + " " + r.url.path;
    if (what != "GET /api/session" && what != "DELETE /api/session" && what != "POST /api/session/password") {
      httpx::FailHint(w, http::kStatusForbidden, "password_change_required",
                      "Choose a new password before doing anything else.",
                      "This account still uses the password the zevra ships with.");
      return false;
    }
  }
  // This session is built in memory for one request and is not saved here. Its TokenFP is made
  // from the peer's fingerprint, as there is no cookie token to take it from.
  auto session = std::make_shared<store::Session>();
  session->TokenFP = "via-" + v.fp;
  session->UserID = v.user.ID;
  session->CreatedAt = session->LastSeen = s.now();
  session->ExpiresAt = s.now().Add(kVouchedFor);
  session->RemoteAddr = "via " + v.via;
  *out = httpx::WithPrincipal(r.ctx(), std::make_shared<const store::User>(v.user), session, *grants);
  return true;
}

void handleFleetProxy(Server& s, http::ResponseWriter& w, http::Request& r, const http::Handler& routes) {
  // peerOf is dereferenced unchecked, so this handler may only be reached once the guard has tied
  // the request to a known peer.
  const store::Peer& p = *peerOf(r);
  if (p.Share != "accounts") {
    return writeFleetErr(w, http::kStatusForbidden, "not_sharing",
                         "This zevra does not share accounts with " + p.Name + ", so it cannot be managed from there.");
  }
  const std::string name = r.header.Get("X-Fleet-As");
  std::optional<store::User> user = userNamed(s, r.ctx(), name);
  // Unknown, disabled and unreadable accounts get the same answer.
  if (!user || user->Disabled) {
    return writeFleetErr(w, http::kStatusForbidden, "no_account",
                         "There is no account " + name + " on this zevra that may sign in.");
  }
  const std::string path = afterPrefix(r.url.path, "/fleet/v1/proxy");
  const std::string escaped = afterPrefix(r.url.EscapedPath(), "/fleet/v1/proxy");
  if (!peerPathAllowed(r.method, path, escaped)) return fleetRefuse(w, http::kStatusNotFound, "404 page not found");
  vouched v;
  v.user = *user;
  v.via = p.Name;
  v.fp = p.Fingerprint;
  Result<base::net::HostPort> hp = base::net::SplitHostPort(r.remote_addr);
  v.addr = hp.ok() ? hp->host : "";
  // The record travels in the context of a copy, which then runs through the ordinary routes. The
  // raw path and request URI are cleared because they still hold the proxy prefix.
  http::Request inner = r.WithContext(base::context::WithValue(r.ctx(), vouchedKey, v));
  inner.url.path = path;
  inner.url.raw_path.clear();
  inner.request_uri.clear();
  // The routes must learn the user from the vouched record alone, so the name header and any
  // cookie are dropped before they run.
  inner.header.Del("X-Fleet-As");
  inner.header.Del("Cookie");
  routes(w, inner);
}

// ---- the managing side ----

std::shared_ptr<peerWay> peerProxy(Server& s, fleetState& f, const store::Peer& p) {
  // Held from the lookup to the insert, so two first requests to one peer cannot each build a way
  // and leave one that forgetPeerProxy never finds.
  std::lock_guard<std::mutex> lock(f.pxMu);
  auto it = f.ways.find(p.Fingerprint);
  if (it != f.ways.end()) return it->second;
  auto way = std::make_shared<peerWay>();
  // A child of the fleet's life: it ends when the fleet stops, or earlier through forgetPeerProxy.
  auto [ctx, cancel] = base::context::WithCancel(f.life);
  way->ctx = ctx;
  way->cancel = cancel;
  auto transport = std::make_shared<http::Client>();
  transport->max_idle_conns_per_host = 4;
  transport->idle_conn_timeout = 90 * base::time::kSecond;
  const std::string fp = p.Fingerprint;
  // Weak: the fleet's state holds this way, and so its dialler.
  std::weak_ptr<fleetState> fleet_state = s.fleetReady();
  // The host and port asked for are ignored. Each new connection reads the peer's record again by
  // fingerprint, so a changed address is picked up without rebuilding the way.
  transport->dial_tls = [&s, fleet_state, fp](const Context& ctx, std::string_view,
                                              std::string_view) -> Result<http::Conn> {
    std::shared_ptr<fleetState> keep = fleet_state.lock();
    if (!keep) return base::errors::New("the fleet has stopped");
    ZEVRA_ASSIGN_OR_RETURN(store::Peer now, s.cfg().Store->Peer(ctx, fp));
    const std::vector<std::string> addrs = peerAddresses(*keep, now);
    if (addrs.empty()) return base::errors::New("its address is not known");
    ZEVRA_ASSIGN_OR_RETURN(fleetConn c, dialAny(s, ctx, *keep, addrs, fp));
    return c.conn;
  };
  way->transport = transport;
  way->px.transport = transport;
  way->px.rewrite = [](http::ProxyRequest& pr) {
    http::URL target;
    target.scheme = "https";
    // A fixed name that only fills in the URL and Host header; dial_tls above decides where the
    // connection goes.
    target.host = fleet::kServerName;
    pr.SetURL(target);
    pr.out.host = fleet::kServerName;
    // The name comes from the session signed in here. An X-Fleet-As sent by the browser is
    // overwritten, or deleted when there is no user.
    std::shared_ptr<const store::User> u = httpx::User(pr.in.ctx());
    if (u) {
      pr.out.header.Set("X-Fleet-As", u->Username);
    } else {
      pr.out.header.Del("X-Fleet-As");
    }
  };
  way->px.modify_response = [](http::Response& resp) {
    // The browser would file the peer's cookies under this machine's address, where they could
    // replace its own session cookie.
    resp.header.Del("Set-Cookie");
    return Error();
  };
  const std::string name = p.Name;
  way->px.error_handler = [name](http::ResponseWriter& w, http::Request&, const Error& err) {
    httpx::Fail(w, http::kStatusBadGateway, "peer_unreachable", name + " could not be reached: " + err.message());
  };
  f.ways[p.Fingerprint] = way;
  return way;
}

void forgetPeerProxy(fleetState& f, const std::string& fp) {
  std::lock_guard<std::mutex> lock(f.pxMu);
  auto it = f.ways.find(fp);
  if (it == f.ways.end()) return;
  // Cancelling also ends requests under way, which handlePeer ties to this context. They hold
  // their own shared_ptr, so erasing the entry does not free the way beneath them.
  it->second->cancel();
  it->second->transport->CloseIdleConnections();
  f.ways.erase(it);
}

void handlePeer(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", "This zevra has no fleet identity.");
  const std::string fp = r.PathValue("fp");
  Result<store::Peer> p = s.cfg().Store->Peer(r.ctx(), fp);
  // Checked on each request, so once the peer's record no longer says "accounts" the next request
  // is refused, even if a way is still open.
  if (!p.ok() || p->Share != "accounts") return httpx::Fail(w, http::kStatusNotFound, "not_managed", kNotManaged);
  Facts facts;
  // Only facts that parse and lack "manage" stop the request. With empty or unreadable facts it
  // goes ahead.
  if (!p->Facts.empty() && parseFacts(p->Facts, facts) &&
      std::find(facts.features.begin(), facts.features.end(), "manage") == facts.features.end()) {
    store::Peer peer = *p;
    // The task may outlast this request, so it holds copies of the fleet pointer and the peer and
    // uses a background context instead of r.ctx().
    s.tasks().Go([&s, f, peer] { s.readPeer(base::context::Background(), *f, peer); });
    return httpx::Fail(w, http::kStatusConflict, "too_old",
                       p->Name + " runs " + (facts.version.empty() ? "an older version" : "version " + facts.version) +
                           "; managing it from here needs 1.114.1 or later on it. Upgrade it first.");
  }
  const std::string prefix = "/peer/" + fp;
  const std::string rest = afterPrefix(r.url.path, prefix);
  const std::string escaped_rest = afterPrefix(r.url.EscapedPath(), prefix);
  if (!peerPathAllowed(r.method, rest, escaped_rest)) {
    return httpx::Fail(w, http::kStatusNotFound, "not_found", "No such endpoint.");
  }
  std::shared_ptr<peerWay> way = peerProxy(s, *f, *p);
  if (r.method != "GET" && r.method != "HEAD") {
    (void)w.SetReadDeadline(base::time::SystemClock().Steady() + kBodyWithin);
  }
  // The forwarded request ends when either side does: the browser's request through its parent
  // context, or the way through the AfterFunc.
  auto [ctx, cancel] = base::context::WithCancel(r.ctx());
  base::context::AfterFuncHandle tied = base::context::AfterFunc(way->ctx, cancel);
  http::Request out = r.WithContext(ctx);
  // "/peer/ab/api/users" leaves as "/fleet/v1/proxy/api/users", and handleFleetProxy cuts it back
  // to "/api/users" there.
  out.url.path = "/fleet/v1/proxy" + rest;
  out.url.raw_path.clear();
  // The session cookie and CSRF token are secrets of this machine and mean nothing to the peer.
  out.header.Del("Cookie");
  out.header.Del("X-CSRF-Token");
  way->px.ServeHTTP(w, out);
  // Unhooks the request from the way, whose context lives on; otherwise each finished request
  // would leave a callback behind until the way ends.
  tied.Stop();
  cancel();
}

}  // namespace zevra::api
