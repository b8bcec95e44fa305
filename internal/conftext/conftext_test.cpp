/*
 * Checks the text helpers against literal inputs, most of them edge cases: cut-off UTF-8, embedded
 * zero bytes, numbers one past the 64-bit range. The helpers keep no state, so each test stands
 * alone and order does not matter. Tables of cases print the failing input, since a loop gives the
 * same line number for every row.
 */
#include "internal/conftext/conftext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace zevra::conftext {
namespace {

using std::string;
using std::vector;

TEST(Conftext, TrimAndFieldsLikeGo) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");         // a letter, not a blank
  EXPECT_EQ(TrimSpace(""), "");
  // A cut-off sequence is no blank, and the byte after it stays.
  EXPECT_EQ(TrimSpace("\xe2\x80" "A"), "\xe2\x80" "A");
  // Both ends of the run of Unicode spaces from U+2000 to U+200A, to catch a range that is off by
  // one.
  EXPECT_EQ(TrimSpace("\xe2\x80\x80x\xe2\x80\x8a"), "x");  // U+2000 and U+200A
  EXPECT_EQ(Fields("  iface\teth0  inet\r"), (vector<string>{"iface", "eth0", "inet"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Conftext, TrimAsciiSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\n1.0-1\n", "1.0-1"},
      {"a b", "a b"},
      {" a \t b ", "a \t b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is no ASCII blank
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  // PrintToString escapes line breaks and zero bytes, so a failing row can be told from its
  // message.
  for (const Case& c : cases) EXPECT_EQ(TrimAsciiSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Conftext, SplitJoin) {
  EXPECT_EQ(Split("", '\n'), (vector<string>{""}));
  EXPECT_EQ(Split("a\n", '\n'), (vector<string>{"a", ""}));
  EXPECT_EQ(Split("a,,b", ','), (vector<string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ", "), "");
}

TEST(Conftext, CaseAndControls) {
  EXPECT_EQ(AsciiLower("Home.ARPA"), "home.arpa");
  EXPECT_TRUE(EqualFoldAscii("AA:bb", "aa:BB"));
  EXPECT_FALSE(EqualFoldAscii("aa", "aab"));
  // The bytes c2 85 are U+0085, a C1 control that Unicode also counts as white space.
  for (const char* bad : {"a\nb", "a b", "a\tb", "a\x7f", "a\xc2\x85", "\r"}) {
    EXPECT_TRUE(HasControlOrSpace(bad)) << bad;
  }
  EXPECT_FALSE(HasControlOrSpace("vpn.example.org:51820"));
  EXPECT_FALSE(HasControlOrSpace("caf\xc3\xa9"));
}

TEST(Conftext, ParseIntLikeGo) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The lowest value has a magnitude one larger than the highest, so it fails in a parser that
  // builds a positive int64 first and negates it afterwards.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+17", 17},
      {"007", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Conftext, IsLowerMAC) {
  EXPECT_TRUE(IsLowerMAC("aa:bb:cc:00:11:9f"));
  // The last two texts have the right length of 17 but colons in the wrong places, so checking
  // length and characters alone is not enough.
  for (const char* bad : {"", "AA:bb:cc:00:11:9f", "aa:bb:cc:00:11:9g", "aa-bb-cc-00-11-9f", "aa:bb:cc:00:11:9f\n",
                          "aa:bb:cc:00:11", "aa:bb:cc:00:11:9f:00", "aabb:cc:00:11:9f:", "a:bb:cc:00:11:9ff"}) {
    EXPECT_FALSE(IsLowerMAC(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Conftext, UTCSeconds) {
  using namespace std::chrono;
  // The 999 milliseconds must be cut off; rounding would give 08:30:01.
  auto t = sys_days{year{2026} / 5 / 1} + hours{8} + minutes{30} + milliseconds{999};
  EXPECT_EQ(UTCSeconds(t), "2026-05-01T08:30:00Z");
}

}  // namespace
}  // namespace zevra::conftext
