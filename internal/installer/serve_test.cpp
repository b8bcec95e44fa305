/*
 * Tests the installer socket's serving code from the log wording up to the whole accept loop. The
 * describe, outcome and BrokerOnly tests are tables of inputs and exact results. The connection
 * tests run serveConn on a thread over a socket pair, and the loop tests run ServeUntilIdle on a
 * real Unix socket in a temporary directory; both talk to it through client, which reads the reply
 * lines. Jobs are stubs that block until cancelled or released, so a test can act while one is
 * known to be running, then join the server thread before it checks what was left behind.
 */
#include "internal/installer/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/fs/line_reader.h"
#include "internal/base/json/value.h"
#include "internal/installer/stubops.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "internal/whois/client.h"
#include "internal/whois/testsupport/testsupport.h"

namespace zevra::installer {
namespace {

namespace net = base::net;
using base::time::kMillisecond;

// A line that fails to decode marks the test as failed but still returns the request, so the rest
// of the table is compared too.
request decoded(const std::string& line) {
  request r;
  EXPECT_TRUE(json::Unmarshal(line, r).ok()) << line;
  return r;
}

// The rows cover requests with their part missing as well as complete ones. The install row gives
// media before config and expects config first, since the folders are listed in the order of their
// ids and not of the JSON.
TEST(Describe, EveryOpAsTheLogSaysIt) {
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"os","os":"check"})", "look at whether Debian's updates need a restart"},
      {R"({"op":"os","os":"update"})", "install Debian's updates"},
      {R"({"op":"app"})", "app"},
      {R"({"op":"app","app":{"op":"install","app":"jellyfin","folders":{"media":"/srv/a/m","config":"/srv/a/c"},"keep":true,"purge":true}})",
       "install jellyfin config=/srv/a/c media=/srv/a/m (keeping its folders), and its data"},
      {R"({"op":"app","app":{"op":"drop","app":"jellyfin","path":"/srv/a/m"}})", "drop jellyfin /srv/a/m"},
      {R"({"op":"app","app":{"op":"move","app":"jellyfin","to":"/srv/b"}})", "move jellyfin its data to /srv/b"},
      {R"({"op":"app","app":{"op":"move","app":"jellyfin","folder":"media","to":"/srv/b"}})",
       "move jellyfin media to /srv/b"},
      {R"({"op":"apt"})", "apt"},
      {R"({"op":"apt","apt":{"kind":"install","simulate":true,"source":"bundle","packages":["a","b"]}})",
       "apt-get install (simulated) from the bundle a b"},
      {R"({"op":"apt","apt":{"kind":"update","source":"internet"}})", "apt-get update"},
      {R"({"op":"doh"})", "set up encrypted DNS"},
      {R"({"op":"disk"})", "disk"},
      {R"({"op":"disk","disk":{"op":"folder","name":"","path":"/srv/a/x","write":true}})",
       "disk folder /srv/a/x to write"},
      {R"({"op":"disk","disk":{"op":"folder","name":"","path":"/srv/a/x"}})", "disk folder /srv/a/x"},
      {R"({"op":"disk","disk":{"op":"format","disk":"sdb","name":"photos"}})", "disk format sdb as photos"},
      {R"({"op":"disk","disk":{"op":"mount","part":"sdb1","name":"photos"}})", "disk mount sdb1 as photos"},
      {R"({"op":"disk","disk":{"op":"tend","name":""}})", "disk tend  as "},
      {R"({"op":"machine"})", "machine"},
      {R"({"op":"machine","machine":{"op":"install","disk":"nvme0n1","confirm":"nvme0n1"}})",
       "install this machine onto /dev/nvme0n1"},
      {R"({"op":"upgrade","upgrade":"apply"})", "upgrade apply"},
      {R"({"op":"bundle.open","module":"wifi"})", "opening a bundle for wifi"},
      {R"({"op":"bundle.check"})", "bundle.check"},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(decoded(c.request)), c.want) << c.request;
}

