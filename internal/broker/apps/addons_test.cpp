#include "internal/broker/apps/addons.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/broker/apps/apps_testing.h"
#include "internal/nas/disks.h"
#include "internal/testsupport/app_standins.h"

namespace zevra::broker::apps {
namespace {

namespace ts = testsupport;

std::string fileOr(const std::string& path) { return fs::ReadFile(path).value_or("<none>"); }

// Returns only the permission bits, following links. A failed stat gives 0, which can't be
// mistaken for the 0600 the record files must have.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Uses lstat, so a link counts as existing even when its target is gone. A purge that left a
// dangling link behind would still be noticed.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The module with its real add-ons, each app's address at its stand-in.
class AddonsTest : public AppsTest {
 protected:
  void buildReal(std::function<void(AppsConfig&)> more = nullptr) {
    build([this, more](AppsConfig& c) {
      c.MakeAddons = nullptr;
      // Keeps the built module in module_, which addon() and the tests that call the module
      // directly need.
      c.onModule = [this](appsModule& m) { module_ = &m; };
      c.URLs = {{"jellyfin", jf_.URL()}, {"plex", plex_.URL()}, {"syncthing", st_.URL()}, {"trek", trek_.URL()}};
      c.CheckListener = false;
      c.LookupUID = [](const std::string& name) -> Result<std::string> {
        // The account numbers the listener check compares with. Jellyfin's 990 is the one that
        // matters below: a port 8096 row with uid 990 is accepted, one with uid 0 is refused.
        const std::map<std::string, std::string> uids = {
            {"zevra-jellyfin", "990"}, {"zevra-syncthing", "991"}, {"zevra-plex", "992"}, {"zevra-trek", "993"}};
        auto it = uids.find(name);
        if (it == uids.end()) return Error::New("user: unknown user " + name);
        return it->second;
      };
      // Short, because the install steps keep trying for this long. The value shows up in TREK's
      // problem sentence as "within 2s".
      c.FirstRunWait = 2 * base::time::kSecond;
      if (more) more(c);
    });
    // Reset after the build and before the callback is set, so told_ counts only what the test
    // itself causes.
    told_ = 0;
    gate_->OnChange([this](const Context&) { ++told_; });
  }
  // Reaches an add-on behind its base class, for calls that no verb offers, such as info, purge,
  // ready and installStep. The id must be in the catalogue, since the lookup is dereferenced
  // unchecked, and a T that doesn't match the add-on gives null. The caller doesn't own the
  // pointer.
  template <class T>
  T* addon(const std::string& id) {
    return dynamic_cast<T*>(module_->addonOf(*zevra::apps::Get(id)).get());
  }
  // Every text the broker said or wrote where a secret must not be.
  std::string everything() { return logText() + tools(); }

  ts::JellyfinStandin jf_;
  ts::PlexStandin plex_;
  ts::SyncthingStandin st_{"st-key-1"};
  ts::TrekStandin trek_;
  // How often the firewall gate heard of a change. It should rise when an app's readiness flips or
  // a unit may have changed, and stay put otherwise. Atomic, so a notice from another thread is
  // still counted correctly.
  std::atomic<int> told_{0};
};

// Moves and drops share one registry and module name with the add-ons' own verbs. TREK adds none,
// because its add-on is an install step and not a verbRegistrar.
TEST_F(AddonsTest, RegisteredVerbs) {
  buildReal();
  for (const char* v : {"apps.move", "apps.drop", "apps.jellyfin.connect", "apps.jellyfin.disconnect",
                        "apps.jellyfin.sessions", "apps.jellyfin.command", "apps.syncthing.account", "apps.plex.claim"}) {
    const server::Verb* verb = reg_->Lookup(v);
    ASSERT_NE(verb, nullptr) << v;
    EXPECT_EQ(verb->Module, "apps");
  }
  // These three carry a password or a claim code in their arguments, which is what the Sensitive
  // mark is for.
  EXPECT_TRUE(reg_->Lookup("apps.jellyfin.connect")->Sensitive);
  EXPECT_TRUE(reg_->Lookup("apps.syncthing.account")->Sensitive);
  EXPECT_TRUE(reg_->Lookup("apps.plex.claim")->Sensitive);
  EXPECT_TRUE(reg_->Lookup("apps.jellyfin.sessions")->HighVolume);
}

TEST_F(AddonsTest, JellyfinConnectReconnectAndCommands) {
  buildReal();
  const std::string connect = R"({"username":"boss","password":"Pass-word-1"})";
  // Good arguments reach the installed check and get a problem answer. The next call has an empty
  // name and gets EBADARGS though Jellyfin is still not installed, so arguments are judged first.
  EXPECT_EQ(call("apps.jellyfin.connect", connect), R"({"ok":false,"problem":"Jellyfin is not installed"})");
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"","password":"x"})"),
            "EBADARGS: args must be a Jellyfin name and password");
  install("jellyfin");
  // An unfinished first-run wizard makes connect create the administrator before it signs in,
  // which the answer reports as made_administrator.
  jf_.set([](ts::JellyfinStandin& s) { s.wizard = "false"; });
  EXPECT_EQ(call("apps.jellyfin.connect", connect), R"({"made_administrator":true,"ok":true})");
  const std::string path = dir_.File("media/jellyfin.json");
  EXPECT_EQ(modeOf(path), 0600u);
  mediaKey rec = loadRecord<mediaKey>(path);
  ASSERT_EQ(jf_.Keys().size(), 1u);
  EXPECT_EQ(rec.Key, jf_.Keys()[0].first);
  // The prefix and 24 hex digits, 30 characters in all. The id is kept in the record so that later
  // connections show Jellyfin the same device.
  EXPECT_TRUE(RE2::FullMatch(rec.DeviceID, "zevra-[0-9a-f]{24}")) << rec.DeviceID;
  EXPECT_TRUE(rec.SetUp);
  EXPECT_EQ(rec.ConnectedAs, "boss");
  EXPECT_EQ(rec.ConnectedBy, "alice");
  // Even the first request names the device, so the id has to exist before anything is sent.
  EXPECT_NE(jf_.Seen()[0].header.Get("Authorization").find("DeviceId=\"" + rec.DeviceID + "\""), std::string::npos);
  // Jellyfin went from not set up to set up, which is one change for the gate. The reconnect below
  // must leave this at 1.
  EXPECT_EQ(told_, 1);
  EXPECT_TRUE(addon<jellyfinAddon>("jellyfin")->ready());
  for (const char* line : {"apps: made Jellyfin's administrator boss, by alice",
                           "apps: connected to Jellyfin as boss, by alice",
                           "apps: Jellyfin has its administrator; its port opens to the local networks"}) {
    EXPECT_NE(logText().find(line), std::string::npos) << line;
  }
  // The Detail text is made from the raw arguments, which include the password, yet only the user
  // name may come through.
  EXPECT_EQ(reg_->Lookup("apps.jellyfin.connect")->Detail(json::Raw(connect)), "connected to Jellyfin as boss");

  // A reconnect replaces the key and revokes the old one; the mark stays
  // and the gate hears nothing new.
  const std::string old = rec.Key;
  EXPECT_EQ(call("apps.jellyfin.connect", connect), R"({"made_administrator":false,"ok":true})");
  rec = loadRecord<mediaKey>(path);
  EXPECT_NE(rec.Key, old);
  // One key again, not two: without the revoke, each reconnect would leave another working key in
  // Jellyfin.
  ASSERT_EQ(jf_.Keys().size(), 1u);
  EXPECT_EQ(jf_.Keys()[0].first, rec.Key);
  // The delete is the last request, after the new key was made. In the other order, a failure
  // while making the new key would leave the broker with none.
  EXPECT_EQ(jf_.Lines().back(), "DELETE /Auth/Keys/" + old);
  EXPECT_TRUE(rec.SetUp);
  EXPECT_EQ(told_, 1);

  // Three sessions, of which a and b have a NowPlayingItem and c is idle. That is why the effect
  // sentence below speaks of 2 things playing.
  jf_.set([](ts::JellyfinStandin& s) {
    s.sessions = R"([{"Id":"a","NowPlayingItem":{"Name":"x"}},{"Id":"b","NowPlayingItem":{"Name":"y"}},{"Id":"c"}])";
  });
  const std::string sessions = call("apps.jellyfin.sessions", "");
  // Only the start of the answer is compared: rfind with position 0 matches at the front or not at
  // all.
  EXPECT_EQ(sessions.rfind(R"({"connected":true,"sessions":[{"id":"a",)", 0), 0u) << sessions;
  EXPECT_EQ(module_->effect(Background()),
            "Jellyfin stops; its settings and your folders are kept, and 2 things playing on Jellyfin stop with it");

  // The session id becomes part of the request path, so a slash would change which address is
  // called. The second value is 65 characters long and is refused for its length.
  for (const std::string& bad : {std::string("a/b"), std::string(65, 'a')}) {
    EXPECT_EQ(call("apps.jellyfin.command", R"({"session":")" + bad + R"(","command":"pause"})"),
              "EBADARGS: args must name a session");
  }
  EXPECT_EQ(call("apps.jellyfin.command", R"({"session":"s-1","command":"rewind"})"),
            "EBADARGS: command is pause, resume or stop");
  // The verb's own words differ from Jellyfin's: resume is sent as Unpause.
  EXPECT_EQ(call("apps.jellyfin.command", R"({"session":"s-1","command":"resume"})"), R"({"ok":true})");
  EXPECT_EQ(jf_.Lines().back(), "POST /Sessions/s-1/Playing/Unpause");
  EXPECT_EQ(reg_->Lookup("apps.jellyfin.command")->Detail(json::Raw(R"({"session":"s-1","command":"stop"})")),
            "stop Jellyfin session s-1");

  // Keys and passwords appear in no line the broker writes.
  for (const auto& [key, app] : jf_.Keys()) EXPECT_EQ(everything().find(key), std::string::npos);
  EXPECT_EQ(everything().find(old), std::string::npos);
  EXPECT_EQ(everything().find("Pass-word-1"), std::string::npos);
  // The sessions answer goes back to the caller, so it is checked for the key separately from the
  // log and the tool commands.
  EXPECT_EQ(sessions.find(rec.Key), std::string::npos);
}

