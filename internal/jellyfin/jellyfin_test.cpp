/*
 * Drives Client over real loopback HTTP and checks two sides of each exchange: what the caller
 * gets back, and which requests went out, in what order and with which bodies. JellyfinStandin
 * plays a Jellyfin with keys, sessions and encoding settings that a test can preset, and it
 * records what it is sent for Seen() and Lines(). LoopbackWeb stands in where a test needs a bare
 * status or a raw body of its own choosing. Each test builds its own servers and clients, so no
 * recorded requests carry over from one test to another.
 */
#include "internal/jellyfin/jellyfin.h"

#include <gtest/gtest.h>

#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/app_standins.h"
#include "internal/testsupport/loopback_web.h"

namespace zevra::jellyfin {
namespace {

using base::context::Background;
namespace http = base::http;
namespace ts = testsupport;

// The three inputs cover what could break a quoted, comma-separated header. A double quote is
// dropped, so 1.2"3 becomes 1.23, while a comma, a line feed and a carriage return each turn into
// one space, which is why the expected device id ends in a blank. The token gets the same
// treatment. Nothing is sent to port 1; this client exists for its strings.
TEST(JellyfinClient, HeaderIsOneWellFormedLine) {
  Client c("http://127.0.0.1:1/", "dev\"ice,id\nx\r", "1.2\"3");
  EXPECT_EQ(c.Base(), "http://127.0.0.1:1");
  EXPECT_EQ(c.header(""),
            R"(MediaBrowser Client="Zevra", Device="zevra", DeviceId="device id x ", Version="1.23")");
  EXPECT_EQ(c.header("t,k"),
            R"(MediaBrowser Client="Zevra", Device="zevra", DeviceId="device id x ", Version="1.23", Token="t k")");

  // Both trailing slashes must go, or the recorded path would begin with more than one. The device
  // id and version repeat those of c, so the header received on the wire can be compared with the
  // one c builds.
  ts::JellyfinStandin jf;
  Client on(jf.URL() + "//", "dev\"ice,id\nx\r", "1.2\"3");
  ASSERT_TRUE(on.PublicInfo(Background()).ok());
  ASSERT_EQ(jf.Seen().size(), 1u);
  EXPECT_EQ(jf.Seen()[0].uri, "/System/Info/Public");
  EXPECT_EQ(jf.Seen()[0].header.Get("Authorization"), c.header(""));
}

// Short plain text from the server is trimmed and quoted in the message. JSON, HTML and a text of
// 201 characters are left out, leaving the bare status. 401 and 503 have fixed messages and must
// also be recognisable by identity, since callers tell them apart that way.
TEST(JellyfinClient, Statuses) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {302, "  moved \n", "Jellyfin answered 302: moved"},
      {302, "", "Jellyfin answered 302"},
      {500, R"({"error":"boom"})", "Jellyfin answered 500"},
      {500, "<html>bad</html>", "Jellyfin answered 500"},
      {500, std::string(201, 'x'), "Jellyfin answered 500"},
      {401, "", "Jellyfin refused the zevra's key"},
      {503, "", "Jellyfin is not answering"},
  };
  for (const Case& c : cases) {
    ts::LoopbackWeb web([&](http::ResponseWriter& w, http::Request&) {
      // Sent with each status so that a client which did follow the 302 would make a second
      // request, which the count further down would show.
      w.header().Set("Location", "/elsewhere");
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    Client client(web.URL(""), "zevra-1", "1");
    Result<Info> got = client.PublicInfo(Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want) << c.status;
    if (c.status == 302) {
      EXPECT_EQ(web.Count(), 1u) << "a redirect is not followed";
      // The status has to survive as the error's HTTPError payload, not just as digits in its
      // text.
      ASSERT_NE(base::errors::As<HTTPError>(got.error()), nullptr);
      EXPECT_EQ(base::errors::As<HTTPError>(got.error())->Status, 302);
    }
    if (c.status == 401) {
      EXPECT_TRUE(base::errors::Is(got.error(), ErrRefused));
    }
    if (c.status == 503) {
      EXPECT_TRUE(base::errors::Is(got.error(), ErrNotAnswering));
    }
  }
}

TEST(JellyfinClient, ClosedPortIsNotAnswering) {
  std::string url;
  {
    ts::JellyfinStandin gone;
    url = gone.URL();
  }
  Client c(url, "zevra-1", "1");
  Result<Info> got = c.PublicInfo(Background());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::errors::Is(got.error(), ErrNotAnswering)) << got.error().message();
}

TEST(JellyfinClient, EmptySuccessLeavesTheDestinationAndBadJSONFails) {
  // The handler captures this by reference, so assigning to it changes what the next request
  // receives.
  std::string answer;
  ts::LoopbackWeb web([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(answer);
  });
  Client c(web.URL(""), "zevra-1", "1");
  Info info;
  info.ServerName = "kept";
  // With an empty body that was not cut, do_ returns before any parsing, so a value already in the
  // destination stays.
  EXPECT_TRUE(c.do_(Background(), "GET", "/x", "", std::nullopt, &info).ok());
  EXPECT_EQ(info.ServerName, "kept");
  answer = "{not json";
  Error err = c.do_(Background(), "GET", "/x", "", std::nullopt, &info);
  EXPECT_EQ(err.message().rfind("Jellyfin's answer could not be read: ", 0), 0u) << err.message();
  // Well-formed, but past the limit: cut, so unreadable.
  answer = R"({"ServerName":")" + std::string(4 << 20, 'x') + R"("})";
  // The body is 4194304 letters plus 17 characters of JSON around them, just over 4 MiB. do_ looks
  // at the cut mark before it parses, so the message names the size and not a syntax error, and
  // info is not touched.
  err = c.do_(Background(), "GET", "/x", "", std::nullopt, &info);
  EXPECT_EQ(err.message(), "Jellyfin's answer could not be read: it is larger than 4 MiB");
  EXPECT_EQ(info.ServerName, "kept");
}

// Order matters here: the key list is read before and after the new key is made, and signing out
// comes last because the other requests need the session. The key already there under another
// app's name must not be the one returned.
TEST(JellyfinClient, ConnectOrderAndSignOut) {
  ts::JellyfinStandin jf;
  jf.keys = {{"old-other", "Other"}};
  Client c(jf.URL(), "zevra-1", "1");
  Result<std::string> key = c.Connect(Background(), "admin", "secret-pass", "Zevra");
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(jf.Lines(), (std::vector<std::string>{"POST /Users/AuthenticateByName", "GET /Auth/Keys",
                                                   "POST /Auth/Keys?app=Zevra", "GET /Auth/Keys",
                                                   "POST /Sessions/Logout"}));
  EXPECT_EQ(*key, jf.Keys().back().first);
  EXPECT_EQ(jf.Seen()[0].body, R"({"Username":"admin","Pw":"secret-pass"})");
  // Signing out has to carry the token of the session that signed in, not the key just made, or
  // the wrong credential would be ended.
  EXPECT_NE(jf.Seen()[4].header.Get("Authorization").find("Token=\"session-"), std::string::npos);

  // The space of an app name is a "+" in the query.
  ts::JellyfinStandin spaced;
  Client c2(spaced.URL(), "zevra-1", "1");
  ASSERT_TRUE(c2.Connect(Background(), "admin", "secret-pass", "Zevra Box").ok());
  EXPECT_EQ(spaced.Lines()[2], "POST /Auth/Keys?app=Zevra+Box");
}

// A user who signs in but is no administrator is turned away before the key list is read, yet the
// session is still closed. A wrong password gets its own message in place of the general one about
// a refused key.
TEST(JellyfinClient, ConnectRefusals) {
  ts::JellyfinStandin jf;
  jf.is_admin = false;
  Client c(jf.URL(), "zevra-1", "1");
  Result<std::string> key = c.Connect(Background(), "admin", "secret-pass", "Zevra");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "admin is not an administrator in Jellyfin; making a key needs one");
  EXPECT_EQ(jf.Lines(), (std::vector<std::string>{"POST /Users/AuthenticateByName", "POST /Sessions/Logout"}));

