// zevra-brokerd's DHCP and DNS family in a machine of the test's own: the
// broker runs in development mode inside the test's network namespace with
// a veth port as its LAN, every path in a temporary tree, and a restart
// command of the test's that runs a copy of dnsmasq there (its pid file,
// leases and log in the tree). The copy is the configured dnsmasq program,
// so the broker signals and counts only this test's dnsmasq. A second
// namespace on the other end of the LAN port is the household's device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/conftext/conftext.h"
#include "internal/dnsmasqconf/dnsmasqconf.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class DHCPE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    if (!device_.ok()) GTEST_SKIP() << "needs a second network namespace: " << device_.Why();
    if (testsupport::Sh("command -v dnsmasq >/dev/null && command -v busybox >/dev/null && command -v dig "
                        ">/dev/null") != 0) {
      GTEST_SKIP() << "needs dnsmasq, busybox and dig (scripts/setup installs them)";
    }
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    // The port's other end is the device's.
    ASSERT_EQ(tree_.Namespace().Exec("ip link set lan0p netns " + device_.Name()), 0);
    ASSERT_EQ(device_.Exec("ip link set lo up && ip link set lan0p up"), 0);

    std::filesystem::create_directories(tree_.Path("logs"));
    std::filesystem::create_directories(tree_.Path("run"));
    std::filesystem::create_directories(tree_.Path("bin"));
    std::string out;
    ASSERT_EQ(testsupport::Sh("cp \"$(command -v dnsmasq)\" '" + dnsmasq() + "'", &out), 0) << out;
    std::ofstream(restartScript()) << "#!/bin/sh\n"
                                   << "pidfile='" << pidFile() << "'\n"
                                   << "if [ -s \"$pidfile\" ]; then\n"
                                   << "  pid=$(cat \"$pidfile\")\n"
                                   << "  kill \"$pid\" 2>/dev/null\n"
                                   << "  while kill -0 \"$pid\" 2>/dev/null; do sleep 0.05; done\n"
                                   << "fi\n"
                                   << "echo restart >> '" << tree_.Path("restarts") << "'\n"
                                   << "exec '" << dnsmasq() << "' --conf-file=/dev/null --conf-dir='"
                                   << tree_.Etc("dnsmasq.d")
                                   << ",.dpkg-dist,.dpkg-old,.dpkg-new' --pid-file=\"$pidfile\" --dhcp-leasefile='"
                                   << tree_.Path("leases") << "' --user=root --group=root --no-hosts\n";
    ::chmod(restartScript().c_str(), 0755);
    // The device's DHCP client takes the address it is given.
    std::ofstream(tree_.Path("udhcpc.sh")) << "#!/bin/sh\n"
                                           << "if [ \"$1\" = bound ]; then\n"
                                           << "  ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                                           << "  echo \"ip=$ip router=$router\" >> '" << tree_.Path("lease") << "'\n"
                                           << "fi\n";
    ::chmod(tree_.Path("udhcpc.sh").c_str(), 0755);
  }
  void TearDown() override {
    if (broker_) Stop();
    // The namespace goes with the tree; its dnsmasq goes first.
    std::ifstream in(pidFile());
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGTERM);
  }

  std::string dnsmasq() const { return tree_.Path("bin/dnsmasq"); }
  std::string restartScript() const { return tree_.Path("bin/restart-dnsmasq"); }
  std::string pidFile() const { return tree_.Path("run/dnsmasq.pid"); }
  std::string confPath() const { return tree_.Etc("dnsmasq.d/zevra.conf"); }
  std::string modelPath() const { return tree_.Db("zevra/dhcp_state_dir/model.json"); }
  int restarts() const {
    std::ifstream in(tree_.Path("restarts"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void Start(const std::string& extra) {
    conf_ = tree_.BrokerConf("lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\ndnsmasq_path = " + dnsmasq() +
                             "\ndnsmasq_pidfile = " + pidFile() + "\n" + extra);
    broker_ = tree_.StartBroker(conf_, {"0:core", "0:dns", "0:dhcp"});
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << Log();
  }
  void StartWithRestart() { Start("dnsmasq_restart = " + restartScript() + "\n"); }
  void Stop() {
    broker_->Signal(SIGTERM);
    broker_->Wait();
    broker_.reset();
  }
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args) {
    broker::Client client(tree_.BrokerSocket(), 30 * base::time::kSecond);
    json::Value out;
    broker::proto::Actor a;
    a.User = "e2e";
    a.UserID = 7;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, a);
    if (!err.ok()) return err;
    return out;
  }
  std::string Log() const { return read(tree_.BrokerLog()); }
  // One lookup from the device, answered by the broker's dnsmasq.
  std::string Dig(const std::string& name) const {
    std::string out;
    device_.Exec("dig @192.168.77.1 +time=2 +tries=2 " + name, &out);
    return out;
  }
  std::string DnsmasqPid() const { return read(pidFile()); }

  static std::string commitArgs(const zevra::dnsmasqconf::Config& m, int window) {
    return R"({"model":)" + json::Marshal(m).value_or("") + R"(,"window_sec":)" + std::to_string(window) + "}";
  }
  static zevra::dnsmasqconf::Config model() {
    zevra::dnsmasqconf::Config m = zevra::dnsmasqconf::Default("lan0", "192.168.77.1");
    m.Upstreams = {"127.0.0.1#5300"};
    return m;
  }

  testsupport::NetTree tree_{"zdhe"};
  testsupport::NetNamespace device_{"zdhd"};
  std::string conf_;
  std::unique_ptr<testsupport::Child> broker_;
};

