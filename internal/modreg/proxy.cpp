#include "internal/modreg/proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"
#include "internal/base/time/time.h"

namespace zevra::modreg {

namespace http = base::http;

namespace {

constexpr int kMaxIdle = 8;
constexpr base::time::Duration kIdleTimeout = 90 * base::time::kSecond;
constexpr base::time::Duration kHeaderTimeout = 30 * base::time::kSecond;

// Fields that concern one connection only, never passed across a proxy.
const char* const kHopByHop[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

void dropHopByHop(http::Header& h) {
  // Fields named in Connection are hop-by-hop too.
  for (const std::string& v : h.Values("Connection")) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view name = trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!name.empty()) h.Del(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const char* name : kHopByHop) h.Del(name);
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
      std::string_view pair = trim(std::string_view(v).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      std::string_view key = trim(pair.substr(0, pair.find('=')));
      if (!pair.empty() && key != name) {
        if (!out.empty()) out += "; ";
        out += pair;
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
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
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return "/" + std::string(rest);
}

ModuleProxy::ModuleProxy(std::string id, std::string socket, base::log::Logger logger, std::string session_cookie)
    : id_(std::move(id)), logger_(std::move(logger)), session_cookie_(std::move(session_cookie)),
      client_(std::make_unique<http::Client>()) {
  // A fresh connection per dial, without a dial limit of its own; the
  // request's context bounds it.
  client_->dial = http::UnixDialer(std::move(socket));
  client_->max_idle_conns_per_host = kMaxIdle;
  client_->idle_conn_timeout = kIdleTimeout;
  client_->response_header_timeout = kHeaderTimeout;
}

void ModuleProxy::Serve(http::ResponseWriter& w, http::Request& r) {
  http::Request out = r.WithContext(r.ctx());
  out.url = http::URL{};
  out.url.scheme = "http";
  out.url.host = "module";
  out.url.path = modulePath(id_, r.url.path);
  if (!r.url.raw_path.empty()) out.url.raw_path = modulePath(id_, r.url.raw_path);
  out.url.raw_query = r.url.raw_query;
  out.host = "module";
  out.request_uri.clear();
  out.remote_addr.clear();
  out.tls = nullptr;
  out.close = false;
  out.transfer_encoding.clear();

  dropHopByHop(out.header);
  dropSessionCookie(out.header, session_cookie_);
  out.header.Del("X-CSRF-Token");
  // The forwarding fields describe this hop alone; whatever the browser
  // wrote in them goes first.
  out.header.Del("Forwarded");
  out.header.Del("X-Forwarded-For");
  out.header.Del("X-Forwarded-Host");
  out.header.Del("X-Forwarded-Proto");
  std::string client = r.remote_addr;
  if (auto hp = base::net::SplitHostPort(r.remote_addr); hp.ok()) client = hp->host;
  if (!client.empty()) out.header.Set("X-Forwarded-For", client);
  out.header.Set("X-Forwarded-Host", r.host);
  out.header.Set("X-Forwarded-Proto", r.tls != nullptr ? "https" : "http");

  base::errors::Result<http::Response> resp = client_->Do(out);
  if (!resp.ok()) {
    logger_.Printf("module %s proxy: %v", id_, resp.error());
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(http::kStatusBadGateway);
    (void)w.Write(kUnavailableBody);
    return;
  }

  http::Header& h = w.header();
  for (const auto& [key, value] : resp->header.fields()) h.Add(key, value);
  dropHopByHop(h);
  w.WriteHeader(resp->status_code);
  (void)w.Flush();

  // Each piece goes on at once, so the module's streams reach the browser
  // as they are written.
  char buf[32 * 1024];
  for (;;) {
    base::errors::Result<size_t> n = resp->body.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (!base::errors::Is(n.error(), http::ErrEOF)) {
        // The module broke off: the browser must not take what came for a
        // whole answer.
        if (!r.ctx().Done()) logger_.Printf("module %s proxy: %v", id_, n.error());
        w.Abort();
      }
      break;
    }
    if (!w.Write(std::string_view(buf, *n)).ok()) break;
    (void)w.Flush();
  }
  (void)resp->body.Close();
}

}  // namespace zevra::modreg
