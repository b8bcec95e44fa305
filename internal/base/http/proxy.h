// A reverse proxy after Go's httputil.ReverseProxy (its Rewrite form): the
// incoming request is copied, hop-by-hop fields go, the caller rewrites the
// copy, and the answer streams back with every write flushed, so that
// event streams and long downloads pass as they are produced.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/base/http/client.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"

namespace zevra::base::http {

// The two requests of one proxied exchange, for the rewrite function.
struct ProxyRequest {
  Request& in;   // as it came; not to be changed
  Request& out;  // what goes upstream

  // Points out at target: its scheme and host, its path joined before the
  // request's, and its query joined with the request's.
  void SetURL(const URL& target);
  // X-Forwarded-For (the client's address after any list that came in),
  // X-Forwarded-Host and X-Forwarded-Proto from in.
  void SetXForwarded();
};

class ReverseProxy {
 public:
  // Rewrites out, at least its URL (the incoming X-Forwarded-* fields are
  // already gone from it).
  std::function<void(ProxyRequest&)> rewrite;
  // Sends the requests; a plain Client when unset.
  std::shared_ptr<Client> transport;
  // Changes the upstream answer before it is passed on; an error goes to
  // error_handler.
  std::function<Error(Response&)> modify_response;
  // Answers when upstream cannot be reached or modify_response fails;
  // unset: logs "http: proxy error: %v" and answers 502 without a body.
  std::function<void(ResponseWriter&, Request&, const Error&)> error_handler;
  std::optional<log::Logger> error_log;

  void ServeHTTP(ResponseWriter& w, Request& r);
  void operator()(ResponseWriter& w, Request& r) { ServeHTTP(w, r); }
};

// Removes the hop-by-hop fields: those Connection names, and Connection,
// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization,
// Te, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Header& h);

}  // namespace zevra::base::http
