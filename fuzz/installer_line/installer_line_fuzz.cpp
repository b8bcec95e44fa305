// Arbitrary bytes, in arbitrary read sizes and with an arbitrary longest
// line, through the install daemon's line reader: no line is longer than
// the limit or holds a line feed, and the lines with their ends put back
// ("\n", or "\r\n" where the input has it) give the input up to where
// reading stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/installer/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t most = data[0];
  const size_t chunk = (data[1] % 64) + 1;
  const size_t step = (data[2] % 16) + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

  size_t pos = 0;
  zevra::installer::LineSource in(
      [&](char* buf, size_t len) -> zevra::base::errors::Result<size_t> {
        const size_t n = std::min({step, len, input.size() - pos});
        std::copy_n(input.data() + pos, n, buf);
        pos += n;
        return n;
      },
      chunk);
  std::string rebuilt;
  for (;;) {
    zevra::base::errors::Result<std::string> line = zevra::installer::readLine(in, most);
    if (!line.ok()) break;
    if (line->size() > most || line->find('\n') != std::string::npos) std::abort();
    rebuilt += *line;
    if (rebuilt.size() < input.size() && input[rebuilt.size()] == '\r') rebuilt += '\r';
    if (rebuilt.size() < input.size()) {
      if (input[rebuilt.size()] != '\n') std::abort();
      rebuilt += '\n';
    }
  }
  if (input.compare(0, rebuilt.size(), rebuilt) != 0) std::abort();
  return 0;
}
