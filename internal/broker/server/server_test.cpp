/*
 * Runs the verb server inside the test process and talks to it over a Unix socket in a temporary
 * directory, checking the answers, the audit log file, the captured log lines and the module
 * gate's counts. The fixture registers verbs that each misbehave or succeed in one chosen way,
 * then start() serves on a second thread while the test body acts as the client. Client and server
 * share one process, so the peer uid and pid are the test's own, and the caller's identity is
 * chosen by setChild() or, in development mode, by a made-up exe link. Flags, captured arguments
 * and logs cross between the threads under one mutex. A server must be stopped before the auditor
 * it points to is replaced or destroyed.
 */
#include "internal/broker/server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/io.h"
#include "internal/base/json/value.h"
#include "internal/broker/coreverbs/core.h"
#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/tempdir.h"
#include "internal/whois/client.h"
#include "internal/whois/testsupport/testsupport.h"

namespace zevra::broker::server {
namespace {

namespace fs = base::fs;
namespace net = base::net;
using base::time::kMillisecond;
using base::time::kSecond;

// What the module gate stand-in was asked and released.
struct Gate {
  // Connections are answered by tasks of the server while the test reads the counts from its own
  // thread, so both maps need the lock.
  std::mutex mu;
  std::map<std::string, int> entered;
  std::map<std::string, int> released;

