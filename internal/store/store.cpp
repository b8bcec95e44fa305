#include "internal/store/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/store/internal.h"
#include "internal/store/session_cache.h"

namespace zevra::store {

using base::format::Errorf;
namespace sql = base::sqlite;

const Error ErrNotFound = base::errors::New("store: not found");
const Error ErrDuplicate = base::errors::New("store: already exists");
const Error ErrLastAdmin = base::errors::New("store: refusing to leave the zevra without an admin");
const Error ErrBadCredentials = base::errors::New("store: bad credentials");
const Error ErrAccountLocked = base::errors::New("store: account temporarily locked");
const Error ErrAccountOff = base::errors::New("store: account disabled");
const Error ErrTOTPRequired = base::errors::New("store: second factor required");
const Error ErrTOTPInvalid = base::errors::New("store: second factor incorrect");
const Error ErrTOTPUsed = base::errors::New("store: second factor code already used");
const Error ErrTooManyPhones = base::errors::New("store: this account has as many phones as it may");
const Error ErrShareAccountExists = base::errors::New("there is already an account with that name");
const Error ErrShareAccountMissing = base::errors::New("there is no share-only account with that name");
const Error ErrNoBlocklist = base::errors::New("no such blocklist");
const Error ErrFarName =
    base::errors::New("a far end's name is 1 to 40 characters, for a key of name: or addr:");
const Error ErrNoPeer = base::errors::New("not paired with that zevra");
const Error ErrPersonExists = base::errors::New("there is already a person with that name");
const Error ErrPersonMissing = base::errors::New("there is no such person");

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidUsername(std::string_view s) {
  // ^[a-z_][a-z0-9_-]{1,31}$
  if (s.size() < 2 || s.size() > 32) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return lowerOrDigit(c) || c == '_' || c == '-'; });
}

bool ValidPrefScope(std::string_view s) {
  // ^(core|[a-z][a-z0-9_]{0,15})$
  if (s == "core") return true;
  if (s.empty() || s.size() > 16) return false;
  if (!(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return lowerOrDigit(c) || c == '_'; });
}

bool isUnique(const Error& err) {
  return !err.ok() && err.message().find("UNIQUE constraint failed") != std::string::npos;
}

Result<std::vector<std::string>> column(sql::Conn& q, std::string_view query,
                                        const std::vector<sql::Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, q.Query(query, args));
  std::vector<std::string> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(st.Text(0));
  }
  return out;
}

// ---- opening ----

// The health check's connection, opened on the first check and again after
// one fails, and the turn of the checks asked for at once: one reads, the
// others wait for its answer. A wait lasts one short read, so it spins
// rather than sleeps, and gives the processor up after a while for a
// reader that lost it.
struct Store::healthCheck {
  explicit healthCheck(std::string p) : path(std::move(p)) {}

  // Takes the turn, or waits for the one under way to end (false).
  bool take() {
    uint64_t at = state.load(std::memory_order_acquire);
    for (;;) {
      if ((at & 1) == 0) {
        if (state.compare_exchange_weak(at, at | 1, std::memory_order_acq_rel)) return true;
        continue;
      }
      for (int spins = 0; state.load(std::memory_order_acquire) == at; ++spins) {
        if (spins >= 20000) {
          // A read this long waits on a lock: the database is stuck.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (spins >= 200) {
          std::this_thread::yield();
        }
      }
      return false;
    }
  }
  // Ends the turn with its answer.
  void give(const Error& err) {
    if (!err.ok()) {
      std::lock_guard lock(mu);
      failure = err;
    }
    good.store(err.ok(), std::memory_order_relaxed);
    state.fetch_add(1, std::memory_order_release);  // the running bit off, one more turn
  }
  // The answer of the last turn.
  Error answer() {
    if (good.load(std::memory_order_relaxed)) return Error();
    std::lock_guard lock(mu);
    return failure;
  }
  // The read itself, by the one check whose turn it is.
  Error read();
  void drop() {
    stmt.reset();
    conn.reset();
  }

  const std::string path;
  // Turns taken, times two, and 1 while one runs.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> good{false};
  std::mutex mu;  // guards failure
  Error failure;
  // Used by the turn's holder only; the statement goes first.
  bool closed = false;
  std::optional<sql::Conn> conn;
  std::optional<sql::Stmt> stmt;
};

