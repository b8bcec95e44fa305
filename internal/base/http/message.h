// Requests, responses, bodies and the handler interface, after Go's
// net/http: a handler is a blocking function of a ResponseWriter and a
// Request, run on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/header.h"
#include "internal/base/http/url.h"

namespace zevra::base::http {

extern const Error ErrBodyTooLarge;          // "http: request body too large"
extern const Error ErrBodyReadAfterClose;    // "http: invalid Read on closed Body"
extern const Error ErrBodyNotAllowed;        // "http: request method or response status code does not allow body"
extern const Error ErrContentLength;         // "http: wrote more than the declared Content-Length"
extern const Error ErrNoCookie;              // "http: named cookie not present"
extern const Error ErrNotSupported;          // "feature not supported"

// A stream of body bytes. Read gives at least one byte, or an error: ErrEOF
// at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Error Close() { return Error(); }
};

// A request or response body. Copies share the stream. An empty Body (Go's
// nil body) reads as the end at once.
class Body {
 public:
  Body() = default;
  explicit Body(std::shared_ptr<BodyReader> r, int64_t size = -1) : r_(std::move(r)), size_(size) {}
  static Body FromString(std::string s);

  Result<size_t> Read(char* buf, size_t len);
  // Everything up to the end. More than limit bytes fail with
  // ErrBodyTooLarge, after reading limit + 1 of them.
  Result<std::string> ReadAll(size_t limit = std::numeric_limits<size_t>::max());
  Error Close();

  bool empty() const { return r_ == nullptr; }
  // The length when known in advance (a body from a string), else -1.
  int64_t size() const { return size_; }

 private:
  std::shared_ptr<BodyReader> r_;
  int64_t size_ = -1;
};

// A request as a server received it or as a client will send it.
class Request {
 public:
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // Host is not among them; see host
  Body body;
  // -1 when unknown (a chunked body); 0 with an empty body.
  int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;
  // Server: the client asked to close the connection after the answer.
  // Client: close the connection after this request.
  bool close = false;
  // The host the request is for: the Host header, or the URL's host.
  std::string host;

  // Set by the server.
  std::string remote_addr;  // "ip:port", "@" for a Unix peer, a relay's label
  Addr local_addr;          // the address the connection came in on
  std::string request_uri;  // the target of the request line, unchanged
  const base::tls::State* tls = nullptr;  // nullptr for a plain connection (base/tls)

  // The context: ends when the client goes away, when the server cuts the
  // connection, or when the handler has returned. Background by default.
  const Context& ctx() const { return ctx_; }
  void set_ctx(Context c) { ctx_ = std::move(c); }
  // A copy carrying another context (sharing the body).
  Request WithContext(Context c) const;

  // The cookie of that name, or ErrNoCookie.
  Result<Cookie> GetCookie(std::string_view name) const;
  // The value of that cookie, read in place (it points into header), for
  // the many callers that want only the value; nothing when absent.
  std::optional<std::string_view> FirstCookie(std::string_view name) const {
    return http::FirstCookie(header, name);
  }
  std::vector<Cookie> Cookies() const;
  void AddCookie(const Cookie& c);

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

  // Values a router stores for the wildcards of the pattern it matched.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);
  // The pattern that matched, set by the router.
  std::string pattern;

 private:
  Context ctx_;
  std::map<std::string, std::string, std::less<>> path_values_;
};

// A request to url for a client, bound to ctx. A body from a string sets
// content_length; other bodies are sent chunked.
Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url, Body body = Body());

// A response as a client received it.
struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Always set; the caller closes it (or reads it to the end), which gives
  // the connection back for reuse.
  Body body;
  int64_t content_length = -1;
  std::vector<std::string> transfer_encoding;
  bool close = false;
  std::shared_ptr<const base::tls::State> tls;  // base/tls
};

// Where a handler writes its answer. Middleware wraps it; Unwrap gives the
// writer underneath, through which the defaults of Flush, the deadlines and
// Abort reach the server's own writer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after WriteHeader (or the first
  // Write) have no effect, except for trailers, which are not supported.
  virtual Header& header() = 0;
  // Sends the status line and header. Codes 100 to 199 (but 101) go out at
  // once as interim answers; a second final status is ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, after WriteHeader(200) when nothing was sent yet.
  virtual Result<size_t> Write(std::string_view data) = 0;

  // Sends what is buffered to the client now (each event of a stream).
  virtual Error Flush();
  // The read deadline of the connection, for a handler that needs longer
  // for an upload than the server's read timeout gives; and the write
  // deadline. ErrNotSupported from a writer that cannot.
  virtual Error SetReadDeadline(SteadyTime when);
  virtual Error SetWriteDeadline(SteadyTime when);
  // Ends the answer by cutting the connection, so that the client sees it
  // incomplete rather than finished (a proxied body that broke off).
  virtual void Abort();

  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Adds c as a Set-Cookie field of the answer (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

// Go's http.Error: a plain-text answer with status code and msg and a line
// feed.
void WriteError(ResponseWriter& w, std::string_view msg, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect: a relative url is resolved against the request path,
// and GET and HEAD answers carry a short HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

}  // namespace zevra::base::http