TEST_F(DHCPE2E, RealDnsmasqServesCommitsUndoesAndIsLeftAloneWhenNothingChanged) {
  StartWithRestart();
  EXPECT_THAT(Log(), HasSubstr("no DHCP/DNS settings were stored; starting from the defaults (serving lan0"));
  ASSERT_TRUE(std::filesystem::exists(modelPath())) << Log();
  EXPECT_THAT(read(confPath()), HasSubstr("interface=lan0"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return DnsmasqPid() != "<none>"; })) << Log();
  const zevra::dnsmasqconf::Config def = zevra::dnsmasqconf::Default("lan0", "192.168.77.1");

  // The device gets an address from the pool, with this machine as its
  // router.
  std::string out;
  ASSERT_EQ(device_.Exec("busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -s '" + tree_.Path("udhcpc.sh") + "'", &out), 0)
      << out << read(tree_.Path("logs/dnsmasq"));
  const std::string lease = read(tree_.Path("lease"));
  EXPECT_THAT(lease, HasSubstr("router=192.168.77.1")) << lease;
  EXPECT_THAT(lease, HasSubstr("ip=192.168.77.")) << lease;

  // A commit with a window restarts dnsmasq on a new pool and a local name.
  const std::string before = read(confPath());
  zevra::dnsmasqconf::Config m = model();
  m.DHCPFrom = "192.168.77.150";
  m.DHCPTo = "192.168.77.160";
  m.LocalNames = {{"nas", "192.168.77.5"}};
  const int restarts_before = restarts();
  auto pending = Call("dns.conf.commit", commitArgs(m, 15));
  ASSERT_TRUE(pending.ok()) << pending.error().message() << Log();
  ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
  EXPECT_GT(restarts(), restarts_before);
  EXPECT_THAT(read(confPath()), HasSubstr("192.168.77.150"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Dig("nas.home.arpa").find("192.168.77.5") != std::string::npos; }))
      << Dig("nas.home.arpa");

  // Unconfirmed, it is undone at the deadline: the previous file, byte for
  // byte, and an audit line of the undo.
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerAudit(), "dhcp.rollback", testsupport::Match::kSubstring,
                                         std::chrono::seconds(60))
                  .found)
      << read(tree_.BrokerAudit());
  EXPECT_TRUE(testsupport::WaitFor([&] { return read(confPath()) == before; }));
  EXPECT_EQ(read(confPath()), before);

  // A confirmed commit is stored.
  pending = Call("dns.conf.commit", commitArgs(m, 60));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  auto kept =
      Call("dns.conf.confirm", R"({"token":")" + std::string(pending->as_object().at("token").as_string()) + R"("})");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_THAT(read(modelPath()), HasSubstr("\"nas\""));

  // The query log: strict arguments, and today only said in the audit.
  for (const char* bad : {R"({"mode":"ON"})", R"({"mode":"on","x":1})"}) {
    auto r = Call("dns.querylog.set", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("EBADARGS"));
  }
  auto logged = Call("dns.querylog.set", R"({"mode":"today"})");
  ASSERT_TRUE(logged.ok()) << logged.error().message();
  EXPECT_EQ(text(*logged), R"({"ok":true})");
  EXPECT_THAT(read(confPath()), HasSubstr("log-queries"));
  EXPECT_TRUE(
      testsupport::WaitForInFile(tree_.BrokerAudit(), "lookups logged for today only", testsupport::Match::kSubstring)
          .found);

  // No proxy on this machine: encrypted DNS is off, and not installed.
  auto status = Call("dns.encrypted.status", "");
  ASSERT_TRUE(status.ok()) << status.error().message();
  const json::Object& s = status->as_object();
  EXPECT_FALSE(s.at("on").as_bool());
  EXPECT_EQ(std::string(s.at("using").as_string()), "");
  EXPECT_FALSE(s.at("installed").as_bool());

  // The household's blocklists reach dnsmasq beside its configuration.
  std::filesystem::create_directories(tree_.Db("zevra/blocklist_dir"));
  std::ofstream(tree_.Db("zevra/blocklist_dir/ads.conf")) << "# ads\n# from a list\naddress=/ads.example/\n";
  auto reloaded = Call("dns.blocklist.reload", "");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(text(*reloaded), R"({"names":1,"ok":true})");
  EXPECT_THAT(read(tree_.Etc("dnsmasq.d/.zevra-blocked.servers")), HasSubstr("server=/ads.example/"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Dig("ads.example").find("status: NXDOMAIN") != std::string::npos; }))
      << Dig("ads.example");

  // A second start with nothing changed rewrites neither file and leaves
  // the running dnsmasq alone.
  Stop();
  const auto conf_time = mtimeOf(confPath());
  const auto model_time = mtimeOf(modelPath());
  const std::string pid = DnsmasqPid();
  const int restarts_now = restarts();
  StartWithRestart();
  EXPECT_TRUE(sameTime(mtimeOf(confPath()), conf_time));
  EXPECT_TRUE(sameTime(mtimeOf(modelPath()), model_time));
  EXPECT_EQ(DnsmasqPid(), pid);
  EXPECT_EQ(restarts(), restarts_now);
  EXPECT_THAT(Log(), Not(HasSubstr("WARNING: could not establish the dnsmasq configuration")));
}

