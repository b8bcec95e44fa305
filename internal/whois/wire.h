// The lines of the who-is exchange, shared by both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/json/json.h"

namespace zevra::whois::wire {

// A line may hold 64 KiB with its newline.
inline constexpr size_t kMaxLine = 64 * 1024 - 1;

// {"pid": n}: which child runs as this process?
struct request {
  int32_t pid = 0;
  void JsonFields(base::json::Fields& f) { f("pid", pid); }
};

// {"child": name}: that child's name, or empty.
struct reply {
  std::string child;
  void JsonFields(base::json::Fields& f) { f("child", child); }
};

}  // namespace zevra::whois::wire
