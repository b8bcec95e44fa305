#include "internal/broker/server/audit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/tempdir.h"

// The program's fsync, for every caller in it: the real call, and for the
// file a test watches, how much of that file the last finished fsync
// covered (its size when that fsync began), how many began, and a gate a
// test can close to hold the next ones before they sync.
namespace {
std::atomic<ino_t> watched_inode{0};
std::atomic<off_t> durable_size{0};
std::mutex gate_mu;
std::condition_variable gate_cv;
int syncs_begun = 0;
bool gate_closed = false;
}  // namespace

// A disk that fails its flushes, for the file of this inode: nothing real
// here can fail an fsync on demand.
std::atomic<ino_t> failing_inode{0};

extern "C" int fsync(int fd) {
  struct stat st {};
  const ino_t failing = failing_inode.load();
  if (failing != 0 && ::fstat(fd, &st) == 0 && st.st_ino == failing) {
    errno = EIO;
    return -1;
  }
  const ino_t watched = watched_inode.load();
  const bool watch = watched != 0 && ::fstat(fd, &st) == 0 && st.st_ino == watched;
  if (watch) {
    std::unique_lock<std::mutex> lock(gate_mu);
    syncs_begun++;
    gate_cv.notify_all();
    gate_cv.wait(lock, [] { return !gate_closed; });
  }
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  if (watch && rc == 0) {
    for (off_t d = durable_size.load(); d < st.st_size && !durable_size.compare_exchange_weak(d, st.st_size);) {
    }
  }
  return rc;
}

namespace zevra::broker::server {
namespace {

namespace json = base::json;
using base::time::kSecond;
using base::time::Time;
using ::testing::HasSubstr;

// Lines the auditor sent to the system log. The sink holds each line until
// released, when a test asks it to (a log daemon that stopped reading).
struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool held = false;

  // The first n lines, once that many have arrived.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return lines.size() >= n; });
    return lines;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
    cv.notify_all();
  }
};

class RecordingSink : public SyslogSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void Notice(std::string_view line) override {
    std::unique_lock<std::mutex> lock(r_->mu);
    r_->cv.wait(lock, [&] { return !r_->held; });
    r_->lines.emplace_back(line);
    r_->cv.notify_all();
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/broker-audit.log";
  }
  void TearDown() override { auditor_.reset(); }

  Auditor& open(bool with_syslog = true) {
    AuditorOptions opts;
    opts.clock = &clock_;
    auto rec = recorded_;
    opts.syslog = [rec, with_syslog]() -> std::unique_ptr<SyslogSink> {
      if (!with_syslog) return nullptr;
      return std::make_unique<RecordingSink>(rec);
    };
    auto a = NewAuditor(path_, opts);
    EXPECT_TRUE(a.ok()) << a.error().message();
    auditor_ = std::move(*a);
    // The flush task waits on the clock from here on.
    EXPECT_TRUE(clock_.BlockUntil(1));
    return *auditor_;
  }

  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::vector<json::Object> records() {
    std::vector<json::Object> out;
    for (const std::string& l : lines()) out.push_back(json::Parse(l)->as_object());
    return out;
  }

  // Moves to the end of the summary window and waits until the flush task
  // has written and gone back to waiting.
  void endWindow(base::time::Duration already) {
    clock_.Advance(300 * kSecond - already);
    ASSERT_TRUE(clock_.BlockUntil(1));
  }

  static AuditRecord call(std::string verb, std::string actor, std::string result = "ok") {
    AuditRecord r;
    r.PeerUID = 1001;
    r.Module = "core";
    r.Verb = std::move(verb);
    r.Actor = std::move(actor);
    r.ActorID = 7;
    r.ReqID = "req";
    r.ArgsHash = std::string(64, 'a');
    r.Result = std::move(result);
    r.Elapsed = 3;
    return r;
  }

  base::time::FakeClock clock_{Time::FromUnix(1767225600, 250000000)};
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  testsupport::TempDir tmp_{"audit-test"};
  std::string dir_;
  std::string path_;
  std::unique_ptr<Auditor> auditor_;
};

