/*
 * Builds real directory trees, plants links, hard links and directories owned by account 65534 in
 * them, and checks which ones PrepareDir, ClaimDir and OpenDirNoFollow refuse, replace or follow.
 * The two table tests share one shape: a fresh temporary directory and a common base tree for each
 * case, then the case's own lay step, one call, and a look at what stands on disk afterwards. Both
 * skip unless run as root, because they give files to another account. The last test needs no such
 * right and covers missing, relative and blocked paths.
 */
#include "internal/base/fs/nofollow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::fs {
namespace {

constexpr uid_t kOther = 65534;  // nobody: the account that may write where the walk goes

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// Uses lstat so that a link reports its own owner and not its target's. A failed lstat gives all
// zeros, which reads as owned by root with mode 0; in the PrepareDir test it is the mode
// comparison that exposes a missing path.
Owner ownerOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return {};
  // The mask drops the file-type bits but keeps set-id and sticky, so a stray special bit fails a
  // comparison with 0755.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Each case lays out a tree under the test's directory, then asks for
// t/x/want to be made nobody's, 0700; the victim, a root-owned 0755
// directory the tree may point at, must stay as it was whenever the walk
// is refused.
TEST(PrepareDir, RefusesWhatAnotherAccountPutInTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners of other accounts need root";
  struct Case {
    const char* name;
    std::function<void(const std::string& t)> lay;
    bool refused;  // with ErrUnsafePath
  };
  // lchown sets the owner of the link itself; chown would follow it and give the victim away. A
  // failed ASSERT in here leaves only the lambda, and the case runs on.
  auto link = [](const std::string& to, const std::string& at, uid_t uid) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
  };
  // The links differ in who owns them and who could swap them. "../real" resolves from t/x to
  // t/real and is accepted, since root owns the link and t/x is sticky; chmod 0770 on t/x drops
  // the sticky bit, and a link of root's is then refused too.
  const Case cases[] = {
      {"made from nothing", [](const std::string&) {}, false},
      {"the account's own directory",
       [](const std::string& t) {
         ::mkdir((t + "/x/want").c_str(), 0755), ::chown((t + "/x/want").c_str(), kOther, kOther);
       },
       false},
      {"a link of the account's in its place",
       [&](const std::string& t) { link(t + "/victim", t + "/x/want", kOther); }, true},
      {"a link of the account's on the way",
       [&](const std::string& t) { ::rmdir((t + "/x").c_str()), link(t + "/victim", t + "/x", kOther); }, true},
      {"a link of root's in a sticky directory",
       [&](const std::string& t) { ::mkdir((t + "/real").c_str(), 0755), link("../real", t + "/x/want", 0); }, false},
      {"a link of root's where the group may swap it",
       [&](const std::string& t) { ::chmod((t + "/x").c_str(), 0770), link(t + "/victim", t + "/x/want", 0); }, true},
      {"a directory of another account on the way",
       [](const std::string& t) { ::chown((t + "/x").c_str(), kOther, kOther); }, true},
      {"a hard link of a root file in its place",
       [](const std::string& t) { ::link((t + "/victim/file").c_str(), (t + "/x/want").c_str()); }, true},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp("zevra-nofollow");
    const std::string t = tmp.Path();
    ::chmod(t.c_str(), 0755);
    ASSERT_EQ(::mkdir((t + "/victim").c_str(), 0755), 0);
    std::ofstream(t + "/victim/file") << "root's";
    ::chmod((t + "/victim/file").c_str(), 0644);
    // Writable by the account, sticky, as the database's directory is.
    ASSERT_EQ(::mkdir((t + "/x").c_str(), 0755), 0);
    ::chown((t + "/x").c_str(), 0, kOther);
    ::chmod((t + "/x").c_str(), 01770);
    // Runs after the base tree stands, because some cases undo part of it: one removes the still
    // empty t/x to put a link there, others change its mode or owner.
    c.lay(t);

    DirFor want;
    want.uid = static_cast<int>(kOther);
    want.gid = static_cast<int>(kOther);
    want.mode = 0700;
    const errors::Error err = PrepareDir(t + "/x/want", want);
    // For an accepted case this shows only that the error is not ErrUnsafePath. Some other failure
    // would pass here and is caught by the owner and mode checks on the final directory below.
    EXPECT_EQ(errors::Is(err, ErrUnsafePath), c.refused) << c.name << ": " << err.message();
    for (const char* p : {"/victim", "/victim/file"}) {
      const Owner o = ownerOf(t + p);
      EXPECT_EQ(o.uid, 0u) << c.name << p;
      EXPECT_EQ(o.mode, std::string(p) == "/victim" ? 0755u : 0644u) << c.name << p;
    }
    if (!c.refused) {
      // Of the accepted cases only the one through root's link has "root's" in its name. There
      // t/x/want is a link, and the directory that was changed is t/real. A new accepted case with
      // that text in its name would be looked up at /real as well.
      const Owner o = ownerOf(t + (std::string(c.name).find("root's") != std::string::npos ? "/real" : "/x/want"));
      EXPECT_EQ(o.uid, kOther) << c.name;
      EXPECT_EQ(o.mode, 0700u) << c.name;
    }
  }
}

