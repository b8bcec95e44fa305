/*
 * Checks reading, typed lookups and rewriting of the configuration file against real files in a
 * temporary directory. The fixture writes a text, loads it and hands back the Conf; the tests then
 * look up values, or call SetKeys and compare the file's bytes. The two Trace tests work as a
 * pair: since a process opens the trace only once, one of them starts this program again with the
 * environment set and checks the file that the other leaves behind.
 */
#include "internal/conf/conf.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/fs/line_reader.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::conf {
namespace {

using base::time::Duration;
using base::time::kMillisecond;
using base::time::kMinute;
using base::time::kSecond;

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/zevra.conf";
  }
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }

  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before anyone reads it. Binary mode leaves CR LF alone.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Conf load(const std::string& text) {
    write(text);
    auto [c, err] = Load(path_);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // test goes on with whatever was read.
    EXPECT_TRUE(err.ok()) << err.message();
    return c;
  }

  // Must stay ahead of dir_, whose initialiser calls tmp_.Path(): members are initialised in the
  // order of declaration.
  testsupport::TempDir tmp_{"zevra-conf"};
  const std::string dir_ = tmp_.Path();
  std::string path_;
};

TEST_F(ConfTest, LineRules) {
  const struct {
    const char* name;
    std::string text;
    std::string key;
    std::string want;  // "<absent>": the default is returned
  } cases[] = {
      {"plain", "broker_socket = /run/b.sock\n", "broker_socket", "/run/b.sock"},
      {"no blanks around =", "a=b", "a", "b"},
      {"split at the first =", "a = b=c = d", "a", "b=c = d"},
      {"white space at both ends", "  \t a \t =  b c \t \n", "a", "b c"},
      {"CR LF line ends", "a = 1\r\nb = 2\r\n", "b", "2"},
      {"no final line feed", "a = 1\nb = 2", "b", "2"},
      {"comment after a value", "a = 5 # five\n", "a", "5"},
      {"comment inside quotes", "a = \"x#y\"\n", "a", "x"},
      {"quoted value then comment", "a = \"hello world\" # greeting\n", "a", "hello world"},
      {"every outer quote goes", "a = \"\"x\"\n", "a", "x"},
      {"inner quotes stay", "a = x\"y\n", "a", "x\"y"},
      {"whole-line comment", "# a = 1\n", "a", "<absent>"},
      {"indented comment", "   # a = 1\n", "a", "<absent>"},
      {"blank lines", "\n\n   \n\ta = 1\n\n", "a", "1"},
      {"last assignment wins", "a = 1\nb = x\na = 2\n", "a", "2"},
      {"keys are case-sensitive", "A = 1\n", "a", "<absent>"},
      {"any non-empty key", "Odd.Key-1 = v\n", "Odd.Key-1", "v"},
      {"empty value gives the default", "a =\n", "a", "<absent>"},
      {"empty quotes give the default", "a = \"\"\n", "a", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conf conf = load(c.text);
    // A missing key and one with an empty value both give the default, so "<absent>" in the table
    // covers the two alike. In the case with three outer quotes the reader strips two in front and
    // one behind, leaving x.
    EXPECT_EQ(conf.Str(c.key, "<absent>"), c.want);
  }
}

TEST_F(ConfTest, BadLinesNameTheFileAndLine) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a = 1\n\njust words\n", ":3: expected \"key = value\""},
      {"# comment\n= value\n", ":2: empty key"},
      {"  \t= value\n", ":1: empty key"},
      {"a = 1\r\nnothing here\r\n", ":2: expected \"key = value\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto [conf, err] = Load(path_);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), path_ + c.want);
  }
}

TEST_F(ConfTest, MissingFileFails) {
  auto [conf, err] = Load(dir_ + "/missing.conf");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing.conf: no such file or directory");
}

