// The unix file layer with a lighter barrier on the WAL index, and a note of
// where that index is mapped.
//
// Every read transaction in WAL mode puts two barriers between its reads of
// the shared WAL index. The unix layer's barrier is a full memory fence and,
// besides, an enter and a leave of the library's one process-wide mutex of
// that layer, which readers on several cores then pass back and forth on
// every transaction. The barrier is documented as a memory barrier and no
// more: what orders the index between processes as well as threads is the
// fence, which stays. Everything else, the locks on the index included, is
// the unix layer's own: the files are the unix layer's files, opened by it,
// with its methods but these.
#include "internal/base/sqlite/vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace zevra::base::sqlite {
namespace {

// The unix layer, found once.
sqlite3_vfs* unixVfs = nullptr;

// What this layer keeps of a file, after the unix layer's own part.
struct Extra {
  // The first region of the file's WAL index while it is mapped: the
  // header is at its start.
  std::atomic<const volatile uint32_t*> index{nullptr};
};

size_t extraAt() {
  return (static_cast<size_t>(unixVfs->szOsFile) + alignof(Extra) - 1) / alignof(Extra) * alignof(Extra);
}

Extra& extra(sqlite3_file* f) {
  return *std::launder(reinterpret_cast<Extra*>(reinterpret_cast<char*>(f) + extraAt()));
}

// The unix layer hands its files one of a few tables of methods, chosen by
// how the file is locked: each gets a copy of its own here, made once.
constexpr int kTables = 8;
struct Tables {
  std::mutex mu;
  const sqlite3_io_methods* from[kTables] = {};
  sqlite3_io_methods to[kTables] = {};
  std::atomic<int> n{0};

  const sqlite3_io_methods* original(sqlite3_file* f) {
    for (int i = 0, m = n.load(std::memory_order_acquire); i < m; i++) {
      if (f->pMethods == &to[i]) return from[i];
    }
    return nullptr;
  }
  // The copy of m; m itself when m has no shared memory or there is no
  // room left.
  const sqlite3_io_methods* ours(const sqlite3_io_methods* m);
};

Tables& tables() {
  // Never destroyed: a file may be closed while the process ends.
  static Tables* const t = new Tables;
  return *t;
}

void shmBarrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = tables().original(f)->xShmMap(f, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out != nullptr) {
    extra(f).index.store(static_cast<const volatile uint32_t*>(*out), std::memory_order_release);
  }
  return rc;
}

int shmUnmap(sqlite3_file* f, int drop) {
  extra(f).index.store(nullptr, std::memory_order_release);
  return tables().original(f)->xShmUnmap(f, drop);
}

const sqlite3_io_methods* Tables::ours(const sqlite3_io_methods* m) {
  if (m->iVersion < 2 || m->xShmMap == nullptr || m->xShmBarrier == nullptr || m->xShmUnmap == nullptr) return m;
  std::lock_guard<std::mutex> g(mu);
  const int have = n.load(std::memory_order_relaxed);
  for (int i = 0; i < have; i++) {
    if (from[i] == m) return &to[i];
  }
  if (have == kTables) return m;
  from[have] = m;
  to[have] = *m;
  to[have].xShmMap = shmMap;
  to[have].xShmBarrier = shmBarrier;
  to[have].xShmUnmap = shmUnmap;
  n.store(have + 1, std::memory_order_release);
  return &to[have];
}

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  new (reinterpret_cast<char*>(f) + extraAt()) Extra;
  const int rc = unixVfs->xOpen(unixVfs, name, f, flags, out);
  // A file the unix layer failed to open may still carry its methods, for
  // the library to close it with; they stay usable either way.
  if (f->pMethods != nullptr) f->pMethods = tables().ours(f->pMethods);
  return rc;
}

// Where the two copies of the header sit in the index, in 32-bit words.
constexpr size_t kHeaderWords = std::tuple_size_v<WalHeader>;
// The byte of its isInit field: zero while the index is being rebuilt.
constexpr size_t kIsInit = 12;

}  // namespace

const char* Vfs() {
  static const char* const name = []() -> const char* {
    unixVfs = sqlite3_vfs_find("unix");
    if (unixVfs == nullptr) return nullptr;
    // Every other method, and the settings they find in the layer they are
    // called with (pAppData, the longest path), are the unix layer's own;
    // a file is the unix layer's with this layer's part after it.
    static sqlite3_vfs vfs = *unixVfs;
    vfs.zName = "zevra-unix";
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(extraAt() + sizeof(Extra));
    vfs.xOpen = openFile;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

sqlite3_file* MainFile(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK) return nullptr;
  return f;
}

bool ReadWalHeader(sqlite3_file* f, WalHeader& out) {
  if (unixVfs == nullptr || f == nullptr || f->pMethods == nullptr || tables().original(f) == nullptr) return false;
  const volatile uint32_t* index = extra(f).index.load(std::memory_order_acquire);
  if (index == nullptr) return false;
  // As SQLite reads it: a writer writes the second copy, a barrier, then
  // the first; the first, a barrier, then the second read alike is a
  // header no writer was in the middle of.
  WalHeader second;
  for (size_t i = 0; i < kHeaderWords; i++) out[i] = index[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < kHeaderWords; i++) second[i] = index[kHeaderWords + i];
  return out == second && reinterpret_cast<const unsigned char*>(out.data())[kIsInit] != 0;
}

}  // namespace zevra::base::sqlite
