#include "internal/base/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zevra::base::log {

struct Logger::Sink {
  std::mutex mu;
  WriteFunc write;  // empty: discard
  time::Clock* clock = nullptr;
  bool output_locks = false;  // write takes its own lock; mu is not taken
};

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(std::string prefix) : prefix_(std::move(prefix)) {
  // Every logger on standard error shares one sink, so their lines never mix.
  static std::shared_ptr<Sink>* shared = [] {
    auto* s = new std::shared_ptr<Sink>(std::make_shared<Sink>());  // never destroyed: used until exit
    (*s)->write = WriteStderr;
    (*s)->clock = &time::SystemClock();
    return s;
  }();
  sink_ = *shared;
}

Logger::Logger(std::string prefix, WriteFunc write, time::Clock& clock, Locking locking)
    : prefix_(std::move(prefix)), sink_(std::make_shared<Sink>()) {
  sink_->write = std::move(write);
  sink_->clock = &clock;
  sink_->output_locks = locking == Locking::kByOutput;
}

Logger::Logger(std::string prefix, std::shared_ptr<Sink> sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

Logger Logger::Discard() {
  auto sink = std::make_shared<Sink>();
  sink->clock = &time::SystemClock();
  return Logger("", std::move(sink));
}

Logger Logger::WithPrefix(std::string prefix) const { return Logger(std::move(prefix), sink_); }

namespace {

// The "2006/01/02 15:04:05 " of t. Every line of one second in one zone
// has the same text, so each thread keeps the last it made and formats
// again only when the second or the offset changes; a clock that jumps back
// simply misses. The text stays in a plain array so that a line logged from
// a thread's last destructors never reads a cache already destroyed.
std::string_view DateTimePrefix(const time::Time& t) {
  struct Cache {
    bool valid = false;
    int64_t sec = 0;
    int offset = 0;
    size_t len = 0;
    char text[48];  // the longest: a sign, 19 digits of year and 16 bytes more
  };
  thread_local Cache cache;
  const int64_t sec = t.Unix();
  const int offset = t.ZoneOffset();
  if (cache.valid && cache.sec == sec && cache.offset == offset) return {cache.text, cache.len};
  const std::string text = t.Format("2006/01/02 15:04:05 ");
  cache.len = text.copy(cache.text, sizeof cache.text);
  cache.sec = sec;
  cache.offset = offset;
  cache.valid = true;
  return {cache.text, cache.len};
}

}  // namespace

void Logger::Print(std::string_view msg) const {
  if (!sink_->write) return;
  const std::string_view date_time = DateTimePrefix(sink_->clock->Now().Local());
  const bool newline = msg.empty() || msg.back() != '\n';
  const size_t size = date_time.size() + prefix_.size() + msg.size() + (newline ? 1 : 0);
  // The usual line is put together on the stack; a long one in memory of
  // its own.
  char small[512];
  std::string large;
  char* p = small;
  if (size > sizeof small) {
    large.resize(size);
    p = large.data();
  }
  const std::string_view line(p, size);
  for (std::string_view part : {date_time, std::string_view(prefix_), msg}) {
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  if (newline) *p = '\n';
  if (sink_->output_locks) {
    sink_->write(line);
    return;
  }
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->write(line);
}

void Logger::Exit(int code) {
  // Like Go's os.Exit: no destructors run (other threads may still be
  // working), but buffered standard output is not lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zevra::base::log