  // Counts the entry and hands out a release that counts itself, also for the module "off", which
  // is the one reported as switched off. That lets a test see that a refused call gives back its
  // admission too.
  Admission Enter(std::string_view module) {
    std::lock_guard<std::mutex> lock(mu);
    entered[std::string(module)]++;
    Admission a;
    a.enabled = module != "off";
    // The name is copied into a string of its own, because the release runs after Enter has
    // returned and the string_view's characters may be gone by then.
    a.release = [this, m = std::string(module)] {
      std::lock_guard<std::mutex> l(mu);
      released[m]++;
    };
    return a;
  }
  // Gives entries first, releases second. A module that was not entered reads as (0, 0), since
  // operator[] creates the missing counts as zero.
  std::pair<int, int> counts(const std::string& module) {
    std::lock_guard<std::mutex> lock(mu);
    return {entered[module], released[module]};
  }
};

// A result of struct type that says ok=false. It is audited as "ok" and sent as it stands, whereas
// the same content in a VerbResult::Map (see net.declinesilent) is audited as "declined".
struct okRecord {
  bool ok = false;
  std::string problem = "records are not examined";
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("problem", problem);
  }
};

// Shared body for verbs where just the dispatch decision matters. Its empty result makes an answer
// that has no result member.
errors::Result<VerbResult> nothing(const Context&, const proto::Request&) { return VerbResult(); }

// Holds all that one server run needs and outlives it. A test sets callers_ or adopt_, calls
// start(), picks an identity with setChild(), and then exchanges frames; TearDown stops whatever
// still runs. A test that closes the server itself must also take serving_'s result and reset
// server_, or stop() would ask the spent future again.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    sock_ = dir_ + "/broker.sock";
    audit_path_ = dir_ + "/broker-audit.log";
    AuditorOptions opts;
    opts.clock = &clock_;
    // The factory gives no sink, so these tests put nothing into the machine's system log.
    opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
    auditor_ = std::move(*NewAuditor(audit_path_, opts));
    coreverbs::CoreConfig core;
    core.Version = "1.179.0";
    core.Started = clock_.Now();
    core.Clock = &clock_;
    ASSERT_TRUE(coreverbs::RegisterAliveVerbs(reg_, core).ok());
    addVerbs();
    // The test's own account, so that the suite runs with or without root.
    callers_ = {{::getuid(), "core", ""}, {::getuid(), "net", ""}};
  }

  // The server holds a plain pointer to the auditor, so it has to be stopped before the auditor
  // goes.
  void TearDown() override {
    stop();
    auditor_.reset();
  }

  // A failed ASSERT leaves just this helper, not the test that called it: the test then goes on
  // without the verb, with the failure recorded.
  void add(Verb v) { ASSERT_TRUE(reg_.Add(std::move(v)).ok()); }

  // The module is the part of the name before the first dot, so "net.echo" belongs to "net". A
  // name without a dot would be its own module, because substr with npos takes the whole string.
  Verb verb(std::string name, std::function<errors::Result<VerbResult>(const Context&, const proto::Request&)> run) {
    Verb v;
    v.Name = std::move(name);
    v.Module = v.Name.substr(0, v.Name.find('.'));
    v.Run = std::move(run);
    return v;
  }

  // The verbs' run functions capture the fixture, so reg_ may not be used once the fixture is
  // gone. Those that touch its fields take mu_, because they run on the server's tasks.
  void addVerbs() {
    add(verb("net.echo", [this](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
      std::lock_guard<std::mutex> lock(mu_);
      seen_args_ = req.Args;
      return VerbResult::Of(json::Raw(R"({"echoed":true})"));
    }));
    Verb secret = verb("net.secret", nothing);
    secret.Sensitive = true;
    add(secret);
    add(verb("net.fail", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return errors::New("disk full");
    }));
    add(verb("net.failcode", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return proto::Errorf(proto::kEBADARGS, "pick another port");
    }));
    // The coded error sits inside another one. The caller gets "EFAILED: apply: EDENIED: nope": a
    // code counts when the verb returns it directly, as net.failcode does, and is mere text once
    // wrapped.
    add(verb("net.failwrapped", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return base::format::Errorf("apply: %w", proto::Errorf(proto::kEDENIED, "nope"));
    }));
    add(verb("net.panic", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      throw std::runtime_error("boom");
    }));
    add(verb("net.decline", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return VerbResult::Declined("free a port first");
    }));
    // Declines through the map itself, with an empty problem. The caller sees exactly that map,
    // and the audit line has to say "declined without saying why" in place of the missing reason.
    add(verb("net.declinesilent", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      VerbResult::Map m;
      m["ok"] = false;
      m["problem"] = json::Value("");
      return VerbResult::FromMap(m);
    }));
    add(verb("net.record", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return VerbResult::Of(okRecord{});
    }));
    Verb check = verb("net.check", nothing);
    // Gives the three outcomes of an argument check: a plain error is answered as EBADARGS, a
    // coded one keeps its code (EFAILED for "busy"), and no error lets the verb run. The
    // comparison is with raw JSON text, so the quotes are part of it.
    check.Validate = [](const json::Raw& args) -> errors::Error {
      if (args.text() == R"("bad")") return errors::New("port must be a number");
      if (args.text() == R"("busy")") return proto::Errorf(proto::kEFAILED, "the firewall is busy");
      return errors::Error();
    };
    check.Detail = [](const json::Raw& args) { return "checked " + args.text(); };
    add(check);
    // Says what it did when its arguments cannot.
    Verb told = verb("net.told", [](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
      // Said() takes the place of Detail's "set it" in the audit line of a success. On a declined
      // call the reason "not now" is recorded and what was Said is dropped.
      if (req.Args.text() == R"("nothing")") return VerbResult().Said("nothing was there to set");
      if (req.Args.text() == R"("no")") return VerbResult::Declined("not now").Said("said in vain");
      return VerbResult();
    });
    told.Detail = [](const json::Raw&) { return std::string("set it"); };
    add(told);
    Verb detail_panic = verb("net.detailpanic", nothing);
    // Throws while the audit detail is being made, not in the verb's own work. The call must still
    // be answered as ok, with a record that has no detail.
    detail_panic.Detail = [](const json::Raw&) -> std::string { throw std::runtime_error("no detail"); };
    add(detail_panic);
    Verb status = verb("net.status", [](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
      if (req.Args.text() == R"("no")") return VerbResult::Declined("not now");
      return VerbResult();
    });
    // Successes of this verb are gathered into a summary line; a declined call still gets a line
    // of its own.
    status.HighVolume = true;
    add(status);
    Verb admin = verb("net.admin", nothing);
    // CoreOnly outweighs the verb's own module: a caller acting as "net" is denied although the
    // verb is net's, while "core" gets in.
    admin.CoreOnly = true;
    admin.AlsoFor = {"core"};
    add(admin);
    add(verb("fw.show", nothing));
    Verb vpn = verb("vpn.peers", nothing);
    // Lets a caller acting as "net" run a verb of another module, the exception to the rule that
    // fw.show shows.
    vpn.AlsoFor = {"net"};
    add(vpn);
    add(verb("off.verb", nothing));
    // The text alone already has kMaxFrame bytes. The quotes and the members around it take the
    // answer over the limit, so the verb succeeds and the sending fails.
    add(verb("net.big", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      return VerbResult::Of(std::string(proto::kMaxFrame, 'x'));
    }));
    add(verb("net.inf", [](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      VerbResult::Map m;
      // JSON has no way to write infinity, so the result fails in encoding after the verb has
      // succeeded: the caller gets EINTERNAL while the audit record says "ok".
      m["x"] = std::numeric_limits<double>::infinity();
      return VerbResult::FromMap(m);
    }));
    add(verb("net.wait", [](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
      // Sleeps until the call's context ends and returns the reason, so the answer tells whether
      // the time limit or something else ended it.
      ctx.Wait();
      return ctx.Err();
    }));
    // Its own limit, far above the server's: the deadline it sees says which.
    Verb slow = verb("net.long", [](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
      std::optional<base::time::Time> d = ctx.Deadline();
      // Five minutes lies between the server's limit (30 s by default, 50 ms in the test) and the
      // verb's own ten minutes, so the test needs no exact deadline. The system clock is read,
      // since the fixture's fake clock does not drive call deadlines.
      const bool own = d.has_value() && d->Sub(base::time::SystemClock().Now()) > 5 * base::time::kMinute;
      return VerbResult::Of(json::Raw(own ? R"({"own":true})" : R"({"own":false})"));
    });
    slow.Timeout = 10 * base::time::kMinute;
    add(slow);
    add(verb("net.poll", [this](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
      // Tells the test that the call is under way before it waits; mark() has let go of mu_ by
      // then, so the wait blocks nobody else.
      mark(poll_started_);
      ctx.Wait();
      return ctx.Err();
    }));
    Verb change = verb("net.change", [this](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
      holdUntilGo();
      // Looks at the context after the test has let it go on: if Close had cancelled a changing
      // call, the answer would be "cut short".
      return VerbResult::Of(json::Raw(ctx.Done() ? R"("cut short")" : R"("done")"));
    });
    // This is what exempts the call from the context that Close ends; net.poll leaves it unset and
    // is cancelled.
    change.Mutates = true;
    add(change);
    add(verb("net.slow", [this](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      // The verb does not declare a change, so Close may cancel its context, but it does not look
      // at it. Close must still wait for it to return and send its answer.
      holdUntilGo();
      return VerbResult::Of(json::Raw(R"("done")"));
    }));
  }

  // Sets one of the fixture's flags and wakes whoever waits on it.
  void mark(bool& flag) {
    {
      // The flag is set under the mutex that waiters hold while they test it. Without that, a
      // waiter could read false, miss the notification and sleep on.
      std::lock_guard<std::mutex> lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }
  // Waits, up to 10 s, until the flags say what the test waits for.
  bool waitUntil(const std::function<bool()>& seen) {
    // The predicate runs with mu_ held, so it may read the flags directly but must not call a
    // helper that locks mu_, such as logs(). False means the ten seconds passed.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), seen);
  }
  // A slow call: it says it has started, then waits until the test lets
  // the slow calls go.
  void holdUntilGo() {
    std::unique_lock<std::mutex> lock(mu_);
    slow_started_ = true;
    cv_.notify_all();
    // Waiting releases mu_, which mark() needs to set the flag. There is no time limit here;
    // stop() sets slow_go_, so a test that fails early does not hang in its teardown. The flag
    // stays set, so later slow calls of the same test do not wait.
    cv_.wait(lock, [&] { return slow_go_; });
  }

  // Starts a server on the fixture's socket, serving on its own thread.
  void start(std::function<void(Config&)> tweak = nullptr) {
    Config cfg;
    cfg.SocketPath = sock_;
    // The list is copied when the server starts. A test that changes callers_ has to stop and
    // start again for it to count.
    cfg.Callers = callers_;
    cfg.Registry = &reg_;
    cfg.Auditor = auditor_.get();
    cfg.Enter = [this](std::string_view m) { return gate_.Enter(m); };
    // Plays the master's answers, in this order: a set failure, then the empty answers, then the
    // child's name. The question is counted before the comparison, so with empty_answers_ = 3
    // questions 1 to 3 get an empty name and question 4 gets the child.
    cfg.WhoIs = [this](int32_t pid) -> errors::Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      questions_++;
      asked_pid_ = pid;
      if (!whois_failure_.ok()) return whois_failure_;
      if (questions_ <= empty_answers_) return std::string();
      return child_;
    };
    cfg.Logger = base::log::Logger(
        "brokerd: ",
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          logs_.emplace_back(line);
        },
        clock_);
    // Applied last, so a test can replace or remove anything set above, such as the gate or WhoIs.
    if (tweak) tweak(cfg);
    auto srv = New(std::move(cfg));
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = std::move(*srv);
    // Without a listener from the test the server makes the socket itself. Either way it listens
    // before the serving thread starts, so a dial right after start() finds the socket.
    if (adopt_) {
      ASSERT_TRUE(server_->Adopt(std::move(*adopt_)).ok());
    } else {
      ASSERT_TRUE(server_->Listen().ok());
    }
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // Closes the server and checks that Serve ended without a failure. It does nothing when no
  // server is held, which is why tests that close the server themselves end with server_.reset().
  void stop() {
    if (!server_) return;
    // Comes before Close, which waits for requests under way: a call still held in holdUntilGo()
    // would keep it waiting for good.
    mark(slow_go_);
    EXPECT_TRUE(server_->Close().ok());
    EXPECT_TRUE(serving_.get().ok());
    server_.reset();
  }

  // Chooses who the next connection is taken for. An open connection keeps its identity, as the
  // question is asked once per connection. The count restarts so that questions_ is the number
  // asked since this call.
  void setChild(std::string child, int empty_answers = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    child_ = std::move(child);
    empty_answers_ = empty_answers;
    questions_ = 0;
  }

  net::Conn dial() {
    auto c = net::Dial("unix", sock_, 5 * kSecond);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // Bounds all later reads and writes, so a server that does not answer fails the test instead
    // of hanging it.
    c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return std::move(*c);
  }

  // A request body with args as given (nullptr: no args member).
  static std::string body(const std::string& verb, const char* args) {
    std::string b = R"({"id":"t1","verb":")" + verb + R"(")";
    // The text is spliced in unparsed, so spacing and escapes reach the server as written. With
    // "null" the member is there and holds null; with nullptr it is absent, and the audit record
    // tells the two apart.
    if (args) b += std::string(R"(,"args":)") + args;
    b += R"(,"actor":{"user":"admin","user_id":7,"remote_addr":"192.0.2.9","request_id":"r1"}})";
    return b;
  }

  // Frames the text as it is, without going through proto::Request, so tests can send bodies that
  // are no request at all.
  static errors::Error send(net::Conn& c, std::string_view b) {
    return proto::WriteFrameBody([&c](std::string_view d) { return c.Write(d); }, b);
  }

  // One exchange; the failure of reading the answer when there is none.
  errors::Result<proto::Response> exchange(net::Conn& c, const std::string& b) {
    // When the server drops the connection the read fails with ErrEOF, which is how tests
    // recognise a caller or frame that got no answer.
    ZEVRA_RETURN_IF_ERROR(send(c, b));
    proto::Response r;
    ZEVRA_RETURN_IF_ERROR(proto::ReadFrame(c, r));
    return r;
  }

  // Dials anew for each call, so the caller is identified again and a setChild() just before takes
  // effect. An ok result means that an answer came, not that the verb succeeded: r->OK tells that.
  errors::Result<proto::Response> call(const std::string& verb, const char* args = nullptr) {
    net::Conn c = dial();
    return exchange(c, body(verb, args));
  }

  // Reads the whole file afresh. This works while the server runs because a call's line is written
  // before its answer is sent, so after call() has returned the line is there. High-volume
  // successes are the exception.
  std::vector<json::Object> audit() {
    std::ifstream in(audit_path_);
    std::vector<json::Object> out;
    for (std::string l; std::getline(in, l);) out.push_back(json::Parse(l)->as_object());
    return out;
  }

  json::Object lastAudit() {
    auto all = audit();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::Object() : all.back();
  }

  // Returns a copy, so that callers can go through the lines without holding mu_ while the server
  // logs.
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

  // Takes mu_ by way of logs(), so it must not be called with that lock held.
  bool logged(const std::string& text) {
    for (const std::string& l : logs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The auditor keeps a pointer to the clock. Members are destroyed in reverse order, so being
  // declared first keeps the clock alive longer than the auditor.
  base::time::FakeClock clock_;
  Registry reg_;
  std::unique_ptr<Auditor> auditor_;
  std::vector<Caller> callers_;
  Gate gate_;
  std::optional<net::Listener> adopt_;
  testsupport::TempDir tmp_{"broker-server"};
  std::string dir_, sock_, audit_path_;

  // Guards the fields from seen_args_ to poll_started_, which verbs, the logger and WhoIs touch on
  // the server's tasks.
  std::mutex mu_;
  std::condition_variable cv_;
  json::Raw seen_args_;
  std::vector<std::string> logs_;
  std::string child_ = "api";
  int empty_answers_ = 0;
  int questions_ = 0;
  int32_t asked_pid_ = 0;
  // While this holds a failure, WhoIs returns it to whoever asks, whatever child_ says.
  errors::Error whois_failure_;
  bool slow_started_ = false;
  bool slow_go_ = false;
  bool poll_started_ = false;

  std::unique_ptr<Server> server_;
  // Comes from std::async, whose future waits in its destructor until Serve has returned; the
  // server must therefore be closed before this is dropped. get() works once per start().
  std::future<errors::Error> serving_;
};

// Some rows would fail two checks and so pin their order. "off.verb" called by "api" is both
// forbidden and switched off; the answer is EDENIED, not ENOTENABLED, because permission is
// checked before the gate. Likewise "net.nothere" is unknown before anyone asks who may call it.
TEST_F(ServerTest, DispatchOrderAndItsAuditRecords) {
  start();
  struct Case {
    const char* child;
    const char* verb;
    const char* args;
    const char* error;   // "CODE: message", or "" for ok
    const char* result;  // the audit record's
    const char* detail;
  };
  const Case cases[] = {
      {"mod-net", "net.nothere", nullptr, "ENOVERB: no such verb: net.nothere", "no-verb", "verb is not in the allowlist"},
      {"api", "", nullptr, "ENOVERB: no such verb: ", "no-verb", "verb is not in the allowlist"},
      {"mod-net", "fw.show", nullptr, "EDENIED: verb fw.show is not available to module net", "denied",
       "caller module net may not invoke fw verbs"},
      {"api", "net.echo", nullptr, "EDENIED: verb net.echo is not available to module core", "denied",
       "caller module core may not invoke net verbs"},
      {"mod-net", "net.admin", nullptr, "EDENIED: verb net.admin is not available to module net", "denied",
       "caller module net may not invoke net.admin, which is the web tier's"},
      {"api", "net.admin", nullptr, "", "ok", ""},
      {"mod-net", "vpn.peers", nullptr, "", "ok", ""},
      {"mod-net", "core.ping", nullptr, "", "ok", ""},
      {"api", "off.verb", nullptr, "EDENIED: verb off.verb is not available to module core", "denied",
       "caller module core may not invoke off verbs"},
      {"mod-net", "net.check", R"("bad")", "EBADARGS: port must be a number", "bad-args", "port must be a number"},
      {"mod-net", "net.check", R"("busy")", "EFAILED: the firewall is busy", "bad-args",
       "EFAILED: the firewall is busy"},
      {"mod-net", "net.check", R"("fine")", "", "ok", R"(checked "fine")"},
      {"mod-net", "net.told", R"("set")", "", "ok", "set it"},
      {"mod-net", "net.told", R"("nothing")", "", "ok", "nothing was there to set"},
      {"mod-net", "net.told", R"("no")", "", "declined", "not now"},
      {"mod-net", "core.ping", "[1]", "EBADARGS: args must be an object", "bad-args",
       "EBADARGS: args must be an object"},
      {"mod-net", "net.fail", nullptr, "EFAILED: disk full", "error", "disk full"},
      {"mod-net", "net.failcode", nullptr, "EBADARGS: pick another port", "error", "EBADARGS: pick another port"},
      {"mod-net", "net.failwrapped", nullptr, "EFAILED: apply: EDENIED: nope", "error", "apply: EDENIED: nope"},
      {"mod-net", "net.decline", nullptr, "", "declined", "free a port first"},
      {"mod-net", "net.declinesilent", nullptr, "", "declined", "declined without saying why"},
      {"mod-net", "net.record", nullptr, "", "ok", ""},
      {"mod-net", "net.detailpanic", nullptr, "", "ok", ""},
      {"mod-net", "net.inf", nullptr, "EINTERNAL: result could not be encoded", "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.child) + " " + c.verb);
    setChild(c.child);
    // The row with net.detailpanic prints a crash report. The capture ends before the first
    // ASSERT, so a failing row does not leave stderr captured.
    testing::internal::CaptureStderr();
    errors::Result<proto::Response> r = call(c.verb, c.args);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ID, "t1");
    EXPECT_EQ(r->Error ? r->Error->String() : "", c.error);
    // A declined call counts as OK here: the verb ran and answered, and the refusal is inside its
    // result.
    EXPECT_EQ(r->OK, c.error[0] == '\0');
    json::Object rec = lastAudit();
    EXPECT_EQ(rec.at("result").as_string(), c.result);
    // A record without a detail member is compared as "", so the table needs no separate mark for
    // it.
    EXPECT_EQ(rec.contains("detail") ? std::string(rec.at("detail").as_string()) : "", c.detail);
    EXPECT_EQ(rec.at("verb").as_string(), c.verb);
    EXPECT_EQ(rec.at("module").as_string(), std::string(c.child) == "api" ? "core" : "net");
    EXPECT_EQ(rec.at("peer_uid").as_int64(), static_cast<int64_t>(::getuid()));
    EXPECT_EQ(rec.at("actor").as_string(), "admin");
    EXPECT_EQ(rec.at("actor_id").as_int64(), 7);
    EXPECT_EQ(rec.at("request_id").as_string(), "r1");
    EXPECT_EQ(rec.at("remote_addr").as_string(), "192.0.2.9");
    EXPECT_TRUE(rec.contains("elapsed_ms"));
  }
  // One record per row, so no decision is recorded twice and none is missing.
  EXPECT_EQ(audit().size(), std::size(cases));
}

TEST_F(ServerTest, DeclinedAndRecordResultsReachTheCaller) {
  start();
  setChild("mod-net");
  errors::Result<proto::Response> r = call("net.declinesilent");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->OK);
  // Declining is no protocol error: the answer is OK and the verb's map arrives unchanged, with
  // the empty problem. The words "declined without saying why" go to the audit log alone.
  EXPECT_EQ(r->Result.text(), R"({"ok":false,"problem":""})");
  r = call("net.record");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Result.text(), R"({"ok":false,"problem":"records are not examined"})");
  r = call("net.admin", nullptr);
  ASSERT_TRUE(r.ok());
  // A verb that returns nothing answers without a result member.
  setChild("api");
  net::Conn c = dial();
  ASSERT_TRUE(send(c, body("net.admin", nullptr)).ok());
  // Reads the bytes of the answer rather than a decoded Response, to check that the result and
  // error members are absent and not sent as null or empty.
  auto raw = proto::ReadFrameBody([&c](char* b, size_t n) { return c.Read(b, n); });
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"id":"t1","ok":true})");
}

