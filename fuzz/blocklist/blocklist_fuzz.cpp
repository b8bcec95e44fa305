// Arbitrary text as a published blocklist (a hosts file or one name a
// line): nothing may crash; the names read are valid, lower case, each once
// and in order, and read back as themselves from a list of one a line; and
// the resolver file written from them, under a list name of the same text,
// holds its two comment lines and one address line for each name, nothing
// else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/blocklist/blocklist.h"

namespace {

namespace blocklist = zevra::blocklist;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) Fail("the resolver file does not end its last line", std::string(text));
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = blocklist::Parse(text);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (!blocklist::ValidName(n)) Fail("a name read is not valid", n);
    if (std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) Fail("a name in capitals", n);
    if (i > 0 && !(names[i - 1] < n)) Fail("names out of order or twice", names[i - 1] + " " + n);
  }
  std::string plain;
  for (const auto& n : names) plain += n + "\n";
  if (blocklist::Parse(plain) != names) Fail("the names do not read back as themselves", plain);

  // The list's name is the household's text: whatever it holds, it adds
  // no line of its own.
  const std::vector<std::string> lines = Lines(blocklist::Render(text.substr(0, 80), names));
  if (lines.size() != names.size() + 2) Fail("the resolver file has other lines", std::to_string(lines.size()));
  if (lines[0].rfind("# ", 0) != 0 || lines[1].rfind("# ", 0) != 0) Fail("no comment lines", lines[0]);
  for (size_t i = 0; i < names.size(); ++i) {
    if (lines[i + 2] != "address=/" + names[i] + "/") Fail("an address line is not its name's", lines[i + 2]);
  }
  return 0;
}
