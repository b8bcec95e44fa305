// Beast's HTTP/1.1 parsers over a blocking Conn, shared by the server and
// the client. Internal to base/http.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/http/conn.h"
#include "internal/base/http/detail.h"
#include "internal/base/http/header.h"

namespace zevra::base::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A SyncReadStream for Beast over a Conn. The error behind a failed read is
// kept, so that callers report ours rather than Beast's.
class ConnStream {
 public:
  explicit ConnStream(Conn c) : c_(std::move(c)) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = try_only_ ? TryRead(static_cast<char*>(b.data()), b.size())
                         : c_.Read(static_cast<char*>(b.data()), b.size());
      if (!try_only_) drained_ = n.ok() && *n < b.size();
      if (n.ok() && *n == 0 && try_only_) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      if (n.ok()) {
        ec = {};
        return *n;
      }
      err_ = n.error();
      ec = errors::Is(err_, ErrEOF) ? error_code(boost::asio::error::eof) : error_code(boost::asio::error::broken_pipe);
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // What has come, without waiting; 0 when nothing has.
  Result<size_t> TryRead(char* buf, size_t len) {
    auto n = TryReadConn(c_, buf, len);
    drained_ = n.ok() && *n < len;
    return n;
  }
  // The last read took less than it asked for: the socket had no more
  // then, and what comes after is news to the connection's loop.
  bool drained() const { return drained_; }

  Conn& conn() { return c_; }
  // Reads take what has come and fail with would_block rather than wait.
  void set_try_only(bool on) { try_only_ = on; }
  // The Conn error of the last failed read.
  const Error& err() const { return err_; }
  void clear_err() { err_ = Error(); }

 private:
  Conn c_;
  Error err_;
  bool try_only_ = false;
  bool drained_ = false;
};

// The header fields of a parsed message, with canonical keys.
template <class Fields>
void CopyFields(const Fields& in, Header& out) {
  for (const auto& f : in) {
    out.AddRaw(CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size())),
               std::string(f.value().data(), f.value().size()));
  }
}



}  // namespace zevra::base::http::detail
