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
#include "internal/installer/local.h"
#include "internal/installer/tree.h"
#include "internal/nas/disks.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

TEST(AppRequest, Check) {
  struct Case {
    AppRequest r;
    const char* problem;
  };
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
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem) << c.r.Op << " " << c.r.To << c.r.Path;
  }
}

TEST(AppConfig, DefaultsAndTestVariables) {
  AppConfig c;
  c.defaults();
  EXPECT_EQ(c.UnitDir, "/etc/systemd/system");
  EXPECT_EQ(c.DataRoot, "/var/lib/zevra/apps");
  EXPECT_EQ(c.Podman, "podman");
  EXPECT_EQ(c.Userdel, "userdel");
  EXPECT_EQ(c.Passwd, "/etc/passwd");
  EXPECT_EQ(c.DevRoot, "/dev");
  EXPECT_EQ(c.Account, "");
  ASSERT_TRUE(c.Lookup && c.CopyFileFn && c.FreeAt);
  EXPECT_TRUE(c.Lookup("syncthing").has_value());

  AppConfig none;
  EXPECT_FALSE(AppsFromTestVariables(none));
  ::setenv("ZEVRA_TEST_APPS_PODMAN", "/t/podman", 1);
  ::setenv("ZEVRA_TEST_APPS_ACCOUNT", "nobody", 1);
  AppConfig t;
  EXPECT_TRUE(AppsFromTestVariables(t));
  ::unsetenv("ZEVRA_TEST_APPS_PODMAN");
  ::unsetenv("ZEVRA_TEST_APPS_ACCOUNT");
  EXPECT_EQ(t.Podman, "/t/podman");
  EXPECT_EQ(t.Account, "nobody");
  EXPECT_EQ(t.UnitDir, "");
}

// An app of the test's own, its folders, a NAS disk or two, and every
// tool a recording stand-in. The tree lies outside the system's folders
// (under /srv), since an app's folders may not be there.
class AppJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "app jobs set owners: run as root";
    if (::access("/srv", W_OK) != 0) GTEST_SKIP() << "an app's folders lie outside /tmp: /srv is not writable here";
    tmp_ = std::make_unique<testsupport::TempDir>("zevra-app-jobs", "/srv");
    bin_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"units", "mounts", "proc/self", "dev"}) std::filesystem::create_directories(path(d));
    write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write("group", "root:x:0:\n");
    write("shadow", "root:*:1::::::\n");
    env("ZEVRA_STANDIN_LOG", path("tools.log"));
    env("ZEVRA_STANDIN_TABLE", path("table"));
    env("ZEVRA_ACCOUNT_TOOLS_LOG", path("tools.log"));
    env("ZEVRA_ACCOUNT_FILES", tmp_->Path());
    // Stopped, the image not there yet.
    table(
        "systemctl\tis-active\t3\tinactive\npodman\timage exists\t1\n"
        "podman\tpull\t0\tTrying to pull images.invalid/tube:1.0...\\n\\nWriting manifest to image destination\n");
    app_ = recipe("1.0");
  }
  void TearDown() override {
    for (const char* v :
         {"ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE", "ZEVRA_ACCOUNT_TOOLS_LOG", "ZEVRA_ACCOUNT_FILES"}) {
      ::unsetenv(v);
    }
  }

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

  std::string path(const std::string& rel) const { return tmp_->File(rel); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  void env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void table(const std::string& lines) { write("table", lines); }
  // The tool calls (and the progress lines, "> ...") so far, with the
  // tree's path shown as "T".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read("tools.log"));
    for (std::string line; std::getline(in, line);) {
      for (size_t at = line.find(tmp_->Path()); at != std::string::npos; at = line.find(tmp_->Path())) {
        line.replace(at, tmp_->Path().size(), "T");
      }
      out.push_back(line);
    }
    return out;
  }
  // How many of them begin with prefix.
  size_t count(const std::string& prefix) const {
    const std::vector<std::string> all = calls();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  Config config() {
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
                       .Lookup = [this](const std::string& id) -> std::optional<apps::App> {
                         if (id == app_.ID) return app_;
                         return std::nullopt;
                       },
                       .FreeAt = free_};
    c.Disks = DiskConfig{.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")},
                         .UnitDir = path("mounts"),
                         .MountRoot = path("srv")};
    if (copy_) c.Apps.CopyFileFn = copy_;
    c.defaults();
    return c;
  }
  // One app job; its progress lines go to the tools' log, so that their
  // order among the tools' calls shows.
  std::pair<std::string, Error> job(const AppRequest& r) {
    Local l(config());
    const std::string log = path("tools.log");
    return l.App(Background(), r, [&](const std::string& line) {
      std::ofstream(log, std::ios::app) << "> " << line << "\n";
      if (on_progress_) on_progress_(line);
    });
  }
  std::pair<std::string, Error> setup(std::map<std::string, std::string> folders = {}) {
    return job({.Op = "setup", .App = "tube", .Folders = std::move(folders)});
  }

  // A NAS disk this system mounts, mounted.
  void disk(const std::string& name, const std::string& fstype) {
    const std::string at = path("srv/" + name);
    std::filesystem::create_directories(at);
    write("mounts/" + nas::UnitName(name), nas::MountUnit(name, at, "u-" + name, fstype));
    write("proc/self/mountinfo", read("proc/self/mountinfo") + "40 1 8:33 / " + at + " rw - " + fstype + " x rw\n");
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string bin_;
  apps::App app_;
  std::string account_;
  std::function<std::pair<int64_t, bool>(const std::string&)> free_;
  FileCopy copy_;
  std::function<void(const std::string&)> on_progress_;
};

