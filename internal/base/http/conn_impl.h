// What stands behind a Conn: a byte stream driven asynchronously on the
// process's I/O threads, with a read buffer and the waits that give the
// blocking interface its deadlines. Internal to base/http (it includes
// Asio); components use conn.h.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http/conn.h"

namespace zevra::base::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// The I/O threads of the process, started at the first use and kept until
// the process ends.
asio::io_context& Io();
Strand NewStrand();

using IoHandler = std::function<void(const error_code&, size_t)>;

// The byte stream under a connection. Every call is made on the
// connection's strand, and every handler runs there.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void ReadSome(asio::mutable_buffer buf, IoHandler h) = 0;
  virtual void WriteAll(asio::const_buffer buf, IoHandler h) = 0;
  virtual void ShutdownWrite() = 0;
  // Ends pending operations (they complete with an error).
  virtual void Close() = 0;
  virtual const TLSState* TLS() const { return nullptr; }
  // The socket's descriptor for calls that cannot block, made on the
  // caller's thread to spare two thread switches; -1 for a stream without
  // one (TLS).
  virtual int DirectFd() const { return -1; }
};

// Our error for an Asio one: ErrEOF for the end of the stream, ErrClosed
// for an aborted operation, Go's texts for system errors.
Error IoError(const error_code& ec, std::string_view op);
// The error code to complete an asynchronous read with, for a failure
// already turned into our error.
error_code CodeOf(const Error& err);

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(Strand strand, std::unique_ptr<Transport> t, Addr local, Addr remote);
  ~ConnImpl();

  const Strand& strand() const { return strand_; }
  Transport& transport() { return *t_; }

  // The blocking interface of Conn.
  Result<size_t> Read(char* buf, size_t len);
  Result<size_t> Write(std::string_view data);
  void SetReadDeadline(SteadyTime when);
  void SetWriteDeadline(SteadyTime when);
  Error Close();
  Error CloseWrite();
  void Unread(std::string_view data);

  // The asynchronous interface for a layer above (TLS on this connection).
  // Must be called on the strand; completes later, never inside the call.
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h);
  void AsyncWriteAll(asio::const_buffer buf, IoHandler h);

  // Runs fn once if the stream ends or fails before another byte arrives:
  // the peer went away. Bytes that do arrive are kept for Read and end the
  // watch. A new watch replaces the old one.
  void Watch(std::function<void()> fn);
  void Unwatch();
  // Bytes wait to be read; the connection is neither closed nor ended.
  bool Buffered();
  bool Open();

  Addr local;
  Addr remote;

 private:
  void startReadLocked();
  void onRead(const error_code& ec, size_t n);
  size_t takeLocked(char* buf, size_t len);

  Strand strand_;
  std::unique_ptr<Transport> t_;
  const int fd_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;

  // Read side: bytes read and not yet taken, the transport's read target,
  // and the error that ended the stream.
  std::string rbuf_;
  size_t rpos_ = 0;
  std::vector<char> scratch_;
  bool reading_ = false;
  Error rerr_;
  SteadyTime rdeadline_{};
  struct AsyncRead {
    asio::mutable_buffer buf;
    IoHandler h;
  };
  std::unique_ptr<AsyncRead> async_read_;
  std::function<void()> watch_;

  // Write side: one write at a time.
  bool writing_ = false;
  bool wdone_ = false;
  error_code wec_;
  Error wbroken_;
  SteadyTime wdeadline_{};
};

// What a Conn holds: closing the connection when the last copy goes.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnImpl> i) : impl(std::move(i)) {}
  ~ConnHandle();
  std::shared_ptr<ConnImpl> impl;
};

Conn MakeConn(std::shared_ptr<ConnImpl> impl);
inline ConnImpl& ImplOf(const Conn& c) { return *c.handle()->impl; }

// Waits on the calling thread for an operation started on the I/O threads,
// ending it through cancel when ctx ends first.
class Completion {
 public:
  void Done(Error err = Error());
  // Waits for Done; when ctx ends first, calls cancel once and keeps
  // waiting for Done (the cancelled operation reports it).
  Error Wait(const Context& ctx, const std::function<void()>& cancel);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zevra::base::http::detail
