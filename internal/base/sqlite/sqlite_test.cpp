#include "internal/base/sqlite/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sqlite/mutex.h"
#include "internal/base/sqlite/vfs.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::sqlite {
namespace {

using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/t.db";
  }

  Conn MustOpen(Options opts = {}) {
    Result<Conn> c = Conn::Open(path_, opts);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }

  // Runs sql on the database in another program, SQLite's own shell: its
  // exit status.
  int OtherProgram(const std::string& sql) {
    pid_t pid = ::fork();
    if (pid == 0) {
      (void)::freopen("/dev/null", "w", stdout);
      ::execlp("sqlite3", "sqlite3", "-bail", "-cmd", ".timeout 10000", path_.c_str(), sql.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  testsupport::TempDir tmp_{"sqlite_test"};
  const std::string dir_ = tmp_.Path();
  std::string path_;
  context::Context ctx_ = context::Background();
};

TEST_F(SqliteTest, BindsAndReadsEveryTypeWithNullDistinct) {
  Conn c = MustOpen();
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB)").ok());
  struct Row {
    Value i, d, s, b;
  };
  std::string bin("a\0b", 3);
  const Row rows[] = {
      {int64_t{-9007199254740993}, 2.5, std::string("h\xC3\xA9llo"), Blob{bin}},
      {kNull, kNull, kNull, kNull},
      {int64_t{0}, 0.0, std::string(), Blob{}},  // zero values are not NULL
  };
  for (const Row& r : rows) {
    Result<ExecResult> res = c.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {r.i, r.d, r.s, r.b});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->rows_affected, 1);
  }
  Result<Stmt> q = c.Query("SELECT i, d, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(q.ok());
  Stmt& st = *q;
  ASSERT_TRUE(*st.Step());
  EXPECT_EQ(st.Int64(0), -9007199254740993);
  EXPECT_EQ(st.Double(1), 2.5);
  EXPECT_EQ(st.Text(2), "h\xC3\xA9llo");
  EXPECT_EQ(st.Bytes(3), bin);
  ASSERT_TRUE(*st.Step());
  for (int col = 0; col < 4; col++) EXPECT_TRUE(st.IsNull(col)) << col;
  EXPECT_EQ(st.OptInt64(0), std::nullopt);
  EXPECT_EQ(st.OptText(2), std::nullopt);
  ASSERT_TRUE(*st.Step());
  for (int col = 0; col < 4; col++) EXPECT_FALSE(st.IsNull(col)) << col;
  EXPECT_EQ(st.OptInt64(0), 0);
  EXPECT_EQ(st.OptText(2), "");
  EXPECT_FALSE(*st.Step());
}

// Statements on this connection: kept ones included, so a cache that leaks
// or fails to reuse shows here.
int statementsOn(Conn& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.raw(), s)) n++;
  return n;
}

TEST_F(SqliteTest, StatementsAreKeptAndReusedPerConnection) {
  Conn c = MustOpen();
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y')").ok());
  const std::string q = "SELECT a, b FROM t WHERE a >= ? ORDER BY a";
  for (int64_t from : {1, 2, 1, 2}) {
    Result<Stmt> st = c.Query(q, Values(from));
    ASSERT_TRUE(st.ok()) << st.error().message();
    // A statement given back half-way is rewound: the next use starts over.
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), from);
  }
  EXPECT_EQ(statementsOn(c), 1);

  // Two alive at once never share one; each has its own binding and row.
  {
    Result<Stmt> first = c.Query(q, Values(1));
    Result<Stmt> second = c.Query(q, Values(2));
    ASSERT_TRUE(*first->Step());
    ASSERT_TRUE(*second->Step());
    EXPECT_EQ(first->Int64(0), 1);
    EXPECT_EQ(second->Int64(0), 2);
    ASSERT_TRUE(*first->Step());
    EXPECT_EQ(first->Text(1), "y");
  }
  // One is kept per text.
  EXPECT_EQ(statementsOn(c), 1);

  // A kept statement leaves no binding behind: a forgotten one reads NULL.
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (?, ?)", Values(3, "z")).ok());
  {
    Result<Stmt> st = c.Prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(st->Bind(1, int64_t{4}).ok());
    ASSERT_TRUE(st->Run().ok());
  }
  Result<Stmt> b = c.Query("SELECT b FROM t WHERE a = 4");
  ASSERT_TRUE(*b->Step());
  EXPECT_TRUE(b->IsNull(0));

  // A kept statement follows a change of the schema under it.
  Result<Stmt> all = c.Query("SELECT * FROM t");
  EXPECT_EQ(all->ColumnCount(), 2);
  all = Stmt();
  ASSERT_TRUE(c.ExecScript("ALTER TABLE t ADD COLUMN c TEXT").ok());
  all = c.Query("SELECT * FROM t");
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(*all->Step());
  EXPECT_EQ(all->ColumnCount(), 3);
}

