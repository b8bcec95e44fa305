/*
 * Checks the command-line parser by feeding it argument lists and comparing stored values,
 * leftover arguments, returned errors and printed text. The FlagsTest fixture defines one set of
 * options whose output is collected in a string, so a test can compare the text byte for byte.
 * Other tests build a small FlagSet of their own where a fresh state or a different output is
 * needed. The forms that end the process run in death tests, where the exit status and standard
 * error are matched.
 */
#include "internal/base/flags/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/base/format/format.h"

namespace zevra::base::flags {
namespace {

using time::kSecond;

// The options of a typical daemon, writing into a string.
class FlagsTest : public ::testing::Test {
 protected:
  // The lambda writes to out, which is declared after fs and so is constructed after it. The
  // FlagSet constructor must therefore print nothing; the definitions in the body run when both
  // members exist.
  FlagsTest() : fs("brokerd", [this](std::string_view s) { out += s; }) {
    socket = fs.String("socket", "/run/zevra/broker.sock", "listen on `path`");
    version = fs.Bool("v", false, "print the version and exit");
    callers = fs.Strings("caller", "permit `user:module` to call verbs; repeatable");
    timeout = fs.Duration("timeout", 10 * kSecond, "command time limit");
    count = fs.Int("n", 0, "count");
    conf = fs.String("f", "", "configuration file");
    debug = fs.Bool("debug", true, "debug logs");
  }

  FlagSet fs;
  std::string out;
  // These pointers refer to storage owned by fs. They stay usable while the fixture lives and show
  // the new value after a parse or Set without being fetched again.
  std::string* socket;
  bool* version;
  std::vector<std::string>* callers;
  time::Duration* timeout;
  int64_t* count;
  std::string* conf;
  bool* debug;
};

// Options come sorted by name, not in the order of definition. A word in back quotes replaces the
// type name, string defaults are quoted, and empty, zero or false defaults are left out. The
// one-letter boolean has no type word, so its text stays on the same line after a tab.
const char kUsage[] =
    "Usage of brokerd:\n"
    "  -caller user:module\n"
    "    \tpermit user:module to call verbs; repeatable\n"
    "  -debug\n"
    "    \tdebug logs (default true)\n"
    "  -f string\n"
    "    \tconfiguration file\n"
    "  -n int\n"
    "    \tcount\n"
    "  -socket path\n"
    "    \tlisten on path (default \"/run/zevra/broker.sock\")\n"
    "  -timeout duration\n"
    "    \tcommand time limit (default 10s)\n"
    "  -v\tprint the version and exit\n";

TEST_F(FlagsTest, DefaultsStandUntilGiven) {
  ASSERT_TRUE(fs.Parse({}).ok());
  EXPECT_TRUE(fs.Parsed());
  EXPECT_EQ(*socket, "/run/zevra/broker.sock");
  EXPECT_FALSE(*version);
  EXPECT_TRUE(*debug);
  EXPECT_EQ(*timeout, 10 * kSecond);
  EXPECT_TRUE(callers->empty());
  EXPECT_EQ(fs.NFlag(), 0u);
  EXPECT_EQ(out, "");
}

TEST_F(FlagsTest, EveryFormGoAccepts) {
  // The word "rest" is not an option, so parsing ends there and the second "-v" stays an ordinary
  // argument.
  ASSERT_TRUE(fs.Parse({"-socket", "/tmp/a.sock", "--f=/etc/zevra.conf", "-v", "-debug=false", "--timeout",
                         "1m30s", "-caller", "zevra:core:/usr/bin/zevra-api", "-caller=dns:dns", "--caller",
                         "x:y", "-n=-0x10", "rest", "-v"}).ok());
  EXPECT_EQ(*socket, "/tmp/a.sock");
  EXPECT_EQ(*conf, "/etc/zevra.conf");
  EXPECT_TRUE(*version);
  EXPECT_FALSE(*debug);
  EXPECT_EQ(*timeout, 90 * kSecond);
  EXPECT_EQ(*callers, (std::vector<std::string>{"zevra:core:/usr/bin/zevra-api", "dns:dns", "x:y"}));
  // The sign comes before the base prefix: -0x10 is minus 16.
  EXPECT_EQ(*count, -16);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-v"}));
  EXPECT_EQ(fs.NArg(), 2u);
  EXPECT_EQ(fs.Arg(0), "rest");
  // An index past the end gives an empty string, so callers need no bounds check.
  EXPECT_EQ(fs.Arg(5), "");
  EXPECT_TRUE(fs.IsSet("caller"));
  EXPECT_FALSE(fs.IsSet("nope"));
  // Counts distinct options, not occurrences: -caller is given three times but adds one, beside
  // socket, f, v, debug, timeout and n.
  EXPECT_EQ(fs.NFlag(), 7u);
  EXPECT_EQ(out, "");
}

TEST_F(FlagsTest, WhereTheOptionsEnd) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool version;
  };
  // The rest column is what Args() must return. A first "--" is consumed and a second one is kept,
  // so {"-v", "--", "--", "x"} leaves {"--", "x"}. In {"-f", "-v"} the second word becomes the
  // value of -f, so version stays false.
  const Case cases[] = {
      {{"-v", "false"}, {"false"}, true},  // a boolean takes no separate value
      {{"--", "-v"}, {"-v"}, false},
      {{"-", "-v"}, {"-", "-v"}, false},  // a lone "-" is an argument
      {{"run", "-v"}, {"run", "-v"}, false},
      {{"-v", "--", "--", "x"}, {"--", "x"}, true},
      {{"-f", "-v"}, {}, false},  // a value may start with "-"
      {{"-f="}, {}, false},
  };
  for (const auto& c : cases) {
    // A new set per case keeps a -v from one row from leaking into the next.
    FlagSet set("t");
    bool* v = set.Bool("v", false, "");
    set.String("f", "", "");
    ASSERT_TRUE(set.Parse(c.args).ok()) << c.args[0];
    EXPECT_EQ(set.Args(), c.rest) << c.args[0];
    EXPECT_EQ(*v, c.version) << c.args[0];
  }
}

