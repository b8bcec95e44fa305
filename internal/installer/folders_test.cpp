/*
 * Runs the folder job and its tree walk against a made-up machine in a temporary folder and checks
 * refusals, owners, modes, progress lines and the commands run. The fixture writes mount units and
 * a mountinfo file that the job reads in place of the real ones, while folders, links and owners
 * are real, which is why root is needed. Most tests go through Local::Disk by way of share().
 * Those that swap an entry in the middle of a walk call walkShare directly, since its callback
 * lets them act between the look at an entry and its change.
 */
#include "internal/installer/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/context/context.h"
#include "internal/installer/jobtree_test.h"
#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

// The ids and the low twelve mode bits of an entry, without its file type.
struct owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Two NAS disks under a temporary tree: media (btrfs) and stick (exfat),
// both mounted; films has a unit and is not mounted. The share account is
// the machine's "nobody".
class Folders : public ::testing::Test, protected testing::JobTree {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving folders away needs root";
    setRoot(tmp_.Path());
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no account nobody";
    nobody_ = {pw->pw_uid, pw->pw_gid, 0};
    bin_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"units", "srv/media", "srv/stick", "srv/films", "proc/self", "outside"}) mkdir(d);
    // All three disks get a unit, but films is left out of the mountinfo below, which makes it the
    // disk that is known and not mounted.
    for (auto [name, type] : {std::pair{"media", "btrfs"}, {"stick", "exfat"}, {"films", "ext4"}}) {
      write(std::string("units/") + nas::UnitName(name),
            nas::MountUnit(name, path(std::string("srv/") + name), "uuid-" + std::string(name), type));
    }
    // The fifth field is the mount point and the word after the dash the file system type. The
    // tmpfs on inner/deep exists only in this text; it serves the check for mounts inside a
    // folder.
    write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 1 0:40 / " + path("srv/media") +
                                     " rw - btrfs /dev/sdb1 rw\n41 1 8:33 / " + path("srv/stick") +
                                     " rw - exfat /dev/sdc1 rw\n42 1 0:50 / " + path("srv/media/inner/deep") +
                                     " rw - tmpfs tmpfs rw\n");
    ::setenv("ZEVRA_STANDIN_LOG", path("tools.log").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZEVRA_STANDIN_LOG"); }

  // Uses lstat, so for a link it reports the link's own owner and not that of its target.
  owner of(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
  }
  // Empties the log after reading it, so each call returns only the commands run since the one
  // before.
  std::string tools() {
    std::string t = read("tools.log");
    write("tools.log", "");
    return t;
  }
  Config config() const {
    Config c;
    c.Disks.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")};
    c.Disks.UnitDir = path("units");
    c.Disks.MountRoot = path("srv");
    c.Disks.Systemctl = bin_ + "systemctl";
    c.Disks.Useradd = bin_ + "useradd";
    c.Disks.Groupadd = bin_ + "groupadd";
    // A configured account takes the first branch of shareAccount, so neither groupadd nor useradd
    // is run in these tests.
    c.Disks.ShareAccount = "nobody";
    c.defaults();
    return c;
  }
  // Each call builds a new Local, so anything a later call finds was left on disk by an earlier
  // one.
  std::pair<std::string, Error> share(const std::string& rel, bool write = false,
                                      std::vector<std::string>* said = nullptr) {
    Local l(config());
    // Absolute and empty paths go in unchanged, so the test decides their exact spelling, such as
    // a slash at the end.
    return l.Disk(Background(), DiskRequest{.Op = "folder", .Path = rel.empty() || rel[0] == '/' ? rel : path(rel),
                                            .Write = write},
                  [said](const std::string& s) {
                    if (said != nullptr) said->push_back(s);
                  });
  }
  // Folds both outcomes into one string. "ok: " with nothing after it means the folder was
  // accepted and no account was named.
  std::string refusal(const std::string& rel) {
    auto [out, err] = share(rel);
    return err.ok() ? "ok: " + out : err.message();
  }

  std::string bin_;
  owner nobody_{};
  testsupport::TempDir tmp_{"folders"};
};