TEST_F(AuditTest, LineLayout) {
  AuditRecord full;
  full.TS = Time::FromUnix(1767225600, 500000000).UTC();
  full.PeerUID = 1001;
  full.Module = "core,net";
  full.Verb = "core.ping";
  full.Actor = "admin";
  full.ActorID = 4;
  full.ReqID = "r1";
  full.Remote = "192.0.2.7";
  full.ArgsHash = "ab";
  full.Result = "ok";
  full.Detail = "fine";
  full.Elapsed = 12;
  full.Calls = 2;
  full.WindowSec = 40;
  full.Since = 1767225600;
  full.Tier = "broker";
  EXPECT_EQ(*EncodeAuditRecord(full),
            R"({"ts":"2026-01-01T00:00:00.5Z","tier":"broker","peer_uid":1001,"module":"core,net",)"
            R"("verb":"core.ping","actor":"admin","actor_id":4,"request_id":"r1","remote_addr":"192.0.2.7",)"
            R"("args_sha256":"ab","result":"ok","detail":"fine","elapsed_ms":12,"calls":2,"window_sec":40,)"
            R"("since":1767225600})");

  AuditRecord bare;
  bare.TS = Time::FromUnix(1767225600, 0).UTC();
  bare.ArgsWithheld = true;
  bare.Result = "refused";
  EXPECT_EQ(*EncodeAuditRecord(bare),
            R"({"ts":"2026-01-01T00:00:00Z","tier":"","peer_uid":0,"module":"","verb":"","actor":"",)"
            R"("args_withheld":true,"result":"refused","elapsed_ms":0})");
}

// The line written member by member is the text the record's member list
// gives, for every member set and left out, and for texts that need
// escaping: a member added to the list and not to the line fails here.
TEST(AuditLine, SameTextAsTheMemberList) {
  AuditRecord full;
  full.TS = Time::FromUnix(1767225600, 123456789);
  full.Tier = "broker";
  full.PeerUID = 4294967295u;
  full.Module = "core,net";
  full.Verb = "net.set";
  full.Actor = "ad\"min\\ \u00e9\x01<>&";
  full.ActorID = -3;
  full.ReqID = "r\n1";
  full.Remote = "[2001:db8::1]:443";
  full.ArgsHash = std::string(64, 'f');
  full.ArgsWithheld = true;
  full.Result = "ok-summary";
  full.Detail = "line\tbreak\u2028";
  full.Elapsed = 9223372036854775807;
  full.Calls = 12;
  full.WindowSec = 299;
  full.Since = 1767225600;
  std::vector<AuditRecord> cases{AuditRecord{}, full};
  // Each member that may be left out, set alone.
  for (auto set : std::vector<std::function<void(AuditRecord&)>>{[](AuditRecord& r) { r.ActorID = 1; },
                                                                 [](AuditRecord& r) { r.ReqID = "x"; },
                                                                 [](AuditRecord& r) { r.Remote = "x"; },
                                                                 [](AuditRecord& r) { r.ArgsHash = "x"; },
                                                                 [](AuditRecord& r) { r.ArgsWithheld = true; },
                                                                 [](AuditRecord& r) { r.Detail = "x"; },
                                                                 [](AuditRecord& r) { r.Calls = 1; },
                                                                 [](AuditRecord& r) { r.WindowSec = 1; },
                                                                 [](AuditRecord& r) { r.Since = 1; }}) {
    AuditRecord r;
    r.TS = Time::FromUnix(1767225600, 0).UTC();
    set(r);
    cases.push_back(r);
  }
  for (AuditRecord& r : cases) {
    errors::Result<std::string> want = json::Marshal(r);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(*EncodeAuditRecord(r), *want);
  }
}