TEST_F(ConfTest, OverlongLineFailsWithWhatCameBefore) {
  // The longest line passes; one byte more stops the reading there.
  Conf ok = load("a = 1\nb = " + std::string(kMaxLine - 4, 'x') + "\n");
  // The value and the four bytes of "b = " make 65536, the limit itself.
  EXPECT_EQ(ok.Str("b", "").size(), kMaxLine - 4);

  // The second line is now 65540 bytes; a stands before it and c after it, to show where the
  // reading stops.
  write("a = 1\nb = " + std::string(kMaxLine, 'x') + "\nc = 3\n");
  auto [conf, err] = Load(path_);
  ASSERT_FALSE(err.ok());
  // The cause is still found behind the file and line prefix because Load wraps it with %w.
  EXPECT_TRUE(base::errors::Is(err, base::fs::ErrLineTooLong)) << err.message();
  EXPECT_EQ(err.message().rfind(path_ + ":2: ", 0), 0u) << err.message();
  EXPECT_EQ(conf.Str("a", ""), "1");
  EXPECT_EQ(conf.Str("c", "none"), "none");
  EXPECT_EQ(conf.path(), path_);
}

TEST_F(ConfTest, TypedLookups) {
  Conf c = load(
      "yes_caps = YES\nmaybe = maybe\noff = Off\none = 1\nzero = 0\nempty =\n"
      "n = 42\nneg = -17\nplus = +8\nhex = 0x10\nspaced = 1 2\nhuge = 9223372036854775808\n"
      "min = -9223372036854775808\nsigns = +-3\n"
      "d30 = 30s\nd90 = 1h30m\nfrac = 1.5h\nms = 250ms\nmicro = 3\xc2\xb5s\nbare = 5\nd0 = 0\nnegd = -2m\nword = soon\n"
      "list = a, ,b,\nlist1 = one\n");

  // The key maybe is looked up with both defaults, which shows that the default comes back and not
  // a fixed answer.
  const struct {
    const char* key;
    bool def;
    bool want;
  } bools[] = {
      {"yes_caps", false, true}, {"maybe", true, true}, {"maybe", false, false}, {"off", true, false},
      {"one", false, true},      {"zero", true, false}, {"empty", true, true},   {"absent", true, true},
  };
  for (const auto& b : bools) EXPECT_EQ(c.Bool(b.key, b.def), b.want) << b.key;

  // The default is -1, which no valid entry holds, so -1 means refused or absent. huge is 2^63,
  // one above the largest int64_t, while min is -2^63 and just fits.
  const struct {
    const char* key;
    int64_t want;
  } ints[] = {
      {"n", 42},     {"neg", -17},    {"plus", 8},  {"hex", -1}, {"spaced", -1},
      {"huge", -1},  {"min", INT64_MIN}, {"signs", -1}, {"empty", -1}, {"absent", -1},
  };
  for (const auto& i : ints) EXPECT_EQ(c.Int(i.key, -1), i.want) << i.key;

  // No entry holds seven seconds, so that result can only be the default. bare is 5 without a unit
  // and falls back; d0 shows that zero needs none.
  const Duration def = 7 * kSecond;
  const struct {
    const char* key;
    Duration want;
  } durs[] = {
      {"d30", 30 * kSecond}, {"d90", 90 * kMinute},   {"frac", 90 * kMinute}, {"ms", 250 * kMillisecond},
      {"micro", Duration::FromNanoseconds(3000)},     {"bare", def},          {"d0", Duration()},
      {"negd", -2 * kMinute}, {"word", def},          {"absent", def},
  };
  for (const auto& d : durs) EXPECT_EQ(c.Dur(d.key, def), d.want) << d.key;

  EXPECT_EQ(c.List("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.List("list1"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(c.List("empty").empty());
  EXPECT_TRUE(c.List("absent").empty());
}

// Each case compares the whole file, so a changed byte in an untouched line fails it too. New keys
// are appended in map order, b_key before z_key, whatever order the case lists them in. A
// rewritten line loses its old indentation, comment and CR.
TEST_F(ConfTest, SetKeysEdits) {
  const struct {
    const char* name;
    std::string before;
    std::map<std::string, std::string> pairs;
    std::string after;
  } cases[] = {
      {"rewrites the assigning line whole", "# roles\n   lan_iface=eth0 # old one\nwan_iface = eth9\n",
       {{"lan_iface", "eth1"}}, "# roles\nlan_iface = eth1\nwan_iface = eth9\n"},
      {"appends a missing key after a final line feed", "wan_iface = eth9\n", {{"lan_addr", "192.168.50.1"}},
       "wan_iface = eth9\nlan_addr = 192.168.50.1"},
      {"rewrites one key and appends another", "lan_iface = eth0\n",
       {{"lan_iface", "eth1"}, {"lan_addr", "192.168.50.1"}}, "lan_iface = eth1\nlan_addr = 192.168.50.1"},
      {"adds a line feed before appending", "a = 1", {{"z_key", "2"}, {"b_key", "3"}},
       "a = 1\nb_key = 3\nz_key = 2"},
      {"empty file", "", {{"lan_iface", "eth1"}}, "\nlan_iface = eth1"},
      {"comments never count", "#lan_iface = eth0\n", {{"lan_iface", "eth1"}},
       "#lan_iface = eth0\nlan_iface = eth1"},
      {"a longer key is another key", "lan_iface_old = eth0\n", {{"lan_iface", "eth1"}},
       "lan_iface_old = eth0\nlan_iface = eth1"},
      {"the deciding line of two is the last", "lan_iface = eth0\nx = 1\nlan_iface = eth2\n",
       {{"lan_iface", "eth1"}}, "lan_iface = eth0\nx = 1\nlan_iface = eth1\n"},
      {"empty value", "lan_addr = 10.0.0.1\n", {{"lan_addr", ""}}, "lan_addr = \n"},
      {"other lines byte for byte", "\tkeep = \"this\"  # really\r\n\n  \nlan_iface = a\r\n",
       {{"lan_iface", "b"}}, "\tkeep = \"this\"  # really\r\n\n  \nlan_iface = b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conf conf = load(c.before);
    ASSERT_TRUE(conf.SetKeys(c.pairs).ok());
    EXPECT_EQ(read(), c.after);
    // What was written is what the next start reads.
    auto [again, err] = Load(path_);
    ASSERT_TRUE(err.ok()) << err.message();
    for (const auto& [k, v] : c.pairs) EXPECT_EQ(again.Str(k, ""), v) << k;
  }
}

// The case with two pairs puts a valid lan_addr before the refused lan_iface; the unchanged file
// shows that SetKeys checks all pairs before it writes. In the last case the line is 12 + kMaxLine
// - 11 bytes, one over the limit.
TEST_F(ConfTest, SetKeysRefusals) {
  const std::string before = "lan_iface = eth0\n";
  const struct {
    std::map<std::string, std::string> pairs;
    std::string want;
  } cases[] = {
      {{{"LAN_IFACE", "eth1"}}, "conf: \"LAN_IFACE\" is not a usable key name"},
      {{{"1key", "x"}}, "conf: \"1key\" is not a usable key name"},
      {{{"lan-iface", "x"}}, "conf: \"lan-iface\" is not a usable key name"},
      {{{"", "x"}}, "conf: \"\" is not a usable key name"},
      {{{"lan_iface", "eth1\nwan_iface = eth0"}}, "conf: the value for \"lan_iface\" spans lines"},
      {{{"lan_iface", "eth1\r"}}, "conf: the value for \"lan_iface\" spans lines"},
      {{{"lan_iface", "eth1 # oops"}}, "conf: the value for \"lan_iface\" would not read back as written"},
      {{{"lan_iface", " eth1"}}, "conf: the value for \"lan_iface\" would not read back as written"},
      {{{"lan_iface", "\"eth1\""}}, "conf: the value for \"lan_iface\" would not read back as written"},
      {{{"lan_addr", "1.2.3.4"}, {"lan_iface", "bad\n"}}, "conf: the value for \"lan_iface\" spans lines"},
      // A line over the reader's limit would stop the next start's reading.
      {{{"lan_iface", std::string(kMaxLine - 11, 'x')}},
       "conf: the value for \"lan_iface\" would not read back as written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Conf conf = load(before);
    Error err = conf.SetKeys(c.pairs);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(read(), before);
  }
}

TEST_F(ConfTest, SetKeysWritesTheLongestLineTheReaderTakes) {
  // "lan_iface = " and the value make a line of exactly the limit.
  const std::string value(kMaxLine - 12, 'x');
  Conf conf = load("lan_iface = eth0\nwan_iface = eth1\n");
  ASSERT_TRUE(conf.SetKeys({{"lan_iface", value}}).ok());
  // Writes the same bytes back and loads them; finding wan_iface shows that reading goes on past
  // the long line.
  Conf again = load(read());
  EXPECT_EQ(again.Str("lan_iface", ""), value);
  EXPECT_EQ(again.Str("wan_iface", ""), "eth1");
}

TEST_F(ConfTest, SetKeysKeepsModeAndLoadedValues) {
  Conf conf = load("lan_iface = eth0\n");
  // 0604 differs from the 0640 that SetKeys passes to WriteFile, so the check below can tell a
  // kept mode from a fresh one.
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
  ASSERT_TRUE(conf.SetKeys({{"lan_iface", "eth1"}}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(conf.Str("lan_iface", ""), "eth0");

  // No pairs: the file is not even read.
  Conf gone = load("x = 1\n");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_TRUE(gone.SetKeys({}).ok());
  // With a pair to set, SetKeys has to read the file and reports that it is gone.
  Error err = gone.SetKeys({{"x", "2"}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "open " + path_ + ": no such file or directory");
}

// The trace is opened by the process's first Load, so it is tested in a
// fresh run of this program that runs only TraceChild.
TEST(Trace, WritesTextLookups) {
  testsupport::TempDir tmp("zevra-conf-trace");
  const std::string dir = tmp.Path();
  const std::string conf_path = dir + "/zevra.conf";
  const std::string trace_path = dir + "/trace";
  std::ofstream(conf_path) << "a = 1\nlist = x, y\nflag = yes\n";

  // The child replaces itself with a new run of this program, because an earlier Load in this
  // process may already have settled the trace.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ZEVRA_CONF_TRACE", trace_path.c_str(), 1);
    ::setenv("ZEVRA_CONF_TEST_FILE", conf_path.c_str(), 1);
    ::execl("/proc/self/exe", "conf_test", "--gtest_filter=Trace.Child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A failed exec ends the child with 127 and a failed Trace.Child gives a nonzero status too, so
  // both show up here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(trace_path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Exactly three lines: the default is recorded like a found value, the list as its unsplit text,
  // and the lookups by Bool, Int and Dur add nothing.
  EXPECT_EQ(ss.str(), "a\t1\nmissing\tfallback\nlist\tx, y\n");
  struct stat st {};
  ASSERT_EQ(::stat(trace_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(tmp.Remove());
}

// Skipped in an ordinary run of the suite, where the variable is unset. The test's name must match
// the filter given to execl above, or the child would leave no trace lines.
TEST(Trace, Child) {
  const char* file = std::getenv("ZEVRA_CONF_TEST_FILE");
  if (file == nullptr) GTEST_SKIP() << "run by Trace.WritesTextLookups only";
  auto [c, err] = Load(file);
  ASSERT_TRUE(err.ok()) << err.message();
  (void)c.Str("a", "d");
  (void)c.Str("missing", "fallback");
  (void)c.List("list");
  (void)c.Bool("flag", false);
  (void)c.Int("a", 0);
  (void)c.Dur("a", Duration());
}

}  // namespace
}  // namespace zevra::conf
