// The line primitive both ends of the install daemon's socket read with.
#include "internal/installer/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zevra::installer {
namespace {

// Every line of text, read in pieces of step bytes, with at most most
// bytes a line; the error that ended the reading is the last entry.
std::vector<std::string> allLines(const std::string& text, size_t step, size_t most) {
  size_t pos = 0;
  LineSource in(
      [&](char* buf, size_t len) -> base::errors::Result<size_t> {
        const size_t n = std::min({step, len, text.size() - pos});
        std::copy_n(text.data() + pos, n, buf);
        pos += n;
        return n;
      },
      4096);
  std::vector<std::string> got;
  for (;;) {
    base::errors::Result<std::string> line = readLine(in, most);
    if (!line.ok()) {
      got.push_back("error: " + line.error().message());
      return got;
    }
    got.push_back(*line);
  }
}

TEST(ReadLine, EndsAndLimits) {
  const std::string eight(8, 'a');
  struct {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a line feed", eight + "\nb\n", {eight, "b", "error: EOF"}},
      {"a carriage return before it", eight + "\r\nb\r\n", {eight, "b", "error: EOF"}},
      {"a carriage return inside", "a\rb\n", {"a\rb", "error: EOF"}},
      {"an unterminated last line", "a\nb", {"a", "b", "error: EOF"}},
      {"an unterminated last line ending in a return", "a\nb\r", {"a", "b", "error: EOF"}},
      {"one byte too long", eight + "a\n", {"error: line too long"}},
      {"one byte too long with a return", eight + "a\r\n", {"error: line too long"}},
      {"too long, no line feed yet", eight + "\r\r", {"error: line too long"}},
      {"too long, unterminated", eight + "aaaa", {"error: line too long"}},
  };
  for (const auto& c : cases) {
    for (const size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      EXPECT_EQ(allLines(c.text, step, eight.size()), c.want) << c.name << ", read " << step << " at a time";
    }
  }
}

}  // namespace
}  // namespace zevra::installer
