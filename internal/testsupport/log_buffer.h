// A logger whose lines a test reads back, from any task.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log/log.h"

namespace zevra::testsupport {

class LogBuffer {
 public:
  // The returned logger calls back into this object, so the buffer must outlive it and every copy
  // of it.
  base::log::Logger Logger() {
    return base::log::Logger("brokerd: ", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(line);
    });
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Searches the copy that Text takes; locking mu_ here as well would deadlock, as a std::mutex
  // cannot be taken twice by one thread.
  bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zevra::testsupport