TEST_F(Folders, ChecksBeforeAnythingChanges) {
  write("srv/media/file", "x");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("srv/media/link").c_str()), 0);
  // Each case is stopped by one of the checks that come before wsddUnit. The mediax case shows
  // that paths are compared by whole elements: srv/mediax is not under srv/media although the text
  // begins alike.
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {path("srv/media/x") + "/", "\"" + path("srv/media/x") + "/\" is not a folder that can be shared"},
      {path("srv/media/../x"), "\"" + path("srv/media/../x") + "\" is not a folder that can be shared"},
      {path("srv/media/x /y"), "\"" + path("srv/media/x /y") + "\" is not a folder that can be shared"},
      {path("elsewhere/x"), path("elsewhere/x") + " is not on a disk the zevra mounts"},
      {path("srv/mediax/y"), path("srv/mediax/y") + " is not on a disk the zevra mounts"},
      {path("srv/films/x"), "the disk films is not mounted"},
      {path("srv/media"), path("srv/media") + " is the disk media itself; choose a folder on it"},
      {path("srv/media/zevra-apps"),
       path("srv/media/zevra-apps") + " is where apps keep their own data, or holds it; choose another folder"},
      {path("srv/media/zevra-apps/jellyfin"),
       path("srv/media/zevra-apps/jellyfin") + " is where apps keep their own data, or holds it; choose another folder"},
      {path("srv/media/link/x"), path("srv/media/link/x") + " leads somewhere else (a link is on its way)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.problem) << c.path;
  EXPECT_EQ(tools(), "") << "nothing was run";
  EXPECT_FALSE(std::filesystem::exists(path("units/wsdd2.service.d")));

  // The checks after the drop-in.
  EXPECT_EQ(refusal(path("srv/media/inner")), path("srv/media/inner/deep") + " is mounted inside " +
                                                  path("srv/media/inner"));
  EXPECT_EQ(refusal(path("srv/media/file")), path("srv/media/file") + " is a file, not a folder");
  EXPECT_EQ(refusal(path("srv/stick/new")),
            "there is no folder " + path("srv/stick/new") + "; on exfat it is made on another computer");
  mkdir("srv/stick/old");
  // An existing folder on exfat is accepted, but without an account, as its owners come from the
  // mount options.
  EXPECT_EQ(refusal(path("srv/stick/old")), "ok: ");
  mkdir("srv/media/stray");
  // Relies on uid 4242 having no account on the machine that runs the test.
  ASSERT_EQ(::chown(path("srv/media/stray").c_str(), 4242, 4242), 0);
  EXPECT_EQ(refusal(path("srv/media/stray")), path("srv/media/stray") + " belongs to uid 4242, which has no name here");
}

