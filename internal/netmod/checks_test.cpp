/*
 * Checks the shared helpers of the network module against a recorder that keeps the status,
 * headers and body. Requests are built from plain header maps, so no server or broker is involved.
 * Bodies are compared whole, which pins the exact JSON that clients receive.
 */
#include "internal/netmod/checks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/testsupport/recorder.h"

namespace zevra::netmod {
namespace {

namespace http = base::http;
using testsupport::Recorder;

http::Request withHeaders(const std::map<std::string, std::string>& headers) {
  http::Request r;
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  return r;
}

TEST(Allowed, AnyPatternOfTheGrantsMatches) {
  // Grants may be separated by runs of spaces or tabs. Both "net.*" and "net.**" cover net.write,
  // and "**" alone does too, but a bare "net" is no prefix match for net.access.
  struct Case {
    const char* grants;  // nullptr: no header
    const char* permission;
    bool allowed;
  } cases[] = {
      {nullptr, "net.access", false},
      {"", "net.access", false},
      {"net.access", "net.access", true},
      {"core.system.read   net.*", "net.write", true},
      {"core.system.read\t net.**", "net.write", true},
      {"net.access", "net.write", false},
      {"**", "net.write", true},
      {"net", "net.access", false},
  };
  for (const Case& c : cases) {
    // A null pointer builds a request without the header, which is kept apart from a header that
    // is present but empty.
    http::Request r = c.grants == nullptr ? http::Request{} : withHeaders({{"X-Zevra-Grants", c.grants}});
    EXPECT_EQ(allowed(r, c.permission), c.allowed) << (c.grants ? c.grants : "(none)") << " " << c.permission;
  }
}

TEST(Refusals, EnvelopeStatusAndHint) {
  // The writers are plain function pointers. Since deny also takes a permission, it is wrapped in
  // a lambda without captures, which converts to that type.
  struct Case {
    void (*write)(http::ResponseWriter&);
    int status;
    const char* body;
  } cases[] = {
      {[](http::ResponseWriter& w) { deny(w, kReadPermission); }, 403,
       R"({"error":{"code":"forbidden","message":"Your account does not have permission for that.",)"
       R"("hint":"Required permission: net.access"}})"},
      {denyNoBroker, 503, R"({"error":{"code":"no_broker","message":"The privileged helper is not running."}})"},
      {denyBadRequest, 400, R"({"error":{"code":"bad_request","message":"Expected a JSON object."}})"},
      {denyBadInterface, 400,
       R"({"error":{"code":"bad_interface","message":"A valid interface name is required."}})"},
  };
  for (const Case& c : cases) {
    Recorder w;
    c.write(w);
    EXPECT_EQ(w.status, c.status);
    // The writer ends each answer with a newline, which the table leaves out.
    EXPECT_EQ(w.body, std::string(c.body) + "\n");
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Answers, EscapeHtmlAndInvalidUtf8) {
  Recorder w;
  writeUnavailable(w, "a <b> & \xc3 c");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"unavailable\":\"a \\u003cb\\u003e \\u0026 \\ufffd c\"}\n");
  Recorder e;
  writeError(e, "EFAILED: no");
  EXPECT_EQ(e.body, "{\"error\":\"EFAILED: no\"}\n");
  Recorder raw;
  // The text is already JSON, so it comes out as a bare null and not as a quoted string.
  writeRawJSON(raw, 200, "null");
  EXPECT_EQ(raw.body, "null\n");
}

TEST(ActorOf, FromTheIdentityHeaders) {
  struct Case {
    const char* id;
    int64_t want;
  } cases[] = {{"12abc", 12}, {"abc", 0}, {"", 0}, {"7", 7}};
  for (const Case& c : cases) {
    auto a = actorOf(withHeaders({{"X-Zevra-User", "ann"},
                                  {"X-Zevra-User-Id", c.id},
                                  {"X-Zevra-Remote", "192.0.2.7:5000"},
                                  {"X-Zevra-Request-Id", "r1"}}));
    EXPECT_EQ(a.UserID, c.want) << c.id;
    EXPECT_EQ(a.User, "ann");
    EXPECT_EQ(a.RemoteAddr, "192.0.2.7:5000");
    EXPECT_EQ(a.RequestID, "r1");
    // No header supplies a session, so this field keeps its default.
    EXPECT_TRUE(a.SessionID.empty());
  }
  // A request without identity headers is no error; it gives an actor equal to a default one.
  EXPECT_EQ(actorOf(http::Request{}), broker::proto::Actor{});
}

}  // namespace
}  // namespace zevra::netmod
