#include "internal/pkgbundle/version.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"

namespace zevra::pkgbundle {
namespace {

struct Pair {
  const char* a;
  const char* b;
  int want;  // CompareVersions(a, b)
};

// Pairs dpkg accepts; each is checked against dpkg itself below.
const Pair kDpkgPairs[] = {
    // Plain numbers and dots.
    {"1.179.0", "1.180.0", -1},
    {"1.179.0", "1.179.0", 0},
    {"1.10", "1.9", 1},
    {"1.0", "1.00", 0},
    {"01", "1", 0},
    {"1.0", "1.0.0", -1},
    {"1.2.3", "1.2.10", -1},
    {"2", "10", -1},
    {"0", "00", 0},
    {"1.0", "1..0", -1},
    {"1..0", "1.0.0", 1},
    {"1.0.", "1.0", 1},
    {"1.01", "1.1", 0},
    {"1.001.0", "1.1.0", 0},
    {"10.0", "9.99", 1},
    {"1.2", "1.2.0.0.0", -1},
    {"007", "7", 0},
    {"99999999999999999999", "100000000000000000000", -1},
    {"1.99999999999999999999", "1.99999999999999999998", 1},
    {"123456789012345678901234567890", "123456789012345678901234567890", 0},
    // Tildes: before everything, even the end of the text.
    {"1.0~rc1", "1.0", -1},
    {"1.0~rc1", "1.0~rc2", -1},
    {"1.0~~", "1.0~", -1},
    {"1.0~", "1.0", -1},
    {"1.0~~a", "1.0~", -1},
    {"1.0~rc1", "1.0~beta", 1},
    {"1.0~", "1.0~0", 0},
    {"2.0~rc1", "1.9", 1},
    {"1~", "1", -1},
    {"1.0~rc1-1", "1.0-1", -1},
    // Letters sort after the end, before other characters.
    {"1.0", "1.0a", -1},
    {"1.0a", "1.0+", -1},
    {"1.0a", "1.0b", -1},
    {"1.0A", "1.0a", -1},
    {"1.0Z", "1.0a", -1},
    {"1.0z", "1.0.", -1},
    {"1.0+", "1.0.", -1},
    {"1.0+b1", "1.0", 1},
    {"1.0+dfsg", "1.0+b1", 1},
    {"1.0a1", "1.0a", 1},
    {"1.0a", "1.0.1", -1},
    {"1.0.a", "1.0.1", 1},
    {"1a", "1.0", -1},
    {"1.0ab", "1.0b", -1},
    {"1+1", "1.1", -1},
    // Epochs.
    {"2:1.0", "1:9.9", 1},
    {"0:1.0", "1.0", 0},
    {"1:1.0", "9.9", 1},
    {"1:1.0", "01:1.0", 0},
    {"10:1.0", "9:1.0", 1},
    {"1:1.0-1", "1:1.0-2", -1},
    {"1:2:3", "1:2:4", -1},
    {"1:2-3:4", "1:2-3:4", 0},
    // Revisions.
    {"1.0-2", "1.0-1", 1},
    {"1.0-1", "1.0", 1},
    {"1.0-0", "1.0", 0},
    {"1.0-10", "1.0-9", 1},
    {"1.0-1a", "1.0-1", 1},
    {"1.0-1~bpo1", "1.0-1", -1},
    {"1.0-1+deb12u1", "1.0-1", 1},
    {"1.0-a-1", "1.0-a-2", -1},
    {"1.0-rc-1", "1.0-1", 1},   // revision is "1" in both; upstream "1.0-rc" > "1.0"
    {"1.0-1-1", "1.0-1", 1},
    {"1.0-2-1", "1.0-10", 1},  // the last hyphen starts the revision
    {"2.30-1", "2.4-1", 1},
    {"1.0-1.1", "1.0-1", 1},
    // Empty parts and white space around a version.
    {"", "1.0", -1},
    {"0", "0.0", -1},
    {"0:0", "0", 0},
    {"1.0--1", "1.0-1", 1},  // upstream "1.0-"
    {"1.0-.1", "1.0-1", 1},
    {"1.0-~", "1.0", -1},
    {" 1.0 ", "1.0", 0},
    {"\t1.0-1 ", "1.0-1", 0},
};

// What dpkg --compare-versions says of a and b: -1, 0 or 1, or 2 when it
// refuses. The argument list goes straight to dpkg, no shell.
int Dpkg(const std::string& a, const char* op, const std::string& b) {
  base::exec::Command cmd;
  cmd.argv = {"dpkg", "--compare-versions", a, op, b};
  cmd.stdout_to = base::exec::Stream::kDiscard;
  cmd.stderr_to = base::exec::Stream::kDiscard;
  auto out = base::exec::Run(base::context::Background(), cmd);
  if (!out.ok() || !out->exit.Exited()) return -100;
  return out->exit.code;
}

int DpkgOrder(const std::string& a, const std::string& b) {
  const int lt = Dpkg(a, "lt", b);
  const int eq = Dpkg(a, "eq", b);
  if (lt == 0 && eq == 1) return -1;
  if (lt == 1 && eq == 0) return 0;
  if (lt == 1 && eq == 1) return 1;
  return 2;
}

TEST(CompareVersions, Table) {
  for (const Pair& p : kDpkgPairs) {
    SCOPED_TRACE(testing::Message() << '"' << p.a << "\" vs \"" << p.b << '"');
    EXPECT_EQ(CompareVersions(p.a, p.b), p.want);
    EXPECT_EQ(CompareVersions(p.b, p.a), -p.want);
  }
}

// The table is dpkg's order, as the dpkg on this machine reports it.
TEST(CompareVersions, AgreesWithDpkg) {
  if (Dpkg("1", "eq", "1") != 0) GTEST_SKIP() << "dpkg is not available";
  for (const Pair& p : kDpkgPairs) {
    SCOPED_TRACE(testing::Message() << '"' << p.a << "\" vs \"" << p.b << '"');
    EXPECT_EQ(DpkgOrder(p.a, p.b), p.want);
  }
}

// Versions dpkg refuses still get an answer here.
TEST(CompareVersions, VersionsDpkgRefuses) {
  const Pair kPairs[] = {
      // dpkg's command line takes an empty version as older than any; as a
      // version text it is an empty upstream part like any other.
      {"", "0", 0},
      {"", "~", 1},
      // dpkg trims only blanks; line ends are white space here too.
      {"1.0-1\n", "1.0-1", 0},
      {"\r\n1.0\r\n", "1.0", 0},
      {"1.0-", "1.0", 0},     // empty revision
      {"1.0-", "1.0-0", 0},
      {":1.0", "1.0", 0},     // empty epoch counts as 0
      {"x:1.0", "1.0", 0},    // epoch that is not a number
      {"1x:2.0", "1.0", 1},   // ... so upstream decides
      {"-1:9.0", "1.0", -1},  // signed epoch
      {"+1:1.0", "1:1.0", 0},
      {"99999999999999999999:1.0", "9223372036854775807:1.0", 0},   // clamped to the limit
      {"99999999999999999999:1.0", "9223372036854775807:2.0", -1},
      {"-99999999999999999999:1.0", "-9223372036854775808:1.0", 0},
      {"-9223372036854775808:1.0", "-9223372036854775807:1.0", -1},
      {"9223372036854775806:1", "9223372036854775807:1", -1},
      {"1.0 a", "1.0 b", -1},  // characters dpkg would not accept still weigh
      {"1.0\xc3\xa9", "1.0z", 1},
  };
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(testing::Message() << '"' << p.a << "\" vs \"" << p.b << '"');
    EXPECT_EQ(CompareVersions(p.a, p.b), p.want);
    EXPECT_EQ(CompareVersions(p.b, p.a), -p.want);
  }
}

}  // namespace
}  // namespace zevra::pkgbundle