TEST_F(Folders, TheDropInIsWrittenOnceAndTheOldUnitGoes) {
  mkdir("srv/media/old");
  EXPECT_EQ(refusal(path("srv/media/old")), "ok: ");
  // The four lines take 68, 10, 11 and 29 bytes with their newlines, 118 together. The number pins
  // the text itself; the comparison with the constant below would pass after any edit of it.
  EXPECT_EQ(read("units/wsdd2.service.d/zevra.conf").size(), 118u);
  EXPECT_EQ(read("units/wsdd2.service.d/zevra.conf"), kWsddDropIn);
  EXPECT_EQ(tools(), "systemctl daemon-reload\n");
  EXPECT_EQ(refusal(path("srv/media/old")), "ok: ");
  EXPECT_EQ(tools(), "") << "the drop-in holds the text already";
  write("units/zevra-wsdd.service", "[Service]\n");
  // The drop-in already holds the right text, so the reload expected here comes from the removed
  // unit alone.
  EXPECT_EQ(refusal(path("srv/media/old")), "ok: ");
  EXPECT_EQ(tools(), "systemctl disable --now zevra-wsdd.service\nsystemctl daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(path("units/zevra-wsdd.service")));
}

TEST_F(Folders, OwnersAndModes) {
  // A new folder, parents and all.
  std::vector<std::string> said;
  // Write is false, yet the folder is made and given away: only a folder of root's that already
  // exists waits for Write.
  auto [out, err] = share("srv/media/new/deeper", false, &said);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "nobody");
  EXPECT_EQ(said, (std::vector<std::string>{"Making " + path("srv/media/new/deeper")}));
  owner made = of("srv/media/new/deeper");
  EXPECT_EQ(made.uid, nobody_.uid);
  EXPECT_EQ(made.gid, nobody_.gid);
  EXPECT_EQ(made.mode, 02775u);
  // Only the last folder changes hands; a parent made on the way stays root's.
  EXPECT_EQ(of("srv/media/new").uid, 0u);

  // An app's folder stays as it is, whatever the share does.
  mkdir("srv/media/app");
  ASSERT_EQ(::chown(path("srv/media/app").c_str(), 1, 1), 0);
  // Relies on uid 1 being named daemon here. Write is true, but the owner is not root, so the walk
  // does not start.
  EXPECT_EQ(share("srv/media/app", true).first, "daemon");
  EXPECT_EQ(of("srv/media/app").uid, 1u);

  // Root's tree: left alone for reading, given away for writing.
  mkdir("srv/media/tree/sub");
  write("srv/media/tree/sub/f", "x");
  ::chmod(path("srv/media/tree/sub/f").c_str(), 0640);
  ::chmod(path("srv/media/tree/sub").c_str(), 0700);
  write("outside/target", "y");
  ASSERT_EQ(::symlink(path("outside/target").c_str(), path("srv/media/tree/link").c_str()), 0);
  auto [read_only, rerr] = share("srv/media/tree", false);
  EXPECT_TRUE(rerr.ok() && read_only.empty()) << read_only << rerr.message();
  EXPECT_EQ(of("srv/media/tree").uid, 0u);
  said.clear();
  auto [wrote, werr] = share("srv/media/tree", true, &said);
  ASSERT_TRUE(werr.ok()) << werr.message();
  EXPECT_EQ(wrote, "nobody");
  // No file was passed over, so no note follows and the opening line is also the last.
  EXPECT_EQ(said.back(), "Making " + path("srv/media/tree") + " the shares' to write");
  for (const char* rel : {"srv/media/tree", "srv/media/tree/sub", "srv/media/tree/sub/f", "srv/media/tree/link"}) {
    EXPECT_EQ(of(rel).uid, nobody_.uid) << rel;
    EXPECT_EQ(of(rel).gid, nobody_.gid) << rel;
  }
  // The 0700 set above with 02070 added gives 02770: others still get nothing.
  EXPECT_EQ(of("srv/media/tree/sub").mode, 02770u);
  EXPECT_EQ(of("srv/media/tree/sub/f").mode, 0640u) << "files keep their modes";
  EXPECT_EQ(of("outside/target").uid, 0u) << "a link's target is not touched";
}

// A file with a second name, which may lie outside the shared folder,
// keeps its owner: giving it away would give the other name away too. So
// does one that a share user swaps for such a file while the walk runs.
TEST_F(Folders, AFileWithAnotherNameKeepsItsOwner) {
  mkdir("srv/media/tree");
  write("srv/media/tree/own", "mine");
  write("outside/secret", "root's");
  ::chmod(path("outside/secret").c_str(), 0600);
  // Both names lie in the one temporary tree, because a hard link cannot cross file systems.
  ASSERT_EQ(::link(path("outside/secret").c_str(), path("srv/media/tree/secret").c_str()), 0);
  std::vector<std::string> said;
  auto [wrote, err] = share("srv/media/tree", true, &said);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(wrote, "nobody");
  EXPECT_EQ(of("srv/media/tree/own").uid, nobody_.uid);
  // The owner belongs to the file and not to a name, so this also shows that tree/secret was left
  // alone.
  EXPECT_EQ(of("outside/secret").uid, 0u);
  EXPECT_EQ(of("outside/secret").gid, 0u);
  EXPECT_EQ(said.back(),
            "1 file kept its owner, since each also has another name on the disk (a hard link) that sharing must not "
            "change: " +
                path("srv/media/tree/secret"));

  // The second half swaps the file during the walk. When the names are counted, plain has one link
  // and gets no entry in the map; by the time it would be given away it has two links, so it is
  // passed over.
  write("tree/plain", "x");
  write("outside/other", "root's");
  const std::string plain = path("tree/plain");
  std::vector<std::string> passed;
  Error walked = walkShare(
      Background(), path("tree"), nobody_.uid, nobody_.gid,
      [&](const std::string& at) {
        // The callback also runs for the top folder, which is ignored here.
        if (at != plain) return;
        std::filesystem::remove(plain);
        ASSERT_EQ(::link(path("outside/other").c_str(), plain.c_str()), 0);
      },
      &passed);
  EXPECT_TRUE(walked.ok()) << walked.message();
  EXPECT_EQ(of("outside/other").uid, 0u);
  EXPECT_EQ(passed, std::vector<std::string>{plain});
}

