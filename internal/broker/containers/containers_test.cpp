#include "internal/broker/containers/containers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/testsupport/podman_standin.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::containers {
namespace {

using Entry = testsupport::PodmanStandin::Entry;
using base::context::Background;

// Labelled as made by the apps module, with a unit called after the container itself. Its last
// number is its memory use, which comes back as mem_bytes 7.
const Entry kTrek = {"1", {"zevra-trek"}, "running",
                     {{"io.zevra.module", "apps"}, {"io.zevra.unit", "zevra-trek.service"}}, false, 0, 7};
// No labels at all, which is what makes an action on it refused, though it is still listed and
// still counts against removing Podman.
const Entry kByHand = {"2", {"test"}, "running", {}, false, 0, 3};

// The verbs and hooks over the libpod stand-in, with systemctl found on a
// search path that leads to the recording stand-in.
class ContainersTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process, so what is set here lasts until TearDown.
  // The fixtures directory goes in front of the old PATH, so its systemctl is found before a real
  // one.
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(src) + "/tests/fixtures/bin:" + old_path_).c_str(), 1);
    ::setenv("ZEVRA_STANDIN_LOG", dir_.File("tools.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", dir_.File("table").c_str(), 1);
    modgate::ModulesConfig mc;
    mc.StatePath = dir_.File("modules/state.json");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    ContainersConfig cfg;
    cfg.Socket = dir_.File("podman.sock");
    // Registration leaves the Enable and CanRemove hooks with this gate, and the Hooks test takes
    // them out again with hooksOf.
    cfg.Gate = gate_.get();
    cfg.Logger = base::log::Logger("", [this](std::string_view line) { log_ += std::string(line); });
    ASSERT_TRUE(RegisterContainersVerbs(reg_, cfg).ok());
  }
  void TearDown() override {
    // Still empty when SetUp skipped before it read PATH, and then there is nothing to put back.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZEVRA_STANDIN_LOG");
    ::unsetenv("ZEVRA_STANDIN_TABLE");
  }

  // The answer's JSON, or the error's text.
  std::string call(const std::string& verb, const std::string& args) {
    // Bad arguments stop at Bind and never reach Run. An action that is declined is not an error:
    // it comes back as JSON with ok false and a problem.
    const server::Verb* v = reg_.Lookup(verb);
    if (v == nullptr) return "no verb";
    auto bound = v->Bind(base::json::Raw(args));
    if (!bound.ok()) return bound.error().message();
    proto::Request req;
    req.Actor.User = "alice";
    auto result = bound->Run(Background(), req);
    if (!result.ok()) return result.error().message();
    return result->Encode()->text();
  }
  std::string tools() {
    // No log file reads as an empty text, so "" means that no command was recorded.
    base::errors::Result<std::string> t = base::fs::ReadFile(dir_.File("tools.log"));
    return t.ok() ? *t : "";
  }
  // Replaces the whole table. The stream is a temporary, closed at the end of the statement, so
  // the next command finds the text on disk.
  void answer(const std::string& table) { std::ofstream(dir_.File("table")) << table; }

  // Declared first and so destroyed last: the directory outlives the gate, whose state file is in
  // it.
  testsupport::TempDir dir_{"containers-test"};
  std::string old_path_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  server::Registry reg_;
  std::string log_;
};

