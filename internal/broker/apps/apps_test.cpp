/*
 * Runs the apps verbs against a temporary tree and compares their exact replies. A fixture test
 * first calls build(), which fills in the registry, gate, installer and module pointer that the
 * later calls use. It then sends JSON through call(), waits in finished() when a verb starts a
 * background job, and checks what that left behind: the requests noted by the recorded install
 * daemon, the systemctl log, the state file and the module's log. Some tests reach past the verbs
 * to the gate's hooks or the module's own methods. The last two tests check free functions and
 * need no fixture.
 */
#include "internal/broker/apps/apps.h"

#include "internal/broker/apps/apps_testing.h"

namespace zevra::broker::apps {
namespace {

TEST_F(AppsTest, CatalogueOfferedAndInstalled) {
  // The folder configured here is what the "defaults" check on Plex below expects, in place of the
  // catalogue's own default.
  build([](AppsConfig& c) { c.Folders = {{"media", "/srv/films"}}; });
  json::Value cat = catalogue();
  const json::Object& o = cat.as_object();
  EXPECT_EQ(o.at("arch").as_string(), "amd64");
  std::vector<std::string> names;
  for (const json::Value& e : o.at("apps").as_array()) names.push_back(std::string(e.as_object().at("name").as_string()));
  // The comparison pins the order as well as the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"Jellyfin", "Plex", "Syncthing", "TREK"}));
  // The sizes come from the real disk under the test, so they are read back from the answer
  // itself; what is pinned is the key order and that one disk is listed, although the fixture's
  // mounts file has three lines.
  EXPECT_EQ(*json::Marshal(o.at("disks")), R"([{"mount":"/","device":"/dev/sda1","total":)" +
                                               std::to_string(o.at("disks").as_array()[0].as_object().at("total").as_int64()) +
                                               R"(,"avail":)" +
                                               std::to_string(o.at("disks").as_array()[0].as_object().at("avail").as_int64()) +
                                               "}]");
  // The key is left out until a job has run, rather than being present and null.
  EXPECT_FALSE(o.contains("job"));
  const json::Object plex = entryOf("plex").as_object();
  EXPECT_TRUE(plex.at("offered").as_bool());
  EXPECT_EQ(*json::Marshal(plex.at("defaults")), R"({"media":"/srv/films"})");
  EXPECT_FALSE(plex.contains("installed_version"));
  EXPECT_FALSE(plex.at("installed").as_bool());

  // Writes just the unit file. With no state record beside it, this shows what the catalogue
  // concludes from the unit alone.
  install("trek");
  json::Object trek = entryOf("trek").as_object();
  EXPECT_TRUE(trek.at("installed").as_bool());
  EXPECT_EQ(trek.at("installed_version").as_string(), "4.1.1");
  EXPECT_FALSE(trek.at("update").as_bool());
  EXPECT_TRUE(trek.at("on").as_bool());  // no state.json: on
  // This word comes from the is-active row that SetUp puts in the answer table.
  EXPECT_EQ(trek.at("unit").as_string(), "inactive");
  EXPECT_FALSE(trek.at("answering").as_bool());
  EXPECT_FALSE(trek.at("set_up").as_bool());  // first run, and no add-on yet
  EXPECT_EQ(trek.at("data_home").as_string(), dir_.File("data") + "/trek");
  // The gate finds the app by itself, because build() points it at the same unit folder.
  EXPECT_EQ(gate_->installedApps(), std::vector<std::string>{"trek"});

  // Jellyfin has its add-on; its record shows, and its set-up is the add-on's.
  install("jellyfin", {{"media", "/srv/zevra-test-absent"}});
  json::Object jelly = entryOf("jellyfin").as_object();
  EXPECT_EQ(*json::Marshal(jelly.at("addon_state")), R"({"key":"kept"})");
  EXPECT_EQ(*json::Marshal(jelly.at("folder_problems")), R"({"media":"/srv/zevra-test-absent does not exist"})");
  EXPECT_FALSE(trek.contains("folder_problems"));
  EXPECT_FALSE(jelly.at("set_up").as_bool());
  // Nothing is rebuilt between the two checks, so readiness has to be asked of the add-on again
  // for each catalogue.
  jellyfin_->is_ready = true;
  EXPECT_TRUE(entryOf("jellyfin").as_object().at("set_up").as_bool());
}

TEST_F(AppsTest, StartStopAndTheStateFile) {
  build();
  EXPECT_EQ(call("apps.start", R"({"id":"jellyfin"})"), R"({"ok":false,"problem":"Jellyfin is not installed"})");
  install("trek");
  EXPECT_EQ(call("apps.stop", R"({"id":"trek"})"), R"({"ok":true})");
  // Compares the whole log, so a second or differently ordered systemctl call would fail here too.
  EXPECT_EQ(tools(), "systemctl disable --now zevra-trek.service\n");
  const std::string state = *fs::ReadFile(dir_.File("state/state.json"));
  // The file ends at its closing brace, with no newline after it.
  EXPECT_EQ(state.back(), '}');
  EXPECT_NE(state.find("{\n  \"apps\": {\n    \"trek\": {\n      \"on\": false,\n      \"changed\": \""), std::string::npos)
      << state;
  // alice is the actor that call() puts in each request.
  EXPECT_NE(state.find("\"by\": \"alice\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("state/state.json").c_str(), &st), 0);
  // Owner read and write, nothing for group or others; the mask drops the file type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(entryOf("trek").as_object().at("on").as_bool());
  EXPECT_NE(logText().find("apps: TREK stopped, by alice"), std::string::npos);

  clearTools();
  // The row makes "systemctl enable" fail with this text. answer() overwrites the table, so the
  // is-active row from SetUp is gone from here on.
  answer("systemctl\tenable\t1\tFailed to enable unit: Unit file zevra-trek.service is masked.\n");
  // A failing tool is reported as the command line, a colon and the tool's own words, inside an
  // ordinary reply with ok false.
  EXPECT_EQ(call("apps.start", R"({"id":"trek"})"),
            R"({"ok":false,"problem":"systemctl enable --now zevra-trek.service: Failed to enable unit: Unit file )"
            R"(zevra-trek.service is masked."})");
  // Detail words the action from the raw arguments alone; the verb is not run for it.
  EXPECT_EQ(reg_->Lookup("apps.start")->Detail(json::Raw(R"({"id":"trek"})")), "starting TREK");
}

TEST_F(AppsTest, ArgumentsAndRefusals) {
  build();
  // Arguments that make no sense come back as a bare EBADARGS text, which call() returns from the
  // failed result. Requests that are well formed but refused, further down, come back as JSON with
  // ok false and a problem.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"(["trek"])", "EBADARGS: args must name an app"},
      {R"({"id":"kodi"})", "EBADARGS: there is no app called \"kodi\""},
      {R"({"id":"jellyfin","folders":{"films":"/srv/x"}})", "EBADARGS: Jellyfin has no folder \"films\""},
      {R"({"id":"jellyfin","folders":{"media":"/srv/a:b"}})",
       "EBADARGS: a folder with \":\" in its name cannot be used; rename it or choose another"},
      {R"({"id":"trek","account":{"user":"a b","password":"0123456789"}})",
       "EBADARGS: the name is letters, digits and . _ @ -, at most 64"},
      {R"({"id":"trek","account":{"user":"ab","password":"short"}})", "EBADARGS: the password is 10 to 256 characters"},
      {R"({"id":"trek","account":{"user":"ab","password":"0123456789\n"}})",
       "EBADARGS: the password cannot have a line break in it"},
  };
  for (const auto& [args, want] : bad) EXPECT_EQ(call("apps.install", args), want) << args;

