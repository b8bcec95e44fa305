// zevra-installd started as the real program, with the test playing the
// master: the job socket as descriptor 3, one end of a who-is socket pair
// as descriptor 4, and a who-is answerer that names this test's process
// as it is told. The program runs in a network and a mount namespace of
// its own, every path of its configuration in the test's directory, and
// /var/cache (where it keeps an opened bundle) a folder of the test's;
// apt-get is the recording stand-in first on its PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/net/net.h"
#include "internal/dohproxy/dohproxy.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "internal/upgrade/testrelease.h"
#include "internal/whois/testsupport/testsupport.h"

namespace {

namespace base = zevra::base;
namespace net = base::net;
namespace ts = zevra::testsupport;
using namespace std::chrono_literals;

// Starts the install daemon, sends it jobs over its socket and checks the answer lines, the log
// and the files it leaves. start hands the child the listener and a who-is connection; for a job,
// exchange dials the socket, the daemon asks the who-is answerer about the caller, and answer_
// decides whether it is served. The configuration must be complete before start, and the listener
// made in SetUp serves every later start of the same test. Answers come back as plain lines, of
// which final keeps the last.
std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // A variable set to nothing is used as it is; def stands in only for one that is not set.
  return v ? v : def;
}
std::string binDir() { return env("ZEVRA_BIN_DIR", "build/default/bin"); }
std::string sourceDir() { return env("ZEVRA_SOURCE_DIR", "."); }
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A missing file reads as empty text, so a wait can poll for a log that does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  // The temporary stream closes at the end of this statement, so the data is written before the
  // mode is set. The separate chmod gives the exact mode whatever the umask is.
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

// The numeric id of the account that SetUp names as zevra_user, used for the group as well.
constexpr uid_t kNobody = 65534;

// Every line one connection received, up to the end of the stream.
std::vector<std::string> exchange(const std::string& socket, const std::string& request) {
  std::vector<std::string> lines;
  base::errors::Result<net::Conn> conn = net::Dial("unix", socket, 5 * base::time::kSecond);
  // A failed dial comes back as a line of text, because an empty list is what the tests expect of
  // a refused connection.
  if (!conn.ok()) return {"<dial: " + conn.error().message() + ">"};
  (void)conn->Write(request);
  base::fs::LineReader in([&](char* b, size_t n) { return conn->Read(b, n); }, 16 << 20);
  for (;;) {
    // Set again for every line, so the time earlier lines took does not count against a long job.
    conn->SetReadTimeout(60 * base::time::kSecond);
    base::errors::Result<std::string> line = in.ReadLine();
    // The end of the stream, a timeout and a read error all end the list here; a caller can tell
    // them apart only by the lines it has.
    if (!line.ok()) break;
    lines.push_back(*line);
  }
  return lines;
}

