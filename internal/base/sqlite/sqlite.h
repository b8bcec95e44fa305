// A thin RAII layer over the SQLite C API: connections, prepared statements
// with typed binds and column reads, immediate transactions and a small
// pool of connections. Failures come back as errors::Error whose text is
// SQLite's own message; the SQLite result codes ride along as a payload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zevra::base::sqlite {

using errors::Error;
using errors::Result;

// The SQLite result codes of a failure, found with errors::As<Code>(err).
struct Code {
  int primary = 0;   // SQLITE_BUSY, SQLITE_CONSTRAINT, ...
  int extended = 0;  // SQLITE_CONSTRAINT_UNIQUE, ...
};

// Returned by QueryRow and Row lookups when the query gave no row.
extern const Error ErrNoRows;
// Returned by a Pool that was closed.
extern const Error ErrClosed;

// True when err carries a SQLite failure of that primary code.
bool IsCode(const Error& err, int primary);
bool IsBusy(const Error& err);
bool IsConstraint(const Error& err);

// The SQL NULL, as a bound value.
struct Null {};
inline constexpr Null kNull{};

// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string bytes;
};

// One value bound to a statement parameter.
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// Conversions into Value, so callers can pass plain C++ values.
inline Value ToValue(Null) { return Null{}; }
inline Value ToValue(std::nullptr_t) { return Null{}; }
inline Value ToValue(bool v) { return int64_t{v ? 1 : 0}; }
inline Value ToValue(int v) { return int64_t{v}; }
inline Value ToValue(long v) { return int64_t{v}; }
inline Value ToValue(long long v) { return int64_t{v}; }
inline Value ToValue(unsigned v) { return int64_t{v}; }
inline Value ToValue(unsigned long v) { return static_cast<int64_t>(v); }
inline Value ToValue(double v) { return v; }
inline Value ToValue(std::string_view v) { return std::string(v); }
inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(const char* v) { return std::string(v); }
inline Value ToValue(Blob v) { return v; }
inline Value ToValue(const Value& v) { return v; }
template <class T>
Value ToValue(const std::optional<T>& v) {
  if (!v) return Null{};
  return ToValue(*v);
}

// Makes a list of bound values from plain arguments:
// conn.Exec("UPDATE t SET a = ? WHERE id = ?", Values(name, id)).
template <class... Args>
std::vector<Value> Values(const Args&... args) {
  return std::vector<Value>{ToValue(args)...};
}

class Conn;
struct ConnState;
struct StmtCache;

// A prepared statement. Moves, never copies. When destroyed it is rewound,
// its bindings cleared, and kept by its connection for the next Prepare of
// the same text (finalised instead once the connection has closed).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite.
  Error Bind(int index, const Value& v);
  Error BindAll(const std::vector<Value>& values);
  // Clears the bindings and rewinds, so the statement can run again.
  void Reset();

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Error Run();

  // Columns of the current row, numbered from 0.
  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;  // a BLOB (or text) as bytes
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<std::string> OptText(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, sqlite3* db, ConnState* state, std::shared_ptr<StmtCache> cache = nullptr)
      : stmt_(s), db_(db), state_(state), cache_(std::move(cache)) {}
  Error StepError(int rc);
  void Release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  ConnState* state_ = nullptr;
  // Where the statement goes back to; null for one of a script.
  std::shared_ptr<StmtCache> cache_;
};

// What a change statement did.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Settings of a fresh connection.
struct Options {
  // Milliseconds a statement waits for a lock before SQLITE_BUSY.
  int busy_timeout_ms = 5000;
  // Statements run on every new connection, such as "PRAGMA foreign_keys = ON".
  std::vector<std::string> setup;
  // Create the file when it does not exist.
  bool create = true;
  // Called after each transaction this connection commits in WAL mode,
  // once the change is in the log and the write lock is released, so that
  // whatever is read afterwards sees it. Holding it takes the place of
  // SQLite's automatic checkpoint hook, which this connection then runs
  // itself at the same size of log. Never called outside WAL mode.
  std::function<void()> after_commit;
};

// One SQLite connection. Moves, never copies; closed when destroyed.
class Conn {
 public:
  static Result<Conn> Open(const std::string& path, const Options& opts);

  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Closes now and returns SQLite's verdict; later calls do nothing.
  Error Close();
  bool is_open() const { return db_ != nullptr; }

  // Runs a script of one or more statements without parameters.
  Error ExecScript(std::string_view sql);
  // A statement for sql: one this connection ran before and kept, rewound
  // and unbound, or a fresh one. Two Stmts alive at once never share one.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and runs one change statement.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Prepares and binds a query; the caller steps through the rows.
  Result<Stmt> Query(std::string_view sql, const std::vector<Value>& args = {});