// Follows one record through a refused connect, a good one, a wizard reset, a disconnect while
// Jellyfin fails, and a purge. The steps build on each other, so their order matters.
TEST_F(AddonsTest, JellyfinRefusalsInfoDisconnectAndPurge) {
  buildReal();
  install("jellyfin");
  jf_.set([](ts::JellyfinStandin& s) { s.is_admin = false; });
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"ok":false,"problem":"admin is not an administrator in Jellyfin; making a key needs one"})");
  // The sign-in worked and only the administrator check failed, so the session it opened has to be
  // closed again.
  EXPECT_EQ(jf_.Lines().back(), "POST /Sessions/Logout");
  EXPECT_TRUE(loadRecord<mediaKey>(dir_.File("media/jellyfin.json")).Key.empty());
  EXPECT_EQ(call("apps.jellyfin.command", R"({"session":"s-1","command":"stop"})"),
            R"({"ok":false,"problem":"the zevra is not connected to Jellyfin"})");
  // Disconnecting without a key is no error. Sessions likewise answers with connected false and an
  // empty list, where a command reports a problem.
  EXPECT_EQ(call("apps.jellyfin.disconnect", ""), R"({"ok":true})");
  EXPECT_EQ(call("apps.jellyfin.sessions", ""), R"({"connected":false,"sessions":[]})");

  jf_.set([](ts::JellyfinStandin& s) { s.is_admin = true; });
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"made_administrator":false,"ok":true})");
  jellyfinAddon* jelly = addon<jellyfinAddon>("jellyfin");
  std::map<std::string, json::Value> info = jelly->info(Background());
  EXPECT_TRUE(info.at("answering").as_bool());
  EXPECT_TRUE(info.at("set_up").as_bool());
  EXPECT_EQ(info.at("connected_as").as_string(), "admin");
  // The gpu entry is left out altogether, not given as an empty text. The transcoding test shows
  // it for a unit made with a graphics device.
  EXPECT_FALSE(info.count("gpu"));

  // A Jellyfin reset to its wizard shuts its ports again, once.
  const int before = told_;
  jf_.set([](ts::JellyfinStandin& s) { s.wizard = "false"; });
  // Asked twice on purpose: the first look clears the mark, logs and tells the gate, and the
  // second finds it cleared already. Telling on each look would repeat the log line and the
  // firewall work.
  EXPECT_FALSE(jelly->info(Background()).at("set_up").as_bool());
  EXPECT_FALSE(jelly->info(Background()).at("set_up").as_bool());
  EXPECT_FALSE(jelly->ready());
  EXPECT_EQ(told_, before + 1);
  EXPECT_EQ(count(logText(), "apps: Jellyfin is not set up; its port stays shut until it is"), 1u);

  // Jellyfin down: the key is forgotten all the same, with the hint.
  const std::string device = loadRecord<mediaKey>(dir_.File("media/jellyfin.json")).DeviceID;
  jf_.Fail("DELETE", 503);
  // The arguments are ignored here. The answer is ok with a problem beside it, since the local key
  // is gone for certain while the one inside Jellyfin may live on and needs a person to delete it.
  EXPECT_EQ(call("apps.jellyfin.disconnect", R"({"any":"thing"})"),
            R"x({"ok":true,"problem":"the zevra forgot its key, and Jellyfin did not answer to delete it; delete the key )x"
            R"x(named Zevra in Jellyfin's dashboard (API Keys)"})x");
  mediaKey rec = loadRecord<mediaKey>(dir_.File("media/jellyfin.json"));
  EXPECT_TRUE(rec.Key.empty());
  EXPECT_TRUE(rec.ConnectedAs.empty());
  // A disconnect clears the key and the name but keeps the device id, so a later connect is the
  // same device to Jellyfin. Only the purge below makes deviceID() come up with another one.
  EXPECT_EQ(rec.DeviceID, device);
  EXPECT_NE(logText().find("apps: disconnected from Jellyfin, by alice"), std::string::npos);
  jf_.Fail("GET /System", 503);
  info = jelly->info(Background());
  EXPECT_FALSE(info.at("answering").as_bool());
  EXPECT_EQ(info.at("problem").as_string(), "Jellyfin is not answering; it may still be starting");
  jf_.Unfail();

  auto [said, err] = jelly->purge(Background());
  EXPECT_EQ(said, "the zevra's key for Jellyfin");
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(exists(dir_.File("media/jellyfin.json")));
  // With no file left to remove, the sentence is empty and there is still no error, so a purge can
  // be repeated.
  EXPECT_EQ(jelly->purge(Background()).first, "");
  EXPECT_NE(jelly->deviceID(), device);
}