// Holds one installation laid out in a temporary directory. A test may call start more than once:
// the daemon and the answerer are replaced, while the files, the configuration and the listening
// socket stay.
class Installd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install daemon runs as root, and so does this test";
    if (!exists(binDir() + "/zevra-installd")) GTEST_SKIP() << "zevra-installd is not built in " << binDir();
    // Tried for real, since even root may be denied new namespaces, as in some containers.
    if (std::system("unshare --net --mount true 2>/dev/null") != 0) GTEST_SKIP() << "cannot make namespaces";
    p_ = tmp_.Path();
    ::chmod(p_.c_str(), 0755);
    // start binds cache over /var/cache, so the daemon sees the last of these as
    // /var/cache/zevra/modules/apt/lists.
    for (const char* d : {"sbin", "share", "share/web", "upgrade", "upgrade/spool", "cache", "units", "srv",
                          "cache/zevra/modules/apt/lists"}) {
      std::filesystem::create_directories(path(d));
    }
    ::chmod(path("upgrade").c_str(), 0751);
    // The uploading account can write in the spool but not in upgrade above it, whose mode 0751
    // lets others pass through without listing it.
    ASSERT_EQ(::chown(path("upgrade/spool").c_str(), kNobody, kNobody), 0);
    // The text shows whether an upgrade replaced the file: it reads "api v2" after an apply.
    writeFile(path("sbin/zevra-api"), "api v1", 0755);
    writeFile(path("sbin/zevractl"), "#!/bin/sh\necho 1.179.0\n", 0755);
    writeConf("nobody");
    // Open to every account, so that a caller who is not root gets as far as the daemon and is
    // refused there, not by the file mode.
    base::errors::Result<net::Listener> ln = net::ListenUnix(socket(), 0666);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    ln_ = std::move(*ln);
  }

  // Writes the whole file anew, so lines a test appended before are lost. Call it before start.
  // user is the account that uploads must belong to.
  void writeConf(const std::string& user) {
    writeFile(path("zevra.conf"), "upgrade_dir = " + path("upgrade") + "\nzevra_user = " + user +
                                      "\ndebian_keyring = " + path("keyring.gpg") + "\nsbin_dir = " + path("sbin") +
                                      "\nweb_dir = " + path("share/web") + "\npolicy_rcd = " + path("policy-rc.d") +
                                      // The disks it may look at are the test's: none.
                                      "\nnas_sys = " + path("nas/sys") + "\nnas_proc = " + path("nas/proc") +
                                      "\nnas_run = " + path("nas/run") + "\nnas_dev = " + path("nas/dev") +
                                      "\nnas_units = " + path("units") + "\nnas_mount_root = " + path("srv") +
                                      "\nnas_job_systemctl = " + sourceDir() + "/tests/fixtures/bin/systemctl\n");
  }

  // Starts the program as the master would; without_master leaves out
  // the names of the handed-down descriptors.
  void start(std::map<std::string, std::string> extra = {}, bool without_master = false) {
    ts::ChildOptions opts;
    opts.env = {{"PATH", sourceDir() + "/tests/fixtures/bin:" + env("PATH", "/usr/bin:/bin")},
                {"ZEVRA_APT_LOG", path("apt.log")}};
    // The names follow the order of the descriptors: installer for 3, whois for 4. Without them
    // both descriptors are still handed down, only unnamed.
    if (!without_master) opts.env["ZEVRA_LISTEN_FDS"] = "installer,whois";
    // Set last, so a test can replace the values above.
    for (auto& [k, v] : extra) opts.env[k] = v;
    // A fresh line for every start, as the master gives.
    master_ = std::make_unique<zevra::whois::testsupport::Master>([this](int32_t pid) {
      // The daemon may ask while the test is changing the name, so both sides take the lock.
      std::lock_guard lock(mu_);
      // Only this process is known. A child forked by a test has another pid and is nobody to the
      // master.
      if (pid != ::getpid()) return std::pair<std::string, bool>("", false);
      return std::pair<std::string, bool>(answer_, !answer_.empty());
    });
    net::Conn whois = master_->Child();
    opts.fd3 = ln_.fd();
    opts.fd4 = whois.fd();
    // In the shell $0 is the program, $1 the configuration and $2 the cache folder. The mount
    // stays inside the new mount namespace. unshare and the shell both exec what follows, so the
    // pid stays the same: signals reach the daemon itself and the exit status is its own.
    child_ = std::make_unique<ts::Child>(
        std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c",
                                 "mount --bind \"$2\" /var/cache && exec \"$0\" -f \"$1\"",
                                 binDir() + "/zevra-installd", path("zevra.conf"), path("cache")},
        path("installd.log"), opts);
    // Without the names the daemon ends with a fatal line and never says this, so there is nothing
    // to wait for.
    ASSERT_TRUE(without_master || waitLog("started for a job from the broker")) << log();
  }
  // Counts from the daemon's next question on, with no restart. An empty name makes this process
  // unknown to the master.
  void answer(const std::string& name) {
    std::lock_guard lock(mu_);
    answer_ = name;
  }

  std::string path(const std::string& name) const { return p_ + "/" + name; }
  std::string socket() const { return path("installer.sock"); }
  std::string log() const { return readFile(path("installd.log")); }
  bool waitLog(const std::string& text) {
    return ts::WaitFor([&] { return log().find(text) != std::string::npos; }, 30s);
  }
  // Adds the newline that ends the request; every job has a connection of its own.
  std::vector<std::string> job(const std::string& request) { return exchange(socket(), request + "\n"); }
  // The final line of a job, after its ready line.
  std::string final(const std::string& request) {
    std::vector<std::string> lines = job(request);
    // A refused connection gives no lines and an abandoned request only the ready line. Both turn
    // into a text that no expected answer equals.
    if (lines.size() < 2 || lines.front() != R"({"ready":true})") return "<no ready line>";
    return lines.back();
  }
  // An exit status once the program has ended, or -1.
  int exitStatus() {
    const int st = child_->Wait();
    // An end by an uncaught signal gives -1, so a 0 after SIGTERM means the daemon caught it and
    // left by itself.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Declared first and so destroyed last, after the child that works in this directory.
  ts::TempDir tmp_{"zevra-e2e-installd"};
  std::string p_;
  net::Listener ln_;
  std::unique_ptr<zevra::whois::testsupport::Master> master_;
  std::mutex mu_;
  // The one name that gets jobs done, so a test is taken for the broker unless it calls answer.
  std::string answer_ = "brokerd";
  std::unique_ptr<ts::Child> child_;
};

