/*
 * Drives the sign-in, sign-out, own-password and phone-pairing routes under /api/session through a
 * running server and checks status, error code, body and the audit rows an attempt leaves. A test
 * seeds its accounts first, calls start, then sends requests; signIn yields the cookie and csrf
 * token that later calls pass along as a Browser. auditOf returns the rows of one action newest
 * first, so entry 0 belongs to the latest attempt. Tests that depend on time put their own clock
 * into Config. Two further tests compare host names and encoded text without a server.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/accounts.h"
#include "internal/api/fixture_test.h"
#include "internal/base/json/time_codec.h"
#include "internal/testsupport/netns.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ApiTest, SignInWhoAmISignOut) {
  int64_t id = user("admin1", "a-good-password");
  start();
  Answer a = login("admin1", "a-good-password");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value d = a.doc();
  EXPECT_EQ(d.at("user").at("username").as_string(), "admin1");
  EXPECT_EQ(d.at("csrf").as_string().size(), 64u);
  EXPECT_EQ(d.at("server").at("version").as_string(), "1.179.0");
  EXPECT_FALSE(d.at("server").at("dev").as_bool());
  // No device was sent with this sign-in, so the answer has no phone member at all.
  EXPECT_FALSE(d.as_object().contains("phone"));
  std::string set_cookie = a.header.Get("Set-Cookie");
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("Path=/"));
  auto logins = auditOf("core.session.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Result, "ok");
  EXPECT_EQ(logins[0].ActorID.value_or(0), id);
  EXPECT_EQ(logins[0].RemoteAddr, "127.0.0.1");

  // This opens a second session, which is why the audit rows of the first login are counted before
  // it.
  Browser b = signIn("admin1", "a-good-password");
  Answer who = call("GET", "/api/session", "", &b);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.doc().at("csrf").as_string(), b.csrf);
  // An account created without naming roles holds a single grant.
  EXPECT_EQ(who.doc().at("grants").as_array().size(), 1u);

  // The cookie is valid but the csrf token is empty, so the refusal can only come from the token
  // check. It has to precede the real sign-out, which also proves that the refused call left the
  // session alive.
  Browser no_token{b.cookie, ""};
  EXPECT_EQ(call("DELETE", "/api/session", "", &no_token).code(), "csrf");
  Answer out = call("DELETE", "/api/session", "", &b);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 401);
  EXPECT_EQ(auditOf("core.session.logout").size(), 1u);
}

// A sign-out whose session stays valid is no sign-out.
TEST_F(ApiTest, ASignOutThatCannotDeleteTheSessionFails) {
  user("admin1", "a-good-password");
  start();
  Browser b = signIn("admin1", "a-good-password");
  // The trigger is planted from another process, straight into the server's database file.
  // Deleting from sessions then aborts while reading them still works, so the server recognises
  // the session and fails only at ending it.
  ASSERT_EQ(testsupport::Sh(
                "sqlite3 " + dir_.File("zevra.db") +
                " \"CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END\""),
            0);
  Answer out = call("DELETE", "/api/session", "", &b);
  EXPECT_EQ(out.status, 500) << out.body;
  // Max-Age=0 is how a cookie gets cleared. Clearing it here would leave a live session that its
  // owner could no longer end.
  EXPECT_THAT(out.header.Get("Set-Cookie"), Not(HasSubstr("Max-Age=0"))) << "the browser keeps it to try again";
  ASSERT_EQ(auditOf("core.session.logout").size(), 1u);
  EXPECT_EQ(auditOf("core.session.logout")[0].Result, "error");

  // With the trigger gone the same cookie and token sign out normally, which shows the failed
  // attempt changed nothing about the session.
  ASSERT_EQ(testsupport::Sh("sqlite3 " + dir_.File("zevra.db") + " \"DROP TRIGGER keep\""), 0);
  EXPECT_EQ(call("DELETE", "/api/session", "", &b).status, 200);
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 401);
}

TEST_F(ApiTest, SignInRefusals) {
  user("bob", "bobs-password");
  // user returns the new account's id, which SetDisabled needs. The account exists and has the
  // right password, so its refusal below is due to the disabling alone.
  ASSERT_TRUE(store_->SetDisabled(base::context::Background(), user("carol", "carols-password"), true).ok());
  start();
  // A wrong password, an unknown name and a disabled account share one status and code, so the
  // caller cannot tell them apart. Only the audit detail separates the disabled account from the
  // other two.
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string detail;  // of the refusal's audit entry; empty: none written
  } cases[] = {
      {R"({"username":"bob","password":"wrong"})", 401, "bad_credentials", "bad credentials"},
      {R"({"username":"nobody","password":"x"})", 401, "bad_credentials", "bad credentials"},
      {R"({"username":"carol","password":"carols-password"})", 401, "bad_credentials", "account disabled"},
      {R"({"username":"bob","password":"bobs-password","extra":1})", 400, "bad_request", ""},
      // Nothing sent says it is JSON.
      {"", 415, "unsupported_media_type", ""},
  };
  // Running total of the audit rows expected so far. The three refused accounts raise it to 3; the
  // malformed and the empty request must leave it at 3, which the check at the end of the loop
  // body confirms.
  size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/session", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
    auto entries = auditOf("core.session.login");
    if (!c.detail.empty()) {
      ++written;
      // Fatal on purpose: entry 0 is read next and must exist and belong to this case.
      ASSERT_EQ(entries.size(), written);
      EXPECT_EQ(entries[0].Detail, c.detail);
      EXPECT_EQ(entries[0].Result, "denied");
    }
    EXPECT_EQ(entries.size(), written);
  }
  // The audit trail cuts an overlong name: 100 characters are sent and 64 are kept. This is at
  // most the sixth sign-in of the test, so the limit of ten a minute does not answer in its place.
  std::string long_name(100, 'x');
  login(long_name, "x");
  EXPECT_EQ(auditOf("core.session.login")[0].Actor, std::string(64, 'x'));
}

// Another site's page may not sign a browser in: a sign-in must say it is
// JSON (which a form cannot), and an Origin, when the browser sends one,
// must name the host the request went to. Both sign-in routes hold it;
// neither refusal reaches the account.
TEST_F(ApiTest, ASignInFromAnotherSitesPageIsRefused) {
  user("bob", "bobs-password");
  // Each case in a minute of its own, so the sign-in limit never answers.
  std::atomic<int64_t> minutes{0};
  // Real time plus a whole number of minutes. The counter is atomic and captured by reference, so
  // raising it in the loop below moves the clock of the server that is already running.
  start(true, [&minutes](Config& c) {
    c.Now = [&minutes] { return base::time::SystemClock().Now().Add(minutes.load() * base::time::kMinute); };
  });
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 401: let through to the account or phone
    std::string code;
  };
  // The content type is judged before the origin: text from another site gets 415, while JSON from
  // there gets 403. The charset case also shows that the type is matched without regard to case or
  // parameters.
  const Case cases[] = {
      {"a form's text", {{"Content-Type", "text/plain"}}, 415, "unsupported_media_type"},
      {"a form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415, "unsupported_media_type"},
      {"JSON from another site", {{"Origin", "https://evil.example"}}, 403, "cross_origin"},
      {"text from another site", {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}}, 415,
       "unsupported_media_type"},
      {"another port of the host", {{"Origin", "http://127.0.0.1:1"}}, 403, "cross_origin"},
      {"an opaque origin", {{"Origin", "null"}}, 403, "cross_origin"},
      {"JSON with its charset", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 401, ""},
      {"from this host's own page", {{"Origin", "http://" + addr_}}, 401, ""},
      {"without an Origin", {}, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nine cases on two routes make 18 requests from one address, more than a single minute
    // allows; this way each minute sees two.
    ++minutes;
    for (const char* route : {"/api/session", "/api/session/device"}) {
      // Both bodies are well formed but name nothing valid, so a request that passes the checks
      // ends in 401 on either route. The two routes use different codes for that, which is why the
      // 401 cases leave code empty and only the status is compared.
      const std::string body =
          std::string(route) == "/api/session" ? R"({"username":"bob","password":"wrong"})" : R"({"token":"x"})";
      Answer a = call("POST", route, body, nullptr, c.headers);
      EXPECT_EQ(a.status, c.status) << route << " " << a.body;
      if (!c.code.empty()) {
        EXPECT_EQ(a.code(), c.code) << route;
      }
    }
  }
  // Three cases get through: JSON with its charset, this host's own page, and no Origin. Each
  // tries one wrong password for bob, hence 3, which is also below the five failures that lock an
  // account. Rows are picked by detail because refused phone tokens are written under the same
  // action.
  size_t checked = 0;
  for (const store::AuditEntry& e : auditOf("core.session.login")) checked += e.Detail == "bad credentials";
  EXPECT_EQ(checked, 3u) << "only the sign-ins let through reach the account";
}

// Behind a trusted proxy, the host the browser named is the one the proxy
// forwards; from anyone else the header names nothing.
TEST(OriginNamesHost, SchemesPortsAndForms) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{"https://zevra.home", "zevra.home", true},
                                         {"https://zevra.home", "zevra.home:443", true},
                                         {"https://Zevra.Home:443", "zevra.home", true},
                                         {"http://zevra.home", "zevra.home:80", true},
                                         {"https://192.168.1.1:8443", "192.168.1.1:8443", true},
                                         {"https://[fe80::1]", "[fe80::1]:443", true},
                                         {"https://zevra.home/", "zevra.home", true},
                                         {"https://zevra.home", "zevra.home:8443", false},
                                         {"http://zevra.home", "zevra.home:443", false},
                                         {"https://evil.example", "zevra.home", false},
                                         {"https://zevra.home.evil.example", "zevra.home", false},
                                         {"null", "zevra.home", false},
                                         {"file://zevra.home", "zevra.home", false},
                                         {"https://a@zevra.home", "zevra.home", false},
                                         {"https://zevra.home/x", "zevra.home", false},
                                         {"https://zevra.home", "", false}}) {
    EXPECT_EQ(originNamesHost(c.origin, c.host), c.same) << c.origin << " " << c.host;
  }
}

TEST_F(ApiTest, EleventhSignInWithinAMinuteIsRateLimited) {
  user("dave", "daves-password");
  start();
  // Nine refusals and one unreadable body make ten, so dave's sign-in is the eleventh. The
  // failures use an unknown name to keep dave's own failure count at zero; the refusal then comes
  // from the limit and not from a lock.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("nobody", "x").status, 401);
  EXPECT_EQ(call("POST", "/api/session", "not json").status, 400);  // counts too
  // The password is right, so a 429 shows that the limit answers before the password counts for
  // anything.
  Answer a = login("dave", "daves-password");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "rate_limited");
  EXPECT_EQ(a.errorField("hint"), "Wait a minute before trying again.");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "rate limited");
}

// Refused sign-ins from callers nobody signed in as, from however many
// addresses: each minute writes its first few refusals as they come, then
// one row that counts the rest by cause and by where they came from (an
// IPv6 caller by its /64). Every refusal is still answered as before, and
// a sign-in that succeeds is written as ever.
TEST_F(ApiTest, AFloodOfRefusedSignInsWritesABoundedTrail) {
  user("dave", "daves-password");
  // The start of a minute, well before now.
  std::atomic<int64_t> clock_s{1700000000 - 1700000000 % 60};
  // The requests all arrive over loopback. Accepting loopback as a proxy makes the server take the
  // caller's address from X-Forwarded-For, which lets one test client pose as a thousand.
  start(true, [&](Config& cfg) {
    cfg.Proxies = httpx::LoopbackOnly();
    // Time stands still unless the test moves clock_s, so the requests of one case fall into one
    // minute however long they take to send.
    cfg.Now = [&] { return base::time::Unix(clock_s.load()); };
  });
  auto from = [&](const std::string& addr, const std::string& path, const std::string& body) {
    return call("POST", path, body, nullptr, {{"X-Forwarded-For", addr}});
  };
  const std::string wrong = R"({"username":"dave","password":"wrong"})";
  auto v4 = [](int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250); };
  // The first four groups stay fixed, so each address made here lies in 2001:db8:7:7::/64. The
  // rest differs per index: 0 ends in 0::1 and 999 in 3::232.
  auto v6 = [](int i) { return "2001:db8:7:7:" + std::to_string(i / 256) + "::" + std::to_string(i % 256 + 1); };
  struct Case {
    const char* name;
    int addresses;
    std::function<std::string(int)> addr;
    // Per address: sign-ins the limiter refuses (after ten unreadable
    // bodies), or made-up phone tokens.
    int limited;
    int tokens;
    std::string named;  // in the summary
  } cases[] = {
      {"8 addresses, rate limited", 8, v4, 15, 0, "; from 198.51.100.3 15, "},
      {"1000 addresses of one /64, made-up tokens", 1000, v6, 0, 1, "; from 2001:db8:7:7::/64 981"},
      {"1000 IPv4 addresses, made-up tokens", 1000, v4, 0, 1, ", others "},
  };
  // Highest row id seen up to the previous case. Rows above it belong to the current one, since
  // the trail is not emptied in between.
  int64_t last_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts in a fresh minute, with the sign-in limit and the allowance of directly
    // written rows both unused.
    clock_s += 60;
    int refused = 0;
    for (int i = 0; i < c.addresses; ++i) {
      const std::string addr = c.addr(i);
      // Ten unreadable bodies use up the address's allowance without being refused sign-ins
      // themselves, so they do not count in refused. The wrong passwords that follow are then
      // stopped by the limiter and never add to dave's failures.
      for (int j = 0; j < (c.limited > 0 ? 10 : 0); ++j) {
        ASSERT_EQ(from(addr, "/api/session", "not json").status, 400);
      }
      for (int j = 0; j < c.limited; ++j, ++refused) {
        ASSERT_EQ(from(addr, "/api/session", wrong).code(), "rate_limited");
      }
      for (int j = 0; j < c.tokens; ++j, ++refused) {
        ASSERT_EQ(from(addr, "/api/session/device", R"({"token":"made-up-)" + std::to_string(j) + "\"}").code(),
                  "phone_not_paired");
      }
    }
    const std::string last = c.limited > 0 ? "rate_limited" : "phone_not_paired";
    // One more refusal from an address already seen. In the rate-limited case it is refused on the
    // device route for attempts made on the sign-in route, so the two share one allowance.
    ASSERT_EQ(from(c.addr(0), "/api/session/device", R"({"token":"one-more"})").code(), last);
    ++refused;
    // A minute later its summary is written.
    clock_s += 60;
    // Called directly so that the summary does not depend on another request or a timer. The clock
    // must have left the minute first, or its count would still be open.
    server_->flushOutsideAudit(false);
    std::vector<store::AuditEntry> rows;
    for (const store::AuditEntry& e : auditOf("core.session.login")) {
      if (e.ID > last_id) rows.push_back(e);
    }
    ASSERT_FALSE(rows.empty());
    // Rows come newest first, so the front one is the summary, written after the rows it adds to.
    last_id = rows.front().ID;
    ASSERT_EQ(rows.size(), static_cast<size_t>(kOutsideRowsAMinute + 1));
    const store::AuditEntry& summary = rows.front();
    EXPECT_EQ(summary.Result, "denied");
    // The summary stands for many callers, so it has no single address; where they came from is
    // told in the detail.
    EXPECT_EQ(summary.RemoteAddr, "");
    // The number leaves out the refusals that got a row of their own: 8 times 15 plus one is 121,
    // less 20 makes 101; the other two cases give 981.
    EXPECT_THAT(summary.Detail,
                ::testing::StartsWith("held back " + std::to_string(refused - kOutsideRowsAMinute) + " more: "));
    EXPECT_THAT(summary.Detail, HasSubstr(c.named));
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_THAT(rows[i].Detail, Not(HasSubstr("held back")));
  }
  // Nothing held back: no summary.
  clock_s += 120;
  server_->flushOutsideAudit(false);
  EXPECT_EQ(auditOf("core.session.login").front().ID, last_id);
  // The household signs in as ever, its row written at once.
  ASSERT_EQ(login("dave", "daves-password").status, 200);
  EXPECT_EQ(auditOf("core.session.login").front().Result, "ok");
}

// Once locked, an account answers every sign-in as a wrong password,
// the right one too, and as a made-up name answers; the answer's hint
// tells of the lock. The owner, signed in already, is told it is locked
// and when it opens when changing the password.
TEST_F(ApiTest, RepeatedFailuresLockTheAccountAtHome) {
  user("erin", "erins-password");
  start();
  // Has to be opened before the failures, since a locked account gets no new session. The password
  // change at the end relies on it.
  Browser b = signIn("erin", "erins-password");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("erin", "nope").code(), "bad_credentials");
  // Five failures set the lock, so this sixth answer already comes from a locked account and
  // serves as the pattern for the two below. The whole test makes nine sign-ins, within the ten a
  // minute allows.
  const Answer wrong = login("erin", "nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code(), "bad_credentials");
  EXPECT_EQ(wrong.errorField("message"), "That username and password do not match.");
  EXPECT_EQ(wrong.errorField("hint"),
            "After five failed tries an account waits a quarter of an hour before it signs in again.");
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"erin", "erins-password"}, {"nobody-here", "erins-password"}}) {
    const Answer a = login(name, password);
    EXPECT_EQ(a.status, wrong.status) << name;
    // Whole bodies are compared, because any difference would tell a caller whether the name
    // exists or the password was right.
    EXPECT_EQ(a.body, wrong.body) << name;
  }
  // Entry 0 is the made-up name tried last; entry 1 is erin with her right password. Only the
  // trail records the lock as the reason.
  EXPECT_EQ(auditOf("core.session.login")[1].Detail, "account locked");

  Answer own = call("POST", "/api/session/password", R"({"current":"erins-password","new":"erins-new-password"})", &b);
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.code(), "locked");
  // The opening time depends on the real clock, so only its hh:mm shape is checked.
  EXPECT_THAT(own.errorField("message"),
              ::testing::MatchesRegex("This account is locked after repeated failed sign-ins; it opens again at "
                                      "[0-9][0-9]:[0-9][0-9]\\."));
}

TEST_F(ApiTest, FromOutsideSignInNeedsASecondFactor) {
  int64_t id = user("olga", "olgas-password");
  start(true, [](Config& cfg) {
    // Decides by a test header instead of by address, so a single loopback client can send the
    // same request as from home or from outside.
    cfg.FromOutside = [](const http::Request& r) { return r.header.Get("X-Test-Outside") == "1"; };
  });
  const std::vector<std::pair<std::string, std::string>> outside = {{"X-Test-Outside", "1"}};
  const std::string right = R"({"username":"olga","password":"olgas-password"})";

  // A right password without a second factor answers as a wrong one, so
  // that the internet does not learn the password was right.
  Answer a = call("POST", "/api/session", right, nullptr, outside);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.code(), "bad_credentials");
  EXPECT_EQ(a.errorField("message"), "That username and password do not match.");
  EXPECT_EQ(a.header.Get("Set-Cookie"), "");
  auto entries = auditOf("core.session.login");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "from outside, without a second factor");
  EXPECT_EQ(entries[0].Actor, "olga");
  EXPECT_EQ(entries[0].ActorID.value_or(0), id);

  // A session made at home does not pass from outside.
  Browser b = signIn("olga", "olgas-password");
  Answer who = call("GET", "/api/session", "", &b, outside);
  EXPECT_EQ(who.status, 401);
  EXPECT_EQ(who.code(), "second_factor_needed");
  // The same cookie still works at home: being refused from outside did not end the session.
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 200);

  // A lock from outside has its own wording and leaves home alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/api/session", R"({"username":"olga","password":"nope"})", nullptr, outside).code(),
              "bad_credentials");
  }
  Answer locked = call("POST", "/api/session", right, nullptr, outside);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.code(), "bad_credentials");
  // The right password on a locked account must read exactly like a wrong one, so the two bodies
  // are compared as a whole.
  EXPECT_EQ(locked.body, call("POST", "/api/session", R"({"username":"olga","password":"nope"})", nullptr, outside).body);
  // This is at most the tenth sign-in within the minute. Adding another before it could turn the
  // answer into a rate limit.
  EXPECT_EQ(login("olga", "olgas-password").status, 200);
}

// The current code of a base32 TOTP secret, from oathtool; empty without it.
std::string totpNow(const std::string& secret) {
  // popen succeeds even when the tool is absent, because it starts a shell. The absence shows only
  // in the exit status read further down.
  FILE* p = ::popen(("oathtool --totp -b " + secret + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char buf[32] = {};
  // Reads one byte less than the buffer holds. The string is then built from the count, not from a
  // terminator.
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int rc = ::pclose(p);
  std::string code(buf, n);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  // Both conditions matter: a failed command may have printed something, and a successful one must
  // have given exactly six characters. Anything else becomes the empty string, on which the caller
  // skips its test.
  return rc == 0 && code.size() == 6 ? code : "";
}

TEST_F(ApiTest, SecondFactorAtSignInAndFromOutside) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  if (totpNow(secret).empty()) GTEST_SKIP() << "oathtool is not available";
  int64_t id = user("pat", "pats-password");
  ASSERT_TRUE(store_->EnrolTOTP(base::context::Background(), id, secret).ok());
  start(true, [](Config& cfg) {
    cfg.FromOutside = [](const http::Request& r) { return r.header.Get("X-Test-Outside") == "1"; };
  });
  const std::vector<std::pair<std::string, std::string>> outside = {{"X-Test-Outside", "1"}};

  // At home a right password without a code is answered with totp_required, which admits that the
  // password was right. From outside, the previous test expects the plain wrong-password answer
  // instead.
  Answer missing = login("pat", "pats-password");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.code(), "totp_required");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "second factor not supplied");

  // Computed right before use, because a code is good only for a short time step.
  std::string code = totpNow(secret);
  Answer in = call("POST", "/api/session",
                   R"({"username":"pat","password":"pats-password","totp":")" + code + "\"}", nullptr, outside);
  ASSERT_EQ(in.status, 200) << in.body;
  // Only the cookie is taken from the answer; the csrf token stays empty, which is enough for a
  // GET.
  Browser b;
  for (const http::Cookie& c : http::ReadSetCookies(in.header)) {
    if (c.name == "zevra_session") b.cookie = c.value;
  }
  // The session passed a second factor, so it is good from outside too.
  EXPECT_EQ(call("GET", "/api/session", "", &b, outside).status, 200);

  // The code was spent on the sign-in from outside, so it is refused at home too, even if its time
  // step is still running. The extra text starts with a comma because it is spliced into the JSON
  // body after the password.
  Answer again = login("pat", "pats-password", R"(,"totp":")" + code + "\"");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.code(), "totp_used");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "second factor code used again");
}

TEST_F(ApiTest, PublishedPasswordAllowsOnlyTheOwnSessionUntilChanged) {
  user("fresh", kFirstSignInPassword);
  start();
  Answer a = login("fresh", kFirstSignInPassword);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.doc().at("user").at("must_change_password").as_bool());
  Browser b = signIn("fresh", kFirstSignInPassword);
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 200);
  // No broker result has been set up yet. The refusal comes from the pending password change,
  // before the broker's answer would matter.
  Answer os = call("GET", "/api/os", "", &b);
  EXPECT_EQ(os.status, 403);
  EXPECT_EQ(os.code(), "password_change_required");
  EXPECT_EQ(call("GET", "/api/home", "", &b).code(), "password_change_required");

  // None of these attempts may change the password: the sign-ins after the loop still use the
  // published one. Reusing the same password is refused because it would lift the restriction
  // without replacing anything.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"current":"wrong","new":"x1"})", 403, "bad_credentials"},
      {std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":")" + kFirstSignInPassword + "\"}", 400,
       "same_password"},
      {std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":""})", 400, "weak_password"},
  };
  for (const Case& c : cases) {
    Answer r = call("POST", "/api/session/password", c.body, &b);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }
  // Whoever else signed in with the published password, or paired a
  // phone with it, is signed out by the change; the session making it
  // stays. A later change of one's own does the same.
  Browser other = signIn("fresh", kFirstSignInPassword);
  // The fourth session of this account, after a, b and other, and the only one that also pairs a
  // phone.
  Answer paired = login("fresh", kFirstSignInPassword, R"(,"device":{"name":"theirs"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token(paired.doc().at("phone").at("token").as_string());
  Answer ok = call("POST", "/api/session/password",
                   std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":"now-mine-1"})", &b);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Prepares the broker's answer for the route that was closed before. The 200 then shows that the
  // session which changed the password is no longer restricted, without signing in again.
  broker_->result("core.os.state", R"({"auto":true})");
  EXPECT_EQ(call("GET", "/api/os", "", &b).status, 200);
  EXPECT_EQ(call("GET", "/api/session", "", &other).code(), "no_session");
  EXPECT_EQ(call("POST", "/api/session/device", R"({"token":")" + token + "\"}").code(), "phone_not_paired");
  EXPECT_EQ(auditOf("core.user.password")[0].Detail, "changed own password");
  auto ended = auditOf("core.session.end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Target, "fresh");
  // Four sessions were open and b, which made the change, is kept, so three end along with the one
  // pairing.
  EXPECT_EQ(ended[0].Detail, "ended 3 sessions and 1 phone pairing: the first sign-in's password was changed");

  Browser again = signIn("fresh", "now-mine-1");
  // Sent through b again, so only the session just opened as again is ended. The pairing went with
  // the first change, hence 0 this time. The reason differs too, as the old password is no longer
  // the published one.
  EXPECT_EQ(call("POST", "/api/session/password", R"({"current":"now-mine-1","new":"now-mine-2"})", &b).status, 200);
  EXPECT_EQ(call("GET", "/api/session", "", &again).code(), "no_session");
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 200);
  ended = auditOf("core.session.end");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].Detail, "ended 1 session and 0 phone pairings: its owner changed its password");
}

TEST_F(ApiTest, SignInPairsAPhone) {
  user("gina", "ginas-password");
  start();
  // Blanks at the ends are dropped and runs inside shrink to one, so the name is stored as "My
  // phone".
  Answer a = login("gina", "ginas-password", R"(,"device":{"name":"  My   phone  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value d = a.doc();
  EXPECT_EQ(d.at("phone").at("name").as_string(), "My phone");
  EXPECT_EQ(d.at("phone").at("token").as_string().size(), 64u);
  EXPECT_TRUE(d.at("addresses").is_array());
  auto pair = auditOf("core.phone.pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].Detail, "paired My phone");
  // Pairing is recorded under its own action; the sign-in that carried it still writes just one
  // login row.
  EXPECT_EQ(auditOf("core.session.login").size(), 1u);

  // An empty device object still asks for pairing and gets a default name, unlike the null device
  // below.
  Answer unnamed = login("gina", "ginas-password", R"(,"device":{})");
  EXPECT_EQ(unnamed.doc().at("phone").at("name").as_string(), "Phone");
  // A null device pairs nothing.
  Answer plain = login("gina", "ginas-password", R"(,"device":null)");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(plain.doc().as_object().contains("phone"));
  EXPECT_EQ(auditOf("core.phone.pair").size(), 2u);
}

}  // namespace

namespace {

// The answer's members as each record's own member list writes them: the
// text the hand-written answer must match byte for byte.
struct listedServer {
  std::string version;
  int64_t uptime = 0;
  bool dev = false;
  // The order of these calls is the order of the members in the text. As the comparison is byte by
  // byte, swapping two of them fails the test.
  void JsonFields(base::json::Fields& f) {
    f("version", version);
    f("uptime", uptime);
    f("dev", dev);
  }
};

struct listedReply {
  store::User user;
  std::vector<std::string> grants;
  std::string csrf;
  base::time::Time expires_at;
  listedServer server;
  // Raw holds JSON that is already encoded. Left empty, it makes the member disappear, as in an
  // answer to a sign-in without a device.
  base::json::Raw phone;
  base::json::Raw addresses;
  void JsonFields(base::json::Fields& f) {
    f("user", user);
    f("grants", grants);
    f("csrf", csrf);
    f("expires_at", expires_at);
    f("server", server);
    f("phone", phone, base::json::kOmitEmpty);
    f("addresses", addresses, base::json::kOmitEmpty);
  }
};

}  // namespace

TEST(SessionReplyText, MatchesEachRecordsMemberList) {
  // A time with all nine fractional digits, so that a difference in how fractions are written
  // would show.
  const base::time::Time at = base::time::Unix(1760000000, 123456789);
  listedReply plain;
  plain.user.ID = 7;
  plain.user.Username = "anna";
  plain.user.CreatedAt = at;
  plain.user.UpdatedAt = at.Add(base::time::kSecond);
  plain.user.Roles = {"admin"};
  plain.grants = {"*"};
  plain.csrf = "c5rf";
  plain.expires_at = at.Add(base::time::kHour);
  plain.server = {"1.2.3", 42, true};

  // Gathers the awkward values: a name with quotes, markup characters, a line break, U+2028 and a
  // byte that is not valid UTF-8, the optional user fields set, and empty lists, version and
  // uptime.
  listedReply odd = plain;
  odd.user.DisplayName = "Anna \"<b>\" & Bob\n\u2028\xff";
  odd.user.TOTPEnabled = true;
  odd.user.Disabled = true;
  odd.user.LockedUntil = at.Add(base::time::kMinute);
  odd.user.MustChangePassword = true;
  odd.user.SharePassword = true;
  odd.user.Roles = {};
  odd.grants = {};
  odd.server = {"", 0, false};

  listedReply phone = plain;
  // The raw text has blanks after its colons and commas and a bare angle bracket, so both encoders
  // must treat such text alike.
  phone.phone = base::json::Raw(R"({"id": 3, "name": "<phone>", "token": "t"})");
  phone.addresses = base::json::Raw(R"(["192.168.1.2", "fd00::1"])");

  for (const listedReply* want : {&plain, &odd, &phone}) {
    SessionReplyBody body;
    // SessionReplyBody points at the user, grants, csrf and version instead of holding them, so
    // the record must stay alive until Marshal has run.
    body.user = &want->user;
    body.grants = &want->grants;
    body.csrf = &want->csrf;
    body.expires_at = want->expires_at;
    body.version = &want->server.version;
    body.uptime = want->server.uptime;
    body.dev = want->server.dev;
    body.phone = want->phone;
    body.addresses = want->addresses;
    Result<std::string> listed = base::json::Marshal(*want);
    Result<std::string> written = base::json::Marshal(body);
    ASSERT_TRUE(listed.ok() && written.ok());
    EXPECT_EQ(*written, *listed);
  }
}

}  // namespace zevra::api

namespace zevra::api {
namespace {

// Sets TZ to a POSIX rule (no zone file needed) and reads the zone again;
// the one before is back at the end.
class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    // Copied at once, since getenv's pointer may not survive the setenv that follows. If TZ was
    // unset, saved_ stays empty and the destructor unsets it again, which is different from
    // setting it to an empty string.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~scopedZone() { set(saved_ ? saved_->c_str() : nullptr); }
  void set(const char* tz) {
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    // Must come after the environment has changed, as this is the point where the new value is
    // read.
    base::time::ReloadLocalZone();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

// Every "who am I" is the text encoding it afresh gives, whatever the
// same thread answered before it: for another session of the same
// account, another account, and the same session once its account, its
// grants, the local zone or the uptime changed.
TEST_F(ApiTest, WhoAmIIsAlwaysTheAnswerOfItsOwnSession) {
  // Starts from UTC so that expiry times end in Z until the last step moves the zone.
  scopedZone zone("UTC0");
  const int64_t anna = user("anna", "annas-password");
  user("bob", "bobs-password", {"operator"});
  user("carl", "carls-password");  // so that anna need not stay an administrator
  const Time t0 = base::time::SystemClock().Now();
  std::atomic<int64_t> later{0};  // seconds past t0
  // The clock is frozen at t0 plus later, so the expected uptimes are exact: 0, 1, 10 and 11
  // seconds, with no allowance for a slow run.
  start(true, [&](Config& c) { c.Now = [&] { return t0.Add(later.load() * base::time::kSecond); }; });
  Browser anna1 = signIn("anna", "annas-password");
  Browser anna2 = signIn("anna", "annas-password");
  Browser bob = signIn("bob", "bobs-password");
  const std::string db = dir_.File("zevra.db");

  // One request and the answer expected from it; change runs just before it and may be null.
  // Effects pile up: after the rename each later step expects "Anna K", and the uptime stays at
  // 11. The order of the steps therefore matters.
  struct step {
    const char* what;
    std::function<void()> change;
    const Browser* who;
    std::string username, display_name, grant, expires_suffix;
    int64_t uptime;
  } steps[] = {
      {"first", nullptr, &anna1, "anna", "", "**", "Z", 0},
      {"again", nullptr, &anna1, "anna", "", "**", "Z", 0},
      {"the account's other session", nullptr, &anna2, "anna", "", "**", "Z", 0},
      {"another account", nullptr, &bob, "bob", "", "core.broker.ping", "Z", 0},
      {"back to the first", nullptr, &anna1, "anna", "", "**", "Z", 0},
      {"a second on", [&] { later = 1; }, &anna1, "anna", "", "**", "Z", 1},
      {"into two digits", [&] { later = 10; }, &anna1, "anna", "", "**", "Z", 10},
      {"and on", [&] { later = 11; }, &anna1, "anna", "", "**", "Z", 11},
      {"renamed",
       [&] { ASSERT_TRUE(store_->SetDisplayName(base::context::Background(), anna, "Anna K").ok()); },
       &anna1, "anna", "Anna K", "**", "Z", 11},
      {"given other roles",
       [&] { ASSERT_TRUE(store_->SetRoles(base::context::Background(), anna, {"auditor"}).ok()); },
       &anna1, "anna", "Anna K", "core.activity.read", "Z", 11},
      {"its role's grants changed by another program",
       [&] {
         // Written by another process, so no call on store_ announces the change, and the next
         // answer must still show it. The new pattern sorts before core.activity.read, so it shows
         // up as the first grant.
         ASSERT_EQ(testsupport::Sh("sqlite3 " + db +
                                   " \"INSERT INTO role_grants (role_id, pattern) SELECT id, 'aaa.first' FROM roles "
                                   "WHERE name = 'auditor'\""),
                   0);
       },
       &anna1, "anna", "Anna K", "aaa.first", "Z", 11},
      {"the local zone read again", [&] { zone.set("ZZZ-3"); }, &anna1, "anna", "Anna K", "aaa.first", "+03:00", 11},
  };
  for (const step& s : steps) {
    // An ASSERT that fails inside change returns from the lambda only; the checks below still run
    // for that step.
    if (s.change) s.change();
    Answer a = call("GET", "/api/session", "", s.who);
    ASSERT_EQ(a.status, 200) << s.what << ": " << a.body;
    json::Value d = a.doc();
    EXPECT_EQ(d.at("csrf").as_string(), s.who->csrf) << s.what;
    EXPECT_EQ(d.at("user").at("username").as_string(), s.username) << s.what;
    EXPECT_EQ(d.at("user").at("display_name").as_string(), s.display_name) << s.what;
    ASSERT_FALSE(d.at("grants").as_array().empty()) << s.what;
    EXPECT_EQ(d.at("grants").as_array()[0].as_string(), s.grant) << s.what;
    // POSIX counts offsets westward, so ZZZ-3 lies three hours ahead of UTC and the time ends in
    // +03:00.
    EXPECT_THAT(std::string(d.at("expires_at").as_string()), ::testing::EndsWith(s.expires_suffix)) << s.what;
    EXPECT_EQ(d.at("server").at("uptime").as_int64(), s.uptime) << s.what;

    // Byte for byte what the session's record encodes to.
    Result<std::shared_ptr<const store::SessionUser>> su =
        store_->LookupSession(base::context::Background(), s.who->cookie);
    ASSERT_TRUE(su.ok()) << s.what;
    SessionReplyBody fresh;
    fresh.user = &(*su)->user;
    fresh.grants = &(*su)->grants.View();
    fresh.csrf = &(*su)->session.CSRF;
    fresh.expires_at = (*su)->session.ExpiresAt;
    fresh.version = &server_->cfg().Version;
    // Uses the uptime the step expects and not one taken from the server. The phone and addresses
    // are left empty and so do not appear.
    fresh.uptime = s.uptime;
    fresh.dev = server_->cfg().DevMode;
    Result<std::string> want = base::json::Marshal(fresh);
    ASSERT_TRUE(want.ok());
    // The server ends its JSON answer with a line break that Marshal does not add.
    EXPECT_EQ(a.body, *want + "\n") << s.what;
  }
}

}  // namespace zevra::api
