/*
 * Builds real folders, links and pipes in a temporary directory and checks what the tree functions
 * do to them. The CopyTree fixture makes a source tree with fill(), the tests copy it, and
 * listing() turns source and copy into sorted records that can be compared index by index. A
 * further case plants links that point outside a tree and checks that ownFolder, treeSize and
 * removeTree leave their target alone. The Sizes tests check the formatting of byte counts, the
 * comparison of paths and the free space found for a missing path.
 */
#include "internal/installer/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/context/context.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

struct Entry {
  std::string rel;
  struct stat st {};
  std::string link;
};

// What lstat says of every entry below root, in name order.
std::vector<Entry> listing(const std::string& root) {
  std::vector<Entry> out;
  // The iterator does not descend into linked folders by default, so a link shows up as one entry
  // and what it names stays out of the listing.
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    Entry e;
    e.rel = std::filesystem::relative(it->path(), root).string();
    ::lstat(it->path().c_str(), &e.st);
    if (S_ISLNK(e.st.st_mode)) e.link = std::filesystem::read_symlink(it->path()).string();
    out.push_back(e);
  }
  // Directory order is unspecified and may differ between source and copy; sorting by relative
  // path makes index i name the same entry in both.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return out;
}

class CopyTree : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  // The mode is set by chmod once the temporary stream has closed: creation would be subject to
  // the umask, and a later write could clear a set-id bit such as that of 04755.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path(rel)) << text;
    ::chmod(path(rel).c_str(), mode);
  }
  void stamp(const std::string& rel, time_t at) {
    // The 5 nanoseconds make a copy that keeps whole seconds and drops the rest fail the
    // comparison of tv_nsec.
    const struct timespec t[2] = {{at, 5}, {at, 5}};
    ::utimensat(AT_FDCWD, path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  // A tree with every kind of entry an app's data holds.
  void fill() {
    std::filesystem::create_directories(path("src/ro"));
    std::filesystem::create_directories(path("src/empty"));
    std::filesystem::create_directories(path("src/shared"));
    write("src/db", std::string(100000, 'x'), 0640);
    write("src/run-me", "#!/bin/sh\n", 04755);
    write("src/ro/kept", "read only", 0444);
    ::symlink("../nowhere", path("src/dangling").c_str());
    ::symlink("/etc/passwd", path("src/outside").c_str());
    ::mkfifo(path("src/pipe").c_str(), 0600);
    ::chown(path("src/db").c_str(), 1234, 5678);
    ::lchown(path("src/outside").c_str(), 4321, 8765);
    ::chmod(path("src/shared").c_str(), 03775);
    // Times are set after the files are written, and the folder's own after its contents, because
    // creating src/ro/kept moves the modification time of src/ro.
    stamp("src/db", 1000000);
    stamp("src/ro/kept", 2000000);
    stamp("src/ro", 3000000);
    ::chmod(path("src/ro").c_str(), 0555);
  }
  testsupport::TempDir tmp_{"copy-tree"};
};

TEST_F(CopyTree, KeepsLinksModesOwnersAndTimesAndSkipsPipes) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners are copied only by root";
  fill();
  std::vector<TreeCount> ticks;
  auto [copied, err] =
      copyTree(Background(), path("src"), path("dst"), true, [&](const TreeCount& c) { ticks.push_back(c); });
  ASSERT_TRUE(err.ok()) << err.message();
  // Three regular files count: db with 100000 bytes, run-me with 10 and kept with 9, together
  // 100019. The two links and the pipe add nothing.
  EXPECT_EQ(copied, (TreeCount{3, 100000 + 10 + 9}));
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks.back(), copied);

  std::vector<Entry> src = listing(path("src")), dst = listing(path("dst"));
  // The pipe is expected to be missing from the copy, so it leaves the source list before sizes
  // and positions are compared.
  std::erase_if(src, [](const Entry& e) { return S_ISFIFO(e.st.st_mode); });
  ASSERT_EQ(dst.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    SCOPED_TRACE(src[i].rel);
    EXPECT_EQ(dst[i].rel, src[i].rel);
    EXPECT_EQ(dst[i].st.st_mode, src[i].st.st_mode);
    EXPECT_EQ(dst[i].st.st_uid, src[i].st.st_uid);
    EXPECT_EQ(dst[i].st.st_gid, src[i].st.st_gid);
    EXPECT_EQ(dst[i].link, src[i].link);
    // Times are compared for files and folders but not for links; a link is checked by its mode,
    // owner and target.
    if (!S_ISLNK(src[i].st.st_mode) && src[i].rel != ".") {
      EXPECT_EQ(dst[i].st.st_mtim.tv_sec, src[i].st.st_mtim.tv_sec);
      EXPECT_EQ(dst[i].st.st_mtim.tv_nsec, src[i].st.st_mtim.tv_nsec);
    }
  }
  // The read-only folder became so only after its file was written in it.
  struct stat ro {};
  ::stat(path("dst/ro").c_str(), &ro);
  EXPECT_EQ(ro.st_mode & 07777, 0555u);
  auto a = treeSize(path("src")), b = treeSize(path("dst"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, copied);
}

