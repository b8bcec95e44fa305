#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/household/fixture_test.h"

namespace zevra::api {
namespace {

using Pause = testsupport::StandinPauses::Pause;

const std::string kPhone = "aa:bb:cc:00:00:01";

TEST_F(HouseholdTest, PeopleRoutesAnswerTheirStatuses) {
  begin();
  // The spaces are part of the test: linkable trims " ben " before it looks for the account, and
  // the stored name comes back as "Tom".
  Answer added = call("POST", "/api/people", R"({"name":"  Tom ","colour":"teal","username":" ben "})", &anna_);
  EXPECT_EQ(problem(added), "");
  const int64_t tom = added.doc().at("person").at("id").as_int64();
  EXPECT_EQ(std::string(added.doc().at("person").at("name").as_string()), "Tom");
  EXPECT_EQ(auditOf("core.people.add")[0].Target, "Tom");

  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  // Forty characters are the longest name allowed: with one more x the table expects a refusal,
  // and further down the forty alone are accepted.
  const std::string forty(40, 'x');
  // The cases share Tom, added above, and each must fail without adding a person or an update row,
  // as the counts at the end rely on it.
  const std::vector<Case> cases = {
      {"/api/people", R"({"name":"Tom","colour":"teal"})", 200, "", "there is already a person with that name"},
      {"/api/people", R"({"name":"Ann","colour":"Teal"})", 200, "",
       "a colour is one of blue, violet, green, amber, teal, grey"},
      {"/api/people", R"({"name":"   ","colour":"teal"})", 200, "", "a name is 1 to 40 characters"},
      {"/api/people", R"({"name":")" + forty + R"(x","colour":"teal"})", 200, "", "a name is 1 to 40 characters"},
      {"/api/people", R"({"name":"Ann","colour":"teal","age":3})", 400, "bad_request", ""},
      // A person is linked to an account of this machine, or to none.
      {"/api/people", R"({"name":"Ann","colour":"teal","username":"nobody"})", 200, "",
       "There is no account with that user name."},
      {"/api/people/" + itoa(tom), R"({"action":"update","name":"Tom","colour":"teal","username":"nobody"})", 200, "",
       "There is no account with that user name."},
      {"/api/people/abc", R"({"action":"remove"})", 400, "bad_request", "That is not a person."},
      {"/api/people/" + itoa(tom), R"({"action":"rename"})", 400, "bad_request", "action must be update or remove."},
      {"/api/people/999", R"({"action":"remove"})", 404, "not_found", "there is no such person"},
      {"/api/people/999", R"({"action":"update","name":"X","colour":"blue"})", 404, "not_found",
       "there is no such person"},
      {"/api/device-owner", R"({"mac":"aa-bb","person_id":1})", 200, "", "\"aa-bb\" is not a hardware address"},
      {"/api/device-owner", R"({"mac":")" + kPhone + R"(","person_id":999})", 200, "", "there is no such person"},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", c.path, c.body, &anna_);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(problem(a), c.message) << c.body;
    } else {
      EXPECT_EQ(a.code(), c.code) << c.body;
      if (!c.message.empty()) {
        EXPECT_EQ(a.errorField("message"), c.message) << c.body;
      }
    }
  }
  EXPECT_EQ(problem(call("POST", "/api/people", R"({"name":")" + forty + R"(","colour":"teal"})", &anna_)), "");
  EXPECT_EQ(call("POST", "/api/people", R"({"name":"Ann","colour":"teal"})", &ben_).status, 403);

  // Sent in capitals, yet found under the lower-case kPhone in the owners and in the audit row
  // below.
  EXPECT_EQ(problem(call("POST", "/api/device-owner", R"({"mac":"AA:BB:CC:00:00:01","person_id":)" + itoa(tom) + "}",
                         &anna_)),
            "");
  // Person 0 means no owner; freeing a device that this test never gave to anyone still succeeds
  // and leaves an audit row.
  EXPECT_EQ(problem(call("POST", "/api/device-owner", R"({"mac":"aa:bb:cc:00:00:07","person_id":0})", &anna_)), "");
  auto owners = auditOf("core.people.device");
  ASSERT_EQ(owners.size(), 2u);
  // Audit rows come newest first, so index 0 is the freeing and index 1 the gift to Tom.
  EXPECT_EQ(owners[0].Detail, "person 0");
  EXPECT_EQ(owners[1].Target, kPhone);

  Answer list = call("GET", "/api/people", "", &ben_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.doc().at("owners").at(kPhone).as_int64(), tom);
  EXPECT_EQ(list.doc().at("colours").as_array().size(), 6u);
  EXPECT_EQ(list.doc().at("people").as_array().size(), 2u);

