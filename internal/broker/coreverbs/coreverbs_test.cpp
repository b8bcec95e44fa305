#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/broker/coreverbs/hostname.h"
#include "internal/broker/coreverbs/logs.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/server.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::coreverbs {
namespace {

namespace json = base::json;
using base::context::Background;

// Base of the fixtures below. It has the same short name as testsupport::TempDir, which it holds
// as tmp_ and which owns the directory on disk.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }
  // Replaces an existing file of that name; the directories in the name must be there already. The
  // mode is set with chmod because the one given at creation would be cut by the umask.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static mode_t modeOf(const std::string& path) {
    // 07777 keeps the permission bits and drops the file type. A file that is not there gives 0.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The order of a directory's entries is not defined, so compare the result without regard to
  // order.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  base::errors::Result<server::VerbResult> run(const char* verb, const std::string& args) {
    const server::Verb* v = reg_.Lookup(verb);
    EXPECT_NE(v, nullptr);
    proto::Request req;
    req.Verb = verb;
    req.Args = json::Raw(args);
    req.Actor.User = "alice";
    // Refused args come back as the same kind of failed result as a verb that failed, and Run is
    // then not reached. A verb without a Validate goes straight to Run.
    if (v->Validate) ZEVRA_RETURN_IF_ERROR(v->Validate(req.Args));
    return v->Run(Background(), req);
  }
  // The broker's code and message as one text. A result that was accepted, or an error of another
  // type, gets a text of its own, so a failed comparison shows which of these happened.
  static std::string badArgs(const base::errors::Result<server::VerbResult>& r) {
    if (r.ok()) return "(accepted)";
    const proto::Error* pe = base::errors::As<proto::Error>(r.error());
    if (pe == nullptr) return "(not a broker error) " + r.error().message();
    return pe->Code + ": " + pe->Message;
  }
  static std::string encode(const server::VerbResult& r) { return r.Encode()->text(); }
  testsupport::TempDir tmp_{"coreverbs-test"};
  std::string dir_;
  server::Registry reg_;
};