  // The confirmation has to equal the id, trek, so the display name TREK does not count. The app
  // is not installed at this point either, which shows that the confirmation is checked first.
  EXPECT_EQ(call("apps.remove", R"({"id":"trek","confirm":"TREK"})"),
            R"({"ok":false,"problem":"type the app's name (trek) to remove it"})");
  install("trek");
  EXPECT_EQ(call("apps.install", R"({"id":"trek"})"), R"({"ok":false,"problem":"TREK is already installed"})");
  // The installed unit names the same version as the catalogue, 4.1.1, so there is nothing to move
  // to.
  EXPECT_EQ(call("apps.update", R"({"id":"trek"})"), R"({"ok":false,"problem":"TREK is already 4.1.1"})");
  EXPECT_EQ(call("apps.update", R"({"id":"plex"})"), R"({"ok":false,"problem":"Plex is not installed"})");
  // An empty request is turned down before any job starts; without folders there would be nothing
  // to change.
  EXPECT_EQ(call("apps.folders", R"({"id":"trek"})"), R"({"ok":false,"problem":"say which folder to change"})");
  EXPECT_EQ(reg_->Lookup("apps.folders")->Detail(json::Raw(R"({"id":"jellyfin","folders":{"media":"/srv/media"}})")),
            "moving Jellyfin to /srv/media");
  EXPECT_EQ(reg_->Lookup("apps.remove")->Detail(json::Raw(R"({"id":"trek","purge":true})")), "removing TREK and its data");

  // A second build() on the same tree swaps in a new registry, gate and installer. The
  // architecture is the only setting that differs, so the refusal comes from it.
  build([](AppsConfig& c) { c.Arch = "arm64"; });
  EXPECT_EQ(call("apps.install", R"({"id":"plex"})"),
            R"({"ok":false,"problem":"Plex 1.43.4 has not been certified on this kind of machine (arm64), so it is )"
            R"(not offered here"})");
}