  int64_t Changes() const;
  int64_t LastInsertId() const;
  // True when another connection, of this process or any other, has
  // committed a change to the database since this one last asked, and on
  // the first asking; a read of its own (the check is one short read).
  Result<bool> ChangedElsewhere();
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // Statements stop soon after ctx ends, failing with ctx's error.
  void SetContext(const context::Context& ctx);

  sqlite3* raw() const { return db_; }

 private:
  Conn(sqlite3* db, std::unique_ptr<ConnState> state);
  sqlite3* db_ = nullptr;
  std::unique_ptr<ConnState> state_;
};

// The error of the last failed call on db, with SQLite's text.
Error LastError(sqlite3* db, int rc);

class Pool;

// A connection borrowed from a Pool; handed back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn& operator*() { return entry_->conn; }
  Conn* operator->() { return &entry_->conn; }
  // Closes the connection instead of handing it back (after it broke).
  void Discard() { discard_ = true; }

 private:
  friend class Pool;
  struct Entry {
    Conn conn;
    std::chrono::steady_clock::time_point opened;
  };
  Lease(Pool* pool, std::unique_ptr<Entry> e) : pool_(pool), entry_(std::move(e)) {}
  void Release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Entry> entry_;
  bool discard_ = false;
};

// An immediate transaction on a borrowed connection. Rolled back when
// destroyed unless committed.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Conn& conn() { return *lease_; }
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {}) {
    return lease_->Exec(sql, args);
  }
  Result<Stmt> Query(std::string_view sql, const std::vector<Value>& args = {}) {
    return lease_->Query(sql, args);
  }
  Error ExecScript(std::string_view sql) { return lease_->ExecScript(sql); }

  Error Commit();
  // Rolls back now; doing it twice, or after Commit, does nothing.
  Error Rollback();

  // Begins an immediate transaction on the connection.
  static Result<Tx> Begin(Lease lease);

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = true;
};

// Pool settings.
struct PoolOptions {
  Options conn;
  int max_open = 4;  // connections open at once, in use or idle
  int max_idle = 4;  // idle connections kept
  // A connection open longer than this is closed when it comes back or is
  // picked up; zero keeps connections for good.
  std::chrono::steady_clock::duration max_lifetime = std::chrono::hours(1);
  // The clock the lifetime is measured with; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A pool of connections to one file. Acquire blocks while max_open
// connections are in use, until one comes back or its context ends. The pool must outlive every
// Lease and Tx taken from it.
class Pool {
 public:
  static Result<std::unique_ptr<Pool>> Open(const std::string& path, PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection, opening one when none is idle and the limit
  // allows. Statements on it stop when ctx ends.
  Result<Lease> Acquire(const context::Context& ctx = context::Background());
  // Borrows a connection and begins an immediate transaction on it.
  Result<Tx> Begin(const context::Context& ctx = context::Background());

  // Convenience for single statements on a borrowed connection.
  Result<ExecResult> Exec(const context::Context& ctx, std::string_view sql,
                          const std::vector<Value>& args = {});

  // Closes the idle connections and refuses new borrowers; connections in
  // use are closed as they come back. Returns the first close failure.
  Error Close();

  // Numbers for tests and health reports.
  int open_count();
  int idle_count();
  int waiting_count() const { return waiters_.load(); }

 private:
  friend class Lease;
  // An idle connection, or none; on a cache line of its own.
  struct alignas(64) Slot {
    std::atomic<Lease::Entry*> e{nullptr};
  };
  Pool(std::string path, PoolOptions opts);
  void Return(std::unique_ptr<Lease::Entry> e, bool discard);
  bool Expired(const Lease::Entry& e) const;
  // The calling thread's slot, where it looks first and hands back to.
  size_t mySlot() const;
  // An idle connection, from slot first or the next one that has one.
  Lease::Entry* takeIdle(size_t first);
  bool anyIdle() const;
  void closeEntry(std::unique_ptr<Lease::Entry> e);
  // Closes every idle connection.
  Error drain();

  std::string path_;
  PoolOptions opts_;
  // The idle connections, max_idle slots of them. A borrower and a
  // returner on a thread of their own meet in a slot of their own, and
  // take no lock: the connection a thread had last is the one it gets,
  // with its statements and pages still in that core's caches. The lock
  // is for opening, closing and waiting.
  std::unique_ptr<Slot[]> slots_;
  size_t nslots_ = 0;
  std::atomic<bool> closed_{false};
  // Borrowers waiting on cv_ for a connection to come back.
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;  // guarded by mu_
};

}  // namespace zevra::base::sqlite
