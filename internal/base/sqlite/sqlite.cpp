#include "internal/base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/sqlite/mutex.h"
#include "internal/base/sqlite/vfs.h"
#include "internal/base/sync/sync.h"

namespace zevra::base::sqlite {

const Error ErrNoRows = errors::New("sql: no rows in result set");
const Error ErrClosed = errors::New("sql: database is closed");

// The statements a connection keeps for reuse, idle ones by their text.
// Preparing costs far more than running the short queries a request makes,
// and a request makes the same few over and over. Shared with every Stmt
// taken from it, so a Stmt that outlives its connection finds the cache
// closed instead of a freed one.
struct StmtCache {
  // The texts are long and most begin alike, and a lookup costs every
  // statement a hash: the length, the first and the last bytes stand for
  // the whole, and equal_to tells texts that share them apart.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      constexpr size_t kEnd = 32;
      const std::hash<std::string_view> h;
      if (s.size() <= 2 * kEnd) return h(s);
      return h(s.substr(0, kEnd)) ^ (h(s.substr(s.size() - kEnd)) * 31) ^ s.size();
    }
  };
  // Beyond this many texts (queries built per call, say) statements are
  // finalised rather than kept.
  static constexpr size_t kMax = 64;

  bool open = true;
  // One idle statement per text, null while it is in use: a text keeps its
  // entry, so a statement going back costs no copy of its text.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;

  sqlite3_stmt* Take(std::string_view sql) {
    auto it = idle.find(sql);
    if (it == idle.end()) return nullptr;
    return std::exchange(it->second, nullptr);
  }
  void Put(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (open) {
      const std::string_view sql = sqlite3_sql(s);
      auto it = idle.find(sql);
      if (it == idle.end()) {
        if (idle.size() >= kMax) dropUnused();
        if (idle.size() < kMax) it = idle.try_emplace(std::string(sql), nullptr).first;
      }
      if (it != idle.end() && it->second == nullptr) {
        it->second = s;
        return;
      }
    }
    sqlite3_finalize(s);
  }
  void Close() {
    open = false;
    for (auto& [sql, s] : idle) {
      if (s != nullptr) sqlite3_finalize(s);
    }
    idle.clear();
  }

 private:
  // Frees the entries of texts whose statement is out, making room for
  // new texts as the set of texts in use changes.
  void dropUnused() {
    for (auto it = idle.begin(); it != idle.end();) {
      it = it->second == nullptr ? idle.erase(it) : std::next(it);
    }
  }
};

// What a connection's progress handler looks at; on the heap so that it
// stays put when the Conn moves.
struct ConnState {
  context::Context ctx;
  std::shared_ptr<StmtCache> cache = std::make_shared<StmtCache>();
  std::function<void()> after_commit;
  // What PRAGMA data_version said when ChangedElsewhere last asked, and
  // the WAL index's header read just before it did.
  std::optional<int64_t> data_version;
  std::optional<WalHeader> wal_header;
  // The main database's file, once looked up: it lasts as long as the
  // connection.
  sqlite3_file* main_file = nullptr;
};

namespace {

int Progress(void* p) { return static_cast<ConnState*>(p)->ctx.Done() ? 1 : 0; }

// SQLite's own hook checkpoints once the log holds this many pages.
constexpr int kAutoCheckpointPages = 1000;

int AfterWalCommit(void* p, sqlite3* db, const char* name, int pages) {
  if (pages >= kAutoCheckpointPages) (void)sqlite3_wal_checkpoint(db, name);
  static_cast<ConnState*>(p)->after_commit();
  return SQLITE_OK;
}

Error CodeError(std::string message, int rc, int extended) {
  return Error::WithPayload(std::move(message), Code{rc & 0xff, extended});
}

}  // namespace

Error LastError(sqlite3* db, int rc) {
  if (db == nullptr) return CodeError(sqlite3_errstr(rc), rc, rc);
  // sqlite3_errmsg names the failure of the last call on this connection;
  // when it has moved on (rc came from elsewhere) fall back to the code text.
  int extended = sqlite3_extended_errcode(db);
  if ((extended & 0xff) != (rc & 0xff)) return CodeError(sqlite3_errstr(rc), rc, rc);
  return CodeError(sqlite3_errmsg(db), rc, extended);
}

