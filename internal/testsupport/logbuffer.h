// The lines a logger wrote, kept for the test that reads them back from any
// task.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log/log.h"

namespace zevra::testsupport {

class LogBuffer {
 public:
  // A logger with the broker's prefix that writes into this buffer.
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
  bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }
  // How often s was written.
  int Count(std::string_view s) const {
    const std::string t = Text();
    int n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) n++;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zevra::testsupport
