// A process of the test's own that holds every lock of a SQLite
// database's write-ahead log index, as a program stuck while it
// checkpoints or recovers the log would hold them, until it is let go.
#pragma once

#include <sys/types.h>

#include <string>

namespace zevra::testsupport {

class WalIndexHolder {
 public:
  // shm is the database's "-shm" file, which must exist.
  explicit WalIndexHolder(const std::string& shm);
  ~WalIndexHolder();
  WalIndexHolder(const WalIndexHolder&) = delete;
  WalIndexHolder& operator=(const WalIndexHolder&) = delete;

  // Whether the locks are held.
  bool held() const { return held_; }
  // Lets the locks go and waits for the holder to end.
  void Release();

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

}  // namespace zevra::testsupport