// With its audit log on a file system that is full, the broker answers a
// call that changed something with the failure to record it, saying that
// the change was made; a call that changed nothing, or failed, or was
// declined, is answered as ever.
TEST_F(ServerTest, AChangeWhoseAuditLineIsNotKeptIsAnsweredWithThatFailure) {
  const std::string small = dir_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  // Mounting needs privileges the test may not have, in which case it is skipped rather than
  // failed.
  testsupport::Mount tmpfs("tmpfs", "tmpfs", small, "size=16k");
  if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.Why();
  // Redirects audit() as well as the new auditor. Both are swapped before start(), which hands the
  // server a plain pointer to the auditor.
  audit_path_ = small + "/broker-audit.log";
  AuditorOptions opts;
  opts.clock = &clock_;
  opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
  opts.logger = base::log::Logger::Discard();
  auditor_ = std::move(*NewAuditor(audit_path_, opts));
  for (const char* name : {"net.set", "net.setdecline"}) {
    Verb v = verb(name, [name](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
      if (std::string_view(name) == "net.setdecline") return VerbResult::Declined("not now");
      return VerbResult::Of(json::Raw(R"({"set":true})"));
    });
    // Set for both verbs, so that net.setdecline shows that a verb able to change things, but
    // which declined, is not treated as a change.
    v.Mutates = true;
    add(v);
  }
  // Fills the file system after the auditor was set up on it and before the first call, so it is
  // the calls' own lines that find no room.
  testsupport::FillUp(small + "/filler");
  start();
  setChild("mod-net");
  // The change's own result rides with the failure: what it gave (a
  // confirmation token, say) is the caller's still.
  struct Case {
    std::string verb;
    bool ok;
    std::string error;
    std::string result;
  } cases[] = {
      {"net.set", false,
       "EFAILED: the change was made, but the broker's audit log could not record it: write " + audit_path_ +
           ": no space left on device",
       R"({"set":true})"},
      {"net.setdecline", true, "", R"({"ok":false,"problem":"not now"})"},
      {"net.echo", true, "", ""},
      {"net.fail", false, "EFAILED: disk full", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    errors::Result<proto::Response> r = call(c.verb);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->OK, c.ok);
    EXPECT_EQ(r->ID, "t1");
    if (!c.ok) {
      ASSERT_TRUE(r->Error.has_value());
      EXPECT_EQ(r->Error->String(), c.error);
      EXPECT_EQ(r->Result.text(), c.result);
    }
  }
  EXPECT_FALSE(auditor_->Health().ok);
  // Each of the four calls failed to be recorded, and all are counted, though just net.set was
  // answered with the failure.
  EXPECT_EQ(auditor_->Health().failures, 4u);

  // Room again: the change is answered as done.
  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
  // The same server and auditor go on: once there is room, the next line is kept and Health turns
  // ok again without a restart.
  errors::Result<proto::Response> r = call("net.set");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Result.text(), R"({"set":true})");
  EXPECT_TRUE(auditor_->Health().ok);
  // TearDown runs after this body's local mount object is gone, so the server is stopped here,
  // while the file system is still in place.
  stop();
}

