// UTF-8 as Go's unicode/utf8 reads and writes it. The texts we check and
// quote were also read by Go tools, so a stray byte, an overlong form, a
// surrogate or anything above U+10FFFF is one invalid character of one
// byte, exactly as Go counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zevra::base::format {

inline constexpr uint32_t kRuneError = 0xFFFD;
inline constexpr uint32_t kMaxRune = 0x10FFFF;

struct Rune {
  uint32_t rune;
  size_t size;  // bytes read
};

// Go's utf8.DecodeRuneInString: the first character of s and its length.
// An invalid sequence gives kRuneError of length 1, the empty text
// kRuneError of length 0; a real U+FFFD is three bytes long.
Rune DecodeRune(std::string_view s);
inline bool IsInvalid(const Rune& r) { return r.rune == kRuneError && r.size == 1; }

// Go's utf8.ValidString.
bool ValidUTF8(std::string_view s);
// Go's utf8.RuneCountInString: an invalid byte counts as one character.
size_t RuneCount(std::string_view s);

// Go's utf8.AppendRune: a surrogate or a value above kMaxRune is written as
// U+FFFD.
void AppendRune(std::string* out, uint32_t r);

}  // namespace zevra::base::format