// Needs neither root nor namespaces, hence no fixture. The configuration it names does not exist,
// and the version must come out all the same, with status 0 and nothing else printed.
TEST(InstalldProgram, SaysItsVersionWithoutReadingAnything) {
  if (!exists(binDir() + "/zevra-installd")) GTEST_SKIP() << "zevra-installd is not built in " << binDir();
  ts::TempDir dir("zevra-e2e-installd-v");
  ts::Child c({binDir() + "/zevra-installd", "-v", "-f", dir.Path() + "/none.conf"}, dir.Path() + "/out");
  const int st = c.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(c.Output(), "zevra-installd 1.179.0\n");
}

TEST_F(Installd, StartsOnlyFromTheMaster) {
  start({}, true);
  // Waits for the end of the program, so the log read below is complete.
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_NE(log().find("installd: fatal: zevra-installd is started by zevra-masterd only: without the master nobody "
                       "can say who is calling\n"),
            std::string::npos)
      << log();
}

TEST_F(Installd, EveryRequestEndsWithItsFinalLine) {
  start();
  // A request without op is treated as one with an empty op, hence the empty quotes in its answer.
  // The two blanks in "disk scrub  as photos" enclose the path that request leaves out; the folder
  // case shows one in that place.
  const struct {
    const char* request;
    const char* final;
    const char* log;  // "" for none
  } cases[] = {
      {R"({"op":"frob"})", R"({"done":true,"error":"the installer does not do \"frob\""})",
       R"(installd: frob: failed: the installer does not do "frob")"},
      {R"({})", R"({"done":true,"error":"the installer does not do \"\""})",
       R"(installd: : failed: the installer does not do "")"},
      {"not json", R"({"done":true,"error":"the request could not be read"})", ""},
      {R"({"op":"os","os":"update"})", R"({"done":true,"error":"the installer does not \"update\" Debian's updates"})",
       R"(installd: install Debian's updates: failed: the installer does not "update" Debian's updates)"},
      {R"({"op":"disk","disk":{"op":"scrub","name":"photos"}})",
       R"({"done":true,"error":"a disk is not asked to \"scrub\" here"})",
       R"(installd: disk scrub  as photos: failed: a disk is not asked to "scrub" here)"},
      {R"({"op":"upgrade","upgrade":"frob"})", R"({"done":true,"error":"\"frob\" is not an upgrade job"})",
       R"(installd: upgrade frob: failed: "frob" is not an upgrade job)"},
      {R"({"op":"app"})", R"({"done":true,"error":"no application request"})",
       "installd: app: failed: no application request"},
      {R"({"op":"disk","disk":{"op":"folder","name":"","path":"/srv/nowhere/x"}})",
       R"({"done":true,"error":"/srv/nowhere/x is not on a disk the zevra mounts"})",
       "installd: disk folder /srv/nowhere/x: failed: /srv/nowhere/x is not on a disk the zevra mounts"},
      {R"({"op":"bundle.clean"})", R"({"done":true})", "installd: bundle.clean: done"},
  };
  // One daemon takes all the cases in turn, so a failed job must not stop it from serving the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(final(c.request), c.final);
    if (*c.log != '\0') {
      // Looked up without waiting: the daemon has to write its log line before it sends the final
      // one.
      EXPECT_NE(log().find(std::string(c.log) + "\n"), std::string::npos) << log();
    }
  }
  EXPECT_EQ(log().find("not json"), std::string::npos);
  EXPECT_EQ(log().find("could not be read"), std::string::npos) << "a request that is not read is not logged";
}