TEST_F(ServerTest, ArgumentsReachTheVerbAsSentAndAreHashedFromTheirBytes) {
  start();
  setChild("mod-net");
  struct Case {
    const char* args;  // nullptr: no args member
    const char* seen;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"null", "null"},
      {R"({ "port" : 80,  "note":"\u0041" })", R"({ "port" : 80,  "note":"\u0041" })"},
      {"[1 ,2]", "[1 ,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args ? c.args : "(none)");
    errors::Result<proto::Response> r = call("net.echo", c.args);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->OK);
    {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(seen_args_.text(), c.seen);
      EXPECT_EQ(seen_args_.empty(), c.args == nullptr);
    }
    json::Object rec = lastAudit();
    if (c.args == nullptr) {
      EXPECT_FALSE(rec.contains("args_sha256"));
    } else {
      // The hash is over the bytes as sent, so two spellings of the same JSON value give different
      // hashes.
      EXPECT_EQ(rec.at("args_sha256").as_string(), base::crypto::Sha256Hex(c.seen));
    }
    EXPECT_FALSE(rec.contains("args_withheld"));
  }

  ASSERT_TRUE(call("net.secret", R"({"password":"hunter2"})").ok());
  json::Object rec = lastAudit();
  // For a Sensitive verb not even the hash is written; args_withheld says that there were
  // arguments.
  EXPECT_FALSE(rec.contains("args_sha256"));
  EXPECT_EQ(rec.at("args_withheld"), json::Value(true));
}

