#include "internal/moduleframe/moduleframe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net/net.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::moduleframe {
namespace {

using testsupport::Child;
using testsupport::HTTPReply;
using testsupport::UnixHTTP;

// A child killed by a signal has no exit status and gives -1, which matches none of the expected
// codes, so a crash cannot pass for a normal end.
int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// lstat looks at the path itself, so a symlink to a socket does not count as one. mode is written
// whenever the path exists, even if it is no socket, and left untouched when lstat fails, so
// callers set it first.
bool isSocket(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return S_ISSOCK(st.st_mode);
}

// lstat also finds a dangling symlink, which stat would report as missing; a leftover of that kind
// still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A running test module with a stand-in broker beside it.
class Module {
 public:
  explicit Module(std::vector<std::string> extra = {}, testsupport::ChildOptions opts = {}, bool with_broker = true)
      : broker_(with_broker ? std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock")) : nullptr) {
    std::vector<std::string> argv = {TESTMOD, "-socket", socket_};
    if (with_broker) argv.insert(argv.end(), {"-broker", dir_.File("broker.sock")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir_.File("module.log"), opts);
  }

  // Waits for the line that says it serves.
  bool Ready() { return testsupport::WaitForInFile(child_->OutputPath(), "listening on", testsupport::Match::kSubstring).found; }

  // Sends one request over the module's socket. A null body means that no body is given, which
  // differs from a pointer to an empty string, a body of length 0.
  HTTPReply Do(const std::string& method, const std::string& target, std::map<std::string, std::string> h = {},
               const std::string* body = nullptr) {
    return UnixHTTP(socket_, method, target, h, body);
  }

  // The order of these members matters. socket_ and the broker's path are built from dir_, so it
  // must come first; destruction runs backwards, so the child goes before the broker it talks to,
  // and the directory goes last.
  testsupport::TempDir dir_{"zevra-modframe"};
  // The constructor does not make the "run" directory, so a module that becomes ready has also
  // coped with a missing parent directory.
  std::string socket_ = dir_.File("run/test.sock");
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<Child> child_;
};

// Start-up failures: the usage for option errors, the bare fatal line (no
// date, no prefix) for the others.
TEST(ModuleFrame, StartUpFailures) {
  // status tells the ways out apart: 2 for a bad command line, 0 for -h, and 1 when Run returns an
  // error, which Main prints after the program's name.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string output;  // the last line when exact, else a part of the output
    bool exact;
  };
  testsupport::TempDir dir("zevra-modframe");
  const std::vector<Case> cases = {
      {"no socket", {}, {}, 1, "zevra-mod-test-linux: -socket is required\n", true},
      {"unknown option", {"-socket", dir.File("s"), "-nope"}, {}, 2, "flag provided but not defined: -nope", false},
      {"malformed option", {"-socket"}, {}, 2, "flag needs an argument: -socket", false},
      {"help", {"-h"}, {}, 0, "unix socket to listen on", false},
      {"inherited sock missing",
       {"-socket", dir.File("never/made.sock")},
       {{"ZEVRA_LISTEN_FDS", "broker"}},
       1,
       "zevra-mod-test-linux: inherit: no descriptor named \"sock\" was passed (got [broker])\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TESTMOD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ChildOptions opts;
    opts.env = c.env;
    Child child(argv, dir.File("out.log"), opts);
    EXPECT_EQ(exitCode(child.Wait()), c.status);
    if (c.exact) {
      // The time-zone line may come first; the fatal line is the last.
      std::string out = child.Output();
      // Finds the start of the last line by searching backwards from before the final newline. For
      // "a\nb\n" (size 4) the search starts at index 2 and finds index 1, so the last line is
      // "b\n". A single line gives npos and is compared whole. The size check keeps size() - 2
      // from wrapping around on output shorter than two bytes.
      size_t from = out.size() > 1 ? out.rfind('\n', out.size() - 2) : std::string::npos;
      EXPECT_EQ(from == std::string::npos ? out : out.substr(from + 1), c.output) << out;
    } else {
      EXPECT_NE(child.Output().find(c.output), std::string::npos) << child.Output();
    }
  }
  // The listed descriptors hold "broker" but not "sock". The program must fail then instead of
  // falling back to a socket of its own, which would have created this directory.
  EXPECT_FALSE(exists(dir.File("never"))) << "nothing is made on disk when the inherited socket is missing";
}

// Its own socket: an old file at the path is replaced, the new one has
// mode 0600, and it is gone after SIGTERM, which ends the program with 0.
TEST(ModuleFrame, OwnSocketReplacedAndRemoved) {
  testsupport::TempDir dir("zevra-modframe");
  std::string socket = dir.File("run/test.sock");
  // The directory has to exist for the next line, since ofstream creates a file but no
  // directories.
  ASSERT_EQ(::mkdir(dir.File("run").c_str(), 0750), 0);
  // An ordinary file, not a socket, takes the path; bind would fail on it unless the program
  // removed it first. The temporary stream closes at the end of the statement, so the file is
  // complete before the child starts.
  std::ofstream(socket) << "stale";
  Child child({TESTMOD, "-socket", socket}, dir.File("out.log"));
  ASSERT_TRUE(testsupport::WaitForInFile(child.OutputPath(), "listening on", testsupport::Match::kSubstring).found)
      << child.Output();
  mode_t mode = 0;
  ASSERT_TRUE(isSocket(socket, &mode));
  EXPECT_EQ(mode, 0600u);
  HTTPReply health = UnixHTTP(socket, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // The version is written out here, so this text has to change together with kVersion.
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"1.179.0\"}\n");
  EXPECT_EQ(health.header["content-type"], "application/json; charset=utf-8");
  child.Signal(SIGTERM);
  EXPECT_EQ(exitCode(child.Wait()), 0) << child.Output();
  EXPECT_FALSE(exists(socket));
  std::string out = child.Output();
  EXPECT_NE(out.find("test: no -broker: this module can do nothing without it\n"), std::string::npos) << out;
  EXPECT_NE(out.find("test: sandbox: "), std::string::npos) << out;
  // "2026/12/15 17:39:00 test: ": the date and time, then the prefix.
  ASSERT_GE(out.size(), 26u);
  // The date takes 10 characters, the time 8, and a blank follows each, so the prefix starts at
  // index 20 and its 6 characters end at 25. That is why 26 bytes are required before indexing.
  // Index 13 is the colon after the hour.
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(20, 6), "test: ");
}

// Under the master: the listener is descriptor 3, named "sock"; the file
// is the master's and stays.
TEST(ModuleFrame, InheritedListener) {
  testsupport::TempDir dir("zevra-modframe");
  std::string socket = dir.File("mod.sock");
  // ln stays in scope to the end of the test, so the parent's copy of the listener is still open
  // when the file is checked after the child's exit. If the file were gone then, the child would
  // have removed it.
  auto ln = base::net::ListenUnix(socket, 0660);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  testsupport::ChildOptions opts;
  opts.env = {{"ZEVRA_LISTEN_FDS", "sock"}};
  // Places the listener at the descriptor number where the child looks for the first name in
  // ZEVRA_LISTEN_FDS.
  opts.fd3 = ln->fd();
  Child child({TESTMOD, "-socket", socket}, dir.File("out.log"), opts);
  ASSERT_TRUE(testsupport::WaitForInFile(child.OutputPath(), "listening on", testsupport::Match::kSubstring).found)
      << child.Output();
  EXPECT_EQ(UnixHTTP(socket, "GET", "/health").status, 200);
  child.Signal(SIGTERM);
  EXPECT_EQ(exitCode(child.Wait()), 0) << child.Output();
  EXPECT_TRUE(isSocket(socket)) << "the master removes its own socket file";
}

// Grants, the actor, the two body rules, verb errors and the router's own
// answers, all through the socket.
TEST(ModuleFrame, Requests) {
  Module m;
  m.broker_->result("test.verb", R"({"done":true})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  struct GrantCase {
    const char* name;
    std::map<std::string, std::string> header;
    int status;
  };
  // The route needs test.access. "test.*" grants it, wherever it stands in the list and whether
  // blanks or tabs separate the patterns; patterns for other modules do not, and a missing header
  // grants nothing.
  const std::vector<GrantCase> grants = {
      {"runs of blanks around two patterns", {{"X-Zevra-Grants", "   net.access    test.*  "}}, 200},
      {"a tab between patterns", {{"X-Zevra-Grants", "net.access\ttest.access"}}, 200},
      {"absent header", {}, 403},
      {"only another module", {{"X-Zevra-Grants", "net.** dns.*"}}, 403},
  };
  for (const GrantCase& c : grants) {
    SCOPED_TRACE(c.name);
    HTTPReply r = m.Do("GET", "/map", c.header);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"forbidden\",\"message\":\"Your account does not have permission for "
                "that.\",\"hint\":\"Required permission: test.access\"}}\n");
    } else {
      // The value is "<a&b>" with its three special characters escaped, and "a" comes before "z"
      // because map keys are written in ascending order.
      EXPECT_EQ(r.body, "{\"a\":\"1\",\"z\":\"\\u003ca\\u0026b\\u003e\"}\n");
    }
  }

  struct ActorCase {
    const char* user_id;  // nullptr: header absent
    int64_t want;
  };
  // The id goes through leadingInt's rules: "42x" gives 42, while "x" and an absent header both
  // give 0. The request still succeeds then, and the broker sees an actor with id 0.
  for (const ActorCase& c : std::vector<ActorCase>{{"42x", 42}, {"x", 0}, {nullptr, 0}, {"  -7", -7}}) {
    SCOPED_TRACE(c.user_id == nullptr ? "absent" : c.user_id);
    std::map<std::string, std::string> h = {{"X-Zevra-Grants", "test.access"},
                                            {"X-Zevra-User", "ann"},
                                            {"X-Zevra-Remote", "192.0.2.7"},
                                            {"X-Zevra-Request-Id", "rq1"}};
    if (c.user_id != nullptr) h["X-Zevra-User-Id"] = c.user_id;
    // One module serves the whole loop and the broker's record keeps growing, so each pass checks
    // that exactly one call was added and looks at the last one.
    size_t before = m.broker_->countOf("test.verb");
    ASSERT_EQ(m.Do("GET", "/fwd", h).status, 200);
    auto got = m.broker_->receivedOf("test.verb");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Actor, (broker::proto::Actor{"ann", c.want, "", "192.0.2.7", "rq1"}));
  }
}