// The household's named devices reach the rendering through the broker: a
// device the household has not named does not take a name one of them
// holds, before and after the broker starts again; what is not a device's
// hardware address is refused and changes nothing.
TEST_F(DHCPE2E, ANamedDevicesNameStaysWithItAgainstAnUnknownDevice) {
  StartWithRestart();
  ASSERT_TRUE(testsupport::WaitFor([&] { return DnsmasqPid() != "<none>"; })) << Log();
  const std::string laptop = "02:00:00:00:77:0a", stranger = "02:00:00:00:77:0b";
  auto r = Call("core.named.set", R"({"devices":[{"mac":")" + laptop + R"(","name":"laptop"}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), R"({"ok":true})");
  EXPECT_THAT(read(confPath()), HasSubstr("dhcp-mac=set:zevra_named," + laptop + "\n"));
  for (const char* bad : {R"({"devices":[{"mac":"02:00:00:00:77:0A","name":"x"}]})", R"({"devices":[{"mac":"x"}]})",
                          R"({"devices":"laptop"})", R"({"names":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Call("core.named.set", bad).ok());
  }
  const std::string installed = read(confPath());
  Stop();
  StartWithRestart();
  EXPECT_EQ(read(confPath()), installed);

  // Each card asks for an address under the name in turn.
  std::map<std::string, std::string> got;
  auto take = [&](const std::string& mac, const std::string& name) {
    std::string out;
    ASSERT_EQ(device_.Exec("ip addr flush dev lan0p && ip link set lan0p down && ip link set lan0p address " + mac +
                               " && ip link set lan0p up && rm -f '" + tree_.Path("lease") +
                               "' && busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -x hostname:" + name + " -s '" +
                               tree_.Path("udhcpc.sh") + "'",
                           &out),
              0)
        << out;
    const std::string lease = read(tree_.Path("lease"));
    const size_t at = lease.find("ip="), end = lease.find(' ', at);
    ASSERT_NE(at, std::string::npos) << lease;
    got[mac] = lease.substr(at + 3, end - at - 3);
  };
  auto answer = [&](const std::string& name) {
    std::string out;
    device_.Exec("dig @192.168.77.1 +time=2 +tries=2 +short " + name, &out);
    return out;
  };
  take(laptop, "laptop");
  EXPECT_EQ(answer("laptop"), got[laptop] + "\n");
  take(stranger, "laptop");
  EXPECT_NE(got[stranger], got[laptop]);
  EXPECT_EQ(answer("laptop"), got[laptop] + "\n");
}

// What the settings and the devices may not take from the household: the
// names other devices find their proxy and tunnel settings under, the LAN
// port itself, and addresses no device can be given on this LAN.
TEST_F(DHCPE2E, TheHouseholdsNamesPortAndAddressesAreKeptFromEveryone) {
  StartWithRestart();
  ASSERT_TRUE(testsupport::WaitFor([&] { return DnsmasqPid() != "<none>"; })) << Log();
  auto answer = [&](const std::string& name) {
    std::string out;
    device_.Exec("dig @192.168.77.1 +time=2 +tries=2 +short " + name, &out);
    return out;
  };
  // The device asks for an address under each name in turn; its own name
  // is published, the two the other devices look for never are.
  for (const std::string host : {"laptop", "wpad", "isatap", "WPAD"}) {
    SCOPED_TRACE(host);
    std::string out;
    ASSERT_EQ(device_.Exec("busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -x hostname:" + host + " -s '" +
                               tree_.Path("udhcpc.sh") + "'",
                           &out),
              0)
        << out;
    const bool published = host == "laptop";
    for (const std::string& name : {host, host + ".home.arpa"}) {
      EXPECT_EQ(answer(name).find("192.168.77.") != std::string::npos, published) << name << ": " << answer(name);
    }
  }

  // DHCP and DNS stay on the LAN port, whatever port a change names.
  const std::string installed = read(confPath());
  for (const char* port : {"wan0", "lo", "nosuch0", ""}) {
    SCOPED_TRACE(port);
    zevra::dnsmasqconf::Config m = model();
    m.Interface = port;
    auto r = Call("dns.conf.render", json::Marshal(m).value_or(""));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(text(*r), R"({"ok":false,"problems":["interface: DHCP and DNS are served on the LAN port, lan0; )"
                        R"(Router's settings choose which port that is"]})");
    auto commit = Call("dns.conf.commit", commitArgs(m, 60));
    ASSERT_TRUE(commit.ok()) << commit.error().message();
    EXPECT_FALSE(commit->as_object().contains("token")) << text(*commit);
  }
  EXPECT_EQ(read(confPath()), installed);

  // A pinned address must be one a device on 192.168.77.0/24 can have.
  struct Pin {
    std::string addr, problem;
  };
  for (const Pin& p : std::vector<Pin>{
           {"192.168.77.1", "is this machine's own address"},
           {"192.168.78.5", "is outside the LAN's network, 192.168.77.0/24"},
           {"192.168.77.0", "is the address of the LAN's network, 192.168.77.0/24"},
           {"192.168.77.255", "is the LAN's broadcast address"},
           {"192.168.77.50", ""},
       }) {
    SCOPED_TRACE(p.addr);
    zevra::dnsmasqconf::Config m = model();
    m.StaticLeases = {{"02:00:00:00:77:01", p.addr, "tv"}};
    auto r = Call("dns.conf.render", json::Marshal(m).value_or(""));
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (p.problem.empty()) {
      EXPECT_EQ(r->at("ok"), json::Value(true)) << text(*r);
    } else {
      EXPECT_EQ(text(*r), R"({"ok":false,"problems":["static_leases[0].address: )" + p.problem + R"("]})");
    }
  }
}

