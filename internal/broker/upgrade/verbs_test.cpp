#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/installer/stubops.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"
#include "internal/upgrade/testrelease.h"

namespace zevra::broker::upgrade {
namespace {

namespace json = base::json;
using base::errors::Result;

// The verbs over a machine tree of the test's own, with the file work in
// this process and a command-line tool that counts its runs.
class UpgradeVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"sbin", "share/web", "work"}) std::filesystem::create_directories(dir_.File(d));
    // Each run adds one line to ctl-runs for ctlRuns to count. The version is printed with spaces
    // around it, while the state answer is expected to hold a bare "1.179.0", so trimming is
    // tested too.
    writeScript("sbin/zevractl", "#!/bin/sh\necho run >> " + dir_.File("ctl-runs") + "\necho ' 1.179.0 '\n");
    writeScript("marker", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_.File("marker.out") + "\n");
  }
  void writeScript(const std::string& name, const std::string& text) {
    // The umask can take bits off the mode a file is created with, so the chmod below sets 0755
    // outright; without the execute bits the verbs could not run the script.
    ASSERT_TRUE(base::fs::WriteFile(dir_.File(name), text, 0755).ok());
    ASSERT_EQ(::chmod(dir_.File(name).c_str(), 0755), 0);
  }
  // With an empty service_cmd the restart verb answers that it was not told how to restart.
  void registerVerbs(std::vector<std::string> service_cmd = {},
                     std::shared_ptr<installer::Ops> ops = nullptr) {
    UpgradeConfig c;
    c.SbinDir = dir_.File("sbin");
    c.ShareDir = dir_.File("share");
    c.WorkDir = dir_.File("work");
    c.Version = "1.179.0";
    c.SpoolOwner = "";
    c.ServiceCmd = std::move(service_cmd);
    c.Ops = std::move(ops);
    c.Logger = log_.Logger();
    ASSERT_TRUE(RegisterUpgradeVerbs(reg_, std::move(c)).ok());
  }
  // A failed verb becomes text starting with "error: ", so it can never equal an expected JSON
  // answer and the mismatch shows its message.
  std::string call(const std::string& verb, const std::string& args = "") {
    Result<json::Value> v = testsupport::CallVerb(reg_, verb, args);
    return v.ok() ? *json::Marshal(*v) : "error: " + v.error().message();
  }
  int ctlRuns() {
    Result<std::string> t = base::fs::ReadFile(dir_.File("ctl-runs"));
    // A file that is not there means the tool has not run yet, which counts as 0.
    return t.ok() ? static_cast<int>(std::count(t->begin(), t->end(), '\n')) : 0;
  }

  testsupport::TempDir dir_{"upgrade-verbs"};
  testsupport::LogBuffer log_;
  server::Registry reg_;
};

