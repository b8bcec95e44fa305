#include "internal/pkgbundle/version.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/conftext/conftext.h"

namespace zevra::pkgbundle {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A signed decimal integer; text that is not one is 0, and a number beyond
// the 64-bit range is the nearest limit.
int64_t parseEpoch(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
  }
  // Accumulate towards the sign's own limit so that the most negative value
  // is reachable.
  const int64_t limit = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    if (negative) {
      if (v < (limit + d) / 10) return limit;
      v = v * 10 - d;
    } else {
      if (v > (limit - d) / 10) return limit;
      v = v * 10 + d;
    }
  }
  return v;
}

struct versionParts {
  int64_t epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

versionParts splitVersion(std::string_view version) {
  versionParts p;
  std::string_view rest = conftext::TrimAsciiSpace(version);
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    p.epoch = parseEpoch(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (const size_t hyphen = rest.rfind('-'); hyphen != std::string_view::npos) {
    p.upstream = rest.substr(0, hyphen);
    p.revision = rest.substr(hyphen + 1);
  } else {
    p.upstream = rest;
  }
  return p;
}

// The weight of the character at i in the non-digit stretch: "~" before
// everything, even the end; the end and digits next; then letters; then every
// other character.
int weight(std::string_view s, size_t i) {
  if (i >= s.size() || isDigit(s[i])) return 0;
  const char c = s[i];
  if (c == '~') return -1;
  const int code = static_cast<unsigned char>(c);
  return isLetter(c) ? code : code + 256;
}

int compareFragment(std::string_view x, std::string_view y) {
  size_t i = 0, j = 0;
  auto nonDigit = [](std::string_view s, size_t k) { return k < s.size() && !isDigit(s[k]); };
  while (i < x.size() || j < y.size()) {
    while (nonDigit(x, i) || nonDigit(y, j)) {
      const int wx = weight(x, i), wy = weight(y, j);
      if (wx != wy) return wx < wy ? -1 : 1;
      if (nonDigit(x, i)) ++i;
      if (nonDigit(y, j)) ++j;
    }
    // Numbers of any length compare exactly: without leading zeros, the
    // longer digit run is the larger number, and equal lengths compare as text.
    while (i < x.size() && x[i] == '0') ++i;
    while (j < y.size() && y[j] == '0') ++j;
    const size_t xs = i, ys = j;
    while (i < x.size() && isDigit(x[i])) ++i;
    while (j < y.size() && isDigit(y[j])) ++j;
    const size_t xl = i - xs, yl = j - ys;
    if (xl != yl) return xl < yl ? -1 : 1;
    const int c = x.substr(xs, xl).compare(y.substr(ys, yl));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const versionParts x = splitVersion(a);
  const versionParts y = splitVersion(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (const int c = compareFragment(x.upstream, y.upstream); c != 0) return c;
  return compareFragment(x.revision, y.revision);
}

}  // namespace zevra::pkgbundle