// The row with both error and problem pins the order of the rules: the error wins. The last two
// rows show that a problem text alone refuses nothing and that "ok" must be a boolean.
TEST(Outcome, TheFirstRuleThatApplies) {
  auto result = [](const char* text) {
    UpgradeResult r;
    // The object is copied because the decoded result is a temporary that is gone after this
    // statement; looping over a reference into it would read freed memory.
    json::Object o = json::Decode<json::Value>(text)->as_object();
    for (const auto& kv : o) r[std::string(kv.key())] = kv.value();
    return r;
  };
  const struct {
    reply r;
    const char* want;
  } cases[] = {
      {reply{.done = true}, "done"},
      {reply{.done = true, .error = "no space left"}, "failed: no space left"},
      {reply{.done = true, .error = "apt-get said\nE: broken packages"}, "failed: E: broken packages"},
      {reply{.done = true, .error = "one\ntwo\nthree\n"}, "failed: three\n"},
      {reply{.done = true, .error = "\nonly first"}, "failed: \nonly first"},
      {reply{.done = true, .error = "x", .problem = "also"}, "failed: x"},
      {reply{.done = true, .problem = "the bundle is old"}, "refused: the bundle is old"},
      {reply{.done = true, .result = result(R"({"ok":false,"problem":"busy"})")}, "refused: busy"},
      {reply{.done = true, .result = result(R"({"ok":true,"problem":"busy"})")}, "done"},
      {reply{.done = true, .result = result(R"({"ok":"false"})")}, "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.r), c.want) << c.r.error;
}

// Each row scripts the master's answers and states how many questions may be asked. The row with
// uid 1000 expects none, so the user must be checked before the master is asked.
TEST(BrokerOnly, RootAndTheBrokerAlone) {
  std::vector<std::string> answers;
  int asked = 0;
  Allow allow = BrokerOnly(
      [&](int32_t) -> base::errors::Result<std::string> {
        // The last answer repeats when the script runs out: {""} is asked five times and gives up,
        // while {"", "", "brokerd"} uses indexes 0, 1 and 2 and is admitted on the third.
        const std::string a = answers[std::min<size_t>(asked, answers.size() - 1)];
        ++asked;
        // "!" in a script stands for a master that cannot be asked; one question is expected, as a
        // failure to ask is not tried again.
        if (a == "!") return whois::ErrUnreachable;
        return a;
      },
      kMillisecond);
  const struct {
    std::vector<std::string> answers;
    uint32_t uid;
    const char* want;
    int questions;
  } cases[] = {
      {{"brokerd"}, 1000, "not root", 0},
      {{"brokerd"}, 0, "", 1},
      {{"", "", "brokerd"}, 0, "", 3},
      {{"api"}, 0, "the master says this is api, not the broker", 1},
      {{""}, 0, "not a daemon the master started", 5},
      {{"!"}, 0, "whois: the master cannot be asked", 1},
  };
  for (const auto& c : cases) {
    // The lambda inside allow refers to these two variables, so they are set afresh for each row.
    answers = c.answers;
    asked = 0;
    Error err = allow(42, c.uid);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
    EXPECT_EQ(asked, c.questions) << c.want;
  }
}

// Jobs a test drives: an apt job that reports progress and then waits
// for its context, and an upgrade that answers at once.
class heldOps : public testing::StubOps {
 public:
  std::pair<std::string, Error> Apt(const Context& ctx, const AptRequest&, const Progress& progress) override {
    // Set before the progress line goes out, so a test that has read that line can rely on it.
    started = true;
    progress("Downloading, 10%");
    // Blocks until the connection's context is cancelled, which happens here when the client
    // closes its end. The two-line error that follows lets a test see that only its last line is
    // logged.
    ctx.Wait();
    cancelled = true;
    return {"stopped", Error::New("apt-get was stopped\nE: interrupted")};
  }
  // Atomic because the job sets them on the serving side while the test reads them from its own
  // thread.
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
};

// One end of a connection to serveConn and the lines read from it.
class client {
 public:
  // The line reader's callback holds this, so a client must stay where it was built. Returning one
  // from start is fine because the object is constructed directly in the caller's variable.
  explicit client(net::Conn conn)
      : conn_(std::move(conn)), lines_([this](char* b, size_t n) { return conn_.Read(b, n); }, 1 << 20) {}
  void send(const std::string& line) { ASSERT_TRUE(conn_.Write(line).ok()); }
  // A failed read comes back as text such as "<EOF>", so the end of a connection is compared like
  // a line. The timeout turns a reply that never comes into a failed comparison and not a hang.
  std::string next() {
    conn_.SetReadTimeout(30 * base::time::kSecond);
    base::errors::Result<std::string> l = lines_.ReadLine();
    return l.ok() ? *l : "<" + l.error().message() + ">";
  }
  net::Conn& conn() { return conn_; }

 private:
  net::Conn conn_;
  base::fs::LineReader lines_;
};

// Dials the daemon's socket and starts an apt job there, up to its first
// progress line.
std::unique_ptr<client> startAptJob(const std::string& socket) {
  base::errors::Result<net::Conn> conn = net::Dial("unix", socket);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return nullptr;
  auto c = std::make_unique<client>(std::move(*conn));
  c->send(R"({"op":"apt","apt":{"kind":"install","packages":["hostapd"]}})"
          "\n");
  EXPECT_EQ(c->next(), R"({"ready":true})");
  EXPECT_EQ(c->next(), R"({"progress":"Downloading, 10%"})");
  return c;
}

class ServeConnTest : public ::testing::Test {
 protected:
  // Serves one end of a socket pair; the other is the test's.
  client start(Allow allow) {
    base::errors::Result<std::pair<net::Conn, net::Conn>> pair = net::SocketPair();
    EXPECT_TRUE(pair.ok());
    // The thread uses the fixture's ops_, log_ and unreachable_, so it has to be joined before the
    // fixture goes away; TearDown does so when the test has not.
    server_ = std::thread([this, c = std::make_shared<net::Conn>(std::move(pair->first)), allow] {
      serveConn(std::move(*c), ops_, allow, log_.Logger(), [this](const Error&) { unreachable_ = true; });
    });
    return client(std::move(pair->second));
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
  }
  static Error admit(int32_t, uint32_t) { return Error(); }

  heldOps ops_;
  testsupport::LogBuffer log_;
  std::thread server_;
  std::atomic<bool> unreachable_{false};
};

TEST_F(ServeConnTest, TheClientGoingAwayStopsTheJobWhichIsStillLogged) {
  client c = start(admit);
  c.send(R"({"op":"apt","apt":{"kind":"install","packages":["hostapd"]}})" "\n");
  EXPECT_EQ(c.next(), R"({"ready":true})");
  EXPECT_EQ(c.next(), R"({"progress":"Downloading, 10%"})");
  ASSERT_TRUE(ops_.started.load());
  (void)c.conn().Close();
  // serveConn logs before it returns, so after the join both the cancelled flag and the log line
  // are final and need no polling.
  server_.join();
  EXPECT_TRUE(ops_.cancelled.load());
  EXPECT_TRUE(log_.Has("apt-get install hostapd: failed: E: interrupted\n")) << log_.Text();
}

// Has to run as root: for another user BrokerOnly answers "not root" before asking the master, and
// neither the callback nor the expected log line would come.
TEST_F(ServeConnTest, AFailedAdmissionWritesNothing) {
  whois::testsupport::Master master([](int32_t) { return std::pair<std::string, bool>("", false); });
  auto who = std::make_shared<whois::Client>(master.Child());
  // Stopped before the connection is served, so the very first question already fails.
  master.Stop();
  client c = start(BrokerOnly([who](int32_t pid) { return who->Who(pid); }));
  // The end of the stream comes first, without a ready line, because ready is written only after
  // admission.
  EXPECT_EQ(c.next(), "<EOF>");
  server_.join();
  EXPECT_TRUE(unreachable_.load());
  // Both ends of the socket pair belong to this process, so the recorded peer is the test itself.
  EXPECT_TRUE(log_.Has("refused a connection (pid " + std::to_string(::getpid()) + ", uid 0): whois:"))
      << log_.Text();
}

TEST(ServeUntilIdle, LeavesOnlyWhenNoConnectionIsOpen) {
  testsupport::TempDir dir("serve-idle");
  base::errors::Result<net::Listener> ln = net::ListenUnix(dir.File("installer.sock"), 0600);
  ASSERT_TRUE(ln.ok());
  heldOps ops;
  testsupport::LogBuffer log;
  std::atomic<bool> returned{false};
  Error served;
  std::thread loop([&] {
    // With 50 ms of idle time, the 250 ms waited below span about five accept deadlines, each of
    // which must find the apt job's connection open and go round again.
    served = ServeUntilIdle(*ln, ops, [](int32_t, uint32_t) { return Error(); }, log.Logger(), 50 * kMillisecond);
    returned = true;
  });
  std::unique_ptr<client> c = startAptJob(dir.File("installer.sock"));
  ASSERT_NE(c, nullptr);
  // Several accept deadlines pass while the job runs; the loop is still
  // there for a second connection after them.
  const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  EXPECT_TRUE(testsupport::WaitFor([&] { return std::chrono::steady_clock::now() > past; }));
  base::errors::Result<net::Conn> second = net::Dial("unix", dir.File("installer.sock"));
  ASSERT_TRUE(second.ok());
  client c2(std::move(*second));
  c2.send(R"({"op":"bundle.clean"})" "\n");
  EXPECT_EQ(c2.next(), R"({"ready":true})");
  // Cleaning the bundle fills no other field of the reply, so the final line holds done alone.
  // That it arrives at all shows a second connection is served while the first still runs its job.
  EXPECT_EQ(c2.next(), R"({"done":true})");
  EXPECT_FALSE(returned.load());
  (void)c->conn().Close();
  // Closing the first client cancels its job, which brings the open count to 0; the next deadline
  // then ends the loop without an error.
  loop.join();
  EXPECT_TRUE(served.ok()) << served.message();
  EXPECT_TRUE(ops.cancelled.load());
}

// An idle of zero sets no deadline, so only the lost master can end this loop. It needs root as
// well: a peer refused for its user would never bring the failure about, and the call would not
// return.
TEST(ServeUntilIdle, AGoneMasterEndsTheLoopWithAnError) {
  testsupport::TempDir dir("serve-whois");
  base::errors::Result<net::Listener> ln = net::ListenUnix(dir.File("installer.sock"), 0600);
  ASSERT_TRUE(ln.ok());
  whois::testsupport::Master master([](int32_t) { return std::pair<std::string, bool>("brokerd", true); });
  whois::Client who(master.Child());
  master.Stop();
  testing::StubOps ops;
  testsupport::LogBuffer log;
  // Dialled from another thread because ServeUntilIdle occupies this one. The socket is listening
  // already, so it does not matter which of the two gets there first.
  std::thread dial([&] { (void)net::Dial("unix", dir.File("installer.sock")); });
  Error err = ServeUntilIdle(*ln, ops, BrokerOnly([&who](int32_t pid) { return who.Who(pid); }), log.Logger(),
                             base::time::Duration());
  dial.join();
  EXPECT_NE(err.message().find("the master can no longer be asked who is calling"), std::string::npos)
      << err.message();
}

// A master that stops answering refuses the connection that asked, and
// stops the daemon only once the job already running has ended and told
// its caller.
TEST(ServeUntilIdle, AGoneMasterLetsTheRunningJobFinish) {
  testsupport::TempDir dir("serve-finish");
  base::errors::Result<net::Listener> ln = net::ListenUnix(dir.File("installer.sock"), 0600);
  ASSERT_TRUE(ln.ok());
  // An apt job that runs until the test lets it end.
  class gatedOps : public testing::StubOps {
   public:
    std::pair<std::string, Error> Apt(const Context&, const AptRequest&, const Progress& progress) override {
      progress("Downloading, 10%");
      // A context serves as the gate: calling gate.second cancels it and lets Wait return. The job
      // ignores its own context, so nothing but the test ends it.
      gate.first.Wait();
      return {"installed", Error()};
    }
    std::pair<Context, base::context::CancelFunc> gate = base::context::WithCancel(base::context::Background());
  } ops;
  std::atomic<int> asked{0};
  const Allow first_only = [&asked](int32_t, uint32_t) -> Error {
    // The first connection is admitted and later ones meet a lost master. startAptJob reads the
    // ready line before the second dial, so the apt job is sure to be the first.
    return asked++ == 0 ? Error() : whois::ErrUnreachable;
  };
  testsupport::LogBuffer log;
  std::atomic<bool> finished{false};
  bool finished_on_return = false;
  Error served;
  std::thread loop([&] {
    served = ServeUntilIdle(*ln, ops, first_only, log.Logger(), base::time::Duration());
    // Records whether the test had already released the job when the loop returned; a daemon that
    // left too early would store false here.
    finished_on_return = finished.load();
  });
  std::unique_ptr<client> job = startAptJob(dir.File("installer.sock"));
  ASSERT_NE(job, nullptr);

  base::errors::Result<net::Conn> second = net::Dial("unix", dir.File("installer.sock"));
  ASSERT_TRUE(second.ok());
  client refused(std::move(*second));
  EXPECT_EQ(refused.next(), "<EOF>");
  // Nothing more is accepted.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !net::Dial("unix", dir.File("installer.sock")).ok(); }));

  // Set before the gate opens, so a loop that waited for the job is bound to see true.
  finished = true;
  ops.gate.second();
  // The caller still gets its full final line although the listener has been closed by then.
  EXPECT_EQ(job->next(), R"({"done":true,"out":"installed"})");
  loop.join();
  EXPECT_TRUE(finished_on_return) << "the daemon left while a job ran";
  EXPECT_NE(served.message().find("the master can no longer be asked who is calling"), std::string::npos)
      << served.message();
  EXPECT_TRUE(log.Has("apt-get install hostapd: done\n")) << log.Text();
}

}  // namespace
}  // namespace zevra::installer
