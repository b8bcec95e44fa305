// Log lines gathered in memory and written out in large pieces, for a log
// that is a plain file: there a write per line is a system call per line
// that nobody reads as it comes. Lines reach the file at least once per
// period, when a buffer's worth has gathered, on Flush, and when the
// output is destroyed.
//
// Threads gather into buffers of their own as a rule (a few, shared out by
// thread), so that lines from many cores neither take turns at one lock nor
// share the memory they are copied to; each thread's lines reach the file
// in its order, a piece of one buffer at a time, as a web server's workers
// write theirs.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::log {

// True when fd is open on a regular file (not a terminal, pipe or socket,
// whose reader expects each line as it comes).
bool IsRegularFile(int fd);

class BufferedOutput {
 public:
  // Writes to fd, which stays the caller's and must outlive this. Starts
  // the task that writes once per period of clock's time, unless deferred
  // to Start (a program that confines itself starts no thread before).
  explicit BufferedOutput(int fd, time::Clock& clock = time::SystemClock(), time::Duration period = time::kSecond,
                          bool defer = false);
  ~BufferedOutput();  // stops the task, then writes what is left
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // For a Logger: each line is appended to the buffer, under the buffer's
  // own lock, so the logger needs none (Locking::kByOutput).
  WriteFunc Writer();
  // Writes what has gathered now. A buffer that gathered nothing since the
  // last time gives back its room.
  void Flush();
  // The bytes of room the buffers hold now.
  size_t Room();
  // Starts a deferred task; once only.
  void Start();

 private:
  // Past this many bytes a line writes the buffer out at once.
  static constexpr size_t kLimit = 64 * 1024;

  // One buffer, on cache lines of its own, and the room of the piece last
  // written out, kept to gather into next: a busy thread neither grows a
  // buffer afresh nor gives its memory back for each piece.
  struct alignas(64) shard {
    std::mutex mu;
    std::string buf;
    std::string spare;
  };
  static constexpr size_t kShards = 8;

  void append(std::string_view line);
  void loop();
  // Writes s out, holding its mu through lock; gathering goes on meanwhile.
  void writeOut(shard& s, std::unique_lock<std::mutex>& lock);

  // What wakes the task; shared with the clock's callback, which may still
  // be running when this output has gone.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false;
    bool stop = false;
  };

  const int fd_;
  time::Clock& clock_;
  const time::Duration period_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::array<shard, kShards> shards_;
  // Held while a piece is written, so pieces reach the file in order.
  std::mutex write_mu_;
  std::once_flag started_;
  std::thread task_;
};

}  // namespace zevra::base::log