bool IsCode(const Error& err, int primary) {
  const Code* c = errors::As<Code>(err);
  return c != nullptr && c->primary == primary;
}

bool IsBusy(const Error& err) { return IsCode(err, SQLITE_BUSY) || IsCode(err, SQLITE_LOCKED); }
bool IsConstraint(const Error& err) { return IsCode(err, SQLITE_CONSTRAINT); }

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      state_(std::exchange(other.state_, nullptr)),
      cache_(std::move(other.cache_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  sqlite3_stmt* s = std::exchange(stmt_, nullptr);
  std::shared_ptr<StmtCache> cache = std::move(cache_);
  if (s == nullptr) return;
  if (cache) {
    cache->Put(s);
  } else {
    sqlite3_finalize(s);
  }
}

Error Stmt::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const double* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const Blob* b = std::get_if<Blob>(&v)) {
    // A zero-length blob is still a blob, not NULL.
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.empty() ? "" : b->bytes.data(), b->bytes.size(),
                             SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return LastError(db_, rc);
  return Error();
}

Error Stmt::BindAll(const std::vector<Value>& values) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(want) != values.size()) {
    return errors::New("sql: expected " + std::to_string(want) + " arguments, got " +
                       std::to_string(values.size()));
  }
  for (size_t i = 0; i < values.size(); i++) {
    ZEVRA_RETURN_IF_ERROR(Bind(static_cast<int>(i + 1), values[i]));
  }
  return Error();
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Error Stmt::StepError(int rc) {
  // A statement stopped because its context ended reports why it ended.
  if ((rc & 0xff) == SQLITE_INTERRUPT && state_ != nullptr && state_->ctx.Done()) return state_->ctx.Err();
  return LastError(db_, rc);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = StepError(rc);
  // Rewind so the connection holds no half-run statement (and no read
  // snapshot) while the caller decides what to do.
  sqlite3_reset(stmt_);
  return err;
}

Error Stmt::Run() {
  for (;;) {
    Result<bool> r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return Error();
  }
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(static_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn ----

Result<Conn> Conn::Open(const std::string& path, const Options& opts) {
  // Memory statistics take one process-wide mutex on every allocation,
  // which connections on many threads then queue on; nothing reads them.
  // Both can only be set before the library starts.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)UseAdaptiveMutexes();
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (opts.create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, Vfs());
  if (rc != SQLITE_OK) {
    Error err = LastError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  Conn c(db, std::make_unique<ConnState>());
  sqlite3_progress_handler(db, 1000, Progress, c.state_.get());
  rc = sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  if (rc != SQLITE_OK) return LastError(db, rc);
  if (opts.after_commit) {
    c.state_->after_commit = opts.after_commit;
    sqlite3_wal_hook(db, AfterWalCommit, c.state_.get());
  }
  for (const std::string& s : opts.setup) {
    ZEVRA_RETURN_IF_ERROR(c.ExecScript(s));
  }
  return c;
}

Conn::Conn(sqlite3* db, std::unique_ptr<ConnState> state) : db_(db), state_(std::move(state)) {}

Conn::Conn(Conn&& other) noexcept : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

void Conn::SetContext(const context::Context& ctx) {
  if (state_) state_->ctx = ctx;
}

Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return Error();
  sqlite3* db = std::exchange(db_, nullptr);
  if (state_) state_->cache->Close();
  // close_v2 defers the real close while statements are still alive, so a
  // stray Stmt never keeps a dangling handle.
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return CodeError(sqlite3_errstr(rc), rc, rc);
  return Error();
}

Error Conn::ExecScript(std::string_view sql) {
  // Statement by statement, so a script with parameters-free text of any
  // length runs like sqlite3_exec, but with our own error texts.
  std::string text(sql);
  const char* tail = text.c_str();
  const char* end = text.c_str() + text.size();
  while (tail < end) {
    sqlite3_stmt* s = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &s, &next);
    if (rc != SQLITE_OK) return LastError(db_, rc);
    if (s == nullptr) break;  // only comments or white space were left
    Stmt st(s, db_, state_.get());
    ZEVRA_RETURN_IF_ERROR(st.Run());
    tail = next;
  }
  return Error();
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return ErrClosed;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return errors::New("sql: statement too long");
  const std::shared_ptr<StmtCache>& cache = state_->cache;
  if (sqlite3_stmt* kept = cache->Take(sql)) return Stmt(kept, db_, state_.get(), cache);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return LastError(db_, rc);
  if (s == nullptr) return errors::New("sql: empty statement");
  return Stmt(s, db_, state_.get(), cache);
}

Result<ExecResult> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  ZEVRA_RETURN_IF_ERROR(st.BindAll(args));
  ZEVRA_RETURN_IF_ERROR(st.Run());
  return ExecResult{Changes(), LastInsertId()};
}