TEST_F(Installd, TheRequestLineIsAtMost64KiB) {
  start();
  const std::string head = R"({"op":"bundle.clean","module":")";
  const std::string tail = R"("})";
  // Padded to exactly 65536 bytes, 64 times 1024, with the ending newline not counted.
  const std::string fits = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(job(fits + "\n"), (std::vector<std::string>{R"({"ready":true})", R"({"done":true})"}));
  const std::string over = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
  // The ready line goes out before the request is read, so a line one byte too long gets that and
  // then the end of the stream, with no final line.
  EXPECT_EQ(job(over + "\n"), (std::vector<std::string>{R"({"ready":true})"}));
}

TEST_F(Installd, AnswersTheBrokerAlone) {
  start();
  answer("api");
  // Not even the ready line: the caller is judged before anything is sent.
  EXPECT_TRUE(job(R"({"op":"bundle.clean"})").empty());
  // The pid and uid are this test's own, as it dials the socket itself and runs as root.
  EXPECT_TRUE(waitLog(base::format::Format("refused a connection (pid %d, uid 0): the master says this is api, not "
                                           "the broker\n",
                                           ::getpid())))
      << log();

  answer("");
  const int before = master_->Questions();
  EXPECT_TRUE(job(R"({"op":"bundle.clean"})").empty());
  EXPECT_TRUE(waitLog(
      base::format::Format("refused a connection (pid %d, uid 0): not a daemon the master started\n", ::getpid())));
  // A pid the master does not know is asked about again before it is refused: this one connection
  // took five questions.
  EXPECT_EQ(master_->Questions() - before, 5);

  // A process that is not root, asking from a child of this test.
  answer("brokerd");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first, because after setuid the process may no longer change it. Each exit
    // status names the step that failed: 2 for the ids, 3 for connecting, 4 for a read that did
    // not give the end of the stream.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string at = socket();
    // sa starts out zeroed, so the copied path is followed by its ending null.
    std::memcpy(sa.sun_path, at.c_str(), at.size());
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    char buf[256];
    // Zero bytes means the daemon closed the connection without a word.
    const ssize_t n = ::read(s, buf, sizeof buf);
    ::_exit(n == 0 ? 0 : 4);
  }
  ::close(out[1]);
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the peer read something, or could not ask";
  // The answerer does not know this pid either, yet the reason given is the uid, so that is what
  // decides first.
  EXPECT_TRUE(waitLog(base::format::Format("refused a connection (pid %d, uid 65534): not root\n", pid))) << log();
}

