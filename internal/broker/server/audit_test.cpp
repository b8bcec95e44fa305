#include "internal/broker/server/audit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::server {
namespace {

namespace json = base::json;
using base::time::kSecond;
using base::time::Time;

// Lines the auditor sent to the system log.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;
};

class RecordingSink : public SyslogSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void Notice(std::string_view line) override {
    std::lock_guard<std::mutex> lock(r_->mu);
    r_->lines.emplace_back(line);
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

  std::lock_guard<std::mutex> lock(recorded_->mu);
  EXPECT_EQ(recorded_->lines, got);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditTest, WorksWithoutSystemLog) {
  Auditor& a = open(false);
  a.Write(call("core.ping", "admin"));
  EXPECT_EQ(lines().size(), 1u);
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
  (*a)->Note(false, call("core.ping", "admin"));
  EXPECT_EQ(lines().size(), 1u);
  (*a)->StartFlush();
  EXPECT_TRUE(clock_.BlockUntil(1));
  EXPECT_FALSE((*a)->Close());

  auto b = NewAuditor(path_, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->Close());
  (*b)->StartFlush();
}

TEST_F(AuditTest, HighVolumeSuccessesAreSummarised) {
  Auditor& a = open();
  const Time first = clock_.Now();
  a.Note(true, call("core.modules.state", "admin"));
  clock_.Advance(40 * kSecond);
  const Time second = clock_.Now();
  a.Note(true, call("core.modules.state", "admin"));
  a.Note(true, call("core.modules.state", "admin", "error"));
  a.Note(true, call("core.modules.state", "admin", "declined"));
  a.Note(false, call("core.ping", "admin"));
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
  a.Note(true, call("core.modules.state", "admin"));
  a.Note(true, call("core.modules.state", "(allowance)"));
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
  a.Note(true, call("core.modules.state", "admin"));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(a.Close());
  std::vector<json::Object> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("result").as_string(), "ok-summary");

  EXPECT_FALSE(a.Close());
  a.Write(call("core.ping", "admin"));
  a.Note(true, call("core.modules.state", "admin"));
  a.Flush();
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace zevra::broker::server
