// Feeds arbitrary bytes, in arbitrary read sizes, to the line reader and
// checks what it promises: no line longer than the limit, no line feed in
// a line, and the lines plus their terminators put back together give the
// input up to where reading stopped.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/base/fs/line_reader.h"

using zevra::base::errors::Result;
using zevra::base::fs::LineOptions;
using zevra::base::fs::LineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t max_line = data[0];
  LineOptions opts;
  opts.strip_cr = (data[1] & 1) != 0;
  opts.allow_unterminated = (data[1] & 2) != 0;
  const size_t step = (data[2] % 16) + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

  size_t pos = 0;
  LineReader r(
      [&](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min({step, len, input.size() - pos});
        std::copy_n(input.data() + pos, n, buf);
        pos += n;
        return n;
      },
      max_line, opts);

  std::string rebuilt;
  for (;;) {
    Result<std::string> line = r.ReadLine();
    if (!line.ok()) break;
    if (line->size() > max_line) std::abort();
    if (line->find('\n') != std::string::npos) std::abort();
    rebuilt += *line;
    // Put back what the reader took away: the line feed, and a carriage
    // return before it when those are dropped.
    size_t at = rebuilt.size();
    if (at < input.size() && opts.strip_cr && input[at] == '\r') rebuilt += '\r';
    at = rebuilt.size();
    if (at < input.size()) {
      if (input[at] != '\n') std::abort();
      rebuilt += '\n';
    }
  }
  if (input.compare(0, rebuilt.size(), rebuilt) != 0) std::abort();
  return 0;
}