TEST_F(UpgradeVerbsTest, StateIsRememberedUntilAFileChanges) {
  registerVerbs();
  struct stat st;
  // SetUp makes only work, so the spool inside it has to come from registering the verbs.
  ASSERT_EQ(::stat(dir_.File("work/spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(call("core.upgrade.state"), R"({"installed":"1.179.0","pending":null,"version":"1.179.0"})");
  EXPECT_EQ(call("core.upgrade.state"), R"({"installed":"1.179.0","pending":null,"version":"1.179.0"})");
  // Two questions, one run: the second answer came from memory.
  EXPECT_EQ(ctlRuns(), 1);

  // The release is packed as tar, then gzip, and laid in the spool under the name the stage verb
  // picks up.
  const std::string gz = zevra::upgrade::testing::gzipOf(zevra::upgrade::testing::tarOf(zevra::upgrade::testing::release()));
  ASSERT_TRUE(base::fs::WriteFile(dir_.File("work/spool/incoming.tar.gz"), gz, 0600).ok());
  const std::string staged = call("core.upgrade.stage");
  EXPECT_NE(staged.find(R"("ok":true)"), std::string::npos) << staged;
  std::string state = call("core.upgrade.state");
  EXPECT_NE(state.find(R"("staged":{"version":"1.180.0","files":6,"plan":{"changed":)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("version":"1.180.0")"), std::string::npos) << state;
  EXPECT_EQ(call("core.upgrade.discard"), R"({"ok":true})");
  state = call("core.upgrade.state");
  EXPECT_EQ(state.find("staged"), std::string::npos) << state;
  // Staging and discarding leave the installed tool alone, so its remembered version still holds
  // and the count stays at 1.
  EXPECT_EQ(ctlRuns(), 1);

  // A pending record that cannot be parsed must still show as pending, with the version "unknown",
  // and not as null.
  ASSERT_TRUE(base::fs::WriteFile(dir_.File("work/upgrade.json"), "not json", 0600).ok());
  state = call("core.upgrade.state");
  EXPECT_NE(state.find(R"("pending":{"version":"unknown")"), std::string::npos) << state;
}

TEST_F(UpgradeVerbsTest, ForwardedFailuresAreDeclined) {
  // The refusal of these ops has to come back as ok:false with a problem; a verb error would read
  // "error: " here.
  registerVerbs({}, std::make_shared<installer::testing::StubOps>());
  EXPECT_EQ(call("core.upgrade.confirm"), R"({"ok":false,"problem":"the installer does not do \"upgrade\""})");
  const char* verbs[] = {"core.upgrade.stage",   "core.upgrade.apply",   "core.upgrade.state",
                         "core.upgrade.restart", "core.upgrade.discard", "core.upgrade.confirm",
                         "core.upgrade.rollback", "core.upgrade.revert"};
  for (const char* v : verbs) {
    // The assertion stops the test before the next line would dereference a null entry.
    ASSERT_NE(reg_.Lookup(v), nullptr) << v;
    EXPECT_TRUE(reg_.Lookup(v)->CoreOnly) << v;
  }
  EXPECT_EQ(reg_.Lookup("core.upgrade.rollback")->Detail(json::Raw()), "rolled back to the previously installed version");
  EXPECT_TRUE(reg_.Lookup("core.upgrade.state")->HighVolume);
  // Staging unpacks the release and takes the uploaded file away.
  EXPECT_TRUE(reg_.Lookup("core.upgrade.stage")->Mutates);
  EXPECT_EQ(call("core.upgrade.restart"),
            R"({"ok":false,"problem":"this zevra was not told how to restart itself"})");
}

// The command starts the restart and ends: the answer waits for its end
// and says whether a restart was started.
TEST_F(UpgradeVerbsTest, RestartAnswersWhetherTheRestartStarted) {
  const std::string cmd = dir_.File("restart");
  // The single quote in the argument would upset a shell line pasted together from the command;
  // the test expects it to arrive unchanged.
  registerVerbs({cmd, "it's"});
  // What the command wrote to stderr wins over its exit status: the second script exits with 5 but
  // only its message is quoted, while the silent third one yields "exit status 1".
  const struct {
    std::string script;  // empty: there is no such program
    std::string answer;
  } cases[] = {
      {"#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_.File("restart.out") + "\n", R"({"in_seconds":1,"ok":true})"},
      {"#!/bin/sh\necho 'Failed to restart zevra.service: Unit zevra.service not found.' >&2\nexit 5\n",
       R"({"ok":false,"problem":"the zevra could not be restarted: Failed to restart zevra.service: )"
       R"(Unit zevra.service not found."})"},
      {"#!/bin/sh\nexit 1\n", R"({"ok":false,"problem":"the zevra could not be restarted: exit status 1"})"},
      {"", R"({"ok":false,"problem":"the zevra could not be restarted: fork/exec )" + cmd +
               R"(: no such file or directory"})"},
  };
  for (const auto& c : cases) {
    // The verbs keep the same path throughout while the program behind it changes. Without the
    // removal the last case would find the script of the case before it.
    std::filesystem::remove(cmd);
    if (!c.script.empty()) writeScript("restart", c.script);
    EXPECT_EQ(call("core.upgrade.restart"), c.answer) << c.script;
  }
  // Only the first script writes this file, and it is read without waiting.
  Result<std::string> ran = base::fs::ReadFile(dir_.File("restart.out"));
  EXPECT_EQ(ran.value_or(""), "it's\n") << "the command ran before the answer";
  EXPECT_TRUE(log_.Has("restarting the zevra at alice's request"));
  EXPECT_TRUE(log_.Has("the zevra could not be restarted at alice's request: Failed to restart zevra.service"));
}

}  // namespace
}  // namespace zevra::broker::upgrade
