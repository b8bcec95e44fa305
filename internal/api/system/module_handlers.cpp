// The module proxy under "/api/m/{id}/" and zevra-api's own module reads.
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/http/proxy.h"
#include "internal/base/json/value.h"

namespace zevra::api {

// Covers a module that is unknown, disabled, marked down or answering other than 200. A failed
// connection keeps its own error, so callers can tell the two apart with errors::Is.
const Error errModuleUnavailable = base::errors::New("module unavailable");

namespace {

// Remembers the status of the module's answer as it passes through.
class statusRecorder : public http::ResponseWriter {
 public:
  statusRecorder(http::ResponseWriter& inner, int status) : inner_(inner), status(status) {}
  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int code) override {
    // The first code wins, and a Write before any code fixes the status too, so a body sent
    // without WriteHeader keeps the status given to the constructor.
    if (!written) status = code;
    written = true;
    inner_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override {
    written = true;
    return inner_.Write(data);
  }
  Error Flush() override { return inner_.Flush(); }
  Error SetReadDeadline(base::time::SteadyTime when) override { return inner_.SetReadDeadline(when); }
  Error SetWriteDeadline(base::time::SteadyTime when) override { return inner_.SetWriteDeadline(when); }
  void Abort() override { inner_.Abort(); }
  http::ResponseWriter* Unwrap() override { return &inner_; }

 private:
  http::ResponseWriter& inner_;

 public:
  int status;
  bool written = false;
};

// Drops the headers of the browser's own hop: the ones it named in
// Connection, and the standard ones. The reverse proxy drops them too, but
// only after the identity headers are set, so a browser could take those
// away by naming them. "Te: trailers" is kept, which the proxy passes on.
void dropOwnHopHeaders(http::Header& h) {
  // Read before the removal, which takes Te out with the other hop headers.
  const bool trailers = http::HeaderHasToken(h, "Te", "trailers");
  http::RemoveHopByHopHeaders(h);
  if (trailers) h.Set("Te", "trailers");
}

// Checks run in order: session, CSRF, path, module, grant, enabled, running. Each failure answers
// the browser and ends the request. The permission depends on the id in the path ("net" needs
// "net.access"), so the route can't name it up front and the checks live here.
void authedModule(Server& s, http::ResponseWriter& w, http::Request& r) {
  Context ctx;
  if (!s.resolveSession(w, r, &ctx)) return;
  if (!s.checkCSRF(w, r, ctx)) return;
  const std::string id = r.PathValue("id");
  // Matches "/_" anywhere in the path, so "/api/m/net/_events" is a 404 whether or not net is
  // installed.
  if (r.url.path.find("/_") != std::string::npos) {
    httpx::Fail(w, http::kStatusNotFound, "not_found", "No such endpoint.");
    return;
  }
  std::optional<modreg::Module> m;
  if (s.cfg().Modules != nullptr) m = s.cfg().Modules->Get(id);
  if (!m.has_value()) {
    httpx::Fail(w, http::kStatusNotFound, "no_module", "No module named " + id + " is installed.");
    return;
  }
  const std::string perm = id + ".access";
  if (!httpx::Grants(ctx).Can(perm)) {
    s.denied(ctx, r, perm);
    httpx::FailHint(w, http::kStatusForbidden, "forbidden", "Your account does not have access to " + m->Name + ".",
                    "Required permission: " + perm);
    return;
  }
  if (!m->Enabled) {
    httpx::Fail(w, http::kStatusConflict, "module_not_enabled", m->Name + " is disabled on this device.");
    return;
  }
  // Available is the registry's last finding. The recheck runs for a module marked down, so a
  // daemon that has come back is served by this request.
  if (!m->Available && !s.cfg().Modules->RecheckOne(id)) {
    httpx::FailHint(w, http::kStatusServiceUnavailable, "module_unavailable",
                    m->Name + " is installed but its daemon is not running.",
                    "zevra-masterd starts it; /var/log/zevra/zevra.log says why it is not running");
    return;
  }
  std::shared_ptr<modreg::ModuleProxy> proxy = s.cfg().Modules->Proxy(id);
  // This lookup is separate from the Get above, so its null is answered like an unknown module.
  if (proxy == nullptr) {
    httpx::Fail(w, http::kStatusNotFound, "no_module", "No module named " + id + " is installed.");
    return;
  }
  http::Request inner = r.WithContext(ctx);
  dropOwnHopHeaders(inner.header);
  std::shared_ptr<const store::User> u = httpx::User(ctx);
  std::string grants;
  for (const std::string& g : httpx::Grants(ctx).Grants()) grants += (grants.empty() ? "" : " ") + g;
  // Set replaces a value the browser sent under the same name, so the module sees the session's
  // user.
  inner.header.Set("X-Zevra-User", u->Username);
  inner.header.Set("X-Zevra-User-Id", itoa(u->ID));
  inner.header.Set("X-Zevra-Grants", grants);
  inner.header.Set("X-Zevra-Request-Id", httpx::RequestID(ctx));
  inner.header.Set("X-Zevra-Remote", s.clientIP(r));
  // Reads pass straight through, with no audit entry and no pending change.
  if (readOnlyMethod(r.method)) {
    proxy->Serve(w, inner);
    return;
  }
  statusRecorder rec(w, http::kStatusOK);
  proxy->Serve(rec, inner);
  // Read after Serve, because the recorder hands the proxy the header of w itself. "none" means
  // nothing changed, empty gives a Detail such as "POST 200", and other text becomes the Detail.
  std::string change = w.header().Get("X-Zevra-Change");
  if (isPendingSubject(id) && rec.status < 400 && change != "none") s.pendingChanged();
  if (change == "none") return;
  // A 403 is recorded as "denied", a 404 or 502 as "error", a 302 as "ok".
  store::AuditEntry e = s.entryOf(r.WithContext(ctx), moduleAction(id, r.url.path),
                                  rec.status == 401 || rec.status == 403 ? "denied"
                                  : rec.status >= 400                    ? "error"
                                                                         : "ok");
  e.Target = id;
  e.Detail = change.empty() ? r.method + " " + std::to_string(rec.status) : change;
  s.audit(ctx, std::move(e));
}

}  // namespace

void moduleRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("/api/m/{id}/", on(s, authedModule));
}

