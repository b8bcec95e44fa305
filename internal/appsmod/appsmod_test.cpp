#include "internal/appsmod/appsmod.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"
#include "internal/moduleframe/routes_test.h"

namespace zevra::appsmod {
namespace {

namespace json = base::json;
using testsupport::Recorder;

class Cards : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  void SetUp() override { Routes(router, env); }
};

TEST_F(Cards, NowPlayingShowsWhatTheSessionsPlay) {
  // Three sessions cover the variations: s1 is paused but still counts as playing, s2 has a device
  // but allows no control, and s3 plays nothing and so gets no row, hence "2 playing".
  broker.result("apps.jellyfin.sessions",
                R"({"connected":true,"sessions":[)"
                R"({"id":"s1","user":"ann","client":"Web","title":"Film","subtitle":"Chapter 2","kind":"Movie",)"
                R"("position":754,"length":5400,"paused":true,"playing":true,"control":true,)"
                R"("active":"2026-01-01T10:00:00Z"},)"
                R"({"id":"s2","client":"TV app","device":"Living room","title":"Song","playing":true,"control":false},)"
                R"({"id":"s3","client":"Phone","playing":false,"control":true}]})");
  Recorder w = get("/cards?ids=nowplaying", "apps.access");
  EXPECT_EQ(w.status, 200);
  // Position 754 is 12 minutes 34 seconds and length 5400 is 1:30:00. With no device, s1 is named
  // by its client; s2 shows its device instead and has no actions. The j delimiter is needed
  // because the text contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  EXPECT_EQ(w.body,
            R"j({"cards":{"nowplaying":{"type":"list","level":"good","note":"2 playing","list":{"rows":[)j"
            R"j({"name":"Film","detail":"Chapter 2 · on Web (ann)","cols":[{"text":"12:34 / 1:30:00"},)j"
            R"j({"text":"Paused","idle":true}],"key":"s1","actions":[)j"
            R"j({"label":"Resume","post":"/command","args":{"command":"resume","session":"s1"},"perm":"apps.control"},)j"
            R"j({"label":"Stop","post":"/command","args":{"command":"stop","session":"s1"},"perm":"apps.control"}]},)j"
            R"j({"name":"Song","detail":"on Living room","key":"s2"}],"empty":"Nothing is playing."}}}})j"
            "\n");
}

TEST_F(Cards, NowPlayingWhenTheSessionsCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(testsupport::StandinBroker&)> answer;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {"the verb fails", [](auto& b) { b.fail("apps.jellyfin.sessions", "EFAILED", "jellyfin did not answer"); },
            "EFAILED: jellyfin did not answer"},
           {"the server has a problem",
            [](auto& b) { b.result("apps.jellyfin.sessions", R"({"connected":true,"sessions":[],"problem":"gone"})"); },
            "gone"},
       }) {
    // Both cases share one broker, so the second answer has to replace the failure set by the
    // first.
    c.answer(broker);
    Recorder w = get("/cards?ids=nowplaying", "apps.access");
    auto v = json::Parse(w.body);
    ASSERT_TRUE(v.ok()) << w.body;
    const auto& card = v->as_object().at("cards").as_object().at("nowplaying").as_object();
    EXPECT_EQ(card.at("level").as_string(), "warn") << c.name;
    EXPECT_EQ(card.at("msg").as_string(), c.msg) << c.name;
  }
  // An answer whose sessions do not decode shows the failure, not a list
  // of what did.
  broker.result("apps.jellyfin.sessions", R"({"connected":true,"sessions":[{"id":"s1","playing":"yes"}]})");
  // The session's id is valid and only "playing" has the wrong type, so a row here would mean that
  // half-decoded data got through.
  Recorder w = get("/cards?ids=nowplaying", "apps.access");
  EXPECT_NE(w.body.find(R"("level":"warn")"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find(R"("rows":[{)"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace zevra::appsmod
