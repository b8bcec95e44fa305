// A firewall commit of a busy house against nft alone: the real
// zevra-brokerd, in a network namespace of its own with every path in a
// temporary tree, commits the administrator's 200 rules over 1,000
// devices (750 paused, 250 kept from a far end at two addresses each)
// through "fw.ruleset.commit"; each call is timed until its answer, when
// the ruleset is loaded (the live ruleset is then read back to be sure).
// The anchor is a bare "nft -f" of the very file the broker rendered. The
// kernel's ruleset is flushed before each of them, so both load into the
// same empty state; the rounds alternate which goes first.
//
// Run as root: zevra-fw-commit [rounds]. The environment may name a
// wrapper for the broker (ZEVRA_BENCH_WRAP="strace -c -f -o /tmp/x", or
// valgrind), and ZEVRA_BIN_DIR the programs' directory.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/nftconf/nftconf.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace json = base::json;
namespace nftconf = zevra::nftconf;
namespace ts = zevra::testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kPaused = 750;
constexpr int kBlocked = 250;
constexpr int kRules = 200;
constexpr double kGoal = 1.15;

std::string mac(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// The stores of the pause and block families, as they keep them.
void writeDevices(const std::string& dir) {
  std::ostringstream paused, blocked;
  paused << "[";
  for (int i = 0; i < kPaused; i++) {
    paused << (i ? "," : "") << R"({"mac":")" << mac(i) << R"(","at":"2026-01-01T00:00:00Z","by":"bench"})";
  }
  paused << "]";
  blocked << "[";
  for (int i = 0; i < kBlocked; i++) {
    const int d = kPaused + i;
    blocked << (i ? "," : "") << R"({"mac":")" << mac(d) << R"(","key":"name:far)" << i
            << R"(.example","addrs":["203.0.113.)" << i % 250 << R"(","2001:db8::)" << std::hex << d << std::dec
            << R"("],"at":"2026-01-01T00:00:00Z","by":"bench"})";
  }
  blocked << "]";
  (void)base::fs::MkdirAll(dir, 0700);
  std::ofstream(dir + "/paused.json") << paused.str();
  std::ofstream(dir + "/blocked.json") << blocked.str();
}

// The administrator's model: the default firewall and 200 rules; the
// first rule's port differs in every round, so every commit is a change.
std::string commitArgs(int round) {
  nftconf::Ruleset rs = nftconf::DayZero(443, 22, "lan0");
  for (int i = 0; i < kRules; i++) {
    nftconf::Rule r;
    r.ID = "rule_" + std::to_string(i);
    r.Action = i % 3 == 0 ? "drop" : "accept";
    r.Chain = i % 2 == 0 ? "input" : "forward";
    r.In = "lan0";
    r.Proto = i % 4 == 0 ? "udp" : "tcp";
    r.Port = std::to_string(i == 0 ? 20000 + round : 10000 + i);
    r.From = "192.168." + std::to_string(i % 250) + ".0/24";
    r.Label = "rule number " + std::to_string(i) + " of the administrator's own";
    rs.Rules.push_back(r);
  }
  return R"({"model":)" + json::Marshal(rs).value_or("") + R"(,"window_sec":60,"note":"bench"})";
}

struct Run {
  bool ok = false;
  std::string out;
};