TEST_F(AuditTest, WriteAppendsStampsAndSendsToSyslog) {
  Auditor& a = open();
  AuditRecord r;
  r.Verb = "core.ping";
  r.Actor = "admin";
  r.Result = "ok";
  a.Write(r);

  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  json::Object rec = json::Parse(got[0])->as_object();
  EXPECT_EQ(rec.at("tier").as_string(), "broker");
  EXPECT_EQ(rec.at("ts").as_string(), clock_.Now().FormatRFC3339Nano());
  EXPECT_FALSE(rec.contains("actor_id"));
  EXPECT_FALSE(rec.contains("request_id"));
  EXPECT_EQ(rec.at("elapsed_ms").as_int64(), 0);

  EXPECT_EQ(recorded_->waitFor(1), got);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditTest, WorksWithoutSystemLog) {
  Auditor& a = open(false);
  a.Write(call("core.ping", "admin"));
  EXPECT_EQ(lines().size(), 1u);
}

// A line cut by a kill stays a line of its own: the next start's first
// record is whole, and a file that ends its lines is left as it is.
TEST_F(AuditTest, ACutLastLineIsEndedBeforeTheNextRecord) {
  for (const char* before : {"{\"ts\":\"2026-01-01T00:00:00Z\",\"ver", "{\"whole\":1}\n"}) {
    SCOPED_TRACE(before);
    { std::ofstream(path_, std::ios::trunc) << before; }
    Auditor& a = open(false);
    a.Write(call("core.ping", "admin"));
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    const std::string kept(before);
    EXPECT_EQ(got[0], kept.substr(0, kept.find('\n')));
    EXPECT_TRUE(json::Parse(got[1]).ok()) << got[1];
    ASSERT_TRUE(a.Close().ok());
    auditor_.reset();
  }
}

// The log on a file system that fills up, and on a disk whose flush
// fails: each line that is not kept is its caller's failure, counted, and
// the first of a run of them is logged, to the system log too; once lines
// are kept again that is said once, and a line after a write cut short
// begins a line of its own.
TEST_F(AuditTest, ALineThatIsNotKeptIsItsCallersFailure) {
  const std::string small = dir_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  testsupport::Mount tmpfs("tmpfs", "tmpfs", small, "size=64k");
  if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.Why();
  path_ = small + "/broker-audit.log";
  std::vector<std::string> logged;
  std::mutex logged_mu;
  AuditorOptions opts;
  opts.clock = &clock_;
  auto rec = recorded_;
  opts.syslog = [rec]() -> std::unique_ptr<SyslogSink> { return std::make_unique<RecordingSink>(rec); };
  opts.logger = base::log::Logger("", [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logged_mu);
    logged.emplace_back(line);
  });
  auto made = NewAuditor(path_, opts);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auditor_ = std::move(*made);
  Auditor& a = *auditor_;
  auto said = [&](const std::string& part) {
    std::lock_guard<std::mutex> lock(logged_mu);
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(a.Health().ok);

  // The file system is full: filled by another file, a page at a time.
  const std::string filler = small + "/filler";
  testsupport::FillUp(filler);
  for (int i = 0; i < 2; ++i) {
    errors::Error err = a.Note(false, call("net.iface.set", "admin"));
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), HasSubstr("write " + path_ + ": no space left on device"));
  }
  AuditHealth h = a.Health();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.failures, 2u);
  EXPECT_THAT(h.error, HasSubstr("no space left on device"));
  EXPECT_EQ(h.since, std::optional<Time>(clock_.Now()));
  EXPECT_EQ(said("cannot be kept"), 1);

  // One page comes free: a long line is cut short at its end.
  std::error_code ec;
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 4096, ec);
  ASSERT_FALSE(ec);
  AuditRecord long_line = call("net.iface.set", "admin");
  long_line.Detail = std::string(8000, 'd');
  EXPECT_FALSE(a.Note(false, long_line).ok());
  ASSERT_GT(std::filesystem::file_size(path_), 0u) << "a part of the line was written";

  // Room again: the next line is kept, on a line of its own.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(a.Note(false, call("net.iface.get", "admin")).ok());
  h = a.Health();
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.failures, 3u);
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(said("cannot be kept"), 1);
  EXPECT_EQ(said("is kept again, after 3 failures"), 1);
  std::vector<std::string> in_file = lines();
  ASSERT_EQ(in_file.size(), 2u);
  EXPECT_FALSE(json::Valid(in_file[0])) << "the part that was written";
  ASSERT_TRUE(json::Valid(in_file[1])) << in_file[1];
  EXPECT_THAT(in_file[1], HasSubstr(R"("verb":"net.iface.get")"));

  // The disk fails the flush: the line's caller hears of it.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  failing_inode.store(st.st_ino);
  errors::Error lost = a.Note(false, call("net.iface.set", "admin"));
  failing_inode.store(0);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.message(), "sync " + path_ + ": input/output error");
  EXPECT_FALSE(a.Health().ok);
  EXPECT_EQ(a.Health().failures, 4u);
  EXPECT_TRUE(a.Note(false, call("net.iface.set", "admin")).ok());
  EXPECT_TRUE(a.Health().ok);

  // Every line also went to the system log, the two sentences with them.
  std::vector<std::string> sent = recorded_->waitFor(10);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& l) { return l.find("cannot be kept") != std::string::npos; }),
            2);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& l) { return l.find("net.iface.set") != std::string::npos; }),
            5);
}