// Another dnsmasq on the machine (container and VM tools run one) is never
// the one told: the blocklists reach the system's, which its pid file
// names, and while that one does not run the reload says so.
TEST_F(DHCPE2E, TheBlocklistReloadTellsOnlyTheSystemsDnsmasq) {
  // The other one starts first, so its process id is the lower one: the
  // same program, serving nothing, with a pid file of its own.
  struct Other {
    pid_t pid = 0;
    ~Other() {
      if (pid > 1) ::kill(pid, SIGTERM);
    }
  } other;
  const std::string other_pidfile = tree_.Path("run/other.pid");
  std::string out;
  ASSERT_EQ(tree_.Namespace().Exec("'" + dnsmasq() + "' --conf-file=/dev/null --port=0 --pid-file='" + other_pidfile +
                                       "' --user=root --group=root",
                                   &out),
            0)
      << out;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::ifstream in(other_pidfile);
    return static_cast<bool>(in >> other.pid) && other.pid > 1;
  }));
  StartWithRestart();
  ASSERT_TRUE(testsupport::WaitFor([&] { return DnsmasqPid() != "<none>"; })) << Log();
  const pid_t system = static_cast<pid_t>(std::stol(DnsmasqPid()));
  ASSERT_NE(system, other.pid);
  // The device takes an address from the system's dnsmasq, and asks it.
  ASSERT_EQ(device_.Exec("busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -s '" + tree_.Path("udhcpc.sh") + "'", &out), 0)
      << out << read(tree_.Path("logs/dnsmasq"));

  std::filesystem::create_directories(tree_.Db("zevra/blocklist_dir"));
  std::ofstream(tree_.Db("zevra/blocklist_dir/ads.conf")) << "address=/ads.example/\n";
  auto reloaded = Call("dns.blocklist.reload", "");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(text(*reloaded), R"({"names":1,"ok":true})");
  EXPECT_TRUE(testsupport::WaitFor([&] { return Dig("ads.example").find("status: NXDOMAIN") != std::string::npos; }))
      << Dig("ads.example");

  // The system's dnsmasq ends; the other one is not told in its place.
  ASSERT_EQ(::kill(system, SIGTERM), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ::kill(system, 0) != 0; }));
  reloaded = Call("dns.blocklist.reload", "");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(text(*reloaded), R"({"ok":false,"problem":"dnsmasq is not running"})");
}

