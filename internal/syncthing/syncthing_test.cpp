/*
 * Tests the key parser on literal XML and the client against a local test server that records the
 * requests it sees. The server can be told to go quiet, to skip hashing or to fail a method, which
 * drives SetPassword through its retry and error paths.
 */
#include "internal/syncthing/syncthing.h"

#include <gtest/gtest.h>

#include "internal/testsupport/app_standins.h"

namespace zevra::syncthing {
namespace {

using base::context::Background;
namespace ts = testsupport;

TEST(SyncthingKey, FromConfigXML) {
  EXPECT_EQ(*ParseAPIKey("<configuration><gui><apikey>\n  k-1 \n</apikey></gui></configuration>"), "k-1");
  // Only the gui right under the root counts.
  EXPECT_TRUE(base::errors::Is(
      ParseAPIKey("<configuration><device><gui><apikey>x</apikey></gui></device></configuration>").error(), ErrNoKey));
  EXPECT_TRUE(base::errors::Is(ParseAPIKey("<configuration><gui><apikey> </apikey></gui></configuration>").error(),
                               ErrNoKey));
  // The elements are left unclosed. Only the start of the message is compared, as the rest is
  // pugixml's own wording.
  Error bad = ParseAPIKey("<configuration><gui>").error();
  EXPECT_EQ(bad.message().rfind("Syncthing's settings could not be read: ", 0), 0u) << bad.message();
}

TEST(SyncthingClient, SetPasswordReadsBack) {
  ts::SyncthingStandin st("k-1");
  st.quiet_after_patch = 3;
  // The extra "/" must be stripped, or the paths recorded below would begin with two.
  Client c(st.URL() + "/");
  c.pause = 10 * base::time::kMillisecond;
  ASSERT_TRUE(c.SetPassword(Background(), "k-1", "ann", "Secret-pass-1", "0.0.0.0:8384").ok());
  std::vector<ts::AppRequest> seen = st.Seen();
  // One PATCH, three reads that go unanswered and the fourth read that succeeds: 1 + 3 + 1 = 5.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].line(), "PATCH /rest/config/gui");
  EXPECT_EQ(seen[0].body, R"({"user":"ann","password":"Secret-pass-1","address":"0.0.0.0:8384"})");
  EXPECT_EQ(seen[0].header.Get("X-API-Key"), "k-1");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[4].line(), "GET /rest/config/gui");
}

TEST(SyncthingClient, Failures) {
  ts::SyncthingStandin st("k-1");
  Client c(st.URL());
  EXPECT_TRUE(base::errors::Is(c.SetPassword(Background(), "wrong", "ann", "Secret-pass-1", ""), ErrRefused));
  st.set([](ts::SyncthingStandin& s) { s.hash = false; });
  EXPECT_EQ(c.SetPassword(Background(), "k-1", "ann", "Secret-pass-1", "").message(),
            "Syncthing did not keep the name and password");
  st.Fail("PATCH", 500, " broke \n");
  EXPECT_EQ(c.SetPassword(Background(), "k-1", "ann", "Secret-pass-1", "").message(),
            "Syncthing answered 500 Internal Server Error: broke");
  std::string gone;
  {
    // The inner scope destroys the server, which leaves an address where nothing listens any more.
    ts::SyncthingStandin closed("k");
    gone = closed.URL();
  }
  EXPECT_TRUE(base::errors::Is(Client(gone).ReadGUI(Background(), "k").error(), ErrNotAnswering));
}

}  // namespace
}  // namespace zevra::syncthing
