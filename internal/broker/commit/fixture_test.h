// The fixture shared by the commit manager's tests: the test family, a
// fake clock for the windows, and collectors for log lines, audit lines,
// settlements and the family's OnSettled calls.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/testfamily/testfamily.h"

namespace zevra::broker::commit {

using base::time::kMinute;
using base::time::kSecond;

class CommitFixture : public ::testing::Test {
 protected:
  void TearDown() override { mgr_.reset(); }

  // The family's configuration wired to this fixture's collectors.
  CommitConfig Config() {
    CommitConfig cfg = fam_.Config();
    cfg.Clock = &clock_;
    cfg.Logger = base::log::Logger("", [this](std::string_view line) { Add(logs_, std::string(line)); }, clock_);
    cfg.Auditor = [this](const AuditLine& a) { Add(audits_, a); };
    cfg.Feed = [this](const Settlement& s) { Add(settled_, s); };
    cfg.OnSettled = [this](const std::string& scope, bool kept) {
      Add(told_, scope + (kept ? ":kept" : ":undone"));
    };
    cfg.Verify.pause = 5 * base::time::kMillisecond;
    cfg.Verify.watch = 50 * base::time::kMillisecond;
    return cfg;
  }

  std::shared_ptr<CommitManager> Make(CommitConfig cfg) {
    Result<std::shared_ptr<CommitManager>> m = NewCommitManager(std::move(cfg));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }
  std::shared_ptr<CommitManager> Make() { return Make(Config()); }

  static CommitOpts Opts(Duration window = kMinute, const std::string& scope = "") {
    CommitOpts o;
    o.Window = window;
    o.Actor = "alice";
    o.Note = "testing";
    o.Scope = scope;
    return o;
  }

  void SetLive(const std::string& text) { fam_.Touch("etc/test.conf", text); }

  // Waits until n settlements have arrived and the family has been told
  // of each undo (the undo of an expiry runs on a task of its own). The
  // limit is a safety net, not a measurement.
  bool WaitSettled(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      if (settled_.size() < n) return false;
      size_t undone = 0;
      for (const Settlement& s : settled_) undone += s.outcome == "undone" ? 1 : 0;
      size_t told = 0;
      for (const std::string& t : told_) told += t.size() >= 7 && t.substr(t.size() - 7) == ":undone" ? 1 : 0;
      return told >= undone;
    });
  }
  std::vector<Settlement> Settled() { return Copy(settled_); }
  std::vector<AuditLine> Audits() { return Copy(audits_); }
  std::vector<std::string> Logs() { return Copy(logs_); }
  std::vector<std::string> Told() { return Copy(told_); }
  bool Logged(const std::string& part) {
    for (const std::string& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> Loads() {
    std::vector<std::string> out;
    for (const std::string& op : fam_.Ops()) {
      if (op.rfind("load:", 0) == 0) out.push_back(op.substr(5));
    }
    return out;
  }

  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  std::string PendingPath() { return fam_.StateDir() + "/pending.json"; }

  testfamily::Family fam_;
  base::time::FakeClock clock_;
  std::shared_ptr<CommitManager> mgr_;

  // Forgets what was collected, for a table of cases in one fixture.
  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.clear();
    audits_.clear();
    settled_.clear();
    told_.clear();
  }

 private:
  template <class T>
  void Add(std::vector<T>& v, T x) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      v.push_back(std::move(x));
    }
    cv_.notify_all();
  }
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<AuditLine> audits_;
  std::vector<Settlement> settled_;
  std::vector<std::string> told_;
};

}  // namespace zevra::broker::commit
