/*
 * Runs installs, confirmations, reverts and rollbacks on real directories, with small shell
 * scripts and text files in place of programs. The fixture lays out version 1.179.0, staged() puts
 * 1.180.0 beside it, and the tests then call Apply and its companions and look at what is on disk.
 * The two versions are told apart by file content alone, so the text written in SetUp and the text
 * expectRunning looks for must stay in step. State passes from one call to the next only through
 * the work directory, which makes the order of calls within a test matter.
 */
#include "internal/upgrade/install.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/upgrade/testrelease.h"

namespace zevra::upgrade {
namespace {

using testing::release;
using testing::sha;

// The spaces around the version are deliberate: PreviousVersion must answer "1.179.0" although the
// script prints it padded and with a newline.
std::string tool(const std::string& version) { return "#!/bin/sh\necho ' " + version + " '\n"; }

// The machine runs 1.179.0: its programs, one program the release drops,
// one file that is not ours, and a web tree.
class InstallTest : public testing::UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    put(cfg_.SbinDir + "/zevractl", tool("1.179.0"), 0755);
    put(cfg_.SbinDir + "/zevra-api", "api v1", 0755);
    put(cfg_.SbinDir + "/zevra-masterd", "master v1", 0755);
    put(cfg_.SbinDir + "/zevra-dropped", "dropped v1", 0755);
    put(cfg_.SbinDir + "/other-tool", "not ours", 0755);
    std::filesystem::create_directories(cfg_.ShareDir + "/web");
    put(cfg_.ShareDir + "/web/index.html", "<html>v1</html>", 0644);
  }
  // The chmod gives the exact mode whatever the umask is. A failed ASSERT here ends only this
  // helper, not the test that called it.
  static void put(const std::string& path, const std::string& data, mode_t mode) {
    ASSERT_TRUE(base::fs::WriteFile(path, data, mode).ok());
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A failed read comes back as the error text in angle brackets, so a comparison fails with its
  // cause on show instead of an empty string.
  static std::string read(const std::string& path) {
    Result<std::string> r = base::fs::ReadFile(path);
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
  // Keeps the set-id and sticky bits too, so an unexpected one fails the comparison. A missing
  // file gives 0, which no test expects.
  static unsigned mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The archive is always named 1.180.0; ctl changes only the tool inside it, which lets one test
  // tell a second release from the first. On failure the blank Release is returned after the
  // expectation has been recorded.
  Release staged(const std::string& ctl = tool("1.180.0")) {
    Result<Release> rel = stage(release({}, "", "1.180.0", ctl));
    EXPECT_TRUE(rel.ok()) << rel.error().message();
    return rel.ok() ? *rel : Release{};
  }
  // Any version but 1.179.0 is taken to carry the v2 files, so only the text of zevractl tells
  // later versions apart.
  void expectRunning(const std::string& version) {
    const bool v1 = version == "1.179.0";
    EXPECT_EQ(read(cfg_.SbinDir + "/zevractl"), tool(version));
    EXPECT_EQ(read(cfg_.SbinDir + "/zevra-api"), v1 ? "api v1" : "api v2");
    EXPECT_EQ(read(cfg_.ShareDir + "/web/index.html"), v1 ? "<html>v1</html>" : "<html>v2</html>");
    EXPECT_EQ(mode(cfg_.SbinDir + "/zevra-api"), 0755u);
  }
  std::string work(const std::string& name) const { return cfg_.WorkDir + "/" + name; }
};

TEST_F(InstallTest, ApplyKeepsTheRunningVersionAndRecordsTheUpgrade) {
  const Release rel = staged();
  Result<State> st = Apply(cfg_, rel, 600 * base::time::kSecond);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectRunning("1.180.0");
  // Apply leaves a program alone that the new release no longer has; it is also saved below,
  // unlike other-tool, which is equally absent from the release.
  EXPECT_EQ(read(cfg_.SbinDir + "/zevra-dropped"), "dropped v1");
  EXPECT_FALSE(std::filesystem::exists(work("staged")));
  // No temporary name may be left beside the programs once they are replaced.
  EXPECT_FALSE(std::filesystem::exists(cfg_.SbinDir + "/zevra-api.new"));

  EXPECT_EQ(mode(work("previous")), 0700u);
  EXPECT_EQ(mode(work("previous/bin")), 0700u);
  EXPECT_EQ(read(work("previous/bin/zevra-api")), "api v1");
  EXPECT_EQ(read(work("previous/bin/zevra-dropped")), "dropped v1");
  EXPECT_FALSE(std::filesystem::exists(work("previous/bin/other-tool")));
  EXPECT_EQ(read(work("previous/share/web/index.html")), "<html>v1</html>");

  EXPECT_EQ(mode(work("upgrade.json")), 0600u);
  // The raw text is compared, not parsed values, because key order, two-space indentation and the
  // final newline are part of what is checked. The window is in nanoseconds: 600 s * 1,000,000,000
  // = 600000000000.
  const std::string text = read(work("upgrade.json"));
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"version\": \"1.180.0\",\n  \"from\": \"1.179.0\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"deadline\": \"0001-01-01T00:00:00Z\",\n  \"window\": 600000000000,\n"
                      "  \"confirmed\": false,\n  \"boots\": 0\n}\n"),
            std::string::npos)
      << text;
  // Reading the record back must lose nothing: the start time is compared as text down to the
  // nanosecond.
  Result<std::optional<State>> back = ReadState(cfg_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->Version, "1.180.0");
  EXPECT_EQ((*back)->StartedAt.FormatRFC3339Nano(), st->StartedAt.FormatRFC3339Nano());
  EXPECT_EQ(PreviousVersion(cfg_), "1.179.0");
}