TEST_F(AuditTest, OpenFailureIsReported) {
  auto a = NewAuditor(dir_ + "/missing/broker-audit.log");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message().find("no such file or directory"), std::string::npos) << a.error().message();
}

// A deferred flush task waits for StartFlush; records are written at once
// all the same, and a start after Close starts nothing.
TEST_F(AuditTest, DeferredFlushStartsOnlyWhenAsked) {
  AuditorOptions opts;
  opts.clock = &clock_;
  opts.syslog = [] { return std::unique_ptr<SyslogSink>(); };
  opts.defer_flush = true;
  auto a = NewAuditor(path_, opts);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(clock_.BlockUntil(1, 50 * base::time::kMillisecond));
  (void)(*a)->Note(false, call("core.ping", "admin"));
  EXPECT_EQ(lines().size(), 1u);
  (*a)->StartFlush();
  EXPECT_TRUE(clock_.BlockUntil(1));
  EXPECT_TRUE((*a)->Close().ok());

  auto b = NewAuditor(path_, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*b)->Close().ok());
  (*b)->StartFlush();
}

TEST_F(AuditTest, HighVolumeSuccessesAreSummarised) {
  Auditor& a = open();
  const Time first = clock_.Now();
  (void)a.Note(true, call("core.modules.state", "admin"));
  clock_.Advance(40 * kSecond);
  const Time second = clock_.Now();
  (void)a.Note(true, call("core.modules.state", "admin"));
  (void)a.Note(true, call("core.modules.state", "admin", "error"));
  (void)a.Note(true, call("core.modules.state", "admin", "declined"));
  (void)a.Note(false, call("core.ping", "admin"));
  // Failed, declined and ordinary calls are written at once.
  ASSERT_EQ(lines().size(), 3u);

  endWindow(40 * kSecond);
  std::vector<json::Object> recs = records();
  ASSERT_EQ(recs.size(), 4u);
  const json::Object& s = recs[3];
  EXPECT_EQ(s.at("result").as_string(), "ok-summary");
  EXPECT_EQ(s.at("calls").as_int64(), 2);
  EXPECT_EQ(s.at("window_sec").as_int64(), 40);
  EXPECT_EQ(s.at("since").as_int64(), first.Unix());
  EXPECT_EQ(s.at("ts").as_string(), second.FormatRFC3339Nano());
  EXPECT_EQ(s.at("peer_uid").as_int64(), 1001);
  EXPECT_EQ(s.at("module").as_string(), "core");
  EXPECT_EQ(s.at("actor").as_string(), "admin");
  // What the counted calls carried on their own is dropped.
  EXPECT_FALSE(s.contains("actor_id"));
  EXPECT_FALSE(s.contains("args_sha256"));
  EXPECT_EQ(s.at("elapsed_ms").as_int64(), 0);

  // Counting starts afresh: a window without calls writes nothing.
  endWindow(base::time::Duration());
  EXPECT_EQ(records().size(), 4u);
}

