/*
 * Gives the network module's routes their shared answers and reads the caller's identity from the
 * request headers. Refusals and raw writes are handed to the module frame, and the one-member
 * answers go through the writeJSON template, which ends in writeRawJSON.
 */
#include "internal/netmod/checks.h"

#include <cctype>
#include <limits>

#include "internal/moduleframe/moduleframe.h"

namespace zevra::netmod {

namespace http = base::http;
namespace json = base::json;

namespace {

struct unavailable {
  std::string why;
  void JsonFields(json::Fields& f) { f("unavailable", why); }
};

struct failed {
  std::string text;
  void JsonFields(json::Fields& f) { f("error", text); }
};

}  // namespace

// The refusals are the module frame's, so every module answers them alike.
bool allowed(const http::Request& r, std::string_view permission) { return moduleframe::allowed(r, permission); }

void deny(http::ResponseWriter& w, std::string_view permission) { moduleframe::deny(w, permission); }

void denyNoBroker(http::ResponseWriter& w) { moduleframe::noBroker(w); }

void denyBadRequest(http::ResponseWriter& w) { moduleframe::badRequest(w); }

void denyBadInterface(http::ResponseWriter& w) {
  moduleframe::fail(w, 400, "bad_interface", "A valid interface name is required.");
}

void writeRawJSON(http::ResponseWriter& w, int status, std::string_view text) {
  moduleframe::writeJSONText(w, status, std::string(text));
}

// Sent with status 200, as writeError does, so a client must look for the member and not rely on
// the status.
void writeUnavailable(http::ResponseWriter& w, std::string_view why) {
  writeJSON(w, 200, unavailable{std::string(why)});
}

void writeError(http::ResponseWriter& w, std::string_view text) { writeJSON(w, 200, failed{std::string(text)}); }

broker::proto::Actor actorOf(const http::Request& r) {
  broker::proto::Actor a;
  a.User = r.header.Get("X-Zevra-User");
  const std::string id = r.header.Get("X-Zevra-User-Id");
  int64_t n = 0;
  // Takes the leading digits only: "12abc" gives 12, and "abc" or no header gives 0.
  for (char c : id) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With n at
    // 922337203685477580, a next digit of 7 still fits exactly, while 8 stops the loop and leaves
    // n as it was.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) break;  // keep what fits
    n = n * 10 + d;
  }
  a.UserID = n;
  a.RemoteAddr = r.header.Get("X-Zevra-Remote");
  a.RequestID = r.header.Get("X-Zevra-Request-Id");
  return a;
}

}  // namespace zevra::netmod
