#include "internal/conftext/conftext.h"

#include <gtest/gtest.h>

namespace zevra::conftext {
namespace {

using std::string;
using std::vector;

TEST(Conftext, TrimAndFieldsLikeGo) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");         // a letter, not a blank
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(Fields("  iface\teth0  inet\r"), (vector<string>{"iface", "eth0", "inet"}));
  EXPECT_TRUE(Fields(" \t ").empty());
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
  for (const char* bad : {"a\nb", "a b", "a\tb", "a\x7f", "a\xc2\x85", "\r"}) {
    EXPECT_TRUE(HasControlOrSpace(bad)) << bad;
  }
  EXPECT_FALSE(HasControlOrSpace("vpn.example.org:51820"));
  EXPECT_FALSE(HasControlOrSpace("caf\xc3\xa9"));
}

TEST(Conftext, UTCSeconds) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 5 / 1} + hours{8} + minutes{30} + milliseconds{999};
  EXPECT_EQ(UTCSeconds(t), "2026-05-01T08:30:00Z");
}

}  // namespace
}  // namespace zevra::conftext
