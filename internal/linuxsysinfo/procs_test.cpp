/*
 * Runs the process grouping and the user name lookup against files written for the purpose, with
 * time moved by hand. The helper proc writes one process directory, and writing it again with more
 * ticks plays the part of a process that has been running. clockFixture takes the place of both
 * the clock and the pause of Procs, so a test can change the tree in the middle of a Read and know
 * the exact gap the shares are measured over.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/json/json.h"
#include "internal/linuxsysinfo/fixture_test.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"

namespace zevra::linuxsysinfo {
namespace {

// A process of the fixture: its stat line carries the ticks, the start
// time and the resident pages where the kernel puts them.
void proc(const Tree& root, int pid, const std::string& comm, uint64_t ticks, const std::string& cgroup,
          int64_t pages = 1, const std::string& start = "1000", const std::string& cmdline = "x") {
  // The text after the name must match the field positions that parseStat reads; "S" is field 3,
  // the first of them.
  std::string f = std::to_string(pid) + " (" + comm + ") S";
  // Fields 4 to 13, then utime and stime, then 16 to 21, starttime, vsize,
  // rss.
  for (int i = 4; i <= 13; ++i) f += " 0";
  // All ticks go into utime and stime stays 0, so the parsed sum equals the argument.
  f += " " + std::to_string(ticks) + " 0";
  for (int i = 16; i <= 21; ++i) f += " 0";
  f += " " + start + " 0 " + std::to_string(pages) + " 0 0\n";
  root.Put(std::to_string(pid) + "/stat", f);
  root.Put(std::to_string(pid) + "/cgroup", cgroup);
  root.Put(std::to_string(pid) + "/cmdline", cmdline);
}

std::string svc(const std::string& unit) { return "0::/system.slice/" + unit + "\n"; }

// A clock that moves only when a test moves it or Procs pauses. attach stores lambdas that point
// back at this object, so it has to outlive the Reads of the Procs it is attached to.
struct clockFixture {
  Time t = base::time::Unix(1767225600);
  int sleeps = 0;
  std::function<void()> during_sleep;
  void attach(Procs& p) {
    p.now = [this] { return t; };
    p.sleep = [this](Duration d) {
      // The time moves on before the hook runs, so what the hook writes is seen by the second
      // reading, at the end of the pause.
      ++sleeps;
      t = t.Add(d);
      if (during_sleep) during_sleep();
    };
  }
};

TEST(Procs, SharesOverThePauseThenOverTheGap) {
  Tree root;
  root.Put("self", "");  // not a number: skipped
  proc(root, 10, "dnsmasq", 100, svc("dnsmasq.service"));
  // The path also holds a .service, which must not win over the user slice.
  proc(root, 11, "(sd-pam)", 0, "0::/user.slice/user-1000.slice/user@1000.service\n");
  // The root cgroup together with an empty command line is what makes this a kernel thread.
  proc(root, 2, "kthreadd", 0, "0::/\n", 0, "1", "");
  proc(root, 12, "a b) c", 0, svc("foo.service"));
  proc(root, 13, "scrub", 0, svc("zevra-scrub@sda.service"));
  Procs p;
  p.Root = root.Path();
  p.User = [](uint32_t uid) { return "u" + std::to_string(uid); };
  clockFixture c;
  // Adds 5 ticks between the baseline and the reading that follows it.
  c.during_sleep = [&] { proc(root, 10, "dnsmasq", 105, svc("dnsmasq.service")); };
  c.attach(p);

  std::vector<Group> g = p.Read();
  EXPECT_EQ(c.sleeps, 1) << "the first reading takes a baseline";
  ASSERT_EQ(g.size(), 5u);
  // 5 ticks over half a second of one processor at 100 Hz.
  EXPECT_EQ(json::Marshal(g[0]).value(),
            R"j({"name":"DNS and DHCP (dnsmasq)","unit":"dnsmasq.service","cpu":10,"mem":)j" +
                std::to_string(::sysconf(_SC_PAGESIZE)) + R"j(,"count":1,"procs":[{"pid":10,"command":"dnsmasq","user":"u)j" +
                std::to_string(::getuid()) + R"j(","cpu":10,"mem":)j" + std::to_string(::sysconf(_SC_PAGESIZE)) + "}]}");
  // Compared as maps because the order of the groups without a share is not the point here.
  std::map<std::string, std::string> units;  // name to unit
  std::map<std::string, std::string> commands;
  for (const Group& x : g) {
    units[x.name] = x.unit;
    commands[x.name] = x.procs.at(0).command;
  }
  EXPECT_EQ(units, (std::map<std::string, std::string>{{"DNS and DHCP (dnsmasq)", "dnsmasq.service"},
                                                       {"People signed in (SSH)", ""},
                                                       {"The kernel", ""},
                                                       {"foo", "foo.service"},
                                                       {"A disk's monthly check", "zevra-scrub@sda.service"}}));
  EXPECT_EQ(commands["People signed in (SSH)"], "(sd-pam)");
  EXPECT_EQ(commands["foo"], "a b) c");

  // Ten seconds on: measured from the last reading, without a pause. A
  // new process and a reused pid have no share yet.
  c.t = c.t.Add(10 * base::time::kSecond);
  // 205 less the 105 of the last reading is 100 ticks; ten seconds at 100 Hz on one processor
  // offer 1000, so the share is 10 again.
  proc(root, 10, "dnsmasq", 205, svc("dnsmasq.service"));
  // The same pid with another start time has another key, so its 50 ticks are not measured against
  // the old process.
  proc(root, 12, "new", 50, svc("foo.service"), 1, "9999");
  proc(root, 14, "late", 500, svc("foo.service"));
  g = p.Read();
  EXPECT_EQ(c.sleeps, 1);
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g[0].name, "DNS and DHCP (dnsmasq)");
  EXPECT_DOUBLE_EQ(g[0].cpu, 10);  // 100 ticks over 1000
  for (const Group& x : g) {
    if (x.name == "foo") {
      EXPECT_EQ(x.count, 2);
      // Counting all 500 ticks of the late process, or the 50 of the reused pid, would show up
      // here as a share.
      EXPECT_EQ(x.cpu, 0);
    }
  }

  // After more than a minute the baseline is taken afresh.
  c.t = c.t.Add(61 * base::time::kSecond);
  // The hook would otherwise write the old count of 105 back during the second pause.
  c.during_sleep = nullptr;
  p.Read();
  EXPECT_EQ(c.sleeps, 2);
}

TEST(Procs, GroupsAndMembersAreCut) {
  Tree root;
  // Process i has i + 1 pages, so the group holds 325 pages in all and sorts ahead of the one-page
  // groups while every share is 0.
  for (int i = 0; i < 25; ++i) proc(root, 100 + i, "w" + std::to_string(i), 0, svc("big.service"), i + 1);
  // 34 small groups and the big one make 35, five more than Read returns.
  for (int i = 0; i < 34; ++i) proc(root, 200 + i, "s", 0, svc("u" + std::to_string(100 + i) + ".service"));
  Procs p;
  p.Root = root.Path();
  clockFixture c;
  c.attach(p);
  std::vector<Group> g = p.Read();
  ASSERT_EQ(g.size(), 30u);
  EXPECT_EQ(g[0].name, "big");
  // The count still covers all 25 although only 20 are listed.
  EXPECT_EQ(g[0].count, 25);
  ASSERT_EQ(g[0].procs.size(), 20u);
  EXPECT_EQ(g[0].procs[0].command, "w24") << "by memory when the shares tie";
  // Equal shares and memory: by name.
  EXPECT_EQ(g[1].name, "u100");
  // After "big" in first place, 29 places are left, for u100 to u128.
  EXPECT_EQ(g[29].name, "u128");
  EXPECT_EQ(g[1].procs[0].user, std::to_string(::getuid())) << "the uid as text without a lookup";
}

TEST(Procs, UnitOfTheCgroupLine) {
  struct {
    std::string cgroup, unit;
  } cases[] = {
      {"0::/system.slice/dnsmasq.service\n", "dnsmasq.service"},
      {"1:name=systemd:/x\n0::/system.slice/zevra.service/sub\n", "zevra.service"},
      {"0::/init.scope\n", "init.scope"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "session"},
      {"0::/machine.slice\n", "other"},
      {"0::/\n", ""},
      {"0::\n", ""},
      {"12:cpu:/x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unitOf(c.cgroup), c.unit) << c.cgroup;

  std::string comm, start;
  uint64_t ticks = 0;
  int64_t rss = 0;
  EXPECT_FALSE(parseStat("1 no parentheses 0 0", 4096, &comm, &ticks, &start, &rss));
  // Has a name but only four fields after it, far short of the 22 needed.
  EXPECT_FALSE(parseStat("1 (short) S 0 0 0", 4096, &comm, &ticks, &start, &rss));
}

TEST(UserNames, LaterLinesWinAndReloadsAfterAMinute) {
  Tree etc;
  // Two lines share uid 1000, and the last three must be ignored: too few fields, a negative uid,
  // and 2 to the power of 32, which cut to 32 bits would be 0 and take root's place.
  etc.Put("passwd", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\nbob:x:1000:1000::/:/bin/sh\n"
                    "short:x\nneg:x:-1:0::/:/bin/sh\nbig:x:4294967296:0::/:/bin/sh\n");
  UserNames names(etc.At("passwd"));
  base::time::SteadyTime t{};
  names.now = [&] { return t; };
  EXPECT_EQ(names(0), "root");
  EXPECT_EQ(names(1000), "bob");
  EXPECT_EQ(names(1001), "1001");
  etc.Put("passwd", "carl:x:1001:1001::/:/bin/sh\n");
  // Exactly 60 seconds is not yet past the limit, so the rewritten file goes unnoticed until one
  // second later.
  t += std::chrono::seconds(60);
  EXPECT_EQ(names(1001), "1001") << "read again only after a minute";
  t += std::chrono::seconds(1);
  EXPECT_EQ(names(1001), "carl");
  // A password file that can't be read leaves the uid as its own name.
  EXPECT_EQ(UserNames(etc.At("none"))(7), "7");
}

}  // namespace
}  // namespace zevra::linuxsysinfo
