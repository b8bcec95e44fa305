// Watching a directory for changes with inotify. A program that must notice
// when a file is replaced watches the directory rather than the file: a
// durable replace renames a new file over the old one, which a watch on the
// old file would no longer see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

using errors::Result;

// Stop was called ("watch stopped").
extern const errors::Error ErrWatchStopped;

struct WatchEvent {
  enum Op : uint32_t {
    kCreate = 1,   // a file appeared (made, or moved in)
    kWrite = 2,    // a file's content changed (written or closed after writing)
    kRemove = 4,   // a file went (removed, or moved out)
    kRename = 8,   // set with kCreate or kRemove when a move caused it
    kChmod = 16,   // owner, mode or times changed
  };
  std::string name;  // the file's name inside the directory
  uint32_t ops = 0;
  bool Has(Op op) const { return (ops & op) != 0; }
};

class Watcher {
 public:
  // Starts watching dir (its direct entries; not its subdirectories).
  static Result<std::unique_ptr<Watcher>> Open(const std::string& dir);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Blocks until something changed and returns what did, in order. Fails
  // with ErrWatchStopped once Stop was called, and when the kernel dropped
  // events (the caller should then look at the directory afresh) or the
  // directory itself went away, with an error saying so.
  Result<std::vector<WatchEvent>> Next();

  // Wakes a Next blocked in another thread and makes every later Next fail
  // with ErrWatchStopped. Safe from any thread, more than once; a task that
  // ends with its context calls it from context::AfterFunc.
  void Stop();

  const std::string& dir() const { return dir_; }

 private:
  Watcher(std::string dir, int inotify_fd, int stop_fd) : dir_(std::move(dir)), fd_(inotify_fd), stop_fd_(stop_fd) {}
  std::string dir_;
  int fd_;
  int stop_fd_;  // an eventfd, readable once stopped
};

}  // namespace zevra::base::fs