// With the reports carried in this build, which are placeholders, no app is
// offered, each says why, and an install is refused before the install
// daemon is asked for anything.
TEST_F(AppsTest, CarriedPlaceholdersOfferNothing) {
  // Drops the test catalogue that SetUp loaded. It has to come before build(), so that the module
  // is made with the carried reports in place.
  ASSERT_TRUE(zevra::apps::LoadInstead({}).ok());
  build();
  const json::Value cat = catalogue();
  for (const json::Value& e : cat.as_object().at("apps").as_array()) {
    const json::Object& o = e.as_object();
    EXPECT_FALSE(o.at("offered").as_bool()) << o.at("id").as_string();
    EXPECT_FALSE(o.contains("certified"));
    EXPECT_EQ(o.at("not_offered").as_string(), "no certified image for this machine in this build");
  }
  EXPECT_EQ(call("apps.install", R"({"id":"trek"})"),
            R"({"ok":false,"problem":"TREK 4.1.1 has not been certified on this kind of machine (amd64), so it is )"
            R"(not offered here"})");
  EXPECT_TRUE(ops_->requests().empty());
  // The refusal also comes before a job exists, so the catalogue would have no failed job to show.
  EXPECT_FALSE(installer_->Current().has_value());
}

TEST_F(AppsTest, InstallJob) {
  build();
  // Set before the verb is called, so the operation cannot slip past the hold; the checks below
  // depend on the job still being under way.
  ops_->hold = true;
  const std::string started = call("apps.install", R"({"id":"jellyfin","folders":{"media":"/srv/films"}})");
  EXPECT_NE(started.find(R"(,"ok":true})"), std::string::npos) << started;
  // The reply is a picture of the job as it was queued: both steps are listed and neither has
  // begun.
  EXPECT_NE(started.find(R"("steps":[{"text":"Downloading and setting up Jellyfin 12.1","state":"pending"},)"
                         R"({"text":"Starting Jellyfin","state":"pending"}])"),
            std::string::npos)
      << started;
  // The runner's one job at a time, and no start while it runs.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !ops_->requests().empty(); }));
  // Puts a unit in place by hand while the operation is held. Without it the start would be
  // refused as "not installed", and the refusal for the running job would go untested.
  install("jellyfin");
  EXPECT_EQ(call("apps.start", R"({"id":"jellyfin"})"),
            R"({"ok":false,"problem":"Jellyfin is being installed; wait for it to finish"})");
  // The version check is answered ahead of the running job: the unit is at 12.1 already, so that
  // is the reason given.
  EXPECT_EQ(call("apps.update", R"({"id":"jellyfin"})"),
            R"({"ok":false,"problem":"Jellyfin is already 12.1"})");
  ::unlink(dir_.File("units/zevra-jellyfin.service").c_str());
  // The hand-written unit is deleted before the hold ends, so the one present afterwards is the
  // operation's own work.
  ops_->release();
  install::Job job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  EXPECT_EQ(job.App, "jellyfin");
  EXPECT_EQ(job.By, "alice");
  ASSERT_EQ(job.Steps.size(), 2u);
  // The operation's final text replaces the progress line "Downloading jellyfin" that it sent
  // earlier.
  EXPECT_EQ(job.Steps[0].Detail, "set up jellyfin");
  EXPECT_EQ(job.Steps[1].State, "done");
  // One request in all: neither the refused start nor the refused update reached the install
  // daemon.
  EXPECT_EQ(ops_->requests(), std::vector<std::string>{"setup jellyfin media=/srv/films"});
  EXPECT_EQ(tools(), "systemctl enable --now zevra-jellyfin.service\n");
  // The catalogue keeps the finished job.
  EXPECT_EQ(catalogue().as_object().at("job").as_object().at("state").as_string(), "done");

  // Removed: the record goes with the unit.
  EXPECT_NE(call("apps.remove", R"({"id":"jellyfin","confirm":"jellyfin","purge":true})").find(R"("ok":true)"),
            std::string::npos);
  job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  // With purge, a step that forgets the zevra's own record of the app comes before the removal.
  // Without purge the removal is the only step, as a later test shows.
  ASSERT_EQ(job.Steps.size(), 2u);
  EXPECT_EQ(job.Steps[0].Text, "Forgetting what the zevra keeps of Jellyfin");
  EXPECT_EQ(ops_->requests().back(), "remove jellyfin purge");
  // The app's entry is erased, not set to off, while the file itself stays with an empty list.
  EXPECT_EQ(fs::ReadFile(dir_.File("state/state.json")).value_or(""), "{\n  \"apps\": {}\n}");
}