TEST_F(AddonsTest, JellyfinHandsTranscodingToTheGraphicsChip) {
  buildReal();
  // The unit file is made with a graphics device and written straight into the units folder. That
  // file alone makes Jellyfin count as installed with a GPU, so no install job runs here.
  zevra::apps::UnitParams p;
  p.Podman = "/usr/bin/podman";
  p.DataRoot = "/var/lib/zevra/apps";
  p.Folders = {{"media", "/srv/media"}};
  p.GPU = zevra::apps::GPUDevice{"/dev/dri/renderD128", 44};
  Result<std::string> unit = zevra::apps::UnitFile(zevra::apps::Jellyfin(), p);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  ASSERT_TRUE(fs::WriteFile(dir_.File("units/zevra-jellyfin.service"), *unit, 0644).ok());
  // Big stands for the settings the add-on doesn't know. The whole document is read, changed in
  // one field and sent back, so a 15-digit number must return digit for digit and not rounded or
  // in exponent form.
  jf_.set([](ts::JellyfinStandin& s) { s.encoding = R"({"HardwareAccelerationType":"none","Big":123456789012345})"; });
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"made_administrator":false,"ok":true})");
  // The mark in the record is what tells a later connect that the hardware question is settled.
  EXPECT_EQ(loadRecord<mediaKey>(dir_.File("media/jellyfin.json")).Hardware, "vaapi");
  EXPECT_NE(jf_.Encoding().find(R"("HardwareAccelerationType":"vaapi")"), std::string::npos) << jf_.Encoding();
  EXPECT_NE(jf_.Encoding().find(R"("Big":123456789012345)"), std::string::npos);
  EXPECT_NE(logText().find("apps: Jellyfin transcodes on the graphics chip now (VA-API, /dev/dri/renderD128)"),
            std::string::npos);
  std::map<std::string, json::Value> info = addon<jellyfinAddon>("jellyfin")->info(Background());
  EXPECT_EQ(info.at("gpu").as_string(), "/dev/dri/renderD128");
  EXPECT_EQ(info.at("hardware").as_string(), "vaapi");

  // Settled once: a reconnect does not ask again, and keeps the mark.
  const size_t asked = count(*json::Marshal(jf_.Lines()), "/System/Configuration/encoding");
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"made_administrator":false,"ok":true})");
  // The same count as before the reconnect: the encoding settings were neither read nor written
  // again, so a choice the administrator makes in Jellyfin afterwards is left alone.
  EXPECT_EQ(count(*json::Marshal(jf_.Lines()), "/System/Configuration/encoding"), asked);
  EXPECT_EQ(loadRecord<mediaKey>(dir_.File("media/jellyfin.json")).Hardware, "vaapi");
}

// Another local account could hold an app's port before the app does. A password, key or claim
// code may be sent only when the kernel's socket table shows the app's own account listening
// there.
TEST_F(AddonsTest, ListenerCheckSendsNothingToAForeignPort) {
  buildReal([](AppsConfig& c) { c.CheckListener = true; });
  install("jellyfin");
  install("plex");
  install("syncthing");
  ASSERT_TRUE(fs::MkdirAll(dir_.File("data/syncthing/config"), 0755).ok());
  std::ofstream(dir_.File("data/syncthing/config/config.xml"))
      << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  // Writes a table with a single listening row, state 0A, in the kernel's column layout. Opening
  // the file truncates it, so each call replaces the row before.
  auto listening = [&](const std::string& port_hex, const std::string& uid) {
    std::ofstream(dir_.File("proc/net/tcp6"))
        << "  sl  local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
           "   0: 00000000000000000000000000000000:" << port_hex
        << " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   " << uid << "        0 2\n";
  };
  // Hexadecimal 1FA0 is 4096 + 3840 + 160 = 8096, Jellyfin's port. Its owner is uid 0 and not 990,
  // so connect names the stranger.
  listening("1FA0", "0");
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"ok":false,"problem":"port 8096 is held by another account (uid 0), not zevra-jellyfin; nothing was )"
            R"(sent to it"})");
  // Plex's port has no row at all, which is a different case from a foreign owner: the app may
  // simply not be up yet. Syncthing's port below is the same.
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})"),
            R"({"ok":false,"problem":"Plex is not listening yet; it may still be starting"})");
  EXPECT_EQ(call("apps.syncthing.account", R"({"user":"ann","password":"Secret-pass-1"})"),
            R"({"ok":false,"problem":"Syncthing is not listening yet; it may still be starting"})");
  EXPECT_FALSE(addon<syncthingAddon>("syncthing")->info(Background()).at("answering").as_bool());
  plex_.set([](ts::PlexStandin& s) { s.claimed = "1"; });
  EXPECT_FALSE(addon<plexAddon>("plex")->info(Background()).at("set_up").as_bool());
  EXPECT_TRUE(jf_.Seen().empty());
  EXPECT_TRUE(st_.Seen().empty());
  // The identity look carries no secret and may go out before the check. The claim request, which
  // holds the code, may not.
  for (const std::string& line : plex_.Lines()) EXPECT_EQ(line, "GET /identity");

  // The same port, now held by uid 990, which the account lookup gives for zevra-jellyfin. The
  // same call goes through.
  listening("1FA0", "990");
  EXPECT_EQ(call("apps.jellyfin.connect", R"({"username":"admin","password":"secret-pass"})"),
            R"({"made_administrator":false,"ok":true})");
}