Error Store::healthCheck::read() {
  if (closed) return sql::ErrClosed;
  if (!conn) {
    // A reader only: the pool's connections set the file up, and the check
    // must never make one where the database has gone.
    sql::Options o;
    o.busy_timeout_ms = 5000;
    o.create = false;
    Result<sql::Conn> opened = sql::Conn::Open(path, o);
    if (!opened.ok()) return opened.error();
    conn.emplace(std::move(*opened));
    Result<sql::Stmt> st = conn->Prepare("SELECT name FROM schema_migrations LIMIT 1");
    if (!st.ok()) {
      drop();
      return st.error();
    }
    stmt.emplace(std::move(*st));
  }
  Result<bool> row = stmt->Step();
  stmt->Reset();
  if (!row.ok()) {
    drop();
    return row.error();
  }
  return Error();
}

Store::Store(std::unique_ptr<sql::Pool> pool, std::unique_ptr<healthCheck> health, base::time::Clock* clock,
             std::shared_ptr<sessionCache> sessions)
    : pool_(std::move(pool)), health_(std::move(health)), clock_(clock), sessions_(std::move(sessions)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options opts) {
  return OpenWith(path, std::move(opts), schemaFiles());
}

namespace {

// The journal mode a connection runs in; "" when it cannot be read.
std::string journalMode(sql::Conn& c) {
  Result<sql::Stmt> st = c.Query("PRAGMA journal_mode");
  if (!st.ok()) return "";
  Result<bool> row = st->Step();
  return row.ok() && *row ? st->Text(0) : "";
}

}  // namespace

Result<std::unique_ptr<Store>> Store::OpenWith(const std::string& path, Options opts,
                                               const std::vector<SchemaFile>& files) {
  base::time::Clock* clock = opts.clock != nullptr ? opts.clock : &base::time::SystemClock();
  sql::PoolOptions po;
  po.conn.busy_timeout_ms = 5000;
  po.conn.setup = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA synchronous = FULL",
  };
  po.conn.create = true;
  // Every commit of the pool's connections makes the kept sessions stale.
  auto sessions = std::make_shared<sessionCache>();
  po.conn.after_commit = [sessions] { sessions->Changed(); };
  po.max_open = 4;
  po.max_idle = 4;
  po.max_lifetime = std::chrono::hours(1);
  po.now = [clock] { return clock->Steady(); };
  // Owners are put right before any connection holds the files: closing a
  // descriptor of a file drops every lock this process holds on it, so
  // afterwards other processes would take SQLite's connections here for
  // gone, and its write-ahead log with them. SQLite, run as root, gives the
  // -wal and -shm files it makes the owner and mode of the database.
  if (Error err = matchDirOwner(path); !err.ok()) return err;
  ZEVRA_ASSIGN_OR_RETURN(std::unique_ptr<sql::Pool> pool, sql::Pool::Open(path, std::move(po)));
  {
    Result<sql::Lease> first = pool->Acquire();
    if (!first.ok()) {
      (void)pool->Close();
      return Errorf("store: open %s: %w", path, first.error());
    }
    // Commits are counted only in WAL mode, which a file system may refuse.
    if (journalMode(**first) == "wal") sessions->Enable();
  }
  std::unique_ptr<Store> s(new Store(std::move(pool), std::make_unique<healthCheck>(path), clock, std::move(sessions)));
  if (Error err = s->migrate(files); !err.ok()) {
    (void)s->Close();
    return err;
  }
  // Made once, so that refusing an unknown or locked account costs one full
  // password check like a real one.
  (void)dummyHash();
  return s;
}

Error Store::Close() {
  if (!pool_) return Error();
  if (health_) {
    while (!health_->take()) {
    }
    health_->closed = true;
    health_->drop();
    health_->give(sql::ErrClosed);
  }
  return pool_->Close();
}

Result<sql::ExecResult> Store::exec(const Context& ctx, std::string_view q, const std::vector<sql::Value>& args) {
  return pool_->Exec(ctx, q, args);
}

Result<sql::Tx> Store::begin(const Context& ctx) { return pool_->Begin(ctx); }