  key = c.Connect(Background(), "admin", "wrong", "Zevra");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Jellyfin did not accept that name and password");
}

// The first user is read before it is written, and completing the wizard comes last. Once that is
// done a second attempt is refused, and the added prefix must not hide ErrRefused from Is().
TEST(JellyfinClient, WizardAndRevoke) {
  ts::JellyfinStandin jf;
  jf.wizard = "false";
  Client c(jf.URL(), "zevra-1", "1");
  Result<Info> info = c.PublicInfo(Background());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->StartupWizardCompleted, std::optional<bool>(false));
  ASSERT_TRUE(c.FirstAdmin(Background(), "boss", "Pass-word-1").ok());
  EXPECT_EQ(jf.Lines(), (std::vector<std::string>{"GET /System/Info/Public", "GET /Startup/User", "POST /Startup/User",
                                                   "POST /Startup/Complete"}));
  EXPECT_EQ(jf.Seen()[2].body, R"({"Name":"boss","Password":"Pass-word-1"})");
  Error again = c.FirstAdmin(Background(), "boss", "Pass-word-1");
  EXPECT_EQ(again.message(), "starting Jellyfin's setup: Jellyfin refused the zevra's key");
  EXPECT_TRUE(base::errors::Is(again, ErrRefused));

  // A slash inside a key has to travel as %2F; left bare it would split the path into one more
  // segment and name a different resource.
  jf.set([](ts::JellyfinStandin& s) { s.keys = {{"a/b", "Zevra"}}; });
  ASSERT_TRUE(c.Revoke(Background(), "a/b").ok());
  EXPECT_EQ(jf.Lines().back(), "DELETE /Auth/Keys/a%2Fb");
  EXPECT_TRUE(jf.Keys().empty());
}