// Texts built per call do not grow the kept statements without bound, and
// a text that shares its start and end with another is still its own.
TEST_F(SqliteTest, KeptStatementsStayBoundedAndApart) {
  Conn c = MustOpen();
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (a INTEGER)").ok());
  const std::string head = "SELECT " + std::string(40, ' ');
  const std::string tail = std::string(40, ' ') + " FROM t";
  for (int i = 0; i < 200; i++) {
    const std::string q = head + std::to_string(i) + tail;
    Result<Stmt> st = c.Query(q);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(st->Step().ok());
  }
  EXPECT_LE(statementsOn(c), 64);
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (1)").ok());
  for (int i : {7, 8, 7, 190}) {
    Result<Stmt> st = c.Query(head + std::to_string(i) + tail);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), i);
  }
}

// A Stmt that outlives its connection is finalised, not kept, and the
// connection really closes once it is gone.
TEST_F(SqliteTest, StatementOutlivingItsConnection) {
  Stmt st;
  {
    Conn c = MustOpen();
    ASSERT_TRUE(c.ExecScript("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)").ok());
    (void)c.Query("SELECT a FROM t");  // kept, then finalised by Close
    st = std::move(*c.Query("SELECT a FROM t"));
    ASSERT_TRUE(*st.Step());
  }
  EXPECT_EQ(st.Int64(0), 1);
  st = Stmt();
  // The file is free: another connection may take an exclusive lock.
  Conn other = MustOpen();
  EXPECT_TRUE(other.ExecScript("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT").ok());
}

TEST_F(SqliteTest, ValuesHelperConvertsPlainArguments) {
  Conn c = MustOpen();
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (a, b, c, d)").ok());
  std::optional<int64_t> none;
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", Values(true, "x", none, 7)).ok());
  Result<Stmt> q = c.Query("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(0), 1);
  EXPECT_EQ(q->Text(1), "x");
  EXPECT_TRUE(q->IsNull(2));
  EXPECT_EQ(q->Int64(3), 7);
}

TEST_F(SqliteTest, ErrorsCarrySqliteTextAndCodes) {
  Conn c = MustOpen();
  ASSERT_TRUE(c.ExecScript(R"(
    CREATE TABLE t (a TEXT UNIQUE);
    CREATE TRIGGER no_delete BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 'rows stay'); END;
    INSERT INTO t VALUES ('x');
  )").ok());

  Result<ExecResult> dup = c.Exec("INSERT INTO t VALUES (?)", Values("x"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.a");
  EXPECT_TRUE(IsConstraint(dup.error()));
  ASSERT_NE(errors::As<Code>(dup.error()), nullptr);
  EXPECT_EQ(errors::As<Code>(dup.error())->extended, SQLITE_CONSTRAINT_UNIQUE);

  Result<ExecResult> del = c.Exec("DELETE FROM t");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message(), "rows stay");

  Result<Stmt> bad = c.Prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("syntax error"));

  Result<ExecResult> args = c.Exec("INSERT INTO t VALUES (?)", {});
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message(), "sql: expected 1 arguments, got 0");
}

