/*
 * Checks the helpers that decide how dnsmasq is set up: its version, this machine's names, the
 * device script, the query log mode and the command that tests a configuration. The later tests
 * drive MoveDnsmasqConf over a temporary tree through one fixture, which holds the paths, the call
 * and the captured log lines. They write the starting files, call Move, then compare the returned
 * path, the files left and the log. GoogleTest makes a new fixture for each test, so state carries
 * over only between the steps of one test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::dhcp {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  return text.ok() ? *text : "<missing>";
}

void put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(DHCPSettings, VersionProbeReadsMajorAndMinor) {
  struct Case {
    const char* out;
    bool at_least_2_90;
  };
  // The parts compare as whole numbers, major first: 2.100 passes because 100 is above 90, and 3.1
  // passes although 1 is below 90. Text without a version counts as too old.
  const Case cases[] = {
      {"Dnsmasq version 2.90  Copyright (c) 2000-2024 Simon Kelley", true},
      {"dnsmasq version 3.1", true},
      {"Dnsmasq version 2.89  Copyright", false},
      {"Dnsmasq version 2.100", true},
      {"no version here", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dnsmasqAtLeast(c.out, 2, 90), c.at_least_2_90) << c.out;
}

TEST(DHCPSettings, MachineNames) {
  struct Case {
    const char* host;
    std::vector<std::string> names;
  };
  // Every expected list begins with zevra. The host adds its first label, lower-cased and with
  // white space trimmed, unless that repeats zevra, is localhost or starts with a hyphen.
  const Case cases[] = {
      {"Zevra.lan", {"zevra"}},      {"Kitchen-PC.home", {"zevra", "kitchen-pc"}},
      {"-bad.home", {"zevra"}},      {"localhost", {"zevra"}},
      {"  nas\n", {"zevra", "nas"}}, {"", {"zevra"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineNames(c.host), c.names) << c.host;
}

TEST(DHCPSettings, DeviceScriptMustBeARegularExecutableFile) {
  testsupport::TempDir dir;
  const std::string script = dir.File("zevra-dhcp-device");
  EXPECT_EQ(FindDeviceScript(dir.Path()), (std::pair<std::string, std::string>{"", ""}));
  // A directory normally carries execute bits, so this case shows that the mode alone does not
  // qualify a path.
  stdfs::create_directory(script);
  EXPECT_EQ(FindDeviceScript(dir.Path()).first, "");  // a directory
  stdfs::remove(script);
  put(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0644);
  EXPECT_EQ(FindDeviceScript(dir.Path()).first, "");  // no execute bit
  ::chmod(script.c_str(), 0700);
  EXPECT_EQ(FindDeviceScript(dir.Path()).first, script);
}

TEST(DHCPSettings, OnlyComments) {
  EXPECT_TRUE(onlyComments(""));
  EXPECT_TRUE(onlyComments("# a\n\n   # b\n"));
  EXPECT_FALSE(onlyComments("# a\nport=53\n"));
}

TEST(DHCPSettings, QueryLogModeIsStrict) {
  struct Case {
    const char* args;
    const char* want;  // the mode, or the error's text
    bool ok;
  };
  // The match is case-sensitive, and an empty mode and an absent one give the same refusal.
  const Case cases[] = {
      {R"({"mode":"today"})", "today", true},
      {R"({"mode":"on"})", "on", true},
      {R"({"mode":"off"})", "off", true},
      {R"({"mode":"ON"})", "EBADARGS: mode: today, on or off", false},
      {R"({"mode":""})", "EBADARGS: mode: today, on or off", false},
      {R"({})", "EBADARGS: mode: today, on or off", false},
  };
  for (const Case& c : cases) {
    auto got = queryLogMode(json::Raw(c.args));
    ASSERT_EQ(got.ok(), c.ok) << c.args;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.args;
  }
  // An unknown member or text that is no object is the decoder's refusal.
  for (const char* bad : {R"({"mode":"on","x":1})", "[1]", "nonsense"}) {
    auto got = queryLogMode(json::Raw(bad));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.error().message(), "") << bad;
  }
}

TEST(DHCPSettings, ServiceTestCommandFollowsWhereTheFileLies) {
  EXPECT_EQ(serviceTestCmd("dnsmasq", "/etc/dnsmasq.d/zevra.conf"),
            (Argv{"dnsmasq", "--test", "-7", "/etc/dnsmasq.d,.dpkg-dist,.dpkg-old,.dpkg-new"}));
  EXPECT_EQ(serviceTestCmd("dnsmasq", "/etc/dnsmasq.conf"), (Argv{"dnsmasq", "--test", "-C", "/etc/dnsmasq.conf"}));
}

// The real dnsmasq reads the directory as it will at a restart: the
// broker's rendered file with every dot-named file it leaves beside it,
// which dnsmasq must skip (or it would read each directive twice).
TEST(DHCPSettings, RealDnsmasqTestsTheDirectoryItWillRead) {
  if (testsupport::Sh("command -v dnsmasq >/dev/null") != 0) GTEST_SKIP() << "dnsmasq is not installed";
  testsupport::TempDir dir;
  const std::string d = dir.File("dnsmasq.d");
  dnsmasqconf::Config m = dnsmasqconf::Default("lan0", "192.168.8.1");
  m.Upstreams = {"127.0.0.1#5300"};
  m.BlocklistFile = d + "/.zevra-blocked.servers";
  m.BlocklistDir = dir.File("lists");
  m.LogFacility = dir.File("dnsmasq.log");
  auto text = m.Render(base::time::SystemClock().Now());
  ASSERT_TRUE(text.ok()) << text.error().message();
  put(d + "/zevra.conf", *text);
  // Each copy repeats the directives of zevra.conf, so reading even one would fail the test. The
  // two dot names are skipped by dnsmasq itself, and the .dpkg-old copy by the suffix list in the
  // -7 argument.
  put(d + "/.zevra-candidate-1", *text);
  put(d + "/.zevra-blocked.new", *text);
  put(d + "/zevra.conf.dpkg-old", *text);
  put(m.BlocklistFile, "# Blocked names, 0\n");
  std::string cmd;
  for (const std::string& a : serviceTestCmd("dnsmasq", d + "/zevra.conf")) cmd += "'" + a + "' ";
  std::string out;
  EXPECT_EQ(testsupport::Sh(cmd, &out), 0) << out;

  // A second copy of a file with directives is what the test catches.
  put(d + "/copy.conf", *text);
  // The command is the same string as before, and copy.conf matches no exclusion, so this failure
  // also shows that the earlier pass did read the directory.
  EXPECT_NE(testsupport::Sh(cmd, &out), 0) << out;
}

// MoveDnsmasqConf over a tree of its own: sys stands for /etc/dnsmasq.conf,
// ours for the broker's file in /etc/dnsmasq.d.
class MoveTest : public testing::Test {
 public:
  std::string sys() const { return dir_.File("etc/dnsmasq.conf"); }
  std::string kept() const { return sys() + ".before-zevra"; }
  std::string ours() const { return dir_.File("etc/dnsmasq.d/zevra.conf"); }
  // The result is the path where the settings now live: ours() after success, sys() when a step
  // failed.
  std::string Move() { return MoveDnsmasqConf(sys(), ours(), lines_.Logger()); }
  // A directory where durable writes put their temporary file makes the
  // write of that file fail.
  void BlockWrite(const std::string& path) {
    // For etc/dnsmasq.conf this makes the directory etc/.dnsmasq.conf.tmp. Unlike removed write
    // permission, it also stops a process that runs as root.
    stdfs::path p(path);
    stdfs::create_directories(p.parent_path() / ("." + p.filename().string() + ".tmp"));
  }

  // Public because the last test's lambdas reach it through a MoveTest&, which protected access
  // from the derived test class would not allow.
  testsupport::TempDir dir_;
  testsupport::LogBuffer lines_;
};

// kDebian holds no active directive, since its port line is commented out. kForeign and kOurs each
// hold one, and kOurs also starts with the generated-by line, so it is expected to move rather
// than be kept aside.
const char kDebian[] = "# Configuration file for dnsmasq.\n#\n#port=5353\n";
const char kForeign[] = "# mine\nport=5353\n";
const char kOurs[] = "# generated by the zevra, version 1, 2026-01-01T00:00:00Z\ninterface=lan0\n";

TEST_F(MoveTest, CommentsOnlyOrMissingIsLeftAlone) {
  EXPECT_EQ(Move(), ours());
  put(sys(), kDebian);
  EXPECT_EQ(Move(), ours());
  EXPECT_EQ(readAll(sys()), kDebian);
  EXPECT_FALSE(stdfs::exists(kept()));
}

TEST_F(MoveTest, AForeignFileIsKeptAsideAndEmptied) {
  put(sys(), kForeign);
  EXPECT_EQ(Move(), ours());
  EXPECT_EQ(readAll(kept()), kForeign);
  EXPECT_TRUE(onlyComments(readAll(sys())));
  EXPECT_NE(readAll(sys()).find(ours()), std::string::npos);
  EXPECT_TRUE(lines_.Has("; it is a file of comments; the previous one, with settings in it, is kept as " + kept()));
  EXPECT_FALSE(stdfs::exists(ours()));  // nothing of the broker's was in it
}

TEST_F(MoveTest, TheDistributionsCopyComesBack) {
  put(kept(), kDebian);
  put(sys(), kForeign);
  EXPECT_EQ(Move(), ours());
  EXPECT_EQ(readAll(sys()), kDebian);
  EXPECT_TRUE(lines_.Has("it is Debian's again (from " + kept() + ")"));
  // The settings written after the copy was made are in no copy: they are
  // kept beside it rather than lost.
  bool found = false;
  for (const auto& e : stdfs::directory_iterator(dir_.File("etc"))) {
    const std::string name = e.path().filename().string();
    // The trailing dot leaves out the first copy, kept(), whose name ends before it. Each match
    // overwrites found, so the check counts on a single extra copy.
    if (name.rfind("dnsmasq.conf.before-zevra.", 0) == 0) found = readAll(e.path().string()) == kForeign;
  }
  EXPECT_TRUE(found) << lines_.Text();
}

TEST_F(MoveTest, TheBrokersOwnSettingsMove) {
  put(sys(), kOurs);
  EXPECT_EQ(Move(), ours());
  EXPECT_EQ(readAll(ours()), kOurs);
  EXPECT_TRUE(onlyComments(readAll(sys())));
  EXPECT_TRUE(lines_.Has("moved the zevra's dnsmasq settings from " + sys() + " to " + ours()));

  // A broker file there already is not overwritten.
  put(ours(), "# generated by the zevra\nnewer=1\n");
  put(sys(), kOurs);
  EXPECT_EQ(Move(), ours());
  EXPECT_EQ(readAll(ours()), "# generated by the zevra\nnewer=1\n");
}

TEST_F(MoveTest, AFailedStepLeavesTheSettingsWhereTheyWere) {
  struct Case {
    const char* name;
    const char* content;
    std::function<void(MoveTest&)> block;
    const char* warning;
    bool broker_file_left;
  };
  // The first failure is in keeping the foreign copy, the next two in writing the broker's file,
  // and the last two in emptying the source. In the final case ours() may already have been
  // written, yet it must not remain.
  const Case cases[] = {
      {"the kept copy", kForeign, [](MoveTest& t) { t.BlockWrite(t.kept()); },
       "has settings of its own that dnsmasq would read beside the zevra's, and could not be kept aside", false},
      {"the broker's directory", kOurs, [](MoveTest& t) { put(t.dir_.File("etc/dnsmasq.d"), "a file, not a directory"); },
       "WARNING: could not move dnsmasq's settings to ", false},
      {"the broker's file", kOurs, [](MoveTest& t) { t.BlockWrite(t.ours()); },
       "WARNING: could not move dnsmasq's settings to ", false},
      {"emptying a foreign file", kForeign, [](MoveTest& t) { t.BlockWrite(t.sys()); }, "WARNING: could not empty ",
       false},
      {"emptying the broker's own", kOurs, [](MoveTest& t) { t.BlockWrite(t.sys()); }, "WARNING: could not empty ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture: a blocking directory left from one would make the next fail at
    // the wrong step, and an old log line could satisfy its warning check.
    stdfs::remove_all(dir_.File("etc"));
    lines_.Clear();
    put(sys(), c.content);
    c.block(*this);
    EXPECT_EQ(Move(), sys());
    EXPECT_EQ(readAll(sys()), c.content);
    EXPECT_TRUE(lines_.Has(c.warning)) << lines_.Text();
    // Never the settings in two places that dnsmasq reads.
    EXPECT_EQ(stdfs::is_regular_file(ours()), c.broker_file_left);
  }
}

}  // namespace
}  // namespace zevra::broker::dhcp