Result<Stmt> Conn::Query(std::string_view sql, const std::vector<Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  ZEVRA_RETURN_IF_ERROR(st.BindAll(args));
  return st;
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
namespace {

// The WAL index's header of db's main database, read without a lock (see
// ReadWalHeader); the file is looked up once.
bool readWalHeader(sqlite3* db, ConnState& state, WalHeader& out) {
  if (state.main_file == nullptr) state.main_file = MainFile(db);
  return ReadWalHeader(state.main_file, out);
}

}  // namespace

Result<bool> Conn::ChangedElsewhere() {
  // A WAL index whose header is the one read before the last asking has
  // seen no commit since, of this connection or any other: what a read
  // would find is what it found then, and data_version with it. The
  // header is read before the pragma's own read, so that a commit between
  // the two shows the next time.
  if (db_ == nullptr) return ErrClosed;
  WalHeader header;
  const bool have = readWalHeader(db_, *state_, header);
  if (have && state_->data_version && state_->wal_header == header) return false;
  ZEVRA_ASSIGN_OR_RETURN(Stmt st, Query("PRAGMA data_version"));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return errors::New("sql: PRAGMA data_version gave no row");
  const int64_t v = st.Int64(0);
  const bool changed = state_->data_version != v;
  state_->data_version = v;
  state_->wal_header.reset();
  if (have) state_->wal_header = header;
  return changed;
}

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Lease ----

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      entry_(std::move(other.entry_)),
      discard_(std::exchange(other.discard_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    entry_ = std::move(other.entry_);
    discard_ = std::exchange(other.discard_, false);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ != nullptr && entry_) pool_->Return(std::move(entry_), discard_);
  pool_ = nullptr;
  entry_.reset();
  discard_ = false;
}

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), done_(std::exchange(other.done_, true)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    lease_ = std::move(other.lease_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Tx::~Tx() { (void)Rollback(); }

Result<Tx> Tx::Begin(Lease lease) {
  ZEVRA_ASSIGN_OR_RETURN(auto r, lease->Exec("BEGIN IMMEDIATE"));
  (void)r;
  Tx tx(std::move(lease));
  tx.done_ = false;
  return tx;
}

Error Tx::Commit() {
  if (done_) return errors::New("sql: transaction has already been committed or rolled back");
  Result<ExecResult> r = lease_->Exec("COMMIT");
  if (!r.ok()) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it
    // so the connection goes back to the pool clean.
    (void)Rollback();
    return r.error();
  }
  done_ = true;
  return Error();
}

Error Tx::Rollback() {
  if (done_) return Error();
  done_ = true;
  Error err;
  if (lease_->InTransaction()) {
    Result<ExecResult> r = lease_->Exec("ROLLBACK");
    if (!r.ok()) err = r.error();
  }
  // A connection that could not leave its transaction must not be handed
  // to the next borrower.
  if (lease_->InTransaction()) lease_.Discard();
  return err;
}

// ---- Pool ----

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path, PoolOptions opts) {
  if (!opts.now) opts.now = [] { return std::chrono::steady_clock::now(); };
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle < 0) opts.max_idle = 0;
  return std::unique_ptr<Pool>(new Pool(path, std::move(opts)));
}

Pool::Pool(std::string path, PoolOptions opts)
    : path_(std::move(path)),
      opts_(std::move(opts)),
      slots_(std::make_unique<Slot[]>(static_cast<size_t>(opts_.max_idle))),
      nslots_(static_cast<size_t>(opts_.max_idle)) {}

Pool::~Pool() { (void)Close(); }

bool Pool::Expired(const Lease::Entry& e) const {
  return opts_.max_lifetime.count() > 0 && opts_.now() - e.opened >= opts_.max_lifetime;
}

size_t Pool::mySlot() const { return nslots_ == 0 ? 0 : sync::ThreadSlot() % nslots_; }