TEST_F(DHCPE2E, WithoutARestartCommandTheResolverCannotBeRestarted) {
  if (std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs this machine, so the broker works out a restart command of its own";
  }
  Start("");
  auto r = Call("dns.service.restart", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), R"({"ok":false,"problem":"this zevra was not told how to restart the resolver, and could not )"
                      R"(work it out from the system; set dnsmasq_restart in zevra.conf"})");
  // With no dnsmasq running, the blocklists are written and nobody is told.
  auto reloaded = Call("dns.blocklist.reload", "");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(text(*reloaded), R"({"ok":false,"problem":"dnsmasq is not running"})");
  EXPECT_TRUE(std::filesystem::exists(tree_.Etc("dnsmasq.d/.zevra-blocked.servers")));
}

// DHCP and DNS settings a household saved with an earlier version, which
// today's checks refuse entries of: the names tv and media, a laptop's
// wired and Wi-Fi cards pinned to one address under two names, and a
// reservation of the broadcast hardware address.
constexpr const char* kSavedEarlier =
    R"({"version":1,"interface":"lan0","dhcp_from":"192.168.77.100","dhcp_to":"192.168.77.200",)"
    R"("lease_hours":12,"router":"192.168.77.1","dns_server":"192.168.77.1","upstreams":["127.0.0.1#5300"],)"
    R"("cache_size":1000,"static_leases":[{"mac":"02:00:00:00:77:01","address":"192.168.77.20","name":"laptop"},)"
    R"({"mac":"02:00:00:00:77:02","address":"192.168.77.20","name":"laptop-wifi"},)"
    R"({"mac":"ff:ff:ff:ff:ff:ff","address":"192.168.77.21","name":"printer"}],)"
    R"("local_names":[{"name":"tv","address":"192.168.77.30"},{"name":"media","address":"192.168.77.31"}]})";