TEST_F(AddonsTest, PlexClaim) {
  buildReal();
  install("plex");
  const std::string refused = "EBADARGS: args must be a claim code from https://plex.tv/claim (claim-...)";
  // In turn: too short after the prefix, a space inside, no code, and not an object. The last two
  // must end in the same sentence as a badly formed code.
  for (const char* bad : {R"({"code":"claim-abc"})", R"({"code":"claim-abcd efgh"})", R"({})", R"([])"}) {
    EXPECT_EQ(call("apps.plex.claim", bad), refused) << bad;
  }
  EXPECT_TRUE(plex_.Seen().empty());

  plex_.set([](ts::PlexStandin& s) { s.claim_status = 400; });
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})"),
            R"({"ok":false,"problem":"Plex refused the code (400): it may be used already, or older than four )"
            R"(minutes. Get a new one at https://plex.tv/claim and try again"})");
  EXPECT_FALSE(exists(dir_.File("state/plex.json")));

  // Plex answers 200 and stays unclaimed. The status alone is therefore no proof, and the add-on
  // looks at the identity again before it writes a record.
  plex_.set([](ts::PlexStandin& s) {
    s.claim_status = 200;
    s.claim_sticks = false;
  });
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})"),
            R"({"ok":false,"problem":"Plex took the code and still says it is not claimed; its log says why: )"
            R"(journalctl -u zevra-plex.service"})");

  plex_.set([](ts::PlexStandin& s) { s.claim_sticks = true; });
  const size_t before = plex_.Seen().size();
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abc_defgh-12"})"), R"({"ok":true})");
  std::vector<ts::AppRequest> seen = plex_.Seen();
  // Three requests for one claim: the identity, the claim itself, and another look afterwards that
  // shows whether it held.
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before].line(), "GET /identity");
  EXPECT_EQ(seen[before].header.Get("Accept"), "application/xml");
  EXPECT_EQ(seen[before + 1].line(), "POST /myplex/claim?token=claim-abc_defgh-12");
  plexRecord rec = loadRecord<plexRecord>(dir_.File("state/plex.json"));
  EXPECT_TRUE(rec.Claimed);
  EXPECT_EQ(rec.By, "alice");
  EXPECT_EQ(modeOf(dir_.File("state/plex.json")), 0600u);
  // One notice in all, so the two failed attempts above told the gate nothing.
  EXPECT_EQ(told_, 1);
  EXPECT_EQ(everything().find("claim-abc_defgh-12"), std::string::npos);
  EXPECT_EQ(reg_->Lookup("apps.plex.claim")->Detail(json::Raw(R"({"code":"claim-abc_defgh-12"})")),
            "linked Plex to a Plex account");

  // Already claimed: nothing is sent but the identity look.
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abc_defgh-12"})"), R"({"ok":true})");
  EXPECT_EQ(plex_.Lines().back(), "GET /identity");

  plexAddon* plex = addon<plexAddon>("plex");
  // Plex says unclaimed while the record says claimed. Info keeps set_up true and adds unclaimed
  // as a separate entry, unlike Jellyfin, whose wizard reset takes the mark away.
  plex_.set([](ts::PlexStandin& s) { s.claimed = "0"; });
  std::map<std::string, json::Value> info = plex->info(Background());
  EXPECT_TRUE(info.at("set_up").as_bool());
  EXPECT_TRUE(info.at("unclaimed").as_bool());
  EXPECT_EQ(info.at("version").as_string(), "1.40.0");

  EXPECT_EQ(plex->purge(Background()).first, "that Plex was linked to a Plex account");
  EXPECT_EQ(plex->purge(Background()).first, "");
  // After the purge there is no record, but Plex reports itself claimed. Info then writes a new
  // record, naming Plex itself as the one who did it, and the add-on is ready without a claim
  // through the broker.
  plex_.set([](ts::PlexStandin& s) { s.claimed = "true"; });
  info = plex->info(Background());
  EXPECT_TRUE(info.at("set_up").as_bool());
  EXPECT_EQ(loadRecord<plexRecord>(dir_.File("state/plex.json")).By, "Plex itself");
  EXPECT_TRUE(plex->ready());

  // A failing identity look ends the claim before the code is sent, and the answer names the
  // status.
  plex_.Fail("GET /identity", 503);
  EXPECT_EQ(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})"),
            R"({"ok":false,"problem":"Plex answered 503"})");
  EXPECT_FALSE(plex->info(Background()).at("answering").as_bool());
}

TEST_F(AddonsTest, SyncthingAccount) {
  buildReal();
  const std::string account = R"({"user":"ann","password":"Secret-pass-1"})";
  EXPECT_EQ(call("apps.syncthing.account", account), R"({"ok":false,"problem":"Syncthing is not installed"})");
  install("syncthing");
  // The empty object fails on the name first. The password in the next call has 9 characters, one
  // below the least allowed.
  EXPECT_EQ(call("apps.syncthing.account", "{}"), "EBADARGS: the name is letters, digits and . _ @ -, at most 64");
  EXPECT_EQ(call("apps.syncthing.account", R"({"user":"ann","password":"123456789"})"),
            "EBADARGS: the password is 10 to 256 characters");
  // The key comes from config.xml, which Syncthing writes at its first start. Until then there is
  // nothing to sign a request with, so none is sent.
  EXPECT_EQ(call("apps.syncthing.account", account),
            R"({"ok":false,"problem":"Syncthing has not written its settings yet; it may still be starting"})");
  EXPECT_TRUE(st_.Seen().empty());

  const std::string config = dir_.File("data/syncthing/config/config.xml");
  ASSERT_TRUE(fs::MkdirAll(dir_.File("data/syncthing/config"), 0755).ok());
  // A readable file with a stale key: the request goes out and Syncthing refuses it. That is a
  // passing state, so the sentence asks for another try and no record is written.
  std::ofstream(config) << "<configuration><gui><apikey>wrong</apikey></gui></configuration>";
  EXPECT_EQ(call("apps.syncthing.account", account),
            R"({"ok":false,"problem":"Syncthing refused its own key; it may have been changed -- try again in a )"
            R"(moment"})");
  EXPECT_FALSE(exists(dir_.File("state/syncthing.json")));

  // Line breaks and the spaces around the key are allowed. The header checked below holds it
  // trimmed, as st-key-1.
  std::ofstream(config) << "<configuration>\n <gui>\n  <apikey> st-key-1 </apikey>\n </gui>\n</configuration>";
  EXPECT_EQ(call("apps.syncthing.account", account), R"({"ok":true})");
  // Index 1, because the attempt with the wrong key left the request at index 0.
  const ts::AppRequest patch = st_.Seen()[1];
  EXPECT_EQ(patch.line(), "PATCH /rest/config/gui");
  EXPECT_EQ(patch.header.Get("X-API-Key"), "st-key-1");
  // The listen address travels in the same request as the name and password, so the web page is
  // never opened to other addresses without its account.
  EXPECT_EQ(patch.body, R"({"user":"ann","password":"Secret-pass-1","address":"0.0.0.0:8384"})");
  syncthingRecord rec = loadRecord<syncthingRecord>(dir_.File("state/syncthing.json"));
  EXPECT_TRUE(rec.SetUp);
  EXPECT_EQ(rec.User, "ann");
  EXPECT_EQ(rec.By, "alice");
  EXPECT_EQ(modeOf(dir_.File("state/syncthing.json")), 0600u);
  EXPECT_EQ(told_, 1);
  EXPECT_EQ(call("apps.syncthing.account", account), R"({"ok":true})");
  EXPECT_EQ(told_, 1) << "setting it again asks for no firewall change";
  EXPECT_EQ(everything().find("Secret-pass-1"), std::string::npos);
  EXPECT_EQ(everything().find("st-key-1"), std::string::npos);

  st_.set([](ts::SyncthingStandin& s) { s.hash = false; });
  EXPECT_EQ(call("apps.syncthing.account", account),
            R"({"ok":false,"problem":"Syncthing did not keep the name and password"})");

  // The app's own account can write its data folder: a link there is
  // never followed, and nothing is sent.
  std::ofstream(dir_.File("elsewhere.xml")) << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  // The link points to a well-formed file with the right key. Following it would make the call
  // succeed, so the refusal can only come from the link itself.
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("elsewhere.xml").c_str(), config.c_str()), 0);
  const size_t sent = st_.Seen().size();
  const std::string linked = call("apps.syncthing.account", account);
  EXPECT_EQ(linked.rfind(R"({"ok":false,"problem":"open config.xml: )", 0), 0u) << linked;
  EXPECT_EQ(st_.Seen().size(), sent);

  // Its password removed outside the zevra: the next look shuts the ports.
  ASSERT_EQ(::unlink(config.c_str()), 0);
  std::ofstream(config) << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  // The record still says set up, but Syncthing reports no password. Info goes by the app and
  // corrects the record, after which ready() is false.
  st_.set([](ts::SyncthingStandin& s) { s.password = ""; });
  syncthingAddon* sync = addon<syncthingAddon>("syncthing");
  std::map<std::string, json::Value> info = sync->info(Background());
  EXPECT_FALSE(info.at("set_up").as_bool());
  EXPECT_TRUE(info.at("answering").as_bool());
  EXPECT_FALSE(sync->ready());
  EXPECT_NE(logText().find("apps: Syncthing's web page has no password now; its ports are shut until it has"),
            std::string::npos);

  // Without an account there is no step, only the sentence to show, so an install is refused
  // before it starts.
  EXPECT_EQ(sync->installStep(std::nullopt, "alice").second, "choose a name and password for Syncthing's web page");
  EXPECT_EQ(sync->purge(Background()).first, "that Syncthing's password was set");
  EXPECT_EQ(sync->purge(Background()).first, "");
}