// A photo library's or a hard-linked backup's files have several names,
// all inside the share: they are the share's like the rest. Only a file
// with a name outside it keeps its owner, every name of it inside too.
TEST_F(Folders, AFileWhoseNamesAllLieInsideIsGivenAway) {
  mkdir("srv/media/tree/2019");
  mkdir("srv/media/tree/albums/best");
  write("srv/media/tree/2019/a.jpg", "a");
  write("srv/media/tree/2019/b.jpg", "b");
  write("outside/secret", "root's");
  struct Name {
    const char* of;
    const char* also;
  };
  // After these links a.jpg has 2 names and b.jpg 3, all inside the tree, so both are given away.
  // secret has 3 names with only 2 inside, and 2 < 3 keeps its owner.
  for (const Name& n : {Name{"srv/media/tree/2019/a.jpg", "srv/media/tree/albums/a.jpg"},
                        Name{"srv/media/tree/2019/b.jpg", "srv/media/tree/albums/b.jpg"},
                        Name{"srv/media/tree/2019/b.jpg", "srv/media/tree/albums/best/b.jpg"},
                        Name{"outside/secret", "srv/media/tree/2019/secret"},
                        Name{"outside/secret", "srv/media/tree/albums/secret"}}) {
    ASSERT_EQ(::link(path(n.of).c_str(), path(n.also).c_str()), 0) << n.also;
  }
  std::vector<std::string> said;
  auto [wrote, err] = share("srv/media/tree", true, &said);
  ASSERT_TRUE(err.ok()) << err.message();
  for (const char* rel : {"srv/media/tree/2019/a.jpg", "srv/media/tree/albums/best/b.jpg"}) {
    EXPECT_EQ(of(rel).uid, nobody_.uid) << rel;
    EXPECT_EQ(of(rel).gid, nobody_.gid) << rel;
  }
  EXPECT_EQ(of("outside/secret").uid, 0u);
  // One path is noted for each name passed over, so both names of secret appear, in the order of
  // the walk: 2019 before albums.
  EXPECT_EQ(said.back(),
            "2 files kept their owner, since each also has another name on the disk (a hard link) that sharing must "
            "not change: " +
                path("srv/media/tree/2019/secret") + ", " + path("srv/media/tree/albums/secret"));
}

TEST_F(Folders, AFolderSwappedForALinkIsNotFollowed) {
  mkdir("tree/a");
  mkdir("tree/b");
  mkdir("outside/victim");
  ::chmod(path("outside/victim").c_str(), 0755);
  const std::string b = path("tree/b");
  // The swap happens in the second pass. The count has already seen b as a real folder, so it is
  // the open in walkOpen that meets the link and refuses it.
  Error err = walkShare(Background(), path("tree"), nobody_.uid, nobody_.gid, [&](const std::string& at) {
    if (at != b) return;
    std::filesystem::remove(b);
    ASSERT_EQ(::symlink(path("outside/victim").c_str(), b.c_str()), 0);
  });
  EXPECT_FALSE(err.ok());
  const owner victim = of("outside/victim");
  EXPECT_EQ(victim.uid, 0u);
  EXPECT_EQ(victim.mode, 0755u);
  // Entries are walked in sorted order, so a was finished before b was reached, and an error does
  // not undo it.
  EXPECT_EQ(of("tree/a").uid, nobody_.uid) << "what came before was walked";

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  // The ids are 0 here while the folder belongs to nobody, so any change made in spite of the
  // cancelled context would show in the next check.
  EXPECT_FALSE(walkShare(ctx, path("tree/a"), 0, 0).ok());
  EXPECT_EQ(of("tree/a").uid, nobody_.uid) << "an ended job changes nothing more";
}

}  // namespace
}  // namespace zevra::installer
