/*
 * Reduces texts to their meaningful lines, so that two of them can be compared without their
 * comments.
 */
#include "internal/conftext/directives.h"

#include "internal/conftext/conftext.h"

namespace zevra::conftext {

std::vector<std::string> DirectivesOf(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t nl = text.find('\n');
    // Without a line break nl is npos, and substr then takes the whole rest.
    std::string_view line = TrimAsciiSpace(text.substr(0, nl));
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool SameIgnoringComments(std::string_view a, std::string_view b) { return DirectivesOf(a) == DirectivesOf(b); }

}  // namespace zevra::conftext