TEST_F(FlagsTest, ErrorsPrintGoMessagesAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the option with one dash even when it was typed with two. A leading 0 selects
  // octal, so 08 fails on the digit 8; a duration of 5 fails because it has no unit. "---x" and
  // "-=x" fail on their syntax, before a name is looked up.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--unknown=1"}, "flag provided but not defined: -unknown"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // The same fs serves every row. Its usage shows defaults recorded at definition, so an earlier
  // parse cannot change the text expected later.
  for (const auto& c : cases) {
    out.clear();
    Error err = fs.Parse(c.args);
    ASSERT_FALSE(err.ok()) << c.args[0];
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(out, c.message + "\n" + kUsage);
  }
}

TEST_F(FlagsTest, HelpPrintsTheUsage) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    out.clear();
    FlagSet set("brokerd", [this](std::string_view s) { out += s; });
    set.Bool("v", false, "print the version and exit");
    Error err = set.Parse({arg, "-v"});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    // Help prints the usage alone, whereas an error puts its message line first.
    EXPECT_EQ(out, "Usage of brokerd:\n  -v\tprint the version and exit\n");
  }
  // A program that defines -h gets its own option.
  FlagSet own("x", [](std::string_view) {});
  bool* h = own.Bool("h", false, "hosts");
  ASSERT_TRUE(own.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
}

TEST_F(FlagsTest, UsageLayoutIsGos) {
  fs.Usage();
  EXPECT_EQ(out, kUsage);
  out.clear();
  // An empty set name shortens the heading to "Usage:", and later lines of a usage text get the
  // same indent as the first.
  FlagSet plain("", [this](std::string_view s) { out += s; });
  plain.String("a", "", "first line\nsecond line");
  plain.Func("each", "called for each", [](std::string_view) { return Error(); });
  plain.Usage();
  EXPECT_EQ(out,
            "Usage:\n"
            "  -a string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -each value\n"
            "    \tcalled for each\n");
  // A custom usage replaces the default one.
  out.clear();
  // The lambda holds plain by reference and is stored inside plain, so it must not be called after
  // the set is gone. The error message is still printed before the custom text.
  plain.SetUsage([&] { plain.Write("custom\n"); });
  ASSERT_FALSE(plain.Parse({"-zz"}).ok());
  EXPECT_EQ(out, "flag provided but not defined: -zz\ncustom\n");
}

