// The rendered texts against the real nft: each is checked, loaded and read
// back inside a network namespace made for the test, never in the machine's
// own (whose firewall must not change).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/render_test_models.h"
#include "internal/testsupport/tempdir.h"

// POSIX leaves this declaration to the program; run hands it to posix_spawn so that nft gets the
// test's environment.
extern char** environ;

namespace zevra::nftconf {
namespace {

using testmodels::At;

// Used both for a program and for a body run in a child process. A default one means failure,
// since status starts at -1.
struct Ran {
  int status = -1;  // exit code, or -1 when the program could not run
  std::string out;  // standard output and standard error together
};

// Returns the first executable nft on PATH, or an empty string. The two sbin directories are added
// because an ordinary PATH often lacks them. Empty parts are skipped: with PATH unset the text is
// ":/usr/sbin:/sbin", whose first part has end equal to start.
std::string findNft() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/nft";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// argv must hold at least the program, given as a path, because posix_spawn does not search PATH.
Ran run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers. They point into argv's own strings, which outlive the
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would never see the end of the output.
  close(fds[1]);
  Ran r;
  char buf[4096];
  // The output is drained before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // When the spawn failed there is no child and pid is not set, so waiting is left out and status
  // stays -1.
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The child's exit code when unshare fails. SetUp skips on it as on any other nonzero status.
constexpr int kNoNamespace = 111;

// Runs body in a child process that first moves into a network namespace of
// its own; the namespace goes away with the child. The child reports its
// text through a pipe.
Ran inOwnNamespace(const std::function<Ran()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // body runs in a copy of the test process, so what it changes in memory, including a failed
  // EXPECT, does not reach the parent. It has to report through the Ran it returns.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Ran r;
    if (unshare(CLONE_NEWNET) != 0) {
      r = {kNoNamespace, std::string("unshare: ") + std::strerror(errno)};
    } else {
      r = body();
    }
    // One write may take only part of the text, so the loop goes on from where it stopped.
    for (size_t done = 0; done < r.out.size();) {
      ssize_t n = write(fds[1], r.out.data() + done, r.out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit leaves out exit handlers and the flushing of stdio buffers copied from the parent,
    // which could print output twice. A negative status becomes 1, as an exit code cannot hold it.
    _exit(r.status < 0 ? 1 : r.status);
  }
  close(fds[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // If fork failed, or a signal ended the child, status keeps its -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Skips its tests, and does not fail them, where root, nft or network namespaces are not to be
// had.
class Nft : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace for nft needs root";
    nft_ = findNft();
    if (nft_.empty()) GTEST_SKIP() << "nft (nftables) is not installed";
    Ran probe = inOwnNamespace([] { return Ran{0, ""}; });
    if (probe.status != 0) GTEST_SKIP() << "no network namespace can be made here: " << probe.out;
  }

  // Each call overwrites the same file, so one text must be done with before the next is written.
  // If the file cannot be opened, the test is marked failed but the path is still returned.
  std::string write(const std::string& text) {
    file_ = dir_ + "/ruleset.nft";
    FILE* f = std::fopen(file_.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f) return file_;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return file_;
  }

  // Checks, loads and lists the text in a fresh namespace; the listing is
  // nft's JSON form of the whole ruleset.
  Ran checkLoadList(const std::string& text) {
    const std::string path = write(text);
    const std::string nft = nft_;
    return inOwnNamespace([&] {
      for (const std::vector<std::string>& argv : {std::vector<std::string>{nft, "-c", "-f", path},
                                                   std::vector<std::string>{nft, "-f", path}}) {
        // The first round only checks the text and the second loads it. argv[1] in the message
        // tells which one failed, "-c" or "-f".
        Ran r = run(argv);
        if (r.status != 0) return Ran{1, argv[1] + ": " + r.out};
      }
      return run({nft, "-j", "list", "ruleset"});
    });
  }

  std::string nft_;
  // dir_ is initialised from tmp_, and members are initialised in the order declared, so tmp_ must
  // stay first.
  testsupport::TempDir tmp_{"nftconf-test"};
  const std::string dir_ = tmp_.Path();
  std::string file_;
};

// What nft holds after a load: per table, its rules' expressions and its
// counters' names.
struct Listing {
  std::map<std::string, std::vector<base::json::Value>> rules;
  std::map<std::string, std::vector<std::string>> counters;
};

// Sorts nft's flat list of objects by table, passing over those that are neither rules nor
// counters. A table without rules gets no entry in rules.
Listing readListing(const std::string& text) {
  Listing l;
  auto doc = base::json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return l;
  for (const auto& item : doc->at("nftables").as_array()) {
    const auto& obj = item.as_object();
    if (const auto* rule = obj.if_contains("rule")) {
      l.rules[std::string(rule->at("table").as_string())].push_back(rule->at("expr"));
    } else if (const auto* counter = obj.if_contains("counter")) {
      l.counters[std::string(counter->at("table").as_string())].push_back(
          std::string(counter->at("name").as_string()));
    }
  }
  return l;
}

TEST_F(Nft, GoldenTextsLoadAndReadBack) {
  for (const testmodels::Golden& g : testmodels::Goldens()) {
    auto text = g.render();
    ASSERT_TRUE(text.ok()) << g.name;
    Ran r = checkLoadList(*text);
    ASSERT_EQ(r.status, 0) << g.name << ": " << r.out;
    Listing l = readListing(r.out);

    // Every rule line of the text is one rule in nft, every counter
    // declaration one named counter.
    std::vector<std::string> counters;
    size_t rules = 0, nat = 0;
    // Only lines that end in a newline are looked at.
    for (size_t start = 0, nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text->substr(start, nl - start);
      // Takes off the 9 characters of the prefix, tab included, and the 3 that close the line,
      // leaving the bare name: a line of 30 characters gives a name of 18.
      if (line.rfind("\tcounter ", 0) == 0) counters.push_back(line.substr(9, line.size() - 9 - 3));
      // A port forward's own accept in the forward chain has no counter.
      if (line.rfind("\t\t", 0) == 0 && (line.find("counter name \"zevra_rule_") != std::string::npos ||
                                         line.find(" ct status dnat accept") != std::string::npos)) {
        rules++;
      }
      // " dnat ip" also matches the IPv6 form, but not the " ct status dnat accept" lines counted
      // above.
      if (line.rfind("\t\t", 0) == 0 &&
          (line.find(" masquerade") != std::string::npos || line.find(" dnat ip") != std::string::npos)) {
        nat++;
      }
    }
    EXPECT_EQ(l.rules["filter"].size(), rules) << g.name;
    EXPECT_EQ(l.rules["nat"].size(), nat) << g.name;
    // The lists are compared in order, so nft must return the counters as the text declares them.
    EXPECT_EQ(l.counters["filter"], counters) << g.name;
  }
}

// Without brackets, fd00::5:22 is itself a valid IPv6 address with no port. A text that merely
// loads proves little, so the test reads address and port back separately.
TEST_F(Nft, IPv6ForwardKeepsItsPort) {
  Ruleset rs = testmodels::Example();
  rs.Rules[2].To = "";
  rs.NAT = {NATRule{"nas6", "forward", "eth0", "", "", "tcp", "2222", "fd00::5", "22", ""}};
  auto text = rs.Render(At(2026, 1, 2, 3, 4, 5));
  ASSERT_TRUE(text.ok()) << text.error().message();
  Ran r = checkLoadList(*text);
  ASSERT_EQ(r.status, 0) << r.out;
  Listing l = readListing(r.out);
  ASSERT_EQ(l.rules["nat"].size(), 1u);
  // The dnat statement is the last expression of the rule.
  const auto& dnat = l.rules["nat"][0].as_array().back().at("dnat");
  EXPECT_EQ(dnat.at("addr").as_string(), "fd00::5");
  EXPECT_EQ(dnat.at("port").as_int64(), 22);
}

TEST_F(Nft, LabelsWithQuotesBracesAndCutCharactersStayComments) {
  // A block label cut in the middle of a character, and labels holding what
  // would mean something outside a comment.
  std::string what;
  // Each pass adds one character of two bytes, 120 bytes in all, so a cut after an odd number of
  // bytes splits one.
  for (int i = 0; i < 60; i++) what += "\xc3\xa9";
  Ruleset rs = DayZero(0, 0, "br0").WithBlocked("br0", {{"aa:bb:cc:dd:ee:02", what, {"203.0.113.9"}}});
  // Read as code, this label would close the string and both blocks and open a table of its own.
  rs.Rules.back().Label = "\"; } } table inet evil { chain input { type filter hook input priority -1; policy drop; }";
  auto text = rs.RenderFor(At(2026, 1, 2, 3, 4, 5), {"eth0"});
  ASSERT_TRUE(text.ok()) << text.error().message();
  Ran r = checkLoadList(*text);
  ASSERT_EQ(r.status, 0) << r.out;
  // The word may not occur anywhere in the listing, so the label must not even come back as a
  // rule's comment kept by nft.
  EXPECT_EQ(r.out.find("evil"), std::string::npos);
  Listing l = readListing(r.out);
  EXPECT_EQ(l.rules.size(), 2u);  // filter and nat only
}

// The machine's own services talk to each other over the loopback
// interface, on 127.0.0.1 and on ::1.
TEST_F(Nft, LoopbackTrafficIsAccepted) {
  const Time at = At(2026, 1, 2, 3, 4, 5);
  for (auto [name, render] : std::vector<std::pair<const char*, std::function<base::errors::Result<std::string>()>>>{
           {"host", [&] { return HostWith(0, 0, {}, {}, {}).first.Render(at); }},
           {"router", [&] { return DayZero(0, 0, "br0").RenderFor(at, {"eth0"}); }}}) {
    auto text = render();
    ASSERT_TRUE(text.ok()) << text.error().message();
    const std::string path = write(*text);
    const std::string nft = nft_;
    Ran r = inOwnNamespace([&] {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      // The loopback interface of a new namespace starts out down, and nothing can connect until
      // it is up. The flags are read first so that setting IFF_UP keeps the others.
      std::strcpy(ifr.ifr_name, "lo");
      ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return Ran{1, "lo would not come up"};
      close(s);
      Ran load = run({nft, "-f", path});
      if (load.status != 0) return Ran{1, load.out};
      for (const char* addr : {"127.0.0.1", "::1"}) {
        const bool v6 = std::strchr(addr, ':') != nullptr;
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          inet_pton(AF_INET6, addr, &a->sin6_addr);
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          inet_pton(AF_INET, addr, &a->sin_addr);
          len = sizeof *a;
        }
        int server = socket(ss.ss_family, SOCK_STREAM, 0);
        // ss holds port 0, so bind picks a free one, and getsockname writes it back into ss for
        // the client to connect to.
        if (bind(server, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(server, 1) != 0 ||
            getsockname(server, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
          return Ran{1, std::string("listen on ") + addr + ": " + std::strerror(errno)};
        }
        // Non-blocking, so that connect returns at once and the wait is bounded by poll. No accept
        // is needed, since the kernel completes the handshake for a listening socket.
        int client = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(client, reinterpret_cast<sockaddr*>(&ss), len);
        // A dropped handshake never completes; an accepted one completes at once.
        pollfd p{client, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof err;
        // A refused connection makes the socket ready too, so SO_ERROR has to be read to tell
        // success from failure. Packets that are dropped show up as poll running out its 10
        // seconds.
        if (poll(&p, 1, 10000) != 1 || getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
          return Ran{1, std::string("no connection to ") + addr};
        }
        close(client);
        close(server);
      }
      return Ran{0, ""};
    });
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
  }
}

}  // namespace
}  // namespace zevra::nftconf