TEST_F(AppJobs, SetUpMakesEverythingAndSaysWhatItDid) {
  auto [out, err] = setup();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "made the account zevra-tube; wrote its first settings (settings.ini); made " + path("films") +
                     "; made " + path("uploads") + "; downloaded Tube 1.0");
  const std::vector<std::string> c = calls();
  const std::vector<std::string> want = {
      "> Making the account zevra-tube",
      "useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --comment "
      "Tube, for the zevra -- zevra-tube",
      "podman image exists images.invalid/tube:1.0",
      "> Downloading Tube 1.0",
      "podman pull images.invalid/tube:1.0",
      "> Trying to pull images.invalid/tube:1.0...",
      "> Writing manifest to image destination",
      "> Writing zevra-tube.service",
      "systemctl daemon-reload",
      "systemctl is-active --quiet zevra-tube.service",
  };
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
  EXPECT_NE(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const gid_t gid = st.st_gid;
  ASSERT_EQ(::stat(path("data/tube/config").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(::stat(path("uploads").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(::stat(path("films").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Again, with nothing to do: the account is found, not made again.
  table("systemctl\tis-active\t3\tinactive\n");
  auto [again, err2] = setup();
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(again, "already set up");
  EXPECT_EQ(count("useradd "), 1u);
  table("");
  auto [running, err3] = setup();
  EXPECT_EQ(running, "restarted it");
  EXPECT_EQ(calls().back(), "systemctl restart zevra-tube.service");

  // A new version: downloaded, restarted, the old image removed.
  app_ = recipe("2.0");
  table("podman\timage exists\t1\n");
  auto [update, err4] = setup();
  ASSERT_TRUE(err4.ok()) << err4.message();
  EXPECT_EQ(update, "downloaded Tube 2.0; restarted it; removed Tube 1.0");
  EXPECT_EQ(calls().back(), "podman rmi images.invalid/tube:1.0");
}

TEST_F(AppJobs, SetUpRefusesBeforeItChangesAnything) {
  // A unit of the app's name someone else wrote.
  write("units/zevra-tube.service", "[Service]\nExecStart=/bin/true\n");
  auto [out, err] = setup();
  EXPECT_EQ(err.message(),
            path("units/zevra-tube.service") + " is there and the zevra did not write it; nothing was changed");
  EXPECT_EQ(read("units/zevra-tube.service"), "[Service]\nExecStart=/bin/true\n");
  EXPECT_FALSE(exists("tools.log"));
  EXPECT_FALSE(exists("data"));
  std::filesystem::remove(path("units/zevra-tube.service"));

  // The writable folder on an exFAT disk; the read-only one may be there.
  disk("stick", "exfat");
  auto [out2, err2] = setup({{"uploads", path("srv/stick/up")}, {"media", path("srv/stick/films")}});
  EXPECT_EQ(err2.message(), path("srv/stick/up") +
                                " is on the disk stick, which is exfat: apps read from such a disk and do not write "
                                "to it (it keeps no owners or permissions); use a btrfs or ext4 disk");
  // A folder that leads to a system folder.
  ::symlink("/etc", path("etc-link").c_str());
  auto [out3, err3] = setup({{"media", path("etc-link")}});
  EXPECT_EQ(err3.message(), path("etc-link") +
                                " leads to /etc: /etc is one of the system's own folders; choose one "
                                "outside it, such as /srv or a disk");
  // The noted data folder through a link.
  std::filesystem::create_directories(path("real/tube"));
  ::symlink(path("real").c_str(), path("alias").c_str());
  write("data/data-at.json", "{\"tube\": \"" + path("alias/tube") + "\"}\n");
  auto [out4, err4] = setup();
  EXPECT_EQ(err4.message(), "its data, " + path("alias/tube") + ", leads somewhere else; nothing was changed");
  // A folder that is a file.
  std::filesystem::remove(path("data/data-at.json"));
  write("films", "not a folder");
  auto [out5, err5] = setup();
  EXPECT_EQ(err5.message(), path("films") + " is a file, not a folder");
  // Only the last one got as far as the account.
  EXPECT_EQ(count("> Making the account zevra-tube"), 1u);
}

TEST_F(AppJobs, AFolderSwappedForALinkIsNeverChowned) {
  ASSERT_TRUE(setup().second.ok());
  std::filesystem::create_directories(path("outside"));
  std::filesystem::remove_all(path("data/tube/config"));
  ::symlink(path("outside").c_str(), path("data/tube/config").c_str());
  auto [out, err] = setup();
  EXPECT_FALSE(err.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(AppJobs, NotedDataIsUsedAndForgottenOnSuccess) {
  std::filesystem::create_directories(path("srv/big/zevra-apps/tube"));
  disk("big", "btrfs");
  write("data/data-at.json", "{\"other\": \"/srv/x\", \"tube\": \"" + path("srv/big/zevra-apps/tube") + "\"}\n");
  auto [out, err] = setup();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Data, path("srv/big/zevra-apps/tube"));
  EXPECT_EQ(read("data/data-at.json"), "{\n  \"other\": \"/srv/x\"\n}\n");
  EXPECT_TRUE(exists("srv/big/zevra-apps/tube/config/settings.ini"));

  // Kept folders: the unit's path wins over the default.
  ASSERT_TRUE(setup({{"media", path("elsewhere")}}).second.ok());
  auto [kept, err2] = job({.Op = "setup", .App = "tube", .Keep = true});
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(apps::ReadUnit(read("units/zevra-tube.service")).first.Folders.at("media"), path("elsewhere"));
}

TEST_F(AppJobs, DataNote) {
  Local l(config());
  l.noteDataAt("tube", "");
  EXPECT_FALSE(exists("data/data-at.json"));
  write("data/data-at.json", "not json");
  EXPECT_TRUE(l.dataAt().empty());
  l.noteDataAt("tube", "/srv/b/zevra-apps/tube");
  l.noteDataAt("arr", "/srv/a/zevra-apps/arr");
  EXPECT_EQ(read("data/data-at.json"),
            "{\n  \"arr\": \"/srv/a/zevra-apps/arr\",\n  \"tube\": \"/srv/b/zevra-apps/tube\"\n}\n");
}

TEST_F(AppJobs, Accounts) {
  struct Case {
    const char* line;
    bool ours;
  };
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
  EXPECT_EQ(err.message(),
            "an account named zevra-tube is already there and the zevra did not make it; nothing was changed");
  EXPECT_EQ(count("useradd "), 0u);
  EXPECT_FALSE(exists("data/tube"));

  write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  account_ = "root";
  Local as_root(config());
  EXPECT_EQ(std::get<3>(as_root.account(Background(), app_)).message(),
            "root is root; the application does not run as root");
  account_ = "nosuch";
  Local missing(config());
  const Error lookup = std::get<3>(missing.account(Background(), app_));
  EXPECT_EQ(lookup.message().rfind("looking up nosuch: ", 0), 0u) << lookup.message();
  EXPECT_EQ(count("useradd "), 0u);
}

TEST_F(AppJobs, AnUnknownOpOrAppIsRefused) {
  EXPECT_EQ(job({.Op = "update", .App = "tube"}).second.message(), "an application is not asked to \"update\" here");
  EXPECT_EQ(job({.Op = "setup", .App = "other"}).second.message(), "there is no application called \"other\"");
}

}  // namespace
}  // namespace zevra::installer