// installStep only prepares the work and keeps the account; run does it. The first run has no
// config.xml to read and gives up after the wait, and the same step succeeds once the file is
// there.
TEST_F(AddonsTest, SyncthingInstallStepRetriesUntilItsWait) {
  buildReal();
  install("syncthing");
  auto [step, problem] = addon<syncthingAddon>("syncthing")->installStep(appAccount{"ann", "Secret-pass-1"}, "alice");
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->text, "Setting the password of Syncthing's web page");
  auto [detail, failed] = step->run(Background());
  // The reason of the last try comes first, then what state the app is in and where to go on. The
  // app stays installed, because only its account failed.
  EXPECT_EQ(failed,
            "Syncthing has not written its settings yet; it may still be starting; Syncthing is installed with its "
            "ports shut -- set its password on the Self-hosted page");
  ASSERT_TRUE(fs::MkdirAll(dir_.File("data/syncthing/config"), 0755).ok());
  std::ofstream(dir_.File("data/syncthing/config/config.xml"))
      << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  auto [done, none] = step->run(Background());
  EXPECT_EQ(done, "set for ann");
  EXPECT_EQ(none, "");
}

// Quotes and backslashes are refused because the password is written between single quotes in the
// env file. For the length, "Aa1!" plus 125 letters makes 129 and is refused, while plus 124 makes
// 128, the most allowed. The space in "Pass word 1" counts as the sign, and "Passwordxx" is long
// enough with its 10 letters but has no digit or sign.
TEST_F(AddonsTest, TrekAccountChecks) {
  struct Case {
    std::string email, password, want;
  } cases[] = {
      {"ann@example.org", "Pass word 1", ""},
      {".ann@example.org", "Pass-word-1", "that is not an email address TREK takes"},
      {"ann", "Pass-word-1", "that is not an email address TREK takes"},
      {"ann@example.org", "Pass\"word-1", "the password may not have quotes, a backslash, or letters outside plain ASCII"},
      {"ann@example.org", "Pass'word-1", "the password may not have quotes, a backslash, or letters outside plain ASCII"},
      {"ann@example.org", "Pass\\word-1", "the password may not have quotes, a backslash, or letters outside plain ASCII"},
      {"ann@example.org", "Pass\xc3\xa9word-1", "the password may not have quotes, a backslash, or letters outside plain ASCII"},
      {"ann@example.org", "Aa1!" + std::string(125, 'x'), "the password is 10 to 128 characters"},
      {"ann@example.org", "Aa1!" + std::string(124, 'x'), ""},
      {"ann@example.org", "Passwordxx", "TREK wants a password with upper and lower case letters, a digit and a sign such as ! or #"},
  };
  for (const Case& c : cases) EXPECT_EQ(trekAccountProblem(c.email, c.password), c.want) << c.password;
}