TEST_F(SqliteTest, ScriptStopsAtFirstFailure) {
  Conn c = MustOpen();
  Error err = c.ExecScript(
      "-- a comment first\n"
      "CREATE TABLE a (x);\n"
      "INSERT INTO nowhere VALUES (1);\n"
      "CREATE TABLE b (x);\n");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "no such table: nowhere");
  Result<Stmt> q = c.Query("SELECT count(*) FROM sqlite_master WHERE name = 'b'");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(0), 0);
  EXPECT_TRUE(c.ExecScript("   -- nothing but a comment\n").ok());
}

TEST_F(SqliteTest, SetupStatementsRunOnEveryConnection) {
  Options opts;
  opts.setup = {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL"};
  Conn c = MustOpen(opts);
  Result<Stmt> q = c.Query("PRAGMA foreign_keys");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(0), 1);
  Result<Stmt> j = c.Query("PRAGMA journal_mode");
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(*j->Step());
  EXPECT_EQ(j->Text(0), "wal");
}

TEST_F(SqliteTest, OpenWithoutCreateFailsOnMissingFile) {
  Options opts;
  opts.create = false;
  Result<Conn> c = Conn::Open(path_, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "unable to open database file");
}

PoolOptions TestPool() {
  PoolOptions o;
  o.conn.setup = {"PRAGMA journal_mode = WAL"};
  return o;
}

int64_t CountRows(Pool& p) {
  Result<Lease> l = p.Acquire();
  EXPECT_TRUE(l.ok());
  Result<Stmt> q = (*l)->Query("SELECT count(*) FROM t");
  EXPECT_TRUE(q.ok()) << q.error().message();
  EXPECT_TRUE(*q->Step());
  return q->Int64(0);
}

TEST_F(SqliteTest, TransactionCommitsOrLeavesNothing) {
  auto pool = Pool::Open(path_, TestPool());
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec(ctx_, "CREATE TABLE t (a INTEGER PRIMARY KEY)").ok());

  {  // dropped without commit: rolled back
    Result<Tx> tx = p.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(CountRows(p), 0);

  {  // a failing second statement: the caller returns, the first goes too
    Result<Tx> tx = p.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_FALSE(tx->Exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(CountRows(p), 0);

  Result<Tx> tx = p.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_TRUE(tx->Commit().ok());
  EXPECT_FALSE(tx->Commit().ok());  // twice is refused
  EXPECT_EQ(CountRows(p), 1);
}

TEST_F(SqliteTest, ImmediateTransactionTakesWriteLockAtBegin) {
  PoolOptions o = TestPool();
  o.conn.busy_timeout_ms = 50;
  auto pool = Pool::Open(path_, o);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec(ctx_, "CREATE TABLE t (a)").ok());
  Result<Tx> first = p.Begin();
  ASSERT_TRUE(first.ok());
  // Nothing written yet, but a second writer is already shut out.
  Result<Tx> second = p.Begin();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsBusy(second.error())) << second.error().message();
  EXPECT_EQ(second.error().message(), "database is locked");
  // Readers carry on in WAL mode.
  EXPECT_EQ(CountRows(p), 0);
  ASSERT_TRUE(first->Rollback().ok());
  EXPECT_TRUE(p.Begin().ok());
}

TEST_F(SqliteTest, WaitingWriterGetsLockWhenFirstCommits) {
  auto pool = Pool::Open(path_, TestPool());
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec(ctx_, "CREATE TABLE t (a)").ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; j++) {
        Result<Tx> tx = p.Begin();
        if (!tx.ok()) {
          failures++;
          continue;
        }
        Result<Stmt> q = tx->Query("SELECT count(*) FROM t");
        if (!q.ok() || !*q->Step()) {
          failures++;
          continue;
        }
        int64_t n = q->Int64(0);
        q = Result<Stmt>(Stmt());
        if (!tx->Exec("INSERT INTO t VALUES (?)", Values(n)).ok() || !tx->Commit().ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CountRows(p), 160);
  // Every insert saw the count before it: no two transactions interleaved.
  Result<Lease> l = p.Acquire();
  ASSERT_TRUE(l.ok());
  Result<Stmt> q = (*l)->Query("SELECT count(DISTINCT a) FROM t");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(0), 160);
  EXPECT_LE(p.open_count(), 4);
}

