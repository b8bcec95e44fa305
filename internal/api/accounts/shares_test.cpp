/*
 * Exercises the share accounts from three sides: the HTTP routes with their audit entries, a
 * single push of logins to the broker, and the loop that times the pushes. The broker is a fake
 * that answers nas.logins with a set result and records what it received, while a recording
 * responder takes the mDNS lists. The push tests need the nas manifest in place and the module
 * switched on before a login goes out. The loop test runs on a fake clock, so its seconds pass
 * only when the test advances them.
 */
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/fixture_test.h"
#include "internal/base/time/clock.h"
#include "internal/secret/secret.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPasswordHash = "88710D362516B0F75D6E48043025A8D9";  // the NT hash of "password"

// The fleet's mDNS responder as the loop sees it: every list it was given.
struct Responder {
  // The callback may run on the loop's thread while the test runs on another, so the sets are
  // written and copied under this lock.
  std::mutex mu;
  std::vector<std::vector<mdnsService>> sets;
  // The callback keeps a pointer to this Responder, which therefore has to outlive any loop that
  // was given the fleet.
  shareFleet fleet() {
    return shareFleet{[this](const std::vector<mdnsService>& list) {
                        std::lock_guard<std::mutex> lock(mu);
                        sets.push_back(list);
                      },
                      "zevra-box"};
  }
  std::vector<std::vector<mdnsService>> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return sets;
  }
};

class SharesTest : public AccountsTest {
 protected:
  void nas(bool on) {
    modreg::State st;
    st.ID = "nas";
    st.Enabled = on;
    registry_->SetStates({st});
  }
  Responder mdns_;
};

// The cases run in order against one store: the first creates "media", which the later ones
// change. Refused cases must leave no trace, so at the end "media" is the only account and its
// note is still "TV".
TEST_F(SharesTest, ShareOnlyAccountRoutesAnswerAndAudit) {
  user("root", "a-good-password");
  start();
  Browser b = signIn("root", "a-good-password");
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string answer;  // the body, or the error code
    std::string action, result;
  };
  const std::vector<Case> cases = {
      {"add", "/api/share-accounts", R"({"name":"media","note":"TV","password":"password","extra":1})", 200,
       "{\"ok\":true}\n", "nas.share_account.add", "ok"},
      {"a zevra account's name", "/api/share-accounts", R"({"name":"root","password":"password"})", 200,
       "a zevra account is called root", "nas.share_account.add", "refused"},
      {"no body", "/api/share-accounts", "", 400, "bad_request", "", ""},
      {"too long a body", "/api/share-accounts", R"({"name":"x","note":")" + std::string(4100, 'n') + "\"}", 400,
       "bad_request", "", ""},
      {"note of 81 bytes", "/api/share-accounts/media", R"({"action":"note","note":")" + std::string(81, 'n') + "\"}",
       200, "the description is 80 characters at most", "nas.share_account.note", "refused"},
      {"missing", "/api/share-accounts/nobody", R"({"action":"remove"})", 404, "not_found",
       "nas.share_account.remove", "refused"},
      {"unknown action", "/api/share-accounts/media", R"({"action":"rename"})", 400, "bad_request", "", ""},
      // A share password keeps the rule of every new password.
      {"a one-letter password", "/api/share-accounts", R"({"name":"scanner","password":"a"})", 200,
       "A password needs at least 8 characters.", "nas.share_account.add", "refused"},
      {"a blank", "/api/share-accounts", R"({"name":"scanner","password":" "})", 200,
       "A password needs at least 8 characters.", "nas.share_account.add", "refused"},
      {"the first sign-in's password", "/api/share-accounts", R"({"name":"scanner","password":"ZEVRA"})", 200,
       "A password needs at least 8 characters.", "nas.share_account.add", "refused"},
      {"a NUL", "/api/share-accounts/media", R"({"action":"password","password":"eight\u0000chars"})", 200,
       "A password may not hold control characters", "nas.share_account.password", "refused"},
      {"a line feed", "/api/share-accounts/media", R"({"action":"password","password":"line one\nline two"})", 200,
       "A password may not hold control characters", "nas.share_account.password", "refused"},
      {"new password", "/api/share-accounts/media", R"({"action":"password","password":"another one"})", 200,
       "{\"ok\":true}\n", "nas.share_account.password", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the call, because several cases share one action and only the entry added by
    // this case matters.
    const size_t audited = auditOf(c.action).size();
    Answer a = call("POST", c.path, c.body, &b);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (a.status == 200) {
      EXPECT_THAT(a.body, HasSubstr(c.answer));
    } else {
      EXPECT_EQ(a.code(), c.answer);
    }
    // The cases without an action are the 400s, which the handlers answer before they write any
    // audit entry.
    if (c.action.empty()) continue;
    auto entries = auditOf(c.action);
    ASSERT_EQ(entries.size(), audited + 1);
    // The first entry has to be the newest: the second case expects "refused" here although the
    // first case left an "ok" under the same action.
    EXPECT_EQ(entries[0].Result, c.result);
  }
  Answer list = call("GET", "/api/share-accounts", "", &b);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.doc().at("max_name").as_int64(), 28);
  ASSERT_EQ(list.doc().at("accounts").as_array().size(), 1u);
  // The note of 81 bytes was refused, so the first one must have survived, and a change of
  // password must not have touched it.
  EXPECT_EQ(list.doc().at("accounts").at(0).at("note").as_string(), "TV");
}

