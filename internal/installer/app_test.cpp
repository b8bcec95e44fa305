/*
 * Runs the app jobs against a temporary tree that holds their unit files, mounts, accounts and
 * shares, with recording tools in place of podman, systemctl, useradd and userdel. The fixture
 * AppJobs builds the tree and writes tool calls and progress lines into one log, so a test can
 * check the order of the steps as well as the files left behind. What the tools answer comes from
 * a table, which has to be written before the job it is meant for. AppMoves starts from an
 * installed app instead. The fixture's tests need root, a writable /srv and ZEVRA_SOURCE_DIR, and
 * are skipped otherwise; the first few tests check requests and settings alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/context/context.h"
#include "internal/installer/jobtree_test.h"
#include "internal/installer/local.h"
#include "internal/installer/tree.h"
#include "internal/nas/disks.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

// Each case is a request with the exact message it must get, "" for one that is accepted. The
// requests go to Check directly and so meet the real catalogue, which has to hold syncthing with a
// folder "sync".
TEST(AppRequest, Check) {
  struct Case {
    AppRequest r;
    const char* problem;
  };
  // Moves come both with and without a Folder because Check judges them differently: with one, the
  // target is a library folder; without one, its last part has to be the app's ID. That is why
  // "/srv/big/sync" passes for the folder while the data needs ".../syncthing".
  const Case cases[] = {
      {{.Op = "setup", .App = "nosuch"}, "there is no application called \"nosuch\""},
      {{.Op = "setup", .App = "syncthing"}, ""},
      {{.Op = "setup", .App = "syncthing", .Folders = {{"sync", "/srv/sync"}}}, ""},
      {{.Op = "setup", .App = "syncthing", .Folders = {{"sync", "/etc/sync"}}},
       "/etc is one of the system's own folders; choose one outside it, such as /srv or a disk"},
      {{.Op = "remove", .App = "syncthing"}, ""},
      {{.Op = "move", .App = "syncthing", .Folder = "films", .To = "/srv/x"}, "syncthing has no folder \"films\""},
      {{.Op = "move", .App = "syncthing", .Folder = "sync", .To = "/srv/x/"},
       "write the folder without a trailing /, // or .."},
      {{.Op = "move", .App = "syncthing", .Folder = "sync", .To = "/srv/big/sync"}, ""},
      {{.Op = "move", .App = "syncthing", .To = "/srv/big/zevra-apps/syncthing/"},
       "\"/srv/big/zevra-apps/syncthing/\" is not where syncthing's data goes"},
      {{.Op = "move", .App = "syncthing", .To = "/srv/big/zevra-apps/syncthing"}, ""},
      {{.Op = "move", .App = "syncthing", .To = "/srv/big/zevra-apps/other"},
       "\"/srv/big/zevra-apps/other\" is not where syncthing's data goes"},
      {{.Op = "drop", .App = "syncthing", .Path = "/"}, "\"/\" is not an old copy"},
      {{.Op = "drop", .App = "syncthing", .Path = "srv/old"}, "\"srv/old\" is not an old copy"},
      {{.Op = "drop", .App = "syncthing", .Path = "/srv/old"}, ""},
      {{.Op = "update", .App = "syncthing"}, "an application is not asked to \"update\" here"},
  };
  for (const Case& c : cases) {
    const Error err = Check(c.r);
    // The path is printed with a failure, since several cases share an op.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem) << c.r.Op << " " << c.r.To << c.r.Path;
  }
}

// Starts from an empty configuration. Account has to stay empty, because a name there would mean
// an account that already exists and switch off making the app's own.
TEST(AppConfig, Defaults) {
  AppConfig c;
  c.defaults();
  EXPECT_EQ(c.UnitDir, "/etc/systemd/system");
  EXPECT_EQ(c.DataRoot, "/var/lib/zevra/apps");
  EXPECT_EQ(c.Podman, "podman");
  EXPECT_EQ(c.Userdel, "userdel");
  EXPECT_EQ(c.Passwd, "/etc/passwd");
  EXPECT_EQ(c.DevRoot, "/dev");
  EXPECT_EQ(c.Account, "");
  // An assertion that ends the test, since the next line calls Lookup.
  ASSERT_TRUE(c.Lookup && c.CopyFileFn && c.FreeAt);
  EXPECT_TRUE(c.Lookup("syncthing").has_value());
}

// The programs and folders root's jobs use come from the configuration
// file alone: variables in the daemon's environment change nothing.
TEST(AppConfig, SettingsComeFromTheConfigurationOnly) {
  testsupport::TempDir dir("zevra-job-settings");
  auto load = [&](const std::string& text) {
    std::ofstream(dir.File("zevra.conf")) << text;
    auto [c, err] = conf::Load(dir.File("zevra.conf"));
    EXPECT_TRUE(err.ok()) << err.message();
    return c;
  };
  const std::vector<std::pair<const char*, const char*>> env =
      {{"ZEVRA_TEST_APPS_PODMAN", "/t/podman"}, {"ZEVRA_TEST_APPS_SYSTEMCTL", "/t/systemctl"},
       {"ZEVRA_TEST_APPS_ACCOUNT", "nobody"},   {"ZEVRA_TEST_APPS_UNIT_DIR", "/t/units"},
       {"ZEVRA_TEST_APPS_DIR", "/t/data"},      {"ZEVRA_TEST_NAS_SYSTEMCTL", "/t/systemctl"},
       {"ZEVRA_TEST_NAS_UNITS", "/t/units"},    {"ZEVRA_TEST_NAS_MOUNTS", "/t/srv"},
       {"ZEVRA_TEST_NAS_ROOT", "/t"},           {"ZEVRA_TEST_NAS_SHARE_ACCOUNT", "nobody"}};
  // The variables are set before the settings are read and taken away before the results are
  // checked, so they cover both calls and do not reach later tests in this process.
  for (const auto& [k, v] : env) ::setenv(k, v, 1);
  const conf::Conf none = load("# nothing\n");
  AppConfig apps;
  DiskConfig disks;
  // The two results tell whether any setting was taken. False with all the variables set shows
  // that the environment was not looked at.
  const bool apps_moved = AppsFromSettings(apps, none), disks_moved = DisksFromSettings(disks, none);
  for (const auto& [k, v] : env) ::unsetenv(k);
  EXPECT_FALSE(apps_moved);
  EXPECT_FALSE(disks_moved);
  apps.defaults();
  disks.defaults();
  EXPECT_EQ(apps.Podman, "podman");
  EXPECT_EQ(apps.Systemctl, "systemctl");
  EXPECT_EQ(apps.UnitDir, "/etc/systemd/system");
  EXPECT_EQ(disks.Systemctl, "systemctl");
  EXPECT_EQ(disks.MountRoot, "/srv");
  EXPECT_EQ(disks.Roots.Sys, "/sys");

  const conf::Conf set = load(
      "apps_unit_dir = /c/units\napps_data_dir = /c/data\napps_podman = /c/podman\n"
      "apps_job_systemctl = /c/systemctl\napps_account = nobody\n"
      "nas_units = /c/mounts\nnas_mount_root = /c/srv\nnas_job_systemctl = /c/nas-systemctl\n"
      "nas_share_account = shares\nnas_proc = /c/proc\nnas_dev = /c/dev\nnas_state_dir = /c/nas\n");
  // These settings go on top of configurations that already hold their defaults, which shows that
  // a setting replaces a value and does not just fill an empty field.
  EXPECT_TRUE(AppsFromSettings(apps, set));
  EXPECT_TRUE(DisksFromSettings(disks, set));
  EXPECT_EQ(apps.UnitDir, "/c/units");
  EXPECT_EQ(apps.DataRoot, "/c/data");
  EXPECT_EQ(apps.Podman, "/c/podman");
  EXPECT_EQ(apps.Systemctl, "/c/systemctl");
  EXPECT_EQ(apps.Account, "nobody");
  EXPECT_EQ(disks.UnitDir, "/c/mounts");
  EXPECT_EQ(disks.MountRoot, "/c/srv");
  EXPECT_EQ(disks.Systemctl, "/c/nas-systemctl");
  EXPECT_EQ(disks.ShareAccount, "shares");
  EXPECT_EQ(disks.Dev, "/c/dev");
  EXPECT_EQ(disks.Roots.Sys, "/sys") << "the ones left out stay the system's";
  EXPECT_EQ(disks.Roots.Proc, "/c/proc");
  EXPECT_EQ(disks.Roots.Run, "/run");
  // The NAS family's files, where the family keeps them.
  EXPECT_EQ(disks.SharesFile, "/c/nas/shares.json");
  // No setting names these places directly; they follow from nas_state_dir, so /c/nas gives
  // /c/nas/mirrors and /c/nas/scrub.
  EXPECT_EQ(disks.NoteDir, "/c/nas/mirrors");
  EXPECT_EQ(disks.ScrubDir, "/c/nas/scrub");
  EXPECT_EQ(disks.UdevRulesDir, "/run/udev/rules.d");
}

// An app of the test's own, its folders, a NAS disk or two, and every
// tool a recording stand-in. The tree lies outside the system's folders
// (under /srv), since an app's folders may not be there.
class AppJobs : public ::testing::Test, protected testing::JobTree {
 protected:
  void SetUp() override {
    // The skips come before anything is made, since without the tools' folder, root's rights or
    // /srv the jobs would fail for reasons that have nothing to do with them.
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "app jobs set owners: run as root";
    if (::access("/srv", W_OK) != 0) GTEST_SKIP() << "an app's folders lie outside /tmp: /srv is not writable here";
    tmp_ = std::make_unique<testsupport::TempDir>("zevra-app-jobs", "/srv");
    setRoot(tmp_->Path());
    bin_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"units", "mounts", "proc/self", "dev"}) std::filesystem::create_directories(path(d));
    // The mount table starts with the root file system alone; disk() adds a line for each disk,
    // and a test that writes this text again unplugs them all.
    write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // Root is the only account at first, so the first set-up has to make the app's. The account
    // tools work on these files, which lets a test look for the account's line afterwards.
    write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write("group", "root:x:0:\n");
    write("shadow", "root:*:1::::::\n");
    // Both kinds of tools write to the same log, so the order between podman, systemctl and
    // useradd calls can be read from it.
    env("ZEVRA_STANDIN_LOG", path("tools.log"));
    env("ZEVRA_STANDIN_TABLE", path("table"));
    env("ZEVRA_ACCOUNT_TOOLS_LOG", path("tools.log"));
    env("ZEVRA_ACCOUNT_FILES", tmp_->Path());
    // Stopped, the image not there yet.
    table(
        "systemctl\tis-active\t3\tinactive\npodman\timage exists\t1\n"
        "podman\tpull\t0\tTrying to pull images.invalid/tube:1.0...\\n\\nWriting manifest to image destination\n");
    // Version 1.0 is the catalogue's until a test puts another recipe into app_.
    app_ = recipe("1.0");
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, where there may be nothing to unset; that does no harm.
    for (const char* v :
         {"ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE", "ZEVRA_ACCOUNT_TOOLS_LOG", "ZEVRA_ACCOUNT_FILES"}) {
      ::unsetenv(v);
    }
  }

  // Two versions differ only in the tag of their image, so exchanging one for the other is an
  // update. The app has one folder it only reads, one it writes, one data folder and one first
  // file, which gives each step of a set-up something to do. Names under .invalid never resolve,
  // so nothing could be fetched by mistake.
  apps::App recipe(const std::string& version) const {
    apps::App a;
    a.ID = "tube";
    a.Name = "Tube";
    a.Version = version;
    a.Image = "images.invalid/tube";
    a.Tag = version;
    a.Dirs = {{.Name = "config", .At = "/config"}};
    a.Folders = {{.ID = "media", .Label = "Films", .Default = path("films"), .At = "/media"},
                 {.ID = "uploads", .Label = "Uploads", .Default = path("uploads"), .At = "/uploads", .Write = true}};
    a.FirstFiles = {{.Dir = "config", .Path = "settings.ini", .Content = "[tube]\n"}};
    return a;
  }

  // How many of the calls begin with prefix.
  size_t count(const std::string& prefix) const {
    // rfind with position 0 looks at the start only. Callers end the prefix with a space, as in
    // "useradd ", so that it has to be the whole name of the tool.
    const std::vector<std::string> all = calls();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  Config config() {
    // Built anew for each job from the fixture's fields, so a test changes account_, free_ or
    // copy_ and the next job follows it.
    Config c;
    c.Apps = AppConfig{.UnitDir = path("units"),
                       .DataRoot = path("data"),
                       .Podman = bin_ + "podman",
                       .Systemctl = bin_ + "systemctl",
                       .Useradd = bin_ + "useradd",
                       .Userdel = bin_ + "userdel",
                       .Account = account_,
                       .Passwd = path("passwd"),
                       .DevRoot = path("dev"),
                       .FirstEnvDir = first_env_dir_,
                       .Lookup = [this](const std::string& id) -> std::optional<apps::App> {
                         // app_ is read at the time of the call, so a recipe changed after the
                         // set-up is what the next job finds in the catalogue.
                         if (id == app_.ID) return app_;
                         return std::nullopt;
                       },
                       .FreeAt = free_};
    c.Disks = DiskConfig{.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")},
                         .UnitDir = path("mounts"),
                         .MountRoot = path("srv"),
                         .SharesFile = path("shares.json")};
    // Left empty, the copy function is filled in by defaults() with the real one, and the same
    // goes for an empty free_.
    if (copy_) c.Apps.CopyFileFn = copy_;
    c.defaults();
    return c;
  }
  // One app job; its progress lines go to the tools' log, so that their
  // order among the tools' calls shows.
  std::pair<std::string, Error> job(const AppRequest& r) {
    // A new Local for each job: what one job leaves for the next can only come from the disk, as
    // after a restart of the daemon.
    Local l(config());
    const std::string log = path("tools.log");
    return l.App(Background(), r, [&](const std::string& line) {
      // The "> " marks a progress line among the tool calls. It is written before on_progress_
      // runs, so a test that changes something in the middle of a job finds the line already
      // logged.
      std::ofstream(log, std::ios::app) << "> " << line << "\n";
      if (on_progress_) on_progress_(line);
    });
  }
  // Without folders the app's defaults are used, films and uploads in the tree.
  std::pair<std::string, Error> setup(std::map<std::string, std::string> folders = {}) {
    return job({.Op = "setup", .App = "tube", .Folders = std::move(folders)});
  }

  // The household's shares, each a name and its folder.
  void shares(const std::vector<std::pair<std::string, std::string>>& list) {
    // Builds text such as {"shares":[{"name":"family","path":"/srv/x","access":{}}]}, with a comma
    // before each entry but the first. Each call replaces the whole file.
    std::string text;
    for (const auto& [name, at] : list) {
      text += std::string(text.empty() ? "" : ",") + R"({"name":")" + name + R"(","path":")" + at + R"(","access":{}})";
    }
    write("shares.json", R"({"shares":[)" + text + "]}");
  }

  // A NAS disk this system mounts, mounted.
  void disk(const std::string& name, const std::string& fstype) {
    const std::string at = path("srv/" + name);
    std::filesystem::create_directories(at);
    // The unit makes the disk known and the line in the mount table makes it mounted. A test that
    // writes the unit alone gets a disk that is unplugged.
    write("mounts/" + nas::UnitName(name), nas::MountUnit(name, at, "u-" + name, fstype));
    write("proc/self/mountinfo", read("proc/self/mountinfo") + "40 1 8:33 / " + at + " rw - " + fstype + " x rw\n");
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string bin_;
  apps::App app_;
  // Empty means the app's own account, made by the first set-up; a name here is taken as an
  // account that has to be there.
  std::string account_;
  std::string first_env_dir_;
  std::function<std::pair<int64_t, bool>(const std::string&)> free_;
  FileCopy copy_;
  // Called with each progress line while the job is waiting for it, so a test can change the tree
  // at a known step.
  std::function<void(const std::string&)> on_progress_;
};

// Follows one app through its life in the same tree: first install, a set-up with nothing to do,
// one while it runs, and an update. The later parts rely on what the earlier ones left.
TEST_F(AppJobs, SetUpMakesEverythingAndSaysWhatItDid) {
  auto [out, err] = setup();
  ASSERT_TRUE(err.ok()) << err.message();
  // The summary names what was made in the order it was made. No restart is in it, as the table
  // says the unit is inactive.
  EXPECT_EQ(out, "downloaded Tube 1.0; made the account zevra-tube; wrote its first settings (settings.ini); made " +
                     path("films") + "; made " + path("uploads"));
  const std::vector<std::string> c = calls();
  // The image comes first: nothing is made for an app whose image cannot
  // be had.
  const std::vector<std::string> want = {
      "podman image exists images.invalid/tube:1.0",
      "> Downloading Tube 1.0",
      "podman pull images.invalid/tube:1.0",
      "> Trying to pull images.invalid/tube:1.0...",
      "> Writing manifest to image destination",
      "> Making the account zevra-tube",
      "useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --comment "
      "Tube, for the zevra -- zevra-tube",
      "> Writing zevra-tube.service",
      "systemctl daemon-reload",
      "systemctl is-active --quiet zevra-tube.service",
  };
  // The whole log is compared, so a call too many fails as well as one that is missing or out of
  // place.
  EXPECT_EQ(c, want);
  auto [unit, ours] = apps::ReadUnit(read("units/zevra-tube.service"));
  ASSERT_TRUE(ours);
  EXPECT_EQ(unit.Ref, "images.invalid/tube:1.0");
  EXPECT_EQ(unit.Folders.at("uploads"), path("uploads"));

  // The account's line, as the stand-in made it: the data folder is root's
  // with the app's group, its folders and its writable folder the app's.
  struct stat st {};
  ASSERT_EQ(::stat(path("data/tube").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The group is not root's, so it can only be the app's; the number is kept to compare the other
  // folders with it.
  EXPECT_NE(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const gid_t gid = st.st_gid;
  ASSERT_EQ(::stat(path("data/tube/config").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(::stat(path("uploads").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(::stat(path("films").c_str(), &st), 0);
  // The app only reads films, so the folder stays root's although the set-up made it.
  EXPECT_EQ(st.st_uid, 0u);

  // Again, with nothing to do: the account is found, not made again.
  table("systemctl\tis-active\t3\tinactive\n");
  // The table no longer has a line for podman, so the image counts as present and nothing is
  // downloaded.
  auto [again, err2] = setup();
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(again, "already set up");
  // The log still holds the calls of the first run, so one useradd in all means the second run
  // made none.
  EXPECT_EQ(count("useradd "), 1u);
  // With an empty table the tools all succeed, so is-active now says the app is running and the
  // set-up restarts it.
  table("");
  auto [running, err3] = setup();
  EXPECT_EQ(running, "restarted it");
  EXPECT_EQ(calls().back(), "systemctl restart zevra-tube.service");

  // A new version: downloaded, restarted, the old image removed.
  app_ = recipe("2.0");
  // Only "image exists" fails now, so 2.0 is downloaded, and is-active succeeds, so the app is
  // restarted.
  table("podman\timage exists\t1\n");
  auto [update, err4] = setup();
  ASSERT_TRUE(err4.ok()) << err4.message();
  EXPECT_EQ(update, "downloaded Tube 2.0; restarted it; removed Tube 1.0");
  // The image of 1.0 is known from the unit that was replaced, and goes after the restart, when no
  // container uses it any more.
  EXPECT_EQ(calls().back(), "podman rmi images.invalid/tube:1.0");
}

TEST_F(AppJobs, SetUpRefusesBeforeItChangesAnything) {
  // A unit of the app's name someone else wrote.
  write("units/zevra-tube.service", "[Service]\nExecStart=/bin/true\n");
  // The cases run one after another in one tree, so what caused a refusal is taken away or
  // overtaken by an earlier check before the next one.
  auto [out, err] = setup();
  EXPECT_EQ(err.message(),
            path("units/zevra-tube.service") + " is there and the zevra did not write it; nothing was changed");
  EXPECT_EQ(read("units/zevra-tube.service"), "[Service]\nExecStart=/bin/true\n");
  // No log means that no tool ran and no progress was told, so the refusal came before the image
  // was looked for.
  EXPECT_FALSE(exists("tools.log"));
  EXPECT_FALSE(exists("data"));
  std::filesystem::remove(path("units/zevra-tube.service"));

  // The writable folder on an exFAT disk; the read-only one may be there.
  disk("stick", "exfat");
  // Both folders lie on the exFAT disk, yet the message names only uploads, the one the app writes
  // to.
  auto [out2, err2] = setup({{"uploads", path("srv/stick/up")}, {"media", path("srv/stick/films")}});
  EXPECT_EQ(err2.message(), path("srv/stick/up") +
                                " is on the disk stick, which is exfat: apps read from such a disk and do not write "
                                "to it (it keeps no owners or permissions); use a btrfs or ext4 disk");
  // A folder that leads to a system folder.
  ::symlink("/etc", path("etc-link").c_str());
  // The message has both the path that was asked for and the place it leads to, as only the second
  // explains the refusal.
  auto [out3, err3] = setup({{"media", path("etc-link")}});
  EXPECT_EQ(err3.message(), path("etc-link") +
                                " leads to /etc: /etc is one of the system's own folders; choose one "
                                "outside it, such as /srv or a disk");
  // The noted data folder through a link.
  std::filesystem::create_directories(path("real/tube"));
  ::symlink(path("real").c_str(), path("alias").c_str());
  // There is no unit at this point, so the note decides where the data is. The folder behind the
  // link exists, so it is the link and not a missing folder that is refused.
  write("data/data-at.json", "{\"tube\": \"" + path("alias/tube") + "\"}\n");
  auto [out4, err4] = setup();
  EXPECT_EQ(err4.message(), "its data, " + path("alias/tube") + ", leads somewhere else; nothing was changed");
  // A folder that is a file.
  std::filesystem::remove(path("data/data-at.json"));
  // films is the default of the media folder, so a set-up without folders meets the file.
  write("films", "not a folder");
  auto [out5, err5] = setup();
  EXPECT_EQ(err5.message(), path("films") + " is a file, not a folder");
  // None got as far as the image or the account.
  EXPECT_EQ(count("podman "), 0u);
  EXPECT_EQ(count("> Making the account zevra-tube"), 0u);
}

// A set-up that fails takes away what it made: the image it fetched, the
// account, the data folders with their first files, the folders it made
// and the unit; a failed download makes nothing at all.
TEST_F(AppJobs, AFailedSetUpLeavesNothingItMade) {
  struct Case {
    const char* name;
    std::string table;
    std::string problem;
    // The clearing-up calls the case must show, newest first: the unit's reload, then the account,
    // then the image.
    std::vector<std::string> undone;
  };
  // The image is missing and the download works, so a failure after it has an image to take away
  // again.
  const std::string pulled = "podman\timage exists\t1\npodman\tpull\t0\tWriting manifest\n";
  const Case cases[] = {
      {"download",
       "podman\timage exists\t1\npodman\tpull\t125\tTrying to pull\\nError: name unknown\n",
       "downloading Tube: Error: name unknown",
       {}},
      {"reload",
       pulled + "systemctl\tdaemon-reload\t1\tFailed to connect to bus\n",
       "systemctl daemon-reload: Failed to connect to bus",
       {"systemctl daemon-reload", "userdel -- zevra-tube", "podman rmi images.invalid/tube:1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so that calls() shows this run alone.
    std::filesystem::remove(path("tools.log"));
    table(c.table);
    // Kept from before the run, to see afterwards that the account is gone again.
    const std::string passwd = read("passwd");
    auto [out, err] = setup();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem);
    // One thing of each kind a set-up makes: the data, a folder of each sort and the unit.
    for (const char* left : {"data/tube", "films", "uploads", "units/zevra-tube.service"}) {
      EXPECT_FALSE(exists(left)) << left;
    }
    std::vector<std::string> tail;
    // daemon-reload can be in the log twice, once as the step that fails and once from undo, so
    // the first is dropped below before comparing. The table makes the second fail as well, and
    // the clearing up goes on regardless.
    for (const std::string& line : calls()) {
      if (line.rfind("userdel", 0) == 0 || line.rfind("podman rmi", 0) == 0 || line == "systemctl daemon-reload") {
        tail.push_back(line);
      }
    }
    // The first reload is the one that failed.
    if (!tail.empty() && tail.front() == "systemctl daemon-reload") tail.erase(tail.begin());
    EXPECT_EQ(tail, c.undone);
    // The download comes before the account, so when it fails useradd must not have been called at
    // all.
    if (c.undone.empty()) {
      EXPECT_EQ(count("useradd "), 0u);
    }
    // The account is in neither text, so both searches find nothing and compare equal.
    EXPECT_EQ(read("passwd").find("zevra-tube"), passwd.find("zevra-tube"));
  }
}

// The unit reads the first-start settings where the broker writes them,
// the state directory it is given.
TEST_F(AppJobs, TheUnitReadsFirstStartSettingsFromTheStateDirectory) {
  // The app has to ask for a first-start setting before its unit names a file for them.
  app_.FirstEnv = {"ADMIN_EMAIL"};
  app_.Addon = "trek";
  first_env_dir_ = path("state/apps");
  ASSERT_TRUE(setup().second.ok());
  // The "-" after "EnvironmentFile=" tells systemd to go on when the file is missing. The name is
  // made of the app's ID, tube, in the folder the configuration gives.
  EXPECT_NE(read("units/zevra-tube.service").find("\nEnvironmentFile=-" + path("state/apps/tube.first.env") + "\n"),
            std::string::npos)
      << read("units/zevra-tube.service");
}

// The first set-up makes the real folder; the test then puts a link to a folder outside in its
// place, as the app could try, and the second set-up has to stop there.
TEST_F(AppJobs, AFolderSwappedForALinkIsNeverChowned) {
  ASSERT_TRUE(setup().second.ok());
  std::filesystem::create_directories(path("outside"));
  std::filesystem::remove_all(path("data/tube/config"));
  ::symlink(path("outside").c_str(), path("data/tube/config").c_str());
  auto [out, err] = setup();
  EXPECT_FALSE(err.ok());
  struct stat st {};
  // stat follows links, but outside is named directly here: its owner and mode have to be what
  // they were before the second set-up.
  ASSERT_EQ(::stat(path("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(AppJobs, NotedDataIsUsedAndForgottenOnSuccess) {
  std::filesystem::create_directories(path("srv/big/zevra-apps/tube"));
  disk("big", "btrfs");
  // The second entry belongs to another app and has to be in the file still when tube's is taken
  // out.
  write("data/data-at.json", "{\"other\": \"/srv/x\", \"tube\": \"" + path("srv/big/zevra-apps/tube") + "\"}\n");
  auto [out, err] = setup();
  ASSERT_TRUE(err.ok()) << err.message();
  // The path has moved from the note into the unit, so the data is on record in one place at each
  // moment of a good set-up.
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, path("srv/big/zevra-apps/tube"));
  EXPECT_EQ(read("data/data-at.json"), "{\n  \"other\": \"/srv/x\"\n}\n");
  // The first settings are written in the noted place, not under the data root.
  EXPECT_TRUE(exists("srv/big/zevra-apps/tube/config/settings.ini"));

  // Kept folders: the unit's path wins over the default.
  ASSERT_TRUE(setup({{"media", path("elsewhere")}}).second.ok());
  // The request names no folder; without Keep the media folder would go back to films.
  auto [kept, err2] = job({.Op = "setup", .App = "tube", .Keep = true});
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Folders.at("media"), path("elsewhere"));
}

// Calls the two helpers directly. Forgetting something that was never noted writes no file, text
// that is not JSON reads as no notes, and the next note replaces it.
TEST_F(AppJobs, DataNote) {
  Local l(config());
  ASSERT_TRUE(l.noteDataAt("tube", "").ok());
  EXPECT_FALSE(exists("data/data-at.json"));
  write("data/data-at.json", "not json");
  EXPECT_TRUE(l.dataAt().empty());
  ASSERT_TRUE(l.noteDataAt("tube", "/srv/b/zevra-apps/tube").ok());
  ASSERT_TRUE(l.noteDataAt("arr", "/srv/a/zevra-apps/arr").ok());
  // The entries are sorted by ID, since they are kept in a std::map: arr comes first although it
  // was noted last.
  EXPECT_EQ(read("data/data-at.json"),
            "{\n  \"arr\": \"/srv/a/zevra-apps/arr\",\n  \"tube\": \"/srv/b/zevra-apps/tube\"\n}\n");
}

TEST_F(AppJobs, Accounts) {
  struct Case {
    const char* line;
    bool ours;
  };
  // The good line is varied one thing at a time: the comment, the shell, a field too many, a field
  // too few. Lines without exactly seven fields are passed over, so for those two no account is
  // found at all.
  const Case cases[] = {
      {"zevra-tube:x:990:990:Tube, for the zevra:/nonexistent:/usr/sbin/nologin", true},
      {"zevra-tube:x:990:990:Tube, for the zevra:/nonexistent:/sbin/nologin", true},
      {"zevra-tube:x:990:990:Tube:/nonexistent:/usr/sbin/nologin", false},
      {"zevra-tube:x:990:990:Tube, for the zevra:/nonexistent:/bin/bash", false},
      {"zevra-tube:x:990:990:Tube, for the zevra:/nonexistent:/usr/sbin/nologin:extra", false},
      {"zevra-tube:x:990:990:Tube, for the zevra:/usr/sbin/nologin", false},
      // Only the first line of the name counts.
      {"zevra-tube:x:990:990:someone's:/home/t:/bin/sh\nzevra-tube:x:990:990:Tube, for the zevra:/n:/usr/sbin/nologin",
       false},
  };
  for (const Case& c : cases) {
    write("passwd", std::string("root:x:0:0:root:/root:/bin/bash\n") + c.line + "\n");
    Local l(config());
    EXPECT_EQ(l.ownAccount(app_), c.ours) << c.line;
  }

  // A foreign account of the app's name stops the set-up, and nothing is made.
  write("passwd", "zevra-tube:x:1500:1500:Someone:/home/t:/bin/sh\n");
  auto [out, err] = setup();
  // The numbers 1500 would be fine in themselves; it is the comment and the shell that show the
  // account is not the zevra's.
  EXPECT_EQ(err.message(),
            "an account named zevra-tube is already there and the zevra did not make it; nothing was changed");
  EXPECT_EQ(count("useradd "), 0u);
  // The account is settled before the data folder is made, so there is none.
  EXPECT_FALSE(exists("data/tube"));

  write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  // A configured account is not asked for the marks, but its numbers are still checked, and root's
  // are zero.
  account_ = "root";
  Local as_root(config());
  EXPECT_EQ(std::get<3>(as_root.account(Background(), app_)).message(),
            "root is root; the application does not run as root");
  // A configured account that is missing is an error and is not made, so the count of useradd
  // calls below stays at zero.
  account_ = "nosuch";
  Local missing(config());
  const Error lookup = std::get<3>(missing.account(Background(), app_));
  // Only the start is compared, as the rest is the text of the wrapped error.
  EXPECT_EQ(lookup.message().rfind("looking up nosuch: ", 0), 0u) << lookup.message();
  EXPECT_EQ(count("useradd "), 0u);
}

// The job goes to Local::App without Check before it, so these are the refusals of the job itself.
TEST_F(AppJobs, AnUnknownOpOrAppIsRefused) {
  EXPECT_EQ(job({.Op = "update", .App = "tube"}).second.message(), "an application is not asked to \"update\" here");
  EXPECT_EQ(job({.Op = "setup", .App = "other"}).second.message(), "there is no application called \"other\"");
}

using AppRemoval = AppJobs;

// SetUp's table says the image is missing, so it is asked about and not removed. Removing the
// container is tried all the same, with --ignore for one that is not there, and adds nothing to
// the summary.
TEST_F(AppRemoval, NothingThereIsNothingToDo) {
  auto [out, err] = job({.Op = "remove", .App = "tube"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "nothing of it was left");
  EXPECT_EQ(calls(), (std::vector<std::string>{"podman rm -f --ignore -t 10 zevra-tube",
                                               "podman image exists images.invalid/tube:1.0"}));
}

TEST_F(AppRemoval, AnOlderImageGoesFirstAndTheDataIsNoted) {
  std::filesystem::create_directories(path("srv/big/zevra-apps/tube"));
  disk("big", "btrfs");
  // The set-up takes this note into the unit and clears it, so the note checked at the end can
  // only have been written by the removal.
  write("data/data-at.json", "{\"tube\": \"" + path("srv/big/zevra-apps/tube") + "\"}\n");
  ASSERT_TRUE(setup().second.ok());
  app_ = recipe("2.0");
  table("");
  // The calls of the set-up are thrown away, so the list below is the removal's alone.
  std::filesystem::remove(path("tools.log"));
  auto [out, err] = job({.Op = "remove", .App = "tube"});
  ASSERT_TRUE(err.ok()) << err.message();
  // The unit still names 1.0 while the catalogue has 2.0. The empty table says both images are
  // there, so both are removed.
  EXPECT_EQ(out, "removed zevra-tube.service; removed Tube 1.0; removed Tube 2.0");
  EXPECT_EQ(calls(), (std::vector<std::string>{"> Stopping Tube", "systemctl disable --now zevra-tube.service",
                                               "systemctl daemon-reload", "podman rm -f --ignore -t 10 zevra-tube",
                                               "podman image exists images.invalid/tube:1.0", "> Removing Tube's image",
                                               "podman rmi images.invalid/tube:1.0",
                                               "podman image exists images.invalid/tube:2.0", "> Removing Tube's image",
                                               "podman rmi images.invalid/tube:2.0"}));
  EXPECT_FALSE(exists("units/zevra-tube.service"));
  // Without Purge the data stays where it is, and the note below tells a later set-up where.
  EXPECT_TRUE(exists("srv/big/zevra-apps/tube/config/settings.ini"));
  EXPECT_EQ(read("data/data-at.json"), "{\n  \"tube\": \"" + path("srv/big/zevra-apps/tube") + "\"\n}\n");
}

// Kept data whose place cannot be noted stops the removal before anything
// goes: the unit is then the only record of where the data is, and a
// later set-up would start with empty data.
TEST_F(AppRemoval, KeptDataWhoseNoteCannotBeWrittenRemovesNothing) {
  std::filesystem::create_directories(path("srv/big/zevra-apps/tube"));
  disk("big", "btrfs");
  write("data/data-at.json", "{\"tube\": \"" + path("srv/big/zevra-apps/tube") + "\"}\n");
  // This set-up moves the path from the note into the unit, which leaves data for the removal to
  // note again.
  ASSERT_TRUE(setup().second.ok());
  // The note's name taken by a folder that is not empty: no file can be
  // put in its place.
  std::filesystem::remove(path("data/data-at.json"));
  std::filesystem::create_directories(path("data/data-at.json/in"));
  std::filesystem::remove(path("tools.log"));
  auto [out, err] = job({.Op = "remove", .App = "tube"});
  EXPECT_FALSE(err.ok()) << out;
  EXPECT_THAT(err.message(), ::testing::StartsWith("where tube's data is could not be noted: "));
  EXPECT_THAT(err.message(), ::testing::EndsWith("; nothing was removed"));
  // No tool ran and no progress was told, so the note is tried before the app is stopped.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, path("srv/big/zevra-apps/tube"));
}

TEST_F(AppRemoval, APurgeGoesOnPastAMountAndSaysBoth) {
  ASSERT_TRUE(setup().second.ok());
  // The image is told to be missing, so the summary is about files and the account only.
  table("podman\timage exists\t1\n");
  // Two old copies of its own data, one with a link planted in it, and
  // an old copy of a folder, which a purge keeps.
  std::filesystem::create_directories(path("outside"));
  write("outside/precious", "keep");
  write("old1/tube/config/x", "1");
  write("old2/tube/db", "2");
  ::symlink(path("outside").c_str(), path("old2/tube/evil").c_str());
  write("oldfilms/a.mkv", "f");
  // The list is written directly, as it would be after two moves of the data and one of the media
  // folder.
  Local(config()).writeOld({{.App = "tube", .Path = path("old1/tube")},
                            {.App = "tube", .Folder = "media", .Path = path("oldfilms")},
                            {.App = "tube", .Path = path("old2/tube")}});
  // A disk mounted inside its data folder.
  write("proc/self/mountinfo",
        read("proc/self/mountinfo") + "41 1 8:33 / " + path("data/tube/cache") + " rw - ext4 x rw\n");
  auto [out, err] = job({.Op = "remove", .App = "tube", .Purge = true});
  EXPECT_EQ(err.message(), path("data/tube/cache") + " is mounted inside " + path("data/tube") + "; it was not deleted");
  // Text and error are both filled: what was done is told even when something was left.
  EXPECT_EQ(out, "removed zevra-tube.service; deleted " + path("old1/tube") + "; deleted " + path("old2/tube") +
                     "; removed the account zevra-tube");
  EXPECT_TRUE(exists("data/tube/config"));
  EXPECT_FALSE(exists("old1/tube"));
  // The old copy with the link is deleted, the link with it, but not the files it points to.
  EXPECT_TRUE(exists("outside/precious"));
  EXPECT_TRUE(exists("oldfilms/a.mkv"));
  const std::vector<apps::OldCopy> left = apps::OldCopies(path("data"));
  // Only the copy of the media folder is still listed; the two copies of the data were forgotten
  // as they were deleted.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Folder, "media");
  EXPECT_EQ(read("passwd").find("zevra-tube"), std::string::npos);
}

TEST_F(AppRemoval, APurgeKeepsAnOldCopyAShareShows) {
  ASSERT_TRUE(setup().second.ok());
  table("podman\timage exists\t1\n");
  write("old1/tube/db", "1");
  // The share is a folder deep inside the old copy, not the copy itself, and still keeps all of
  // it.
  write("old1/tube/family/2019.jpg", "photo");
  Local(config()).writeOld({{.App = "tube", .Path = path("old1/tube")}});
  shares({{"family", path("old1/tube/family")}});
  auto [out, err] = job({.Op = "remove", .App = "tube", .Purge = true});
  EXPECT_EQ(err.message(), "the share family is in " + path("old1/tube") + "; it was not deleted");
  EXPECT_EQ(read("old1/tube/family/2019.jpg"), "photo");
  // The app's current data holds no share, so it is deleted although the old copy stays.
  EXPECT_FALSE(exists("data/tube"));
  // The entry stays with the files, so the copy can be dropped once the share is gone.
  EXPECT_EQ(apps::OldCopies(path("data")).size(), 1u);
}

// Even with Purge a unit the zevra did not write ends the job at once; without a log not even the
// container's removal was tried.
TEST_F(AppRemoval, AForeignUnitStopsIt) {
  write("units/zevra-tube.service", "[Service]\n");
  auto [out, err] = job({.Op = "remove", .App = "tube", .Purge = true});
  EXPECT_EQ(err.message(),
            path("units/zevra-tube.service") + " is there and the zevra did not write it; nothing was removed");
  EXPECT_FALSE(exists("tools.log"));
}

using OldCopies = AppJobs;

TEST_F(OldCopies, RecordingReplacesForgettingLeavesAnArray) {
  Local l(config());
  // The first and the third record have the same app and path, the second only the same path. So
  // two entries are left, and the newer tube entry is last.
  l.recordOld({.App = "tube", .Path = "/srv/a/tube", .MovedTo = "/srv/b/tube", .Files = 1});
  l.recordOld({.App = "arr", .Path = "/srv/a/tube"});
  l.recordOld({.App = "tube", .Path = "/srv/a/tube", .MovedTo = "/srv/c/tube", .Files = 2});
  std::vector<apps::OldCopy> list = apps::OldCopies(path("data"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].MovedTo, "/srv/c/tube");
  // "path" follows "app" directly, which shows that an empty folder is left out of the file.
  EXPECT_NE(read("data/old-copies.json").find("[\n  {\n    \"app\": \"arr\",\n    \"path\""), std::string::npos)
      << read("data/old-copies.json");
  l.forgetOld("tube", "/srv/a/tube");
  l.forgetOld("arr", "/srv/a/tube");
  // An emptied list has to stay an array in the file, so that it can be read as a list again.
  EXPECT_EQ(read("data/old-copies.json"), "[]\n");
}

TEST_F(OldCopies, DropRefusesWhatIsNotAnOldCopyAnyMore) {
  disk("big", "btrfs");
  // A unit without a line in the mount table, which makes this a disk that is known but unplugged.
  write("mounts/" + nas::UnitName("gone"), nas::MountUnit("gone", path("srv/gone"), "u-gone", "btrfs"));
  // The media folder is set to a place that is also on the list of old copies below, to have a
  // copy the app has come to use again.
  ASSERT_TRUE(setup({{"media", path("srv/big/films")}}).second.ok());
  // Each entry but the first belongs to tube and is stopped by a different check or by the same
  // one in another way: srv/big is a disk itself and srv holds one. The last is an ordinary old
  // copy with a share in it.
  Local(config()).writeOld({{.App = "arr", .Path = path("old/arr")},
                            {.App = "tube", .Path = path("srv/gone/zevra-apps/tube")},
                            {.App = "tube", .Path = path("srv/big")},
                            {.App = "tube", .Path = path("srv")},
                            {.App = "tube", .Folder = "media", .Path = path("srv/big/films")},
                            {.App = "tube", .Path = path("data")},
                            {.App = "tube", .Folder = "media", .Path = path("srv/big/oldfilms")}});
  write("srv/big/oldfilms/family/2019.jpg", "photo");
  // Only family lies in the old copy; films2 lies beside it, so the message has to name family.
  shares({{"films", path("srv/big/films2")}, {"family", path("srv/big/oldfilms/family")}});
  struct Case {
    std::string path;
    std::string problem;
  };
  const Case cases[] = {
      {path("old/arr"), path("old/arr") + " is not an old copy of Tube the zevra kept"},
      {path("data"), path("data") + " is not removed"},
      {path("srv/big"), path("srv/big") + " is the disk big, or holds it"},
      {path("srv"), path("srv") + " is the disk big, or holds it"},
      {path("srv/gone/zevra-apps/tube"),
       path("srv/gone/zevra-apps/tube") + " is on the disk gone, which is not mounted; plug it in to remove it"},
      {path("srv/big/films"), "Tube uses " + path("srv/big/films") + "; it is not an old copy any more"},
      {path("srv/big/oldfilms"), "the share family is in " + path("srv/big/oldfilms") + "; remove it first"},
  };
  for (const Case& c : cases) EXPECT_EQ(job({.Op = "drop", .App = "tube", .Path = c.path}).second.message(), c.problem);
  // All seven entries are still there: a refused drop forgets nothing.
  EXPECT_EQ(apps::OldCopies(path("data")).size(), 7u);
  EXPECT_EQ(read("srv/big/oldfilms/family/2019.jpg"), "photo");
}

TEST_F(OldCopies, DropRemovesTheTreeButNothingALinkNames) {
  std::filesystem::create_directories(path("outside"));
  write("outside/precious", "keep");
  write("old/tube/db", std::string(1500, 'x'));
  ::symlink(path("outside").c_str(), path("old/tube/evil").c_str());
  // The second path was never made, and stands for a copy someone already deleted by hand.
  Local(config()).writeOld({{.App = "tube", .Path = path("old/tube"), .Bytes = 1500},
                            {.App = "tube", .Path = path("never/tube"), .Bytes = 999}});
  auto [out, err] = job({.Op = "drop", .App = "tube", .Path = path("old/tube")});
  ASSERT_TRUE(err.ok()) << err.message();
  // 1500 bytes are shown as 1.5 kB, so the units go by thousands. The number comes from the
  // entry's Bytes, which is why the missing copy below still reports its 999.
  EXPECT_EQ(out, "removed the old copy at " + path("old/tube") + " (1.5 kB)");
  EXPECT_FALSE(exists("old/tube"));
  EXPECT_TRUE(exists("outside/precious"));
  // Already gone by hand: only forgotten.
  auto [out2, err2] = job({.Op = "drop", .App = "tube", .Path = path("never/tube")});
  EXPECT_EQ(out2, "removed the old copy at " + path("never/tube") + " (999 bytes)");
  EXPECT_EQ(read("data/old-copies.json"), "[]\n");
}

// A shares file that is there but cannot be read does not count as no
// shares: what it may name is kept, by a drop and by a purge alike.
TEST_F(OldCopies, AnUnreadableSharesFileKeepsTheOldCopy) {
  // One text breaks off in the middle; the other is valid JSON, but a list where an object is
  // expected. Both have to count as unreadable, not as no shares.
  for (const char* shares_text : {"{\"shares\":[{\"name\":\"family\",", "[]"}) {
    SCOPED_TRACE(shares_text);
    write("old/tube/family/2019.jpg", "photo");
    Local(config()).writeOld({{.App = "tube", .Path = path("old/tube")}});
    write("shares.json", shares_text);
    auto [out, err] = job({.Op = "drop", .App = "tube", .Path = path("old/tube")});
    // The reason between the brackets differs for the two texts, so only the start and the end are
    // compared.
    EXPECT_THAT(err.message(), ::testing::StartsWith("the shares cannot be read ("));
    EXPECT_THAT(err.message(), ::testing::EndsWith("), so whether one shows " + path("old/tube") + " is not known"));
    EXPECT_EQ(read("old/tube/family/2019.jpg"), "photo");
    auto [pout, perr] = job({.Op = "remove", .App = "tube", .Purge = true});
    // Only a part is looked for, because the purge reports the app's own data folder in the same
    // way, for the same reason, and joins the two problems.
    EXPECT_THAT(perr.message(),
                ::testing::HasSubstr("so whether one shows " + path("old/tube") + " is not known; it was not deleted"));
    EXPECT_EQ(read("old/tube/family/2019.jpg"), "photo");
  }
  // No shares file at all: nothing is shared, and the copy goes.
  std::filesystem::remove(path("shares.json"));
  // The entry is still on the list after the failed drop and purge, so the same drop works as soon
  // as the file is gone.
  auto [out, err] = job({.Op = "drop", .App = "tube", .Path = path("old/tube")});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(exists("old/tube"));
}

// The app installed and running, its data at home, a btrfs disk "big".
class AppMoves : public AppJobs {
 protected:
  void SetUp() override {
    AppJobs::SetUp();
    // A skip in the base class ends only that function, so without this the rest would run on a
    // tree that was never made.
    if (IsSkipped()) return;
    disk("big", "btrfs");
    ASSERT_TRUE(setup().second.ok());
    // With the seven bytes of settings.ini this makes two files of 3007 bytes, the numbers the
    // moves report. The pipe made next is not counted among them.
    write("data/tube/config/db", std::string(3000, 'd'));
    ::mkfifo(path("data/tube/config/fifo").c_str(), 0600);
    write("films/a.mkv", "film");
    // A move asks is-active without --quiet and is told that the app runs, so it stops and later
    // starts it. The set-up inside the move asks with --quiet and is told the opposite, as the app
    // is stopped by then, so it does not restart it.
    table("systemctl\tis-active --quiet\t3\nsystemctl\tis-active\t0\tactive\n");
    std::filesystem::remove(path("tools.log"));
  }
  // An app's own data on a disk always goes to the folder zevra-apps, under the app's ID.
  std::string to() const { return path("srv/big/zevra-apps/tube"); }
};

TEST_F(AppMoves, TheDataMovesAndTheSourceStays) {
  auto [out, err] = job({.Op = "move", .App = "tube", .To = to()});
  ASSERT_TRUE(err.ok()) << err.message();
  // 3007 bytes are shown as 3.0 kB.
  EXPECT_EQ(out, "moved 2 files, 3.0 kB, to " + to() + "; the old copy is kept at " + path("data/tube") +
                     " until it is removed");
  // The order is the point: the app stops before the copying, the copy is checked before the unit
  // is written again, and the start comes last. The tree's own path is shown as T.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"systemctl is-active zevra-tube.service", "> Stopping Tube",
                                      "systemctl stop zevra-tube.service",
                                      "> Copying 2 files, 3.0 kB, to T/srv/big/zevra-apps/tube", "> Checking the copy",
                                      "podman image exists images.invalid/tube:1.0", "systemctl daemon-reload",
                                      "systemctl is-active --quiet zevra-tube.service", "> Starting Tube again",
                                      "systemctl start zevra-tube.service"}));
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, to());
  // The source has to be whole after the move, as it is now the old copy.
  EXPECT_EQ(read("data/tube/config/db"), std::string(3000, 'd'));
  EXPECT_EQ(read("srv/big/zevra-apps/tube/config/db"), std::string(3000, 'd'));
  // The copy is gathered under this hidden name beside its target, and nothing may be left there
  // at the end.
  EXPECT_FALSE(exists("srv/big/zevra-apps/.tube.zevra-moving"));
  const std::vector<apps::OldCopy> old = apps::OldCopies(path("data"));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].Path, path("data/tube"));
  EXPECT_EQ(old[0].MovedTo, to());
  EXPECT_EQ(old[0].Files, 2);
  // 3000 bytes of db and 7 of settings.ini.
  EXPECT_EQ(old[0].Bytes, 3007);

  // Back home onto the old copy: it is replaced and forgotten, the new
  // source recorded instead.
  auto [back, err2] = job({.Op = "move", .App = "tube", .To = path("data/tube")});
  ASSERT_TRUE(err2.ok()) << err2.message();
  // Empty means the usual place under the data root, so the unit no longer names a path.
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, "");
  const std::vector<apps::OldCopy> now = apps::OldCopies(path("data"));
  // Still one entry and not two: the old copy at home has become the live data and so is no longer
  // listed.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Path, to());
}

TEST_F(AppMoves, ACopyThatFailsLeavesNoStagingAndStartsTheAppAgain) {
  // The copy fails on the first file, when the app has already been stopped.
  copy_ = [](int, int) -> base::errors::Result<int64_t> { return base::errors::New("read: input/output error"); };
  auto [out, err] = job({.Op = "move", .App = "tube", .To = to()});
  EXPECT_EQ(err.message(), "copying " + path("data/tube") + " to " + to() + ": read: input/output error");
  // Neither the gathering folder nor the target may be left behind, so a second try finds the
  // place empty.
  EXPECT_FALSE(exists("srv/big/zevra-apps/.tube.zevra-moving"));
  EXPECT_FALSE(exists("srv/big/zevra-apps/tube"));
  // The app was running before, so it has to be started again even though the move failed.
  EXPECT_EQ(calls().back(), "systemctl start zevra-tube.service");
  // The unit was not touched, so the app starts with its data at home.
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, "");
  EXPECT_TRUE(apps::OldCopies(path("data")).empty());
}

TEST_F(AppMoves, ASwitchThatFailsIsPutBack) {
  // The disk goes away while the copy is checked: the set-up in the new
  // place fails, the old one is written again.
  on_progress_ = [&](const std::string& line) {
    // Writing the table with the root line alone takes the disk away. The copy is complete at this
    // point, so it is the set-up at the new place that fails.
    if (line == "Checking the copy") write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  };
  auto [out, err] = job({.Op = "move", .App = "tube", .To = to()});
  // The middle of the message is what writableAt says about an unmounted disk, wrapped by the
  // move, which adds that the app is where it was.
  EXPECT_EQ(err.message(), "switching Tube to " + to() + ": " + to() +
                               " is on the disk big, which is not mounted; it "
                               "is where it was");
  // The finished copy is taken away again, so the target does not look like data in use.
  EXPECT_FALSE(exists("srv/big/zevra-apps/tube"));
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, "");
  EXPECT_EQ(calls().back(), "systemctl start zevra-tube.service");
  EXPECT_TRUE(exists("data/tube/config/db"));
}

TEST_F(AppMoves, RefusalsComeBeforeTheAppStops) {
  // The free space is 3007 + 67108864 - 10485760 = 56626111 bytes, shown as 56.6 MB. That is far
  // more than the 3.0 kB of data and still refused, so a move wants spare room beyond the data
  // itself.
  free_ = [](const std::string&) { return std::pair<int64_t, bool>{3007 + (64 << 20) - (10 << 20), true}; };
  std::filesystem::create_directories(path("srv/big/zevra-apps"));
  ::symlink(path("srv/big/zevra-apps").c_str(), path("srv/big/apps-link").c_str());
  // One file is enough to make this folder a place that is not empty.
  write("srv/big/full/x", "x");
  struct Case {
    AppRequest r;
    std::string problem;
  };
  // The first three cases are about the app's own data, the rest about a folder. Targets on or in
  // the app's other folders, its data or the folder itself are refused, as are a link on the way,
  // a folder with files in it and the disk itself.
  const Case cases[] = {
      {{.Op = "move", .App = "tube", .To = to()},
       "Tube's own data needs 3.0 kB and " + path("srv/big/zevra-apps") + " has 56.6 MB free"},
      {{.Op = "move", .App = "tube", .To = path("srv/big/tube")},
       "Tube's own data goes to a disk's zevra-apps/tube, or back to " + path("data/tube")},
      {{.Op = "move", .App = "tube", .To = path("data/tube")}, "Tube's own data is already at " + path("data/tube")},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("uploads/films")},
       path("uploads/films") + " is Tube's folder " + path("uploads") + ", or in it"},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("data/tube/films")},
       path("data/tube/films") + " is where Tube keeps its own data"},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("films/inner")},
       "Tube's folder " + path("films") + " cannot move into itself, or around itself"},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("srv/big/apps-link/films")},
       path("srv/big/apps-link/films") + " leads somewhere else (a link is on its way); nothing was changed"},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("srv/big/full")},
       path("srv/big/full") + " already has files in it; choose an empty place, or move them away first"},
      {{.Op = "move", .App = "tube", .Folder = "media", .To = path("srv/big")},
       path("srv/big") + " is the disk big itself; a folder on it is chosen"},
      {{.Op = "move", .App = "tube", .Folder = "nope", .To = path("srv/big/x")}, "Tube has no folder \"nope\""},
  };
  for (const Case& c : cases) EXPECT_EQ(job(c.r).second.message(), c.problem) << c.r.To;
  // Without a log no tool was called, so the running app was not stopped for any of them, nor even
  // asked about.
  EXPECT_FALSE(exists("tools.log"));
}

TEST_F(AppMoves, AnOldCopyAShareShowsIsNotMovedOnto) {
  // Leaves an old copy at home, which a move back would replace.
  ASSERT_TRUE(job({.Op = "move", .App = "tube", .To = to()}).second.ok());
  write("data/tube/family/2019.jpg", "photo");
  shares({{"family", path("data/tube/family")}});
  // Clears the calls of the first move, so that the missing log below speaks for the second alone.
  std::filesystem::remove(path("tools.log"));
  auto [out, err] = job({.Op = "move", .App = "tube", .To = path("data/tube")});
  // The refusal has the same words as that of a drop, since replacing the old copy would delete
  // the share's files just the same.
  EXPECT_EQ(err.message(), "the share family is in " + path("data/tube") + "; remove it first");
  EXPECT_EQ(read("data/tube/family/2019.jpg"), "photo");
  // The share is looked for before the app is stopped, so the refused move called nothing.
  EXPECT_FALSE(exists("tools.log"));
}

}  // namespace
}  // namespace zevra::installer
