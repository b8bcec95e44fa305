// The promise of provisional changes, kept by the real broker: a change
// committed through zevra-brokerd and never confirmed is put back also when
// the broker is killed while the change is pending, or killed again in the
// middle of putting it back. The broker here is zevra-brokerd's own
// start-up and verb server hosting the test family, whose check and load
// commands are small scripts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/files.h"
#include "internal/broker/commit/testfamily/testfamily.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/wait.h"

extern char** environ;

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace testsupport = zevra::testsupport;
namespace commit = zevra::broker::commit;
namespace json = base::json;
using base::context::Background;
using base::time::kSecond;
using ::testing::HasSubstr;

const char kHeader[] = "# written by the zevra broker for the test family\n";
// What the load script logs when it loads the rendering of the line v2 (the
// record of the commit is on disk before the file goes live).
const char kLoadedV2[] = "load:# written by the zevra broker for the test family v2 [pending]";

std::string binDir() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return d ? d : "build/default/bin";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The limit is a safety net for a broken broker, not a measurement.
template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return testsupport::WaitFor(cond, limit);
}

class BrokerCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker's callers are told apart by uid and program; run as root";
    socket_ = fam_.Dir() + "/broker.sock";
    audit_ = fam_.Dir() + "/broker-audit.log";
    std::ofstream(fam_.Dir() + "/zevra.conf") << "broker_socket = " << socket_ << "\n"
                                              << "broker_audit_log = " << audit_ << "\n"
                                              << "broker_call_timeout = 1s\n"
                                              << "test_family_dir = " << fam_.Dir() << "\n";
  }
  void TearDown() override {
    if (pid_ > 0) Stop(SIGTERM);
  }

  // Starts the broker and waits until it answers.
  void Start() {
    const std::string program = binDir() + "/zevra-brokerd-testfamily";
    const std::string me = selfExe();
    std::vector<std::string> args = {program, "-f", fam_.Dir() + "/zevra.conf", "-caller", "root:core:" + me,
                                     "-caller", "root:test:" + me};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = fam_.Dir() + "/broker.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0) << program;
    posix_spawn_file_actions_destroy(&fa);
    client_ = std::make_unique<broker::Client>(socket_, 30 * kSecond);
    ASSERT_TRUE(eventually([&] { return client_->Ping(Background(), Actor()).ok(); }))
        << "the broker did not come up:\n" << readFile(log);
  }

  void Stop(int sig) {
    client_.reset();
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  static broker::proto::Actor Actor(const std::string& user = "alice") {
    broker::proto::Actor a;
    a.User = user;
    return a;
  }

  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args,
                                         broker::Client* client = nullptr) {
    json::Raw result;
    broker::Client& c = client ? *client : *client_;
    ZEVRA_RETURN_IF_ERROR(c.CallRaw(Background(), verb, json::Raw(args), &result, Actor()));
    return json::Decode<json::Value>(result.empty() ? std::string_view("null") : result.view());
  }

  // The settlements of the broker's current run.
  std::vector<std::string> Outcomes() {
    base::errors::Result<json::Value> r = Call("core.settled.wait", "{\"wait_ms\":0}");
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const json::Value& item : r->at("items").as_array()) {
      out.push_back(std::string(item.at("subject").as_string()) + ":" + std::string(item.at("outcome").as_string()));
    }
    return out;
  }

  // The undo lines of the audit log.
  std::vector<std::string> Undos() {
    std::vector<std::string> out;
    std::istringstream in(readFile(audit_));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"verb\":\"test.rollback\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The window is long, so that it never runs out while a slow machine
  // gets to the next step; tests move the deadline on disk instead.
  std::string Token(const std::vector<std::string>& lines, int window_sec = 900) {
    std::string model = "{\"lines\":[";
    for (size_t i = 0; i < lines.size(); ++i) model += (i ? "," : "") + json::Quote(lines[i]);
    model += "]}";
    base::errors::Result<json::Value> r =
        Call("test.conf.commit", base::format::Format("{\"model\":%s,\"window_sec\":%d}", model, window_sec));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::string(r->at("token").as_string()) : "";
  }

  // Moves the deadline of the record on disk, as the time that passes
  // while the broker is down would.
  void SetDeadline(base::time::Duration from_now) {
    const std::string path = fam_.StateDir() + "/pending.json";
    base::errors::Result<commit::PendingCommit> rec = commit::DecodePending(readFile(path));
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    rec->deadline = base::time::SystemClock().Now().Add(from_now);
    ASSERT_TRUE(commit::WriteFileSync(path, commit::EncodePending(*rec).value(), 0600).ok());
  }

  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  // Ends the load script that a killed broker left hanging, and lets the
  // next load through.
  void EndHungLoad() {
    const pid_t script = static_cast<pid_t>(std::atoi(readFile(fam_.Marker("load.pid")).c_str()));
    ASSERT_GT(script, 0);
    ::kill(script, SIGKILL);
    fam_.Remove("load.block");
  }

  // What a start that undid alice's change leaves: no record, one undo
  // line, one "undone" settlement, nothing pending.
  void ExpectUndoneAtStart() {
    EXPECT_FALSE(Exists(fam_.StateDir() + "/pending.json"));
    std::vector<std::string> undos = Undos();
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_THAT(undos[0], HasSubstr("\"module\":\"test\""));
    EXPECT_THAT(undos[0], HasSubstr("\"actor\":\"alice\""));
    EXPECT_THAT(undos[0], HasSubstr("\"result\":\"ok\",\"detail\":\"not confirmed before the broker restarted\""));
    EXPECT_THAT(Outcomes(), ::testing::ElementsAre("test:undone"));
    base::errors::Result<json::Value> pending = Call("test.conf.pending", "");
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE(pending->at("pending").is_null());
  }

  commit::testfamily::Family fam_;
  std::string socket_;
  std::string audit_;
  pid_t pid_ = -1;
  std::unique_ptr<broker::Client> client_;
};