TEST_F(Installd, ABundleCheckIsLoggedOnlyWithAProblem) {
  const std::string codename = [] {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
      // The prefix is 17 characters long, so VERSION_CODENAME=bookworm gives bookworm. The index
      // file written below carries the codename in its name.
      if (line.rfind("VERSION_CODENAME=", 0) == 0) return line.substr(17);
    }
    return std::string();
  }();
  if (codename.empty()) GTEST_SKIP() << "this machine's Debian codename is unknown";
  start();
  // No index lies in the lists folder yet. The refusal comes as a problem and not as an error, and
  // this one is logged.
  EXPECT_EQ(final(R"({"op":"bundle.check"})"),
            R"({"done":true,"problem":"apt did not accept the bundle's signed index, so nothing in it was installed"})");
  EXPECT_TRUE(waitLog("installd: bundle.check: refused: apt did not accept the bundle's signed index"));

  // The index apt keeps of an opened bundle, from an origin of its own.
  writeFile(path("cache/zevra/modules/apt/lists/bundle_dists_" + codename + "_InRelease"),
            "Origin: Zevra test\nCodename: " + codename + "\nDate: Sat, 10 Feb 2024 10:04:37 UTC\n");
  // Kept so that only lines written from here on are searched; the first check has already left a
  // bundle.check line.
  const std::string before = log();
  EXPECT_EQ(final(R"({"op":"bundle.check"})"), R"({"done":true})");
  // Serves as a marker. This job is always logged, so once its line is there, a line for the check
  // before it would be there too.
  EXPECT_EQ(final(R"({"op":"frob"})"), R"({"done":true,"error":"the installer does not do \"frob\""})");
  // The next job's line follows the earlier ones with nothing between.
  const std::string added = log().substr(before.size());
  EXPECT_EQ(added.find("bundle.check"), std::string::npos) << added;
  EXPECT_NE(added.find("frob: failed"), std::string::npos) << added;
}

TEST_F(Installd, EncryptedDNSAsksTheResolversItsSettingsName) {
  std::filesystem::create_directories(path("dnscrypt"));
  // Appended to what SetUp wrote, and before start, so that the daemon reads it.
  std::ofstream(path("zevra.conf"), std::ios::app)
      << "dnscrypt_toml = " << path("dnscrypt/dnscrypt-proxy.toml") << "\n"
      << "dnscrypt_systemctl = " << sourceDir() << "/tests/fixtures/bin/systemctl\n"
      << "doh_cloudflare_host = doh.cf.test\ndoh_quad9_host = doh.q9.test\n";
  start({{"ZEVRA_STANDIN_LOG", path("standin.log")}});
  const std::string last = final(R"({"op":"doh"})");
  EXPECT_EQ(last.find("error"), std::string::npos) << last;
  // Compared in full with what the library renders for the two configured hosts, so the built-in
  // names cannot have been used.
  EXPECT_EQ(readFile(path("dnscrypt/dnscrypt-proxy.toml")),
            zevra::dohproxy::Render(zevra::dohproxy::Servers("doh.cf.test", "doh.q9.test")));
  // The socket and the service are restarted by one command, not one after the other.
  EXPECT_NE(readFile(path("standin.log")).find("systemctl restart dnscrypt-proxy.socket dnscrypt-proxy.service\n"),
            std::string::npos);
}

TEST_F(Installd, ABusyInstallerAndAClientThatGoesAway) {
  start({{"ZEVRA_APT_SLEEP", "update"}});
  // Dialled by hand because job reads to the end of the stream, and this connection has to stay
  // open while another asks.
  base::errors::Result<net::Conn> first = net::Dial("unix", socket());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->Write(R"({"op":"apt","apt":{"kind":"update"}})" "\n").ok());
  // The file shows that apt-get is running. A second job sent earlier could find the installer
  // still free.
  ASSERT_TRUE(ts::WaitFor([&] { return exists(path("apt.log.sleeping")); }, 30s));

  // Being busy is a result with ok false and a problem to show, not an error, and the second
  // caller is told at once instead of waiting its turn.
  EXPECT_EQ(final(R"({"op":"upgrade","upgrade":"stage"})"),
            R"({"done":true,"result":{"ok":false,"problem":"the installer is busy with another job, such as a )"
            R"(module's packages; try again when it has finished"}})");
  EXPECT_TRUE(waitLog("installd: upgrade stage: refused: the installer is busy with another job"));

  (void)first->Close();
  EXPECT_TRUE(ts::WaitFor([&] { return readFile(path("apt.log")).find("TERM\n") != std::string::npos; }, 30s));
  EXPECT_TRUE(waitLog("installd: apt-get update: failed: ")) << log();
}