// Keeps one client for each socket path. The reference points into the map, so assigning it fills
// the slot, and the lock covers lookup and creation so that two callers can't each make one.
std::shared_ptr<http::Client> Server::moduleClient(const std::string& socket) {
  std::lock_guard<std::mutex> lock(moduleClientsMu_);
  std::shared_ptr<http::Client>& c = moduleClients_[socket];
  if (c == nullptr) {
    c = std::make_shared<http::Client>();
    c->dial = http::UnixDialer(socket);
    c->max_idle_conns_per_host = 4;
    c->idle_conn_timeout = 30 * base::time::kSecond;
    c->timeout = 3 * base::time::kSecond;
  }
  return c;
}

// Reads as the user "home" with just the grant the caller names. A module marked down is refused
// without a recheck, unlike in authedModule, and dest is written on success only.
Error Server::moduleGetText(const Context& ctx, const std::string& id, const std::string& path,
                            const std::string& grant, std::string* dest) {
  std::optional<modreg::Module> m;
  if (cfg_.Modules != nullptr) m = cfg_.Modules->Get(id);
  if (!m.has_value() || !m->Available || !m->Enabled) return errModuleUnavailable;
  // The host "module" only completes the URL; the client dials the socket.
  Result<http::Request> req = http::NewRequest(ctx, "GET", "http://module" + path);
  if (!req.ok()) return req.error();
  req->header.Set("X-Zevra-User", "home");
  req->header.Set("X-Zevra-User-Id", "0");
  req->header.Set("X-Zevra-Grants", grant);
  Result<http::Response> resp = moduleClient(m->Socket)->Do(*req);
  if (!resp.ok()) return resp.error();
  Result<std::string> body = resp->body.ReadAll(8 << 20);
  (void)resp->body.Close();
  // The status is judged before the read error, so a 500 with a broken body is still
  // errModuleUnavailable.
  if (resp->status_code != http::kStatusOK) return errModuleUnavailable;
  if (!body.ok()) return body.error();
  *dest = std::move(*body);
  return Error();
}

// Leaves dest untouched when the fetch or the parsing fails.
Error Server::moduleGetAs(const Context& ctx, const std::string& id, const std::string& path, const std::string& grant,
                          base::json::Value* dest) {
  std::string body;
  ZEVRA_RETURN_IF_ERROR(moduleGetText(ctx, id, path, grant, &body));
  base::json::DecodeOptions opts;
  opts.first_value_only = true;
  Result<base::json::Value> v = base::json::Parse(body, opts);
  if (!v.ok()) return v.error();
  *dest = std::move(*v);
  return Error();
}

}  // namespace zevra::api