TEST_F(ServerTest, CrashesAreCaught) {
  start();
  setChild("mod-net");
  testing::internal::CaptureStderr();
  errors::Result<proto::Response> r = call("net.panic");
  errors::Result<proto::Response> d = call("net.detailpanic");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  // The caller gets a fixed text. The exception's own message, "boom", is on the broker's standard
  // error and not in the answer.
  EXPECT_EQ(r->Error->String(), "EINTERNAL: verb panicked");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->OK);
  EXPECT_NE(err.find("PANIC in verb net.panic: boom"), std::string::npos) << err;
  EXPECT_NE(err.find("PANIC in Detail for verb net.detailpanic: no detail"), std::string::npos) << err;
  std::vector<json::Object> recs = audit();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("result").as_string(), "error");
  EXPECT_EQ(recs[0].at("detail").as_string(), "EINTERNAL: verb panicked");
  // Detail threw after the verb had done its work, so the record keeps the result "ok" and loses
  // the detail.
  EXPECT_EQ(recs[1].at("result").as_string(), "ok");
  EXPECT_FALSE(recs[1].contains("detail"));
  // The connection and the server go on.
  EXPECT_TRUE(call("core.ping").ok());
}

// Every call's line reaches the system log while the server runs, not
// only when the log is closed, whatever the decision: the copy goes once
// the caller has its answer.
TEST_F(ServerTest, EachCallsLineReachesTheSystemLogWhileItServes) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  struct Sink : SyslogSink {
    explicit Sink(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void Notice(std::string_view line) override {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->lines.emplace_back(line);
      seen->cv.notify_all();
    }
    std::shared_ptr<Seen> seen;
  };
  // Shared ownership, because the auditor keeps its sink until TearDown, when this test's local
  // variables no longer exist.
  auto seen = std::make_shared<Seen>();
  // The fixture's first auditor has the same file open, so it is closed before a second one takes
  // over the path.
  ASSERT_TRUE(auditor_->Close().ok());
  AuditorOptions opts;
  opts.clock = &clock_;
  opts.syslog = [seen] { return std::make_unique<Sink>(seen); };
  // No round: every line waits for its wake.
  opts.syslog_round = base::time::Duration();
  auditor_ = std::move(*NewAuditor(audit_path_, opts));
  start();
  const struct {
    const char* child;
    const char* verb;
    const char* result;
  } cases[] = {
      {"api", "core.ping", "ok"},
      {"mod-net", "net.nothere", "no-verb"},
      {"api", "net.echo", "denied"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].verb);
    setChild(cases[i].child);
    ASSERT_TRUE(call(cases[i].verb).ok());
    std::unique_lock<std::mutex> lock(seen->mu);
    // Sending to the system log may come after the answer, hence the wait. For call i the line at
    // index i must exist, so more than i lines are needed.
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen->lines.size() > i; }))
        << "the system log has " << seen->lines.size() << " lines";
    const json::Object sent = json::Parse(seen->lines[i])->as_object();
    lock.unlock();
    EXPECT_EQ(sent.at("result").as_string(), cases[i].result);
    // The copy must equal the file's line in all its members, not just in the result checked
    // above.
    EXPECT_EQ(sent, audit().at(i));
  }
}

TEST_F(ServerTest, TheGateIsEnteredForModuleVerbsAndReleasedOnce) {
  start();
  setChild("mod-net");
  ASSERT_TRUE(call("core.ping").ok());
  ASSERT_TRUE(call("net.nothere").ok());
  // A core verb and an unknown verb are both settled without asking the gate, although the caller
  // acts as "net".
  EXPECT_EQ(gate_.counts("core"), std::make_pair(0, 0));
  EXPECT_EQ(gate_.counts("net"), std::make_pair(0, 0));

  ASSERT_TRUE(call("net.echo").ok());
  EXPECT_EQ(gate_.counts("net"), std::make_pair(1, 1));
  ASSERT_TRUE(call("net.check", R"("bad")").ok());
  // Bad arguments are found after the gate was entered, so this call adds one entry and must give
  // it back: (1, 1) becomes (2, 2). Reading the counts right after the answer is sound because the
  // release comes before the answer is sent.
  EXPECT_EQ(gate_.counts("net"), std::make_pair(2, 2));

  // The running server has its own copy of the callers, so it takes a restart for the new one to
  // be known.
  callers_.push_back({::getuid(), "off", ""});
  stop();
  start();
  setChild("mod-off");
  errors::Result<proto::Response> r = call("off.verb");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error->String(), "ENOTENABLED: off is not enabled on this device");
  // A module found switched off still counts as entered, and its release is called once like the
  // others.
  EXPECT_EQ(gate_.counts("off"), std::make_pair(1, 1));
  json::Object rec = lastAudit();
  EXPECT_EQ(rec.at("result").as_string(), "not-enabled");
  EXPECT_EQ(rec.at("detail").as_string(), "module off is not enabled");
}

// The gate is released once the call's audit line is in the log, whatever
// the decision: a module switched off right after a call of it still finds
// that call recorded.
TEST_F(ServerTest, TheGateIsReleasedAfterTheAuditLine) {
  callers_.push_back({::getuid(), "off", ""});
  std::mutex mu;
  std::vector<size_t> lines_at_release;
  start([&](Config& cfg) {
    cfg.Enter = [&](std::string_view module) {
      Admission a = gate_.Enter(module);
      // Wraps the gate's own release, moved into the new function before a.release is overwritten,
      // so the counting in Gate goes on. The locals are captured by reference; that holds because
      // a call's release has run before its answer ends the wait in call().
      a.release = [&, release = std::move(a.release)] {
        release();
        std::lock_guard<std::mutex> lock(mu);
        lines_at_release.push_back(audit().size());
      };
      return a;
    };
  });
  const struct {
    const char* child;
    const char* verb;
    const char* args;
    const char* result;
  } cases[] = {
      {"mod-net", "net.echo", nullptr, "ok"},
      {"mod-net", "net.check", R"("bad")", "bad-args"},
      {"mod-net", "net.fail", nullptr, "error"},
      {"mod-off", "off.verb", nullptr, "not-enabled"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].verb);
    setChild(cases[i].child);
    ASSERT_TRUE(call(cases[i].verb, cases[i].args).ok());
    EXPECT_EQ(lastAudit().at("result").as_string(), cases[i].result);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines_at_release.size(), i + 1);
    // Each call writes one line, so the release of call i must already see i + 1 lines. A release
    // before the write would see i.
    EXPECT_EQ(lines_at_release[i], i + 1);
  }
}

