// Small pieces the files of this machine's own records share: names that
// people type, measured in code points and trimmed of Unicode white space
// as the web page's code does, and times kept as Unix seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/time/time.h"

namespace zevra::store {

// The number of code points; a byte that does not start a valid UTF-8
// sequence counts as one.
size_t codePoints(std::string_view s);

// The text without Unicode white space (blanks, tabs, line ends, no-break
// and ideographic spaces, ...) at either end.
std::string trimWhite(std::string_view s);

// A stored time in UTC, where 0 stands for never: the zero time.
inline base::time::Time utcOrZero(int64_t sec) {
  return sec == 0 ? base::time::Time() : base::time::Unix(sec).UTC();
}

}  // namespace zevra::store
