// A logger whose lines a test can look at.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log/log.h"

namespace zevra::netmod {

struct Log {
  std::mutex mu;
  std::string text;
  base::log::Logger logger() {
    return base::log::Logger("", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      text += std::string(line);
    });
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    return text.find(s) != std::string::npos;
  }
};

}  // namespace zevra::netmod
