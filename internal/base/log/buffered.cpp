#include "internal/base/log/buffered.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fs/file.h"
#include "internal/base/sync/sync.h"

namespace zevra::base::log {

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

BufferedOutput::BufferedOutput(int fd, time::Clock& clock, time::Duration period, bool defer)
    : fd_(fd), clock_(clock), period_(period) {
  if (!defer) Start();
}

void BufferedOutput::Start() {
  std::call_once(started_, [this] { task_ = std::thread([this] { loop(); }); });
}

BufferedOutput::~BufferedOutput() {
  {
    std::lock_guard<std::mutex> lock(wake_->mu);
    wake_->stop = true;
  }
  wake_->cv.notify_all();
  if (task_.joinable()) task_.join();
  Flush();
}

WriteFunc BufferedOutput::Writer() {
  return [this](std::string_view line) { append(line); };
}

void BufferedOutput::append(std::string_view line) {
  shard& s = shards_[sync::ThreadSlot() % kShards];
  std::unique_lock<std::mutex> lock(s.mu);
  s.buf.append(line);
  if (s.buf.size() >= kLimit) writeOut(s, lock);
}

void BufferedOutput::Flush() {
  for (shard& s : shards_) {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.buf.empty()) {
      // Nothing came since the last piece: a shard kept busy keeps its
      // room, a quiet one gives it back.
      std::string().swap(s.buf);
      std::string().swap(s.spare);
      continue;
    }
    writeOut(s, lock);
  }
}

size_t BufferedOutput::Room() {
  size_t room = 0;
  for (shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    room += s.buf.capacity() + s.spare.capacity();
  }
  return room;
}

void BufferedOutput::writeOut(shard& s, std::unique_lock<std::mutex>& lock) {
  if (s.buf.empty()) return;
  std::string out;
  out.swap(s.buf);
  s.buf.swap(s.spare);
  {
    // Taken before the shard's lock is let go, so that its pieces reach
    // the file in the order they were taken; let go before that lock is
    // taken back, so that a writer holding it while it waits here is never
    // waited on in turn.
    std::lock_guard<std::mutex> in_order(write_mu_);
    lock.unlock();
    // A log that cannot be written loses the lines, as a line written
    // straight away would be lost.
    (void)fs::WriteAll(fd_, out, "log");
  }
  lock.lock();
  // Another piece of this shard may have been written meanwhile; the
  // larger room is kept.
  out.clear();
  if (out.capacity() > s.spare.capacity()) s.spare.swap(out);
}

void BufferedOutput::loop() {
  std::shared_ptr<Wake> wake = wake_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake->mu);
      if (wake->stop) return;
      wake->tick = false;
      // The clock's callback must be short: it only wakes this task.
      time::Timer timer = clock_.After(period_, [wake] {
        std::lock_guard<std::mutex> l(wake->mu);
        wake->tick = true;
        wake->cv.notify_all();
      });
      wake->cv.wait(lock, [&] { return wake->tick || wake->stop; });
      timer.Stop();
    }
    Flush();
  }
}

}  // namespace zevra::base::log