TEST_F(AuditTest, SummariesPerActorAndSingleCalls) {
  Auditor& a = open();
  (void)a.Note(true, call("core.modules.state", "admin"));
  (void)a.Note(true, call("core.modules.state", "(allowance)"));
  endWindow(base::time::Duration());
  std::vector<json::Object> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::set<std::string> actors;
  for (const json::Object& r : recs) {
    actors.insert(std::string(r.at("actor").as_string()));
    EXPECT_EQ(r.at("calls").as_int64(), 1);
    EXPECT_FALSE(r.contains("window_sec"));
  }
  EXPECT_EQ(actors, (std::set<std::string>{"admin", "(allowance)"}));
}

TEST_F(AuditTest, CloseWritesPendingSummariesOnce) {
  Auditor& a = open();
  (void)a.Note(true, call("core.modules.state", "admin"));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(a.Close().ok());
  std::vector<json::Object> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("result").as_string(), "ok-summary");

  EXPECT_TRUE(a.Close().ok());
  a.Write(call("core.ping", "admin"));
  (void)a.Note(true, call("core.modules.state", "admin"));
  a.Flush();
  EXPECT_EQ(lines().size(), 1u);
}

// The file never waits for the system log: a sink that holds its first line
// leaves every call free, and gets the lines in the file's order later.
TEST_F(AuditTest, AStalledSystemLogHoldsUpNoCall) {
  recorded_->held = true;
  Auditor& a = open();
  for (const char* actor : {"admin", "alice", "bob"}) a.Write(call("core.ping", actor));
  EXPECT_EQ(lines().size(), 3u);
  recorded_->release();
  EXPECT_EQ(recorded_->waitFor(3), lines());
}

// What Note queues reaches the system log with nobody waking its task
// while the task is in its round, and through WakeSystemLog once it has
// gone to sleep (no round at all here).
TEST_F(AuditTest, NotedLinesReachTheSystemLogInARoundOrWhenWoken) {
  for (const base::time::Duration round : {base::time::Duration(kSecond), base::time::Duration()}) {
    SCOPED_TRACE(round.String());
    auto rec = std::make_shared<Recorded>();
    AuditorOptions opts;
    opts.clock = &clock_;
    opts.syslog = [rec] { return std::make_unique<RecordingSink>(rec); };
    opts.syslog_round = round;
    const std::string path = path_ + "." + std::to_string(round / base::time::kMillisecond);
    auto a = NewAuditor(path, opts);
    ASSERT_TRUE(a.ok());
    (void)(*a)->Note(false, call("core.ping", "admin"));
    (void)(*a)->Note(true, call("core.version", "admin", "denied"));
    if (round == base::time::Duration()) (*a)->WakeSystemLog();
    std::vector<std::string> written;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) written.push_back(l);
    EXPECT_EQ(rec->waitFor(2), written);
    EXPECT_TRUE((*a)->Close().ok());
  }
}

// Lines queued before a deferred start that never came still reach the
// system log when the log is closed.
TEST_F(AuditTest, QueuedLinesReachTheSystemLogAtClose) {
  AuditorOptions opts;
  opts.clock = &clock_;
  auto rec = recorded_;
  opts.syslog = [rec] { return std::make_unique<RecordingSink>(rec); };
  opts.defer_flush = true;
  auto a = NewAuditor(path_, opts);
  ASSERT_TRUE(a.ok());
  (*a)->Write(call("core.ping", "admin"));
  EXPECT_TRUE((*a)->Close().ok());
  EXPECT_EQ(recorded_->waitFor(1), lines());
}

// A datagram socket standing in for the log daemon's.
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << std::strerror(errno);
  }
  ~LogSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next datagram, or "" when none has arrived: a Unix datagram is in
  // the queue by the time its send returns.
  std::string next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