// The two ways forward reads arguments, side by side.
TEST(ModuleFrame, ForwardBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> body;  // nullopt: no body, no length
    std::string optional_args;        // sent under the optional rule; "" for 400
    std::string always_args;          // under the always rule
  };
  // The first two rows separate the rules. A GET carrying "[1]" sends {} under the optional rule
  // but [1] under the always rule; an empty POST sends {} under the first and is refused under the
  // second. In the array row the blank after the comma is gone by the time the broker sees the
  // arguments.
  const std::vector<Case> cases = {
      {"GET never reads the body", "GET", std::string("[1]"), "{}", "[1]"},
      {"declared length 0", "POST", std::string(""), "{}", ""},
      {"an array passes unchanged", "POST", std::string("[1, 2]"), "[1,2]", "[1,2]"},
      {"only the first value", "POST", std::string("{\"a\":1} trailing"), R"({"a":1})", R"({"a":1})"},
      {"a lone brace", "POST", std::string("{"), "", ""},
  };
  Module optional_m({"-body", "optional"});
  Module always_m({"-body", "always"});
  for (Module* m : {&optional_m, &always_m}) {
    m->broker_->result("test.verb", R"({"done":true})");
    ASSERT_TRUE(m->Ready()) << m->child_->Output();
  }
  std::map<std::string, std::string> h = {{"X-Zevra-Grants", "test.*"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Module* m : {&optional_m, &always_m}) {
      const std::string& want = m == &optional_m ? c.optional_args : c.always_args;
      size_t before = m->broker_->countOf("test.verb");
      HTTPReply r = m->Do(c.method, "/fwd", h, c.body ? &*c.body : nullptr);
      if (want.empty()) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"Expected a JSON object.\"}}\n");
        // Refusal has to come before the broker is called, so a request with unreadable arguments
        // cannot set off a change.
        EXPECT_EQ(m->broker_->countOf("test.verb"), before) << "no broker call";
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"done\":true}\n");
        auto got = m->broker_->receivedOf("test.verb");
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().Args.text(), want);
      }
    }
  }
}

