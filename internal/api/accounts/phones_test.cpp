/*
 * Exercises phone pairing, device sign-in, listing and revoking over HTTP against the fixture's
 * server. A password sign-in that carries a device pairs a phone and hands back its id and token;
 * posting that token opens a session, whose cookie and CSRF token then travel in a Browser with
 * later calls. Accounts and roles are put in before start(), and requests come after it. Beside
 * the answers, the tests read the audit log, the store and the event hub, because a refusal or a
 * clean-up shows only partly in a response.
 */
#include <atomic>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/fixture_test.h"
#include "internal/testsupport/netns.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

class PhonesTest : public AccountsTest {
 protected:
  struct Paired {
    int64_t id = 0;
    std::string token;
  };
  // The device member goes in as raw text that begins with a comma and follows the sign-in's other
  // members, so the phone name must need no JSON escaping. A body that is not an object gives id 0
  // and an empty token; the status check has then already recorded the failure without ending the
  // test.
  Paired pair(const std::string& name, const std::string& password, const std::string& phone) {
    Answer a = login(name, password, R"(,"device":{"name":")" + phone + "\"}");
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value d = a.doc();
    if (!d.is_object()) return {};
    return {d.at("phone").at("id").as_int64(), std::string(d.at("phone").at("token").as_string())};
  }
  Answer device(const std::string& token) { return call("POST", "/api/session/device", R"({"token":")" + token + "\"}"); }
  // The two halves of a session come from different places: the cookie from the Set-Cookie header,
  // the CSRF token from the JSON body. Either stays at its default when the answer lacks it.
  Browser browserOf(const Answer& a) {
    Browser b;
    for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
      if (c.name == "zevra_session") b.cookie = c.value;
    }
    json::Value d = a.doc();
    if (d.is_object()) b.csrf = std::string(d.at("csrf").as_string());
    return b;
  }
  std::vector<std::string> detailsOf(const std::string& action) {
    std::vector<std::string> out;
    for (const store::AuditEntry& e : auditOf(action)) out.push_back(e.Detail);
    return out;
  }
};

TEST_F(PhonesTest, APhoneSignsInIsListedAndRevoked) {
  user("root", "a-good-password");
  // A role that may neither see others' phones nor pair them.
  sql("INSERT INTO roles (name, description, builtin) VALUES ('guest', '', 0);");
  user("olga", "olgas-password", {"guest"});
  start();
  // Pixel is the phone that acts and later revokes itself; Tablet stays paired, as the second row
  // of the list and as the target olga may not touch.
  Paired pixel = pair("root", "a-good-password", "Pixel");
  Paired tablet = pair("root", "a-good-password", "Tablet");
  Browser browser = signIn("root", "a-good-password");

  Answer a = device(pixel.token);
  ASSERT_EQ(a.status, 200) << a.body;
  // Exactly two members leave no room for a token member beside the name; the search of the whole
  // body below also catches the token anywhere else.
  EXPECT_EQ(a.doc().at("phone").as_object().size(), 2u);
  EXPECT_EQ(a.doc().at("phone").at("name").as_string(), "Pixel");
  EXPECT_THAT(a.body, ::testing::Not(HasSubstr(pixel.token)));
  EXPECT_EQ(a.doc().at("user").at("username").as_string(), "root");
  Browser phone = browserOf(a);

  Answer from_phone = call("GET", "/api/phones", "", &phone);
  ASSERT_EQ(from_phone.status, 200) << from_phone.body;
  const json::Value rows = from_phone.doc().at("phones");
  ASSERT_EQ(rows.as_array().size(), 2u);
  for (const json::Value& row : rows.as_array()) {
    // The mark depends on the session that asks: for Pixel's session its own row is true and
    // Tablet's is false.
    EXPECT_EQ(row.at("this").as_bool(), row.at("id").as_int64() == pixel.id);
    EXPECT_EQ(row.at("last_addr").as_string(), "127.0.0.1");
    EXPECT_THAT(std::string(row.at("created_at").as_string()), ::testing::EndsWith("Z"));
  }
  // A sign-in without a device makes its session with phone id 0, so no row can be its own.
  const json::Value from_browser = call("GET", "/api/phones", "", &browser).doc().at("phones");
  for (const json::Value& row : from_browser.as_array()) EXPECT_FALSE(row.at("this").as_bool());

  // Somebody else's phone is revoked only with the right to pair phones.
  Browser olga = signIn("olga", "olgas-password");
  EXPECT_EQ(call("GET", "/api/phones", "", &olga).body, "{\"phones\":[]}\n");
  // Tablet is still paired, so the 403 comes from the missing right and not from a missing phone.
  // The audit entry's target is that right, not the phone's id.
  Answer not_hers = call("DELETE", "/api/phones/" + itoa(tablet.id), "", &olga);
  EXPECT_EQ(not_hers.status, 403);
  EXPECT_EQ(not_hers.code(), "forbidden");
  auto denied = auditOf("core.access.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Target, "core.fleet.pair");
  EXPECT_EQ(denied[0].Actor, "olga");

  // An id must be a whole number above zero; "1x" shows that a leading number with text after it
  // is not taken as 1.
  for (const char* bad : {"0", "-1", "x", "1x"}) {
    EXPECT_EQ(call("DELETE", std::string("/api/phones/") + bad, "", &browser).code(), "bad_id") << bad;
  }
  EXPECT_EQ(call("DELETE", "/api/phones/999", "", &browser).status, 404);

  // The phone revokes itself: its session goes with it, and its token no
  // longer opens one.
  auto fleet = hub_.Subscribe({"core.fleet"});
  // The subscription opens before the revoke, so that its event is not missed, and after both
  // pairings, which publish on the same topic.
  ASSERT_TRUE(fleet.ok());
  EXPECT_EQ(call("DELETE", "/api/phones/" + itoa(pixel.id), "", &phone).body, "{\"ok\":true}\n");
  // The deadline turns an event that does not come into a failed check instead of a hanging test.
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
  std::optional<events::EventPtr> ev = (*fleet)->Events().Recv(ctx);
  cancel();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Data.text(), "{}");
  EXPECT_EQ(call("GET", "/api/phones", "", &phone).code(), "no_session");
  Answer gone = device(pixel.token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.code(), "phone_not_paired");
  // Comparing the whole list proves that the refused and unknown ids above left no revoke entry.
  EXPECT_EQ(detailsOf("core.phone.revoke"), std::vector<std::string>{"revoked Pixel"});
  EXPECT_THAT(detailsOf("core.session.login"), ::testing::Contains("phone: not paired"));
  EXPECT_THAT(detailsOf("core.session.login"), ::testing::Contains("phone: Pixel"));
}