TEST_F(AuditTest, SystemLogLineAndReconnectAtMostOnceASecond) {
  const std::string path = dir_ + "/log";
  auto sink = SystemLog(path, &clock_);  // nothing listens yet: one failed try
  auto rx = std::make_unique<LogSocket>(path);
  sink->Notice("within the second of the failure");
  EXPECT_EQ(rx->next(), "");

  clock_.Advance(kSecond);
  sink->Notice("one");
  const std::regex line("<85>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} zevra-brokerd\\[" +
                        std::to_string(::getpid()) + "\\]: one");
  const std::string got = rx->next();
  EXPECT_TRUE(std::regex_match(got, line)) << got;
  sink->Notice("two");
  EXPECT_NE(rx->next().find(": two"), std::string::npos);

  // The daemon restarts: the line after is sent again on a new connection.
  rx.reset();
  rx = std::make_unique<LogSocket>(path);
  clock_.Advance(kSecond);
  sink->Notice("three");
  EXPECT_NE(rx->next().find(": three"), std::string::npos);

  // It restarts again within the same second: lines are dropped until a
  // second has passed since the last try.
  rx.reset();
  rx = std::make_unique<LogSocket>(path);
  sink->Notice("four");
  sink->Notice("five");
  EXPECT_EQ(rx->next(), "");
  clock_.Advance(kSecond);
  sink->Notice("six");
  EXPECT_NE(rx->next().find(": six"), std::string::npos);
  EXPECT_EQ(rx->next(), "");
}

// Callers side by side, with the tasks running and before they start, and
// stopping one after another, so that fsyncs wait for callers that have
// gone: every call returns only once an fsync that began after its line
// was written has ended, and no line is lost or written twice.
TEST_F(AuditTest, EveryCallWaitsForAnFsyncBegunAfterItsLine) {
  constexpr int kCallers = 8;
  constexpr int kCalls = 60;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "tasks not started" : "tasks running");
    std::filesystem::remove(path_);
    AuditorOptions opts;
    opts.clock = &clock_;
    opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
    opts.defer_flush = deferred;
    auto a = NewAuditor(path_, opts);
    ASSERT_TRUE(a.ok()) << a.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    durable_size = 0;
    watched_inode = st.st_ino;
    // What the finished fsyncs covered when each call returned.
    std::vector<std::vector<off_t>> covered(kCallers, std::vector<off_t>(kCalls));
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; t++) {
      callers.emplace_back([&, t] {
        for (int n = 0; n < kCalls - 6 * t; n++) {
          AuditRecord r = call("core.ping", "admin", "denied");
          r.ReqID = std::to_string(t) + "-" + std::to_string(n);
          (*a)->Write(r);
          covered[t][n] = durable_size.load();
        }
      });
    }
    for (std::thread& c : callers) c.join();
    ASSERT_TRUE((*a)->Close().ok());
    watched_inode = 0;

    std::ifstream in(path_);
    off_t end = 0;
    std::set<std::string> seen;
    for (std::string l; std::getline(in, l);) {
      end += static_cast<off_t>(l.size() + 1);
      const std::string id(json::Parse(l)->as_object().at("request_id").as_string());
      ASSERT_TRUE(seen.insert(id).second) << "written twice: " << id;
      const size_t dash = id.find('-');
      const int t = std::stoi(id.substr(0, dash));
      const int n = std::stoi(id.substr(dash + 1));
      ASSERT_LE(end, covered[t][n]) << "call " << id << " returned before its line was synced";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCallers * kCalls - 6 * (kCallers - 1) * kCallers / 2));
  }
}