// This runs as any user. As root, src/db belongs to 1234, so a copy owned by the caller shows that
// the owner was not carried over, while mode 0640 still must be.
TEST_F(CopyTree, WithoutOwnersTheCopyBelongsToTheCopier) {
  fill();
  auto [copied, err] = copyTree(Background(), path("src"), path("dst"), false, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st {};
  ::lstat(path("dst/db").c_str(), &st);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyTree, StopsAtTheFirstFault) {
  fill();
  std::filesystem::create_directories(path("there"));
  // Even an empty folder at the destination is refused, before anything is counted.
  auto [none, exists] = copyTree(Background(), path("src"), path("there"), false, nullptr);
  EXPECT_FALSE(exists.ok());
  EXPECT_EQ(none, TreeCount{});

  base::context::Scoped ctx(base::context::WithCancel(Background()));
  // The first tick cancels the context, so exactly one file is finished and counted before the
  // copy notices and stops.
  auto [some, cancelled] = copyTree(ctx, path("src"), path("dst1"), false, [&](const TreeCount&) { ctx.Cancel(); });
  EXPECT_TRUE(base::errors::Is(cancelled, base::context::ErrCanceled)) << cancelled.message();
  EXPECT_EQ(some.files, 1);

  // A FileCopy that fails at once stands for a bad disk. Its message must come back unchanged, and
  // the file it failed on must not be counted.
  auto [part, failed] =
      copyTree(Background(), path("src"), path("dst2"), false, nullptr,
               [](int, int) -> base::errors::Result<int64_t> { return base::errors::New("read: input/output error"); });
  EXPECT_EQ(failed.message(), "read: input/output error");
  EXPECT_EQ(part.files, 0);
}

// A link planted in a tree root works on: what it names outside the tree
// is never chowned, deleted or counted.
TEST_F(CopyTree, APlantedLinkNeverReachesOutside) {
  std::filesystem::create_directories(path("outside"));
  write("outside/precious", "keep me", 0600);
  std::filesystem::create_directories(path("tree/sub"));
  ::symlink(path("outside").c_str(), path("tree/sub/evil").c_str());
  ::symlink(path("outside").c_str(), path("tree/evil").c_str());

  // The link is tried as the last element and then as a middle one: the first could hand over the
  // outside folder, the second could create "deeper" in it.
  EXPECT_FALSE(ownFolder(path("tree"), "evil", 0750, 4321, 4321).ok());
  EXPECT_FALSE(ownFolder(path("tree"), "evil/deeper", 0750, 4321, 4321).ok());
  ASSERT_TRUE(ownFolder(path("tree"), "sub/made/here", 0750, 4321, 4321).ok());
  struct stat st {};
  ::stat(path("outside").c_str(), &st);
  EXPECT_NE(st.st_uid, 4321u);
  EXPECT_FALSE(std::filesystem::exists(path("outside/deeper")));
  ::stat(path("tree/sub/made/here").c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  auto size = treeSize(path("tree"));
  ASSERT_TRUE(size.ok());
  // Following either link would have counted outside/precious, so zero files shows that both were
  // passed over.
  EXPECT_EQ(size->files, 0);

  ASSERT_TRUE(removeTree(path("tree")).ok());
  EXPECT_FALSE(std::filesystem::exists(path("tree")));
  EXPECT_TRUE(std::filesystem::exists(path("outside/precious")));
  // The tree itself a link: the link goes, not what it names.
  ::symlink(path("outside").c_str(), path("alias").c_str());
  ASSERT_TRUE(removeTree(path("alias")).ok());
  EXPECT_TRUE(std::filesystem::exists(path("outside/precious")));
  EXPECT_TRUE(removeTree(path("never-was")).ok());
}

TEST(Sizes, Human) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The unit is picked before rounding: 999999 is still below a million, so it is shown as 999.999
  // kB rounded to "1000.0 kB". The last case lies near the upper end of int64_t.
  const Case cases[] = {{0, "0 bytes"},      {1, "1 bytes"},         {999, "999 bytes"},
                        {1000, "1.0 kB"},    {1500, "1.5 kB"},       {999999, "1000.0 kB"},
                        {1000000, "1.0 MB"}, {2300000000, "2.3 GB"}, {int64_t{5} * 1000000000000000000, "5.0 EB"}};
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(Sizes, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // "/srv/ab" begins with the text "/srv/a" but is a sibling, so a bare prefix comparison would
  // fail here. A trailing slash makes no difference.
  const Case cases[] = {{"/srv/a", "/srv/a", true},   {"/srv/a", "/srv/a/b", true}, {"/srv/a/b", "/srv/a", true},
                        {"/srv/a", "/srv/ab", false}, {"/srv/ab", "/srv/a", false}, {"/srv/a/", "/srv/a", true}};
  for (const Case& c : cases) EXPECT_EQ(overlaps(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Sizes, FreeAtAsksTheNearestParentThatIsThere) {
  testsupport::TempDir dir;
  // Two levels are missing, so the search has to climb from "there" past "not" to the temporary
  // directory.
  auto [free, known] = freeAt(dir.File("not/there"));
  ASSERT_TRUE(known);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.Path().c_str(), &st), 0);
  // The same filesystem: within what others may have written meanwhile.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(st.f_bavail) * static_cast<double>(st.f_bsize), 1e9);
}

}  // namespace
}  // namespace zevra::installer
