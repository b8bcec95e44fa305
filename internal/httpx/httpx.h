// What every HTTP handler of zevra-api shares: the request-scoped values,
// the middleware that wraps the whole route table, the JSON answer with its
// error envelope, and the strict JSON body reader. The trusted proxies and
// the client address are in proxies.h.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/http/message.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/httpx/proxies.h"
#include "internal/rbac/rbac.h"

namespace zevra::store {
struct User;
struct Session;
}  // namespace zevra::store

namespace zevra::httpx {

namespace http = base::http;
using base::context::Context;

// ---- Request-scoped values ----

// Gives r the context ctx until the guard ends, then its own back: what
// Request::WithContext gives a handler, without copying the request. The
// handler sees (and changes) r itself, so it suits wrappers whose callers
// read nothing of r's but its context afterwards.
class ScopedContext {
 public:
  ScopedContext(base::http::Request& r, Context ctx) : r_(r), saved_(r.ctx()) { r_.set_ctx(std::move(ctx)); }
  ~ScopedContext() { r_.set_ctx(std::move(saved_)); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  base::http::Request& r_;
  Context saved_;
};

Context WithRequestID(const Context& ctx, std::string id);
// The request id; "" when absent.
std::string RequestID(const Context& ctx);

// Stores the signed-in user, the session and the grants at once, as a route
// guard does after resolving the session.
Context WithPrincipal(const Context& ctx, std::shared_ptr<const store::User> user,
                      std::shared_ptr<const store::Session> session, rbac::Set grants);
// Each is null when absent.
std::shared_ptr<const store::User> User(const Context& ctx);
std::shared_ptr<const store::Session> Session(const Context& ctx);
rbac::Set Grants(const Context& ctx);

// The client's address of a request, behind the trusted proxies.
std::string ClientIP(const TrustedProxies& proxies, const http::Request& r);
// The X-Forwarded-For entries of a request, in order.
std::vector<std::string> forwardedFor(const http::Request& r);

// ---- Middleware ----

using Middleware = std::function<http::Handler(http::Handler next)>;

// Wraps handler so that the first middleware listed is the outermost.
http::Handler Chain(http::Handler handler, std::initializer_list<Middleware> middlewares);

// A fresh request id for every request (16 hex digits; "unknown" when the
// random source fails), set as X-Request-Id on the answer and stored in the
// request's context. An id the client sent is not used.
Middleware TagRequests();
// Catches a failure that escapes the handler, logs it with the request id
// and the stack, and answers 500 "internal".
Middleware Recover(base::log::Logger logger);
// Drops every incoming header whose name begins with "x-zevra-": only
// zevra-api itself sets those identity headers, on its requests to modules.
Middleware StripActorHeaders();
// The security headers of every answer; no Strict-Transport-Security in
// development mode.
Middleware SecurityHeaders(bool dev);
// One line per answered request: client, method, path, status, bytes, time
// and request id.
Middleware AccessLog(base::log::Logger logger, TrustedProxies proxies);

// The text of the Content-Security-Policy header.
std::string contentSecurityPolicy();

// Wraps a writer and records the status written (0 until something is) and
// the body bytes. Flushing, deadlines and aborting reach the wrapped writer.
class statusWriter : public http::ResponseWriter {
 public:
  explicit statusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  base::errors::Result<size_t> Write(std::string_view data) override;
  base::errors::Error Flush() override { return inner_.Flush(); }
  base::errors::Error SetReadDeadline(base::time::SteadyTime when) override { return inner_.SetReadDeadline(when); }
  base::errors::Error SetWriteDeadline(base::time::SteadyTime when) override {
    return inner_.SetWriteDeadline(when);
  }
  void Abort() override { inner_.Abort(); }
  http::ResponseWriter* Unwrap() override { return &inner_; }

  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

// ---- Answers ----

struct Problem {
  std::string code;
  std::string message;
  std::string hint;  // left out when empty

  void JsonFields(base::json::Fields& f);
};

struct errEnvelope {
  Problem error;

  void JsonFields(base::json::Fields& f);
};

namespace detail {
// Fails unless body's first value is a JSON object: a request says what it
// wants in one, and a null, a list, a text or a number says nothing.
base::errors::Error objectBody(std::string_view body);
void writeJSONHead(http::ResponseWriter& w, int status);
void writeJSONBody(http::ResponseWriter& w, base::errors::Result<std::string>&& encoded);
void failBody(http::ResponseWriter& w, std::string_view message);
}  // namespace detail

// Answers value as JSON with status: Content-Type, the status, then the
// value and a line feed. An encoding failure after the status went out is
// only logged.
template <class T>
void JSON(http::ResponseWriter& w, int status, const T& value) {
  detail::writeJSONHead(w, status);
  detail::writeJSONBody(w, base::json::Marshal(value));
}
// A null value: headers and status only.
void JSON(http::ResponseWriter& w, int status, std::nullptr_t);
// What JSON answers for a value whose text, with the line feed after it,
// is line: for an answer kept from one request to the next.
void JSONLine(http::ResponseWriter& w, int status, std::string_view line);

// The error envelope {"error":{"code":..,"message":..}}.
void Fail(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The same with a hint.
void FailHint(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
              std::string_view hint);

// The most body bytes DecodeJSON reads.
inline constexpr size_t kMaxBody = 256 * 1024;

// Reads the request body (at most limit bytes, 256 KiB unless a route
// carries more) into target, refusing members the target does not have
// and a body that is not a JSON object, and naming a member the target
// marks required (json::kRequired) that is absent or null; only the first
// JSON value is read. On failure it answers 400 "bad_request" and gives
// false; the caller then returns without writing anything more.
template <class T>
bool DecodeJSON(http::ResponseWriter& w, http::Request& r, T& target, size_t limit = kMaxBody) {
  base::errors::Result<std::string> body = r.body.ReadAll(limit);
  base::errors::Error err = body.error();
  if (body.ok()) err = detail::objectBody(*body);
  if (err.ok()) {
    base::json::DecodeOptions opts;
    opts.disallow_unknown_fields = true;
    opts.first_value_only = true;
    err = base::json::Unmarshal(*body, target, opts);
  }
  if (err.ok()) return true;
  detail::failBody(w, err.message());
  return false;
}

}  // namespace zevra::httpx
