// The upload spool, and opening, checking and cleaning up a bundle with the
// recording dpkg and a fixture os-release, keyring and apt lists.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/installer/local.h"
#include "internal/installer/spool.h"
#include "internal/pkgbundle/testbundle.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;
using testsupport::TempDir;
using ::testing::HasSubstr;

// The file's bytes; "" when it cannot be read.
std::string readFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// symlink_status does not follow links, so a link left in the spool is seen even when its target
// is missing.
bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// The cases share one plain file that is accepted at first; each then changes one thing about what
// stands at the path and expects the message for it.
TEST(OpenSpool, RefusesAllButAPlainFileWithOneName) {
  TempDir dir;
  const std::string file = dir.File("bundle.tar.gz");
  std::ofstream(file) << "x";
  auto ok = OpenSpool(file, 0);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ::close(*ok);

  auto missing = OpenSpool(dir.File("none"), 0);
  // The missing file keeps its error kind, which openBundle needs to tell "upload it again" from
  // the other refusals.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));

  ::symlink(file.c_str(), dir.File("link").c_str());
  EXPECT_EQ(OpenSpool(dir.File("link"), 0).error().message(), "the upload is a link, not a file; it was not read");

  ::link(file.c_str(), dir.File("second").c_str());
  // A hard link gives the file a second name, and the path alone does not show it. The name is
  // removed again afterwards so that the ownership cases below see a file with one name.
  EXPECT_EQ(OpenSpool(file, 0).error().message(),
            "the upload has another name elsewhere on this machine; it was not read");
  ::unlink(dir.File("second").c_str());

  // A pipe with no writer would block an ordinary open for ever.
  ::mkfifo(dir.File("fifo").c_str(), 0600);
  EXPECT_EQ(OpenSpool(dir.File("fifo"), 0).error().message(), "the upload is not a plain file; it was not read");
  ::mkdir(dir.File("dir").c_str(), 0755);
  EXPECT_EQ(OpenSpool(dir.File("dir"), 0).error().message(), "the upload is not a plain file; it was not read");

  const int64_t mine = static_cast<int64_t>(::geteuid());
  auto owned = OpenSpool(file, mine);
  ASSERT_TRUE(owned.ok());
  ::close(*owned);
  // The file belongs to the user running the test, so adding to that uid gives one that cannot
  // match.
  EXPECT_EQ(OpenSpool(file, mine + 4242).error().message(),
            "the upload belongs to uid " + std::to_string(mine) + ", not to the account that uploads; it was not read");

  // The uploader may own the folder, not a link on the way to it.
  if (::geteuid() == 0) {
    ::symlink(dir.Path().c_str(), dir.File("spool").c_str());
    ::lchown(dir.File("spool").c_str(), 65534, 65534);
    // The link has been given to the same uid that is passed as the uploader, so what is refused
    // here is the link on the way, not a wrong owner. Only root can hand a link to another
    // account, hence the condition around it.
    auto through = OpenSpool(dir.File("spool/bundle.tar.gz"), 65534);
    ASSERT_FALSE(through.ok());
    EXPECT_THAT(through.error().message(), HasSubstr("the upload's folder could not be opened: refused "));
  }

  EXPECT_EQ(SpoolUID("root"), 0);
  // An empty or unknown account gives -1, which cannot be mistaken for root's 0.
  EXPECT_EQ(SpoolUID(""), -1);
  EXPECT_EQ(SpoolUID("no-such-account-here"), -1);
}

TEST(OSCodename, FromOSRelease) {
  TempDir dir;
  // Three things are tried at once: the quotes are removed, the blank after the closing quote is
  // trimmed, and the second VERSION_CODENAME line is ignored.
  std::ofstream(dir.File("a")) << "NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=\"bookworm\" \nVERSION_CODENAME=x\n";
  EXPECT_EQ(osCodename(dir.File("a")), "bookworm");
  std::ofstream(dir.File("b")) << "NAME=x\n";
  EXPECT_EQ(osCodename(dir.File("b")), "");
  EXPECT_EQ(osCodename(dir.File("none")), "");
}