TEST_F(BrokerCommitTest, KilledWhilePendingIsUndoneAtTheNextStart) {
  fam_.Touch("etc/test.conf", "v1\n");
  Start();
  ASSERT_FALSE(Token({"v2"}).empty());
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "v2\n");

  Stop(SIGKILL);
  ASSERT_TRUE(Exists(fam_.StateDir() + "/pending.json"));
  SetDeadline(-2 * kSecond);  // the window ran out while the broker was down
  Start();

  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), ::testing::ElementsAre(kLoadedV2, "load:v1 [pending]"));
  ExpectUndoneAtStart();
}

TEST_F(BrokerCommitTest, KilledWhilePendingAndStartedInsideTheWindowUndoesWhenItEnds) {
  fam_.Touch("etc/test.conf", "v1\n");
  Start();
  std::string token = Token({"v2"});
  Stop(SIGKILL);
  // Enough left for a loaded machine to start the broker and look at it
  // before the rest of the window runs out.
  SetDeadline(5 * kSecond);
  Start();
  EXPECT_THAT(readFile(fam_.Dir() + "/broker.log"), HasSubstr("test: resumed waiting on a commit from alice, "));
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "v2\n");

  // The follower sees the undo when the rest of the window ends (each long
  // poll is cut by the 1 s verb limit of this broker, so it asks again).
  base::errors::Result<json::Value> r = base::errors::Error::New("not asked yet");
  ASSERT_TRUE(eventually([&] {
    r = Call("core.settled.wait", "{\"wait_ms\":500}");
    return r.ok() && !r->at("items").as_array().empty();
  })) << (r.ok() ? "" : r.error().message());
  ASSERT_EQ(r->at("items").as_array().size(), 1u);
  EXPECT_EQ(r->at("items").as_array()[0].at("outcome").as_string(), "undone");
  EXPECT_EQ(r->at("items").as_array()[0].at("reason").as_string(), "not confirmed within the window");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  ASSERT_EQ(Undos().size(), 1u);
  EXPECT_THAT(Undos()[0], HasSubstr("\"detail\":\"not confirmed within the window\""));
}

