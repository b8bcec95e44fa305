/*
 * Carries browser requests to one module over its Unix socket and brings the answers back. The
 * constructor prepares one HTTP client, shared by all requests, and two callbacks: one rewrites
 * the path, host, cookies and forwarding headers of an outgoing request, the other turns a failed
 * exchange into a log line and a 502 with a fixed JSON body. Both callbacks own copies of what
 * they need, so neither refers back to the ModuleProxy. Serve then only hands each request to the
 * prepared proxy.
 */
#include "internal/modreg/proxy.h"

#include <vector>

#include "internal/base/time/time.h"

namespace zevra::modreg {

namespace http = base::http;

namespace {

constexpr int kMaxIdle = 8;
constexpr base::time::Duration kIdleTimeout = 90 * base::time::kSecond;
constexpr base::time::Duration kHeaderTimeout = 30 * base::time::kSecond;

// Cuts spaces and tabs alone; a blank input gives an empty view. The result points into the text
// behind s, which must outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The Cookie fields without the session cookie. The module gets who is
// asking from the identity headers; the browser's session, which would let
// it act as that user towards zevra-api, stays here.
void dropSessionCookie(http::Header& h, const std::string& name) {
  std::vector<std::string> kept;
  for (const std::string& v : h.Values("Cookie")) {
    std::string out;
    size_t start = 0;
    for (;;) {
      size_t semi = v.find(';', start);
      std::string_view pair =
          trim(std::string_view(v).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      // A pair without "=" counts as a name as a whole, because substr up to npos takes
      // everything.
      std::string_view key = trim(pair.substr(0, pair.find('=')));
      if (!pair.empty() && key != name) {
        if (!out.empty()) out += "; ";
        out += pair;
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // A field that held nothing but the session cookie disappears instead of being sent on empty.
    if (!out.empty()) kept.push_back(std::move(out));
  }
  h.Del("Cookie");
  for (const std::string& v : kept) h.Add("Cookie", v);
}

}  // namespace

std::string modulePath(std::string_view id, std::string_view path) {
  const std::string prefix = "/api/m/" + std::string(id);
  std::string_view rest = path;
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  // Just one slash goes: for the id "net", "/api/m/net//x" becomes "//x".
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return "/" + std::string(rest);
}

ModuleProxy::ModuleProxy(std::string id, std::string socket, base::log::Logger logger, std::string session_cookie)
    : id_(std::move(id)) {
  // A fresh connection per dial, without a dial limit of its own; the
  // request's context bounds it.
  auto client = std::make_shared<http::Client>();
  client->dial = http::UnixDialer(std::move(socket));
  client->max_idle_conns_per_host = kMaxIdle;
  client->idle_conn_timeout = kIdleTimeout;
  client->response_header_timeout = kHeaderTimeout;
  proxy_.transport = std::move(client);
  proxy_.rewrite = [id = id_, cookie = std::move(session_cookie)](http::ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = "module";
    pr.out.url.path = modulePath(id, pr.in.url.path);
    // An empty raw path must stay empty, since modulePath would turn it into "/" whatever the real
    // path is.
    pr.out.url.raw_path = pr.in.url.raw_path.empty() ? "" : modulePath(id, pr.in.url.raw_path);
    pr.out.host = "module";
    dropSessionCookie(pr.out.header, cookie);
    pr.out.header.Del("X-CSRF-Token");
    pr.SetXForwarded();
  };
  proxy_.error_handler = [id = id_, logger = std::move(logger)](http::ResponseWriter& w, http::Request&,
                                                                 const base::errors::Error& err) {
    logger.Printf("module %s proxy: %v", id, err);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(http::kStatusBadGateway);
    (void)w.Write(kUnavailableBody);
  };
}

void ModuleProxy::Serve(http::ResponseWriter& w, http::Request& r) { proxy_.ServeHTTP(w, r); }

}  // namespace zevra::modreg
