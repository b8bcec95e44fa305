// SQLite's mutexes, as glibc's adaptive ones.
//
// SQLite takes a connection-shared mutex of the WAL index at the start and
// at the end of every read transaction, holding it for a few instructions or
// across one fcntl, and a process-wide one twice in every barrier on the
// index. With the library's default mutexes, readers on several cores that
// meet there put each other to sleep in the kernel and wake each other
// again; an adaptive mutex spins for a short while first, which is all such
// a short hold needs. Recursive mutexes stay plain recursive ones (glibc
// has no adaptive kind of them).
#include "internal/base/sqlite/mutex.h"

#include <pthread.h>
#include <sqlite3.h>

#include <new>

struct sqlite3_mutex {
  pthread_mutex_t m;
  bool dynamic;
};

namespace zevra::base::sqlite {
namespace {

// SQLITE_MUTEX_STATIC_MAIN to SQLITE_MUTEX_STATIC_VFS3.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kLastStatic = SQLITE_MUTEX_STATIC_VFS3;

void initMutex(sqlite3_mutex& mu, int kind, bool dynamic) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, kind);
  pthread_mutex_init(&mu.m, &attr);
  pthread_mutexattr_destroy(&attr);
  mu.dynamic = dynamic;
}

sqlite3_mutex* statics() {
  // Made once, by whichever thread asks first; never destroyed, since the
  // library may still take one while the process ends.
  static sqlite3_mutex* const all = [] {
    auto* m = new sqlite3_mutex[kLastStatic - kFirstStatic + 1];
    for (int i = 0; i <= kLastStatic - kFirstStatic; i++) initMutex(m[i], PTHREAD_MUTEX_ADAPTIVE_NP, false);
    return m;
  }();
  return all;
}

int mutexInit() {
  (void)statics();
  return SQLITE_OK;
}

int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int type) {
  if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
    auto* mu = new (std::nothrow) sqlite3_mutex;
    if (mu == nullptr) return nullptr;
    initMutex(*mu, type == SQLITE_MUTEX_FAST ? PTHREAD_MUTEX_ADAPTIVE_NP : PTHREAD_MUTEX_RECURSIVE, true);
    return mu;
  }
  if (type < kFirstStatic || type > kLastStatic) return nullptr;
  return &statics()[type - kFirstStatic];
}

void mutexFree(sqlite3_mutex* mu) {
  if (mu == nullptr || !mu->dynamic) return;
  pthread_mutex_destroy(&mu->m);
  delete mu;
}

void mutexEnter(sqlite3_mutex* mu) { pthread_mutex_lock(&mu->m); }

int mutexTry(sqlite3_mutex* mu) { return pthread_mutex_trylock(&mu->m) == 0 ? SQLITE_OK : SQLITE_BUSY; }

void mutexLeave(sqlite3_mutex* mu) { pthread_mutex_unlock(&mu->m); }

// Asked only by a library built with its own assertions on, which cannot
// tell a holder apart with these mutexes: "may hold" and "may not hold".
int mutexHeld(sqlite3_mutex*) { return 1; }
int mutexNotheld(sqlite3_mutex*) { return 1; }

}  // namespace

bool UseAdaptiveMutexes() {
  static const sqlite3_mutex_methods kMethods = {mutexInit,  mutexEnd,   mutexAlloc, mutexFree,   mutexEnter,
                                                 mutexTry,   mutexLeave, mutexHeld,  mutexNotheld};
  return sqlite3_config(SQLITE_CONFIG_MUTEX, &kMethods) == SQLITE_OK;
}

}  // namespace zevra::base::sqlite