// Gives Local a small machine of its own: os-release, keyring, apt lists and spool all lie in one
// temporary directory. No apt runs in these tests; where a test needs an index that apt would have
// kept, aptKept writes it.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    ::setenv("ZEVRA_DPKG_LOG", dir_.File("dpkg.log").c_str(), 1);
    std::ofstream(dir_.File("os-release")) << "VERSION_CODENAME=bookworm\n";
    // The content is no real keyring; openBundle looks only at whether the file exists.
    std::ofstream(dir_.File("keyring.gpg")) << "keys";
    std::filesystem::create_directories(dir_.File("lists"));
    cfg_ = Config{.WorkDir = dir_.File("work"), .SystemLists = dir_.File("lists"),
                  .BundleSpool = dir_.File("spool/bundle.tar.gz"), .Keyring = dir_.File("keyring.gpg"),
                  .OSRelease = dir_.File("os-release"), .PolicyRcd = dir_.File("policy-rc.d"),
                  .Dpkg = std::string(src) + "/tests/fixtures/bin/dpkg"};
    cfg_.defaults();
    std::filesystem::create_directories(dir_.File("spool"));
  }
  void TearDown() override { ::unsetenv("ZEVRA_DPKG_LOG"); }
  void upload(const std::vector<pkgbundle::testing::Entry>& entries = pkgbundle::testing::goodEntries()) {
    // A failed ASSERT in a helper leaves only the helper, so the test itself goes on and fails at
    // its next step.
    ASSERT_TRUE(pkgbundle::testing::writeBundle(cfg_.BundleSpool, entries));
  }
  // The index apt keeps after a verified update from the bundle.
  void aptKept(const std::string& name, const std::string& text) {
    // Creates the directory itself, because the test of CheckBundle never opens a bundle that
    // would make it.
    std::filesystem::create_directories(dir_.File("work/apt/lists"));
    std::ofstream(dir_.File("work/apt/lists/" + name)) << text;
  }
  TempDir dir_{"zevra-installer-bundle"};
  Config cfg_;
};

// Follows one bundle through its life: opened, turned into apt settings, cleaned up, and then
// asked for once more.
TEST_F(BundleTest, OpenPointsAptAtTheBundleAndCleanRemovesIt) {
  Local l(cfg_);
  upload();
  auto [meta, problem] = l.OpenBundle(Background(), "nas", {"wsdd2"});
  // An ASSERT, because the files read below exist only after a successful open.
  ASSERT_EQ(problem, "");
  EXPECT_EQ(meta.Suite, "bookworm");
  EXPECT_FALSE(exists(cfg_.BundleSpool)) << "the upload was not consumed";
  const std::string apt = dir_.File("work/apt");
  // The line is compared whole, so the keyring, the architecture and the path of the unpacked
  // repository are all checked.
  EXPECT_EQ(readFile(apt + "/sources.list"), "deb [signed-by=" + cfg_.Keyring + " arch=amd64] file:" +
                                                 dir_.File("work/bundle/repo") + " bookworm main\n");
  EXPECT_EQ(readFile(apt + "/apt.conf"),
            "// Written by the zevra for installing from a bundle; see internal/installer.\n"
            "Dir::Etc::Main \"/dev/null\";\n"
            "Dir::Etc::Parts \"" + apt + "/none.d\";\n"
            "Acquire::Languages { \"none\"; };\n");
  for (const char* d : {"lists/partial", "archives/partial", "none.d"}) EXPECT_TRUE(exists(apt + "/" + d)) << d;

  auto source = l.bundleSource();
  // The result is used through the arrow below, so the test has to stop here if there is none.
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->first, apt + "/apt.conf");
  // The 14 settings come with a "-o" before each, so the settings sit at the odd places: 1 holds
  // the first and 27 the last.
  ASSERT_EQ(source->second.size(), 28u);
  EXPECT_EQ(source->second[1], "Dir::Etc::SourceList=" + apt + "/sources.list");
  EXPECT_EQ(source->second[27], "Dir::Etc::PreferencesParts=" + apt + "/none.d");

  l.CleanBundle();
  EXPECT_FALSE(exists(apt));
  EXPECT_FALSE(exists(dir_.File("work/bundle")));
  // Cleaning takes apt.conf away, and that file is what bundleSource looks for.
  EXPECT_EQ(l.bundleSource().error().message(), "there is no opened bundle to install from");

  // The first open used up the upload and cleaning does not bring it back.
  auto [again, gone] = l.OpenBundle(Background(), "nas", {"wsdd2"});
  EXPECT_EQ(gone, "the uploaded bundle is gone; upload it again");
}

TEST_F(BundleTest, OpenRefusals) {
  Local l(cfg_);
  upload();
  // A bad module and an empty package list are turned away before the spool is touched, so the one
  // upload serves both cases and is still there after them.
  EXPECT_EQ(l.OpenBundle(Background(), "n", {"wsdd2"}).second, "that is not a module");
  EXPECT_EQ(l.OpenBundle(Background(), "nas", {}).second, "no packages named");
  EXPECT_TRUE(exists(cfg_.BundleSpool)) << "a refused request consumed the upload";

  ::setenv("ZEVRA_DPKG_ARCH", "arm64", 1);
  // dpkg is told to answer arm64 while the bundle was made for amd64, so unpacking succeeds and
  // the refusal comes from the comparison after it.
  auto [meta, problem] = l.OpenBundle(Background(), "nas", {"wsdd2"});
  ::unsetenv("ZEVRA_DPKG_ARCH");
  EXPECT_EQ(problem, "this bundle is for amd64 machines and this one is arm64");
  // The meta data is returned along with the refusal, so a caller can still say what the bundle
  // was.
  EXPECT_EQ(meta.Module, "nas");
  EXPECT_FALSE(exists(cfg_.BundleSpool));
  // A bundle that does not fit is not left unpacked.
  EXPECT_FALSE(exists(dir_.File("work/bundle")));

  // Each attempt that gets as far as the spool uses up its upload, so the following cases need a
  // fresh one.
  upload();
  EXPECT_EQ(l.OpenBundle(Background(), "nas", {"samba"}).second, "this bundle does not carry samba, which the module needs");

  // A link in the spool is removed, not followed; what it names stays.
  std::ofstream(dir_.File("elsewhere")) << "x";
  ::symlink(dir_.File("elsewhere").c_str(), cfg_.BundleSpool.c_str());
  EXPECT_EQ(l.OpenBundle(Background(), "nas", {"wsdd2"}).second, "the upload is a link, not a file; it was not read");
  EXPECT_FALSE(exists(cfg_.BundleSpool));
  // The file behind the link lies outside the spool and has to survive the removal of the link.
  EXPECT_TRUE(exists(dir_.File("elsewhere")));

  upload();
  ::unlink(cfg_.Keyring.c_str());
  // The missing keyring is noticed only after the bundle was found to fit, so a good upload is
  // needed to reach this message.
  EXPECT_EQ(l.OpenBundle(Background(), "nas", {"wsdd2"}).second,
            "the Debian archive keyring (" + cfg_.Keyring + ") is not on this machine, so a bundle cannot be checked");

  upload({{"../x", "escaped"}});
  EXPECT_EQ(l.OpenBundle(Background(), "nas", {"wsdd2"}).second, "the bundle holds a path that leaves it: \"../x\"");
  // Unpacking goes to work/bundle, so an entry named ../x would land at work/x if it were
  // followed.
  EXPECT_FALSE(exists(dir_.File("work/x")));
}

