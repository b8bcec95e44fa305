#include "internal/base/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zevra::base::log {

struct Logger::Sink {
  std::mutex mu;
  WriteFunc write;  // empty: discard
  time::Clock* clock = nullptr;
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

Logger::Logger(std::string prefix, WriteFunc write, time::Clock& clock)
    : prefix_(std::move(prefix)), sink_(std::make_shared<Sink>()) {
  sink_->write = std::move(write);
  sink_->clock = &clock;
}

Logger::Logger(std::string prefix, std::shared_ptr<Sink> sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

Logger Logger::Discard() {
  auto sink = std::make_shared<Sink>();
  sink->clock = &time::SystemClock();
  return Logger("", std::move(sink));
}

Logger Logger::WithPrefix(std::string prefix) const { return Logger(std::move(prefix), sink_); }

void Logger::Print(std::string_view msg) const {
  if (!sink_->write) return;
  std::string line = sink_->clock->Now().Local().Format("2006/01/02 15:04:05 ");
  line += prefix_;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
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