Error Store::migrate(const std::vector<SchemaFile>& files) {
  const Context ctx = base::context::Background();
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_RETURN_IF_ERROR(c->ExecScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)"));
  std::vector<const SchemaFile*> list;
  for (const SchemaFile& f : files) {
    std::string_view n = f.name;
    if (n.substr(0, 7) == "schema/" && n.size() > 11 && n.substr(n.size() - 4) == ".sql" &&
        n.find('/', 7) == std::string_view::npos) {
      list.push_back(&f);
    }
  }
  std::sort(list.begin(), list.end(), [](const SchemaFile* a, const SchemaFile* b) { return a->name < b->name; });
  for (const SchemaFile* f : list) {
    {
      ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st,
                             c->Query("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", sql::Values(f->name)));
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row && st.Int64(0) == 1) continue;
    }
    ZEVRA_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(std::move(c)));
    if (Error err = tx.ExecScript(f->text); !err.ok()) {
      (void)tx.Rollback();
      return Errorf("store: migration %s: %w", f->name, err);
    }
    Result<sql::ExecResult> ins =
        tx.Exec("INSERT INTO schema_migrations (name, applied_at) VALUES (?, ?)", sql::Values(f->name, nowSec()));
    if (!ins.ok()) {
      (void)tx.Rollback();
      return ins.error();
    }
    ZEVRA_RETURN_IF_ERROR(tx.Commit());
    // The transaction held the connection; borrow one again for the next file.
    tx = sql::Tx();
    ZEVRA_ASSIGN_OR_RETURN(c, pool_->Acquire(ctx));
  }
  return Error();
}

Result<std::vector<std::string>> Store::AppliedMigrations(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return column(*c, "SELECT name FROM schema_migrations ORDER BY name", {});
}

Error Store::Check(const Context&) {
  // Read on every probe: an answer kept from an earlier one would hide a
  // database that stopped answering since. Only a check that started
  // before this one and has not finished gives its answer here too; the
  // read is never cut short by one probe's request ending, as the probes
  // waiting for it take its answer.
  healthCheck& h = *health_;
  if (!h.take()) return h.answer();
  Error err = h.read();
  h.give(err);
  return err;
}

// ---- ownership repair ----

Error matchDirOwner(const std::string& path) {
  if (geteuid() != 0) return Error();
  std::string dir = path;
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.resize(slash);
  }
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0) return Error();
  // A new database starts as an empty file (an empty database), so that it
  // has its owner before SQLite opens it.
  int made = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (made >= 0) close(made);
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    // The directory belongs to the service account, which could put a link
    // here pointing anywhere: never follow one, and only touch plain files.
    // Working on the opened descriptor leaves no gap between check and change.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    if (st.st_uid == dst.st_uid && st.st_gid == dst.st_gid) {
      close(fd);
      continue;
    }
    int rc;
    do {
      rc = fchown(fd, dst.st_uid, dst.st_gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      close(fd);
      return Errorf("store: %s is owned by %d:%d and the zevra account cannot write it: %w", file,
                    static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid), base::fs::PathError("chown", file, e));
    }
    if ((st.st_mode & 0007) != 0) (void)fchmod(fd, 0640);
    close(fd);
  }
  return Error();
}

// ---- origin and hooks ----

void Store::SetOrigin(std::string fp) {
  std::lock_guard<std::mutex> lk(shareMu);
  origin = std::move(fp);
}

std::string Store::Origin() {
  std::lock_guard<std::mutex> lk(shareMu);
  return origin;
}

void Store::OnAccountsChanged(std::function<void()> f) {
  std::lock_guard<std::mutex> lk(shareMu);
  touched = std::move(f);
}

void Store::OnTOTP(std::function<void(const TOTPEvent&)> f) {
  std::lock_guard<std::mutex> lk(shareMu);
  totpSaid = std::move(f);
}

void Store::OnPasswordCheck(std::function<void(bool)> f) {
  std::lock_guard<std::mutex> lk(shareMu);
  passChecked = std::move(f);
}

void Store::touch(const Error& err) {
  if (!err.ok()) return;
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lk(shareMu);
    f = touched;
  }
  if (f) f();
}

Error Store::commitTouched(Tx& tx) {
  Error err = tx.Commit();
  // The connection goes back to the pool before the hook runs.
  tx = Tx();
  touch(err);
  return err;
}

std::vector<sql::Value> Store::verArgs() { return sql::Values(nowMs(), Origin()); }

void Store::sayTOTP(const TOTPEvent& ev) {
  std::function<void(const TOTPEvent&)> f;
  {
    std::lock_guard<std::mutex> lk(shareMu);
    f = totpSaid;
  }
  if (f) f(ev);
}

}  // namespace zevra::store