// The limit ends a verb however long the clock's timer thread sleeps for
// what else waits on it (here a timer an hour off): a limit due before it
// wakes, and one due after, so armed without waking it.
TEST_F(ServerTest, VerbsRunUnderTheCallLimit) {
  base::time::Timer later = base::time::SystemClock().After(base::time::kHour, [] {});
  for (const base::time::Duration limit : {50 * kMillisecond, 1500 * kMillisecond}) {
    SCOPED_TRACE(limit.String());
    start([limit](Config& c) { c.CallTimeout = limit; });
    setChild("mod-net");
    errors::Result<proto::Response> r = call("net.wait");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Error->String(), "EFAILED: context deadline exceeded");
    // Frees the socket path and sets server_ back to empty before the next round starts a server
    // with the other limit.
    stop();
  }
  later.Stop();
}

// A verb with a limit of its own runs under that one, longer than the
// server's limit on every other call.
TEST_F(ServerTest, AVerbsOwnLimitReplacesTheCallLimit) {
  // Far shorter than the verb's own ten minutes, so if the server's limit were used the verb would
  // answer {"own":false}.
  start([](Config& c) { c.CallTimeout = 50 * kMillisecond; });
  setChild("mod-net");
  errors::Result<proto::Response> r = call("net.long");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->OK) << r->Error->String();
  EXPECT_EQ(r->Result.text(), R"({"own":true})");
}

TEST_F(ServerTest, HighVolumeSuccessesAreSummarised) {
  start();
  setChild("mod-net");
  ASSERT_TRUE(call("net.status").ok());
  ASSERT_TRUE(call("net.status").ok());
  // Both calls were answered, yet nothing is in the file: they are held for the summary.
  EXPECT_TRUE(audit().empty());
  ASSERT_TRUE(call("net.status", R"("no")").ok());
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(lastAudit().at("result").as_string(), "declined");
  stop();
  // Closing the auditor writes the pending summary. The server is stopped first, as it must not
  // use a closed auditor. The summary counts 2 calls; the declined one has its own line and is
  // left out.
  ASSERT_TRUE(auditor_->Close().ok());
  std::vector<json::Object> recs = audit();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].at("result").as_string(), "ok-summary");
  EXPECT_EQ(recs[1].at("verb").as_string(), "net.status");
  EXPECT_EQ(recs[1].at("module").as_string(), "net");
  EXPECT_EQ(recs[1].at("calls").as_int64(), 2);
}

TEST_F(ServerTest, Frames) {
  start();
  setChild("mod-net");
  // A request of exactly the largest size is answered.
  std::string largest = body("net.echo", R"("")");
  // Puts the filler between the quotes of the empty argument, the first "" in the body. The
  // missing length is worked out from the size before the insertion, so the body ends up at
  // exactly kMaxFrame bytes.
  largest.insert(largest.find(R"("")") + 1, std::string(proto::kMaxFrame - largest.size(), 'a'));
  ASSERT_EQ(largest.size(), proto::kMaxFrame);
  {
    net::Conn c = dial();
    errors::Result<proto::Response> r = exchange(c, largest);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->OK);
  }
  // One byte more ends the connection without an answer.
  {
    net::Conn c = dial();
    const uint32_t n = proto::kMaxFrame + 1;
    // The length goes out as four bytes, highest first. No body follows, so the server has to
    // refuse on the announced length alone.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    ASSERT_TRUE(c.Write(std::string_view(header, 4)).ok());
    proto::Response r;
    EXPECT_TRUE(errors::Is(proto::ReadFrame(c, r), fs::ErrEOF));
    EXPECT_TRUE(logged("brokerd: uid " + std::to_string(::getuid()) + ": read: proto: frame exceeds maximum size"));
  }
  // A stream that ends inside the header is a logged read failure; a
  // clean end is not.
  {
    net::Conn c = dial();
    // The length is given because a string_view made from the bare literal would end at its first
    // zero byte and be empty.
    ASSERT_TRUE(c.Write(std::string_view("\0\0", 2)).ok());
    // Ends the sending direction alone, so the test can still read and see how the server closes
    // its side.
    ASSERT_TRUE(c.CloseWrite().ok());
    proto::Response r;
    EXPECT_TRUE(errors::Is(proto::ReadFrame(c, r), fs::ErrEOF));
    EXPECT_TRUE(logged("brokerd: uid " + std::to_string(::getuid()) + ": read: unexpected EOF"));
  }
  {
    net::Conn c = dial();
    ASSERT_TRUE(exchange(c, body("core.ping", nullptr)).ok());
    ASSERT_TRUE(c.CloseWrite().ok());
    proto::Response r;
    EXPECT_TRUE(errors::Is(proto::ReadFrame(c, r), fs::ErrEOF));
  }
  // A body that is not a request object.
  {
    net::Conn c = dial();
    // Valid JSON and a proper frame, but an array: there is no request id to answer to, and the
    // connection is ended.
    EXPECT_TRUE(errors::Is(exchange(c, "[1,2]").error(), fs::ErrEOF));
  }
  // An answer too large to send drops the connection.
  {
    net::Conn c = dial();
    // The verb itself succeeds; its answer fails on the way out, so this failure is logged as a
    // write and the others as reads.
    EXPECT_TRUE(errors::Is(exchange(c, body("net.big", nullptr)).error(), fs::ErrEOF));
    EXPECT_TRUE(logged("brokerd: uid " + std::to_string(::getuid()) + ": write: proto: frame exceeds maximum size"));
  }
  std::vector<std::string> all = logs();
  // The four are the oversized length, the cut header, the array body and the oversized answer.
  EXPECT_EQ(all.size(), 4u);  // the clean end logs nothing
}

