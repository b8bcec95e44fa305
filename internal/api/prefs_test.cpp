/*
 * Checks saved preferences over HTTP: what may be stored under which scope, whose documents they
 * are, and when saving one changes the user's ver_at in the database. The first test runs a table
 * of PUT requests against one server and then reads back what survived. The second reads ver_at
 * with SQL around each save, so it sees the stored value and not a reply.
 */
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts_fixture_test.h"

namespace zevra::api {
namespace {

// A JSON string of exactly n bytes.
std::string jsonOf(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST_F(AccountsTest, PreferencesAreKeptPerScopeWithinTheirLimits) {
  user("root", "a-good-password");
  user("ann", "anns-password");
  moduleManifest("net");
  start();
  Browser b = signIn("root", "a-good-password");
  Browser ann = signIn("ann", "anns-password");

  struct Case {
    const char* name;
    std::string scope, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"16384 bytes", "core", jsonOf(16384), 200, ""},
      {"16385 bytes", "core", jsonOf(16385), 400, "rejected"},
      {"16386 bytes", "core", jsonOf(16386), 400, "too_large"},
      {"not JSON", "core", "{", 400, "rejected"},
      {"a bare number", "net", "7", 200, ""},
      {"capital letter", "Core", "{}", 400, "bad_scope"},
      {"hyphen", "a-b", "{}", 400, "bad_scope"},
      {"17 letters", std::string(17, 'a'), "{}", 400, "bad_scope"},
      {"no such module", "vpn", "{}", 404, "no_module"},
  };
  // The cases share one server and user, so a refused PUT to core must leave the first, accepted
  // document in place for the reads below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("PUT", "/api/prefs/" + c.scope, c.body, &b);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &b).body, "{\"scope\":\"net\",\"body\":7}\n");
  // The 16384 bytes stored include the two quotes, which leaves 16382 letters.
  EXPECT_EQ(call("GET", "/api/prefs/core", "", &b).doc().at("body").as_string().size(), 16382u);
  // Another user's documents are their own; the switched-off module (the
  // registry knows it, no state says it is on) takes settings too.
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &ann).body, "{\"scope\":\"net\",\"body\":null}\n");
  EXPECT_EQ(call("DELETE", "/api/prefs/net", "", &b).status, 200);
  // Deleting what is already gone succeeds as well.
  EXPECT_EQ(call("DELETE", "/api/prefs/net", "", &b).status, 200);
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &b).doc().at("body"), json::Value());
}

TEST_F(AccountsTest, OnlyTheHomeLayoutMovesTheAccountsVersion) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  auto version = [&] { return sql("SELECT ver_at FROM users WHERE username = 'root';"); };
  const std::string at_start = version();
  ASSERT_EQ(call("PUT", "/api/prefs/core", R"({"home":["clock"],"theme":"dark"})", &b).status, 200);
  const std::string after_home = version();
  EXPECT_NE(after_home, at_start);
  // The same home layout with another theme and the keys in another order must not count as a
  // change.
  ASSERT_EQ(call("PUT", "/api/prefs/core", R"({"theme":"light","home":["clock"]})", &b).status, 200);
  EXPECT_EQ(version(), after_home);
}

}  // namespace
}  // namespace zevra::api
