// The field patterns matched by plain code, each beside the expression it
// stands for.
#include "internal/nftconf/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace zevra::nftconf {
namespace {

// ASSERT_TRUE leaves only this helper, so an expression RE2 can't compile skips its own texts
// while the caller still goes on to the other patterns.
void expectSameAsExpression(const RunPattern& pattern, const std::vector<std::string>& texts) {
  const RE2 re(pattern.Expr());
  ASSERT_TRUE(re.ok()) << pattern.Expr();
  for (const std::string& text : texts) {
    // PartialMatch searches anywhere in the text, so it is the expression's own "^" and "$" that
    // make this a whole-text comparison. EXPECT_EQ carries on after a mismatch, so one run lists
    // every text the two disagree on.
    EXPECT_EQ(pattern.Match(text), RE2::PartialMatch(text, re)) << pattern.Expr() << " on \"" << text << "\"";
  }
}

// The edges of every pattern: empty, each class boundary, each length
// limit and one past it, a separator without its tail, a second one, a
// trailing line feed, bytes beyond ASCII.
std::vector<std::string> edges() {
  // Several entries sit one step past a limit: "12345-123456" has six digits after the dash where
  // portRE takes five, "12345678901" has eleven where uidRE takes ten, and "01" suits portRE but
  // not uidRE, whose first digit can't be zero.
  std::vector<std::string> out = {"",
                                  "a",
                                  "A",
                                  "_",
                                  "0",
                                  "1",
                                  "9",
                                  "z9_",
                                  "a.b@c-d",
                                  "lan0",
                                  "br-lan.10",
                                  "-a",
                                  ".a",
                                  "a\n",
                                  "\na",
                                  "a b",
                                  "a\xc3\xa9",
                                  "\xc3\xa9",
                                  "80",
                                  "65535",
                                  "123456",
                                  "1-2",
                                  "1000-2000",
                                  "1-",
                                  "-1",
                                  "1--2",
                                  "1-2-3",
                                  "12345-12345",
                                  "12345-123456",
                                  "0",
                                  "01",
                                  "10",
                                  "4294967295",
                                  "12345678901",
                                  "192.168.1.0/24",
                                  "192.168.1.1",
                                  "fd00::1/64",
                                  "2001:DB8::a",
                                  "::",
                                  "1.2.3.4/",
                                  "1.2.3.4/1234",
                                  "1.2.3.4/12/3",
                                  "/24",
                                  "1.2.3.4 /24",
                                  "g::1",
                                  "1.2.3.4\n"};
  // The lengths straddle the longest texts allowed: 15 for ifaceRE (1 + 14), 32 for nameRE (1 +
  // 31) and 45 for addrRE before its slash.
  for (size_t n : {14, 15, 16, 31, 32, 33, 44, 45, 46}) {
    // The letter a is also a hex digit, so this probes all three limits: 16 of them fail ifaceRE
    // but pass nameRE, 33 fail that but pass addrRE, and 46 fail there too.
    out.push_back(std::string(n, 'a'));
    out.push_back("a" + std::string(n - 1, '9'));
    out.push_back("_" + std::string(n - 1, '_'));
    out.push_back(std::string(n, '1'));
    // The suffix has its own limit: 45 colons and "/8" match addrRE although the text is 47 long,
    // 46 colons don't.
    out.push_back(std::string(n, ':') + "/8");
  }
  return out;
}

// Random short texts over the characters the patterns care about.
std::vector<std::string> randomTexts() {
  // The last byte starts a two-byte character that nothing here can complete, so it always stands
  // as malformed UTF-8.
  const std::string alphabet = "aZ_09.:@-/fG \n\xc3";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 gen(64);
  std::vector<std::string> out;
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11, enough to pass uidRE's limit of ten; the longer limits are left to
    // edges().
    std::string s(gen() % 12, ' ');
    for (char& c : s) c = alphabet[gen() % alphabet.size()];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(RunPattern, MatchesAsItsExpressionDoes) {
  const Patterns& p = patterns();
  std::vector<std::string> texts = edges();
  std::vector<std::string> random = randomTexts();
  texts.insert(texts.end(), random.begin(), random.end());
  // Pointers avoid copying the patterns into the list. labelRE has no Expr() to compare with and
  // is tested on its own below.
  for (const RunPattern* pattern : {&p.ifaceRE, &p.nameRE, &p.portRE, &p.uidRE, &p.addrRE}) {
    expectSameAsExpression(*pattern, texts);
  }
}

// At most 120 characters and no line break, characters counted as Go
// counts them: each byte that does not start a well-formed character is
// one.
TEST(LabelPattern, CountsCharactersAndRefusesLineBreaks) {
  const std::string e_acute = "\xc3\xa9";
  std::string many_e;
  // This makes 120 characters in 240 bytes, so a matcher that counted bytes would wrongly refuse
  // it.
  for (int i = 0; i < 120; ++i) many_e += e_acute;
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", true},
      {"a label", true},
      {"a\nlabel", false},
      {"a\rlabel", false},
      {"ends in a line feed\n", false},
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {std::string(119, 'a') + "\n", false},
      {std::string(130, 'a') + "\n", false},
      {many_e, true},
      {many_e + "a", false},
      {std::string(119, 'a') + e_acute, true},
      {std::string(120, '\xff'), true},
      {std::string(121, '\xff'), false},
      {std::string(70, 'a') + "\xc3\n" + std::string(70, 'a'), false},
      {"\xc3\n", false},
      {std::string(100, 'a') + "\xe2\x82\xac" + std::string(19, 'a'), true},
      {std::string(100, 'a') + "\xe2\x82\xac" + std::string(20, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(patterns().labelRE.Match(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace zevra::nftconf
