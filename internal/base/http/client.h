// The HTTP/1.1 client, after Go's http.Client with its Transport: a pool of
// kept-alive connections per host, dialers for TCP, Unix sockets and TLS,
// a time limit for the response header and for the whole exchange, and
// bodies read as they arrive (an NDJSON stream followed for hours).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/http/conn.h"
#include "internal/base/http/message.h"

namespace zevra::base::http {

// Makes a connection to address ("host:port" of the URL, the default port
// added) on network "tcp". A dialer for Unix sockets ignores both and
// dials its socket.
using DialFunc = std::function<Result<Conn>(const Context& ctx, std::string_view network, std::string_view address)>;

// A dialer that connects to the Unix socket at path whatever the URL names.
DialFunc UnixDialer(std::string path);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Settings, read at each request: set them before the first.
  DialFunc dial;      // plain connections; Dial when unset
  DialFunc dial_tls;  // whole TLS connections for https; unset: dial, then TLS with tls
  // For https: base/tls's settings; the system's roots when unset. A program
  // that does not link base/tls fails https with ErrNoTLSLayer.
  TLSClientConfigPtr tls;
  Duration tls_handshake_timeout = 10 * time::kSecond;
  // The whole exchange: connecting, sending, the header and the body.
  Duration timeout;
  // From the end of the request to the response's header.
  Duration response_header_timeout;
  Duration idle_conn_timeout = 90 * time::kSecond;
  int max_idle_conns_per_host = 2;
  // Connections per host in use and idle together; 0 means no limit.
  int max_conns_per_host = 0;
  bool disable_keep_alives = false;
  // Follows 301, 302, 303, 307 and 308 answers (at most 10), as Go's client
  // does; credentials are not sent to another host.
  bool follow_redirects = true;

  // Sends req (bound to its context) and gives the response once its
  // header is in; the body streams. Errors read like Go's: Get "url": cause.
  Result<Response> Do(Request& req);
  // One exchange, no redirects, errors as the connection gave them (what a
  // proxy passes on).
  Result<Response> RoundTrip(Request& req);
  Result<Response> Get(const Context& ctx, std::string_view url);
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view content_type, Body body);

  // Closes the connections that wait in the pool.
  void CloseIdleConnections();

  struct Impl;

 private:
  Result<Response> roundTrip(Request& req, std::function<void()> on_finish);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zevra::base::http
