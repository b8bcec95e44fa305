#include "internal/netmod/checks.h"

#include <cctype>
#include <limits>

#include "internal/rbac/rbac.h"

namespace zevra::netmod {

namespace http = base::http;
namespace json = base::json;

namespace {

struct problem {
  std::string code;
  std::string message;
  std::string hint;
  void JsonFields(json::Fields& f) {
    f("code", code);
    f("message", message);
    f("hint", hint, json::kOmitEmpty);
  }
};

struct envelope {
  problem error;
  void JsonFields(json::Fields& f) { f("error", error); }
};

void refuse(http::ResponseWriter& w, int status, std::string code, std::string message, std::string hint = "") {
  writeJSON(w, status, envelope{problem{std::move(code), std::move(message), std::move(hint)}});
}

struct unavailable {
  std::string why;
  void JsonFields(json::Fields& f) { f("unavailable", why); }
};

struct failed {
  std::string text;
  void JsonFields(json::Fields& f) { f("error", text); }
};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool allowed(const http::Request& r, std::string_view permission) {
  const std::string grants = r.header.Get("X-Zevra-Grants");
  size_t i = 0;
  while (i < grants.size()) {
    while (i < grants.size() && isSpace(grants[i])) ++i;
    size_t start = i;
    while (i < grants.size() && !isSpace(grants[i])) ++i;
    if (i > start && rbac::Match(std::string_view(grants).substr(start, i - start), permission)) return true;
  }
  return false;
}

void deny(http::ResponseWriter& w, std::string_view permission) {
  refuse(w, 403, "forbidden", "Your account does not have permission for that.",
         "Required permission: " + std::string(permission));
}

void denyNoBroker(http::ResponseWriter& w) {
  refuse(w, 503, "no_broker", "The privileged helper is not running.");
}

void denyBadRequest(http::ResponseWriter& w) { refuse(w, 400, "bad_request", "Expected a JSON object."); }

void denyBadInterface(http::ResponseWriter& w) {
  refuse(w, 400, "bad_interface", "A valid interface name is required.");
}

void writeRawJSON(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void writeUnavailable(http::ResponseWriter& w, std::string_view why) {
  writeJSON(w, 200, unavailable{std::string(why)});
}

void writeError(http::ResponseWriter& w, std::string_view text) { writeJSON(w, 200, failed{std::string(text)}); }

broker::proto::Actor actorOf(const http::Request& r) {
  broker::proto::Actor a;
  a.User = r.header.Get("X-Zevra-User");
  const std::string id = r.header.Get("X-Zevra-User-Id");
  int64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) break;  // keep what fits
    n = n * 10 + d;
  }
  a.UserID = n;
  a.RemoteAddr = r.header.Get("X-Zevra-Remote");
  a.RequestID = r.header.Get("X-Zevra-Request-Id");
  return a;
}

}  // namespace zevra::netmod
