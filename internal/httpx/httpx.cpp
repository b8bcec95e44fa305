#include "internal/httpx/httpx.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/secret/secret.h"

namespace zevra::httpx {

namespace {

// The component's own keys, so nothing else can read or set these values.
const base::context::Key<std::string> kRequestIDKey("httpx request id");
// Who is signed in: the user, the session and the grants are set together
// and so travel as one value, one context link and one lookup.
struct principal {
  std::shared_ptr<const store::User> user;
  std::shared_ptr<const store::Session> session;
  rbac::Set grants;
};
const base::context::Key<principal> kPrincipalKey("httpx principal");

}  // namespace

Context WithRequestID(const Context& ctx, std::string id) {
  return base::context::WithValue(ctx, kRequestIDKey, std::move(id));
}

std::string RequestID(const Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? *id : "";
}

Context WithPrincipal(const Context& ctx, std::shared_ptr<const store::User> user,
                      std::shared_ptr<const store::Session> session, rbac::Set grants) {
  return base::context::WithValue(ctx, kPrincipalKey,
                                  principal{std::move(user), std::move(session), std::move(grants)});
}

std::shared_ptr<const store::User> User(const Context& ctx) {
  const principal* p = ctx.Value(kPrincipalKey);
  return p ? p->user : nullptr;
}

std::shared_ptr<const store::Session> Session(const Context& ctx) {
  const principal* p = ctx.Value(kPrincipalKey);
  return p ? p->session : nullptr;
}

rbac::Set Grants(const Context& ctx) {
  const principal* p = ctx.Value(kPrincipalKey);
  return p ? p->grants : rbac::Set();
}

std::vector<std::string> forwardedFor(const http::Request& r) {
  return splitForwarded(r.header.Values("X-Forwarded-For"));
}

std::string ClientIP(const TrustedProxies& proxies, const http::Request& r) {
  // The relay passes the visitor's bytes on untouched and adds no header:
  // whatever X-Forwarded-For a relayed request carries, the visitor wrote,
  // whatever address the relay names the visitor by.
  if (r.local_addr.network == "relay") return proxies.clientIP(r.remote_addr, {});
  return proxies.clientIP(r.remote_addr, forwardedFor(r));
}

http::Handler Chain(http::Handler handler, std::initializer_list<Middleware> middlewares) {
  std::vector<Middleware> list(middlewares);
  for (auto it = list.rbegin(); it != list.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

Middleware TagRequests() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      base::errors::Result<std::string> token = secret::Token(8);
      std::string id = token.ok() ? *token : "unknown";
      // First on a fresh answer, as a rule: added as it stands, no search.
      http::Header& h = w.header();
      if (h.empty()) {
        h.AddRaw("X-Request-Id", id);
      } else {
        h.Set("X-Request-Id", id);
      }
      ScopedContext tagged(r, WithRequestID(r.ctx(), std::move(id)));
      next(w, r);
    };
  };
}

namespace {

// The frames of the calling thread, one per line.
std::string stackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += names[i];
      out += '\n';
    }
    ::free(names);
  }
  return out;
}