TEST_F(BrokerCommitTest, KilledInTheMiddleOfAnUndoFinishesItAtTheNextStart) {
  fam_.Touch("etc/test.conf", "v1 BLOCK\n");
  Start();
  ASSERT_FALSE(Token({"v2"}).empty());

  // The undo's load of the old file hangs; the broker is killed there.
  fam_.Touch("load.block");
  std::thread rollback([&] {
    broker::Client own(socket_, 30 * kSecond);
    (void)Call("test.conf.rollback", "{\"reason\":\"testing\"}", &own);
  });
  ASSERT_TRUE(eventually([&] { return readFile(fam_.Dir() + "/ops.log").find("blocked:v1 BLOCK") != std::string::npos; }));
  Stop(SIGKILL);
  rollback.join();
  // The load script the killed broker started hangs on; end it too.
  EndHungLoad();
  EXPECT_THAT(Undos(), ::testing::IsEmpty());
  ASSERT_TRUE(Exists(fam_.StateDir() + "/pending.json"));

  Start();
  EXPECT_EQ(fam_.LiveText(), "v1 BLOCK\n");
  EXPECT_THAT(fam_.Ops(), ::testing::ElementsAre(kLoadedV2, "blocked:v1 BLOCK", "load:v1 BLOCK [pending]"));
  ExpectUndoneAtStart();
}

// Killed while the new file is still being loaded: the commit never
// answered, so nobody holds its token, and the next start puts the previous
// file back at once, although the window asked for was 15 minutes.
TEST_F(BrokerCommitTest, KilledWhileTheNewFileLoadsIsUndoneAtTheNextStart) {
  fam_.Touch("etc/test.conf", "v1\n");
  Start();
  fam_.Touch("load.block");
  std::thread commit([&] {
    broker::Client own(socket_, 30 * kSecond);
    (void)Call("test.conf.commit", "{\"model\":{\"lines\":[\"v2 BLOCK\"]},\"window_sec\":900}", &own);
  });
  const std::string blocked = "blocked:# written by the zevra broker for the test family v2 BLOCK";
  ASSERT_TRUE(eventually([&] { return readFile(fam_.Dir() + "/ops.log").find(blocked) != std::string::npos; }));
  Stop(SIGKILL);
  commit.join();
  EndHungLoad();
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "v2 BLOCK\n");
  ASSERT_TRUE(Exists(fam_.StateDir() + "/pending.json"));

  Start();
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), ::testing::ElementsAre(blocked, "load:v1 [pending]"));
  ExpectUndoneAtStart();
}

// The commands of a commit keep their own time limits: a load longer than
// the verb limit (1 s here) is not cut off, and a caller that gives up
// first is told that the broker may still be doing it.
TEST_F(BrokerCommitTest, CommitOutlastsTheVerbLimit) {
  fam_.Touch("etc/test.conf", "v1\n");
  Start();
  ASSERT_FALSE(Token({"v2 SLOW"}).empty());
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "v2 SLOW\n");
  ASSERT_TRUE(Call("test.conf.rollback", "").ok());

  broker::Client impatient(socket_, kSecond);
  base::errors::Result<json::Value> r =
      Call("test.conf.commit", "{\"model\":{\"lines\":[\"v3 SLOW\"]},\"window_sec\":15}", &impatient);
  ASSERT_FALSE(r.ok());
  const broker::proto::Error* e = base::errors::As<broker::proto::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Code, "EUNAVAIL");
  EXPECT_EQ(e->Message, "the broker did not answer test.conf.commit within 1s; it may still be doing it");
  ASSERT_TRUE(eventually([&] {
    base::errors::Result<json::Value> p = Call("test.conf.pending", "");
    return p.ok() && !p->at("pending").is_null();
  }));
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "v3 SLOW\n");
}

}  // namespace
