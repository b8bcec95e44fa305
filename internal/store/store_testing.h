// The fixture every store test starts from: a real database file in a
// temporary directory, a clock the test moves, and a side door to the file
// for looking at rows the store does not hand out.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/sqlite/sqlite.h"
#include "internal/base/time/clock.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::store {

namespace sql = base::sqlite;
namespace errors = base::errors;

// 2026-01-01T00:00:00Z.
inline constexpr int64_t kStart = 1767225600;

class StoreTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Thousands of accounts are made and checked here; the full round count
    // is the secret component's business.
    secret::SetHashRoundsForTest(1000);
  }

  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/zevra.db";
    Reopen();
  }

  void TearDown() override { store_.reset(); }

  void Reopen() {
    store_.reset();
    Result<std::unique_ptr<Store>> s = Store::Open(path_, Options{&clock_});
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }

  Store& S() { return *store_; }

  int64_t MustCreate(const std::string& name, const std::vector<std::string>& roles = {"admin"},
                     const std::string& password = "pw") {
    Result<int64_t> id = S().CreateUser(ctx_, name, name + " display", password, roles);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // A connection of its own to the file, outside the store.
  sql::Conn Raw() {
    sql::Options o;
    o.create = false;
    Result<sql::Conn> c = sql::Conn::Open(path_, o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }
  int64_t Int(const std::string& q, const std::vector<sql::Value>& args = {}) {
    sql::Conn c = Raw();
    Result<sql::Stmt> st = c.Query(q, args);
    EXPECT_TRUE(st.ok()) << q << ": " << st.error().message();
    if (!st.ok()) return -1;
    Result<bool> row = st->Step();
    EXPECT_TRUE(row.ok() && *row) << q;
    return row.ok() && *row ? st->Int64(0) : -1;
  }
  std::string Text(const std::string& q, const std::vector<sql::Value>& args = {}) {
    sql::Conn c = Raw();
    Result<sql::Stmt> st = c.Query(q, args);
    EXPECT_TRUE(st.ok()) << q << ": " << st.error().message();
    if (!st.ok()) return "<error>";
    Result<bool> row = st->Step();
    if (!row.ok() || !*row) return "<no row>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }
  void Exec(const std::string& q, const std::vector<sql::Value>& args = {}) {
    sql::Conn c = Raw();
    Result<sql::ExecResult> r = c.Exec(q, args);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
  }

  void Advance(base::time::Duration d) { clock_.Advance(d); }

  static Moment M(std::string source, std::string kind, std::string text) {
    Moment m;
    m.Source = std::move(source);
    m.Kind = std::move(kind);
    m.Text = std::move(text);
    return m;
  }
  static AuditEntry A(std::string actor, std::string action, std::string result) {
    AuditEntry e;
    e.Actor = std::move(actor);
    e.Action = std::move(action);
    e.Result = std::move(result);
    return e;
  }
  static TOTPEvent Ev(std::string user, int64_t step, bool wrong = false, bool outside = false) {
    TOTPEvent e;
    e.Username = std::move(user);
    e.Step = step;
    e.Wrong = wrong;
    e.Outside = outside;
    return e;
  }

  // A memory file system where there is one: every commit syncs, and the
  // suite makes thousands of them.
  testsupport::TempDir tmp_{"store_test", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""};
  std::string dir_;
  std::string path_;
  base::time::FakeClock clock_{base::time::Unix(kStart)};
  Context ctx_ = base::context::Background();
  std::unique_ptr<Store> store_;
};

}  // namespace zevra::store