TEST_F(ServerTest, OneConnectionAnswersInOrder) {
  start();
  setChild("mod-net");
  net::Conn c = dial();
  for (const char* verb : {"core.ping", "net.fail", "core.version", "net.decline"}) {
    errors::Result<proto::Response> r = exchange(c, body(verb, nullptr));
    ASSERT_TRUE(r.ok()) << verb;
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(questions_, 1);  // identified once per connection
}

// Connections that come and go one after another (a caller with more
// tasks than its pool keeps) are each identified afresh, whichever task
// answers them, and the tasks waiting for the next one do not hold up
// Close.
TEST_F(ServerTest, ConnectionsOneAfterAnotherAreEachTheirOwn) {
  start();
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    // Alternates so that an identity left over from the previous connection would show: even
    // rounds act as net and may call net.echo, odd rounds act as core and are denied.
    const bool as_net = i % 2 == 0;
    setChild(as_net ? "mod-net" : "api");
    net::Conn c = dial();
    errors::Result<proto::Response> r = exchange(c, body("net.echo", R"({"n":1})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->OK, as_net);
    if (!as_net) {
      ASSERT_TRUE(r->Error.has_value());
      EXPECT_EQ(r->Error->Code, proto::kEDENIED);
    }
  }
  // Close does not wait out the spares' idle time.
  auto closing = std::async(std::launch::async, [this] { return server_->Close(); });
  // Waiting with a limit makes a Close that hangs on idle tasks a failed check at this point.
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(serving_.get().ok());
  server_.reset();
}

TEST_F(ServerTest, IdentificationUnderTheMaster) {
  // The third caller is registered under another uid, so that mod-wifi below is a known module
  // that this uid may not act as.
  callers_ = {{::getuid(), "core", ""}, {::getuid(), "net", ""}, {::getuid() + 1, "wifi", ""}};
  start();
  // The master may not know a fresh child for a moment.
  setChild("mod-net", 3);
  ASSERT_TRUE(call("core.ping").ok());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Three empty answers and then the name: the server asks again instead of refusing a child at
    // its first empty answer.
    EXPECT_EQ(questions_, 4);
    EXPECT_EQ(asked_pid_, ::getpid());
  }
  EXPECT_EQ(lastAudit().at("module").as_string(), "net");

  struct Case {
    const char* child;
    int empty;
    std::string detail;
    std::string line;
  };
  const std::string uid = std::to_string(::getuid()), pid = std::to_string(::getpid());
  const Case cases[] = {
      {"api", 6, "pid " + pid + " is not a daemon the master started",
       "refusing connection from uid " + uid + ", pid " + pid + ": not a daemon the master started"},
      {"mod-dns", 0, "mod-dns is not a registered caller as this uid",
       "refusing connection from mod-dns (uid " + uid + "): not a registered caller as that uid"},
      {"mod-wifi", 0, "mod-wifi is not a registered caller as this uid",
       "refusing connection from mod-wifi (uid " + uid + "): not a registered caller as that uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    setChild(c.child, c.empty);
    EXPECT_FALSE(call("core.ping").ok());  // closed without an answer
    json::Object rec = lastAudit();
    EXPECT_EQ(rec.at("result").as_string(), "refused");
    EXPECT_EQ(rec.at("detail").as_string(), c.detail);
    EXPECT_EQ(rec.at("peer_uid").as_int64(), static_cast<int64_t>(::getuid()));
    // The connection is refused as a whole, before any request on it is dispatched, so the record
    // names no verb even though the client sent one.
    EXPECT_EQ(rec.at("verb").as_string(), "");
    EXPECT_TRUE(logged("brokerd: " + c.line)) << c.line;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Counts the last row alone, since setChild() restarts the count. A definite name that is not
  // registered is refused after one question, without asking again.
  EXPECT_EQ(questions_, 1);
}

TEST_F(ServerTest, TheMastersRealLine) {
  const pid_t self = ::getpid();
  whois::testsupport::Master master([self](int32_t pid) -> std::pair<std::string, bool> {
    if (pid == self) return {"api", true};
    return {"", false};
  });
  // Shared with the function in the configuration, which keeps the client alive as long as the
  // server may ask through it.
  auto client = std::make_shared<whois::Client>(master.Child());
  start([client](Config& c) { c.WhoIs = [client](int32_t pid) { return client->Who(pid); }; });
  errors::Result<proto::Response> r = call("core.ping");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(lastAudit().at("module").as_string(), "core");
}

TEST_F(ServerTest, AMasterThatCannotBeAskedStopsTheServer) {
  start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set after start(): the server begins normally and learns of the failure from the first
    // connection.
    whois_failure_ = whois::ErrUnreachable;
  }
  EXPECT_FALSE(call("core.ping").ok());  // closed without an answer
  json::Object rec = lastAudit();
  EXPECT_EQ(rec.at("result").as_string(), "refused");
  EXPECT_EQ(rec.at("detail").as_string(),
            "the master cannot be asked who is calling: whois: the master cannot be asked");
  EXPECT_TRUE(logged("the master cannot be asked who it is: whois: the master cannot be asked"));

  // Serving ends with the reason, so the master starts a fresh broker.
  ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  errors::Error err = serving_.get();
  EXPECT_TRUE(errors::Is(err, whois::ErrUnreachable));
  EXPECT_NE(err.message().find("stopping so that it starts the broker afresh"), std::string::npos)
      << err.message();
  EXPECT_FALSE(net::Dial("unix", sock_, kSecond).ok());
  // Closing after the server stopped itself returns no failure. The future is already spent, so
  // the server is dropped here and TearDown's stop() finds nothing to do.
  EXPECT_TRUE(server_->Close().ok());  // already closed
  server_.reset();
}

// Runs the fixture without a master, so callers are told apart by uid and by the exe link in a
// directory tree that the test writes.
class DevModeTest : public ServerTest {
 protected:
  // Makes the test's own process look as if it ran exe.
  void runningAs(const std::string& exe) {
    // Needs proc_, so call it after startDev(). The link is looked up when a connection comes in,
    // which lets a test change programs without a restart. The target need not exist, and an empty
    // exe leaves no link, as when /proc cannot be read.
    const std::string dir = proc_ + "/" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // The old link has to go first, because create_symlink fails on an existing name; removing one
    // that is not there is no failure.
    std::filesystem::remove(dir + "/exe");
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir + "/exe");
  }
  void startDev() {
    proc_ = dir_ + "/proc";
    std::filesystem::create_directories(proc_);
    start([this](Config& c) {
      // Without WhoIs the server falls back to the uid and the program file.
      c.WhoIs = nullptr;
      c.ProcDir = proc_;
    });
  }
  std::string proc_;
};

TEST_F(DevModeTest, UidAloneWhenNoProgramIsNamed) {
  startDev();
  runningAs("/usr/bin/anything");
  ASSERT_TRUE(call("net.echo").ok());
  // No program is named for this uid, so the connection acts as both its modules at once. That is
  // why it may run net.echo, which is net's, and net.admin, which needs core.
  EXPECT_EQ(lastAudit().at("module").as_string(), "core,net");
  errors::Result<proto::Response> r = call("net.admin");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->OK);
}

