/*
 * Drives the watcher that falls back from encrypted DNS to plain servers, the probe that asks a
 * server, and the job that installs the proxy. The watcher's tests replace its callbacks, move the
 * clock and call Tick by hand, so nothing has to be waited for. The probe's tests send real UDP
 * queries over loopback to a thread that answers as told. The job's tests run the installer over
 * recorded operations; the job goes on after the call that starts it, so they wait for its end
 * before they compare steps and calls.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/broker/dhcp/dhcp.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::dhcp {
namespace {

using ::testing::HasSubstr;

// The watcher with every outside part in the test's hands: the model, the
// probe's answers in order, the reload's count and failures, and the time.
class WatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    EncryptedDNSConfig c;
    // Reads on_ and servers_ afresh at each call, so a test changes the settings between two ticks
    // just by assigning the members.
    c.Model = [this] { return std::pair<bool, std::vector<std::string>>{on_, servers_}; };
    c.Probe = [this](const Context&) -> errors::Error {
      // A probe beyond the queued answers marks the test as failed, then reports success, because
      // front() on an empty deque is undefined. Tests also lean on this to prove that a tick did
      // not probe.
      EXPECT_FALSE(answers_.empty()) << "a probe nobody expected";
      if (answers_.empty()) return errors::Error();
      bool ok = answers_.front();
      answers_.pop_front();
      return ok ? errors::Error() : errors::New("no answer in 3 seconds");
    };
    c.Reload = [this](const Context&) -> errors::Error {
      // Counted before the outcome is chosen, so reloads_ is the number of attempts, failed ones
      // included.
      ++reloads_;
      // What the blocklist reload writes, asked of the watcher itself.
      written_ = w_->Upstream();
      return fail_reload_ ? errors::New("rename: no space left on device") : errors::Error();
    };
    c.Installed = [] { return false; };
    c.Logger = log_.Logger();
    c.Now = [this] { return now_; };
    w_ = NewEncryptedDNS(std::move(c));
  }
  // Runs one tick for each answer given.
  void Ticks(std::initializer_list<bool> answers) {
    // The clock moves before the tick, so the first answer is judged 15 s after the start and the
    // fourth 60 s after it. The answer is queued first because the tick's probe takes it from the
    // queue.
    for (bool a : answers) {
      answers_.push_back(a);
      now_ = now_.Add(15 * base::time::kSecond);
      w_->Tick(base::context::Background());
    }
  }

  bool on_ = true;
  std::vector<std::string> servers_ = {"127.0.0.1#5300", "127.0.0.2"};
  std::deque<bool> answers_;
  int reloads_ = 0;
  bool fail_reload_ = false;
  std::vector<std::string> written_;
  base::time::Time now_ = base::time::Unix(1767225600);
  testsupport::LogBuffer log_;
  // Declared last and so destroyed first, while the members its callbacks reach through the
  // fixture still exist.
  std::unique_ptr<EncryptedDNS> w_;
};

// The answers are no, yes, no, no, no. The yes ends the first run of failures, so the switch comes
// at the fourth tick, and the fifth, already on the plain servers, reloads nothing.
TEST_F(WatcherTest, TwoFailuresInARowSwitchToThePlainServersOnce) {
  Ticks({false, true});
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(w_->Upstream().empty());
  Ticks({false, false});
  EXPECT_EQ(reloads_, 1);
  // Reload asks Upstream() during its own call, so this holds only if the watcher has taken up the
  // new list before it reloads, and holds no lock there that Upstream() needs.
  EXPECT_EQ(written_, servers_);
  EXPECT_TRUE(
      log_.Has("encrypted DNS is not answering (no answer in 3 seconds): the plain servers are asked "
               "meanwhile"));
  Ticks({false});
  EXPECT_EQ(reloads_, 1);
  EncryptedStatus s = w_->Status();
  EXPECT_EQ(s.using_, "plain");
  EXPECT_EQ(s.problem, "no answer in 3 seconds");
  // The switch came at the fourth tick, 4 x 15 = 60 s after the start. The failure at 75 s must
  // not move the time: it marks the change, not the latest probe.
  EXPECT_EQ(s.since, base::time::Unix(1767225600 + 60).UTC());
}

TEST_F(WatcherTest, OnlyTwoSuccessesInARowSwitchBack) {
  Ticks({false, false});
  ASSERT_EQ(reloads_, 1);
  // Yes, no, yes has no two successes in a row, so the fallback stays. The next yes makes a pair
  // with the last one here and brings the second reload.
  Ticks({true, false, true});
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(w_->Upstream(), servers_);
  Ticks({true});
  EXPECT_EQ(reloads_, 2);
  EXPECT_TRUE(written_.empty());
  EXPECT_TRUE(log_.Has("encrypted DNS answers again: only it is asked"));
  EXPECT_EQ(w_->Status().using_, "encrypted");
}

TEST_F(WatcherTest, SwitchingOffClearsTheFallbackOnlyWhenItWasInUse) {
  on_ = false;
  // Called directly, with no answer queued: while the setting is off a tick must not probe, and a
  // probe here would fail the test.
  w_->Tick(base::context::Background());
  EXPECT_EQ(reloads_, 0);
  EncryptedStatus off = w_->Status();
  EXPECT_EQ(off.using_, "");
  EXPECT_EQ(off.fallback, servers_);  // listed though not in use
  EXPECT_FALSE(off.checked.has_value());

  on_ = true;
  Ticks({false, false});
  ASSERT_EQ(reloads_, 1);
  on_ = false;
  w_->Tick(base::context::Background());
  // This time the plain servers had been written, so switching off takes one more reload to remove
  // them. In the first half nothing had been written and the count stayed at 0.
  EXPECT_EQ(reloads_, 2);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(w_->Status().problem, "");
}

// A fallback that could not be written would leave dnsmasq asking only the
// dead proxy: the reload is tried again at each tick until it works.
TEST_F(WatcherTest, AFailedReloadIsTriedAgainUntilItWorks) {
  fail_reload_ = true;
  // The second failure brings reload 1, which fails, and the next tick brings reload 2, which
  // fails too. Reload 3 works, and the tick after it leaves the count at 3.
  Ticks({false, false});
  EXPECT_EQ(reloads_, 1);
  EXPECT_TRUE(log_.Has("WARNING: encrypted DNS: dnsmasq could not be told: rename: no space left on device"));
  Ticks({false});
  EXPECT_EQ(reloads_, 2);
  fail_reload_ = false;
  Ticks({false});
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(written_, servers_);
  Ticks({false});
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(w_->Status().using_, "plain");
}

// A DNS server on loopback that answers each query as told.
class Responder {
 public:
  enum class Mode { kSilent, kServFail, kRefused, kWrongID, kShort, kNXDomain };
  explicit Responder(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The port was left at zero, so the kernel picked a free one at bind; only getsockname tells
    // which.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is bound and the other members are set, since serve() uses
    // them from its own thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // serve() looks at the flag at least every 50 ms, when its poll runs out, so the join is
    // short. The socket is closed only after the join, so the thread never polls a closed
    // descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes. Anything shorter is neither counted nor answered, which also
      // keeps the fixed positions written below inside the reply.
      if (n < 12) continue;
      ++queries_;
      std::string reply(buf, static_cast<size_t>(n));
      // The query itself is sent back as the reply, so its ID and question match unless a mode
      // spoils them. This byte gets the response bit; the response code goes into the low four
      // bits of the next, so code 2 gives 0x82.
      reply[2] = static_cast<char>(0x81);
      auto rcode = [&](int code) { reply[3] = static_cast<char>(0x80 | code); };
      switch (mode_) {
        // The continue belongs to the while loop, so the query is counted but the sendto below is
        // skipped.
        case Mode::kSilent: continue;
        case Mode::kServFail: rcode(2); break;
        case Mode::kRefused: rcode(5); break;
        case Mode::kNXDomain: rcode(3); break;
        case Mode::kWrongID:
          // Flipping each bit of the byte makes the ID differ whatever the query's was, which a
          // fixed value could not promise.
          reply[0] = static_cast<char>(reply[0] ^ 0xff);
          rcode(0);
          break;
        // Three bytes end before the response code, so the probe has to check the length before it
        // reads one.
        case Mode::kShort: reply.resize(3); break;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(ProbeDNS, TellsAnAnswerFromEverythingElse) {
  struct Case {
    Responder::Mode mode;
    std::string want;  // empty: success
  };
  // That a name does not exist is still an answer, so it counts as success. Each failure has a
  // sentence of its own, except that a wrong ID and a cut-off reply share one.
  const Case cases[] = {
      {Responder::Mode::kNXDomain, ""},
      {Responder::Mode::kServFail, "it could not reach Cloudflare or Quad9 (server failure)"},
      {Responder::Mode::kRefused, "it could not reach Cloudflare or Quad9 (refused)"},
      {Responder::Mode::kWrongID, "an answer to something else"},
      {Responder::Mode::kShort, "an answer to something else"},
      {Responder::Mode::kSilent, "no answer in 3 seconds"},
  };
  for (const Case& c : cases) {
    Responder r(c.mode);
    // The silent server is given less time than the product's 3 s.
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 300 * base::time::kMillisecond);
    errors::Error err = probeDNS(ctx, r.Addr());
    cancel();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << r.Addr();
    // The server counts a query before it replies, so the number is settled once an answer is
    // back. One means that the probe does not send again, even when nothing comes.
    EXPECT_EQ(r.Queries(), 1);
  }
}

TEST(ProbeDNS, NothingListeningIsTheSocketsError) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // the port is free again: nobody answers there
  // Linux reports a closed UDP port on loopback to a connected socket as a refused connection, so
  // the error should come well before these 2 seconds are over.
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 2 * base::time::kSecond);
  errors::Error err = probeDNS(ctx, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  cancel();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("refused"));
}

// The install daemon's operations as the job uses them, recorded.
class FakeOps : public installer::Ops {
 public:
  std::vector<std::string> calls;
  std::string fail;  // the operation that fails: "update", "install" or "doh"
  std::mutex mu;

  std::pair<std::string, errors::Error> Apt(const Context&, const installer::AptRequest& req,
                                            const installer::Progress& progress) override {
    record("apt " + req.Kind);
    if (progress) progress("Unpacking dnscrypt-proxy");
    // Shaped like apt's own output: the job's sentence is expected to quote the line marked "E:"
    // without its mark, not the bare exit status.
    if (fail == req.Kind) return {"Reading lists\nE: Unable to fetch some archives\n", errors::New("exit status 100")};
    return {"done\n", errors::Error()};
  }
  std::pair<std::string, errors::Error> DoH(const Context&) override {
    record("doh");
    if (fail == "doh") return {"", errors::New("dnscrypt-proxy is not installed")};
    return {"started dnscrypt-proxy, answering on 127.0.2.1", errors::Error()};
  }
  std::pair<std::string, errors::Error> App(const Context&, const installer::AppRequest&,
                                            const installer::Progress&) override {
    return {"", errors::New("not here")};
  }
  std::string CheckBundle() override { return ""; }
  void CleanBundle() override {}
  std::pair<std::string, errors::Error> Configure(const Context&) override { return {"", errors::Error()}; }
  std::pair<std::string, errors::Error> Disk(const Context&, const installer::DiskRequest&,
                                             const installer::Progress&) override {
    return {"", errors::New("not here")};
  }
  std::pair<std::string, errors::Error> Machine(const Context&, const installer::MachineRequest&,
                                                const installer::Progress&) override {
    return {"", errors::New("not here")};
  }
  std::tuple<installer::OSResult, std::string, errors::Error> OS(const Context&, const std::string&,
                                                                 const installer::Progress&) override {
    return {{}, "", errors::New("not here")};
  }
  std::pair<installer::Meta, std::string> OpenBundle(const Context&, const std::string&,
                                                     const std::vector<std::string>&) override {
    return {{}, "not here"};
  }
  std::pair<installer::UpgradeResult, errors::Error> Upgrade(const Context&, const std::string&, const std::string&,
                                                             const json::Raw&) override {
    return {{}, errors::New("not here")};
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

 private:
  void record(const std::string& c) {
    // The job records its calls while the test's thread may read them, so both sides hold mu, and
    // Calls() hands out a copy.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
};

class InstallJobTest : public ::testing::Test {
 public:
  void Make(bool installed) {
    // Kept by the fixture as well as the installer, so a test can set the failing operation after
    // Make() and before it starts the job.
    ops_ = std::make_shared<FakeOps>();
    install::InstallConfig ic;
    ic.StateDir = dir_.File("db");
    ic.Ops = ops_;
    ic.Logger = base::log::Logger::Discard();
    in_ = install::NewInstaller(std::move(ic), nullptr);
    EncryptedDNSConfig c;
    c.Installed = [installed] { return installed; };
    // A plain pointer: in_ keeps the ownership and is declared before w_, so it is destroyed after
    // it.
    c.Installer = in_.get();
    c.Logger = base::log::Logger::Discard();
    w_ = NewEncryptedDNS(std::move(c));
  }
  install::Job Finished() {
    EXPECT_TRUE(testsupport::WaitFor([&] { return in_->Current() && in_->Current()->State != "running"; }));
    return *in_->Current();
  }
  static std::vector<std::string> States(const install::Job& j) {
    std::vector<std::string> out;
    for (const install::Step& s : j.Steps) out.push_back(s.State);
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeOps> ops_;
  std::unique_ptr<install::Installer> in_;
  std::unique_ptr<EncryptedDNS> w_;
};

TEST_F(InstallJobTest, UpdatesInstallsAndSetsUp) {
  Make(false);
  auto [job, problem] = w_->install("alice");
  ASSERT_TRUE(job.has_value()) << problem;
  EXPECT_EQ(job->Module, "dns");
  EXPECT_EQ(job->Action, "encrypted");
  EXPECT_EQ(job->By, "alice");
  install::Job done = Finished();
  EXPECT_EQ(done.State, "done") << done.Problem;
  EXPECT_EQ(States(done), (std::vector<std::string>{"done", "done", "done"}));
  EXPECT_EQ(done.Steps[2].Detail, "started dnscrypt-proxy, answering on 127.0.2.1");
  EXPECT_EQ(ops_->Calls(), (std::vector<std::string>{"apt update", "apt install", "doh"}));
  // The status carries the job once it is the installer's latest.
  ASSERT_TRUE(w_->Status().job.has_value());
  EXPECT_EQ(w_->Status().job->ID, done.ID);
}

TEST_F(InstallJobTest, AlreadyInstalledSkipsTheListsAndStillSetsUp) {
  Make(true);
  ASSERT_TRUE(w_->install("alice").first.has_value());
  install::Job done = Finished();
  // With the package there, updating the lists is skipped, while the install step counts as done
  // without running apt. Only the setup reaches the operations.
  EXPECT_EQ(States(done), (std::vector<std::string>{"skipped", "done", "done"}));
  EXPECT_EQ(done.Steps[1].Detail, "dnscrypt-proxy is already installed");
  EXPECT_EQ(ops_->Calls(), (std::vector<std::string>{"doh"}));
}

TEST_F(InstallJobTest, AFailingStepEndsTheJobWithItsSentence) {
  struct Case {
    std::string fail;
    std::vector<std::string> states;
    std::string problem;
  };
  // With "install" failing, the update is done, the second step fails and the third stays pending,
  // never started. The "doh" failure has no output to quote, so its error text ends the sentence
  // instead.
  const Case cases[] = {
      {"update",
       {"failed", "pending", "pending"},
       "the package lists could not be updated: Unable to fetch some archives"},
      {"install", {"done", "failed", "pending"}, "dnscrypt-proxy could not be installed: Unable to fetch some archives"},
      {"doh", {"done", "done", "failed"}, "encrypted DNS could not be set up: dnscrypt-proxy is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    Make(false);
    ops_->fail = c.fail;
    ASSERT_TRUE(w_->install("alice").first.has_value());
    install::Job done = Finished();
    EXPECT_EQ(done.State, "failed");
    EXPECT_EQ(done.Problem, c.problem);
    EXPECT_EQ(States(done), c.states);
  }
}

// Only the logger is set here, so the status has to cope with every other callback missing. What
// cannot be asked is left without a value, which differs from "not installed" or an empty list.
TEST(EncryptedInstall, WithoutAnInstallerItSaysSo) {
  EncryptedDNSConfig c;
  c.Logger = base::log::Logger::Discard();
  auto w = NewEncryptedDNS(std::move(c));
  auto [job, problem] = w->install("alice");
  EXPECT_FALSE(job.has_value());
  EXPECT_EQ(problem, "the installer is not available");
  EncryptedStatus s = w->Status();
  EXPECT_FALSE(s.on);
  EXPECT_FALSE(s.installed.has_value());
  EXPECT_FALSE(s.fallback.has_value());
}

}  // namespace
}  // namespace zevra::broker::dhcp
