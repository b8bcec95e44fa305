// Comparing configuration texts by what they say: the generated files carry
// a comment with the time they were written, and a change of comments alone
// must never rewrite, reload or restart anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zevra::conftext {

// The lines of a configuration text that say something: each line trimmed
// of ASCII white space, blank lines and lines beginning "#" left out, in
// order. Only a whole line is a comment: a "#" later in a line belongs to
// its value (a port after a server's address, a Wi-Fi passphrase).
std::vector<std::string> DirectivesOf(std::string_view text);
// Whether two configuration texts say the same, comments and blank lines
// aside.
bool SameIgnoringComments(std::string_view a, std::string_view b);

}  // namespace zevra::conftext
