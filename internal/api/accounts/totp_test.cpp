/*
 * Takes the second factor through its whole life over HTTP: a key is begun, confirmed with a code,
 * demanded at sign-in and removed. The tests play the authenticator by computing codes from the
 * key in the begin answer, for now or for a moment ahead, and compare the answers with the audit
 * trail and the rows in the database. Order matters within a test, since an accepted code is spent
 * and a new begin replaces the waiting key.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/accounts.h"
#include "internal/api/accounts/fixture_test.h"

namespace zevra::api {
namespace {

using ::testing::StartsWith;

TEST(GroupKey, FoursFromTheLeft) {
  EXPECT_EQ(groupKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), "ABCD EFGH IJKL MNOP QRST UVWX YZ23 4567");
  EXPECT_EQ(groupKey("ABCDEF"), "ABCD EF");
  EXPECT_EQ(groupKey("ABCD"), "ABCD");
  EXPECT_EQ(groupKey(""), "");
}

TEST_F(AccountsTest, SecondFactorFromEnrolmentToRemoval) {
  user("root", "a-good-password");
  // A fixed relay name makes the issuer predictable; otherwise it would be the name of the machine
  // running the test.
  start(true, [](Config& c) { c.RelayName = [] { return std::string("home.zevra.example"); }; });
  Browser b = signIn("root", "a-good-password");

  Answer first = call("POST", "/api/session/totp", "", &b);
  ASSERT_EQ(first.status, 200) << first.body;
  Answer second = call("POST", "/api/session/totp", "", &b);
  ASSERT_EQ(second.status, 200);
  const json::Value d = second.doc();
  const std::string key(d.at("key").as_string());
  // Thirty-two characters in groups of four make eight groups, and the seven spaces between them
  // bring the length to 39.
  EXPECT_EQ(key.size(), 39u);
  EXPECT_EQ(std::count(key.begin(), key.end(), ' '), 7);
  EXPECT_EQ(d.at("issuer").as_string(), "home.zevra.example");
  EXPECT_EQ(d.at("account").as_string(), "root");
  EXPECT_THAT(std::string(d.at("uri").as_string()), StartsWith("otpauth://totp/home.zevra.example:root?"));
  // A QR code is square, so there must be as many rows as the first row has characters.
  EXPECT_EQ(d.at("qr").as_array().size(), d.at("qr").at(0).as_string().size());

  // The second begin replaced the first key.
  Answer stale = call("POST", "/api/session/totp/confirm",
                      R"({"code":")" + code(std::string(first.doc().at("key").as_string())) + "\"}", &b);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.code(), "totp_invalid");
  // The unknown field is refused while decoding, before any code is looked at, so it leaves no
  // audit entry and the count below stays at 2.
  EXPECT_EQ(call("POST", "/api/session/totp/confirm", R"({"code":"1","extra":1})", &b).code(), "bad_request");

  // The code is sent with a hyphen after its third digit, to show that separators people type are
  // accepted.
  const std::string now_code = code(key);
  Answer ok = call("POST", "/api/session/totp/confirm",
                   R"({"code":")" + now_code.substr(0, 3) + "-" + now_code.substr(3) + "\"}", &b);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(sql("SELECT second_factor FROM sessions;"), "1\n");
  auto set = auditOf("core.user.totp");
  ASSERT_EQ(set.size(), 2u);
  // The newest entry comes first: the success, then the refusal of the code made from the replaced
  // key.
  EXPECT_EQ(set[0].Detail, "set up a second factor");
  EXPECT_EQ(set[1].Result, "denied");
  EXPECT_EQ(set[1].Detail, "wrong code to set up a second factor");
  EXPECT_EQ(call("POST", "/api/session/totp", "", &b).code(), "already");
  EXPECT_EQ(call("POST", "/api/session/totp/confirm", R"({"code":")" + now_code + "\"}", &b).code(), "expired");

  EXPECT_EQ(login("root", "a-good-password").code(), "totp_required");
  // The code that confirmed the key is spent, so a sign-in within the same step cannot use it
  // again.
  EXPECT_EQ(login("root", "a-good-password", R"(,"totp":")" + now_code + "\"").code(), "totp_used");
  // Thirty seconds ahead is the following step. It is accepted a little early, which lets the test
  // go on without waiting.
  const std::string next = code(key, "now + 30 seconds");
  Answer again = login("root", "a-good-password", R"(,"totp":")" + next + "\"");
  EXPECT_EQ(again.status, 200) << again.body;

  // The sign-in has just spent this code, so the removal refuses it, with the same message as for
  // a wrong one.
  Answer used = call("POST", "/api/session/totp/remove", R"({"code":")" + next + "\"}", &b);
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.errorField("message"), "That code is not right. Without the phone, an administrator can remove it.");

  EXPECT_EQ(call("POST", "/api/users/1/totp/remove", "", &b).status, 200);
  Answer none = call("POST", "/api/users/1/totp/remove", "", &b);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.errorField("message"), "root has no second factor.");
  EXPECT_EQ(call("POST", "/api/session/totp/remove", R"({"code":"000000"})", &b).code(), "none");
  auto removed = auditOf("core.user.totp");
  // Two entries from the setup, one refused removal and the administrator's removal make four. The
  // answers that there is no second factor are not audited.
  ASSERT_EQ(removed.size(), 4u);
  EXPECT_EQ(removed[0].Detail, "second factor removed by an administrator");
  EXPECT_EQ(removed[1].Detail, "wrong code to remove the second factor");
  // Joining the two tables without a condition gives a row for each session, here the first
  // browser's and the later sign-in's. Both marks are cleared along with the factor.
  EXPECT_EQ(sql("SELECT totp_enabled, second_factor FROM users, sessions;"), "0|0\n0|0\n");
}

// A key being set up is this session's own, not yet the account's: wrong
// codes for it count toward no lock, and a sign-in lock already on does
// not stop its confirmation.
TEST_F(AccountsTest, SettingUpASecondFactorNeitherCountsNorWaitsForTheLock) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  Answer begin = call("POST", "/api/session/totp", "", &b);
  ASSERT_EQ(begin.status, 200);
  const std::string key(begin.doc().at("key").as_string());
  // Six tries are one more than the five wrong passwords that turn the lock on further down, so if
  // they counted the lock would show.
  for (const char* wrong : {"000000", "999999", "123456", "654321", "111111", "222222"}) {
    Answer a = call("POST", "/api/session/totp/confirm", R"({"code":")" + std::string(wrong) + "\"}", &b);
    EXPECT_EQ(a.code(), "totp_invalid") << wrong;
  }
  EXPECT_EQ(sql("SELECT failed_logins, locked_until, outside_failed_logins FROM users;"), "0|0|0\n");
  for (int i = 0; i < 5; i++) EXPECT_EQ(login("root", "not-the-password").code(), "bad_credentials");
  // The lock is on from here, which is what the confirmation below has to get past.
  EXPECT_NE(sql("SELECT locked_until FROM users;"), "0\n");
  Answer ok = call("POST", "/api/session/totp/confirm", R"({"code":")" + code(key) + "\"}", &b);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The count stays at 5: a right setup code neither adds to the failed sign-ins nor clears them.
  EXPECT_EQ(sql("SELECT totp_enabled, failed_logins FROM users;"), "1|5\n");
}

TEST_F(AccountsTest, APendingKeyIsGoneAfterTenMinutes) {
  user("root", "a-good-password");
  // Nanoseconds added to the server's clock. It is atomic because the server may read it from
  // another thread than the test's.
  std::atomic<int64_t> ahead{0};
  start(true, [&ahead](Config& c) {
    c.Now = [&ahead] { return base::time::SystemClock().Now().Add(Duration::FromNanoseconds(ahead.load())); };
  });
  Browser b = signIn("root", "a-good-password");
  Answer begin = call("POST", "/api/session/totp", "", &b);
  ASSERT_EQ(begin.status, 200);
  // One second past the limit. The code is made for the same 601 seconds ahead, so it would be
  // right for the key and only the expiry can refuse it.
  ahead = (10 * base::time::kMinute + base::time::kSecond).Nanoseconds();
  Answer late = call("POST", "/api/session/totp/confirm",
                     R"({"code":")" + code(std::string(begin.doc().at("key").as_string()), "now + 601 seconds") + "\"}",
                     &b);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.errorField("message"), "That key is no longer waiting; start again.");
}

TEST_F(AccountsTest, WithoutRelayTheIssuerIsTheHostName) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  Answer a = call("POST", "/api/session/totp", "", &b);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // Follows the fallback in totpIssuer, so the test also holds on a machine without a host name.
  EXPECT_EQ(a.doc().at("issuer").as_string(), host[0] != '\0' ? std::string(host) : std::string("zevra"));
}

}  // namespace
}  // namespace zevra::api
