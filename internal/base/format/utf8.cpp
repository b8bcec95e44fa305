/*
 * Turns UTF-8 bytes into code points and back. DecodeRune lets the lead byte choose the length,
 * then checks the bytes that follow. ValidUTF8 and RuneCount walk a text with it and rely on it
 * taking at least one byte of any text that is not empty; a size of 0 there would loop forever.
 */
#include "internal/base/format/utf8.h"

namespace zevra::base::format {

Rune DecodeRune(std::string_view s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return {kRuneError, 0};
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // The second byte's range shuts out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  // 0x80 to 0xBF are continuation bytes without a lead; 0xC0 and 0xC1 could only start overlong
  // forms of values below 0x80.
  if (c0 < 0xC2) return {kRuneError, 1};
  if (c0 < 0xE0) {
    if (!cont(1)) return {kRuneError, 1};
    // For C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
    return {((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (c0 < 0xF0) {
    // E0 9F BF would decode to 0x7FF, which fits in two bytes, so E0 needs a second byte of at
    // least 0xA0.
    const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  }
  if (c0 < 0xF5) {
    const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu), 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (IsInvalid(r)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

void AppendRune(std::string* out, uint32_t r) {
  // Must come before the length is chosen: the replacement is then written as three bytes, and the
  // last branch never sees a value that four bytes cannot hold.
  if (r > kMaxRune || (r >= 0xD800 && r < 0xE000)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace zevra::base::format