TEST_F(ContainersTest, StateWithAndWithoutPodman) {
  EXPECT_EQ(call("containers.state", ""),
            R"({"unavailable":"Podman's service is not answering; switching Containers off and on again starts it"})");
  testsupport::PodmanStandin podman(dir_.File("podman.sock"));
  EXPECT_EQ(call("containers.state", ""), R"({"podman":"4.3.1","containers":[]})");
  // Given with kByHand first, yet the answer below lists the zevra's own container first.
  podman.SetEntries({kByHand, kTrek});
  std::string state = call("containers.state", "");
  EXPECT_NE(state.find(R"("name":"zevra-trek")"), std::string::npos) << state;
  EXPECT_LT(state.find("zevra-trek"), state.find(R"("name":"test")"));
  EXPECT_NE(state.find(R"("mem_bytes":7)"), std::string::npos) << state;

  // Broken statistics cost the answer its memory figures and nothing else: the containers are
  // still listed, and the reason goes into stats_unavailable.
  podman.Fail("/v4.0.0/libpod/containers/stats", 500, R"({"message":"stats are broken"})");
  state = call("containers.state", "");
  EXPECT_EQ(state.find("mem_bytes"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("stats_unavailable":"podman: stats are broken")"), std::string::npos) << state;
}

TEST_F(ContainersTest, ActionArguments) {
  // No Podman stands in here and the answers are still EBADARGS, so the arguments are judged
  // before Podman is asked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"zevra-trek","action":"pause"})", "EBADARGS: action is start, stop or restart"},
      {R"({"name":".hidden","action":"stop"})", "EBADARGS: args must name a container"},
      {R"(["zevra-trek"])", "EBADARGS: args must name a container"},
      {"", "EBADARGS: args must name a container"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(call("containers.action", args), want) << args;
  EXPECT_EQ(reg_.Lookup("containers.action")->Detail(base::json::Raw(R"({"name":"zevra-trek","action":"stop"})")),
            "stop container zevra-trek");
}

TEST_F(ContainersTest, ActionsGoThroughTheContainersOwnUnit) {
  // Without Podman the labels cannot be read, so the action is declined.
  EXPECT_EQ(call("containers.action", R"({"name":"zevra-trek","action":"restart"})"),
            R"({"ok":false,"problem":"Podman's service is not answering; switching Containers off and on again )"
            R"(starts it"})");
  testsupport::PodmanStandin podman(dir_.File("podman.sock"));
  // The apps label alone is not enough. This container names zevra-nas-disk1.service as its unit,
  // and a stop that followed the label would stop that unit.
  Entry elsewhere = {"3", {"zevra-sneaky"}, "running",
                     {{"io.zevra.module", "apps"}, {"io.zevra.unit", "zevra-nas-disk1.service"}}};
  podman.SetEntries({kTrek, kByHand, elsewhere});
  EXPECT_EQ(call("containers.action", R"({"name":"nothing","action":"stop"})"),
            R"({"ok":false,"problem":"there is no container called nothing"})");
  EXPECT_EQ(call("containers.action", R"({"name":"test","action":"stop"})"),
            R"({"ok":false,"problem":"test was not made by the zevra, so the zevra leaves it alone"})");
  EXPECT_EQ(call("containers.action", R"({"name":"zevra-sneaky","action":"stop"})"),
            R"({"ok":false,"problem":"zevra-sneaky was not made by the zevra, so the zevra leaves it alone"})");
  // All the refusals above came before any systemctl command was run.
  EXPECT_EQ(tools(), "");

  EXPECT_EQ(call("containers.action", R"({"name":"zevra-trek","action":"restart"})"), R"({"ok":true})");
  // With --no-block systemctl returns once the job is queued, so ok means the restart was accepted
  // and not that it has finished.
  EXPECT_EQ(tools(), "systemctl --no-block restart zevra-trek.service\n");
  EXPECT_NE(log_.find("containers: restart zevra-trek (zevra-trek.service), by alice\n"), std::string::npos) << log_;

  // The reply says "restart" while the action is stop: the command's own words are passed on
  // unchanged after "stop zevra-trek.service", and the second line is dropped.
  answer("systemctl\t--no-block\t1\tFailed to restart zevra-trek.service: Access denied\\nsecond line\n");
  EXPECT_EQ(call("containers.action", R"({"name":"zevra-trek","action":"stop"})"),
            R"({"ok":false,"problem":"stop zevra-trek.service: Failed to restart zevra-trek.service: Access denied"})");
}

TEST_F(ContainersTest, Hooks) {
  modgate::ModuleHooks h = gate_->hooksOf("containers");
  ASSERT_TRUE(h.Enable && h.CanRemove);
  EXPECT_FALSE(h.Disable || h.Ports || h.Effect);
  // For both hooks an empty text means yes: switched on, or free to be removed.
  EXPECT_EQ(h.Enable(Background()), "");
  EXPECT_EQ(tools(), "systemctl enable --now podman.socket\n");
  // The output starts with an empty line, which must not become the reason given.
  answer("systemctl\tenable\t1\t\\n  Unit podman.socket not found.  \\nmore\n");
  EXPECT_EQ(h.Enable(Background()), "systemctl enable --now podman.socket: Unit podman.socket not found.");

  // A silent Podman may still hold containers, so the hook refuses instead of taking silence for
  // none.
  EXPECT_EQ(h.CanRemove(),
            "Podman is not answering, so the zevra cannot tell whether removing it would take containers with it; "
            "switch Containers on so it can look, or remove Podman by hand");
  testsupport::PodmanStandin podman(dir_.File("podman.sock"));
  EXPECT_EQ(h.CanRemove(), "");
  podman.SetEntries({kByHand, kTrek});
  EXPECT_EQ(h.CanRemove(), "Podman still holds zevra-trek, test; remove them first (the zevra's go with their modules)");
  // With an empty body there is no message to quote, so the HTTP status stands in for it; the
  // statistics failure in the state test has one and quotes that.
  podman.Fail("/v4.0.0/libpod/containers/json", 500, "");
  EXPECT_EQ(h.CanRemove(), "the containers could not be listed: podman: 500 Internal Server Error");
}

// Trimming comes before the cut: "\n one\ntwo\n" becomes "one\ntwo" and then "one". Cutting first
// would give an empty line.
TEST(FirstLine, Table) {
  EXPECT_EQ(firstLine("  \n ", "fallback"), "fallback");
  EXPECT_EQ(firstLine("\n one\ntwo\n", "fallback"), "one");
  EXPECT_EQ(firstLine("only", ""), "only");
}

}  // namespace
}  // namespace zevra::broker::containers
