/*
 * Measures and trims text by code points rather than bytes. Both entry points walk the text from
 * the front, and one decoder tells them how far to step. It moves on by at least one byte at every
 * position, so the walks end even on broken UTF-8. No state is kept between calls.
 */
#include "internal/store/records_bits.h"

#include <cstdint>
#include <utility>

namespace zevra::store {

namespace {

// The code point at s[i] and its length, as a UTF-8 decoder that refuses
// overlong forms, surrogates and values beyond U+10FFFF reads it; an
// invalid sequence is one byte of U+FFFD.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  constexpr uint32_t kBad = 0xFFFD;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // The second byte is held tighter after four lead bytes: below 0xA0 after E0 or 0x90 after F0
    // would be overlong, above 0x9F after ED a surrogate, above 0x8F after F4 beyond U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kBad, 1};
  }
  if (i + len > s.size()) return {kBad, 1};
  for (size_t k = 1; k < len; k++) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kBad, 1};
    // For C3 A9, 0x03 shifted by six is 0xC0, and adding 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool isWhite(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += decodeAt(s, i).second;
  return n;
}

std::string trimWhite(std::string_view s) {
  // begin at the end of s means no visible character yet, so text of white space alone gives an
  // empty string.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeAt(s, i);
    if (!isWhite(r)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return std::string();
  return std::string(s.substr(begin, end - begin));
}

}  // namespace zevra::store