Run nft(const std::vector<std::string>& args) {
  base::exec::Command cmd;
  cmd.argv = {"nft"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stderr_to = base::exec::Stream::kToStdout;
  base::errors::Result<base::exec::Output> r = base::exec::Run(base::context::Background(), cmd);
  if (!r.ok()) return {false, r.error().message()};
  return {r->exit.Success(), r->stdout_data};
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Loaded: the round's own port, and the last rule of each kind; empty,
// or what is missing.
std::string missing(int round) {
  Run live = nft({"list", "ruleset"});
  if (!live.ok) return "nft list ruleset: " + live.out;
  for (const std::string& want :
       {"dport " + std::to_string(20000 + round), "zevra_rule_rule_" + std::to_string(kRules - 1),
        "zevra_rule_auto_pause_" + mac(kPaused - 1), "zevra_rule_auto_blk_" + mac(kPaused + kBlocked - 1) + "_1"}) {
    std::string w = want;
    w.erase(std::remove(w.begin(), w.end(), ':'), w.end());
    if (live.out.find(w) == std::string::npos) return w;
  }
  return "";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Moves this thread, and the programs it starts, into the namespace, and
// makes sure it is there: a flush anywhere else would empty the machine's
// own firewall.
bool enter(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool moved = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  struct stat want {
  }, have{};
  return moved && ::stat(path.c_str(), &want) == 0 && ::stat("/proc/thread-self/ns/net", &have) == 0 &&
         want.st_ino == have.st_ino && want.st_dev == have.st_dev;
}

// The process that listens on a Unix socket, or 0.
pid_t peerOf(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : 0;
}

int skip(const std::string& why) {
  std::printf("fw_commit: skipped: %s\n", why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (::geteuid() != 0) return skip("needs root, for a network namespace of its own");
  if (!nft({"--version"}).ok) return skip("nft is missing");
  ::setenv("ZEVRA_SOURCE_DIR", ZEVRA_BENCH_SOURCE_DIR, 0);
  ::setenv("ZEVRA_BIN_DIR", ZEVRA_BENCH_BIN_DIR, 0);

  ts::NetTree tree("zfc");
  if (!tree.ok()) return skip(tree.Why());
  if (!tree.AddPort("lan0", "192.168.77.1/24")) return skip("cannot make the LAN port in the namespace");
  writeDevices(tree.Db("zevra/fw_state_dir"));
  // Every path in the tree, every other tool at a recording stand-in (nft
  // is the real one), the machine's system directories read-only.
  if (std::string why = ts::ReadOnlyMountsWhyNot(); !why.empty()) return skip(why);
  const std::string conf = tree.WholeBrokerConf("lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n");
  ts::ChildOptions opts;
  if (const char* wrap = std::getenv("ZEVRA_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) opts.wrapper.push_back(w);
  }
  std::unique_ptr<ts::Child> broker = tree.StartSealedBroker(conf, {"0:core", "0:fw"}, opts);
  if (!ts::WaitForInFile(tree.BrokerLog(), "listening on", ts::Match::kSubstring, std::chrono::seconds(120)).found) {
    std::printf("fw_commit: the broker did not start:\n%s\n", broker->Output().c_str());
    return 1;
  }
  // From here on every nft this program runs loads into the namespace.
  if (!enter(tree.Namespace().Name())) {
    std::printf("fw_commit: cannot enter the namespace %s\n", tree.Namespace().Name().c_str());
    return 1;
  }

  zevra::broker::proto::Actor actor;
  actor.User = "bench";
  zevra::broker::Client client(tree.BrokerSocket(), 120 * base::time::kSecond);
  const std::string file = tree.Etc("zevra/nftables.conf");

  std::vector<double> commit_ms, load_ms, check_ms;
  int committed = -1;                              // the round whose file the broker rendered last
  for (int round = 0; round <= rounds; round++) {  // round 0 warms up
    double c = 0, l = 0, k = 0;
    auto commit = [&]() -> bool {
      if (!nft({"flush", "ruleset"}).ok) return false;
      const std::string args = commitArgs(round);
      json::Value answer;
      const Clock::time_point t0 = Clock::now();
      base::errors::Error err =
          client.Call(base::context::Background(), "fw.ruleset.commit", json::Raw(args), &answer, actor);
      c = ms(t0, Clock::now());
      const json::Object* o = answer.if_object();
      if (!err.ok() || o == nullptr || !o->contains("token")) {
        std::printf("fw_commit: the commit failed: %s %s\n", err.message().c_str(),
                    json::Marshal(answer).value_or("").c_str());
        return false;
      }
      if (std::string m = missing(round); !m.empty()) {
        std::printf("fw_commit: the commit answered but the ruleset is not loaded: no %s\n", m.c_str());
        return false;
      }
      committed = round;
      const std::string confirm = R"({"token":")" + std::string(o->at("token").as_string()) + R"("})";
      err = client.Call(base::context::Background(), "fw.ruleset.confirm", json::Raw(confirm), nullptr, actor);
      if (!err.ok()) std::printf("fw_commit: confirming failed: %s\n", err.message().c_str());
      return err.ok();
    };
    auto bare = [&]() -> bool {
      if (!nft({"flush", "ruleset"}).ok) return false;
      Clock::time_point t0 = Clock::now();
      Run checked = nft({"-c", "-f", file});
      k = ms(t0, Clock::now());
      if (!nft({"flush", "ruleset"}).ok) return false;
      t0 = Clock::now();
      Run r = nft({"-f", file});
      l = ms(t0, Clock::now());
      if (!checked.ok || !r.ok) {
        std::printf("fw_commit: nft of the broker's file failed: %s%s\n", checked.out.c_str(), r.out.c_str());
        return false;
      }
      if (std::string m = missing(committed); !m.empty()) {
        std::printf("fw_commit: nft -f of the broker's file did not load it: no %s\n", m.c_str());
        return false;
      }
      return true;
    };
    const bool ok = round % 2 == 0 ? commit() && bare() : bare() && commit();
    if (!ok) {
      std::printf("broker log:\n%s\n", broker->Output().c_str());
      return 1;
    }
    if (round == 0) continue;
    commit_ms.push_back(c);
    load_ms.push_back(l);
    check_ms.push_back(k);
  }

  // Under a wrapper the child is the wrapper: the broker itself, found as
  // the peer of its socket, is told to stop.
  if (pid_t pid = peerOf(tree.BrokerSocket()); pid > 0) ::kill(pid, SIGTERM);
  broker->Signal(SIGTERM);
  (void)broker->Wait();

  const std::string body = base::fs::ReadFile(file).value_or("");
  const double c = median(commit_ms), l = median(load_ms), k = median(check_ms);
  // Each round's own ratio: the two loads of a round ran side by side.
  std::vector<double> ratios;
  for (size_t i = 0; i < commit_ms.size(); i++) ratios.push_back(commit_ms[i] / load_ms[i]);
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f..%.3f", v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back());
    return std::string(buf);
  };
  std::printf("fw_commit: %d devices (%d paused, %d blocked) + %d rules; ruleset file %zu bytes, %ld lines\n",
              kPaused + kBlocked, kPaused, kBlocked, kRules, body.size(),
              static_cast<long>(std::count(body.begin(), body.end(), '\n')));
  std::printf("rounds %d, load average %s\n", rounds, loadAverage().c_str());
  std::printf("%-40s %10.1f ms (median; %s)\n", "fw.ruleset.commit, call until loaded", c, spread(commit_ms).c_str());
  std::printf("%-40s %10.1f ms (median; %s)\n", "bare nft -f of the same file", l, spread(load_ms).c_str());
  std::printf("%-40s %10.1f ms (median; %s)\n", "bare nft -c -f of the same file", k, spread(check_ms).c_str());
  std::printf("ratio of each round: median %.3fx, %s\n", median(ratios), spread(ratios).c_str());
  std::printf("ratio commit / nft -f: %.3fx (goal <= %.2fx: %s)\n", c / l, kGoal, c / l <= kGoal ? "met" : "not met");
  return 0;
}