TEST_F(DevModeTest, ProgramsNarrowTheUid) {
  const std::string uid = std::to_string(::getuid());
  callers_ = {{::getuid(), "core", "/opt/zevra/zevra-api"}, {::getuid(), "net", "/opt/zevra/zevra-mod-net"}};
  startDev();

  // Replaced since it started: the link ends in " (deleted)".
  runningAs("/opt/zevra/zevra-mod-net (deleted)");
  errors::Result<proto::Response> r = call("net.admin");
  ASSERT_TRUE(r.ok());
  // The suffix was ignored and the program matched net's entry, which narrowed the uid to net
  // alone; with core still in the set, net.admin would have been allowed.
  EXPECT_EQ(r->Error->String(), "EDENIED: verb net.admin is not available to module net");

  runningAs("/opt/zevra/zevra-api");
  ASSERT_TRUE(call("core.ping").ok());
  EXPECT_EQ(lastAudit().at("module").as_string(), "core");

  runningAs("/usr/bin/python3");
  EXPECT_FALSE(call("core.ping").ok());  // closed without an answer
  EXPECT_EQ(lastAudit().at("detail").as_string(), "binary /usr/bin/python3 is not a registered caller");
  EXPECT_TRUE(logged("refusing connection from uid " + uid + " running /usr/bin/python3: not a registered caller"));

  // Without /proc the boundary cannot be kept: warned once, uid alone.
  runningAs("");
  ASSERT_TRUE(call("core.ping").ok());
  ASSERT_TRUE(call("core.ping").ok());
  EXPECT_EQ(lastAudit().at("module").as_string(), "core,net");
  int warnings = 0;
  // The comparison gives 0 or 1, so the sum is the number of lines with the warning. Two calls
  // were made without a link, and one warning is expected.
  for (const std::string& l : logs()) warnings += l.find("module boundary is NOT being enforced") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(DevModeTest, UnknownUidIsRefused) {
  callers_ = {{::getuid() + 1, "core", ""}};
  startDev();
  runningAs("/usr/bin/anything");
  EXPECT_FALSE(call("core.ping").ok());  // closed without an answer
  EXPECT_EQ(lastAudit().at("detail").as_string(), "uid is not a registered caller");
  EXPECT_TRUE(logged("refusing connection from uid " + std::to_string(::getuid()) + ": not a registered caller"));
}

TEST_F(ServerTest, CloseEndsIdleConnectionsAndFinishesRequestsUnderWay) {
  start();
  setChild("mod-net");
  net::Conn idle = dial();
  ASSERT_TRUE(exchange(idle, body("core.ping", nullptr)).ok());
  net::Conn busy = dial();
  ASSERT_TRUE(send(busy, body("net.slow", nullptr)).ok());
  // Makes sure the request is being run when Close comes; otherwise Close could find the
  // connection idle and end it unanswered.
  ASSERT_TRUE(waitUntil([&] { return slow_started_; }));
  auto closing = std::async(std::launch::async, [this] { return server_->Close(); });
  // The idle connection is ended at once, without waiting for its peer.
  proto::Response r;
  EXPECT_TRUE(errors::Is(proto::ReadFrame(idle, r), fs::ErrEOF));
  // Close must still be waiting after 50 ms, since the slow verb has not been let go.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  mark(slow_go_);
  ASSERT_TRUE(proto::ReadFrame(busy, r).ok());
  EXPECT_EQ(r.Result.text(), R"("done")");
  // The busy connection gets its answer first and is then ended, without taking another request.
  EXPECT_TRUE(errors::Is(proto::ReadFrame(busy, r), fs::ErrEOF));
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(serving_.get().ok());
  // This server made the socket file itself, so Close removes it; an adopted one stays.
  EXPECT_FALSE(std::filesystem::exists(sock_));
  server_.reset();
}

// Closing cuts short a call that only waits to read (a long poll), and
// lets a change under way run to its end.
TEST_F(ServerTest, CloseEndsReadingCallsAndWaitsForChanges) {
  start();
  setChild("mod-net");
  net::Conn poll = dial();
  ASSERT_TRUE(send(poll, body("net.poll", nullptr)).ok());
  net::Conn change = dial();
  ASSERT_TRUE(send(change, body("net.change", nullptr)).ok());
  // Both calls must have begun, or Close might end a connection before its verb ran and the test
  // would show nothing about running calls.
  ASSERT_TRUE(waitUntil([&] { return slow_started_ && poll_started_; }));
  auto closing = std::async(std::launch::async, [this] { return server_->Close(); });
  proto::Response r;
  ASSERT_TRUE(proto::ReadFrame(poll, r).ok());
  ASSERT_TRUE(r.Error.has_value());
  // Says "canceled", not "deadline exceeded": it was Close and not the time limit that ended the
  // poll.
  EXPECT_EQ(r.Error->String(), "EFAILED: context canceled");
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  mark(slow_go_);
  ASSERT_TRUE(proto::ReadFrame(change, r).ok());
  EXPECT_EQ(r.Result.text(), R"("done")");
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(serving_.get().ok());
  server_.reset();
}

TEST_F(ServerTest, ListenSetsModeAndGroup) {
  // An ordinary file in the way, as a stale leftover would be; Listen has to remove it, since
  // binding to an existing path fails.
  std::ofstream(sock_) << "stale";
  start([](Config& c) {
    // Giving the socket to root and another group takes root's rights, so other accounts check the
    // mode alone.
    if (::geteuid() == 0) c.SocketGroup = 100;
  });
  struct stat st;
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // SocketMode was left at 0, which stands for 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 100u);
  }
  stop();
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

TEST_F(ServerTest, AdoptTakesOnlyUnixListenersAndLeavesTheirFile) {
  Config cfg;
  cfg.Callers = callers_;
  cfg.Registry = &reg_;
  cfg.Auditor = auditor_.get();
  auto srv = New(cfg);
  ASSERT_TRUE(srv.ok());
  // Port 0 lets the system pick a free one, so the test does not clash with whatever else is
  // listening.
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ((*srv)->Adopt(std::move(*tcp)).message(), "broker: expected a unix listener, got a tcp listener");

  // What the master hands down: a listener on an inherited descriptor.
  auto own = net::ListenUnix(sock_, 0660);
  ASSERT_TRUE(own.ok());
  auto inherited = net::ListenerFromFd(own->fd());
  ASSERT_TRUE(inherited.ok()) << inherited.error().message();
  // start() finds this and calls Adopt instead of Listen.
  adopt_ = std::move(*inherited);
  start();
  ASSERT_TRUE(call("core.ping").ok());
  stop();
  // The listener in "own" is still in scope here, so the check is about what the server's Close
  // left alone.
  EXPECT_TRUE(std::filesystem::exists(sock_));
}

TEST(New, ChecksTheConfiguration) {
  Registry reg;
  // Logs to /dev/null, so the check leaves no audit file behind.
  auto a = NewAuditor("/dev/null", AuditorOptions{nullptr, 300 * kSecond, [] { return nullptr; }});
  ASSERT_TRUE(a.ok());
  Config cfg;
  cfg.Callers = {{0, "core", ""}};
  cfg.Auditor = a->get();
  // One thing is wrong at a time from here on: first the registry is missing, then the auditor,
  // then the callers, so each message belongs to one cause.
  EXPECT_EQ(New(cfg).error().message(), "broker: registry and auditor are required");
  cfg.Registry = &reg;
  cfg.Auditor = nullptr;
  EXPECT_EQ(New(cfg).error().message(), "broker: registry and auditor are required");
  cfg.Auditor = a->get();
  cfg.Callers.clear();
  EXPECT_EQ(New(cfg).error().message(), "broker: no callers configured; nobody could talk to it");
  cfg.Callers = {{0, "core", ""}};
  // Passes without a socket path, gate or WhoIs: New opens no socket, and the gate and the master
  // are optional.
  EXPECT_TRUE(New(cfg).ok());
}

}  // namespace
}  // namespace zevra::broker::server