  EXPECT_EQ(problem(call("POST", "/api/people/" + itoa(tom), R"({"action":"update","name":"Thomas","colour":"blue"})",
                         &anna_)),
            "");
  auto updates = auditOf("core.people.update");
  // The two refused updates in the table wrote nothing, because the handler returns before its
  // audit call when an update fails.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Target, "Thomas");
  EXPECT_EQ(updates[0].Detail, "person " + itoa(tom));
}

// Follows two kinds of pause through changes of owner: one that came from pausing a person, which
// goes with that person, and one put on a device itself, which no change of owner touches.
TEST_F(HouseholdTest, PausesFollowAPersonWhoGoesAndADeviceGivenAway) {
  begin();
  const int64_t tom = person("Tom");
  const int64_t una = person("Una");
  own(kPhone, tom);
  own("aa:bb:cc:00:00:02", tom);
  EXPECT_EQ(problem(act(anna_, "pause", R"({"person":)" + itoa(tom) + "}")), "");
  EXPECT_EQ(pauses_->all().size(), 2u);
  // A pause of the device itself stays when it changes hands.
  pauses_->put(Pause{"aa:bb:cc:00:00:03", "", "", "ben", 0});
  own("aa:bb:cc:00:00:03", tom);

  // Given to Una, who is not paused: Tom's pause of it is lifted.
  EXPECT_EQ(problem(call("POST", "/api/device-owner", R"({"mac":")" + kPhone + R"(","person_id":)" + itoa(una) + "}",
                         &anna_)),
            "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  EXPECT_EQ(problem(call("POST", "/api/device-owner", R"({"mac":"aa:bb:cc:00:00:03","person_id":)" + itoa(una) + "}",
                         &anna_)),
            "");
  EXPECT_EQ(pauses_->of("aa:bb:cc:00:00:03").by, "ben");
  // Given back to paused Tom, it is paused with him.
  EXPECT_EQ(problem(call("POST", "/api/device-owner", R"({"mac":")" + kPhone + R"(","person_id":)" + itoa(tom) + "}",
                         &anna_)),
            "");
  // The person field ties the new pause to Tom, which lets his removal below lift it.
  EXPECT_EQ(pauses_->of(kPhone).person, tom);

  // The id in the path picks who goes; the name in the body only becomes the audit target, trimmed
  // from " Tom " to "Tom".
  EXPECT_EQ(problem(call("POST", "/api/people/" + itoa(tom), R"({"action":"remove","name":" Tom "})", &anna_)), "");
  EXPECT_TRUE(get(personKey(tom)).empty());
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  EXPECT_TRUE(pauses_->of("aa:bb:cc:00:00:02").mac.empty());
  EXPECT_EQ(pauses_->of("aa:bb:cc:00:00:03").by, "ben");
  EXPECT_EQ(auditOf("core.people.remove")[0].Target, "Tom");
  EXPECT_TRUE(store_->DeviceOwners(ctx())->count("aa:bb:cc:00:00:02") == 0);
}

// The devices the household names (an owner given) reach the broker with
// the DHCP names they were seen under, at each change of who owns what, so
// that no other device takes their names; an unchanged list is not sent
// again.
TEST_F(HouseholdTest, TheNamedDevicesAndTheirNamesReachTheBroker) {
  begin();
  // syncNamedDevices remembers a list as sent only once the broker's call succeeds, so the step
  // that repeats a gift needs a good answer here.
  broker_->result("core.named.set", R"({"ok":true})");
  const std::string tablet = "aa:bb:cc:00:00:02";
  // Only the phone gets a name; the tablet has none, so its entry in the sent JSON has no "name"
  // key at all.
  ASSERT_TRUE(store_->RecordDevicesSeen(ctx(), {kPhone, tablet}, {}, {}, {{kPhone, "phone"}}).ok());
  const int64_t tom = person("Tom");
  const int64_t una = person("Una");
  auto give = [&](const std::string& mac, int64_t to) {
    return call("POST", "/api/device-owner", R"({"mac":")" + mac + R"(","person_id":)" + itoa(to) + "}", &anna_);
  };
  struct Step {
    std::string what;
    std::function<Answer()> act;
    std::string sent;  // empty: nothing sent
  };
  // Each step starts from the owners the one before left, and its text is the whole list after it,
  // not the difference.
  const std::vector<Step> steps = {
      {"the phone given to Tom", [&] { return give(kPhone, tom); }, R"({"devices":[{"mac":")" + kPhone +
                                                                       R"(","name":"phone"}]})"},
      {"the tablet, seen without a name, given to Una (in capitals)",
       [&] { return give("AA:BB:CC:00:00:02", una); },
       R"({"devices":[{"mac":")" + kPhone + R"(","name":"phone"},{"mac":")" + tablet + R"("}]})"},
      {"the tablet given to Una again", [&] { return give(tablet, una); }, ""},
      {"the phone freed", [&] { return give(kPhone, 0); }, R"({"devices":[{"mac":")" + tablet + R"("}]})"},
      {"Una goes, and her tablet with her",
       [&] { return call("POST", "/api/people/" + itoa(una), R"({"action":"remove","name":"Una"})", &anna_); },
       R"({"devices":[]})"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const size_t before = broker_->countOf("core.named.set");
    EXPECT_EQ(problem(st.act()), "");
    // The sync runs inside the request, before it is answered, so the broker's calls can be read
    // right after the act.
    const std::vector<broker::proto::Request> sent = broker_->receivedOf("core.named.set");
    if (st.sent.empty()) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(std::string(sent.back().Args.view()), st.sent);
  }
}

}  // namespace
}  // namespace zevra::api