TEST(ModuleFrame, VerbErrorsRoutesAndNoBroker) {
  Module m;
  m.broker_->fail("test.verb", "EFAILED", "another change is waiting");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  std::map<std::string, std::string> h = {{"X-Zevra-Grants", "test.*"}};
  HTTPReply r = m.Do("GET", "/fwd", h);
  // A verb that fails is still an HTTP success: the page gets the text under "error" with status
  // 200, and the same failure goes to the log after the verb's name.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"EFAILED: another change is waiting\"}\n");
  EXPECT_TRUE(testsupport::WaitForInFile(m.child_->OutputPath(), "test: test.verb: EFAILED: another change is waiting",
                                         testsupport::Match::kSubstring)
                  .found);

  r = m.Do("DELETE", "/fwd", h);
  EXPECT_EQ(r.status, 405);
  // Indexing an absent header yields an empty string, so a missing Allow fails these checks
  // instead of ending the test early.
  EXPECT_NE(r.header["allow"].find("GET"), std::string::npos);
  EXPECT_NE(r.header["allow"].find("POST"), std::string::npos);
  r = m.Do("HEAD", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = m.Do("GET", "/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header["content-type"].rfind("text/plain", 0), 0u);

  // Without a broker the program still starts and serves; only the forwarding route answers 503.
  Module alone({}, {}, false);
  ASSERT_TRUE(alone.Ready()) << alone.child_->Output();
  r = alone.Do("GET", "/fwd", h);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"no_broker\",\"message\":\"The privileged helper is not running.\"}}\n");
}

// SIGTERM while a forwarded call runs: a call that ends within the grace
// limit is answered; one that does not is cut at the limit, and the
// program still ends with 0.
TEST(ModuleFrame, GracefulStop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool answered;
  };
  // kGrace is 5 seconds, so a call delayed by 1.5 seconds finishes inside it and one delayed by an
  // hour cannot. Raising the limit lengthens the second case by as much.
  for (const Case& c : std::vector<Case>{{"ends in time", std::chrono::milliseconds(1500), true},
                                         {"cut at the limit", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.name);
    Module m;
    m.broker_->result("test.verb", R"({"done":true})");
    m.broker_->delay("test.verb", c.delay);
    ASSERT_TRUE(m.Ready()) << m.child_->Output();
    HTTPReply r;
    std::thread req([&] { r = m.Do("GET", "/fwd", {{"X-Zevra-Grants", "test.access"}}); });
    // The signal may go out only once the call has reached the broker. Sent earlier, it could stop
    // the server before the request was running, and the test would measure something else.
    ASSERT_TRUE(testsupport::WaitFor([&] { return m.broker_->countOf("test.verb") == 1; }));
    m.child_->Signal(SIGTERM);
    int st = m.child_->Wait();
    // r is written by the request thread, so it may be read only after the join. In the cut case
    // the thread gets free once the child drops the connection, hence the wait for the child
    // first.
    req.join();
    EXPECT_EQ(exitCode(st), 0) << m.child_->Output();
    if (c.answered) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"done\":true}\n");
    } else {
      EXPECT_EQ(r.status, 0) << "the connection was cut";
    }
    EXPECT_FALSE(exists(m.socket_));
  }
}