// A second install while the first waits would save the unconfirmed
// version over the one that worked.
TEST_F(InstallTest, ApplyIsRefusedWhileAnUpgradeWaits) {
  ASSERT_TRUE(Apply(cfg_, staged(), base::time::Duration()).ok());
  // Staging is still allowed while an upgrade waits; only Apply refuses.
  const Release again = staged(tool("1.181.0"));
  Result<State> st = Apply(cfg_, again, base::time::Duration());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "an earlier upgrade is still waiting: keep it or put the earlier version back before installing another");
  // The refusal has to come before anything is saved or replaced: the copy is still v1 and the
  // programs are still those of 1.180.0.
  EXPECT_EQ(read(work("previous/bin/zevra-api")), "api v1");
  expectRunning("1.180.0");

  ASSERT_TRUE(Confirm(cfg_).ok());
  // The same Release is applied again without being staged anew, so the refused call must have
  // left the staged directory in place.
  EXPECT_TRUE(Apply(cfg_, again, base::time::Duration()).ok());
  EXPECT_EQ(read(cfg_.SbinDir + "/zevractl"), tool("1.181.0"));
}

TEST_F(InstallTest, ConfirmAndReadState) {
  Result<std::optional<State>> none = ReadState(cfg_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Error err = Confirm(cfg_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "no upgrade is waiting to be confirmed");

  std::filesystem::create_directories(cfg_.WorkDir);
  // A record that cannot be parsed still counts as a waiting upgrade, with the version "unknown".
  // Were it an error instead, Confirm could not clear it.
  put(work("upgrade.json"), "not json", 0600);
  Result<std::optional<State>> bad = ReadState(cfg_);
  ASSERT_TRUE(bad.ok() && bad->has_value());
  EXPECT_EQ((*bad)->Version, "unknown");
  EXPECT_TRUE(Confirm(cfg_).ok());
  EXPECT_FALSE(std::filesystem::exists(work("upgrade.json")));

  ASSERT_TRUE(Apply(cfg_, staged(), base::time::Duration()).ok());
  // A zero window is left out of the record altogether, while the 600 s one above is written.
  EXPECT_EQ(read(work("upgrade.json")).find("window"), std::string::npos);
  ASSERT_TRUE(Confirm(cfg_).ok());
  // Confirming drops the record only; the saved version stays available for a rollback.
  EXPECT_TRUE(std::filesystem::exists(work("previous/bin/zevractl")));
  expectRunning("1.180.0");
}

// Programs that are one file under several names stay one file through an
// upgrade, the copy kept of the running version and a revert; a program
// with bytes of its own stays a file of its own.
TEST_F(InstallTest, ProgramsOfOneFileStayOneFile) {
  put(cfg_.SbinDir + "/zevra-brokerd", "daemons v1", 0755);
  ASSERT_EQ(::link((cfg_.SbinDir + "/zevra-brokerd").c_str(), (cfg_.SbinDir + "/zevra-installd").c_str()), 0);
  // Answers 0 when stat fails. The check against 0 below is needed because two missing files would
  // otherwise compare as one file.
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Equal inode numbers prove a shared file, which equal content alone would not. The exact mode
  // is asked for only among the installed programs; in the saved copy the two names need only
  // agree.
  const auto oneFile = [&](const std::string& dir, const std::string& text) {
    EXPECT_EQ(read(dir + "/zevra-brokerd"), text);
    EXPECT_EQ(read(dir + "/zevra-installd"), text);
    EXPECT_NE(inode(dir + "/zevra-brokerd"), 0u);
    EXPECT_EQ(inode(dir + "/zevra-brokerd"), inode(dir + "/zevra-installd"));
    EXPECT_NE(inode(dir + "/zevra-api"), inode(dir + "/zevra-brokerd"));
    EXPECT_EQ(mode(dir + "/zevra-installd"), dir == cfg_.SbinDir ? 0755u : mode(dir + "/zevra-brokerd"));
  };
  const std::string r = "zevra-1.180.0/";
  // The archive carries the two programs as separate regular entries with equal bytes, not as a
  // link, since unpacking skips links. Their sharing one inode after Apply is therefore the work
  // of the install.
  Result<Release> rel = stage(release({{r + "bin/zevra-brokerd", "daemons v2", '0', 0755},
                                       {r + "bin/zevra-installd", "daemons v2", '0', 0755}},
                                      sha("daemons v2") + "  bin/zevra-brokerd\n" + sha("daemons v2") +
                                          "  bin/zevra-installd\n"));
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  ASSERT_TRUE(Apply(cfg_, *rel, base::time::Duration()).ok());
  {
    SCOPED_TRACE("upgraded");
    oneFile(cfg_.SbinDir, "daemons v2");
  }
  {
    SCOPED_TRACE("the copy kept");
    oneFile(work("previous/bin"), "daemons v1");
  }
  ASSERT_TRUE(Revert(cfg_).ok());
  {
    SCOPED_TRACE("reverted");
    oneFile(cfg_.SbinDir, "daemons v1");
  }
}

TEST_F(InstallTest, RevertTwice) {
  Error err = Revert(cfg_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "there is no saved version to go back to: lstat " + work("previous") +
                               ": no such file or directory");

  ASSERT_TRUE(Apply(cfg_, staged(), base::time::Duration()).ok());
  // The second pass runs with no upgrade.json left and must still succeed. That works only if
  // Revert copies out of "previous" and leaves it whole, which the last expectation checks.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Revert(cfg_).ok());
    expectRunning("1.179.0");
    EXPECT_FALSE(std::filesystem::exists(work("upgrade.json")));
    EXPECT_EQ(read(work("previous/bin/zevra-api")), "api v1");
  }
}