TEST_F(AppsTest, UpdateThenNewFolders) {
  build();
  // A unit's header comments are where the module reads the installed version and folders from, so
  // these lines are enough to pose as an install at 10.9 while the catalogue offers 12.1.
  std::ofstream(dir_.File("units/zevra-jellyfin.service"))
      << "# Written by the zevra\n# zevra-app: jellyfin 10.9 images.invalid/x/jellyfin:10.9\n"
         "# zevra-folder: media /srv/old\n\n";
  // Changing folders runs the same "setup" as an update does, and that writes the catalogue's
  // version. The version therefore has to match first, or moving a folder would also upgrade the
  // app.
  EXPECT_EQ(call("apps.folders", R"({"id":"jellyfin","folders":{"media":"/srv/new"}})"),
            R"({"ok":false,"problem":"Jellyfin is 10.9; update it to 12.1 first, then change its folders"})");
  EXPECT_EQ(entryOf("jellyfin").as_object().at("update").as_bool(), true);
  ASSERT_NE(call("apps.update", R"({"id":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  install::Job job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  EXPECT_EQ(job.Steps[0].Text, "Downloading Jellyfin 12.1 and moving to it");
  // An update sends "keep" and no folders, leaving it to the install daemon to carry over those in
  // the present unit.
  EXPECT_EQ(ops_->requests().back(), "setup jellyfin keep");
  EXPECT_EQ(entryOf("jellyfin").as_object().at("update").as_bool(), false);
  // The old folder has survived the rewrite of the unit.
  EXPECT_EQ(*json::Marshal(entryOf("jellyfin").as_object().at("folders_now")), R"({"media":"/srv/old"})");

  ASSERT_NE(call("apps.folders", R"({"id":"jellyfin","folders":{"media":"/srv/new"}})").find(R"("ok":true)"),
            std::string::npos);
  job = finished();
  EXPECT_EQ(job.Action, "folders");
  EXPECT_EQ(job.Steps[0].Text, "Moving Jellyfin to /srv/new");
  // A folder change names the folders and does not say "keep", since keeping would bring back
  // /srv/old.
  EXPECT_EQ(ops_->requests().back(), "setup jellyfin media=/srv/new");
}

TEST_F(AppsTest, InstallWhileSelfHostedIsOffAndFailures) {
  build();
  switchApps(false);
  // Clears whatever switching off may have logged, so that the empty log checked below speaks for
  // the install alone.
  clearTools();
  ASSERT_NE(call("apps.install", R"({"id":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  install::Job job = finished();
  EXPECT_EQ(job.State, "done");
  // The job still counts as done. A skipped start is not a failure, because the switch decides
  // when apps run.
  EXPECT_EQ(job.Steps[1].State, "skipped");
  EXPECT_EQ(job.Steps[1].Detail, "Self-hosted is off; Jellyfin starts when Self-hosted is switched on");
  EXPECT_EQ(tools(), "");
  // The app is recorded as on although it was not started; this is what lets a later switch-on
  // start it.
  EXPECT_NE(fs::ReadFile(dir_.File("state/state.json")).value_or("").find("\"on\": true"), std::string::npos);

  // No job is running here, which matters because the recorded daemon reads this text without a
  // lock.
  ops_->fail = "jellyfin is there and the zevra did not write it; nothing was removed";
  ASSERT_NE(call("apps.remove", R"({"id":"jellyfin","confirm":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  job = finished();
  EXPECT_EQ(job.State, "failed");
  // The daemon's words reach the job unchanged, with nothing put in front of them.
  EXPECT_EQ(job.Problem, ops_->fail);
  EXPECT_EQ(job.Steps[0].State, "failed");
  // The unit is still there, so is its record.
  EXPECT_NE(fs::ReadFile(dir_.File("state/state.json")).value_or("").find("jellyfin"), std::string::npos);
}

// The unit is gone, but the record of it cannot be written: the removal
// step itself says so, not only the job.
TEST_F(AppsTest, ARemovalWhoseRecordCannotBeWrittenFailsItsStep) {
  build();
  ASSERT_NE(call("apps.install", R"({"id":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  // The install has to finish first, so that there is a record for the removal to erase.
  ASSERT_EQ(finished().State, "done");
  // A folder where the state file's temporary goes makes every write of it fail.
  ASSERT_TRUE(fs::MkdirAll(dir_.File("state/.state.json.tmp/x"), 0755).ok());
  ASSERT_NE(call("apps.remove", R"({"id":"jellyfin","confirm":"jellyfin"})").find(R"("ok":true)"), std::string::npos);
  const install::Job job = finished();
  EXPECT_EQ(job.State, "failed");
  EXPECT_FALSE(job.Problem.empty());
  // A removal without purge has this one step, so the failed write has no other step to be charged
  // to.
  ASSERT_EQ(job.Steps.size(), 1u);
  EXPECT_EQ(job.Steps[0].State, "failed");
  EXPECT_EQ(job.Steps[0].Detail, job.Problem);
}

TEST_F(AppsTest, Hooks) {
  build();
  modgate::ModuleHooks h = gate_->hooksOf("apps");
  ASSERT_TRUE(h.Effect && h.Disable && h.Enable && h.CanRemove && h.Purge && h.Ports && h.Quiet);
  // These hooks are optional and the module leaves them empty; filling one in later means changing
  // this line as well.
  EXPECT_FALSE(h.CheckDisable || h.EnableFirst || h.Notice || h.KeepSwitch);
  EXPECT_EQ(h.CanRemove(), "");
  EXPECT_EQ(h.Effect(Background()), "");
  install("trek");
  install("jellyfin");
  install("plex");
  // Plex stays installed but is recorded as off. The hooks below differ in whether that matters to
  // them.
  EXPECT_EQ(call("apps.stop", R"({"id":"plex"})"), R"({"ok":true})");
  clearTools();

  // Being installed is what counts here, so Plex is named although it is off.
  EXPECT_EQ(h.CanRemove(), "Jellyfin, Plex and TREK is installed; remove it on the Self-hosted page first");
  jellyfin_->said_effect = "2 things playing on Jellyfin stop with it";
  // Only apps that are on have something to stop, so Plex is left out; the add-on's own sentence
  // is joined on at the end.
  EXPECT_EQ(h.Effect(Background()),
            "Jellyfin and TREK stop; their settings and your folders are kept, and 2 things playing on Jellyfin stop "
            "with it");

  ASSERT_TRUE(h.Disable(Background()).ok());
  // Disable goes through the installed apps without regard to the record, so Plex gets its command
  // too.
  EXPECT_EQ(tools(), "systemctl disable --now zevra-jellyfin.service\nsystemctl disable --now zevra-plex.service\n"
                     "systemctl disable --now zevra-trek.service\n");
  clearTools();
  EXPECT_EQ(h.Enable(Background()), "");
  // Enable follows the record. Plex stays down, and the other two come back because Disable did
  // not mark them as off.
  EXPECT_EQ(tools(), "systemctl enable --now zevra-jellyfin.service\nsystemctl enable --now zevra-trek.service\n");
  answer("systemctl\tenable\t1\tno\n");
  // A failed start does not end the round: both apps are tried and their problems are joined with
  // "; ".
  EXPECT_EQ(h.Enable(Background()),
            "systemctl enable --now zevra-jellyfin.service: no; systemctl enable --now zevra-trek.service: no");
  answer("systemctl\tdisable\t1\tbusy\n");
  // Disable returns an error that names the first app alone, unlike Enable, which returns a text
  // with every problem.
  EXPECT_EQ(h.Disable(Background()).message(), "systemctl disable --now zevra-jellyfin.service: busy");

  // Ports: first-run apps open only once their add-on is ready; Plex is off.
  EXPECT_TRUE(h.Ports().empty());
  jellyfin_->is_ready = true;
  std::vector<modgate::HostService> ports = h.Ports();
  // Both belong to Jellyfin. TREK is installed and on, but it has no add-on that could report it
  // ready, so its port stays closed.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Name, "Jellyfin Its web page and apps");
  EXPECT_EQ(ports[0].Port, "8096");
  EXPECT_EQ(ports[1].Proto, "udp");
  EXPECT_EQ(ports[1].Module, "apps");

  // Quiet: Plex keeps off multicast although it is off.
  std::vector<modgate::HostQuiet> quiet = h.Quiet();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].Name, "Plex");
  // The account number is the one the fixture's LookupUID gives for zevra-plex.
  EXPECT_EQ(quiet[0].UID, "992");

  jellyfin_->purged = "the zevra's key for Jellyfin";
  auto [said, err] = h.Purge(Background());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(said, "the zevra's key for Jellyfin; which apps were on");
  // Purging again is not an error and gives the same text, so a caller may repeat it.
  auto [again, err2] = h.Purge(Background());
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(again, "the zevra's key for Jellyfin; which apps were on");
}

TEST_F(AppsTest, UnitFollowUp) {
  build();
  for (const char* id : {"trek", "syncthing"}) {
    // Each header carries the catalogue's present version and image, but the body stops at an
    // empty [Unit]. The release is therefore current while the text differs from what would be
    // written now, which is the case being tested.
    const zevra::apps::App a = *zevra::apps::Get(id);
    // The folder line is needed because the follow-up runs "setup" with keep, which takes the
    // folders from this file.
    std::string folder = a.Folders.empty() ? "" : "# zevra-folder: " + a.Folders[0].ID + " " + a.Folders[0].Default + "\n";
    std::ofstream(dir_.File("units/zevra-" + a.ID + ".service"))
        << "# Written by the zevra (the Apps module, zevra-installd).\n# zevra-app: " << a.ID << " " << a.Version
        << " " << a.Ref() << "\n"
        << folder << "\n[Unit]\n";
  }
  // An app at an older release is left to its update.
  std::ofstream(dir_.File("units/zevra-plex.service"))
      << "# Written by the zevra\n# zevra-app: plex 1.0 images.invalid/x/plex:1.0\n\n";
  std::vector<behindApp> behind = module_->unitsBehind();
  // Syncthing comes first although TREK's unit was written first, so the order is not that of
  // writing.
  ASSERT_EQ(behind.size(), 2u);
  EXPECT_EQ(behind[0].step, "Running Syncthing without its image's own health check");
  EXPECT_EQ(behind[1].action, "unit");
  module_->followUnits(Background());
  // Both requests are there as soon as followUnits returns. It waits for each job itself, so the
  // test needs no finished() here.
  EXPECT_EQ(ops_->requests(), (std::vector<std::string>{"setup syncthing keep", "setup trek keep"}));
  install::Job last = *installer_->Current();
  // With no person asking, the job carries the program's own name as its actor.
  EXPECT_EQ(last.By, "the zevra");
  EXPECT_EQ(last.State, "done");
  EXPECT_NE(logText().find("apps: Syncthing's unit is as this zevra writes it now"), std::string::npos);
  EXPECT_NE(logText().find("apps: TREK's unit is as this zevra writes it now"), std::string::npos);
  // The rewritten units now match, so another round would find nothing to do.
  EXPECT_TRUE(module_->unitsBehind().empty());
}

TEST_F(AppsTest, ListenerAndOwners) {
  build();
  // Port 0BB8 is hexadecimal for 3000 (11 * 256 + 184). Neither row may count: the first is in
  // state 06 and not 0A, which is listening, and the second is listening but ends before its uid
  // column.
  std::ofstream(dir_.File("proc/net/tcp"))
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 00000000:0BB8 00000000:0000 06 00000000:00000000 00:00000000 00000000   0        0 1\n"
         "   1: 0100007F:0BB8 00000000:0000 0A\n";
  // The IPv6 table holds the one complete listening row, owned by uid 993, which LookupUID gives
  // for zevra-trek.
  std::ofstream(dir_.File("proc/net/tcp6"))
      << "  sl  local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000   993        0 2\n";
  const zevra::apps::App trek = *zevra::apps::Get("trek");
  EXPECT_EQ(listenOwners(dir_.File("proc"), 3000), std::vector<std::string>{"993"});
  EXPECT_EQ(module_->listener(3000, trek), "");
  // No row has port 3001 (0BB9), and a port without an owner is reported as an app still starting.
  EXPECT_EQ(module_->listener(3001, trek), "TREK is not listening yet; it may still be starting");
  // Adds a listener owned by uid 0 on the same port, so 3000 now has two owners, 993 and 0.
  std::ofstream(dir_.File("proc/net/tcp"), std::ios::app)
      << "   2: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3\n";
  // One foreign owner is enough to refuse, even with the app's own account listening beside it.
  EXPECT_EQ(module_->listener(3000, trek),
            "port 3000 is held by another account (uid 0), not zevra-trek; nothing was sent to it");
  // LookupUID knows no such account. The failed lookup is reported instead of being taken as a
  // match.
  EXPECT_EQ(module_->listener(3000, *zevra::apps::Get("syncthing")),
            "Syncthing's account, zevra-syncthing, could not be found: user: unknown user zevra-syncthing");
  EXPECT_EQ(module_->url(trek), "http://127.0.0.1:3000");
}

TEST_F(AppsTest, URLsTurnTheListenerCheckOff) {
  build([](AppsConfig& c) {
    c.URLs = {{"jellyfin", "http://10.0.0.5:8096//"}};
    c.CheckListener = false;
  });
  // Both trailing slashes are cut, so a path beginning with "/" can be appended without doubling
  // it.
  EXPECT_EQ(module_->url(*zevra::apps::Get("jellyfin")), "http://10.0.0.5:8096");
  // An empty answer means no objection. No socket table was written in this test, so with the
  // check on, port 1 would have been reported as not listening.
  EXPECT_EQ(module_->listener(1, *zevra::apps::Get("trek")), "");
}

TEST(FolderProblem, Table) {
  testsupport::TempDir dir("folder-problem");
  const zevra::apps::App sync = *zevra::apps::Get("syncthing");
  const zevra::apps::App jelly = *zevra::apps::Get("jellyfin");
  // Gives every account the uid 12345, so folders made by the user running the test count as
  // belonging to somebody else.
  auto lookup = [](const std::string&) -> Result<std::string> { return std::string("12345"); };
  // mkdir's mode is cut down by the umask, so chmod sets it again exactly. The temporary folder is
  // opened to 0755 as well, because the folders above are checked too.
  auto mk = [&](const std::string& name, mode_t mode) {
    const std::string p = dir.File(name);
    ::mkdir(p.c_str(), mode);
    ::chmod(p.c_str(), mode);
    return p;
  };
  ::chmod(dir.Path().c_str(), 0755);
  std::ofstream(dir.File("file")) << "x";
  EXPECT_EQ(folderProblem(dir.File("gone"), sync, sync.Folders[0], lookup), dir.File("gone") + " does not exist");
  EXPECT_EQ(folderProblem(dir.File("file"), sync, sync.Folders[0], lookup), dir.File("file") + " is not a folder");
  // Mode 0750 gives others no search permission. The inner folder's own mode then does not matter,
  // and the message names the parent, which is where the fix belongs.
  const std::string closed = mk("closed", 0750);
  const std::string inner = closed + "/inner";
  ::mkdir(inner.c_str(), 0777);
  EXPECT_EQ(folderProblem(inner, sync, sync.Folders[0], lookup),
            closed + ", above the folder, cannot be entered by others; Syncthing runs as zevra-syncthing, so it "
                     "cannot reach the folder -- allow it (chmod o+x " + closed + ")");
  // At 0755 others can enter and read but not write. That is not enough for this app, which has to
  // change what is in the folder.
  const std::string rootish = mk("rootish", 0755);
  EXPECT_EQ(folderProblem(rootish, sync, sync.Folders[0], lookup),
            rootish + " is not Syncthing's: it runs as zevra-syncthing, so it cannot change what is there -- make it "
                      "theirs (chown -R zevra-syncthing: " + rootish + ")");
  // Write permission for others is enough; the folder need not belong to the app's account.
  EXPECT_EQ(folderProblem(mk("open", 0777), sync, sync.Folders[0], lookup), "");
  // This app is asked for reading only, so the complaint and the remedy concern o+rx and not
  // ownership.
  const std::string shut = mk("shut", 0750);
  EXPECT_EQ(folderProblem(shut, jelly, jelly.Folders[0], lookup),
            shut + " can only be read by its owner and group; Jellyfin runs as zevra-jellyfin, so it sees nothing "
                   "there -- make it readable by everyone (chmod o+rx)");
  auto nobody = [](const std::string&) -> Result<std::string> { return Error::New("unknown"); };
  // The same folder was a problem above. When the account cannot be looked up there is nobody to
  // judge it for, so no problem is reported.
  EXPECT_EQ(folderProblem(rootish, sync, sync.Folders[0], nobody), "");
}

TEST(Words, JoinAndFolderWordsAndAccounts) {
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"A"}), "A");
  EXPECT_EQ(joinAnd({"A", "B"}), "A and B");
  EXPECT_EQ(joinAnd({"A", "B", "C"}), "A, B and C");
  // Sorted by path and not by key: x holds /srv/b yet comes second. The leading space lets the
  // words follow a command directly, and an empty map adds nothing.
  EXPECT_EQ(folderWords({{"x", "/srv/b"}, {"y", "/srv/a"}}), " /srv/a, /srv/b");
  EXPECT_EQ(folderWords({}), "");
  struct Case {
    std::string user, password, want;
  };
  // Each limit is tried on both sides: 64 and 65 for the name, 9 and 10, then 256 and 257 for the
  // password. The NUL case gives its length because the text would otherwise end at the NUL, and
  // its literal is split so that the digits after \0 are not read as part of the escape.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), std::string(10, 'p'), ""},
      {std::string(65, 'a'), std::string(10, 'p'), "the name is letters, digits and . _ @ -, at most 64"},
      {"a.b_c@d-e", std::string(256, 'p'), ""},
      {"ab", std::string(257, 'p'), "the password is 10 to 256 characters"},
      {"ab", std::string(9, 'p'), "the password is 10 to 256 characters"},
      {"ab", "0123456789\r", "the password cannot have a line break in it"},
      {"ab", std::string("01234\0" "6789", 10), "the password cannot have a line break in it"},
  };
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  for (const Case& c : cases) EXPECT_EQ((appAccount{c.user, c.password}.check()), c.want) << c.user;
}

}  // namespace
}  // namespace zevra::broker::apps