TEST_F(SqliteTest, PoolBlocksAtLimitUntilAConnectionReturns) {
  PoolOptions o = TestPool();
  o.max_open = 2;
  auto pool = Pool::Open(path_, o);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  Result<Lease> a = p.Acquire();
  Result<Lease> b = p.Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(p.open_count(), 2);
  std::atomic<bool> got{false};
  // Bounded, so that a waiter nobody wakes fails rather than hangs.
  context::Scoped limited(context::WithTimeout(ctx_, time::kMinute));
  std::thread t([&] {
    Result<Lease> c = p.Acquire(limited);
    got = c.ok();
  });
  // The waiter cannot finish while both are out; once it waits, hand one
  // back.
  while (p.waiting_count() == 0 && !got.load()) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  a = Result<Lease>(Lease());
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(p.open_count(), 2);
  EXPECT_EQ(p.waiting_count(), 0);
}

// Each thread gets back the connection it handed back, whoever handed one
// back last, and a thread whose own is out takes another's idle one.
TEST_F(SqliteTest, ThreadsGetBackTheirOwnConnections) {
  // The file is put in WAL mode first: two connections that open a fresh
  // one at once would both try to.
  { Conn first = MustOpen(TestPool().conn); }
  auto pool = Pool::Open(path_, TestPool());
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  std::barrier step(2);
  sqlite3* had[2] = {};
  sqlite3* again[2] = {};
  sqlite3* other = nullptr;
  // No assertion returns early here: the other thread waits at each step.
  auto run = [&](int me) {
    {
      Result<Lease> l = p.Acquire();
      EXPECT_TRUE(l.ok()) << l.error().message();
      had[me] = l.ok() ? (*l)->raw() : nullptr;
      step.arrive_and_wait();  // both are out
      if (me == 1) step.arrive_and_wait();
    }
    // The first hands its back, then the second.
    if (me == 0) step.arrive_and_wait();
    step.arrive_and_wait();
    // The first borrows again first.
    if (me == 1) step.arrive_and_wait();
    Result<Lease> l = p.Acquire();
    EXPECT_TRUE(l.ok());
    again[me] = l.ok() ? (*l)->raw() : nullptr;
    if (me == 0) step.arrive_and_wait();
    step.arrive_and_wait();  // both are out again
    if (me == 1) l = Result<Lease>(Lease());
    step.arrive_and_wait();
    if (me == 0) {
      Result<Lease> more = p.Acquire();
      EXPECT_TRUE(more.ok());
      other = more.ok() ? (*more)->raw() : nullptr;
    }
    step.arrive_and_wait();
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  ASSERT_NE(had[0], had[1]);
  EXPECT_EQ(again[0], had[0]);
  EXPECT_EQ(again[1], had[1]);
  EXPECT_EQ(other, had[1]);
  EXPECT_EQ(p.open_count(), 2);
  EXPECT_EQ(p.idle_count(), 2);
}

TEST_F(SqliteTest, ConnectionsAreReplacedAfterTheirLifetime) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PoolOptions o = TestPool();
  o.now = [now] { return *now; };
  auto pool = Pool::Open(path_, o);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  sqlite3* first = nullptr;
  {
    Result<Lease> l = p.Acquire();
    ASSERT_TRUE(l.ok());
    first = (*l)->raw();
  }
  EXPECT_EQ(p.idle_count(), 1);
  {
    Result<Lease> l = p.Acquire();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->raw(), first);  // reused while young
    *now += std::chrono::minutes(59);
  }
  EXPECT_EQ(p.idle_count(), 1);
  *now += std::chrono::minutes(2);
  {
    Result<Lease> l = p.Acquire();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(p.open_count(), 1);  // the old one was closed, a new one opened
  }
  // A connection that ages while borrowed is closed when it comes back.
  {
    Result<Lease> l = p.Acquire();
    ASSERT_TRUE(l.ok());
    *now += std::chrono::hours(2);
  }
  EXPECT_EQ(p.idle_count(), 0);
  EXPECT_EQ(p.open_count(), 0);
}