TEST_F(AddonsTest, TrekInstallStep) {
  buildReal();
  const std::string env = dir_.File("state/trek.first.env");
  // TREK runs but reports itself unhealthy, so the account step of the install below waits in
  // vain.
  trek_.set([](ts::TrekStandin& s) { s.health_status = 503; });
  EXPECT_EQ(call("apps.install", R"({"id":"trek"})"),
            R"({"ok":false,"problem":"type an email and a password for TREK's first administrator"})");
  EXPECT_EQ(call("apps.install", R"({"id":"trek","account":{"user":"ann@example.org","password":"Passwordxx"}})"),
            R"({"ok":false,"problem":"TREK wants a password with upper and lower case letters, a digit and a sign )"
            R"(such as ! or #"})");
  // Both refusals come before anything is written: a password that fails the check must not reach
  // the disk.
  EXPECT_FALSE(exists(env));
  const std::string started =
      call("apps.install", R"({"id":"trek","account":{"user":"ann@example.org","password":"Pass word 1"}})");
  EXPECT_NE(started.find(R"({"text":"Making TREK's first administrator","state":"pending"})"), std::string::npos)
      << started;
  // The file is there as soon as the call answers, since TREK reads it at its first start and the
  // job may start TREK at once. Single quotes keep the space in the password.
  EXPECT_EQ(fileOr(env),
            "# The zevra's: TREK's first administrator, for its first start only.\n"
            "ADMIN_EMAIL='ann@example.org'\nADMIN_PASSWORD='Pass word 1'\n");
  EXPECT_EQ(modeOf(env), 0600u);
  install::Job job = finished();
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Problem,
            "TREK did not answer within 2s; it is installed with its port shut. Its first start may still be going on: "
            "look on the Self-hosted page in a while");
  EXPECT_TRUE(exists(env)) << "its first start may still need it";
  EXPECT_FALSE(exists(dir_.File("state/trek.json")));

  trekAddon* trek = addon<trekAddon>("trek");
  // TREK is healthy now and refuses the sign-in with 401, a clear no. The env file has had its use
  // and is removed, but no record is written, so the port stays shut.
  trek_.set([](ts::TrekStandin& s) {
    s.health_status = 200;
    s.login_status = 401;
  });
  auto [step, problem] = trek->installStep(appAccount{"ann@example.org", "Pass word 1"}, "alice");
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->run(Background()).second,
            "TREK started and does not take that email and password: it made its first administrator another way (its "
            "log says how: journalctl -u zevra-trek.service). Its port stays shut; remove TREK with its data and "
            "install it again");
  EXPECT_FALSE(exists(env));
  EXPECT_FALSE(exists(dir_.File("state/trek.json")));
  EXPECT_EQ(trek_.Seen().back().body, R"({"email":"ann@example.org","password":"Pass word 1"})");
  EXPECT_EQ(trek_.Seen().back().header.Get("Content-Type"), "application/json");

  // A 500 says neither yes nor no. The step succeeds with a remark in its detail, and the record
  // is written without the checked mark.
  trek_.set([](ts::TrekStandin& s) { s.login_status = 500; });
  // The step is prepared anew because the run before removed the env file, and preparing is what
  // writes it.
  std::tie(step, problem) = trek->installStep(appAccount{"ann@example.org", "Pass word 1"}, "alice");
  const int before = told_;
  EXPECT_EQ(step->run(Background()),
            std::make_pair(std::string("ann@example.org; TREK asks for a new password at the first sign-in (TREK's "
                                       "sign-in did not say whether it took it)"),
                           std::string()));
  EXPECT_FALSE(exists(env));
  EXPECT_EQ(fileOr(dir_.File("state/trek.json")).find("checked"), std::string::npos);
  EXPECT_TRUE(trek->ready());
  EXPECT_EQ(told_, before + 1);
  EXPECT_EQ(trek->info(Background()).at("user").as_string(), "ann@example.org");

  // A 200 settles it: the same detail without the remark, and the record carries both marks.
  trek_.set([](ts::TrekStandin& s) { s.login_status = 200; });
  std::tie(step, problem) = trek->installStep(appAccount{"ann@example.org", "Pass word 1"}, "alice");
  EXPECT_EQ(step->run(Background()).first, "ann@example.org; TREK asks for a new password at the first sign-in");
  trekRecord rec = loadRecord<trekRecord>(dir_.File("state/trek.json"));
  EXPECT_TRUE(rec.SetUp && rec.Checked);
  EXPECT_EQ(rec.By, "alice");
  EXPECT_EQ(modeOf(dir_.File("state/trek.json")), 0600u);
  EXPECT_EQ(everything().find("Pass word 1"), std::string::npos);

  // The env file is removed by purge even without a record.
  std::tie(step, problem) = trek->installStep(appAccount{"ann@example.org", "Pass word 1"}, "alice");
  // Here both files exist, and the sentence speaks of the record. In the second round only the env
  // file is left, so the sentence is empty while the file still has to go.
  EXPECT_EQ(trek->purge(Background()).first, "TREK's first administrator's email");
  EXPECT_FALSE(exists(env));
  std::tie(step, problem) = trek->installStep(appAccount{"ann@example.org", "Pass word 1"}, "alice");
  auto [said, err] = trek->purge(Background());
  EXPECT_EQ(said, "");
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(exists(env));
}

// Preparing TREK's install writes a file with a password before the job is accepted. Each way in
// which TREK then never starts must remove it, or the password would stay on disk with nothing to
// use it.
TEST_F(AddonsTest, TrekFileGoesWhenTheJobDoesNotStart) {
  buildReal();
  // Holds Jellyfin's install open so that the runner is busy when TREK's request arrives.
  ops_->hold = true;
  ASSERT_NE(call("apps.install", R"({"id":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(call("apps.install", R"({"id":"trek","account":{"user":"ann@example.org","password":"Pass word 1"}})"),
            R"({"ok":false,"problem":"Jellyfin is already being installed; wait for it to finish"})");
  EXPECT_FALSE(exists(dir_.File("state/trek.first.env")));
  ops_->release();
  finished();

  // Nor when the job fails before TREK could start with it.
  ops_->fail = "no install daemon here";
  ASSERT_NE(call("apps.install", R"({"id":"trek","account":{"user":"ann@example.org","password":"Pass word 1"}})")
                .find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(finished().Problem, "no install daemon here");
  EXPECT_FALSE(exists(dir_.File("state/trek.first.env")));
}

// Adds three disks: photos, which apps can write to, usb, whose file system keeps no owners, and
// cold, which is known but not mounted. Each unusable kind gets its own refusal.
class MovesTest : public AddonsTest {
 protected:
  void SetUp() override {
    AddonsTest::SetUp();
    ASSERT_TRUE(fs::MkdirAll(dir_.File("diskunits"), 0755).ok());
    ASSERT_TRUE(fs::MkdirAll(dir_.File("diskproc/self"), 0755).ok());
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"photos", "btrfs"}, {"usb", "exfat"}, {"cold", "ext4"}}) {
      // The disk id ends in the length of the name, so photos gets 6, usb 3 and cold 4. A further
      // disk needs a one-digit length not used yet, or its id would clash or be too long.
      std::ofstream(dir_.File("diskunits/" + zevra::nas::UnitName(name)))
          << zevra::nas::MountUnit(name, "/srv/" + name, "0123abcd-0000-4000-8000-00000000000" + std::to_string(name.size()),
                            type);
    }
    // Mounted or not is read from this table. It has no row for /srv/cold, so that disk has a unit
    // and is still reported as not mounted.
    std::ofstream(dir_.File("diskproc/self/mountinfo"))
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "36 22 8:17 / /srv/photos rw,relatime shared:2 - btrfs /dev/sdb1 rw\n"
           "37 22 8:33 / /srv/usb rw,relatime shared:3 - exfat /dev/sdc1 rw\n";
    buildReal([this](AppsConfig& c) {
      c.DiskUnits = dir_.File("diskunits");
      c.DiskProc = dir_.File("diskproc");
    });
  }
};

