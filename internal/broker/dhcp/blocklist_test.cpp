/*
 * Checks how the blocked-names file is put together from a folder of lists, and how a reload then
 * signals the running dnsmasq. BlocklistTest gives each test a temporary folder with the lists and
 * the output file; ProcTest adds an imitation process table whose entries point at real child
 * processes, so that a signal can be observed. Many tests follow one pattern: assemble once from a
 * good list, remember the output, spoil the input, and require both an error and an unchanged
 * output. The reload test goes through its stages in order, and later stages use the files and
 * process ids left by earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/server/registry.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::dhcp {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class BlocklistTest : public ::testing::Test {
 public:
  std::string Lists() const { return dir_.File("lists"); }
  std::string Out() const { return dir_.File("etc/.zevra-blocked.servers"); }
  // Creates the lists folder on first use, so a test that never calls this starts without one. An
  // existing list of the same name is overwritten, and the stream closes at the end of the
  // statement, so the text is on disk before anything reads it.
  void List(const std::string& name, const std::string& text) {
    stdfs::create_directories(Lists());
    std::ofstream(Lists() + "/" + name) << text;
  }
  std::string Read(const std::string& path) const { return base::fs::ReadFile(path).value_or("<none>"); }
  void SetUp() override { stdfs::create_directories(dir_.File("etc")); }

  testsupport::TempDir dir_;
};

const char kHeader[] = "# ads\n# from a list\n";

TEST_F(BlocklistTest, AssemblyRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lists;
    std::vector<std::string> upstream;
    std::string want;  // the file after the header line
    // Blocked names only; the upstream lines are not counted, as the last case shows with two
    // servers and a count of 0.
    int64_t count;
  };
  // The length case sits on the limit: 1 + 252 + 1 = 254 characters is accepted and 1 + 253 + 1 =
  // 255 is not. It also shows that dots are judged at the ends only, since a..b passes and .a does
  // not. In byte order the underscore comes before the lower-case letters, so _x.example leads.
  const Case cases[] = {
      {"no lists at all", {}, {}, "", 0},
      {"one name in two lists and two cases",
       {{"a.conf", std::string(kHeader) + "address=/Ads.Example/\n"}, {"b.conf", "address=/ads.example/\n"}},
       {},
       "server=/ads.example/\n",
       1},
      {"lines that are not a bare name are skipped; blanks around one are not",
       {{"a.conf",
         "address=/x.example/0.0.0.0\naddress=/y.example/z/\n  server=/t.example/  \n"
         "address=/-bad.example/\naddress=/bad name/\naddress=//\n"}},
       {},
       "server=/t.example/\n",
       1},
      {"a name is 1 to 254 characters and begins and ends with a letter, a digit or _",
       {{"a.conf", "address=/a" + std::string(252, 'b') + "c/\naddress=/a" + std::string(253, 'b') +
                       "c/\naddress=/a-/\naddress=/.a/\naddress=/_/\naddress=/a..b/\n"}},
       {},
       "server=/_/\nserver=/a..b/\nserver=/a" + std::string(252, 'b') + "c/\n",
       3},
      {"a paused list is not read",
       {{"a.conf.paused", "address=/paused.example/\n"}, {"b.conf", "address=/b.example/\n"}},
       {},
       "server=/b.example/\n",
       1},
      {"names come in byte order",
       {{"z.conf", "address=/b.example/\naddress=/a.example/\naddress=/_x.example/\n"}},
       {},
       "server=/_x.example/\nserver=/a.example/\nserver=/b.example/\n",
       3},
      {"only address-like upstreams are written, each after its comment",
       {},
       {"1.1.1.1", "9.9.9.9#53", "dns.example"},
       "# Encrypted DNS is not answering: the plain servers meanwhile.\nserver=1.1.1.1\n"
       "# Encrypted DNS is not answering: the plain servers meanwhile.\nserver=9.9.9.9#53\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so lists from the case before must go. The folder is
    // made again so that "no lists at all" means an empty folder, not a missing one.
    stdfs::remove_all(Lists());
    stdfs::create_directories(Lists());
    for (const auto& [name, text] : c.lists) List(name, text);
    auto n = AssembleServers(Lists(), Out(), c.upstream);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.count);
    // The count stands in the header line too, so the whole file is compared, header included.
    EXPECT_EQ(Read(Out()), "# Blocked names, " + std::to_string(c.count) +
                               ", put together by the zevra from its lists. Replaced on every change.\n" + c.want);
  }
}

// A folder that does not exist is no error; it counts as having no names.
TEST_F(BlocklistTest, AMissingDirectoryGivesOnlyTheHeader) {
  auto n = AssembleServers(dir_.File("none"), Out(), {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(BlocklistTest, ALongLineOrAnUnreadableListKeepsThePreviousFile) {
  List("a.conf", "address=/a.example/\n");
  ASSERT_TRUE(AssembleServers(Lists(), Out(), {}).ok());
  const std::string before = Read(Out());

  // The longest line that fits is read; one byte more fails the assembly.
  const std::string fits = "address=/a.example/" + std::string(65535 - 19, ' ');
  // The part before the blanks is 19 bytes, so the line is 65535 bytes without its newline. It
  // repeats the name already in a.conf, so the assembled file stays equal to before and the later
  // comparisons hold.
  List("b.conf", fits + "\n");
  ASSERT_TRUE(AssembleServers(Lists(), Out(), {}).ok());
  // A good line comes ahead of the overlong one: b.example must not reach the output when the same
  // list fails further on.
  List("b.conf", "address=/b.example/\n" + std::string(70000, 'x') + "\n");
  auto n = AssembleServers(Lists(), Out(), {});
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("b.conf: "));
  EXPECT_EQ(Read(Out()), before);

  // Takes the overlong list away so that the next failure can come only from c.conf.
  stdfs::remove(Lists() + "/b.conf");
  stdfs::create_directory(Lists() + "/c.conf");  // cannot be read as a list
  EXPECT_FALSE(AssembleServers(Lists(), Out(), {}).ok());
  EXPECT_EQ(Read(Out()), before);
  // A failed assembly must not leave its temporary file beside the output.
  EXPECT_FALSE(stdfs::exists(dir_.File("etc/.zevra-blocked.new")));
}

TEST_F(BlocklistTest, ALinkOrAPipeInTheListsFolderIsNeverRead) {
  // The folder is another account's to write; what it puts there in place
  // of a list must not lead this root reader elsewhere, nor hold it.
  List("a.conf", "address=/a.example/\n");
  ASSERT_TRUE(AssembleServers(Lists(), Out(), {}).ok());
  const std::string before = Read(Out());
  // The content is a valid list line, so following a link to it would make the assembly succeed
  // and put private.example in the output.
  std::ofstream(dir_.File("private")) << "address=/private.example/\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  // The pipe has no writer and /dev/zero has no end, so an assembly that opened and read them in
  // the ordinary way would hang here instead of failing. The case that changes owners comes last
  // because the new ownership of the folder and a.conf stays in force.
  const Case cases[] = {
      {"a link to a file elsewhere", [&](const std::string& p) { stdfs::create_symlink(dir_.File("private"), p); }},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const std::string& p) { stdfs::create_symlink("/dev/zero", p); }},
      // The folder is the account's own; a file of root's, which it can
      // give a second name there, is not its list.
      {"a second name of a file of root's",
       [&](const std::string& p) {
         // The folder and a.conf go to an unprivileged account while the private file stays
         // root's. That leaves b.conf as the one entry whose owner differs, and the error has to
         // name it.
         ASSERT_EQ(::chown(Lists().c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown((Lists() + "/a.conf").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::link(dir_.File("private").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing owners needs root, so that case is skipped otherwise. It is picked out by the text
    // of its name, so renaming it would break the skip.
    if (std::string(c.name).find("root's") != std::string::npos && ::geteuid() != 0) continue;
    const std::string planted = Lists() + "/b.conf";
    // Removes the link or pipe itself, not what a link points to; on the first round there is
    // nothing to remove.
    stdfs::remove(planted);
    c.plant(planted);
    auto n = AssembleServers(Lists(), Out(), {});
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), HasSubstr("b.conf: "));
    EXPECT_EQ(Read(Out()), before);
  }
}

TEST_F(BlocklistTest, TheListsFolderSwappedForALinkIsNeverRead) {
  // The account that owns the folder may rename it, and put a link to a
  // folder of root's in its place.
  List("a.conf", "address=/a.example/\n");
  ASSERT_TRUE(AssembleServers(Lists(), Out(), {}).ok());
  const std::string before = Read(Out());
  stdfs::create_directories(dir_.File("private"));
  std::ofstream(dir_.File("private/secret.conf")) << "address=/private.example/\n";
  // The real folder survives under another name, and Lists() now names a link to a folder holding
  // a readable list. The refusal therefore has to come from the link itself, not from a missing
  // folder or a bad list.
  stdfs::rename(Lists(), dir_.File("moved"));
  stdfs::create_symlink(dir_.File("private"), Lists());
  auto n = AssembleServers(Lists(), Out(), {});
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("it is not a directory of its own"));
  EXPECT_EQ(Read(Out()), before);
}

// The half-written file stands for an assembly that was cut short. It must be replaced, and its
// text must not end up in the result.
TEST_F(BlocklistTest, ALeftoverTemporaryFileDoesNotStopTheNextAssembly) {
  std::ofstream(dir_.File("etc/.zevra-blocked.new")) << "half written";
  List("a.conf", "address=/a.example/\n");
  auto n = AssembleServers(Lists(), Out(), {});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(stdfs::exists(dir_.File("etc/.zevra-blocked.new")));
}

// A process table of the test's own: each entry's command name, program
// and parent, as /proc shows them.
class ProcTest : public BlocklistTest {
 public:
  std::string Proc() const { return dir_.File("proc"); }
  std::string Program() const { return dir_.File("sbin/dnsmasq"); }
  void SetUp() override {
    BlocklistTest::SetUp();
    stdfs::create_directories(dir_.File("sbin"));
    // An empty file is enough: it is never run, and serves only as the target that an exe link
    // names.
    std::ofstream(Program()) << "";
    std::ofstream(dir_.File("sbin/other")) << "";
  }
  // Writes the comm, stat and exe entries in the layout of /proc, with the parent's id as the
  // fourth field of stat. create_symlink throws when the link exists, so an old entry for the same
  // pid has to be removed first.
  void Process(int64_t pid, const std::string& comm, const std::string& exe, int64_t ppid) {
    const std::string d = Proc() + "/" + std::to_string(pid);
    stdfs::create_directories(d);
    std::ofstream(d + "/comm") << comm << "\n";
    std::ofstream(d + "/stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0\n";
    stdfs::create_symlink(exe, d + "/exe");
  }
};

// A child of the test that waits for a signal and stands for a dnsmasq.
pid_t waiting() {
  // The child resets SIGHUP to its default in case the test runner was started with it ignored,
  // since that would hide the signal. It leaves through _exit, so it never runs on into the rest
  // of the tests.
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::pause();
    ::_exit(0);
  }
  return child;
}

// Whether child ended by SIGHUP; it is reaped either way.
bool hungUp(pid_t child) {
  int status = 0;
  // Blocks until the child ends, so the caller must be sure that something has ended it or will.
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
}

// zevra-api, which writes the lists, asks for the reload: the verb is the
// DNS module's and the web tier's.
TEST_F(BlocklistTest, TheReloadIsTheWebTiersToAsk) {
  server::Registry reg;
  ASSERT_TRUE(RegisterBlocklistVerbs(reg, BlocklistConfig{}).ok());
  const server::Verb* v = reg.Lookup("dns.blocklist.reload");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Module, "dns");
  EXPECT_THAT(v->AlsoFor, ::testing::Contains("core"));
}

TEST_F(ProcTest, ReloadWritesTheFileThenTellsOnlyTheSystemsDnsmasq) {
  List("a.conf", "address=/a.example/\n");
  BlocklistConfig cfg;
  // With no Dir set the reload stops before it touches a file or a process.
  EXPECT_EQ(ReloadBlocklists(cfg).error().message(), "no blocklist directory is configured");
  cfg.Dir = Lists();
  cfg.File = Out();
  cfg.ProcDir = Proc();
  cfg.DnsmasqPath = Program();
  cfg.PidFile = dir_.File("dnsmasq.pid");
  // Stands in for the source of upstream servers; what it returns must appear as a server line in
  // the assembled file.
  cfg.Upstream = [] { return std::vector<std::string>{"127.0.0.1#5300"}; };
  stdfs::create_directories(Proc());

  // Two processes of the program: another one (a container tool's), then
  // the system's, which its pid file names.
  const pid_t other = waiting(), system = waiting();
  // fork gives -1 on failure, and kill with -1 would signal every process the test is allowed to
  // reach, so the test stops here first.
  ASSERT_GT(other, 0);
  ASSERT_GT(system, 0);
  Process(other, "dnsmasq", Program(), 1);
  Process(system, "dnsmasq", Program(), 1);
  auto n = ReloadBlocklists(cfg);
  // Both children look like the right program in the process table, yet neither is picked by that
  // alone; the pid file decides.
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "dnsmasq is not running");  // no pid file: the other is not told
  EXPECT_THAT(Read(Out()), HasSubstr("server=/a.example/"));  // written all the same
  EXPECT_THAT(Read(Out()), HasSubstr("server=127.0.0.1#5300"));

  std::ofstream(cfg.PidFile) << system << "\n";
  n = ReloadBlocklists(cfg);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  // Waits for the child to end and reaps it. From here on its id is just a number, and the cases
  // below build process entries for it by hand.
  EXPECT_TRUE(hungUp(system));
  ::kill(other, SIGTERM);
  // Without the SIGTERM this wait would not return. A SIGHUP from the reload would have ended the
  // child earlier and would show in its status.
  EXPECT_FALSE(hungUp(other));

  // What the pid file names must be that dnsmasq, and still be there.
  struct Case {
    // An empty comm means the case has no process entry at all, as when the process has ended.
    std::string name, pidfile, comm, exe, want;
  };
  const std::string pid = std::to_string(system);
  // Command name and program must both fit: sshd running the right file is refused, and so is a
  // process called dnsmasq running another file. Process 1 is refused as an id although it is a
  // number.
  for (const Case& c : std::vector<Case>{
           {"ended", pid, "", "", "dnsmasq is not running"},
           {"another program's", pid, "sshd", Program(), cfg.PidFile + " names process " + pid + ", which is not dnsmasq"},
           {"named so by any account", pid, "dnsmasq", dir_.File("sbin/other"),
            cfg.PidFile + " names process " + pid + ", which is not dnsmasq"},
           {"no number", "x", "", "", cfg.PidFile + " does not hold a process id"},
           {"init", "1", "", "", cfg.PidFile + " does not hold a process id"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the entry left by the case before, which would otherwise make Process throw or let an
    // "ended" process still be found.
    stdfs::remove_all(Proc() + "/" + pid);
    if (!c.comm.empty()) Process(system, c.comm, c.exe, 1);
    std::ofstream(cfg.PidFile) << c.pidfile << "\n";
    n = ReloadBlocklists(cfg);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), c.want);
  }

  // A failed assembly is wrapped and tells nobody.
  List("b.conf", std::string(70000, 'x') + "\n");
  // The pid file still holds "1" from the last case. Getting the assembly's error and not the one
  // about the process id shows that the file is written before the pid file is looked at.
  n = ReloadBlocklists(cfg);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("the blocked names could not be written: b.conf: "));
}

}  // namespace
}  // namespace zevra::broker::dhcp
