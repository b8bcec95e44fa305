/*
 * Compares whole cards as JSON text, so a changed wording, a field added or a different key order
 * fails here. The cases walk through the branches of Apps and NowPlaying, and a few direct calls
 * cover the edges of clock.
 */
#include "internal/homecards/apps.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::homecards {
namespace {

namespace json = base::json;

// The cases go from no app through all running to several and single failures. Facts are expected
// sorted by name, with zero counts missing. In the fourth case the app "Off" is stopped yet still
// adds to "updates", while the status detail speaks of the failure and not of the update.
TEST(AppsCard, Golden) {
  struct {
    std::vector<App> apps;
    std::string want;
  } cases[] = {
      {{}, R"({"type":"status","level":"good","facts":{"installed":0},"status":{"text":"No app is installed yet"}})"},
      {{{"A", true, true, true}, {"B", true, true, true}, {"C", true, true, false}},
       R"({"type":"status","level":"good","facts":{"installed":3,"running":3,"updates":2},)"
       R"("status":{"text":"3 of 3 apps running","detail":"2 with an update"}})"},
      {{{"A", true, true, false}},
       R"({"type":"status","level":"good","facts":{"installed":1,"running":1},"status":{"text":"1 of 1 app running"}})"},
      {{{"Off", false, false, true}, {"A", true, false, false}, {"B", true, false, false}, {"C", true, false, false}},
       R"({"type":"status","level":"warn","msg":"A and 2 more are not answering","facts":{"failing":3,"installed":4,)"
       R"("stopped":1,"updates":1},"status":{"text":"Not answering: A","detail":"The Self-hosted page says more."}})"},
      {{{"Solo", true, false, false}, {"Z", false, false, false}},
       R"({"type":"status","level":"warn","msg":"Solo is not answering","facts":{"failing":1,"installed":2,)"
       R"("stopped":1},"status":{"text":"Not answering: Solo","detail":"The Self-hosted page says more."}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(Apps(c.apps)).value(), c.want);
}

// s1 has every part of a row. s2 has a device, which hides its client "TV app", and length 0, so
// its position 59 is not shown. s3 is not playing and gets no row, though it takes commands. s4
// has no subtitle, place or control, so its row has neither detail nor actions. That leaves "3
// playing".
TEST(NowPlayingCard, Golden) {
  std::vector<Playing> sessions = {
      {"s1", "ann", "Web", "", "Film", "Chapter 2", 754, 5400, false, true, true},
      {"s2", "", "TV app", "Living room", "Song", "", 59, 0, true, true, true},
      {"s3", "bob", "Phone", "", "Nothing", "", 0, 0, false, false, true},
      {"s4", "", "", "", "Quiet", "", 3600, 3600, true, true, false},
  };
  EXPECT_EQ(json::Marshal(NowPlaying(sessions, true, "")).value(),
            R"j({"type":"list","level":"good","note":"3 playing","list":{"rows":[)j"
            R"j({"name":"Film","detail":"Chapter 2 · on Web (ann)","cols":[{"text":"12:34 / 1:30:00"}],"key":"s1",)j"
            R"j("actions":[{"label":"Pause","post":"/command","args":{"command":"pause","session":"s1"},)j"
            R"j("perm":"apps.control"},{"label":"Stop","post":"/command","args":{"command":"stop","session":"s1"},)j"
            R"j("perm":"apps.control"}]},)j"
            R"j({"name":"Song","detail":"on Living room","cols":[{"text":"Paused","idle":true}],"key":"s2",)j"
            R"j("actions":[{"label":"Resume","post":"/command","args":{"command":"resume","session":"s2"},)j"
            R"j("perm":"apps.control"},{"label":"Stop","post":"/command","args":{"command":"stop","session":"s2"},)j"
            R"j("perm":"apps.control"}]},)j"
            R"j({"name":"Quiet","cols":[{"text":"1:00:00 / 1:00:00"},{"text":"Paused","idle":true}],"key":"s4"}],)j"
            R"j("empty":"Nothing is playing."}})j");
  // No sessions: the rows are an empty array and there is no note.
  EXPECT_EQ(json::Marshal(NowPlaying({}, true, "")).value(),
            R"j({"type":"list","level":"good","list":{"rows":[],"empty":"Nothing is playing."}})j");
  // Both reasons apply here, and the missing connection wins: the level stays good and the problem
  // is not mentioned.
  EXPECT_EQ(json::Marshal(NowPlaying(sessions, false, "jellyfin did not answer")).value(),
            R"j({"type":"list","level":"good","list":{"rows":[],)j"
            R"j("empty":"Connect Jellyfin on the Media page to see what is playing."}})j");
  // The sessions passed along with a problem are not listed.
  EXPECT_EQ(json::Marshal(NowPlaying(sessions, true, "jellyfin did not answer")).value(),
            R"j({"type":"list","level":"warn","msg":"jellyfin did not answer","list":{"rows":[],)j"
            R"j("empty":"jellyfin did not answer"}})j");
  // Either side of the change of form: minutes without a leading zero below an hour, padded
  // minutes from 3600 on, and a negative time shown as zero.
  EXPECT_EQ(clock(59), "0:59");
  EXPECT_EQ(clock(754), "12:34");
  EXPECT_EQ(clock(3600), "1:00:00");
  EXPECT_EQ(clock(-3), "0:00");
}

}  // namespace
}  // namespace zevra::homecards