// Each case lays out what stands at t/db/state, in a directory the
// account may write, sticky, as the database's directory is; a root
// directory elsewhere stands for one moved to a larger disk.
TEST(ClaimDir, KeepsRootsOwnLinksAndRemovesWhatAnotherAccountPut) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners of other accounts need root";
  // kClaimed: the opened directory is a new one at t/db/state. kMoved: it is t/big/state, reached
  // through the link. kRefused: the call fails with ErrUnsafePath and what stood there remains.
  enum Ends { kClaimed, kMoved, kRefused };
  struct Case {
    const char* name;
    std::function<void(const std::string& t)> lay;
    Ends ends;
    bool cleared;      // something was removed and said
    bool link_stays;   // a link is still there
  };
  auto link = [](const std::string& to, const std::string& at, uid_t uid) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, kClaimed, false, false},
      {"root's link to the moved directory", [&](const std::string& t) { link(t + "/big/state", t + "/db/state", 0); },
       kMoved, false, true},
      {"root's link where the group may swap it",
       [&](const std::string& t) {
         ::chmod((t + "/db").c_str(), 0770);
         // With mode 0770 the group may rename entries in t/db, so even root's link is not
         // trusted: it is removed and a directory is made in its place.
         link(t + "/big/state", t + "/db/state", 0);
       },
       kClaimed, true, false},
      {"the account's link to root's directory",
       [&](const std::string& t) { link(t + "/big/state", t + "/db/state", kOther); }, kClaimed, true, false},
      {"root's link to a directory of the account's",
       [&](const std::string& t) {
         ::chown((t + "/big/state").c_str(), kOther, kOther);
         // The link itself is trusted and stays; the refusal comes from the directory at its end,
         // which is another account's.
         link(t + "/big/state", t + "/db/state", 0);
       },
       kRefused, false, true},
      {"root's link through a directory of the account's",
       [&](const std::string& t) {
         ::chown((t + "/big").c_str(), kOther, kOther);
         // Here t/big/state is still root's, but t/big on the way to it is not, so following the
         // link must fail as any walk through that directory would.
         link(t + "/big/state", t + "/db/state", 0);
       },
       kRefused, false, true},
      {"a second name of root's file",
       [](const std::string& t) { ::link((t + "/big/file").c_str(), (t + "/db/state").c_str()); }, kClaimed, true,
       false},
      {"a directory of the account's",
       [](const std::string& t) {
         ::mkdir((t + "/db/state").c_str(), 0700), ::chown((t + "/db/state").c_str(), kOther, kOther);
       },
       kRefused, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("zevra-claim");
    const std::string t = tmp.Path();
    ::chmod(t.c_str(), 0755);
    ASSERT_EQ(::mkdir((t + "/big").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t + "/big/state").c_str(), 0700), 0);
    std::ofstream(t + "/big/state/keys") << "kept";
    std::ofstream(t + "/big/file") << "root's";
    ASSERT_EQ(::mkdir((t + "/db").c_str(), 0755), 0);
    ::chown((t + "/db").c_str(), 0, kOther);
    ::chmod((t + "/db").c_str(), 01770);
    c.lay(t);

    std::string cleared;
    errors::Result<DirFd> d = ClaimDir(t + "/db/state", 0700, &cleared);
    EXPECT_EQ(!cleared.empty(), c.cleared) << cleared;
    struct stat at;
    // Something stands at this path in every case, refused ones included, so a missing entry is a
    // failure in itself.
    ASSERT_EQ(::lstat((t + "/db/state").c_str(), &at), 0);
    EXPECT_EQ(S_ISLNK(at.st_mode), c.link_stays);
    if (c.ends == kRefused) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(errors::Is(d.error(), ErrUnsafePath)) << d.error().message();
    } else {
      ASSERT_TRUE(d.ok()) << d.error().message();
      struct stat got, moved;
      ASSERT_EQ(::fstat(d->get(), &got), 0);
      ASSERT_EQ(::stat((t + "/big/state").c_str(), &moved), 0);
      // Both directories lie in the same temporary tree, so the inode number tells whether the
      // link was followed or a new directory was made.
      EXPECT_EQ(got.st_ino == moved.st_ino, c.ends == kMoved);
      EXPECT_EQ(got.st_uid, 0u);
    }
    // What the link led to is as it was, its keys included.
    EXPECT_EQ(ownerOf(t + "/big/file").uid, 0u);
    // Reading the word back shows that removing a link did not reach into the directory it named.
    std::ifstream keys(t + "/big/state/keys");
    std::string kept;
    keys >> kept;
    EXPECT_EQ(kept, "kept");
  }
}

TEST(OpenDirNoFollow, MissingAndRelative) {
  testsupport::TempDir tmp("zevra-nofollow");
  WalkOptions no_make;
  no_make.make = false;
  EXPECT_TRUE(IsNotExist(OpenDirNoFollow(tmp.File("a/b"), no_make).error()));
  EXPECT_EQ(OpenDirNoFollow("relative/dir").error().message(), "open relative/dir: invalid argument");
  // The mask is fixed so that the modes below are exact: 022 takes nothing from 0755 or 0750.
  const mode_t old = ::umask(022);
  EXPECT_TRUE(OpenDirNoFollow(tmp.File("a/./b/../c")).ok());
  ::umask(old);
  // The parent a gets the default parent_mode and the last directory c gets mode.
  EXPECT_EQ(ownerOf(tmp.File("a")).mode, 0755u);
  EXPECT_EQ(ownerOf(tmp.File("a/c")).mode, 0750u);
  std::ofstream(tmp.File("f")) << "";
  // The error names f, the component that blocks the walk, and not the f/g that was asked for.
  EXPECT_EQ(OpenDirNoFollow(tmp.File("f/g")).error().message(), "mkdir " + tmp.File("f") + ": not a directory");
}

}  // namespace
}  // namespace zevra::base::fs
