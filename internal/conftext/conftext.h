// Small text helpers shared by the configuration writers and readers. They
// follow Go's strings package where the files we read were also read by Go
// tools: white space is Unicode white space, lists split the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}  // namespace zevra::base::json

namespace zevra::conftext {

// One finding of a model's check: the field's path in the stored form (such
// as peers[2].endpoint) and a sentence; as text "field: reason".
struct Problem {
  std::string Field;
  std::string Reason;

  std::string String() const { return Field + ": " + Reason; }
  void JsonFields(base::json::Fields& f);
  bool operator==(const Problem&) const = default;
};

// The error of a model that failed its check: "invalid <what>
// configuration: " and every problem's text, joined by "; ".
base::errors::Error InvalidConfiguration(std::string_view what, const std::vector<Problem>& problems);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing ASCII white space only: blank, \t, \n, \v,
// \f and \r, what C's isspace takes in the C locale. For texts that tools
// written in C read, and for files of the kernel.
std::string_view TrimAsciiSpace(std::string_view s);
// Go's strings.Fields: the words between runs of white space.
std::vector<std::string> Fields(std::string_view s);
// Go's strings.Split with a one-character separator: n separators give n+1
// pieces, so "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Lower-cases ASCII letters only; other bytes are kept.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// True when s holds an ASCII control character, DEL, or Unicode white space.
bool HasControlOrSpace(std::string_view s);
// True when s holds an ASCII control character (a line break or a tab among
// them), DEL or a C1 control: what may not go into one line of a file.
bool HasControl(std::string_view s);

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits,
// nothing else (no blanks, no base prefix); none when the text is not that
// or the number does not fit in 64 bits.
std::optional<int64_t> ParseInt(std::string_view s);

// A hardware address in the form the system stores it: six pairs of
// lower-case hexadecimal digits joined by ":".
bool IsLowerMAC(std::string_view s);

// The time in UTC in RFC 3339 form with whole seconds, e.g.
// 2026-05-01T08:30:00Z: the form of the generated-by lines.
std::string UTCSeconds(std::chrono::system_clock::time_point t);

}  // namespace zevra::conftext
