/*
 * Checks the decoder and encoder at the edges of each encoded length. The decoding table sets the
 * first and last accepted values against inputs just outside them, the second table checks whole
 * texts, and the last test encodes values and decodes them again. Invalid input must always cost
 * exactly one byte, as the counts depend on it.
 */
#include "internal/base/format/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zevra::base::format {
namespace {

TEST(UTF8, DecodeRuneLikeGo) {
  struct Case {
    std::string in;
    uint32_t rune;
    size_t size;
  };
  // Neighbouring rows mark the limits: E0 A0 80 is the smallest three-byte value while E0 9F BF is
  // overlong, and F4 8F BF BF is the last code point while F4 90 80 80 lies past it.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xe9, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},  // a real U+FFFD
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      // Invalid: each is one byte of kRuneError.
      {"\x80", kRuneError, 1},        // stray continuation byte
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},    // overlong NUL
      {"\xc1\xbf", kRuneError, 1},
      {"\xc3", kRuneError, 1},        // cut short
      {"\xc3x", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xe2\x80", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    // Code point and size are both needed here: a real U+FFFD has size 3 and the empty text size
    // 0, and neither counts as invalid.
    EXPECT_EQ(IsInvalid(r), c.rune == kRuneError && c.size == 1) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, ValidAndCount) {
  struct Case {
    std::string in;
    bool valid;
    size_t count;
  };
  // In E2 80 followed by x, the lead fails and costs one byte, then 80 fails alone, then x is
  // read: three characters.
  const Case cases[] = {
      {"", true, 0},
      {"plain", true, 5},
      {"Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x93\xb6", true, 8},
      {"ab\x80", false, 3},
      {"\xed\xa0\x80", false, 3},  // a surrogate is three invalid bytes
      {"\xe2\x80x", false, 3},
      {"\xf0\x9f\x93", false, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.count) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, AppendRune) {
  struct Case {
    uint32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {'a', "a"},
      {0xe9, "\xc3\xa9"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x1f4f6, "\xf0\x9f\x93\xb6"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},  // surrogates and values past the last one become U+FFFD
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Starting from a text that is not empty shows that AppendRune adds to it and does not
    // overwrite it.
    std::string out = "x";
    AppendRune(&out, c.rune);
    EXPECT_EQ(out, "x" + c.want) << c.rune;
    // Replaced values cannot make the round trip: 0xD800 would come back as 0xFFFD.
    if (c.want != "\xef\xbf\xbd") {
      const Rune back = DecodeRune(c.want);
      EXPECT_EQ(back.rune, c.rune);
      EXPECT_EQ(back.size, c.want.size());
    }
  }
}

}  // namespace
}  // namespace zevra::base::format
