// Connections under HTTP: TCP and Unix streams, connections handed over as
// descriptors, and layers over any of them (TLS, from base/tls, also TLS
// inside TLS, as relayed connections need). The interface blocks, in Go's
// manner: every call can end through a deadline, Close from another thread
// wakes a blocked call, and one thread may read while another writes.
//
// Errors tell the endings apart (errors::Is):
//   ErrTimeout "i/o timeout"                       a deadline passed
//   ErrClosed  "use of closed network connection"  this side closed it
//   ErrEOF     "EOF"                               the peer ended the stream
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/fs/io.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::tls {
struct State;
struct ServerConfig;
struct ClientConfig;
}  // namespace zevra::base::tls

namespace zevra::base::http {

using context::Context;
using errors::Error;
using errors::Result;
using time::Duration;
using time::SteadyTime;

// The same sentinels as base/net's, so that one test serves connections
// and listeners of either.
using net::ErrClosed;
using net::ErrTimeout;
using fs::ErrEOF;

namespace detail {
struct ConnHandle;
}

// TLS settings, made and read with base/tls; a Server and a Client only
// hand them on to the TLS layer (layer.h).
using TLSServerConfigPtr = std::shared_ptr<const base::tls::ServerConfig>;
using TLSClientConfigPtr = std::shared_ptr<const base::tls::ClientConfig>;
// HTTPS, or serving TLS, in a program that does not link base/tls.
extern const Error ErrNoTLSLayer;  // "http: no TLS in this program"

// An address with its network: ("tcp", "127.0.0.1:8080"), ("unix", a
// path, or "@" for an unnamed peer), or whatever a connection handed over
// is labelled with (("relay", "relay:outside")).
struct Addr {
  std::string network;
  std::string address;
  std::string String() const { return address; }
};

// A connected byte stream. Copies share one connection, which closes on
// Close or when the last copy goes.
class Conn {
 public:
  Conn();  // a connection that is already closed
  ~Conn();
  Conn(const Conn&);
  Conn& operator=(const Conn&);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  // Reads at most len bytes, blocking until at least one is there. ErrEOF
  // once the peer has ended the stream.
  Result<size_t> Read(char* buf, size_t len);
  // Writes all of data. A write that times out leaves the connection closed,
  // since the peer may have part of it.
  Result<size_t> Write(std::string_view data);

  // A zero time clears a deadline. Changing one wakes a blocked call, which
  // then sees it.
  void SetDeadline(SteadyTime when);
  void SetReadDeadline(SteadyTime when);
  void SetWriteDeadline(SteadyTime when);

  // Closes and wakes every blocked call. A second Close fails with
  // ErrClosed.
  Error Close();
  // Ends the stream towards the peer, which reads EOF; reading goes on.
  Error CloseWrite();

  const Addr& LocalAddr() const;
  const Addr& RemoteAddr() const;
  // Labels the connection with other addresses, before anything else uses
  // it (relayed connections show the relay's view of the visitor).
  void SetAddrs(Addr local, Addr remote);

  // The TLS state (base/tls), or nullptr for a plain connection.
  const base::tls::State* TLS() const;

  // Puts bytes back in front of what is still to be read: a reader that
  // buffered past the end of its own protocol hands the rest on this way.
  void Unread(std::string_view data);

  // False for a default-made connection.
  explicit operator bool() const { return h_ != nullptr; }

  // For the implementation.
  explicit Conn(std::shared_ptr<detail::ConnHandle> h);
  const std::shared_ptr<detail::ConnHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<detail::ConnHandle> h_;
};

// Connects on network "tcp", "tcp4", "tcp6" ("host:port") or "unix" (a
// path) until ctx ends.
Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address);
// A connection on a duplicate of fd, a connected stream socket (a socket
// pair handed down, say); fd stays the caller's.
Result<Conn> ConnFromFd(int fd);
// A connection adopted from base/net (a descriptor handed down and checked
// there, say); c is closed once its descriptor has been taken over.
Result<Conn> ConnFromNet(net::Conn c);
// Two connected Unix stream sockets.
Result<std::pair<Conn, Conn>> SocketPair();

// A source of connections for a Server. Implementations other than ours
// (the relay's handed-over connections) must make Accept fail with ErrClosed
// once Close was called.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<Conn> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listens on "tcp", "tcp4", "tcp6" ("host:port", ":port"; port 0 takes a
// free one) or "unix" (a path; the socket file is removed on Close).
Result<ListenerPtr> Listen(std::string_view network, std::string_view address);
// A listener on a duplicate of fd, a listening stream socket (inherited from
// the parent); fd stays the caller's.
Result<ListenerPtr> ListenerFromFd(int fd);
// A listener adopted from base/net (an inherited one, or one made with the
// socket file's mode): served here, kept open there until this one closes,
// so that a Unix listener removes its socket file then.
Result<ListenerPtr> ListenerFromNet(net::Listener l);

}  // namespace zevra::base::http