TEST_F(SharesTest, APushHoldsEveryAccountAndAnnouncesTheShares) {
  const Context bg = base::context::Background();
  int64_t root = user("root", "a-good-password");
  int64_t off = user("off", "offs-password", {"operator"});
  int64_t due = user("due", "dues-password", {"operator"});
  user("carl", "carls-password", {"operator"});
  // The noted share password differs from the sign-in passwords on purpose. Root's expected hash
  // is that of "password", which shows that the noted one is used; carl gets none noted and is
  // expected with the hash of his own password.
  for (int64_t id : {root, off, due}) ASSERT_TRUE(store_->NoteSharePassword(bg, id, "password").ok());
  ASSERT_TRUE(store_->SetDisabled(bg, off, true).ok());
  ASSERT_TRUE(store_->FlagPasswords(bg, {"dues-password"}).err.ok());
  ASSERT_TRUE(store_->AddShareAccount(bg, "media", "", "password").ok());
  ASSERT_TRUE(store_->AddShareAccount(bg, "tv", "", "password").ok());
  // A share-only name that a zevra account has come to hold (renamed behind
  // the store's back) is that account's alone.
  sql("UPDATE users SET username = 'tv' WHERE username = 'carl';");
  moduleManifest("nas");
  start();
  nas(true);

  broker_->result("nas.logins", R"({"shares":2})");
  server_->pushShareLogins(bg, mdns_.fleet());
  auto pushes = broker_->receivedOf("nas.logins");
  ASSERT_EQ(pushes.size(), 1u);
  const std::string h = kPasswordHash;
  // The text is compared whole, so order counts: zevra accounts first, then the share-only ones.
  // The disabled and the flagged account keep their entries with an empty hash, and "tv" appears
  // once, without share_only.
  EXPECT_EQ(pushes[0].Args.text(), R"({"accounts":[{"username":"root","nt_hash":")" + h + R"("},)"
                                   R"({"username":"off","nt_hash":"","disabled":true},)"
                                   R"({"username":"due","nt_hash":""},)"
                                   R"({"username":"tv","nt_hash":")" + secret::NTHash("carls-password") + R"("},)"
                                   R"({"username":"media","nt_hash":")" + h + R"(","share_only":true}]})");
  EXPECT_EQ(pushes[0].Actor.User, "zevra");
  const std::vector<mdnsService> both = {{"_smb._tcp.local.", "zevra-box", 445, {}},
                                         {"_device-info._tcp.local.", "zevra-box", 0, {{"model", "MacSamba"}}}};
  // Both records must arrive in one call, since each list replaces the one before.
  ASSERT_EQ(mdns_.seen().size(), 1u);
  EXPECT_EQ(mdns_.seen()[0], both);

  broker_->result("nas.logins", R"({"shares":0})");
  server_->pushShareLogins(bg, mdns_.fleet());
  EXPECT_TRUE(mdns_.seen().back().empty());

  // With the file shares off nobody is told anything but that they are gone.
  nas(false);
  server_->pushShareLogins(bg, mdns_.fleet());
  // Still two: with the module off the push ends before the broker is called, yet the responder
  // gets a third, empty list.
  EXPECT_EQ(broker_->countOf("nas.logins"), 2u);
  ASSERT_EQ(mdns_.seen().size(), 3u);
  EXPECT_TRUE(mdns_.seen().back().empty());
}

// The times are those of the fake clock: a first push at 0, the kicked one at 1 after the delay,
// and the tick's at 30.
TEST_F(SharesTest, KicksBringThePushForwardOnceAndTheTickKeepsItsPhase) {
  user("root", "a-good-password");
  moduleManifest("nas");
  base::time::FakeClock clock;
  // The loop reads this clock until it ends, so the clock has to live until the join below.
  start(true, [&clock](Config& c) { c.LoopClock = &clock; });
  nas(true);
  broker_->result("nas.logins", R"({"shares":1})");
  // Two kicks within the same second, before the loop looks.
  server_->sharesKickC().Signal();
  server_->sharesKickC().Signal();
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  std::thread loop([this, ctx = ctx] { server_->sharesLoop(ctx, mdns_.fleet()); });

  ASSERT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("nas.logins") == 1; }));
  // Waits until the loop is blocked on the clock. Advancing earlier could pass the second before
  // its timer was set, and the loop would then wait for time that never comes.
  ASSERT_TRUE(clock.BlockUntil(1));  // the second after the kicks
  clock.Advance(base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("nas.logins") == 2; }));
  ASSERT_TRUE(clock.BlockUntil(1));  // back to waiting for the tick
  EXPECT_EQ(broker_->countOf("nas.logins"), 2u);
  // 1 + 29 = 30, the tick counted from the start. Were it counted from the kicked push at 1, it
  // would fall due at 31 and this third push would not come.
  clock.Advance(29 * base::time::kSecond);
  EXPECT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("nas.logins") == 3; }));

  cancel();
  // The loop uses the clock, the server and the responder, so it must have ended before they are
  // destroyed.
  loop.join();
}

}  // namespace
}  // namespace zevra::api
