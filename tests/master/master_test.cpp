// zevra-masterd started as the real program, as root, with every path in a
// temporary prefix, the account tools replaced by recording stand-ins, and
// its own network namespace, so that nothing it or the broker does reaches
// the machine's own network. It starts the real zevra-brokerd, a small
// module program of the test's own, and zevra-api when that is built.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec/exec.h"
#include "internal/base/net/net.h"
#include "internal/testsupport/hostguard.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace exec = base::exec;
using namespace std::chrono_literals;

std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}
std::string binDir() { return env("ZEVRA_BIN_DIR", "build/default/bin"); }
std::string sourceDir() { return env("ZEVRA_SOURCE_DIR", "."); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A module program: calls core.ping on the broker as the account the master
// gave it, writes the answer where its -out option says, then waits.
const char* kEchoModule = R"(#!/bin/sh
# The module program itself asks, so the broker sees the pid the master knows.
exec perl -e '
use Socket;
my ($broker, $out) = @ARGV;
open(my $f, ">", "$out.tmp") or die "$out.tmp: $!";
socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_un($broker)) or die "connect: $!";
my $req = q({"id":"00000000000000e1","verb":"core.ping","actor":{"user":"echo","user_id":0}});
syswrite($s, pack("N", length $req) . $req);
my $body = "no answer";
if (sysread($s, my $len, 4) == 4) {
  $len = unpack("N", $len);
  $body = "";
  while (length $body < $len) { sysread($s, my $part, $len - length $body) or last; $body .= $part; }
}
print $f $body;
close($f);
rename("$out.tmp", $out);
exec("sleep", "1000");
' "$4" "$6"
)";

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the master runs as root, and so does this test";
    if (!exists(binDir() + "/zevra-masterd") || !exists(binDir() + "/zevra-brokerd")) {
      GTEST_SKIP() << "zevra-masterd or zevra-brokerd is not built in " << binDir();
    }
    if (std::system("unshare --net true 2>/dev/null") != 0) GTEST_SKIP() << "cannot make a network namespace";
    if (std::system("perl -e 1 2>/dev/null") != 0) GTEST_SKIP() << "the test's module program needs perl";

    guard_.emplace();
    p_ = tmp_.Path();
    ::chmod(p_.c_str(), 0755);
    // No database directory: the master makes it for zevra-api's account.
    for (const char* d : {"etc", "sbin", "libexec", "modules", "modules/echo", "modules/rec", "out", "web"}) {
      ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0) << d;
    }
    ::chmod(path("out").c_str(), 0777);
    for (const char* prog : {"zevra-brokerd", "zevra-api", "zevra-installd"}) {
      if (exists(binDir() + "/" + prog)) ::symlink((binDir() + "/" + prog).c_str(), path(std::string("sbin/") + prog).c_str());
    }
    // The broker accepts only callers whose programs are there; until
    // zevra-api is built, a stand-in that only waits takes its place.
    if (!exists(path("sbin/zevra-api"))) writeFile(path("sbin/zevra-api"), "#!/bin/sh\nexec sleep 1000\n", 0755);
    writeFile(path("libexec/echo"), kEchoModule, 0755);
    writeFile(path("modules/echo/module.json"),
              R"({"id":"echo","name":"Echo","api_version":1,"socket":")" + path("run/mod/echo.sock") +
                  R"(","run_as":"nobody","exec":")" + path("libexec/echo") + R"(","args":["-out",")" +
                  path("out/echo.json") + R"("]})");
    // A module with an account of its own, which the stand-in does not
    // make, and no program.
    writeFile(path("modules/rec/module.json"), R"({"id":"rec","name":"Rec","api_version":1,"socket":")" +
                                                   path("run/mod/rec.sock") + R"(","run_as":"_zevra-rec"})");
    writeFile(path("policy-rc.d"), "#!/bin/sh\n# written by the zevra while installing a module's packages\nexit 101\n",
              0755);

    {
      base::errors::Result<base::net::Listener> free_port = base::net::Listen("tcp", "127.0.0.1:0");
      ASSERT_TRUE(free_port.ok());
      api_addr_ = free_port->Address().address;
    }
    const std::string fixtures = sourceDir() + "/tests/fixtures/bin";
    conf_ = path("etc/zevra.conf");
    // The broker's paths of the shared list first: the lines after them
    // put some of them where the master and zevra-api expect them.
    writeFile(conf_,
              zevra::testsupport::RootPathLines(path("broker")) +
                  "zevra_user = nobody\n"
                  "zevra_group = nogroup\n"
                  "module_group = nogroup\n"
                  "sbin_dir = " +
                  path("sbin") +
                  "\n"
                  "libexec_dir = " +
                  path("libexec") +
                  "\n"
                  "module_dir = " +
                  path("modules") +
                  "\n"
                  "broker_socket = " +
                  path("run/broker.sock") +
                  "\n"
                  "broker_audit_log = " +
                  path("log/broker-audit.log") +
                  "\n"
                  "db = " +
                  path("db/api/zevra.db") +
                  "\n"
                  "blocklist_dir = " +
                  path("db/api/blocklists") +
                  "\n"
                  "owners_dir = " +
                  path("db/api/owners") +
                  "\n"
                  // The published lists and the owner table are public
                  // addresses; a port on loopback nothing listens on stands in.
                  "blocklist_default_1_url = http://127.0.0.1:9/hosts\n"
                  "blocklist_default_2_url = http://127.0.0.1:9/domains\n"
                  "owners_url = http://127.0.0.1:9/ip2asn.tsv.gz\n"
                  "web_dir = " +
                  path("web") +
                  "\n"
                  "module_useradd = " +
                  fixtures +
                  "/useradd\n"
                  "module_groupadd = " +
                  fixtures +
                  "/groupadd\n"
                  "module_usermod = " +
                  fixtures +
                  "/usermod\n"
                  "dmi_tables = " +
                  path("no-dmi") +
                  "\n"
                  "acme_cert_dir = " +
                  path("etc/acme") +
                  "\n"
                  "acme_state_dir = " +
                  path("db/acme") +
                  "\n"
                  "module_state_dir = " +
                  path("db/mod") +
                  "\n"
                  "upgrade_dir = " +
                  path("db/upgrade") +
                  "\n"
                  "modules_state = " +
                  path("db/modules/state.json") +
                  "\n"
                  "tls_self_signed = yes\n"
                  "tls_cert = " +
                  path("etc/tls/zevra.crt") +
                  "\n"
                  "tls_key = " +
                  path("etc/tls/zevra.key") +
                  "\n"
                  "listen = " +
                  api_addr_ +
                  "\n"
                  "shutdown_grace = 20s\n"
                  "policy_rcd = " +
                  path("policy-rc.d") +
                  "\n"
                  "modules_catch_up = no\n"
                  // The broker runs as root here: no Debian upgrade of this
                  // machine, and no account tools of its own.
                  "os_updates = no\n"
                  "ssh_accounts = no\n" +
                  brokerPaths(),
              0644);
  }

  void TearDown() override {
    if (master_) {
      // The master and its children share the master's process group.
      ::kill(-master_->Pid(), SIGKILL);
      master_->Wait();
    }
    for (int pid : pids_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
    if (guard_) {
      EXPECT_EQ(guard_->Changes(), "");
    }
  }

  std::string path(const std::string& name) const { return p_ + "/" + name; }
  // The broker's own files beyond the shared list, in the prefix too, so
  // that the broker the master starts as root changes nothing of the
  // machine's.
  std::string brokerPaths() const {
    std::string out = "ssh_keys_dir = " + path("broker/ssh_keys_dir") + "\n";
    for (const char* key : {"ssh_dropin", "dnsmasq_log", "blocklist_file"}) {
      out += std::string(key) + " = " + path(std::string("broker/etc/") + key + "/file") + "\n";
    }
    // The forwarding switch, which the firewall writes at start.
    out += "ip_forward_proc = " + path("broker/ip_forward") + "\n";
    // No range file there: the broker warns and leaves the kernel's alone.
    out += "ping_group_range = " + path("broker/proc/ping_group_range") + "\n";
    return out;
  }
  std::string log() const { return readFile(path("master.log")); }
  // The database's directory, db/api, as a packaged machine has it: root's,
  // sticky, and writable by the API account's group.
  void makeDatabaseDir() {
    ASSERT_EQ(::mkdir(path("db").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("db/api").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("db/api").c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(path("db/api").c_str(), 01770), 0);
  }

  void startMaster() {
    const int err = ::open(path("master.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    exec::Command cmd;
    // A network namespace of its own, with only a loopback device.
    cmd.argv = {"unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" -f \"$1\"",
                binDir() + "/zevra-masterd", conf_};
    cmd.env_add = {"ZEVRA_ACCOUNT_TOOLS_LOG=" + path("accounts.log")};
    cmd.stdout_to = exec::Stream::kFile;
    cmd.stdout_file = err;
    cmd.stderr_to = exec::Stream::kFile;
    cmd.stderr_file = err;
    base::errors::Result<exec::Process> p = exec::Start(cmd);
    ::close(err);
    ASSERT_TRUE(p.ok()) << p.error().message();
    master_ = *p;
  }

  // Waits until the log holds text n times; the limit is a safety net for
  // a broken master, not a measurement.
  bool waitLog(const std::string& text, int n = 1) {
    return zevra::testsupport::WaitFor(
        [&] {
          const std::string l = log();
          int found = 0;
          for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++found;
          return found >= n;
        },
        30s);
  }
  bool waitFile(const std::string& p) {
    return zevra::testsupport::WaitFor([&] { return exists(p); }, 30s);
  }
  // The pid of the last "started NAME as ACCOUNT (pid N)" line.
  int pidOf(const std::string& name) {
    const std::regex re("started " + name + " as [^ ]+ \\(pid ([0-9]+)\\)");
    int pid = 0;
    const std::string l = log();
    for (auto it = std::sregex_iterator(l.begin(), l.end(), re); it != std::sregex_iterator(); ++it) {
      pid = std::stoi((*it)[1]);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  zevra::testsupport::TempDir tmp_{"zevra-e2e-master"};
  std::string p_, conf_, api_addr_;
  std::optional<exec::Process> master_;
  std::vector<int> pids_;
  std::optional<zevra::testsupport::HostGuard> guard_;
};

TEST_F(MasterTest, SupervisesTheSystem) {
  startMaster();
  ASSERT_TRUE(waitLog("zevra: zevra-masterd 1.179.0 supervising ")) << log();
  const std::string started = log();
  // The preparation, in order, before any child.
  for (const std::string& want : std::vector<std::string>{
           "module rec: " + path("libexec/zevra-mod-rec") + " is not there; skipping",
           "made the account _zevra-rec, for module rec",
           "issued a self-signed certificate for ",
           "listening on unix " + path("run/broker.sock") + " for brokerd",
           "listening on unix " + path("run/mod/echo.sock") + " for mod-echo",
           "listening on tcp " + api_addr_ + " for api",
       }) {
    EXPECT_NE(started.find(want), std::string::npos) << want << "\n" << started;
  }
  EXPECT_EQ(readFile(path("accounts.log")),
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "--comment zevra module rec --groups nogroup _zevra-rec\n");
  ASSERT_TRUE(waitLog("removed the hold on services an interrupted module install left (policy-rc.d)")) << log();
  EXPECT_FALSE(exists(path("policy-rc.d")));
  ASSERT_TRUE(waitLog("sandbox: not confined; no_new_privs on ")) << log();
  // The drop leaves the master exactly the seven capabilities it keeps.
  EXPECT_EQ(log().find("could not drop capabilities"), std::string::npos) << log();
  EXPECT_NE(log().find(" threads, 7 capabilities, by design: it starts every other process"), std::string::npos)
      << log();

  // The socket files the children will find, with their owners and modes.
  struct stat st;
  ASSERT_EQ(::stat(path("run/broker.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat(path("etc/acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  // The API account's group may make files in the database's directory,
  // below a parent every account can walk through; the directory stays
  // root's and sticky, so what root keeps there cannot be renamed away.
  ASSERT_EQ(::stat(path("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path("db/api").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 01770u);
  {
    // A directory root keeps there, as the broker keeps its state: the API
    // account can neither rename it away nor remove it, but can make and
    // remove files of its own.
    ASSERT_EQ(::mkdir(path("db/api/rootstate").c_str(), 0700), 0);
    exec::Command mv;
    mv.argv = {"/bin/sh", "-c", "mv \"$1/rootstate\" \"$1/moved\" 2>/dev/null && echo renamed; "
               "touch \"$1/own\" && rm \"$1/own\" && echo own", "sh", path("db/api")};
    mv.credential = exec::Credential{65534, 65534, {}};
    base::errors::Result<exec::Output> out = exec::Run(base::context::Background(), mv);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->stdout_data, "own\n");
    EXPECT_TRUE(exists(path("db/api/rootstate")));
  }
  {
    // The directory zevra-api downloads blocklists into, which the root
    // broker reads, is the API account's.
    ASSERT_EQ(::stat(path("db/api/blocklists").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }

  // The certificate, as openssl reads it, carries the fingerprint logged.
  std::smatch m;
  const std::string l = log();
  ASSERT_TRUE(std::regex_search(l, m, std::regex("first connection:\n[^\n]* zevra:     ([0-9A-F:]{95})\n"))) << l;
  EXPECT_EQ(run("openssl x509 -in '" + path("etc/tls/zevra.crt") + "' -noout -fingerprint -sha256"),
            "sha256 Fingerprint=" + m[1].str() + "\n");
  const std::string text = run("openssl x509 -in '" + path("etc/tls/zevra.crt") + "' -noout -text");
  EXPECT_NE(text.find("DNS:zevra, DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  // The mDNS name the fleet announces, from the identity the master made
  // for zevra-api in its fleet directory.
  EXPECT_TRUE(std::regex_search(text, std::regex("DNS:[a-z0-9-]+-[0-9a-f]{4}\\.local,"))) << text;
  for (const char* file : {"db/api/fleet/identity.crt", "db/api/fleet/identity.key"}) {
    ASSERT_EQ(::stat(path(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 65534u) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // A server's certificate, which vouches for no other.
  EXPECT_NE(text.find("Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  ASSERT_EQ(::stat(path("etc/tls/zevra.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, 65534u);

  // The broker knows the module's process from the master, over whois.
  ASSERT_TRUE(waitLog("started brokerd as root (pid ")) << log();
  ASSERT_TRUE(waitLog("started mod-echo as nobody (pid ")) << log();
  ASSERT_TRUE(waitFile(path("out/echo.json"))) << log();
  const std::string answer = readFile(path("out/echo.json"));
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << "\n" << log();
  EXPECT_NE(log().find("callers: identified by the master"), std::string::npos) << log();
  // A process the master did not start is refused.
  {
    base::errors::Result<base::net::Conn> c = base::net::Dial("unix", path("run/broker.sock"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::string req = R"({"id":"00000000000000e2","verb":"core.ping","actor":{"user":"t","user_id":0}})";
    const uint32_t n = htonl(static_cast<uint32_t>(req.size()));
    ASSERT_TRUE(c->Write(std::string(reinterpret_cast<const char*>(&n), 4) + req).ok());
    c->SetReadTimeout(30 * base::time::kSecond);
    char buf[16];
    EXPECT_FALSE(c->Read(buf, sizeof buf).ok());
    EXPECT_TRUE(waitLog("not a daemon the master started")) << log();
  }

  // Killing the broker: the master starts it again after the back-off.
  const int broker = pidOf("brokerd");
  ASSERT_GT(broker, 0);
  // Without allow_core_dumps no child may leave a core file, soft or hard.
  EXPECT_TRUE(std::regex_search(readFile("/proc/" + std::to_string(broker) + "/limits"),
                                std::regex("\nMax core file size +0 +0 +bytes")))
      << readFile("/proc/" + std::to_string(broker) + "/limits");
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  ASSERT_TRUE(waitLog("brokerd exited after ")) << log();
  EXPECT_NE(log().find("signal: killed"), std::string::npos);
  ASSERT_TRUE(waitLog("started brokerd as root (pid ", 2)) << log();
  const int again = pidOf("brokerd");
  EXPECT_NE(again, broker);
  EXPECT_TRUE(alive(again));

  // Switching the module off in the state file stops it within a tick.
  const int echo = pidOf("mod-echo");
  ::mkdir(path("db/modules").c_str(), 0755);  // the broker may have made it
  writeFile(path("db/modules/state.json"), R"({"version":1,"modules":{"echo":{"enabled":false}}})");
  ASSERT_TRUE(waitLog("module echo disabled: stopped")) << log();
  EXPECT_FALSE(exists(path("run/mod/echo.sock")));
  writeFile(path("db/modules/state.json"), R"({"version":1,"modules":{"echo":{"enabled":true}}})");
  ASSERT_TRUE(waitLog("module echo enabled: started")) << log();
  ASSERT_TRUE(waitLog("started mod-echo as nobody (pid ", 2)) << log();

  // SIGTERM stops everything, then the master ends with status 0.
  const int echo_again = pidOf("mod-echo");
  master_->Signal(SIGTERM);
  const exec::Exit exit = master_->Wait();
  master_.reset();
  EXPECT_TRUE(exit.Success()) << exit.String() << "\n" << log();
  EXPECT_NE(log().find("shutting down"), std::string::npos);
  EXPECT_EQ(log().find("grace period elapsed"), std::string::npos) << log();
  for (int pid : {again, echo, echo_again}) EXPECT_FALSE(alive(pid)) << pid;
  // The socket files stay for the next start.
  EXPECT_TRUE(exists(path("run/broker.sock")));
}

TEST_F(MasterTest, TheAPIOnItsInheritedListener) {
  if (!exists(binDir() + "/zevra-api")) GTEST_SKIP() << "zevra-api is not built yet";
  if (std::system("nsenter --version >/dev/null 2>&1 && curl --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "reaching the API in the master's namespace needs nsenter and curl";
  }
  startMaster();
  ASSERT_TRUE(waitLog("started api as nobody (pid ")) << log();
  const int api = pidOf("api");
  // Asked from inside the master's network namespace, over TLS with the
  // self-signed certificate the master made.
  std::string answer;
  for (int i = 0; i < 50 && answer.find("HTTP/") == std::string::npos; ++i) {
    answer = run("nsenter --net=/proc/" + std::to_string(api) + "/ns/net curl -sk -i --max-time 5 https://" +
                 api_addr_ + "/api/health 2>&1");
    if (answer.find("HTTP/") == std::string::npos) std::this_thread::sleep_for(200ms);
  }
  // 200 and "ok" only when the broker answered the API's ping, which it
  // does only for a caller the master named as "api".
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << "\n" << log();
  EXPECT_NE(answer.find("\"status\":\"ok\""), std::string::npos) << answer;
  EXPECT_EQ(log().find("refusing connection"), std::string::npos) << log();
  master_->Signal(SIGTERM);
  EXPECT_TRUE(master_->Wait().Success()) << log();
  master_.reset();
}

// zevra-api's account may write the database's directory, so it can put
// a link, or a second name of a root file, where one of its directories
// was, or where one the master or the broker makes is still missing. Each
// must refuse it and say so, and leave what it points at as it was.
TEST_F(MasterTest, WhatTheAPIsAccountPlantsInItsDirectoriesIsRefused) {
  const std::string db = path("db/api");
  // Everything the master makes for another account inside that
  // directory, as a packaged machine has it.
  std::string conf = readFile(conf_);
  for (const char* key : {"module_state_dir", "upgrade_dir"}) {
    const std::string line = std::string(key) + " = " + path(std::string("db/") + (key[0] == 'm' ? "mod" : "upgrade"));
    ASSERT_NE(conf.find(line), std::string::npos) << key;
    conf.replace(conf.find(line), line.size(), std::string(key) + " = " + db + (key[0] == 'm' ? "/mod" : "/upgrade"));
  }
  ASSERT_NO_FATAL_FAILURE(makeDatabaseDir());
  ASSERT_EQ(::mkdir(path("victims").c_str(), 0755), 0);
  struct Plant {
    const char* name;  // in the database's directory
    bool hard;         // a second name of a root file, not a link
    const char* says;  // how the master or the broker names it, after the path
    const char* key;   // the broker's setting that puts its directory there, if any
  };
  const Plant plants[] = {
      {"fleet", false, "WARNING: fleet directory: refused %s: ", nullptr},
      {"blocklists", false, "WARNING: blocklist directory: refused %s: ", nullptr},
      {"mod", false, "WARNING: module state directory: refused %s: ", nullptr},
      {"upgrade", true, "WARNING: upgrade directory: refused %s: ", nullptr},
      // The broker's own, which it makes in its place before anything
      // writes there.
      {"wg", false, "WARNING: removed a symbolic link of uid 65534 from %s, where a directory belongs", "wg_state_dir"},
      {"apps", true, "WARNING: removed a file of uid 0 from %s, where a directory belongs", "apps_state_dir"},
  };
  for (const Plant& p : plants) {
    const std::string victim = path(std::string("victims/") + p.name), at = db + "/" + p.name;
    if (p.key != nullptr) conf += std::string(p.key) + " = " + at + "\n";
    if (p.hard) {
      writeFile(victim, "root's own\n", 0644);
      ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0) << at;
    } else {
      ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
      writeFile(victim + "/file", "root's own\n", 0644);
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0) << at;
      ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    }
  }
  writeFile(conf_, conf);
  startMaster();
  for (const Plant& p : plants) {
    std::string says = p.says;
    says.replace(says.find("%s"), 2, db + "/" + p.name);
    EXPECT_TRUE(waitLog(says)) << log();
  }
  // The certificate comes after every one of them.
  ASSERT_TRUE(waitLog("issued a self-signed certificate for")) << log();
  for (const Plant& p : plants) {
    const std::string victim = path(std::string("victims/") + p.name);
    struct stat st;
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0) << victim;
    EXPECT_EQ(st.st_uid, 0u) << victim;
    EXPECT_EQ(st.st_gid, 0u) << victim;
    EXPECT_EQ(st.st_mode & 07777, p.hard ? 0644u : 0755u) << victim;
    if (!p.hard) {
      EXPECT_EQ(run("ls -A " + victim), "file\n") << victim;
    }
    // The broker's own directory stands in the place of what it removed.
    if (p.key != nullptr) {
      ASSERT_EQ(::lstat((db + "/" + p.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p.name;
      EXPECT_EQ(st.st_uid, 0u) << p.name;
    }
  }
}

// What root reads from the directories zevra-api's account owns (its
// fleet identity, its blocklists, and a module state directory it made
// before the broker could) the account may replace with a pipe, a link to
// an endless device or a link to a file of root's. The master starts all
// the same, without the fleet's name in its certificate, and neither it
// nor the broker waits on such a file or reads one.
TEST_F(MasterTest, WhatTheAPIsAccountPutsInItsDirectoriesIsNeverRead) {
  const std::string db = path("db/api");
  ASSERT_NO_FATAL_FAILURE(makeDatabaseDir());
  std::string conf = readFile(conf_);
  const std::string state_line = "modules_state = " + path("db/modules/state.json");
  ASSERT_NE(conf.find(state_line), std::string::npos);
  conf.replace(conf.find(state_line), state_line.size(), "modules_state = " + db + "/modules/state.json");
  writeFile(conf_, conf);
  ASSERT_EQ(::mkdir(path("broker").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("broker/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("broker/etc/blocklist_file").c_str(), 0755), 0);
  // Root's own: an identity the machine's name would come from, were it
  // read, and a list of names that would end up in a file every account
  // may read.
  ASSERT_EQ(::mkdir(path("victims").c_str(), 0700), 0);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ed25519 -nodes -subj /CN=root -days 2 -keyout '" +
                         path("victims/identity.key") + "' -out '" + path("victims/identity.crt") + "' 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(::mkdir(path("victims/lists").c_str(), 0700), 0);
  writeFile(path("victims/lists/root.conf"), "address=/secret.example/\n", 0600);
  writeFile(path("victims/root.conf"), "address=/secret.example/\n", 0600);
  writeFile(path("victims/state.json"), R"({"version":1,"modules":{"echo":{"enabled":false}}})", 0600);

  // Run as the API's account, in its own directories.
  auto asAPI = [&](const std::string& script) {
    exec::Command sh;
    sh.argv = {"/bin/sh", "-ec", script, "sh", db, path("victims")};
    sh.credential = exec::Credential{65534, 65534, {}};
    base::errors::Result<exec::Output> out = exec::Run(base::context::Background(), sh);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(out->exit.Success()) << script << ": " << out->stderr_data;
  };
  // The account's directories as the master leaves them; the module state
  // directory, which the broker would have made, made first by the account.
  asAPI("mkdir -m 0700 \"$1/fleet\"; mkdir -m 0750 \"$1/blocklists\"; mkdir -m 0755 \"$1/modules\"; "
        "echo 'address=/ads.example/' > \"$1/blocklists/a.conf\"");
  ::chmod(path("victims").c_str(), 0755);
  struct Plant {
    const char* name;
    const char* make;  // "$1/NAME" for each file planted; $2/NAME names root's own
  };
  const Plant plants[] = {
      {"a pipe", "mkfifo \"$1/$3\""},
      {"a link to an endless device", "ln -s /dev/zero \"$1/$3\""},
      {"a link to a file of root's", "ln -s \"$2/$4\" \"$1/$3\""},
  };
  const std::pair<const char*, const char*> files[] = {{"fleet/identity.crt", "identity.crt"},
                                                       {"fleet/identity.key", "identity.key"},
                                                       {"blocklists/b.conf", "root.conf"},
                                                       {"modules/state.json", "state.json"}};
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    for (const auto& [file, root_file] : files) {
      exec::Command sh;
      sh.argv = {"/bin/sh", "-ec", std::string("rm -f \"$1/$3\"; ") + p.make, "sh", db, path("victims"), file,
                 root_file};
      sh.credential = exec::Credential{65534, 65534, {}};
      base::errors::Result<exec::Output> out = exec::Run(base::context::Background(), sh);
      ASSERT_TRUE(out.ok()) << out.error().message();
      ASSERT_TRUE(out->exit.Success()) << file << ": " << out->stderr_data;
    }
    ::unlink(path("etc/tls/zevra.crt").c_str());
    ::unlink(path("etc/tls/zevra.key").c_str());
    ::unlink(path("master.log").c_str());
    startMaster();
    ASSERT_TRUE(waitLog("WARNING: the fleet identity: ")) << log();
    ASSERT_TRUE(waitLog("issued a self-signed certificate for")) << log();
    EXPECT_NE(log().find("-- the certificate leaves out the machine's .local name"), std::string::npos) << log();
    const std::string text = run("openssl x509 -in '" + path("etc/tls/zevra.crt") + "' -noout -text");
    EXPECT_EQ(text.find(".local"), std::string::npos) << text;
    EXPECT_TRUE(waitLog("WARNING: the module state could not be read, so every module is treated as enabled: "
                        "refused " + db + "/modules"))
        << log();
    EXPECT_TRUE(waitLog("WARNING: the blocked names could not be put together for dnsmasq: b.conf: refused b.conf: "))
        << log();
    // The children started, the module state notwithstanding.
    EXPECT_TRUE(waitLog("started mod-echo as nobody (pid ")) << log();
    master_->Signal(SIGTERM);
    EXPECT_TRUE(master_->Wait().Success()) << log();
    master_.reset();
  }

  // The account swaps its lists' folder for a link to a folder of root's,
  // while the broker runs; the broker started again does not read it.
  startMaster();
  ASSERT_TRUE(waitLog("started brokerd as root (pid ")) << log();
  asAPI("rm -f \"$1/blocklists/b.conf\"; mv \"$1/blocklists\" \"$1/old-lists\"; ln -s \"$2/lists\" \"$1/blocklists\"");
  const int broker = pidOf("brokerd");
  ASSERT_GT(broker, 0);
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  ASSERT_TRUE(waitLog("started brokerd as root (pid ", 2)) << log();
  EXPECT_TRUE(waitLog("WARNING: the blocked names could not be put together for dnsmasq: refused " + db +
                      "/blocklists: it is not a directory of its own"))
      << log();
  const std::string servers = readFile(path("broker/etc/blocklist_file/file"));
  EXPECT_EQ(servers.find("secret.example"), std::string::npos) << servers;
  // Root's own are as they were.
  EXPECT_EQ(readFile(path("victims/lists/root.conf")), "address=/secret.example/\n");
  struct stat st;
  ASSERT_EQ(::stat(path("victims/identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// An administrator moved a state directory to a larger disk and left a
// link of root's where it was: the broker keeps the link and uses the
// directory it leads to, with what it holds.
TEST_F(MasterTest, ARootLinkToAMovedStateDirectoryIsKept) {
  const std::string db = path("db/api");
  ASSERT_NO_FATAL_FAILURE(makeDatabaseDir());
  ASSERT_EQ(::mkdir(path("big").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("big/wg").c_str(), 0700), 0);
  writeFile(path("big/wg/keys"), "the tunnel's keys\n", 0600);
  ASSERT_EQ(::symlink(path("big/wg").c_str(), (db + "/wg").c_str()), 0);
  writeFile(conf_, readFile(conf_) + "wg_state_dir = " + db + "/wg\n");
  startMaster();
  ASSERT_TRUE(waitLog("started brokerd as root (pid ")) << log();
  // Said after the state directories are claimed.
  ASSERT_TRUE(waitLog("unveiled ")) << log();
  EXPECT_EQ(log().find("from " + db + "/wg"), std::string::npos) << log();
  EXPECT_EQ(log().find("state directory: "), std::string::npos) << log();
  struct stat st;
  ASSERT_EQ(::lstat((db + "/wg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(db + "/wg/keys"), "the tunnel's keys\n");
}

// The soft and hard limits of open descriptors of a running process.
std::pair<std::string, std::string> fileLimits(int pid) {
  std::smatch m;
  const std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(limits, m, std::regex("\nMax open files +([0-9a-z]+) +([0-9a-z]+) +files"))) return {};
  return {m[1].str(), m[2].str()};
}

// Gone, or a zombie nobody has collected yet.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.rfind(')') != std::string::npos && line.substr(line.rfind(')') + 2, 1) == "Z";
}

// The master raises its soft limit of open descriptors for zevra-api
// alone: the broker and the modules, and what they start, get the one the
// master started with. Killed where nothing ends its group, the master
// takes its children with it, so none holds its ports from the next one.
TEST_F(MasterTest, ChildrenEndWithTheMasterAndKeepTheFirstFileLimit) {
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 1024) GTEST_SKIP() << "no limit to raise";
  const struct rlimit low = {1024, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  startMaster();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  for (const char* started : {"started brokerd as root (pid ", "started mod-echo as nobody (pid ",
                              "started api as nobody (pid "}) {
    ASSERT_TRUE(waitLog(started)) << log();
  }
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const std::pair<const char*, std::string> children[] = {{"brokerd", "1024"}, {"mod-echo", "1024"}, {"api", hard}};
  std::vector<int> pids;
  for (const auto& [name, soft] : children) {
    const int pid = pidOf(name);
    ASSERT_GT(pid, 0) << name;
    pids.push_back(pid);
    EXPECT_EQ(fileLimits(pid), std::make_pair(soft, hard)) << name;
  }
  EXPECT_EQ(fileLimits(master_->Pid()), std::make_pair(hard, hard));

  // The master alone, as an init system that cannot end the group would
  // leave it.
  ASSERT_EQ(::kill(master_->Pid(), SIGKILL), 0);
  master_->Wait();
  master_.reset();
  for (size_t i = 0; i < pids.size(); ++i) {
    EXPECT_TRUE(zevra::testsupport::WaitFor([&] { return ended(pids[i]); }, 30s)) << children[i].first << "\n" << log();
  }
}

TEST(Master, RefusesToRunAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an ordinary user needs root";
  if (!exists(binDir() + "/zevra-masterd")) GTEST_SKIP() << "zevra-masterd is not built";
  zevra::testsupport::TempDir tmp("zevra-e2e-master");
  const std::string dir = tmp.Path();
  ::chmod(dir.c_str(), 0755);
  writeFile(dir + "/zevra.conf", "broker_socket = " + dir + "/run/broker.sock\n");
  exec::Command cmd;
  cmd.argv = {binDir() + "/zevra-masterd", "-f", dir + "/zevra.conf"};
  cmd.credential = exec::Credential{65534, 65534, {}};
  base::errors::Result<exec::Output> out = exec::Run(base::context::Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit.code, 1);
  EXPECT_NE(out->stderr_data.find(
                "zevra: fatal: must run as root; set allow_unprivileged_master for development\n"),
            std::string::npos)
      << out->stderr_data;
  EXPECT_FALSE(exists(dir + "/run"));

  cmd.argv = {binDir() + "/zevra-masterd", "-v"};
  cmd.credential.reset();
  out = exec::Run(base::context::Background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_data, "zevra-masterd 1.179.0\n");
  EXPECT_EQ(out->exit.code, 0);
}

// The init system's unit, checked as systemd reads it, with the program
// path pointed at the build.
TEST(Packaging, TheUnitVerifies) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not here";
  if (!exists(binDir() + "/zevra-masterd")) GTEST_SKIP() << "zevra-masterd is not built";
  std::string unit = readFile(sourceDir() + "/packaging/zevra-masterd.service");
  ASSERT_NE(unit.find("ExecStart=/usr/sbin/zevra-masterd -f /etc/zevra/zevra.conf\n"), std::string::npos);
  unit = std::regex_replace(unit, std::regex("/usr/sbin/zevra-masterd"), binDir() + "/zevra-masterd");
  zevra::testsupport::TempDir tmp("zevra-e2e-unit");
  const std::string dir = tmp.Path();
  writeFile(dir + "/zevra-masterd.service", unit);
  const std::string out = run("cd / && systemd-analyze verify '" + dir + "/zevra-masterd.service' 2>&1; echo rc=$?");
  EXPECT_EQ(out, "rc=0\n") << out;
}

}  // namespace