TEST(Flags, IntegersAsStrconvReadsThem) {
  struct Case {
    std::string in;
    int64_t want;
    bool ok;
  };
  // The prefix picks the base: 0x is 16, 0 or 0o is 8, 0b is 2. An underscore may stand between
  // digits or right after a prefix, but not first, last or doubled. The lowest int64 must parse
  // although its magnitude is one more than the highest value.
  const Case cases[] = {
      {"10", 10, true},
      {"+7", 7, true},
      {"0", 0, true},
      {"0x1f", 31, true},
      {"0X1F", 31, true},
      {"017", 15, true},
      {"0o17", 15, true},
      {"0b101", 5, true},
      {"1_000", 1000, true},
      {"0x_ff", 255, true},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), true},
      {"9223372036854775808", 0, false},
      {"_1", 0, false},
      {"1__0", 0, false},
      {"1_", 0, false},
      {"0x", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"1.5", 0, false},
      {" 1", 0, false},
  };
  for (const auto& c : cases) {
    FlagSet set("t", [](std::string_view) {});
    // The default of -1 matches none of the wanted values, so a parse that stored nothing would be
    // noticed.
    int64_t* n = set.Int("n", -1, "");
    Error err = set.Parse({"-n", c.in});
    EXPECT_EQ(err.ok(), c.ok) << c.in << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(*n, c.want) << c.in;
    }
  }
}

TEST(Flags, FuncSetAndBooleans) {
  std::vector<std::string> seen;
  FlagSet set("t", [](std::string_view) {});
  set.Func("peer", "a peer", [&](std::string_view v) {
    if (v.empty()) return errors::New("empty peer");
    seen.emplace_back(v);
    return Error();
  });
  bool* b = set.Bool("b", false, "");
  ASSERT_TRUE(set.Parse({"-peer", "a", "-peer=b", "-b=T"}).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(*b);
  // "-peer=" supplies an empty value rather than none, so the callback runs and its own error ends
  // up after the standard prefix.
  Error err = set.Parse({"-peer="});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "invalid value \"\" for flag -peer: empty peer");

  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Resetting to false first makes sure the true seen below comes from this spelling.
    EXPECT_TRUE(set.Set("b", "0").ok());
    EXPECT_TRUE(set.Set("b", t).ok()) << t;
    EXPECT_TRUE(*b) << t;
  }
  EXPECT_EQ(set.Set("nope", "1").message(), "no such flag -nope");
  EXPECT_FALSE(set.Set("b", "yes").ok());
}

TEST(FlagsDeathTest, ExitingFormEndsLikeGo) {
  // The threadsafe style starts the test binary again for the child process instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet set("zevra-api");
    set.String("f", "/etc/zevra/zevra.conf", "configuration `file`");
    set.ParseOrExit(args);
    // Status 7 differs from the 0 and 2 that ParseOrExit uses, so a normal return can be told from
    // an exit.
    std::_Exit(7);  // parsed: the program would go on
  };
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of zevra-api:\n  -f file\n");
  EXPECT_EXIT(run({"-f"}), ::testing::ExitedWithCode(2), "flag needs an argument: -f");
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "Usage of zevra-api:");
  // The empty pattern matches whatever is on standard error; the status alone decides here.
  EXPECT_EXIT(run({"-f", "/tmp/x"}), ::testing::ExitedWithCode(7), "");
  EXPECT_DEATH(
      {
        FlagSet set("t");
        set.Bool("v", false, "");
        set.Bool("v", false, "");
      },
      "t flag redefined: v");
}

}  // namespace
}  // namespace zevra::base::flags