TEST_F(Installd, EndsWhenTheMastersLineBreaks) {
  start();
  master_->Stop();
  // The daemon can no longer learn who calls, so it refuses this connection and then ends.
  EXPECT_TRUE(job(R"({"op":"bundle.clean"})").empty());
  // Status 1, unlike the 0 of an idle or signalled end, marks this as a failure.
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_TRUE(waitLog("refused a connection (pid "));
  EXPECT_NE(log().find("installd: fatal: the master can no longer be asked who is calling (whois: the master cannot "
                       "be asked); stopping so that it starts this daemon afresh\n"),
            std::string::npos)
      << log();
}

TEST_F(Installd, LeavesWhenIdle) {
  // Variables that once named the programs it runs are not read.
  start({{"ZEVRA_TEST_INSTALLD_IDLE", "300ms"},
         {"ZEVRA_TEST_APPS_PODMAN", path("no-podman")},
         {"ZEVRA_TEST_APPS_SYSTEMCTL", path("no-systemctl")}});
  // No job is sent; the daemon leaves by itself after 300 ms, and that counts as a normal end.
  EXPECT_EQ(exitStatus(), 0);
  // Neither text may appear, although the variables above name other programs.
  EXPECT_EQ(log().find("applications are set up"), std::string::npos) << log();
  EXPECT_EQ(log().find("app jobs use"), std::string::npos) << log();
  // Comes from the nas_ paths that writeConf puts in the test's directory.
  EXPECT_NE(log().find("installd: WARNING: disks are read and mounted where the configuration says (nas_*), not "
                       "the system's own\n"),
            std::string::npos);
  EXPECT_NE(log().find("installd: zevra-installd 1.179.0: started for a job from the broker; not confined, by "
                       "design\n"),
            std::string::npos)
      << log();
}

TEST_F(Installd, LeavesOnASignal) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    // A second daemon on the same listening socket, which this process keeps open when the first
    // one ends.
    start();
    child_->Signal(sig);
    EXPECT_EQ(exitStatus(), 0) << name;
    // The two signals are logged under different names, so each round looks for a line of its own.
    EXPECT_NE(log().find(std::string("installd: caught ") + name + ", shutting down\n"), std::string::npos) << log();
  }
}

// The release upgrade actions on the test's own programs and web tree.
class InstalldUpgrade : public Installd {
 protected:
  // Packs a release whose zevractl prints the same version. By default it belongs to the account
  // the configuration names; another owner serves to test the refusal.
  void upload(const std::string& version = "1.180.0", uid_t owner = kNobody) {
    namespace t = zevra::upgrade::testing;
    writeFile(spool(), t::gzipOf(t::tarOf(t::release({}, "", version, "#!/bin/sh\necho " + version + "\n"))), 0600);
    ASSERT_EQ(::chown(spool().c_str(), owner, owner), 0);
  }
  std::string spool() const { return path("upgrade/spool/incoming.tar.gz"); }
  std::string upgrade(const std::string& action, const std::string& args = "") {
    std::string req = R"({"op":"upgrade","upgrade":")" + action + R"(","by":"alice")";
    // Pasted in as it is, so a test can send arguments of the wrong shape. An empty text leaves
    // the member out altogether, which is not the same as sending {}.
    if (!args.empty()) req += R"(,"args":)" + args;
    return final(req + "}");
  }
};

