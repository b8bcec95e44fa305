// Logging as every program here does it: one line per event on standard
// error, "2006/01/02 15:04:05 " in local time, then the program's prefix
// ("zevra-api: ", "dns: "), then the message.
//
// Loggers are cheap to copy; copies and loggers made WithPrefix share their
// output, and each line reaches it whole, in one write, even when threads
// log at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"
#include "internal/base/time/clock.h"

namespace zevra::base::log {

using errors::Error;

// Where lines go: called with one whole line, newline included, never from
// two threads at once, unless the output takes a lock of its own.
using WriteFunc = std::function<void(std::string_view line)>;

// Who keeps two lines from reaching an output at once: the logger, or the
// output itself, whose lock is then the only one a line takes.
enum class Locking { kByLogger, kByOutput };

// Writes text to standard error in as few writes as the kernel allows
// (one for a line), going on after a signal interrupts it.
void WriteStderr(std::string_view text);

class Logger {
 public:
  // Standard error, with the system clock.
  explicit Logger(std::string prefix = "");
  // Another output (a test's buffer) and clock. The clock must outlive the
  // logger.
  Logger(std::string prefix, WriteFunc write, time::Clock& clock = time::SystemClock(),
         Locking locking = Locking::kByLogger);

  // A logger that drops everything.
  static Logger Discard();

  // The same output with another prefix.
  Logger WithPrefix(std::string prefix) const;
  const std::string& prefix() const { return prefix_; }

  // Writes one line; a newline is added unless msg ends with one.
  void Print(std::string_view msg) const;

  template <class... Args>
  void Printf(std::string_view fmt, const Args&... args) const {
    Print(format::Format(fmt, args...));
  }

  // A line that needs an operator's attention: "WARNING: " and the message.
  template <class... Args>
  void Warnf(std::string_view fmt, const Args&... args) const {
    Print("WARNING: " + format::Format(fmt, args...));
  }

  // Writes the line, then ends the program with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view fmt, const Args&... args) const {
    Print(format::Format(fmt, args...));
    Exit(1);
  }

  // A failed start-up: "fatal: " and the error, then status 1.
  [[noreturn]] void Fatal(const Error& err) const { Fatalf("fatal: %v", err); }

 private:
  struct Sink;
  Logger(std::string prefix, std::shared_ptr<Sink> sink);
  [[noreturn]] static void Exit(int code);

  std::string prefix_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zevra::base::log
