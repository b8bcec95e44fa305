/*
 * Pins down the exact text the formatter gives. The table tests hold finished results beside
 * wanted texts, so the calls run while the table is built and the loops only compare. Quoting is
 * checked both directly and through %q, which must agree. The error test looks at two separate
 * things: the message, and whether the cause can still be found through the returned error.
 */
#include "internal/base/format/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zevra::base::format {
namespace {

// Takes the HasString branch of MakeArg, which calls String() and treats the result as a string
// argument. The trait probes a const T&, so String() has to stay const to be found.
struct Dur {
  std::string String() const { return "1m5s"; }
};

// Expected texts are what Go's fmt.Sprintf prints for the same call.
TEST(Format, GoCases) {
  // Both sides are finished strings by the time they are compared, so a failure shows the two
  // texts but not the format that made them.
  struct Case {
    std::string got, want;
  };
  // Some rows worth tracing: %08.2f of -1.5 puts the sign first and fills with zeros behind it,
  // giving the eight characters -0001.50. %-8.1f of 1.25 gives 1.2, as 1.25 is exactly halfway in
  // binary and the tie goes to the even digit. Widths and precisions count characters, not bytes:
  // a stray 0xff and a two-byte é are two characters, so %5s puts three blanks before them.
  const Case cases[] = {
      {Format("listen on %s: %d", "127.0.0.1:80", 3), "listen on 127.0.0.1:80: 3"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%+d %x %X %#x %o %b", 5, 255, 255, 255, 8, 5), "+5 ff FF 0xff 10 101"},
      {Format("%x", -255), "-ff"},
      {Format("%.2f|%8.3f|%-8.1f|%08.2f", 3.14159, 2.5, 1.25, -1.5), "3.14|   2.500|1.2     |-0001.50"},
      {Format("%v %v %v %v", 1.0, 0.5, 1e6, 123456789.0), "1 0.5 1e+06 1.23456789e+08"},
      {Format("%v %v %v", 100000.0, 1e-5, 0.0001), "100000 1e-05 0.0001"},
      {Format("%g %e", 1e21, 1234.5678), "1e+21 1.234568e+03"},
      {Format("%v %t", true, false), "true false"},
      {Format("%s", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%v", std::vector<std::string>{}), "[]"},
      {Format("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Format("%T %T %T %T", "s", 1, 2.0, std::vector<std::string>{}), "string int float64 []string"},
      {Format("100%%"), "100%"},
      {Format("%6s|%-6s|%.2s", "ab", "ab", "abc"), "    ab|ab    |ab"},
      {Format("%3s|%.1s", "é", "éa"), "  é|é"},
      {Format("%x %X % x", "hi", "hi", "hi"), "6869 6869 68 69"},
      {Format("%v", Dur{}), "1m5s"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("%s", "a", 5), "a%!(EXTRA int=5)"},
      {Format("%*d", 4, 7), "   7"},
      {Format("%c%c", 65, 0x00e9), "Aé"},
      {Format("%q", 'x' + 0), "'x'"},
      // A surrogate is no character: Go writes U+FFFD for it.
      {Format("%c|%q", 0xd800, 0xdfff), "\xef\xbf\xbd|'\xef\xbf\xbd'"},
      {Format("%.2s|%5s", "\xc3\xa9\xffz", "\xff\xc3\xa9"), "\xc3\xa9\xff|   \xff\xc3\xa9"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%v", errors::Error()), "<nil>"},
      {Format("%s", errors::Error()), "%!s(<nil>)"},
      {Format("%v", errors::New("boom")), "boom"},
      {Format("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Format("%%d %"), "%d %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Go's strconv.Quote.
TEST(Format, QuoteLikeGo) {
  // The input is a std::string so that it can carry a NUL byte; that row gives its length of 5,
  // since a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\r\a\b\f\v", "\"line\\nfeed\\ttab\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f\x1b", "\"\\x7f\\x1b\""},
      {"caf\xc3\xa9", "\"café\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"😀", "\"😀\""},
      {"", "\"\""},
  };
  // Each input goes through Quote itself and through the %q verb, so the two cannot drift apart
  // unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_EQ(Format("%q", c.in), c.want);
  }
}

// The first input starts with all six bytes IsSpace accepts and has a blank between its letters,
// which must stay. The all-blank and the empty input must both end as an empty text.
TEST(Format, TrimSpaceTakesAsciiWhiteSpaceFromBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // not Unicode's spaces
}

// The same cause is passed under %w and under %v: the texts come out alike, so only errors::Is can
// tell wrapping from printing.
TEST(Format, ErrorfWrapsTheW) {
  errors::Error base = errors::New("connection refused");
  errors::Error e = Errorf("dial %s: %w", "/run/x.sock", base);
  EXPECT_EQ(e.message(), "dial /run/x.sock: connection refused");
  EXPECT_TRUE(errors::Is(e, base));
  // %v prints the text but does not wrap.
  errors::Error v = Errorf("dial: %v", base);
  EXPECT_EQ(v.message(), "dial: connection refused");
  EXPECT_FALSE(errors::Is(v, base));
  // A nil error under %w is written as Go writes it and wraps nothing.
  errors::Error n = Errorf("x: %w", errors::Error());
  EXPECT_EQ(n.message(), "x: %!w(<nil>)");
  // Even with no cause to wrap, Errorf gives a real error, not a nil one.
  EXPECT_FALSE(n.ok());
}

}  // namespace
}  // namespace zevra::base::format