TEST_F(InstalldUpgrade, StageAndApply) {
  start();
  // A refusal is a finished job whose result says ok false; error is kept for requests that make
  // no sense, such as the list of arguments further down.
  EXPECT_EQ(upgrade("stage"), R"({"done":true,"result":{"ok":false,"problem":"there is no uploaded release to look at"}})");
  upload();
  const std::string staged = upgrade("stage");
  EXPECT_NE(staged.find(R"("files":6,"from":"1.179.0","ok":true)"), std::string::npos) << staged;
  // Staging takes the upload out of the spool, so every later stage needs a new upload.
  EXPECT_FALSE(exists(spool()));
  EXPECT_TRUE(waitLog("installd: staged release 1.180.0: 6 files, 4 would change\n"));

  // The version is the one the page showed. If another has been staged since, nothing is
  // installed.
  EXPECT_EQ(upgrade("apply", R"({"version":"1.181.0"})"),
            R"({"done":true,"result":{"ok":false,"problem":"the staged release is 1.180.0, not 1.181.0 -- reload the page"}})");
  EXPECT_EQ(readFile(path("sbin/zevra-api")), "api v1");
  EXPECT_EQ(upgrade("apply", "[1,2]"), R"({"done":true,"error":"the upgrade's arguments could not be read"})");

  // The answer gives the window in nanoseconds: 1800 seconds is 1800000000000, logged as 30m0s. No
  // arguments and a window of 0 both give ten minutes, 600000000000. The version may be left out.
  const struct {
    const char* args;
    const char* window;
    const char* said;
  } windows[] = {
      {"", R"("window":600000000000)", "10m0s"},
      {R"({"window_sec":0})", R"("window":600000000000)", "10m0s"},
      {R"({"version":"1.180.0","window_sec":1800})", R"("window":1800000000000)", "30m0s"},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.args);
    upload();
    ASSERT_NE(upgrade("stage").find(R"("ok":true)"), std::string::npos);
    const std::string applied = upgrade("apply", w.args);
    EXPECT_NE(applied.find(w.window), std::string::npos) << applied;
    EXPECT_TRUE(waitLog(std::string("installed release 1.180.0; to be kept within ") + w.said + " of its first start"));
    // From the second round on the file already has this text, so the same release can be applied
    // again.
    EXPECT_EQ(readFile(path("sbin/zevra-api")), "api v2");
    // Every round ends confirmed, so the next one does not start with a release still on trial.
    EXPECT_EQ(upgrade("confirm"), R"({"done":true,"result":{"ok":true}})");
  }
}

TEST_F(InstalldUpgrade, UploadsRefusedAndRemoved) {
  start();
  const std::string target = path("elsewhere.tar.gz");
  writeFile(target, "keep me", 0600);
  // Belongs to the uploading account, so the first two cases are refused for being links and not
  // for their owner.
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  const struct {
    const char* name;
    // Run just before its own stage, because all the cases use the same spool name and each needs
    // the one before it cleared away.
    std::function<void()> make;
    const char* problem;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink(target.c_str(), spool().c_str()), 0); },
       "the upload is a link, not a file; it was not read"},
      {"a second name", [&] { ASSERT_EQ(::link(target.c_str(), spool().c_str()), 0); },
       "the upload has another name elsewhere on this machine; it was not read"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(spool().c_str(), 0600), 0); },
       "the upload is not a plain file; it was not read"},
      {"root's", [&] { upload("1.180.0", 0); },
       "the upload belongs to uid 0, not to the account that uploads; it was not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The pipe has no writer, so a plain blocking open would hang here instead of giving an
    // answer.
    EXPECT_EQ(upgrade("stage"), std::string(R"({"done":true,"result":{"ok":false,"problem":")") + c.problem + "\"}}");
    EXPECT_FALSE(exists(spool()));
    struct stat st;
    // lstat looks at the name itself, where exists follows a link.
    EXPECT_EQ(::lstat(spool().c_str(), &st), -1);
    // Only the name in the spool is removed; the file it led to keeps its content.
    EXPECT_EQ(readFile(target), "keep me");
  }
}

TEST_F(InstalldUpgrade, AnUnknownUploaderIsNotChecked) {
  // Written before start, with an account that has no uid to compare an upload with.
  writeConf("zevra-e2e-nobody-here");
  start();
  EXPECT_TRUE(waitLog("installd: WARNING: no account \"zevra-e2e-nobody-here\"; uploads are not checked for their "
                      "owner\n"));
  upload("1.180.0", 0);
  // The same root-owned upload that is refused when the account exists.
  EXPECT_NE(upgrade("stage").find(R"("ok":true)"), std::string::npos);
}

}  // namespace