// The broker starts from them: the file renders, dnsmasq takes it and
// answers the names; what is passed over is named on the page and kept in
// the model, and only a new entry is refused for today's checks.
TEST_F(DHCPE2E, SettingsSavedByAnEarlierVersionKeepServing) {
  // A device was given the name this machine has taken since, by a rename.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string own = zevra::conftext::AsciiLower(std::string(host).substr(0, std::string(host).find('.')));
  if (own.empty() || own == "localhost" || !zevra::dnsmasqconf::ValidName(own)) own = "zevra";
  auto saved = json::Parse(kSavedEarlier);
  ASSERT_TRUE(saved.ok());
  saved->as_object()["local_names"].as_array().push_back(
      json::Value(json::Object{{"name", own}, {"address", "192.168.77.40"}}));
  std::filesystem::create_directories(std::filesystem::path(modelPath()).parent_path());
  ASSERT_TRUE(base::fs::WriteFile(modelPath(), text(*saved), 0600).ok());
  StartWithRestart();
  EXPECT_THAT(Log(), Not(HasSubstr("could not establish the dnsmasq configuration"))) << Log();
  const std::string file = read(confPath());
  for (const char* want : {"host-record=tv,tv.home.arpa,192.168.77.30\n", "host-record=media,media.home.arpa,192.168.77.31\n",
                           "dhcp-host=02:00:00:00:77:01,02:00:00:00:77:02,192.168.77.20,laptop\n"}) {
    EXPECT_THAT(file, HasSubstr(want));
  }
  EXPECT_THAT(file, Not(HasSubstr("ff:ff:ff:ff:ff:ff")));
  std::string out;
  EXPECT_EQ(testsupport::Sh("'" + dnsmasq() + "' --test -C '" + confPath() + "'", &out), 0) << out << file;
  ASSERT_TRUE(testsupport::WaitFor([&] { return DnsmasqPid() != "<none>"; })) << Log();
  ASSERT_EQ(device_.Exec("busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -s '" + tree_.Path("udhcpc.sh") + "'", &out), 0)
      << out << read(tree_.Path("logs/dnsmasq"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Dig("tv").find("192.168.77.30") != std::string::npos; })) << Dig("tv");

  EXPECT_THAT(file, Not(HasSubstr("192.168.77.40")));
  const std::vector<std::string> named = {
      "local_names[2].name: is this machine's own name, which always answers with its LAN address",
      "static_leases[1].address: is pinned to static_leases[0] already, under the name laptop; one address is one "
      "device, served under the first entry's name",
      "static_leases[2].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)"};
  auto stored = Call("dns.conf.model", "");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(text(stored->at("problems")), text(json::Value(json::Array(named.begin(), named.end()))));
  EXPECT_THAT(text(stored->at("model")), HasSubstr("ff:ff:ff:ff:ff:ff"));

  // The page sends the model back with a change elsewhere: it renders, and
  // names what it passes over; a new entry the checks refuse is refused.
  auto sent = saved;
  sent->as_object()["lease_hours"] = 24;
  auto r = Call("dns.conf.render", text(*sent));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("ok"), json::Value(true)) << text(*r);
  EXPECT_EQ(text(r->at("passed_over")), text(json::Value(json::Array(named.begin(), named.end()))));
  sent->as_object()["static_leases"].as_array().push_back(
      json::Value(json::Object{{"mac", "00:00:00:00:00:00"}, {"address", "192.168.77.22"}}));
  r = Call("dns.conf.render", text(*sent));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), R"({"ok":false,"problems":["static_leases[3].mac: is not one device's own hardware address )"
                      R"x((it is all ones, all zeros or multicast)"]})x");
}

}  // namespace