// Appends a request path as a log line shows it: control bytes as %XX, so
// that a path can neither begin a forged line of its own nor drive a
// terminal.
void appendLoggedPath(std::string& out, std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::none_of(path.begin(), path.end(), control)) {
    out += path;
    return;
  }
  for (unsigned char c : path) {
    if (control(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string loggedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendLoggedPath(out, path);
  return out;
}

}  // namespace

Middleware Recover(base::log::Logger logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next](http::ResponseWriter& w, http::Request& r) {
      // The writer is watched so that a failure after the answer began does
      // not append an error envelope to a half-sent body.
      statusWriter sw(w);
      std::string what;
      try {
        next(sw, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger.Printf("PANIC %s %s [%s]: %v\n%s", r.method, loggedPath(r.url.path), RequestID(r.ctx()), what,
                    stackText());
      if (sw.status() != 0) {
        // The status and headers already sent stand; the client must not
        // take the cut answer for a whole one.
        w.Abort();
        return;
      }
      Fail(w, http::kStatusInternalServerError, "internal",
           "Something went wrong handling that request. The failure has been logged.");
    };
  };
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether key begins with "x-zevra-" in any case, without a lowered copy.
bool actorHeader(std::string_view key) {
  static constexpr std::string_view kPrefix = "x-zevra-";
  if (key.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (lowerASCII(key[i]) != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

Middleware StripActorHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      std::vector<std::string> drop;  // allocated only when a request carries one
      for (const auto& [key, value] : r.header.fields()) {
        if (actorHeader(key)) drop.push_back(key);
      }
      for (const std::string& key : drop) r.header.Del(key);
      next(w, r);
    };
  };
}

std::string contentSecurityPolicy() {
  static const char* const kDirectives[] = {
      "default-src 'self'", "script-src 'self'",      "style-src 'self'", "img-src 'self' data:",
      "font-src 'self'",    "connect-src 'self'",     "form-action 'self'", "frame-ancestors 'none'",
      "base-uri 'none'",    "object-src 'none'",
  };
  std::string out;
  for (const char* d : kDirectives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

namespace {

constexpr size_t kBlockCopies = 16;

}  // namespace

Middleware SecurityHeaders(bool dev) {
  // The same fields on every answer: one block, made once, that an answer
  // without any of them (every one, as a rule) takes by a pointer.
  std::vector<http::Header::Field> fields = {
      {"Content-Security-Policy", contentSecurityPolicy()},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "geolocation=(), camera=(), microphone=(), interest-cohort=()"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  if (!dev) fields.push_back({"Strict-Transport-Security", "max-age=31536000; includeSubDomains"});
  // A copy for each slot of threads, so that answers on many cores do not
  // all count their references to one.
  auto blocks = std::make_shared<std::array<std::shared_ptr<const http::Header::Block>, kBlockCopies>>();
  for (auto& b : *blocks) b = std::make_shared<const http::Header::Block>(fields);
  return [blocks](http::Handler next) -> http::Handler {
    return [blocks, next](http::ResponseWriter& w, http::Request& r) {
      const std::shared_ptr<const http::Header::Block>& block = (*blocks)[base::sync::ThreadSlot() % kBlockCopies];
      http::Header& h = w.header();
      // As a rule the answer holds only its request id here.
      bool holds_one = false;
      h.ForEach([&](const std::string& key, const std::string&) { holds_one = holds_one || block->Holds(key); });
      if (!holds_one) {
        h.AddBlock(block);
      } else {
        for (const auto& [key, value] : block->fields()) h.Set(key, value);
      }
      next(w, r);
    };
  };
}

namespace {

// The room an access log line keeps for the next one.
constexpr size_t kKeptLine = 1024;

}  // namespace

Middleware AccessLog(base::log::Logger logger, TrustedProxies proxies) {
  return [logger, proxies](http::Handler next) -> http::Handler {
    return [logger, proxies, next](http::ResponseWriter& w, http::Request& r) {
      base::time::Clock& clock = base::time::SystemClock();
      const base::time::SteadyTime start = clock.Steady();
      statusWriter sw(w);
      next(sw, r);
      const base::time::Duration took = clock.Since(start).Round(base::time::kMillisecond);
      // Built by hand rather than through the formatter: one line per
      // request, so its cost is every request's. Built in the thread's own
      // buffer, kept from line to line (the logger copies what it is
      // given) unless a long path grew it past the usual.
      thread_local std::string line;
      if (line.capacity() > kKeptLine) std::string().swap(line);
      line.clear();
      line += ClientIP(proxies, r);
      line += ' ';
      line += r.method;
      line += ' ';
      appendLoggedPath(line, r.url.path);
      line += ' ';
      line += std::to_string(sw.status() == 0 ? http::kStatusOK : sw.status());
      line += ' ';
      line += std::to_string(sw.bytes());
      line += "B ";
      line += took.String();
      line += " [";
      if (const std::string* id = r.ctx().Value(kRequestIDKey)) line += *id;
      line += ']';
      logger.Print(line);
    };
  };
}

void statusWriter::WriteHeader(int status) {
  if (status_ == 0 && (status < 100 || status > 199 || status == 101)) status_ = status;
  inner_.WriteHeader(status);
}

base::errors::Result<size_t> statusWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = http::kStatusOK;
  base::errors::Result<size_t> n = inner_.Write(data);
  if (n.ok()) bytes_ += static_cast<int64_t>(*n);
  return n;
}

void Problem::JsonFields(base::json::Fields& f) {
  f("code", code);
  f("message", message);
  f("hint", hint, base::json::kOmitEmpty);
}

void errEnvelope::JsonFields(base::json::Fields& f) { f("error", error); }

namespace detail {

base::errors::Error objectBody(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  // Nothing at all is left to the decoder, which says so as for any body.
  if (first == std::string_view::npos || body[first] == '{') return base::errors::Error();
  return base::errors::New("json: the body must be a JSON object");
}

void writeJSONHead(http::ResponseWriter& w, int status) {
  static constexpr std::string_view kType = "application/json; charset=utf-8";
  http::Header& h = w.header();
  // As a rule no handler named a type first: then it is added as it stands.
  if (h.Has("Content-Type")) {
    h.Set("Content-Type", kType);
  } else {
    h.AddRaw("Content-Type", std::string(kType));
  }
  w.WriteHeader(status);
}

void writeJSONBody(http::ResponseWriter& w, base::errors::Result<std::string>&& encoded) {
  if (!encoded.ok()) {
    base::log::Logger().Printf("httpx: encode response: %v", encoded.error());
    return;
  }
  encoded->push_back('\n');
  (void)w.Write(*encoded);
}

void failBody(http::ResponseWriter& w, std::string_view message) {
  Fail(w, http::kStatusBadRequest, "bad_request", "The request body could not be read: " + std::string(message));
}

}  // namespace detail

void JSON(http::ResponseWriter& w, int status, std::nullptr_t) { detail::writeJSONHead(w, status); }

void JSONLine(http::ResponseWriter& w, int status, std::string_view line) {
  detail::writeJSONHead(w, status);
  (void)w.Write(line);
}

void Fail(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  JSON(w, status, errEnvelope{Problem{std::string(code), std::string(message), ""}});
}

void FailHint(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
              std::string_view hint) {
  JSON(w, status, errEnvelope{Problem{std::string(code), std::string(message), std::string(hint)}});
}

}  // namespace zevra::httpx
