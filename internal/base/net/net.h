// Unix and TCP stream sockets with a blocking interface and Go's
// semantics: every call can end through a deadline, and Close from another
// thread wakes a call blocked on the same connection or listener.
//
// Errors tell three endings apart, each testable with errors::Is:
//   ErrTimeout "i/o timeout"                       a deadline passed
//   ErrClosed  "use of closed network connection"  this side closed it
//   ErrEOF     "EOF"                               the peer ended the stream
// Failures of a call read like Go's: "read tcp 127.0.0.1:80->127.0.0.1:5000:
// i/o timeout"; ErrEOF comes back as it is.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/fs/io.h"
#include "internal/base/net/addr.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::net {

namespace detail {
class Socket;
}

using time::Duration;
using time::SteadyTime;

extern const Error& ErrTimeout;
extern const Error& ErrClosed;
using fs::ErrEOF;

// A socket address with its network ("tcp", "unix"): "127.0.0.1:8080",
// "[::1]:80", a socket path, "@name" for an abstract Unix name, "" for an
// unnamed Unix socket.
struct Addr {
  std::string network;
  std::string address;
  std::string String() const { return address; }
};

// The peer process of a Unix connection, as the kernel recorded it when
// the connection was made (SO_PEERCRED).
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Conn {
 public:
  Conn();  // a connection that is already closed
  ~Conn();  // closes
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  // Reads at most len bytes, blocking until at least one arrives. ErrEOF
  // when the peer has ended the stream.
  Result<size_t> Read(char* buf, size_t len);
  // Read for bytes not expected to be here yet (the answer to a request
  // just sent, a peer's next request): waits until some arrive before
  // reading, rather than first trying a read that finds nothing.
  Result<size_t> ReadWhenReady(char* buf, size_t len);
  // Writes all of data (a failure may come after part of it was sent).
  Result<size_t> Write(std::string_view data);
  // Takes what has arrived without waiting, at most len bytes: 0 when
  // nothing has. Deadlines do not apply; ErrEOF as for Read.
  Result<size_t> TryRead(char* buf, size_t len);

  // Both deadlines at once; a zero time clears them. A deadline that has
  // passed fails calls at once, also one already blocked.
  void SetDeadline(SteadyTime when);
  void SetReadDeadline(SteadyTime when);
  void SetWriteDeadline(SteadyTime when);
  // The same, counted from now.
  void SetReadTimeout(Duration d);
  void SetWriteTimeout(Duration d);

  // Closes the connection and wakes calls blocked on it. Thread-safe; a
  // second Close fails with ErrClosed.
  Error Close();
  // Ends the stream towards the peer (which reads EOF) but keeps reading.
  Error CloseWrite();
  // Ends the stream both ways: the peer reads EOF and a call blocked here
  // returns, while the descriptor stays open until Close. A watcher on
  // another thread ends an exchange this way, so the descriptor's number
  // cannot pass to another file while a call still uses it.
  Error Shutdown();

  const Addr& LocalAddr() const { return local_; }
  const Addr& RemoteAddr() const { return remote_; }
  // "tcp", "unix" or "unixgram".
  const std::string& network() const { return local_.network; }

  // The peer's process, user and group; Unix connections only.
  Result<PeerCred> PeerCredentials();

  // The descriptor, for handing the connection to a child process (the
  // child gets a duplicate of it); -1 once closed. It stays this Conn's.
  int fd() const;

 private:
  friend struct ConnMaker;
  Result<size_t> read(char* buf, size_t len, bool wait_first);
  std::shared_ptr<detail::Socket> sock_;
  int raw_fd_ = -1;
  Addr local_;
  Addr remote_;
};

class Listener {
 public:
  Listener();  // a listener that is already closed
  ~Listener();  // closes
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  // Waits for the next connection. ErrClosed once closed, also when Close
  // is called while Accept waits; ErrTimeout after the deadline.
  Result<Conn> Accept();
  void SetDeadline(SteadyTime when);

  // Closes it and wakes a blocked Accept. A Unix listener made by Listen
  // also removes its socket file, unless another socket has taken the path
  // meanwhile.
  Error Close();

  const Addr& Address() const { return addr_; }
  const std::string& network() const { return addr_.network; }
  int fd() const;

 private:
  friend struct ListenerMaker;
  std::shared_ptr<detail::Socket> sock_;
  int raw_fd_ = -1;
  Addr addr_;
  // The socket file to remove on Close, and its identity.
  std::string unlink_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Listens on network "tcp" (both IPv4 and IPv6 when the host is empty),
// "tcp4", "tcp6" or "unix" at address ("host:port", ":port", a socket path,
// "@name" for an abstract Unix name). Port 0 takes a free port; Address()
// says which.
Result<Listener> Listen(std::string_view network, std::string_view address);

// Listens on a Unix socket at path whose file has the given permission bits
// from the moment anyone can connect (the mode is set before listening
// starts). A file already at path fails with "address already in use".
Result<Listener> ListenUnix(std::string_view path, mode_t mode);

// Connects within timeout (zero: no limit but the system's). Besides the
// stream networks, "unixgram" gives a Unix datagram socket whose every
// Write is one datagram to the socket at address (a system log's, say).
Result<Conn> Dial(std::string_view network, std::string_view address, Duration timeout = Duration());
// Connects until ctx ends or timeout (when not zero) passes. A context that
// ends first fails the dial with its own error (errors::Is finds
// context::ErrCanceled or context::ErrDeadlineExceeded), a timeout with
// ErrTimeout.
Result<Conn> DialContext(const context::Context& ctx, std::string_view network, std::string_view address,
                         Duration timeout = Duration());

// A listener on a duplicate of fd (an inherited descriptor, say), after
// checking that it is a listening stream socket; fd stays the caller's.
// The two share their file status, so fd becomes non-blocking too.
Result<Listener> ListenerFromFd(int fd);
// A connection on a duplicate of fd, after checking that it is a
// connected stream socket (not a listener); fd stays the caller's.
Result<Conn> ConnFromFd(int fd);
// The same, also refusing anything but a Unix socket.
Result<Conn> UnixConnFromFd(int fd);

// Two connected Unix stream sockets.
Result<std::pair<Conn, Conn>> SocketPair();

}  // namespace zevra::base::net