Lease::Entry* Pool::takeIdle(size_t first) {
  for (size_t k = 0; k < nslots_; k++) {
    if (Lease::Entry* e = slots_[(first + k) % nslots_].e.exchange(nullptr)) return e;
  }
  return nullptr;
}

bool Pool::anyIdle() const {
  for (size_t k = 0; k < nslots_; k++) {
    if (slots_[k].e.load() != nullptr) return true;
  }
  return false;
}

void Pool::closeEntry(std::unique_ptr<Lease::Entry> e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_--;
  }
  // The waiter is woken after the lock is let go, so that it does not wake
  // only to wait for the lock.
  cv_.notify_one();
  (void)e->conn.Close();
}

Result<Lease> Pool::Acquire(const context::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // A borrower waiting for a connection gives up when its context ends.
  // The wake-up is registered only before a first wait (most borrowers
  // find a connection idle), and without the lock: for a context that has
  // just ended the callback runs at once, on this thread. Stopped after
  // the lock is released.
  struct Wake {
    std::optional<context::AfterFuncHandle> h;
    ~Wake() {
      if (h) h->Stop();
    }
  } wake;
  const size_t mine = mySlot();
  for (;;) {
    if (closed_.load()) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    if (Lease::Entry* idle = takeIdle(mine)) {
      std::unique_ptr<Lease::Entry> e(idle);
      if (Expired(*e)) {
        closeEntry(std::move(e));
        continue;
      }
      e->conn.SetContext(ctx);
      return Lease(this, std::move(e));
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_.load()) return ErrClosed;
    if (open_ < opts_.max_open) {
      // Open outside the lock: it touches the file and may wait on it.
      open_++;
      lk.unlock();
      break;
    }
    if (!wake.h) {
      lk.unlock();
      wake.h = context::AfterFunc(ctx, [this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      continue;
    }
    // Counted before the slots are looked at again: a connection handed
    // back after this look finds the waiter counted, and wakes it.
    waiters_++;
    if (!anyIdle() && !ctx.Done()) cv_.wait(lk);
    waiters_--;
  }
  Result<Conn> c = Conn::Open(path_, opts_.conn);
  if (!c.ok()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_--;
    }
    cv_.notify_one();
    return c.error();
  }
  auto e = std::make_unique<Lease::Entry>();
  e->conn = std::move(*c);
  e->opened = opts_.now();
  e->conn.SetContext(ctx);
  return Lease(this, std::move(e));
}

Result<Tx> Pool::Begin(const context::Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return Tx::Begin(std::move(lease));
}

Result<ExecResult> Pool::Exec(const context::Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease->Exec(sql, args);
}

void Pool::Return(std::unique_ptr<Lease::Entry> e, bool discard) {
  e->conn.SetContext(context::Background());
  // A connection still inside a transaction (its owner forgot to end it)
  // would hand the next borrower a half-done change: close it instead.
  if (closed_.load() || discard || e->conn.InTransaction() || Expired(*e)) return closeEntry(std::move(e));
  const size_t mine = mySlot();
  size_t k = 0;
  for (; k < nslots_; k++) {
    Lease::Entry* none = nullptr;
    if (slots_[(mine + k) % nslots_].e.compare_exchange_strong(none, e.get())) break;
  }
  if (k == nslots_) return closeEntry(std::move(e));
  (void)e.release();
  // A Close that emptied the slots before this one was filled leaves it
  // to this caller.
  if (closed_.load()) {
    (void)drain();
    return;
  }
  if (waiters_.load() > 0) {
    { std::lock_guard<std::mutex> lk(mu_); }
    cv_.notify_all();
  }
}

Error Pool::drain() {
  Error first;
  while (Lease::Entry* idle = takeIdle(0)) {
    std::unique_ptr<Lease::Entry> e(idle);
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_--;
    }
    Error err = e->conn.Close();
    if (!err.ok() && first.ok()) first = err;
  }
  return first;
}

Error Pool::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_.store(true);
  }
  cv_.notify_all();
  return drain();
}

int Pool::open_count() {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

int Pool::idle_count() {
  int n = 0;
  for (size_t k = 0; k < nslots_; k++) n += slots_[k].e.load() != nullptr ? 1 : 0;
  return n;
}

}  // namespace zevra::base::sqlite
