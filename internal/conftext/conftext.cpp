/*
 * Provides small text tools for configuration values: trimming, splitting, joining, case folding,
 * integer and MAC checks, and UTC time text. TrimSpace, Fields and HasControlOrSpace rest on
 * SpaceAt, which recognises white space straight from UTF-8 bytes, so they agree on what a blank
 * is. Functions returning a string_view hand back part of the caller's text, which must outlive
 * the result. InvalidConfiguration gathers a list of problems into one error.
 */
#include "internal/conftext/conftext.h"

#include <charconv>
#include <ctime>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"

namespace zevra::conftext {
namespace {

// Length of the white-space character starting s[0], or 0. Besides ASCII
// blanks, Go counts U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    auto d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  auto d = static_cast<unsigned char>(s[1]);
  auto e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s.back(), or 0.
size_t SpaceBefore(std::string_view s) {
  // Tries the shortest length first and accepts only an exact fit. For U+3000 (E3 80 80), the
  // tails 80 and 80 80 match nothing and the third try gives 3.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

void Problem::JsonFields(base::json::Fields& f) {
  f("field", Field);
  f("reason", Reason);
}

base::errors::Error InvalidConfiguration(std::string_view what, const std::vector<Problem>& problems) {
  std::vector<std::string> texts;
  for (const auto& p : problems) texts.push_back(p.String());
  return base::errors::New(base::format::Format("invalid %s configuration: %s", what, Join(texts, "; ")));
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kAsciiSpace);
  // An empty view at the end of s rather than a default one, so it still points into the caller's
  // text.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  while (!s.empty()) {
    if (size_t n = SpaceAt(s)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
      s.remove_prefix(n);
      continue;
    }
    word += s[0];
    s.remove_prefix(1);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  // Empty parts are kept: "a,,b" split at a comma gives three parts, and text without sep gives
  // one, even when it is empty.
  std::vector<std::string> out;
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

namespace {

bool hasControl(std::string_view s, bool space_too) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // A tab or line feed counts as control with either setting; space_too adds the plain blank and
    // the wider white space of SpaceAt.
    if (c < 0x20 || c == 0x7F || (space_too && SpaceAt(s.substr(i)) != 0)) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      return true;  // the C1 controls U+0080..U+009F
    }
  }
  return false;
}

}  // namespace

bool HasControlOrSpace(std::string_view s) { return hasControl(s, true); }

bool HasControl(std::string_view s) { return hasControl(s, false); }

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only digits may follow the sign.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  // from_chars stops at the first other character, so end is compared to refuse "12x"; a number
  // beyond 64 bits is reported in ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  // Negates while unsigned, so that 2^63 wraps to itself and becomes INT64_MIN without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool IsLowerMAC(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Positions 2, 5, 8, 11 and 14 hold the colons between six pairs of digits.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds down also before 1970: half a second before the epoch becomes
  // 1969-12-31T23:59:59Z.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::format::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zevra::conftext