TEST_F(InstallTest, RollBackTwiceSwapsTheVersions) {
  ASSERT_TRUE(Apply(cfg_, staged(), base::time::Duration()).ok());
  Result<std::string> first = RollBack(cfg_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "1.179.0");
  expectRunning("1.179.0");
  EXPECT_FALSE(std::filesystem::exists(work("previous.rollback")));
  EXPECT_TRUE(std::filesystem::exists(work("upgrade.json")));  // still pending

  // The first rollback put 1.180.0 under "previous", so the second finds it there and brings it
  // back. A Revert in its place would have kept 1.179.0 saved.
  Result<std::string> second = RollBack(cfg_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "1.180.0");
  expectRunning("1.180.0");
}

TEST_F(InstallTest, PreviousVersionOfABrokenOrMissingTool) {
  EXPECT_EQ(PreviousVersion(cfg_), "");
  Result<std::string> none = RollBack(cfg_);
  ASSERT_FALSE(none.ok());
  // Only the start of the message is compared; what follows is the system error.
  EXPECT_EQ(none.error().message().rfind("there is no saved version to go back to: ", 0), 0u);

  struct Case {
    std::string what, script, want;
  };
  const std::vector<Case> cases = {
      {"fails", "#!/bin/sh\nexit 3\n", "unknown"},
      {"hangs", "#!/bin/sh\nexec sleep 1000\n", "unknown"},
      {"not a program", "", "unknown"},
  };
  // Keeps the hanging case short: its script would sleep for 1000 s, and the tool must be given up
  // on after 200 ms.
  cfg_.ToolTimeoutMs = 200;
  std::filesystem::create_directories(work("previous/bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty script is written without execute permission, so it cannot be started at all; the
    // other two start and then fail or hang.
    put(work("previous/bin/zevractl"), c.script, c.script.empty() ? 0644 : 0755);
    EXPECT_EQ(PreviousVersion(cfg_), c.want);
  }
}

TEST_F(InstallTest, DiscardWithAndWithoutAStagedRelease) {
  EXPECT_TRUE(Discard(cfg_).ok());
  staged();
  ASSERT_TRUE(std::filesystem::exists(work("staged")));
  EXPECT_TRUE(Discard(cfg_).ok());
  EXPECT_FALSE(std::filesystem::exists(work("staged")));
}

}  // namespace
}  // namespace zevra::upgrade
