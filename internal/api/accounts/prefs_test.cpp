/*
 * Puts preference documents through the HTTP routes and reads them back, checking which scopes and
 * bodies are taken and in what form they are served. The table-driven tests send their cases in
 * order to one account, so a later read sees the last accepted document, not a refused one. Where
 * HTTP cannot reach, direct SQL plants a body the store would refuse or reads the account's
 * version.
 */
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/fixture_test.h"

namespace zevra::api {
namespace {

// A JSON string of exactly n bytes.
std::string jsonOf(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST_F(AccountsTest, PreferencesAreKeptPerScopeWithinTheirLimits) {
  user("root", "a-good-password");
  user("ann", "anns-password");
  // The manifest has to exist before start() for "net" to be a known module; "vpn" has none and
  // gets 404.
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
  // The sizes straddle two limits: 16384 bytes are kept, 16385 are read but refused by the store,
  // and 16386 are refused while reading.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("PUT", "/api/prefs/" + c.scope, c.body, &b);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &b).body, "{\"scope\":\"net\",\"body\":7}\n");
  // The refused core bodies left the first one in place: 16384 bytes less the two quotes are 16382
  // characters.
  EXPECT_EQ(call("GET", "/api/prefs/core", "", &b).doc().at("body").as_string().size(), 16382u);
  // Another user's documents are their own; the switched-off module (the
  // registry knows it, no state says it is on) takes settings too.
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &ann).body, "{\"scope\":\"net\",\"body\":null}\n");
  EXPECT_EQ(call("DELETE", "/api/prefs/net", "", &b).status, 200);
  // Deleting again finds nothing to remove and still succeeds.
  EXPECT_EQ(call("DELETE", "/api/prefs/net", "", &b).status, 200);
  EXPECT_EQ(call("GET", "/api/prefs/net", "", &b).doc().at("body"), json::Value());
}

// Settings are text: bytes that are not UTF-8 are refused, and a body kept
// with such bytes before is served as JSON, each such byte as U+FFFD.
TEST_F(AccountsTest, PreferencesAreUTF8AndAlwaysServedAsJSON) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"a stray byte", "{\"theme\":\"\xff\"}", 400},
      {"a cut character", "{\"theme\":\"\xc3\"}", 400},
      {"an overlong form", "{\"theme\":\"\xc0\xaf\"}", 400},
      {"a surrogate", "{\"theme\":\"\xed\xa0\x80\"}", 400},
      {"real letters", "{\"theme\":\"d\xc3\xa9j\xc3\xa0\"}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("PUT", "/api/prefs/core", c.body, &b);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      // The same message for all four shows that the encoding check refused them, not the JSON
      // parser.
      EXPECT_EQ(a.errorField("message"), "store: preferences must be text in UTF-8");
    }
  }
  EXPECT_EQ(call("GET", "/api/prefs/core", "", &b).body, "{\"scope\":\"core\",\"body\":{\"theme\":\"d\xc3\xa9j\xc3\xa0\"}}\n");

  // Kept so by an earlier version: a stray byte and a cut character.
  sql("UPDATE user_prefs SET body = CAST(X'7B227468656D65223A2261FF62C3227D' AS TEXT);");
  // The SQL above went round the store's check, so the repair happens on reading. The cut
  // character becomes one U+FFFD without swallowing the closing quote after it, which keeps the
  // document parseable.
  Answer kept = call("GET", "/api/prefs/core", "", &b);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "{\"scope\":\"core\",\"body\":{\"theme\":\"a\\ufffdb\\ufffd\"}}\n");
  EXPECT_TRUE(kept.doc().is_object());
}

TEST_F(AccountsTest, OnlyTheHomeLayoutMovesTheAccountsVersion) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  // Reads the column afresh on each call, so values taken before and after a request can be
  // compared.
  auto version = [&] { return sql("SELECT ver_at FROM users WHERE username = 'root';"); };
  const std::string at_start = version();
  ASSERT_EQ(call("PUT", "/api/prefs/core", R"({"home":["clock"],"theme":"dark"})", &b).status, 200);
  const std::string after_home = version();
  EXPECT_NE(after_home, at_start);
  // Here the theme and the order of members change but the home list does not, so the version must
  // depend on the value of "home" and not on the document's text. The status is asserted because a
  // refused request would leave the version unmoved too.
  ASSERT_EQ(call("PUT", "/api/prefs/core", R"({"theme":"light","home":["clock"]})", &b).status, 200);
  EXPECT_EQ(version(), after_home);
}

}  // namespace
}  // namespace zevra::api