// Lines written while an fsync runs are not covered by it: their callers
// wait through it, for a later fsync, which covers every one of them, also
// when the caller that fsync answered has gone.
TEST_F(AuditTest, LinesWrittenDuringAnFsyncWaitForTheNext) {
  constexpr int kWaiting = 7;
  AuditorOptions opts;
  opts.clock = &clock_;
  opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
  auto a = NewAuditor(path_, opts);
  ASSERT_TRUE(a.ok()) << a.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  durable_size = 0;
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    syncs_begun = 0;
    gate_closed = true;
  }
  watched_inode = st.st_ino;
  auto waitBegun = [](int n) {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [n] { return syncs_begun >= n; });
  };

  std::thread first([&] { (*a)->Write(call("core.ping", "first", "denied")); });
  waitBegun(1);
  std::atomic<int> returned{0};
  std::vector<off_t> covered(kWaiting);
  std::vector<std::thread> later;
  for (int t = 0; t < kWaiting; t++) {
    later.emplace_back([&, t] {
      AuditRecord r = call("core.ping", "later", "denied");
      r.ReqID = std::to_string(t);
      (*a)->Write(r);
      covered[static_cast<size_t>(t)] = durable_size.load();
      returned++;
    });
  }
  // Every later line is in the file while the first fsync is still held.
  while (lines().size() < kWaiting + 1) std::this_thread::yield();
  EXPECT_EQ(returned.load(), 0);
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    EXPECT_EQ(syncs_begun, 1);
    gate_closed = false;
  }
  gate_cv.notify_all();
  first.join();
  for (std::thread& t : later) t.join();
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    EXPECT_GE(syncs_begun, 2);
  }
  watched_inode = 0;

  std::ifstream in(path_);
  off_t end = 0;
  std::string l;
  ASSERT_TRUE(std::getline(in, l));
  end += static_cast<off_t>(l.size() + 1);
  for (int i = 0; i < kWaiting; i++) {
    ASSERT_TRUE(std::getline(in, l));
    end += static_cast<off_t>(l.size() + 1);
    const int t = std::stoi(std::string(json::Parse(l)->as_object().at("request_id").as_string()));
    EXPECT_LE(end, covered[static_cast<size_t>(t)]) << "caller " << t << " returned before its line was synced";
  }
  ASSERT_TRUE((*a)->Close().ok());
}

// Reads whole lines from fd until EOF or until *count reaches stop.
void readAnswers(int fd, std::string& buf, std::vector<std::string>& out, size_t stop) {
  while (out.size() < stop) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) out.push_back(buf.substr(0, nl));
  }
}

// Many callers share syncs while the process is killed at a random moment:
// every call answered before the kill has its line in the file, and each
// caller's lines stand in the order of its calls, none torn, lost or twice.
TEST(AuditCrash, EveryAnsweredCallHasItsLineAfterAKill) {
  constexpr int kCallers = 16;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 6; round++) {
    char tmpl[] = "/tmp/audit-crash-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/broker-audit.log";
    int answers[2];
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(answers[0]);
      // A system log that never takes a line: calls go on regardless.
      struct Stalled : SyslogSink {
        void Notice(std::string_view) override {
          for (;;) ::pause();
        }
      };
      AuditorOptions opts;
      opts.syslog = [] { return std::make_unique<Stalled>(); };
      auto a = NewAuditor(path, opts);
      if (!a.ok()) ::_exit(2);
      Auditor* auditor = a->release();
      std::vector<std::thread> callers;
      for (int t = 0; t < kCallers; t++) {
        callers.emplace_back([auditor, t, fd = answers[1]] {
          for (int n = 0;; n++) {
            AuditRecord r;
            r.Verb = "core.ping";
            r.Actor = "admin";
            r.Result = "ok";
            r.ReqID = std::to_string(t) + "-" + std::to_string(n);
            auditor->Write(r);
            const std::string answer = r.ReqID + "\n";
            if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(3);
          }
        });
      }
      for (std::thread& c : callers) c.join();
      ::_exit(0);
    }
    ::close(answers[1]);
    std::string buf;
    std::vector<std::string> answered;
    readAnswers(answers[0], buf, answered, std::uniform_int_distribution<size_t>(1, 3000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    readAnswers(answers[0], buf, answered, SIZE_MAX);
    ::close(answers[0]);

    std::ifstream in(path);
    std::set<std::string> in_file;
    std::vector<int> next(kCallers, 0);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string& l = lines[i];
      auto v = base::json::Parse(l);
      // The kernel may stop a write that crosses a page at the kill, so the
      // last line can be cut; it belongs to a call never answered, which
      // the check below would catch.
      if (!v.ok() && i + 1 == lines.size()) break;
      ASSERT_TRUE(v.ok()) << "torn line: " << l;
      const std::string id(v->as_object().at("request_id").as_string());
      const size_t dash = id.find('-');
      const int t = std::stoi(id.substr(0, dash));
      const int n = std::stoi(id.substr(dash + 1));
      ASSERT_EQ(n, next[t]) << "caller " << t << " out of order";
      next[t]++;
      in_file.insert(id);
    }
    for (const std::string& id : answered) ASSERT_TRUE(in_file.count(id)) << "answered without its line: " << id;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace zevra::broker::server