TEST_F(PhonesTest, PhoneAndPasswordSignInsShareTheLimit) {
  user("root", "a-good-password");
  start();
  // Ten refused tokens use up the address's allowance, so the eleventh attempt gets 429 although
  // its password is right.
  for (int i = 0; i < 10; i++) EXPECT_EQ(device("").code(), "phone_not_paired");
  Answer password = login("root", "a-good-password");
  EXPECT_EQ(password.status, 429);
  Answer phone = device("");
  EXPECT_EQ(phone.status, 429);
  EXPECT_EQ(phone.errorField("hint"), "Wait a minute before trying again.");
  EXPECT_THAT(detailsOf("core.session.login"), ::testing::Contains("phone: rate limited"));
}

// A sign-in that pairs a phone but cannot start its session leaves no phone
// behind: it would count toward the limit and could never be handed over.
TEST_F(PhonesTest, APhoneWhoseSessionCannotBeMadeIsNotKept) {
  const int64_t root = user("root", "a-good-password");
  start();
  // The trigger fails inserts into sessions only: the phone is still created, then the session
  // fails, and the handler has to delete the phone again.
  ASSERT_EQ(testsupport::Sh(
                "sqlite3 " + dir_.File("zevra.db") +
                " \"CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END\""),
            0);
  Answer a = login("root", "a-good-password", R"(,"device":{"name":"Pixel"})");
  EXPECT_EQ(a.status, 500) << a.body;
  auto phones = store_->Phones(base::context::Background(), root);
  ASSERT_TRUE(phones.ok());
  EXPECT_TRUE(phones->empty()) << phones->size() << " phones kept";
  // The pairing is audited only after the session exists, so a phone taken back leaves no entry.
  EXPECT_THAT(detailsOf("core.phone.pair"), ::testing::IsEmpty());
}

TEST_F(PhonesTest, FromOutsideAPhonePairedWithoutASecondFactorIsRefused) {
  user("root", "a-good-password");
  // Atomic because the server's handlers may read it on another thread while the test switches it.
  std::atomic<bool> outside{false};
  start(true, [&outside](Config& c) { c.FromOutside = [&outside](const http::Request&) { return outside.load(); }; });
  Paired pixel = pair("root", "a-good-password", "Pixel");
  // The same token works at home, so the later 403 is due to the switch alone. Root has no second
  // factor, so the phone was not marked as paired with one.
  EXPECT_EQ(device(pixel.token).status, 200);
  outside = true;
  Answer a = device(pixel.token);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "second_factor_needed");
  EXPECT_THAT(detailsOf("core.session.login"),
              ::testing::Contains("phone: Pixel, from outside, paired without a second factor"));
}

}  // namespace
}  // namespace zevra::api