TEST_F(SqliteTest, ConnectionLeftInTransactionIsNotReused) {
  auto pool = Pool::Open(path_, TestPool());
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  {
    Result<Lease> l = p.Acquire();
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE((*l)->Exec("BEGIN").ok());
  }
  EXPECT_EQ(p.idle_count(), 0);
  EXPECT_EQ(p.open_count(), 0);
}

TEST_F(SqliteTest, ClosedPoolRefusesBorrowers) {
  auto pool = Pool::Open(path_, TestPool());
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  Result<Lease> held = p.Acquire();
  ASSERT_TRUE(held.ok());
  { Result<Lease> idle = p.Acquire(); }
  EXPECT_EQ(p.open_count(), 2);
  EXPECT_TRUE(p.Close().ok());
  EXPECT_EQ(p.open_count(), 1);
  Result<Lease> late = p.Acquire();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(errors::Is(late.error(), ErrClosed));
  held = Result<Lease>(Lease());
  EXPECT_EQ(p.open_count(), 0);
}

TEST_F(SqliteTest, EndedContextStopsStatementsAndWaits) {
  Conn c = MustOpen();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  c.SetContext(ctx);
  Result<Stmt> q = c.Query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) SELECT count(*) FROM n");
  ASSERT_TRUE(q.ok());
  Result<bool> r = q->Step();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled)) << r.error().message();
  // Back on a context that runs, the connection works again.
  c.SetContext(context::Background());
  q->Reset();
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(0), 1000000);

  PoolOptions o = TestPool();
  o.max_open = 1;
  auto pool = Pool::Open(path_, o);
  ASSERT_TRUE(pool.ok());
  Pool& p = **pool;
  EXPECT_TRUE(errors::Is(p.Acquire(ctx).error(), context::ErrCanceled));
  Result<Lease> held = p.Acquire();
  ASSERT_TRUE(held.ok());
  auto [wait_ctx, stop] = context::WithCancel(context::Background());
  Result<Lease> waited = Error();
  std::thread t([&, wait_ctx = wait_ctx] { waited = p.Acquire(wait_ctx); });
  stop();
  t.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(errors::Is(waited.error(), context::ErrCanceled));
}

// The library runs on the mutexes handed to it at its start: each static
// id is one mutex of its own, a fast mutex shuts out another thread, and a
// recursive one lets its holder in again.
TEST_F(SqliteTest, MutexesHandedToTheLibraryBehaveAsItsOwn) {
  (void)MustOpen();
  EXPECT_FALSE(UseAdaptiveMutexes()) << "too late once the library has started";

  for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; id++) {
    sqlite3_mutex* m = sqlite3_mutex_alloc(id);
    ASSERT_NE(m, nullptr) << id;
    EXPECT_EQ(sqlite3_mutex_alloc(id), m) << id;
    if (id > SQLITE_MUTEX_STATIC_MAIN) {
      EXPECT_NE(sqlite3_mutex_alloc(id - 1), m) << id;
    }
  }

  sqlite3_mutex* fast = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  ASSERT_NE(fast, nullptr);
  sqlite3_mutex_enter(fast);
  std::atomic<int> tried{-1};
  std::thread([&] { tried = sqlite3_mutex_try(fast); }).join();
  EXPECT_EQ(tried.load(), SQLITE_BUSY);
  sqlite3_mutex_leave(fast);
  std::thread([&] {
    tried = sqlite3_mutex_try(fast);
    if (tried == SQLITE_OK) sqlite3_mutex_leave(fast);
  }).join();
  EXPECT_EQ(tried.load(), SQLITE_OK);
  sqlite3_mutex_free(fast);

  sqlite3_mutex* rec = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  ASSERT_NE(rec, nullptr);
  sqlite3_mutex_enter(rec);
  EXPECT_EQ(sqlite3_mutex_try(rec), SQLITE_OK);
  sqlite3_mutex_leave(rec);
  sqlite3_mutex_leave(rec);
  sqlite3_mutex_free(rec);
}