// An empty problem means the name is good. The longest good name has 63 characters, the limit for
// one label of a DNS name.
TEST(HostnameProblem, Rules) {
  struct Case {
    std::string name;
    const char* problem;
  } cases[] = {
      {"", "type a name"},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "a name is at most 63 characters"},
      {"Box", "a name is lower-case letters, digits and hyphens, not starting or ending with a hyphen"},
      {"box.lan", "a name is lower-case letters, digits and hyphens, not starting or ending with a hyphen"},
      {"-box", "a name is lower-case letters, digits and hyphens, not starting or ending with a hyphen"},
      {"box-", "a name is lower-case letters, digits and hyphens, not starting or ending with a hyphen"},
      {"12345", "a name is not only digits"},
      {"localhost", "localhost is every machine's name for itself"},
      {"b", ""},
      {"home-box2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostnameProblem(c.name), c.problem) << c.name;
}

// The rename script itself, run in a mount namespace of its own with a
// scratch directory standing in for /etc and no hostnamectl on the path:
// the machine's own files and name are never touched.
TEST_F(TempDir, RenameScriptWritesHostnameAndHosts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Even root may be refused a namespace, for example inside a container, so one is tried first
  // and the test is skipped if that fails.
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  std::filesystem::create_directories(dir_ + "/etc");
  std::filesystem::create_directories(dir_ + "/bin");
  // The script's PATH will hold this directory alone, so a further tool used by the script has to
  // be linked here as well or it will not be found.
  for (const char* tool : {"grep", "sed", "cat", "chmod", "chown", "sync", "mv"}) {
    std::string found = std::filesystem::exists(std::string("/usr/bin/") + tool) ? "/usr/bin/" : "/bin/";
    std::filesystem::create_symlink(found + tool, dir_ + "/bin/" + tool);
  }
  write("bin/hostname", "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + dir_ + "/hostname.called\n", 0755);
  write("script", kHostnameScript);
  struct Case {
    const char* hosts;
    const char* want;
  } cases[] = {
      {"127.0.0.1\tlocalhost\n127.0.1.1 oldbox.lan oldbox\n", "127.0.0.1\tlocalhost\n127.0.1.1\tnewbox\n"},
      {"127.0.0.1\tlocalhost\n", "127.0.0.1\tlocalhost\n127.0.1.1\tnewbox\n"},
      {"127.0.1.10\tother\n", "127.0.1.10\tother\n127.0.1.1\tnewbox\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    write("etc/hosts", c.hosts, 0640);
    // Each case starts from the old name again, since the case before left "newbox" behind.
    write("etc/hostname", "oldbox\n");
    // A record left by the case before would make the check below pass without a call.
    std::filesystem::remove(dir_ + "/hostname.called");
    // The bind mount over /etc is seen only in the new namespace and goes away with it; private
    // propagation keeps it from spreading back. The script's text is read from a file so that its
    // quotes need not survive two layers of shell quoting. After -c and the text, zevra-hostname
    // becomes $0 and newbox $1.
    const std::string cmd = "unshare -m --propagation private /bin/sh -c 'mount --bind " + dir_ + "/etc /etc && PATH=" +
                            dir_ + "/bin exec /bin/sh -c \"$(cat " + dir_ + "/script)\" zevra-hostname newbox'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(*base::fs::ReadFile(dir_ + "/etc/hostname"), "newbox\n");
    EXPECT_EQ(*base::fs::ReadFile(dir_ + "/etc/hosts"), c.want);
    EXPECT_EQ(*base::fs::ReadFile(dir_ + "/hostname.called"), "newbox\n");
    EXPECT_EQ(modeOf(dir_ + "/etc/hosts"), 0640u);  // the old file's mode
    // Exactly these two names: no temporary file may be left beside them.
    EXPECT_THAT(names(dir_ + "/etc"), ::testing::UnorderedElementsAre("hostname", "hosts"));
  }
}

// Each file goes in place on the durable path, as a trace of the script
// shows it: the new text flushed before its rename over the file, and the
// directory flushed after it, before anything else is written.
TEST_F(TempDir, RenameScriptPutsEachFileOnDiskBeforeItsNextStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  // Looked for at the full path by which the command below starts it, because the PATH set there
  // does not include it.
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is missing";
  std::filesystem::create_directories(dir_ + "/etc");
  std::filesystem::create_directories(dir_ + "/bin");
  for (const char* tool : {"grep", "sed", "cat", "chmod", "chown", "sync", "mv"}) {
    std::string found = std::filesystem::exists(std::string("/usr/bin/") + tool) ? "/usr/bin/" : "/bin/";
    std::filesystem::create_symlink(found + tool, dir_ + "/bin/" + tool);
  }
  // Does nothing here, since only the order of the file steps is checked.
  write("bin/hostname", "#!/bin/sh\n", 0755);
  write("script", kHostnameScript);
  write("etc/hosts", "127.0.1.1 oldbox\n");
  write("etc/hostname", "oldbox\n");
  const std::string trace = dir_ + "/trace";
  // The script's sync and mv are processes of their own, so strace needs -f to follow them. Only
  // flushes and renames are traced, and the trace is written outside the directory that stands in
  // for /etc.
  const std::string cmd = "unshare -m --propagation private /bin/sh -c 'mount --bind " + dir_ +
                          "/etc /etc && PATH=" + dir_ +
                          "/bin exec /usr/bin/strace -f -qq -o " + trace +
                          " -e trace=fsync,fdatasync,rename,renameat,renameat2 /bin/sh -c \"$(cat " + dir_ +
                          "/script)\" zevra-hostname newbox'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The steps of each file, in the order traced, each line cut to what it
  // did and to which name.
  std::vector<std::string> steps;
  std::istringstream lines(*base::fs::ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    // Keeps calls that succeeded, which return 0. A failed attempt put nothing in place and would
    // upset the count of steps.
    if (line.find("= 0") == std::string::npos) continue;
    // The bracket is part of each name so that renameat( does not match renameat2(, and one call
    // gives one step. Which variant a tool uses does not matter, as they all end up as "flush" or
    // "rename".
    for (const char* call : {"fsync(", "fdatasync(", "rename(", "renameat(", "renameat2("}) {
      if (line.find(call) != std::string::npos) {
        steps.push_back(line.find("rename") != std::string::npos ? "rename" : "flush");
      }
    }
  }
  // Per file: the new text flushed, renamed, the directory flushed.
  EXPECT_THAT(steps, ::testing::ElementsAre("flush", "rename", "flush", "flush", "rename", "flush"))
      << *base::fs::ReadFile(trace);
}

class HostnameTest : public TempDir {
 protected:
  // A stand-in shell and service manager that record their arguments; the
  // shell "renames" by writing the name where Current reads it.
  void setup(const std::string& shell_body) {
    name_file_ = write("name", "oldbox");
    // The arguments are written down before shell_body runs, so they are on record even when the
    // body fails.
    write("shell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/shell.args\n" + shell_body, 0755);
    write("systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/systemctl.args\n", 0755);
    HostnameConfig cfg;
    cfg.Shell = dir_ + "/shell";
    cfg.Systemctl = dir_ + "/systemctl";
    // Reads the file anew at each call, so the verb can see the name before and after the script.
    cfg.Current = [this] {
      std::string s = *base::fs::ReadFile(name_file_);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    ASSERT_TRUE(RegisterHostnameVerbs(reg_, cfg).ok());
  }
  std::string name_file_;
};

TEST_F(HostnameTest, RenamesThroughTheScriptAndRestartsDiscovery) {
  // The shell is given -c, the script, zevra-hostname and the new name, so the name is its fourth
  // argument here, though it is $1 inside the real script.
  setup("printf '%s' \"$4\" > " + dir_ + "/name\n");
  const server::Verb* v = reg_.Lookup("core.hostname.set");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->CoreOnly);
  EXPECT_EQ(v->Detail(json::Raw(R"({"name":"newbox"})")), "naming the device newbox");
  auto r = run("core.hostname.set", R"({"name":"newbox"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(encode(*r), R"({"name":"newbox","ok":true,"was":"oldbox"})");
  std::string args = *base::fs::ReadFile(dir_ + "/shell.args");
  // rfind from position 0 finds only a match at the very start, so this says that the arguments
  // begin with -c.
  EXPECT_EQ(args.rfind("-c\n", 0), 0u);
  EXPECT_NE(args.find("\nzevra-hostname\nnewbox\n"), std::string::npos);
  // try-restart restarts a unit only if it is running, so a machine that does not use discovery
  // does not get it started by a rename.
  EXPECT_EQ(*base::fs::ReadFile(dir_ + "/systemctl.args"), "try-restart\nwsdd2.service\n");

  // The same name again: declined, nothing run.
  std::filesystem::remove(dir_ + "/shell.args");
  r = run("core.hostname.set", R"({"name":"newbox"})");
  // The first rename wrote "newbox" to the name file, so Current now gives the name asked for. The
  // verb declines in its answer and does not return an error.
  EXPECT_EQ(r->problem(), "the device is called newbox already");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/shell.args"));

  EXPECT_EQ(badArgs(run("core.hostname.set", R"("newbox")")), "EBADARGS: args must be a name");
  EXPECT_EQ(badArgs(run("core.hostname.set", R"({})")), "EBADARGS: type a name");
}

TEST_F(HostnameTest, FailingScriptAndANameThatDidNotTake) {
  setup("echo 'hostname: you must be root' >&2\nexit 1\n");
  auto r = run("core.hostname.set", R"({"name":"newbox"})");
  EXPECT_EQ(r->problem(), "the name could not be set: hostname: you must be root");
  // No record means systemctl was not run: discovery is left alone when the name was not set.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/systemctl.args"));
}

TEST_F(HostnameTest, NameThatDidNotTake) {
  // The script succeeds without changing the name file. The verb reads the name once more after
  // the script, so an exit status of 0 is not enough.
  setup("exit 0\n");
  auto r = run("core.hostname.set", R"({"name":"newbox"})");
  EXPECT_EQ(r->problem(), "the name was set and the machine still says \"oldbox\"");
}

class LogsTest : public TempDir {
 protected:
  // Without a journalctl each log is a file in the scratch directory named by its id. With one,
  // Dir stays empty, so the logs' declared paths count and the journal can answer for a missing
  // file.
  void setup(const std::string& journalctl = "") {
    LogsConfig cfg;
    cfg.Dir = journalctl.empty() ? dir_ : "";
    cfg.Journalctl = journalctl;
    ASSERT_TRUE(RegisterLogVerbs(reg_, cfg).ok());
  }
};

TEST_F(LogsTest, ReadsTheTailWithAMatch) {
  setup();
  write("authlog", "sshd[1]: accepted alice\ncron[2]: ran\nsshd[3]: failed bob\nsudo: carol\nsshd[4]: closed\n");
  // The match is applied before the count: three lines hold "sshd", the last two of them are
  // given, and truncated tells of the first.
  auto r = run("core.logs.read", R"({"id":"authlog","match":"sshd","lines":2})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(encode(*r), R"({"id":"authlog","lines":["sshd[3]: failed bob","sshd[4]: closed"],"present":true,)"
                        R"("truncated":true})");
  // 0 lines does not mean none: all three matches come back and nothing is cut.
  r = run("core.logs.read", R"({"id":"authlog","match":"sshd","lines":0})");
  EXPECT_EQ(encode(*r), R"({"id":"authlog","lines":["sshd[1]: accepted alice","sshd[3]: failed bob",)"
                        R"("sshd[4]: closed"],"present":true,"truncated":false})");
  // A log without a file is an answer and not an error, with present false and no truncated
  // member.
  r = run("core.logs.read", R"({"id":"dnsmasq"})");
  EXPECT_EQ(encode(*r), R"({"id":"dnsmasq","lines":[],"present":false})");

  EXPECT_EQ(badArgs(run("core.logs.read", "[]")), "EBADARGS: args must be an object");
  EXPECT_EQ(badArgs(run("core.logs.read", "{}")), "EBADARGS: which log? give an id from core.logs.list");
  EXPECT_EQ(badArgs(run("core.logs.read", R"({"id":"kernel"})")),
            "EBADARGS: \"kernel\" is not a log this zevra shows; it shows audit, authlog, dnsmasq, messages, zevra");
  // Reading is for zevra-api alone, while module programs may ask for the list.
  EXPECT_TRUE(reg_.Lookup("core.logs.read")->CoreOnly);
  EXPECT_FALSE(reg_.Lookup("core.logs.list")->CoreOnly);
}

TEST_F(LogsTest, TailLineCounts) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  std::string path = write("ten", ten);
  struct Case {
    int64_t n;
    size_t lines;
    bool truncated;
  } cases[] = {{3, 3, true}, {20, 10, false}, {1, 1, true}, {-5, 10, false}, {1000, 10, false}};
  // Of ten lines, 3 gives the last three and is truncated, while 20 gives all ten and is not. A
  // negative count gives all ten too. Whatever the count, the newest line is kept.
  for (const Case& c : cases) {
    auto t = tail(path, c.n, "");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->lines.size(), c.lines) << c.n;
    EXPECT_EQ(t->truncated, c.truncated) << c.n;
    EXPECT_EQ(t->lines.back(), "line 10");
  }
}

// A file over the window: the partial line at the window's start is
// dropped, but a whole line there is a real line and is kept.
TEST_F(LogsTest, LargeFileDropsOnlyAPartialFirstLine) {
  const std::string line(99, 'x');  // 100 bytes with its newline
  std::string whole;
  // 31457 lines of 100 bytes, just under 3 MiB.
  for (int i = 0; i < 3 * 1024 * 1024 / 100; ++i) whole += line + "\n";
  // Make the window start exactly at a line's beginning.
  std::string aligned = std::string(3 * 1024 * 1024 - kTailWindow - 1, 'p') + "\n";
  std::string tailpart;
  // The marked line is 12 and 87 characters, 99 in all, as long as the others. It stands at the
  // very start of the window, where wrongly dropping a whole line would lose it.
  for (int64_t i = 0; i < kTailWindow / 100; ++i) tailpart += (i == 0 ? "match first " + std::string(87, 'y') : line) + "\n";
  // Fills the part up to exactly the window's size, so the whole file is 3 MiB and the window
  // begins right after the newline that ends the text before it.
  tailpart.resize(static_cast<size_t>(kTailWindow), 'z');
  tailpart.back() = '\n';
  std::string path = write("aligned", aligned + tailpart);
  auto t = tail(path, 500, "match first");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Only one line matches, but there is text before the window that was not searched, so the
  // answer must say it is incomplete.
  EXPECT_TRUE(t->truncated);
  ASSERT_EQ(t->lines.size(), 1u);  // the complete first line is a match

  // Unaligned: the window starts inside a line; that piece is never shown.
  path = write("big", whole);
  t = tail(path, 500, "");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->lines.size(), 500u);
  for (const std::string& l : t->lines) EXPECT_EQ(l, line);
  t = tail(path, 500, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  for (const std::string& l : t->lines) EXPECT_EQ(l, line);
}

TEST_F(LogsTest, JournalWhenTheFileIsMissing) {
  // The declared path of "messages" must not exist for the journal to be
  // used; skip on a machine that keeps one.
  if (std::filesystem::exists("/var/log/messages")) GTEST_SKIP() << "/var/log/messages exists here";
  // Writes down its arguments and prints three lines whatever count it is asked for.
  write("journalctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/journal.args\nprintf 'a\\nb\\nc\\n'\n", 0755);
  setup(dir_ + "/journalctl");
  auto r = run("core.logs.read", R"({"id":"messages","lines":2})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Two lines were asked for and three were printed, so the verb does its own cut: it keeps the
  // last two and reports the rest as truncated.
  EXPECT_EQ(encode(*r), R"({"from":"journal","id":"messages","lines":["b","c"],"present":true,"truncated":true})");
  EXPECT_EQ(*base::fs::ReadFile(dir_ + "/journal.args"), "--no-pager\n--quiet\n--output=short\n--lines=2\n");
  auto list = run("core.logs.list", "");
  EXPECT_NE(encode(*list).find(R"({"id":"messages","about":"The kernel, the daemons, and anything without a log of )"
                               R"(its own.","sensitive":false,"present":true,"from":"journal"})"),
            std::string::npos);

  write("journalctl", "#!/bin/sh\necho 'no journal files' >&2\nexit 1\n", 0755);
  r = run("core.logs.read", R"({"id":"messages","match":"x"})");
  // A journal reader that fails is an error with what it wrote to standard error, and not a log
  // that is absent.
  EXPECT_EQ(badArgs(r), "EFAILED: reading the journal: no journal files");
}

// Only the first 2 MiB of the journal reader's output are read into
// lines; what it writes after them is read and thrown away.
TEST_F(LogsTest, JournalOutputBeyondTheWindowIsDropped) {
  if (std::filesystem::exists("/var/log/messages")) GTEST_SKIP() << "/var/log/messages exists here";
  // 32768 lines of 64 bytes fill the window exactly; 3 MiB more follow.
  const std::string early(63, 'e');
  // 32768 times 64 bytes is 2 MiB. The script can only reach its last line if the excess is read
  // too, since a full pipe would hold it up. The echo goes to standard error and must not show up
  // among the lines.
  write("journalctl",
        "#!/bin/sh\nyes " + early + " | head -n 32768\nyes late | head -n 600000\necho 'done' >&2\n", 0755);
  setup(dir_ + "/journalctl");
  auto r = run("core.logs.read", R"({"id":"messages","lines":2})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The two lines are the last inside the window, not the last ones printed.
  EXPECT_EQ(encode(*r), R"({"from":"journal","id":"messages","lines":[")" + early + R"(",")" + early +
                            R"("],"present":true,"truncated":true})");
  // 600000 lines say "late", but all of them come after the window, so none is found and truncated
  // stays false.
  r = run("core.logs.read", R"({"id":"messages","match":"late"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(encode(*r), R"({"from":"journal","id":"messages","lines":[],"present":true,"truncated":false})");
}

TEST_F(LogsTest, ListWithLogDir) {
  setup();
  write("audit", "one\n");
  auto r = run("core.logs.list", "");
  ASSERT_TRUE(r.ok());
  std::string text = encode(*r);
  // "one" and its newline are the 4 bytes. The text compared stops before the value of modified,
  // which differs from run to run.
  EXPECT_NE(text.find(R"("id":"audit","about":"Every change made through this zevra, and by whom.","sensitive":true,)"
                      R"("present":true,"bytes":4,"modified":")"),
            std::string::npos)
      << text;
  // The object closes right after present, so a log that is not there has no size and no time.
  EXPECT_NE(text.find(R"({"id":"messages","about":"The kernel, the daemons, and anything without a log of its own.",)"
                      R"("sensitive":false,"present":false})"),
            std::string::npos)
      << text;
}

// Through the verb server: a module program is refused the log reader,
// zevra-api gets the tail.
TEST_F(LogsTest, SensitiveLogRefusedToAModuleCaller) {
  setup();
  write("authlog", "sshd: alice\n");
  auto auditor = server::NewAuditor(dir_ + "/audit.log");
  ASSERT_TRUE(auditor.ok());
  for (const char* module : {"net", "core"}) {
    SCOPED_TRACE(module);
    server::Config cfg;
    cfg.SocketPath = dir_ + "/broker.sock";
    // Callers are told apart by user id. The test's own id is listed as the module "net" in the
    // first round and as "core" in the second.
    cfg.Callers = {{static_cast<uint32_t>(::getuid()), module, ""}};
    cfg.Registry = &reg_;
    cfg.Auditor = auditor->get();
    cfg.Logger = base::log::Logger::Discard();
    auto srv = server::New(std::move(cfg));
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    // The socket listens before the serving thread starts, so the Dial below cannot come too
    // early.
    ASSERT_TRUE((*srv)->Listen().ok());
    auto serving = std::async(std::launch::async, [&] { return (*srv)->Serve(); });
    auto c = base::net::Dial("unix", dir_ + "/broker.sock", 5 * base::time::kSecond);
    ASSERT_TRUE(c.ok());
    std::string body = R"({"id":"1","verb":"core.logs.read","args":{"id":"authlog"},"actor":{"user":"a"}})";
    ASSERT_TRUE(proto::WriteFrameBody([&](std::string_view d) { return c->Write(d); }, body).ok());
    proto::Response resp;
    ASSERT_TRUE(proto::ReadFrame(*c, resp).ok());
    if (std::string(module) == "net") {
      // The refusal comes from the server and not from the verb, since the same registry answers
      // the core caller in the next round.
      ASSERT_TRUE(resp.Error.has_value());
      EXPECT_EQ(resp.Error->Code, "EDENIED");
    } else {
      EXPECT_TRUE(resp.OK);
      EXPECT_NE(resp.Result.text().find("sshd: alice"), std::string::npos);
    }
    (void)c->Close();
    // Closing the server makes Serve return, and get waits for that. Both rounds use the same
    // socket path, so the first server has to be gone before the second listens.
    EXPECT_TRUE((*srv)->Close().ok());
    EXPECT_TRUE(serving.get().ok());
  }
}

}  // namespace
}  // namespace zevra::broker::coreverbs