TEST_F(MovesTest, TargetsAndRefusals) {
  const std::vector<appDisk> disks = module_->nasDisks();
  ASSERT_EQ(disks.size(), 3u);
  // The list is sorted by name, not in the order the units were made. Writable follows from the
  // file system, so cold is writable though it isn't mounted.
  EXPECT_EQ(*json::Marshal(disks[0]), R"({"name":"cold","at":"/srv/cold","fstype":"ext4","writable":true,"mounted":false})");
  EXPECT_EQ(disks[1].Name, "photos");
  EXPECT_TRUE(disks[1].Mounted);
  EXPECT_FALSE(disks[2].Writable);
  EXPECT_EQ(catalogue().as_object().at("nas_disks").as_array().size(), 3u);

  // Disk names are lower case, so this is an argument error. The next call has the same bad disk
  // and an unknown folder, and the folder is what gets reported: it is checked first.
  EXPECT_EQ(call("apps.move", R"({"id":"jellyfin","folder":"media","disk":"Photos"})"),
            R"(EBADARGS: "Photos" is not a disk's name)");
  EXPECT_EQ(call("apps.move", R"({"id":"jellyfin","folder":"films","disk":"Photos"})"),
            R"(EBADARGS: Jellyfin has no folder "films")");
  EXPECT_EQ(call("apps.move", R"({"id":"kodi"})"), R"(EBADARGS: there is no app called "kodi")");
  EXPECT_EQ(call("apps.move", R"(["x"])"), "EBADARGS: args must name an app");
  EXPECT_EQ(call("apps.move", R"({"id":"jellyfin","disk":"photos"})"),
            R"({"ok":false,"problem":"Jellyfin is not installed"})");

  install("jellyfin");
  install("syncthing");
  // The targets are asked of the module directly, which gives the decision without starting a job.
  const App jelly = *zevra::apps::Get("jellyfin");
  const Installed in = module_->installed(jelly).second;
  // An empty folder means the app's own data, and an empty disk means back to this machine. The
  // media folder may go to exfat because Jellyfin only reads it, but its own data may not.
  struct Case {
    std::string folder, disk, target, problem;
  } cases[] = {
      {"media", "photos", "/srv/photos/media", ""},
      {"", "photos", "/srv/photos/zevra-apps/jellyfin", ""},
      {"media", "usb", "/srv/usb/media", ""},
      {"", "usb", "",
       "usb is exfat: apps read from such a disk and do not write to it (it keeps no owners or permissions), so "
       "Jellyfin's own data needs a btrfs or ext4 disk"},
      {"", "cold", "", "the disk cold is not mounted"},
      {"", "nope", "", "there is no disk called nope"},
      {"", "", "", "Jellyfin's own data is already there"},
      {"media", "", "", "Jellyfin's folder /srv/media is already there"},
  };
  for (const Case& c : cases) {
    const moveTarget t = module_->whereTo(c.folder, c.disk, jelly, in);
    EXPECT_EQ(t.problem, c.problem) << c.folder << " " << c.disk;
    // The target is compared only where a move is possible; with a problem, the sentence is what
    // counts.
    if (c.problem.empty()) {
      EXPECT_EQ(t.target, c.target);
    }
  }
  // The same disk that took Jellyfin's media folder is refused here, since Syncthing writes to its
  // folder.
  EXPECT_EQ(call("apps.move", R"({"id":"syncthing","folder":"sync","disk":"usb"})"),
            R"({"ok":false,"problem":"usb is exfat: apps read from such a disk and do not write to it (it keeps no )"
            R"(owners or permissions), so Syncthing's folder /srv/sync needs a btrfs or ext4 disk"})");

  // A unit written by hand whose header names version 1.0. The installed version is read from
  // there, and a move is refused until it matches the catalogue's 1.43.4.
  std::ofstream(dir_.File("units/zevra-plex.service"))
      << "# Written by the zevra\n# zevra-app: plex 1.0 images.invalid/x/plex:1.0\n\n";
  EXPECT_EQ(call("apps.move", R"({"id":"plex","disk":"photos"})"),
            R"({"ok":false,"problem":"Plex is 1.0; update it to 1.43.4 first, then move it"})");
  EXPECT_EQ(reg_->Lookup("apps.move")->Detail(json::Raw(R"({"id":"jellyfin","folder":"media","disk":"photos"})")),
            "moving Jellyfin's folder media to photos");
  EXPECT_EQ(reg_->Lookup("apps.move")->Detail(json::Raw(R"({"id":"jellyfin"})")),
            "moving Jellyfin's own data back to this machine");
}

TEST_F(MovesTest, MoveAndDropJobs) {
  install("jellyfin");
  const int before = told_;
  // Keeps the move running, so that the drop calls below meet a busy runner.
  ops_->hold = true;
  const std::string started = call("apps.move", R"({"id":"jellyfin","folder":"media","disk":"photos"})");
  EXPECT_NE(started.find(R"("steps":[{"text":"Moving Jellyfin's folder /srv/media to /srv/photos/media","state":)"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find(R"("action":"move")"), std::string::npos);
  // No such copy is on record, and that is said even though a job is running. Once the copy is
  // listed, the same call is refused for the running move instead, so the record is checked first.
  EXPECT_EQ(call("apps.drop", R"({"id":"jellyfin","path":"/srv/media"})"),
            R"({"ok":false,"problem":"/srv/media is not an old copy of Jellyfin the zevra kept"})");
  // Two kept copies of different apps. The drops go by this list, so only a path named here can be
  // removed.
  std::ofstream(dir_.File("data/old-copies.json"))
      << R"([{"app":"jellyfin","folder":"media","path":"/srv/media","moved_to":"/srv/photos/media","files":3,)"
         R"("bytes":2048,"at":"2026-12-16T10:00:00Z"},{"app":"plex","path":"/srv/plexold","moved_to":"/srv/x",)"
         R"("files":1,"bytes":1,"at":"2026-12-16T10:00:00Z"}])";
  EXPECT_EQ(call("apps.drop", R"({"id":"jellyfin","path":"/srv/media"})"),
            R"({"ok":false,"problem":"Jellyfin is already being moved; wait for it to finish"})");
  ops_->release();
  install::Job job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  EXPECT_EQ(job.Steps[0].Detail, "set up jellyfin");
  EXPECT_EQ(ops_->requests().back(), "move jellyfin folder=media to=/srv/photos/media");
  EXPECT_EQ(told_, before + 1) << "the gate is told after a move";

  // An empty id gives the copies of both apps, an app's id only its own.
  EXPECT_EQ(module_->oldCopies("").size(), 2u);
  EXPECT_EQ(module_->oldCopies("plex").size(), 1u);
  EXPECT_EQ(call("apps.drop", R"({"id":"jellyfin"})"), "EBADARGS: which old copy?");
  // The path is on the list but belongs to Plex. App and path must match together, or one app's
  // page could remove another's data.
  EXPECT_EQ(call("apps.drop", R"({"id":"jellyfin","path":"/srv/plexold"})"),
            R"({"ok":false,"problem":"/srv/plexold is not an old copy of Jellyfin the zevra kept"})");
  // Plex is not installed: its old copy still goes.
  ASSERT_NE(call("apps.drop", R"({"id":"plex","path":"/srv/plexold"})").find(R"("ok":true)"), std::string::npos);
  job = finished();
  EXPECT_EQ(job.Action, "drop");
  EXPECT_EQ(job.Steps[0].Text, "Removing the old copy at /srv/plexold");
  EXPECT_EQ(ops_->requests().back(), "drop plex path=/srv/plexold");
  EXPECT_EQ(told_, before + 1) << "a drop changes no unit";
  EXPECT_EQ(reg_->Lookup("apps.drop")->Detail(json::Raw(R"({"id":"plex","path":"/srv/plexold"})")),
            "removing Plex's old copy at /srv/plexold");

  // The runner now fails with this sentence, which must reach both the job's problem and the
  // step's detail unchanged.
  ops_->fail = "/srv/photos/media already has files in it; choose an empty place, or move them away first";
  ASSERT_NE(call("apps.move", R"({"id":"jellyfin","disk":"photos"})").find(R"("ok":true)"), std::string::npos);
  job = finished();
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Problem, ops_->fail);
  EXPECT_EQ(job.Steps[0].Detail, ops_->fail);
  // A failed move may already have touched the unit, so the gate is told then as well.
  EXPECT_EQ(told_, before + 2) << "and after a failed one";
}

// The addresses come back one to a line, in the file's order and with repeats kept. A keyword
// without an address is skipped, leading spaces are accepted and words after the address are
// dropped. "xnameserver" doesn't count, as the whole word has to match.
TEST(NameServers, Lines) {
  EXPECT_EQ(nameServers("# c\nsearch lan\noptions edns0\n"), "");
  EXPECT_EQ(nameServers("nameserver 10.0.0.1\nnameserver\nnameserver  fd00::1 x\n nameserver 10.0.0.1\n"
                        "xnameserver 1.2.3.4\n"),
            "10.0.0.1\nfd00::1\n10.0.0.1");
}

// Has TREK and Plex installed, both answering as active since 1700000000. The tests put the time
// of resolv.conf before or after that moment to say whether an app started with the old servers.
class DNSTest : public AddonsTest {
 protected:
  void SetUp() override {
    AddonsTest::SetUp();
    buildReal([this](AppsConfig& c) {
      c.ResolvConf = dir_.File("resolv.conf");
      c.Settled = &feed_;
    });
    install("trek");
    install("plex");
    // One tool answer to a line, with tabs between the command, its argument, the exit code and
    // the output.
    answer("systemctl\tis-active\t0\tactive\nsystemctl\tshow\t0\t@1700000000\n");
  }
  // The time is set after the text is written, because writing would move it to the present. It
  // decides whether an app started before the change.
  void resolv(const std::string& text, int64_t mtime) {
    std::ofstream(dir_.File("resolv.conf")) << text;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("resolv.conf").c_str(), times, 0), 0);
  }
  std::vector<server::Settlement> settled() { return feed_.since("", 0).items; }

  // Collects the notices of restarts, which the follower hands over through the Settled setting.
  server::settledFeed feed_{base::time::SystemClock().Now()};
  // What the follower remembers from one look to the next. A fresh one stands for a broker that
  // has just started.
  dnsFollow memory_;
};

