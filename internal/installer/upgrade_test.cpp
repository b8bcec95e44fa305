/*
 * Runs Local::Upgrade against a small installation in a temporary directory, with real files and a
 * release tarball built in memory. Each test puts an upload into the spool, calls jobs through
 * run(), and compares the JSON text, the log and the files on disk. The order of calls matters,
 * since staged releases and waiting confirmations live on disk and carry over from one call to the
 * next within a test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/installer/local.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/upgrade/testrelease.h"

namespace zevra::installer {
namespace {

namespace json = base::json;

// The upgrade job on a machine tree of the test's own, with the upload's
// owner this test's user.
class UpgradeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"sbin", "share/web", "work/spool"}) std::filesystem::create_directories(dir_.File(d));
    // The installed program reads "api v1" and the one in the test release "api v2", so its
    // content tells whether an apply took place.
    ASSERT_TRUE(base::fs::WriteFile(dir_.File("sbin/zevra-api"), "api v1", 0755).ok());
    ASSERT_TRUE(base::fs::WriteFile(dir_.File("sbin/zevractl"), "#!/bin/sh\necho 1.179.0\n", 0755).ok());
    Config c;
    c.Upgrade = {dir_.File("sbin"), dir_.File("share"), dir_.File("work"), "1.179.0"};
    c.UploadUID = ::getuid() == 0 ? 0 : ::getuid();
    c.Logger = log_.Logger();
    c.defaults();
    local_ = std::make_unique<Local>(std::move(c));
  }
  // Packs a release in memory and leaves it where the stage job looks. The version is passed both
  // to the release and to the script inside it that prints it.
  void upload(const std::string& version = "1.180.0") {
    const std::string gz = upgrade::testing::gzipOf(
        upgrade::testing::tarOf(upgrade::testing::release({}, "", version, "#!/bin/sh\necho " + version + "\n")));
    ASSERT_TRUE(base::fs::WriteFile(spool(), gz, 0600).ok());
  }
  // Has to match the path that Upgrade joins from WorkDir, or stage would report that nothing was
  // uploaded.
  std::string spool() const { return dir_.File("work/spool/incoming.tar.gz"); }
  // Folds both outcomes into one string: an Error becomes "error: ..." and a refusal or success
  // its JSON. The expected strings rely on the keys coming out in name order.
  std::string run(const std::string& op, const std::string& args = "", const std::string& by = "alice") {
    auto [result, err] = local_->Upgrade(base::context::Background(), op, by, json::Raw(args));
    if (!err.ok()) return "error: " + err.message();
    return *json::Marshal(result);
  }

  testsupport::TempDir dir_{"upgrade-job"};
  testsupport::LogBuffer log_;
  std::unique_ptr<Local> local_;
};

TEST_F(UpgradeJobTest, StageThenApplyThenConfirm) {
  EXPECT_EQ(run("stage"), R"({"ok":false,"problem":"there is no uploaded release to look at"})");
  upload();
  const std::string staged = run("stage");
  // Four names are listed as changed out of six files in the release, which is also what the log
  // line below reports.
  EXPECT_NE(staged.find(R"("files":6,"from":"1.179.0","ok":true,"plan":{"changed":["bin/zevra-api","bin/zevra-masterd","bin/zevractl","share/"])"),
            std::string::npos)
      << staged;
  EXPECT_NE(staged.find(R"("version":"1.180.0")"), std::string::npos) << staged;
  EXPECT_FALSE(std::filesystem::exists(spool()));
  EXPECT_TRUE(log_.Has("staged release 1.180.0: 6 files, 4 would change"));
  // Staging used up the upload, so a second stage finds none even though the release stays staged.
  EXPECT_EQ(run("stage"), R"({"ok":false,"problem":"there is no uploaded release to look at"})");

  EXPECT_EQ(run("apply", R"({"version":"1.181.0"})"),
            R"({"ok":false,"problem":"the staged release is 1.180.0, not 1.181.0 -- reload the page"})");
  // The refused version must not have touched the installed program.
  EXPECT_EQ(*base::fs::ReadFile(dir_.File("sbin/zevra-api")), "api v1");
  EXPECT_EQ(run("apply", "not json"), "error: the upgrade's arguments could not be read");
  const std::string applied = run("apply", R"({"version":"1.180.0","window_sec":1800})");
  // The window is written in nanoseconds: 1800 seconds become 1800000000000, which the log shows
  // as 30m0s.
  EXPECT_NE(applied.find(R"("window":1800000000000)"), std::string::npos) << applied;
  EXPECT_TRUE(log_.Has("installed release 1.180.0; to be kept within 30m0s of its first start"));
  EXPECT_EQ(*base::fs::ReadFile(dir_.File("sbin/zevra-api")), "api v2");

  EXPECT_EQ(run("confirm", "", ""), R"({"ok":true})");
  EXPECT_TRUE(log_.Has("upgrade confirmed by somebody unnamed"));
  EXPECT_EQ(run("confirm"), R"({"ok":false,"problem":"no upgrade is waiting to be confirmed"})");
  // Going back still works after the upgrade has been confirmed.
  EXPECT_EQ(run("rollback"), R"({"ok":true,"version":"1.179.0"})");
  // Both versions are the same because the first comes from the configuration, which SetUp fixed
  // at 1.179.0 and apply does not change.
  EXPECT_TRUE(log_.Has("rolled back from 1.179.0 to 1.179.0, by alice; a restart is needed for it to take effect"));
  EXPECT_EQ(run("revert"), R"({"ok":true})");
  EXPECT_EQ(run("discard"), R"({"ok":true})");
  // Discard removed the staged release, so apply has nothing left to install.
  EXPECT_EQ(run("apply"), R"({"ok":false,"problem":"there is no staged release to install"})");
  EXPECT_EQ(run("upgrade"), "error: \"upgrade\" is not an upgrade job");
}

TEST_F(UpgradeJobTest, ADefaultWindowOfTenMinutes) {
  // Missing arguments, zero and a negative number must all lead to 600 seconds.
  for (const char* args : {"", R"({"window_sec":0})", R"({"window_sec":-5})"}) {
    SCOPED_TRACE(args);
    upload();
    ASSERT_EQ(run("stage").find(R"("ok":true)") != std::string::npos, true);
    const std::string applied = run("apply", args);
    EXPECT_NE(applied.find(R"("window":600000000000)"), std::string::npos) << applied;
    // Confirming ends the round, so the next one starts without an upgrade waiting.
    ASSERT_EQ(run("confirm"), R"({"ok":true})");
  }
}

TEST_F(UpgradeJobTest, AWindowOfAtMostADay) {
  upload();
  ASSERT_NE(run("stage").find(R"("ok":true)"), std::string::npos);
  // The first value is one second over the limit; the other two would overflow if they were turned
  // into nanoseconds before being checked.
  for (const char* args :
       {R"({"window_sec":86401})", R"({"window_sec":9223372036854775807})", R"({"window_sec":9223372037})"}) {
    EXPECT_EQ(run("apply", args), R"({"ok":false,"problem":"the confirmation window must be at most 24h0m0s"})") << args;
  }
  EXPECT_EQ(*base::fs::ReadFile(dir_.File("sbin/zevra-api")), "api v1");
  // The refusals left the staged release in place, so the same one can now be installed with the
  // largest window allowed.
  const std::string applied = run("apply", R"({"window_sec":86400})");
  EXPECT_NE(applied.find(R"("window":86400000000000)"), std::string::npos) << applied;
}

TEST_F(UpgradeJobTest, UploadsThatAreNotPlainFilesAreRemovedUnread) {
  const std::string target = dir_.File("elsewhere.tar.gz");
  ASSERT_TRUE(base::fs::WriteFile(target, "keep me", 0600).ok());
  ASSERT_EQ(::symlink(target.c_str(), spool().c_str()), 0);
  EXPECT_EQ(run("stage"), R"({"ok":false,"problem":"the upload is a link, not a file; it was not read"})");
  // Asks about the name itself. A plain exists() would follow a link and judge its target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(spool())));
  EXPECT_EQ(*base::fs::ReadFile(target), "keep me");

  // A hard link is a regular file when opened, so it passes a check for links and has to be
  // recognised by its second name.
  ASSERT_EQ(::link(target.c_str(), spool().c_str()), 0);
  EXPECT_EQ(run("stage"),
            R"({"ok":false,"problem":"the upload has another name elsewhere on this machine; it was not read"})");
  EXPECT_FALSE(std::filesystem::exists(spool()));
  EXPECT_EQ(*base::fs::ReadFile(target), "keep me");

  // Not a release: refused by staging, and the upload is gone all the same.
  ASSERT_TRUE(base::fs::WriteFile(spool(), "plain text", 0600).ok());
  // Finding the text at offset 23, the length of the JSON before it, shows that the problem begins
  // with these words.
  EXPECT_EQ(run("stage").find("that is not a gzipped tarball"), std::string("{\"ok\":false,\"problem\":\"").size());
  EXPECT_FALSE(std::filesystem::exists(spool()));
}

}  // namespace
}  // namespace zevra::installer