// The forwarding variants the later modules set, in process against the
// stand-in broker.
class Recorded : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first status wins, so the WriteHeader(200) inside Write takes effect only when the handler
  // has set none: after 503, writing a body leaves 503.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::errors::Result<size_t> Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return data.size();
  }
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

TEST(ModuleFrame, ForwardingVariants) {
  testsupport::TempDir dir("zevra-modframe");
  testsupport::StandinBroker b(dir.File("broker.sock"));
  b.result("x.read", R"({"a":1,"key":"secret"})");
  b.result("x.none", "");
  b.fail("x.fail", "EFAILED", "no room");
  // A change made whose audit line was not kept: its result rides along.
  b.on("x.unkept", [](const broker::proto::Request& q) {
    broker::proto::Response r;
    r.ID = q.ID;
    r.Result = json::Raw(R"({"token":"t0k"})");
    r.Error = broker::proto::Error{"EFAILED", "not recorded"};
    return r;
  });
  auto client = broker::NewClient(dir.File("broker.sock"), 5 * base::time::kSecond);
  // Nothing listens at this path, so a call through this client fails to connect; that failure is
  // the one the unreachable answer is meant for.
  auto gone = broker::NewClient(dir.File("nothing.sock"), 5 * base::time::kSecond);

  Forwarding problem;
  problem.ok_problem = true;
  Forwarding filtered;
  // Ignores its input, so an answer shows at once whether it ran. In the x.unkept row the token
  // comes through instead of {"a":1}: the filter is not applied to a failed call's result.
  filtered.filter = [](const json::Raw&) { return json::Raw(R"({"a":1})"); };
  Forwarding unreachable;
  unreachable.unreachable = [](http::ResponseWriter& w, const Error&) {
    fail(w, 503, "broker_unavailable", "The broker cannot be reached.");
  };
  Forwarding limited;
  // The limit counts up to the end of the first value, not the whole body: "[1,2,33]" is exactly 8
  // bytes and passes with text after it, while "[1,2,333]" is 9 and is refused. A number has no
  // closing mark, so "123456789" must be refused and not cut to its first 8 digits.
  limited.limit = 8;
  struct Case {
    const char* name;
    const Forwarding* how;
    broker::Client* client;
    const char* verb;
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"failure as ok false", &problem, client.get(), "x.fail", "{}", 200,
       "{\"ok\":false,\"problem\":\"EFAILED: no room\"}\n"},
      {"failure with the change's result", &filtered, client.get(), "x.unkept", "{}", 200,
       "{\"token\":\"t0k\",\"error\":\"EFAILED: not recorded\"}\n"},
      {"result filter", &filtered, client.get(), "x.read", "{}", 200, "{\"a\":1}\n"},
      {"no result is null", &problem, client.get(), "x.none", "{}", 200, "null\n"},
      {"unreachable broker", &unreachable, gone.get(), "x.read", "{}", 503,
       "{\"error\":{\"code\":\"broker_unavailable\",\"message\":\"The broker cannot be reached.\"}}\n"},
      {"other failures with an unreachable answer", &unreachable, client.get(), "x.fail", "{}", 200,
       "{\"error\":\"EFAILED: no room\"}\n"},
      {"first value within the limit", &limited, client.get(), "x.read", "[1]" + std::string(100, ' ') + "x", 200,
       "{\"a\":1,\"key\":\"secret\"}\n"},
      {"first value past the limit", &limited, client.get(), "x.read", "[1,2,3,4,5]", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Expected a JSON object.\"}}\n"},
      {"first value ending at the limit", &limited, client.get(), "x.read", "[1,2,33] more", 200,
       "{\"a\":1,\"key\":\"secret\"}\n"},
      {"first value one byte past it", &limited, client.get(), "x.read", "[1,2,333]", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Expected a JSON object.\"}}\n"},
      {"a number going on past the limit", &limited, client.get(), "x.read", "123456789", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Expected a JSON object.\"}}\n"},
      {"a number ending at the limit", &limited, client.get(), "x.read", "12345678", 200,
       "{\"a\":1,\"key\":\"secret\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No grants header is set, yet forward calls the broker: it does not check permissions itself,
    // so a route has to do that before calling it.
    http::Request r;
    r.method = "POST";
    r.body = http::Body::FromString(c.body);
    r.content_length = static_cast<int64_t>(c.body.size());
    Recorded w;
    forward(w, r, c.client, base::log::Logger::Discard(), c.verb, *c.how);
    EXPECT_EQ(w.status_, c.status);
    EXPECT_EQ(w.body_, c.want);
  }
  auto sent = b.receivedOf("x.read");
  ASSERT_FALSE(sent.empty());
  // The two refused bodies tried between these calls left no trace: the last arguments received
  // are "12345678", and right before them "[1,2,33]".
  EXPECT_EQ(sent.back().Args.text(), "12345678");
  EXPECT_EQ(sent[sent.size() - 2].Args.text(), "[1,2,33]");
}

TEST(ModuleFrame, LeadingInt) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The outermost int64 values are read exactly. One past the maximum gives 0 and is not clamped,
  // so a caller cannot tell 0 from text that holds no usable number.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"42x", 42},
                                         {" \t+5", 5},
                                         {"-3", -3},
                                         {"x", 0},
                                         {"", 0},
                                         {"-", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775808", 0}}) {
    EXPECT_EQ(leadingInt(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zevra::moduleframe