// Walks through the reasons CheckBundle has for a refusal in the order in which it tests them,
// changing one thing at a time in an index that passes.
TEST_F(BundleTest, CheckTheIndexAptKept) {
  Local l(cfg_);
  const std::string refused = "apt did not accept the bundle's signed index, so nothing in it was installed";
  // The part after the prefix that differs per file; it ends in _dists_bookworm_InRelease, the
  // suffix CheckBundle looks for.
  const std::string name = "_var_cache_zevra_modules_bundle_repo_dists_bookworm_InRelease";
  const std::string index = "Origin: Debian\nCodename: bookworm\nDate: Sat, 10 Jun 2023 09:52:23 UTC\n";
  // The lists directory does not exist yet, and an unreadable directory counts as one without an
  // index.
  EXPECT_EQ(l.CheckBundle(), refused) << "no index";
  aptKept("a" + name, index);
  EXPECT_EQ(l.CheckBundle(), "");
  aptKept("b" + name, index);
  EXPECT_EQ(l.CheckBundle(), refused) << "two indexes";
  // The second index has to go, or each case below would be refused for the count and not for its
  // own reason.
  std::filesystem::remove(dir_.File("work/apt/lists/b" + name));

  // The file name still says bookworm while the text says trixie, so this shows that the release
  // is read from the index and not only from the name.
  aptKept("a" + name, "Origin: Debian\nCodename: trixie\nDate: Sat, 10 Jun 2023 09:52:23 UTC\n");
  EXPECT_EQ(l.CheckBundle(),
            "the bundle's signed index is for Debian trixie and this machine runs bookworm, so nothing in it was "
            "installed");

  aptKept("a" + name, "Origin: Debian\nDate: Sat, 10 Jun 2023 09:52:23 UTC\n");
  EXPECT_EQ(l.CheckBundle(),
            "the bundle's signed index is for Debian (no release named) and this machine runs bookworm, so nothing in "
            "it was installed");
  aptKept("a" + name, "Origin: Debian\nCodename: bookworm\n");
  EXPECT_EQ(l.CheckBundle(), "the bundle's signed index has no date, so nothing in it was installed");

  // Puts the index that passes back, so that from here on only the machine's own lists decide.
  aptKept("a" + name, index);
  std::ofstream(dir_.File("lists/deb.debian.org_debian_dists_bookworm_InRelease")) << index;
  // Only an older bundle is refused; one published at the same moment is as new as the machine's
  // lists.
  EXPECT_EQ(l.CheckBundle(), "") << "the same date passes";
  std::ofstream(dir_.File("lists/deb.debian.org_debian_dists_bookworm_InRelease"))
      << "Origin: Debian\nCodename: bookworm\nDate: Sat, 01 Jul 2023 08:00:00 UTC\n";
  // The dates are shown as days without a leading zero, so 01 Jul in the index becomes 1 Jul in
  // the message.
  EXPECT_EQ(l.CheckBundle(),
            "the bundle is older than the package lists this machine already has (Debian published the bundle's on 10 "
            "Jun 2023, and this machine's on 1 Jul 2023); make a new bundle");
  // Another origin's index says nothing of Debian's age.
  std::ofstream(dir_.File("lists/deb.debian.org_debian_dists_bookworm_InRelease"))
      << "Origin: Elsewhere\nCodename: bookworm\nDate: Sat, 01 Jul 2023 08:00:00 UTC\n";
  // The date is still the later one of 1 July; only the origin has changed, and that is enough to
  // leave it out of the comparison.
  EXPECT_EQ(l.CheckBundle(), "");
}

}  // namespace
}  // namespace zevra::installer