TEST_F(DNSTest, RestartsWhatStartedBeforeTheChange) {
  // A stopped app has nothing to restart, and it isn't even asked about: the commands below name
  // only TREK.
  EXPECT_EQ(call("apps.stop", R"({"id":"plex"})"), R"({"ok":true})");
  clearTools();
  // The file is 100 seconds younger than TREK's start, so TREK still uses the servers from before.
  resolv("nameserver 10.0.0.1\nnameserver 10.0.0.2\n", 1700000100);
  EXPECT_EQ(module_->followDNS(Background(), memory_), std::vector<std::string>{"trek"});
  EXPECT_EQ(tools(),
            "systemctl is-active zevra-trek.service\n"
            "systemctl show --timestamp=unix -p ActiveEnterTimestamp --value zevra-trek.service\n"
            "systemctl try-restart zevra-trek.service\n");
  ASSERT_EQ(settled().size(), 1u);
  const server::Settlement s = settled()[0];
  EXPECT_EQ(s.subject, "apps");
  EXPECT_EQ(s.scope, "trek");
  EXPECT_EQ(s.outcome, "restarted");
  // The reason reads as a sentence for the administrator: the app by its display name and the
  // servers in file order.
  EXPECT_EQ(s.reason, "TREK restarted to use the network's name servers (10.0.0.1, 10.0.0.2)");
  EXPECT_EQ(s.actor, "the zevra");
  EXPECT_NE(logText().find("apps: restarted TREK for the machine's name servers (10.0.0.1, 10.0.0.2)"),
            std::string::npos);

  // The same servers, with other comments: one file read and nothing more.
  clearTools();
  // A newer file time with the same servers. The list is compared before the time matters, so
  // comments and rewrites restart nothing.
  resolv("# new\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", 1700000200);
  EXPECT_TRUE(module_->followDNS(Background(), memory_).empty());
  EXPECT_EQ(tools(), "");
  // Another order is a change, and now is the reference.
  resolv("nameserver 10.0.0.2\nnameserver 10.0.0.1\n", 1700000200);
  EXPECT_EQ(module_->followDNS(Background(), memory_), std::vector<std::string>{"trek"});
  EXPECT_EQ(settled().size(), 2u);

  // A gap without servers, then the same ones again: a change.
  resolv("search lan\n", 1700000300);
  EXPECT_TRUE(module_->followDNS(Background(), memory_).empty());
  resolv("nameserver 10.0.0.2\nnameserver 10.0.0.1\n", 1700000300);
  EXPECT_EQ(module_->followDNS(Background(), memory_), std::vector<std::string>{"trek"});
}

TEST_F(DNSTest, AtStartOnlyAppsStartedBeforeTheFileChanged) {
  // One second before the apps started, so they already read this file and need no restart. At
  // 1700000001, one second after, both do.
  resolv("nameserver 10.0.0.1\n", 1699999999);
  EXPECT_TRUE(module_->followDNS(Background(), memory_).empty());
  EXPECT_EQ(count(tools(), "try-restart"), 0u);
  EXPECT_TRUE(settled().empty());

  // A fresh memory is needed here: the one above has already noted this server and would see no
  // change.
  dnsFollow fresh;
  resolv("nameserver 10.0.0.1\n", 1700000001);
  EXPECT_EQ(module_->followDNS(Background(), fresh), (std::vector<std::string>{"plex", "trek"}));
  EXPECT_EQ(count(tools(), "try-restart"), 2u);

  // Not active, or start unknown: left for this change.
  dnsFollow third;
  answer("systemctl\tis-active\t3\tactivating\n");
  EXPECT_TRUE(module_->followDNS(Background(), third).empty());
  answer("systemctl\tis-active\t0\tactive\nsystemctl\tshow\t0\t\n");
  dnsFollow fourth;
  EXPECT_TRUE(module_->followDNS(Background(), fourth).empty());
  // The restart itself fails. The app is left out of the returned list and the log gets the tool's
  // own words.
  answer("systemctl\tis-active\t0\tactive\nsystemctl\tshow\t0\t@1700000000\nsystemctl\ttry-restart\t1\tno such unit\n");
  dnsFollow fifth;
  EXPECT_TRUE(module_->followDNS(Background(), fifth).empty());
  EXPECT_NE(logText().find("apps: Plex could not be restarted for the machine's name servers: systemctl try-restart "
                           "zevra-plex.service: no such unit"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace zevra::broker::apps
