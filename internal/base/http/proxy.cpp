/*
 * Forwards a request to an upstream server and streams the answer back. ServeHTTP copies the
 * request, strips what belongs to the client's connection, and lets the rewrite hook choose the
 * target, usually through SetURL and SetXForwarded. After the round trip it cleans the response
 * header, runs modify_response, and copies header, status and body to the writer. Until the status
 * is written, failures go to error_handler or become a 502; after that, the answer can only be cut
 * off.
 */
#include "internal/base/http/proxy.h"

#include <cctype>

#include "internal/base/net/addr.h"

namespace zevra::base::http {

namespace {

constexpr const char* kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                       "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                       "Upgrade"};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Go's cleanQueryParams: a query with a ';' or a bad escape is re-encoded
// from what parses, so that upstream reads the same parameters we did.
std::string cleanQueryParams(const std::string& q) {
  for (size_t i = 0; i < q.size();) {
    // The length is tested first, so a % within the last two characters counts as a bad escape and
    // nothing past the end is read. Both a=1;b=2 and a=%4 are re-encoded; a=%41 is returned byte
    // for byte.
    if (q[i] == ';' || (q[i] == '%' && (i + 2 >= q.size() || !isHex(q[i + 1]) || !isHex(q[i + 2])))) {
      return ParseQuery(q).first.Encode();
    }
    i += q[i] == '%' ? 3 : 1;
  }
  return q;
}

// Leaves one slash at the joint: /api/ with /v1 and /api with v1 both give /api/v1. An empty b
// after /api gives /api/.
std::string singleJoiningSlash(const std::string& a, const std::string& b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // Fields the client names in Connection are for this hop alone.
  for (const auto& v : h.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) h.Del(token);
      // Needed for the last token: npos + 1 wraps to 0, so rest would never shrink and the loop
      // would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const char* k : kHopHeaders) h.Del(k);
}

void ProxyRequest::SetURL(const URL& target) {
  const std::string target_query = target.raw_query;
  out.url.scheme = target.scheme;
  out.url.host = target.host;
  if (target.raw_path.empty() && out.url.raw_path.empty()) {
    out.url.path = singleJoiningSlash(target.path, out.url.path);
    out.url.raw_path.clear();
  } else {
    // The slash tests use the escaped forms, so an encoded slash at the joint is not taken for a
    // separator. Joining /x with /a%2Fb gives path /x/a/b and raw_path /x/a%2Fb, which keeps the
    // encoding the client sent.
    const std::string apath = target.EscapedPath(), bpath = out.url.EscapedPath();
    const bool aslash = !apath.empty() && apath.back() == '/';
    const bool bslash = !bpath.empty() && bpath.front() == '/';
    if (aslash && bslash) {
      out.url.path = target.path + out.url.path.substr(1);
      out.url.raw_path = apath + bpath.substr(1);
    } else if (!aslash && !bslash) {
      out.url.path = target.path + "/" + out.url.path;
      out.url.raw_path = apath + "/" + bpath;
    } else {
      out.url.path = target.path + out.url.path;
      out.url.raw_path = apath + bpath;
    }
  }
  if (target_query.empty() || out.url.raw_query.empty()) {
    out.url.raw_query = target_query + out.url.raw_query;
  } else {
    out.url.raw_query = target_query + "&" + out.url.raw_query;
  }
  // Drops the host copied from the inbound request, which belongs to the old URL. A rewrite that
  // wants to keep it must set out.host after this call.
  out.host.clear();
}

void ProxyRequest::SetXForwarded() {
  if (auto hp = net::SplitHostPort(in.remote_addr); hp.ok()) {
    const std::string& host = hp->host;
    std::string value = host;
    // ServeHTTP removes this field from out before the rewrite, so earlier hops appear only if the
    // hook copied them over. Values a and b with peer c become a, b, c.
    std::vector<std::string> prior = out.header.Values("X-Forwarded-For");
    if (!prior.empty()) {
      std::string joined;
      for (const auto& p : prior) joined += (joined.empty() ? "" : ", ") + p;
      value = joined + ", " + host;
    }
    out.header.Set("X-Forwarded-For", value);
  } else {
    out.header.Del("X-Forwarded-For");
  }
  // Host and scheme come from in, because SetURL clears out.host and ServeHTTP clears out.tls.
  out.header.Set("X-Forwarded-Host", in.host);
  out.header.Set("X-Forwarded-Proto", in.tls ? "https" : "http");
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  auto fail = [&](const Error& err) {
    if (error_handler) {
      error_handler(w, r, err);
      return;
    }
    (error_log ? *error_log : log::Logger()).Printf("http: proxy error: %v", err);
    w.WriteHeader(kStatusBadGateway);
  };
  Request out = r;  // the body is shared: it streams from the client to upstream
  if (r.content_length == 0) out.body = Body();
  out.close = false;
  out.remote_addr.clear();
  out.request_uri.clear();
  out.tls = nullptr;
  RemoveHopByHopHeaders(out.header);
  // Tell upstream that trailers would reach the client.
  if (HeaderHasToken(r.header, "Te", "trailers")) out.header.Set("Te", "trailers");
  // What the client claims about earlier hops is dropped before the rewrite runs; the hook can
  // still read it from the inbound request.
  for (const char* k : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.Del(k);
  out.url.raw_query = cleanQueryParams(out.url.raw_query);
  if (rewrite) {
    ProxyRequest pr{r, out};
    rewrite(pr);
  }

  std::shared_ptr<Client> client = transport;
  if (!client) {
    static const std::shared_ptr<Client> fallback = std::make_shared<Client>();
    client = fallback;
  }
  auto resp = client->RoundTrip(out);
  if (!resp.ok()) {
    fail(resp.error());
    return;
  }
  if (resp->status_code == kStatusSwitchingProtocols) {
    (void)resp->body.Close();
    fail(errors::New("http: protocol upgrades are not proxied"));
    return;
  }
  // Done before modify_response, so fields the hook adds are not stripped.
  RemoveHopByHopHeaders(resp->header);
  if (modify_response) {
    if (Error err = modify_response(*resp); !err.ok()) {
      (void)resp->body.Close();
      fail(err);
      return;
    }
  }
  // Add keeps repeated fields such as Set-Cookie apart, and keeps fields already set on the
  // writer.
  for (const auto& [k, v] : resp->header.fields()) w.header().Add(k, v);
  w.WriteHeader(resp->status_code);

  // Every read goes out at once, so streams pass as they are produced.
  char buf[32 * 1024];
  for (;;) {
    auto n = resp->body.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (!errors::Is(n.error(), ErrEOF)) {
        // Upstream broke off: the client must not take what it got for the
        // whole answer.
        (void)resp->body.Close();
        w.Abort();
        return;
      }
      break;
    }
    // The client can no longer be served, so closing the upstream body ends the copying early.
    if (!w.Write(std::string_view(buf, *n)).ok() || !w.Flush().ok()) {
      (void)resp->body.Close();
      return;
    }
  }
  (void)resp->body.Close();
}

}  // namespace zevra::base::http
