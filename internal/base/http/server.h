// The HTTP/1.1 server, after Go's http.Server: it serves listeners (TCP,
// Unix, inherited descriptors, or any Listener such as the relay's) and
// single connections handed to it. A plain connection lives in one of the
// process's event loops (one per core), whose thread serves it, handler
// included, whenever its bytes come; a handler that blocks gives the loop
// up to another thread. A TLS connection has a thread of the server's
// pool while it is served, and waits in the process's poller without one
// once it is quiet.
//
// Timeouts, as in Go, with one change: the read timeout covers reading the
// request, and once the body has been read the connection is no longer
// bound by it, so that an event stream lives on and a client that goes
// away still ends the request's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/limits.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"

namespace zevra::base::http {

// What Serve returns once Shutdown or Close has begun.
extern const Error ErrServerClosed;  // "http: Server closed"

// Makes the process's event loops at most n (n >= 1) rather than one per
// core: for a program that answers a few requests at a time, whose idle
// loops would each keep a thread. Called at start-up, before the first
// connection is served or dialled; once the loops run it changes nothing.
void LimitLoops(int n);

class Server {
 public:
  explicit Server(Handler handler = nullptr);
  // Closes everything and waits for every connection's thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, read while serving: set them before the first Serve.
  Handler handler;
  // Time to read a request's header, from its first byte (for the first
  // request, from the accept); zero means read_timeout.
  Duration read_header_timeout;
  // Time to read a whole request, header and body; zero means none.
  Duration read_timeout;
  // Time to write the answer, from the end of the request's header.
  Duration write_timeout;
  // Time a kept-alive connection waits for its next request; zero means
  // read_timeout.
  Duration idle_timeout;
  // The most header bytes a request may have: more get 431.
  size_t max_header_bytes = 1 << 20;
  // The most body bytes a request may have (0: no limit). A larger
  // Content-Length gets 413 at once; a chunked body that grows past it
  // fails the handler's reads with ErrBodyTooLarge.
  int64_t max_body_bytes = 0;
  // Caps on the connections accepted from listeners, which servers of one
  // program share (they share its descriptors); none: no cap. Connections
  // handed over with ServeConn are not counted.
  std::shared_ptr<ConnLimits> conn_limits;
  // For ServeTLS and TLS connections handed over (made with base/tls,
  // which the program must link). ALPN defaults to "http/1.1".
  TLSServerConfigPtr tls;
  // Where failures of connections are logged ("http: TLS handshake error
  // from ...").
  log::Logger error_log;
  // The parent of every request's context.
  Context base_context;

  // Runs fn on a thread of its own when Shutdown begins (to end event
  // streams, say).
  void RegisterOnShutdown(std::function<void()> fn);

  // Accepts connections from l until Shutdown or Close (ErrServerClosed),
  // or until l fails for good. Blocks.
  Error Serve(ListenerPtr l);
  // The same, with TLS on every connection.
  Error ServeTLS(ListenerPtr l);
  // Serves one connection already made (a relayed one, or one end of a
  // socket pair), with TLS when tls is true, like an accepted one. Returns
  // at once; ErrServerClosed once the server is shutting down.
  Error ServeConn(Conn c, bool tls = false);

  // Stops accepting, runs the shutdown functions, closes idle connections
  // and waits for running requests until ctx ends; then cuts those still
  // open (ending their contexts) and returns ctx's error.
  Error Shutdown(const Context& ctx);
  // Stops at once, cutting every connection.
  Error Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zevra::base::http