TEST_F(SqliteTest, CommitsAreToldOnceInPlaceAndChangesElsewhereFound) {
  Conn other = MustOpen();
  ASSERT_TRUE(other.ExecScript("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)").ok());
  // What the other connection saw when each commit of c was told.
  std::vector<int64_t> seen;
  Options opts;
  opts.setup = {"PRAGMA journal_mode = WAL"};
  opts.after_commit = [&] {
    Result<Stmt> q = other.Query("SELECT COUNT(*) FROM t");
    seen.push_back(q.ok() && q->Step().value_or(false) ? q->Int64(0) : -1);
  };
  Conn c = MustOpen(opts);

  EXPECT_EQ(c.ChangedElsewhere().value_or(false), true) << "the first asking";
  EXPECT_EQ(c.ChangedElsewhere().value_or(true), false);
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(c.ChangedElsewhere().value_or(true), false) << "its own commits are told, not found";
  ASSERT_TRUE(c.Query("SELECT COUNT(*) FROM t").ok());
  EXPECT_EQ(c.ChangedElsewhere().value_or(true), false) << "reads change nothing";

  ASSERT_TRUE(other.Exec("INSERT INTO t VALUES (3)").ok());
  EXPECT_EQ(c.ChangedElsewhere().value_or(false), true);
  EXPECT_EQ(c.ChangedElsewhere().value_or(true), false);
  EXPECT_EQ(seen.size(), 2u) << "only c's own commits are told";

  // The hook stands in for SQLite's automatic checkpoint: a long log is
  // still folded back into the database.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(c.Exec("INSERT INTO t SELECT randomblob(4000) FROM t LIMIT 50").ok());
  }
  EXPECT_LT(std::filesystem::file_size(path_ + "-wal"), 1100u * 4096u + 4096u);
}

// What another program commits is found too, whatever shape the log was
// left in, and a connection that leaves WAL mode still asks the database.
TEST_F(SqliteTest, ChangesByAnotherProgramAreFound) {
  Options opts;
  opts.setup = {"PRAGMA journal_mode = WAL"};
  Conn c = MustOpen(opts);
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (v INTEGER)").ok());

  struct Case {
    const char* name;
    // Run on c first (empty: nothing).
    const char* here;
    // What the other program runs.
    const char* there;
    bool changed;
    // Whether the WAL index is there to be read without a transaction.
    bool indexed;
  };
  const Case cases[] = {
      {"a read", "", "SELECT COUNT(*) FROM t", false, true},
      {"a commit", "", "INSERT INTO t VALUES (1)", true, true},
      {"a commit into a log started over", "", "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET v = v + 1", true, true},
      // Started over to the same length and size as before: only the log's
      // generation and the count of commits tell the two apart.
      {"the same again", "", "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET v = v + 1", true, true},
      {"a commit after this connection left WAL mode", "PRAGMA journal_mode = DELETE", "INSERT INTO t VALUES (2)", true,
       false},
      {"a commit once back in WAL mode", "PRAGMA journal_mode = WAL", "INSERT INTO t VALUES (3)", true, true},
  };
  EXPECT_EQ(c.ChangedElsewhere().value_or(false), true) << "the first asking";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (*k.here != '\0') {
      ASSERT_TRUE(c.ExecScript(k.here).ok());
      (void)c.ChangedElsewhere();
    }
    EXPECT_EQ(c.ChangedElsewhere().value_or(true), false);
    WalHeader h;
    EXPECT_EQ(ReadWalHeader(MainFile(c.raw()), h), k.indexed);
    ASSERT_EQ(OtherProgram(k.there), 0);
    EXPECT_EQ(c.ChangedElsewhere().value_or(!k.changed), k.changed);
    EXPECT_EQ(c.ChangedElsewhere().value_or(true), false);
  }
}

}  // namespace
}  // namespace zevra::base::sqlite