// Seven sessions go in and six come out: the one whose DeviceId equals the client's own is
// dropped. The rest take the subtitle rules in turn, from series and episode to artists, album and
// year.
TEST(JellyfinClient, Sessions) {
  ts::JellyfinStandin jf;
  jf.keys = {{"k1", "Zevra"}};
  jf.sessions = R"([
    {"Id":"own","DeviceId":"zevra-1","NowPlayingItem":{"Name":"x"}},
    {"Id":"ep","UserName":"ann","Client":"Web","DeviceName":"TV","DeviceId":"tv","SupportsMediaControl":true,
     "LastActivityDate":"2026-01-02T03:04:05.1234567Z",
     "NowPlayingItem":{"Name":"Pilot","Type":"Episode","SeriesName":"Show","ParentIndexNumber":2,"IndexNumber":5,
                       "RunTimeTicks":36000000000},
     "PlayState":{"PositionTicks":19999999,"IsPaused":true}},
    {"Id":"only-ep","NowPlayingItem":{"Name":"P","SeriesName":"Show","IndexNumber":5}},
    {"Id":"song","NowPlayingItem":{"Name":"S","Type":"Audio","Artists":["A","B"]}},
    {"Id":"album","NowPlayingItem":{"Name":"S","Artists":["A"],"Album":"LP"}},
    {"Id":"film","NowPlayingItem":{"Name":"F","ProductionYear":1999}},
    {"Id":"idle","PlayState":{"PositionTicks":50000000,"IsPaused":true}}
  ])";
  Client c(jf.URL(), "zevra-1", "1");
  Result<std::vector<Session>> got = c.Sessions(Background(), "k1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(jf.Lines().back(), "GET /Sessions?activeWithinSeconds=900");
  ASSERT_EQ(got->size(), 6u);
  // Ticks are 100 ns, so 36000000000 becomes 3600 seconds, and 19999999 becomes 1 because the
  // fraction is cut, not rounded. The timestamp keeps its seven decimals.
  EXPECT_EQ(*json::Marshal((*got)[0]),
            R"({"id":"ep","user":"ann","client":"Web","device":"TV","title":"Pilot","subtitle":"Show, S2 E5",)"
            R"("kind":"Episode","position":1,"length":3600,"paused":true,"playing":true,"control":true,)"
            R"("active":"2026-01-02T03:04:05.1234567Z"})");
  // An episode number without a season number is not shown; the series name stands alone.
  EXPECT_EQ((*got)[1].subtitle, "Show");
  EXPECT_EQ((*got)[2].subtitle, "A, B");
  EXPECT_EQ((*got)[3].subtitle, "A -- LP");
  EXPECT_EQ((*got)[4].subtitle, "1999");
  // With no item playing, the reported position and pause are ignored, although the server sent
  // both. The playing and control members are written even when false.
  EXPECT_EQ(*json::Marshal((*got)[5]), R"({"id":"idle","playing":false,"control":false})");

  jf.set([](ts::JellyfinStandin& s) { s.sessions = "[]"; });
  got = c.Sessions(Background(), "k1");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(JellyfinClient, Commands) {
  ts::JellyfinStandin jf;
  jf.keys = {{"k1", "Zevra"}};
  Client c(jf.URL(), "zevra-1", "1");
  // An unknown command fails before anything is sent, hence the empty record that follows.
  EXPECT_EQ(c.Command(Background(), "k1", "s-1", "rewind").message(), R"("rewind" is not a command the zevra sends)");
  EXPECT_TRUE(jf.Seen().empty());
  for (const auto& [cmd, action] : std::vector<std::pair<std::string, std::string>>{
           {"pause", "Pause"}, {"resume", "Unpause"}, {"stop", "Stop"}}) {
    ASSERT_TRUE(c.Command(Background(), "k1", "s-1", cmd).ok());
    EXPECT_EQ(jf.Lines().back(), "POST /Sessions/s-1/Playing/" + action);
    EXPECT_TRUE(jf.Seen().back().body.empty());
  }
}

// VA-API is chosen when the present choice is none in any letter case, null, absent or empty.
// Another value, even a number, counts as somebody's choice: it is reported back as text and left
// alone.
TEST(JellyfinClient, UseVAAPI) {
  struct Case {
    std::string name;
    std::string encoding;
    bool changed;
    // Given back as the server spelled it, so NONE stays in capitals; null and absent both read as
    // empty.
    std::string previous;
  } cases[] = {
      {"none", R"({"HardwareAccelerationType":"None","Big":123456789012345})", true, "None"},
      {"upper", R"({"HardwareAccelerationType":"NONE","Big":123456789012345})", true, "NONE"},
      {"null", R"({"HardwareAccelerationType":null,"Big":123456789012345})", true, ""},
      {"absent", R"({"Big":123456789012345})", true, ""},
      {"empty", R"({"HardwareAccelerationType":"","Big":123456789012345})", true, ""},
      {"qsv", R"({"HardwareAccelerationType":"qsv","Big":123456789012345})", false, "qsv"},
      {"number", R"({"HardwareAccelerationType":123456789012345})", false, "123456789012345"},
  };
  for (const Case& k : cases) {
    ts::JellyfinStandin jf;
    jf.keys = {{"k1", "Zevra"}};
    jf.encoding = k.encoding;
    Client c(jf.URL(), "zevra-1", "1");
    auto [changed, previous, err] = c.UseVAAPI(Background(), "k1", "/dev/dri/renderD128");
    ASSERT_TRUE(err.ok()) << k.name << ": " << err.message();
    EXPECT_EQ(changed, k.changed) << k.name;
    EXPECT_EQ(previous, k.previous) << k.name;
    // One request means the settings were read and nothing was written back.
    if (!k.changed) {
      EXPECT_EQ(jf.Lines().size(), 1u) << k.name;
      continue;
    }
    Result<json::Value> sent = json::Parse(jf.Encoding());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->at("HardwareAccelerationType").as_string(), "vaapi");
    EXPECT_EQ(sent->at("VaapiDevice").as_string(), "/dev/dri/renderD128");
    EXPECT_TRUE(sent->at("EnableHardwareEncoding").as_bool());
    EXPECT_EQ(*json::Marshal(sent->at("HardwareDecodingCodecs")), R"(["h264","mpeg2video","vc1","vp8"])");
    // Searched for in the raw text, because a number rewritten as 1.23456789012345e+14 would parse
    // to the same value and hide the change. Members the client does not know must go back as they
    // came.
    EXPECT_NE(jf.Encoding().find("\"Big\":123456789012345"), std::string::npos) << jf.Encoding();
  }
  // An empty answer and a JSON null both leave no settings to build on, so the call fails with the
  // same message for either.
  for (const char* nothing : {"", "null"}) {
    ts::JellyfinStandin jf;
    jf.keys = {{"k1", "Zevra"}};
    jf.encoding = nothing;
    Client c(jf.URL(), "zevra-1", "1");
    EXPECT_EQ(std::get<2>(c.UseVAAPI(Background(), "k1", "/dev/dri/renderD128")).message(),
              "Jellyfin gave no encoding settings");
  }
}

}  // namespace
}  // namespace zevra::jellyfin
