/*
 * Checks how the master prepares its child processes and the system around them: memory
 * description, command lines, module choices, accounts, file owners and certificate. Most tests
 * build a temporary directory, call one master function and compare its result and the exact log
 * lines gathered by a Lines object. The module watch runs against an in-memory group, and the
 * account code against a recorder that keeps command lines instead of running them, so those tests
 * need no root. Tests that give files to other accounts skip themselves, or skip that part, when
 * not run as root. Log expectations are cumulative, so the order of calls and of Take() within a
 * test matters.
 */
#include "internal/master/master.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/fleet/fleet.h"
#include "internal/installer/local.h"
#include "internal/selfcert/selfcert.h"
#include "internal/sandbox/sandbox.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/sanitizer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::master {
namespace {

namespace time = base::time;
using namespace std::chrono_literals;

// Lines a logger wrote, without their date and time.
class Lines {
 public:
  // The logger's callback keeps a pointer to this object, so a Lines must outlive each logger it
  // handed out and whatever holds a copy of one. The lock is there because a supervised group may
  // log from its own threads.
  Logger logger() {
    return Logger("", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The date and time take 20 characters, as in "2026/01/01 00:00:00 ". A line no longer than
      // that is kept whole, which also keeps substr from being given a start past the end, where
      // it would throw.
      std::string l(line.substr(line.size() > 20 ? 20 : 0));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
  }
  // Empties the store as it reads it, so each call returns just the lines logged since the last
  // one. An expectation on Take() therefore also proves that nothing else was logged in between.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }
  // Leaves the lines in place, unlike Take(), and counts lines rather than occurrences: a line
  // holding the text twice adds one.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Open to every account, as the master's children need.
class TempDir : public testsupport::TempDir {
 public:
  // Sets the mode outright, so the result does not hang on the umask. Without the search bit for
  // others, a child under another account could not reach the files below.
  TempDir() : testsupport::TempDir("zevra-masterd") { ::chmod(Path().c_str(), 0755); }
  std::string operator/(const std::string& name) const { return File(name); }
  const std::string& path() const { return Path(); }
};

// Replaces the content of an existing file but keeps its inode, and so its owner and its other
// names. The mode is set by chmod because the umask would cut bits from the mode given at
// creation, and because an existing file would keep its old one.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes.
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

// Looks at the name itself and not at what a link points to. The mask keeps the setgid bit, which
// the certificate directory is checked for. A missing file gives 0, so a comparison with a real
// mode fails for it.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each call overwrites the same zevra.conf, and the second half of what Load returns is dropped: a
// test that cares about load errors cannot use this helper.
conf::Conf confWith(const TempDir& dir, const std::string& text) {
  writeFile(dir / "zevra.conf", text);
  return conf::Load(dir / "zevra.conf").first;
}

// A module as it looks by default: socket named after its id and an account of its own. Tests
// change single fields from here, so a case shows only what differs.
modreg::Module mod(const std::string& id) {
  modreg::Module m;
  m.ID = id;
  m.Socket = "/run/zevra/mod/" + id + ".sock";
  m.RunAs = moduleAccount(id);
  return m;
}

// ---------------------------------------------------------------- dmi

// One memory-device record of the given formatted length, its strings and
// the two closing zero bytes.
std::string type17(size_t len, uint16_t size, uint8_t form, uint8_t kind, uint16_t speed, uint32_t ext = 0,
                   uint16_t configured = 0) {
  // Fields that lie past the given length are left out rather than growing the record. With a
  // length of 21, for example, the speed at offset 21 is missing altogether, which is how the
  // short-record cases are made.
  std::string s(len, '\0');
  s[0] = 17;
  s[1] = static_cast<char>(len);
  auto put = [&](size_t at, uint32_t v, size_t width) {
    // Writes the lowest byte first: 8192 is 0x2000, so offset 12 gets 0x00 and offset 13 gets
    // 0x20. The bound on len is checked per byte, so a field may also be cut in the middle.
    for (size_t i = 0; i < width && at + i < len; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(12, size, 2);
  put(14, form, 1);
  put(18, kind, 1);
  put(21, speed, 2);
  put(28, ext, 4);
  put(32, configured, 2);
  // The first zero ends the one string and the second ends the string set. A reader finds the next
  // record only by walking to this pair, since the length byte covers the formatted part alone.
  return s + "DIMM 0" + std::string(1, '\0') + std::string(1, '\0');
}

// Type 127 with length 4, followed by the two zeros of an empty string set. The size is passed
// explicitly because the literal holds zero bytes, at the first of which a plain conversion would
// stop.
std::string endOfTable() { return std::string("\x7f\x04\x00\x00\x00\x00", 6); }

// Feeds hand-built tables to dmiMemory and compares the one-line description. Damaged or unusable
// tables are expected to give an empty text, not an error.
TEST(DMI, Descriptions) {
  struct Case {
    const char* name;
    std::string table;
    std::string want;
  };
  // Sizes are in MB unless the top bit is set, which means KiB: 0x8400 is 0x400 = 1024 KiB, so 1
  // MB, while 0x8200 is 512 KiB and drops out. 0x7FFF sends the reader to the 32-bit size at
  // offset 28, where 32768 gives 32 GB; a record of 30 bytes cuts that field, so 32767 MB is taken
  // as it stands. The configured speed wins over the rated one (3200 over 2666), unless it is 0.
  // Equal modules are counted together, different sizes are joined with a plus.
  const std::vector<Case> cases = {
      {"two SODIMMs", type17(40, 8192, 13, 26, 2666, 0, 3200) + type17(40, 8192, 13, 26, 2666, 0, 3200),
       "DDR4-3200, 2 \u00d7 8 GB SODIMM"},
      {"two sizes, configured 0", type17(40, 16384, 9, 34, 4800) + type17(40, 8192, 9, 34, 4800),
       "DDR5-4800, 1 \u00d7 16 GB + 1 \u00d7 8 GB DIMM"},
      {"unknown speed and form", type17(40, 3072, 11, 30, 0xFFFF), "LPDDR4, 1 \u00d7 3 GB"},
      {"kind outside the table", type17(40, 1536, 9, 99, 1600), ""},
      {"no speed, short record", type17(21, 1536, 9, 24, 0), "DDR3, 1 \u00d7 1536 MB DIMM"},
      {"empty slots and unknown sizes skipped",
       type17(40, 0, 9, 26, 2400) + type17(40, 0xFFFF, 9, 26, 2400) + type17(40, 4096, 9, 26, 2400),
       "DDR4-2400, 1 \u00d7 4 GB DIMM"},
      {"KiB sizes", type17(40, 0x8400, 9, 26, 0) + type17(40, 0x8200, 9, 26, 0), "DDR4, 1 \u00d7 1 MB DIMM"},
      {"extended size", type17(40, 0x7FFF, 9, 26, 0, 32768), "DDR4, 1 \u00d7 32 GB DIMM"},
      {"0x7FFF in a short record", type17(30, 0x7FFF, 9, 26, 0), "DDR4, 1 \u00d7 32767 MB DIMM"},
      {"end of table ends the walk", endOfTable() + type17(40, 4096, 9, 26, 0), ""},
      {"four alike", type17(40, 4096, 9, 26, 0) + type17(40, 4096, 9, 26, 0) + type17(40, 4096, 9, 26, 0) +
                         type17(40, 4096, 9, 26, 0),
       "DDR4, 4 \u00d7 4 GB DIMM"},
      {"length byte 2", std::string("\x11\x02\x00\x00\x00\x00", 6), ""},
      {"length beyond the table", std::string("\x11\x40\x00\x00\x00\x00", 6), ""},
      {"empty", "", ""},
  };
  // The case name is printed on failure, since the tables themselves are unreadable in a message.
  for (const Case& c : cases) EXPECT_EQ(dmiMemory(c.table), c.want) << c.name;
  // A firmware table that cannot be opened counts as no description, so a machine without one
  // still starts.
  EXPECT_EQ(firmwareMemory("/nonexistent/DMI"), "");
  // Only whole multiples of 1024 are shown in GB: 8192 is 8 GB, while 1536 would be 1.5 and stays
  // in MB.
  EXPECT_EQ(gb(8192), "8 GB");
  EXPECT_EQ(gb(1536), "1536 MB");
}

// ---------------------------------------------------------------- children

TEST(Children, AddressesAndPort) {
  TempDir dir;
  struct Case {
    std::string conf;
    std::vector<std::string> listen, redirect;
    int port;
  };
  // "*:443" becomes ":443", but a star not directly followed by a colon is left as written. The
  // port is that of the first address that names one: "*, *x:1" gives 1, because the bare star has
  // none. If no address has a port, as with "host", it is 443; with no listen option at all the
  // default address gives 8080.
  for (const Case& c : std::vector<Case>{
           {"", {"127.0.0.1:8080"}, {}, 8080},
           {"listen = *:443, 10.0.0.1:8443\nredirect_listen = *:80\n", {":443", "10.0.0.1:8443"}, {":80"}, 443},
           {"listen = *, *x:1\n", {"*", "*x:1"}, {}, 1},
           {"listen = [::1]:8443\n", {"[::1]:8443"}, {}, 8443},
           {"listen = host\n", {"host"}, {}, 443},
       }) {
    conf::Conf cfg = confWith(dir, c.conf);
    EXPECT_EQ(listenAddrs(cfg), c.listen) << c.conf;
    EXPECT_EQ(redirectAddrs(cfg), c.redirect) << c.conf;
    EXPECT_EQ(zevraPort(cfg), c.port) << c.conf;
  }
}

// Each -caller value is account:id, with the program's path as a third part when one is known. The
// module "net" sets Exec and so becomes "_zevra-net:net:/opt/zevra/net", while "dns" ends after
// its id. A module without an account is left out, as there is nothing to recognise it by, and so
// is one named in the disabled set.
TEST(Children, BrokerCallers) {
  childSettings s;
  s.conf_path = "/etc/zevra/zevra.conf";
  s.zevra_user = "_zevra";
  s.sbin_dir = "/usr/local/sbin";
  modreg::Module dns = mod("dns");
  modreg::Module net = mod("net");
  net.Exec = "/opt/zevra/net";
  modreg::Module rootless = mod("plain");
  rootless.RunAs = "";
  modreg::Module off = mod("media");
  EXPECT_EQ(brokerArgs(s, {dns, net, rootless, off}, {"media"}),
            (std::vector<std::string>{"-f", "/etc/zevra/zevra.conf", "-caller", "_zevra:core:/usr/local/sbin/zevra-api",
                                      "-caller", "_zevra-dns:dns", "-caller", "_zevra-net:net:/opt/zevra/net"}));
}

// Walks one module through moduleChild three times: program missing, program there, and then with
// other options. The options are compared as a whole list because their order is part of the
// expectation.
TEST(Children, ModuleChild) {
  TempDir dir;
  Lines lines;
  childSettings s;
  s.libexec_dir = dir.path();
  s.broker_socket = "/run/zevra/broker.sock";
  s.module_state_dir = dir / "state";
  s.zevra_group = "nogroup";
  s.zevra_port = 443;
  modreg::Module sys = mod("sys");
  sys.RunAs = "nobody";
  sys.Args = {"-x", "1"};
  sys.WantsMemory = true;
  sys.WantsZevraPort = true;
  sys.WantsState = true;
  // Given by name here and expected as kernel numbers below, in the same order: net_raw is 13 and
  // kill is 5.
  sys.Capabilities = {"net_raw", "kill"};

  // The program has not been written yet, so there is no child and the log says why. A missing
  // program skips the one module and is not an error for the master.
  EXPECT_FALSE(moduleChild(s, sys, lines.logger()).has_value());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"module sys: " + (dir / "zevra-mod-sys") + " is not there; skipping"});

  // From here on the path built from the library directory and the id, zevra-mod-sys, exists.
  writeFile(dir / "zevra-mod-sys", "#!/bin/sh\n", 0755);
  std::optional<supervise::Child> c = moduleChild(s, sys, lines.logger());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Name, "mod-sys");
  EXPECT_EQ(c->Path, dir / "zevra-mod-sys");
  EXPECT_EQ(c->User, "nobody");
  // No memory text: no -memory option.
  EXPECT_EQ(c->Args, (std::vector<std::string>{"-socket", "/run/zevra/mod/sys.sock", "-broker", "/run/zevra/broker.sock",
                                               "-x", "1", "-zevra-port", "443", "-state", dir / "state/sys"}));
  EXPECT_EQ(c->Ambient, (std::vector<unsigned>{13, 5}));
  ASSERT_EQ(c->Listeners.size(), 1u);
  EXPECT_EQ(c->Listeners[0].Name, "sock");
  EXPECT_EQ(c->Listeners[0].Owner, "root");
  EXPECT_EQ(c->Listeners[0].Group, "nogroup");
  // The socket is open to its owner and group and closed to others, so the group decides who may
  // talk to the module.
  EXPECT_EQ(c->Listeners[0].Mode, 0660u);
  EXPECT_TRUE(c->Pairs.empty());
  EXPECT_FALSE(c->OnDemand);
  struct stat st;
  // The state directory is made while the child is being described, so it is there before the
  // child could start.
  ASSERT_EQ(::stat((dir / "state/sys").c_str(), &st), 0);
  // Only root can give a directory away; under another account the owner would be the test's own.
  // 65534 is the id of nobody and nogroup.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }

  // With a memory text the -memory option appears, between the module's own arguments and the
  // port. Clearing WantsState must remove -state again, and the program now comes from Exec
  // instead of the library directory.
  s.memory = "DDR4-3200, 2 \u00d7 8 GB SODIMM";
  sys.Exec = dir / "zevra-mod-sys";
  sys.WantsState = false;
  c = moduleChild(s, sys, lines.logger());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Args, (std::vector<std::string>{"-socket", "/run/zevra/mod/sys.sock", "-broker", "/run/zevra/broker.sock",
                                               "-x", "1", "-memory", s.memory, "-zevra-port", "443"}));
}

// Covers the whole set of children: which are described, in what order, and what is logged for
// those left out.
TEST(Children, DescribedInOrder) {
  TempDir dir;
  Lines lines;
  childSettings s;
  s.conf_path = dir / "zevra.conf";
  s.zevra_user = "nobody";
  s.zevra_group = "nogroup";
  s.module_group = "nogroup";
  s.sbin_dir = dir / "sbin";
  s.libexec_dir = dir.path();
  s.broker_socket = dir / "run/broker.sock";
  s.installer_socket = dir / "run/installer.sock";
  s.module_state_dir = dir / "state";
  s.listen = {":443", "10.0.0.1:8443"};
  s.redirect = {":80"};
  // Empty files are enough, because the group is only filled and never run here. There is none for
  // "gone", nor for the install daemon.
  for (const char* id : {"dns", "fw", "wifi", "off"}) writeFile(dir / (std::string("zevra-mod-") + id), "", 0755);
  // One module for each outcome: dns on by default, fw off by configuration, wifi off by default
  // but switched on in the state file, off switched off there, and gone without a program.
  modreg::Module dns = mod("dns"), fw = mod("fw"), wifi = mod("wifi"), off = mod("off"), gone = mod("gone");
  wifi.DefaultOff = true;
  writeFile(dir / "state.json", R"({"version":1,"modules":{"off":{"enabled":false},"wifi":{"enabled":true}}})");

  supervise::Group g(lines.logger());
  // The set holding "fw" is what the configuration disables, and it is decided apart from the
  // state file: the two give different log lines.
  describeChildren(s, {dns, fw, wifi, off, gone}, {"fw"}, dir / "state.json", g, lines.logger());
  std::vector<std::string> names;
  for (const auto& c : g.Children()) names.push_back(c->Name);
  // The broker comes first, since modules are given its socket, then the modules in the order
  // passed in, and the API last.
  EXPECT_EQ(names, (std::vector<std::string>{"brokerd", "mod-dns", "mod-wifi", "api"}));
  EXPECT_EQ(lines.Take(),
            (std::vector<std::string>{
                "WARNING: " + (dir / "sbin/zevra-installd") +
                    " is not there; modules cannot be installed and the zevra cannot be upgraded from the page",
                "module fw is disabled in the configuration",
                "module off is disabled (chosen); not starting it",
                "module gone: " + (dir / "zevra-mod-gone") + " is not there; skipping",
            }));

  const std::shared_ptr<supervise::Child> broker = g.Children()[0];
  // The later checks go by position, so they depend on the order of names compared above.
  EXPECT_EQ(broker->Path, dir / "sbin/zevra-brokerd");
  EXPECT_EQ(broker->User, "");
  ASSERT_EQ(broker->Listeners.size(), 1u);
  EXPECT_EQ(broker->Listeners[0].Addr, s.broker_socket);
  EXPECT_EQ(broker->Listeners[0].Group, "nogroup");
  ASSERT_EQ(broker->Pairs.size(), 1u);
  EXPECT_EQ(broker->Pairs[0].Name, "whois");

  const std::shared_ptr<supervise::Child> api = g.Children()[3];
  EXPECT_EQ(api->User, "nobody");
  EXPECT_EQ(api->Args, (std::vector<std::string>{"-f", dir / "zevra.conf"}));
  std::vector<std::string> listeners;
  for (const supervise::Listener& l : api->Listeners) listeners.push_back(l.Name + " " + l.Net + " " + l.Addr);
  // Listener names are numbered from 0 within each kind, so the redirect address starts again at
  // redirect-0.
  EXPECT_EQ(listeners, (std::vector<std::string>{"api-0 tcp :443", "api-1 tcp 10.0.0.1:8443", "redirect-0 tcp :80"}));

  // With the install daemon there, and a state file that cannot be read.
  ::mkdir((dir / "sbin").c_str(), 0755);
  writeFile(dir / "sbin/zevra-installd", "", 0755);
  // Version 2 is refused as a whole. No choice is then known, so the module "off", which is not
  // off by default, is expected among the children this time.
  writeFile(dir / "state.json", R"({"version":2})");
  // A fresh group, because the first one still holds the children added before.
  supervise::Group g2(lines.logger());
  describeChildren(s, {dns, off}, {}, dir / "state.json", g2, lines.logger());
  names.clear();
  for (const auto& c : g2.Children()) names.push_back(c->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"brokerd", "installd", "mod-dns", "mod-off", "api"}));
  // The install daemon is described with its socket but is started on demand, and its socket is
  // for its owner alone.
  EXPECT_TRUE(g2.Children()[1]->OnDemand);
  EXPECT_EQ(g2.Children()[1]->Listeners[0].Mode, 0600u);
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{"WARNING: the module state could not be read, so every module is "
                                                    "treated as enabled: " +
                                                    (dir / "state.json") + " is version 2; this zevra reads 1"}));
}

// Runs real processes, because whoIs has to match process ids the kernel gave out.
TEST(Children, WhoIsAnswersRunningChildrenOnly) {
  TempDir dir;
  Lines lines;
  // exec replaces the shell, so the child's process id is that of sleep and stopping the child
  // leaves no orphan behind.
  writeFile(dir / "wait", "#!/bin/sh\nexec sleep 1000\n", 0755);
  writeFile(dir / "quick", "#!/bin/sh\nexit 1\n", 0755);
  // Time stands still on this clock unless a test moves it, so the child that exits stays in its
  // wait before the restart for the rest of the test.
  time::FakeClock clock;
  supervise::Group g(lines.logger(), clock);
  for (const char* name : {"api", "mod-dns"}) {
    supervise::Child c;
    c.Name = name;
    c.Path = dir / "wait";
    g.Add(std::move(c));
  }
  supervise::Child q;
  q.Name = "brokerd";
  q.Path = dir / "quick";
  g.Add(std::move(q));
  // The context is copied into the lambda by name, as a structured binding cannot be captured by
  // reference before C++20.
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  std::thread runner([&, ctx = ctx] { (void)g.Run(ctx, time::kSecond); });
  // Wait until both long runners run and the quick one has exited once.
  testsupport::WaitFor(
      [&] {
        std::vector<supervise::Status> st = g.Status();
        // Status follows the order of Add: api, mod-dns, brokerd. One waiter on the clock means
        // that brokerd has exited and is waiting to be restarted.
        return st[0].Running && st[1].Running && clock.Waiting() == 1;
      },
      30s);
  std::vector<supervise::Status> st = g.Status();
  // Process ids are read once and kept, because they are needed again after the children have
  // gone.
  EXPECT_EQ(whoIs(g, st[0].PID), (std::pair<std::string, bool>{"api", true}));
  EXPECT_EQ(whoIs(g, st[1].PID), (std::pair<std::string, bool>{"mod-dns", true}));
  // The test's own process exists but is no child of the group, so it gets no name.
  EXPECT_EQ(whoIs(g, ::getpid()), (std::pair<std::string, bool>{"", false}));
  EXPECT_FALSE(st[2].Running);
  // Ends Run, which the join then waits for. The thread uses the group and the clock by reference,
  // so it must be finished before they go out of scope, and destroying a joinable thread would end
  // the program.
  cancel();
  runner.join();
  // The same id that was "api" a moment ago now has no answer: only a running child counts, so an
  // id the kernel reuses is not mistaken for it.
  EXPECT_EQ(whoIs(g, st[0].PID), (std::pair<std::string, bool>{"", false}));
}

// ---------------------------------------------------------------- module state

TEST(ModuleState, LoadAndDecide) {
  // The master reads the file the broker writes with the broker's own
  // reader, and decides from what it gives.
  TempDir dir;
  // A missing file is the normal state before any choice was made: no error and no modules.
  auto [missing, err] = modstate::Load(dir / "none.json");
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(missing.Modules.empty());

  writeFile(dir / "s.json", R"({"version":1,"modules":{"media":{"enabled":false,"changed":"2026-01-01T00:00:00Z","by":"ann"}}})");
  auto [renamed, err2] = modstate::Load(dir / "s.json");
  ASSERT_TRUE(err2.ok()) << err2.message();
  std::string why;
  EXPECT_FALSE(moduleOn(mod("apps"), renamed, &why)) << "the choice recorded under the old id counts for the new";
  EXPECT_EQ(why, "chosen");
  // Asking by the old id gives the same answer, here without a place for the reason, which is
  // optional.
  EXPECT_FALSE(moduleOn(mod("media"), renamed));

  writeFile(dir / "s.json", R"({"version":3,"modules":{}})");
  // A version other than 1 is refused even when the rest would parse.
  EXPECT_EQ(modstate::Load(dir / "s.json").second.message(), (dir / "s.json") + " is version 3; this zevra reads 1");
  writeFile(dir / "s.json", "{nope");
  // Only the start of the message is compared, as the rest is the parser's own wording.
  EXPECT_EQ(modstate::Load(dir / "s.json").second.message().rfind(dir / "s.json: ", 0), 0u);

  // Checks the order of precedence: a base module is on whatever was recorded (net is recorded off
  // and stays on), then the recorded choice counts, and only then the module's default.
  modstate::File state;
  state.Modules["net"].Enabled = false;
  state.Modules["wifi"].Enabled = true;
  modreg::Module net = mod("net"), wifi = mod("wifi"), dns = mod("dns");
  net.Base = true;
  wifi.DefaultOff = true;
  EXPECT_TRUE(moduleOn(net, state, &why));
  EXPECT_EQ(why, "base");
  EXPECT_TRUE(moduleOn(wifi, state, &why));
  EXPECT_EQ(why, "chosen");
  EXPECT_TRUE(moduleOn(dns, state, &why));
  EXPECT_EQ(why, "default");
  dns.DefaultOff = true;
  EXPECT_FALSE(moduleOn(dns, state));
}

// An old id in the configuration brings in the new one: "media" gives "apps" as well and stays in
// the set itself. A group brings in the modules that are part of it, so "nas" also turns off
// "share". An id that no module has is kept.
TEST(ModuleState, ForcedOff) {
  modreg::Module nas = mod("nas"), share = mod("share"), apps = mod("apps"), dns = mod("dns");
  nas.Group = true;
  share.PartOf = "nas";
  EXPECT_EQ(forcedOff({"media"}, {nas, share, apps, dns}), (std::set<std::string>{"media", "apps"}));
  EXPECT_EQ(forcedOff({"nas", "nothing"}, {nas, share, apps, dns}), (std::set<std::string>{"nas", "share", "nothing"}));
  EXPECT_TRUE(forcedOff({}, {nas, share}).empty());
}

// ---------------------------------------------------------------- module watch

class fakeGroup : public moduleGroup {
 public:
  bool Has(const std::string& name) override { return held.count(name) > 0; }
  Error Start(supervise::Child child) override {
    // Noted before the error is looked at, so refused attempts can be counted too. What is held
    // changes only when the call succeeds, which is why a module that could not be stopped is
    // still held at the next tick.
    calls.push_back("start " + child.Name);
    if (!start_err.ok()) return start_err;
    held.insert(child.Name);
    return Error();
  }
  Error Stop(const std::string& name, time::Duration grace) override {
    calls.push_back("stop " + name + " " + grace.String());
    if (!stop_err.ok()) return stop_err;
    held.erase(name);
    return Error();
  }
  // Tests fill this directly to say which children are there before the first tick.
  std::set<std::string> held;
  std::vector<std::string> calls;
  Error start_err, stop_err;
};

// Gives each test a watch over five modules, driven by calling tick() by hand instead of waiting
// for time to pass.
class ModuleWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modreg::Module dns = mod("dns"), wifi = mod("wifi"), net = mod("net"), vpn = mod("vpn"), gone = mod("gone");
    wifi.DefaultOff = true;
    net.Base = true;
    w_.path = dir_ / "state.json";
    w_.mods = {dns, wifi, net, vpn, gone};
    // Off by configuration: no choice in the state file may start vpn.
    w_.forced = {"vpn"};
    w_.group = &group_;
    // Builds a child with nothing but a name, or logs and gives none for "gone", as moduleChild
    // does for a missing program.
    w_.child = [this](const modreg::Module& m) -> std::optional<supervise::Child> {
      if (m.ID == "gone") {
        lines_.logger().Printf("module %s: %s is not there; skipping", m.ID, "/x/zevra-mod-gone");
        return std::nullopt;
      }
      supervise::Child c;
      c.Name = "mod-" + m.ID;
      return c;
    };
    w_.grace = 10 * time::kSecond;
    w_.logger = lines_.logger();
    // Just what the defaults ask for: dns and net. Wifi is off by default and vpn is forced off,
    // so a first tick without a state file has nothing to start or stop, and only "gone" is tried.
    group_.held = {"mod-dns", "mod-net"};
  }
  // Takes the inside of the modules object and adds the envelope, so tests pass only the entries.
  void state(const std::string& modules) {
    writeFile(dir_ / "state.json", R"({"version":1,"modules":{)" + modules + "}}");
  }

  // The watch holds pointers to the members declared before it. Members are destroyed in reverse
  // order, so the watch goes first.
  TempDir dir_;
  Lines lines_;
  fakeGroup group_;
  moduleWatch w_;
};

TEST_F(ModuleWatchTest, FollowsTheFile) {
  // No file: every module at its default; the missing program is tried.
  w_.tick();
  EXPECT_EQ(group_.calls, std::vector<std::string>{});
  EXPECT_EQ(lines_.Take(), std::vector<std::string>{"module gone: /x/zevra-mod-gone is not there; skipping"});
  w_.tick();
  EXPECT_TRUE(lines_.Take().empty()) << "a failed module waits for a change";

  state(R"("wifi":{"enabled":true},"dns":{"enabled":false},"net":{"enabled":false},"vpn":{"enabled":true})");
  w_.tick();
  // Net stays although it is recorded off, being a base module, and vpn stays off although it is
  // recorded on. Dns comes before wifi because the watch goes through the modules in their order.
  // New content also gives "gone" another try.
  EXPECT_EQ(group_.calls, (std::vector<std::string>{"stop mod-dns 10s", "start mod-wifi"}));
  EXPECT_EQ(lines_.Take(), (std::vector<std::string>{"module dns disabled: stopped", "module wifi enabled: started",
                                                     "module gone: /x/zevra-mod-gone is not there; skipping"}));
  // The calls pile up in the group, unlike the log lines, which Take() removes.
  group_.calls.clear();

  // The same bytes again: nothing, not even a look at the failed one.
  state(R"("wifi":{"enabled":true},"dns":{"enabled":false},"net":{"enabled":false},"vpn":{"enabled":true})");
  w_.tick();
  EXPECT_TRUE(group_.calls.empty());
  EXPECT_TRUE(lines_.Take().empty());

  // Deleting the file is a change to empty content: back to the defaults.
  ::unlink((dir_ / "state.json").c_str());
  w_.tick();
  EXPECT_EQ(group_.calls, (std::vector<std::string>{"start mod-dns", "stop mod-wifi 10s"}));
  EXPECT_EQ(group_.held, (std::set<std::string>{"mod-dns", "mod-net"}));
}

// A file that cannot be understood or read must change nothing: dns keeps running although the
// refused file says it is off. Two ticks each time show that the warning is not repeated.
TEST_F(ModuleWatchTest, BadFiles) {
  writeFile(dir_ / "state.json", R"({"version":2,"modules":{"dns":{"enabled":false}}})");
  w_.tick();
  w_.tick();
  EXPECT_TRUE(group_.calls.empty());
  EXPECT_EQ(lines_.Take(), (std::vector<std::string>{"WARNING: the module state could not be read: " +
                                                     (dir_ / "state.json") + " is version 2; this zevra reads 1"}));

  // Unreadable (a directory): one warning, not one a second.
  ::unlink((dir_ / "state.json").c_str());
  ::mkdir((dir_ / "state.json").c_str(), 0755);
  w_.tick();
  w_.tick();
  EXPECT_EQ(lines_.Take(), std::vector<std::string>{"WARNING: cannot read the module state: refused " +
                                                    (dir_ / "state.json") + ": it is not a regular file"});
  EXPECT_TRUE(group_.calls.empty());
}

// The state lies below the directory the API's account may write, which
// may have put its own in place of the file or of its directory: root
// neither waits on it, nor reads through a link, nor from a directory of
// another account's.
TEST_F(ModuleWatchTest, WhatIsPutInPlaceOfTheStateIsNeverRead) {
  // Holds a valid state file that turns dns off. If it were read through a link, the tick would
  // stop mod-dns, so an empty list of calls shows that it was not.
  TempDir elsewhere;
  writeFile(elsewhere / "state.json", R"({"version":1,"modules":{"dns":{"enabled":false}}})");
  struct Case {
    const char* name;
    // Puts something in place of the state file at the given path. A failed ASSERT inside leaves
    // only the lambda, so the tick after it still runs.
    std::function<void(const std::string& at)> plant;
    // Set for the case that needs to give files to another account, which only root can do.
    bool as_root;
  };
  const Case cases[] = {
      {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a link to an endless device", [](const std::string& at) { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); },
       false},
      {"a link to a state file elsewhere",
       [&](const std::string& at) { ASSERT_EQ(::symlink((elsewhere / "state.json").c_str(), at.c_str()), 0); }, false},
      {"a directory of another account's",
       [&](const std::string& at) {
         const std::string theirs = dir_ / "theirs";
         ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
         writeFile(theirs + "/state.json", R"({"version":1,"modules":{"dns":{"enabled":false}}})");
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown((theirs + "/state.json").c_str(), 65534, 65534), 0);
         // Points the watch at another path for good, so this case has to stay the last one.
         w_.path = theirs + "/state.json";
         (void)at;
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.as_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "state.json").c_str());
    c.plant(dir_ / "state.json");
    // Opening a pipe for reading normally waits for a writer, and /dev/zero never ends, so a tick
    // that fell for either would hang the test instead of failing it.
    w_.tick();
    EXPECT_TRUE(group_.calls.empty());
    const std::vector<std::string> lines = lines_.Take();
    // Exactly one line: the refusal ends the tick before the modules are looked at, or "gone"
    // would have added its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("WARNING: cannot read the module state: refused "));
    // The watch warns once and then stays quiet, so the next case would log nothing without this.
    w_.warned = false;
  }
}

// Separates what is tried again with unchanged content from what is not.
TEST_F(ModuleWatchTest, RetriesWhatTheGroupRefused) {
  // Nothing is held, so the defaults ask for dns and net to be started.
  group_.held.clear();
  group_.start_err = supervise::ErrNotRunning;
  w_.tick();
  EXPECT_EQ(group_.calls, (std::vector<std::string>{"start mod-dns", "start mod-net"}));
  // A group that is not running yet says nothing about the module, so the content is not
  // remembered as dealt with. The next tick takes it for new and starts both again.
  EXPECT_FALSE(w_.last.has_value());
  group_.calls.clear();
  group_.start_err = Error();
  w_.tick();
  EXPECT_EQ(group_.calls, (std::vector<std::string>{"start mod-dns", "start mod-net"}));
  (void)lines_.Take();

  group_.calls.clear();
  // A refused stop is tried again at the next tick although the file is the same, and the second
  // attempt succeeds: two calls in all.
  group_.stop_err = Error::New("stuck");
  state(R"("dns":{"enabled":false})");
  w_.tick();
  EXPECT_EQ(lines_.Count("module dns is disabled but could not be stopped: stuck"), 1);
  group_.stop_err = Error();
  w_.tick();
  EXPECT_EQ(group_.calls, (std::vector<std::string>{"stop mod-dns 10s", "stop mod-dns 10s"}));

  // A start refused for another reason is logged once over two ticks with the same content.
  group_.start_err = Error::New("no socket");
  state(R"("dns":{"enabled":true})");
  w_.tick();
  w_.tick();
  EXPECT_EQ(lines_.Count("module dns is enabled but could not be started: no socket"), 1);
}

// ---------------------------------------------------------------- accounts

class recordingTools {
 public:
  // The functions keep a pointer to the recorder, so it must outlive the tools. Its public fields
  // are both the starting state a test sets and the result it checks.
  accountTools tools() {
    accountTools t;
    t.useradd = "/sbin/useradd";
    t.groupadd = "/sbin/groupadd";
    t.usermod = "/sbin/usermod";
    t.run = [this](const std::vector<std::string>& args) -> Error {
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      // Recorded before the failure switch is looked at, so a refused command is still listed.
      runs.push_back(line);
      if (fail) return Error::New(line + ": exit status 9: refused");
      // The group's name is the last argument. With make_group off the command succeeds but no
      // group appears, as if the account database did not show it.
      if (args[0] == "/sbin/groupadd" && make_group) groups[args.back()] = 990;
      // The arguments are usermod, --append, --groups, group, account, so index 3 is the group and
      // the last is the account. A useradd changes nothing here: a test that needs the new account
      // adds it by hand.
      if (args[0] == "/sbin/usermod") members[args.back()].push_back(groups[args[3]]);
      return Error();
    };
    t.groupsOf = [this](const std::string& a) -> std::pair<std::vector<gid_t>, bool> {
      auto it = members.find(a);
      if (it == members.end()) return {{}, false};
      return {it->second, true};
    };
    t.gidOf = [this](const std::string& g) -> std::pair<gid_t, bool> {
      auto it = groups.find(g);
      // The gid alone says nothing in this case, since 0 is also root's group; callers have to
      // look at the second value.
      if (it == groups.end()) return {0, false};
      return {it->second, true};
    };
    return t;
  }
  std::vector<std::string> runs;
  std::map<std::string, gid_t> groups;
  std::map<std::string, std::vector<gid_t>> members;
  bool make_group = true;
  bool fail = false;
};

// Runs ensureAccounts twice over the same recorder, to see first what is made and then that
// nothing is done again.
TEST(Accounts, GroupsAccountsAndMembers) {
  Lines lines;
  recordingTools rec;
  // Dns and the API's account exist but are not in the module group; wifi has no entry, so it
  // counts as missing and gets a useradd.
  rec.members["_zevra-dns"] = {101};
  rec.members["_zevra"] = {100};
  modreg::Module dns = mod("dns"), wifi = mod("wifi"), fw = mod("fw"), other = mod("other"), nas = mod("nas");
  fw.RunAs = "root";
  other.RunAs = "someone";
  nas.Group = true;
  const std::vector<modreg::Module> all = {dns, wifi, fw, other, nas};
  ensureAccounts(all, "_zevra", "_zevra-mod", rec.tools(), lines.logger());
  // The group has to come first, as the later commands name it. An existing account is only added
  // to the group, a new one gets it while being made. "other" runs under an account that is not
  // its own and "nas" is only a group, so neither leads to a command.
  EXPECT_EQ(rec.runs, (std::vector<std::string>{
                          "/sbin/groupadd --system _zevra-mod",
                          "/sbin/usermod --append --groups _zevra-mod _zevra-dns",
                          "/sbin/useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
                          "/usr/sbin/nologin --comment zevra module wifi --groups _zevra-mod _zevra-wifi",
                          "/sbin/usermod --append --groups _zevra-mod _zevra",
                      }));
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{
                              "made the group _zevra-mod, for the module daemons to reach the broker",
                              "put _zevra-dns in _zevra-mod",
                              "made the account _zevra-wifi, for module wifi",
                              "module fw runs as root; the zevra's own modules each have an account of their own",
                              "put _zevra in _zevra-mod",
                          }));

  // A second start changes nothing for the members.
  rec.runs.clear();
  // Stands for the account the recorded useradd did not make, with the module group 990 among its
  // groups. Dns and the API's account gained 990 through the recorded usermod.
  rec.members["_zevra-wifi"] = {102, 990};
  ensureAccounts(all, "_zevra", "_zevra-mod", rec.tools(), lines.logger());
  EXPECT_TRUE(rec.runs.empty());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{
                              "module fw runs as root; the zevra's own modules each have an account of their own"});

  // No module group: nothing at all; root is never put in the group.
  recordingTools none;
  // An empty group name turns the whole step off, even the line about fw running as root.
  ensureAccounts(all, "_zevra", "", none.tools(), lines.logger());
  EXPECT_TRUE(none.runs.empty());
  recordingTools for_root;
  for_root.groups["_zevra-mod"] = 990;
  for_root.members["root"] = {0};
  ensureAccounts({}, "root", "_zevra-mod", for_root.tools(), lines.logger());
  EXPECT_TRUE(for_root.runs.empty());
}

TEST(Accounts, Failures) {
  Lines lines;
  recordingTools lost;
  // The command reports success but the group cannot be looked up afterwards. Going on would mean
  // handing out a gid nobody knows, so one warning ends it.
  lost.make_group = false;
  ensureAccounts({mod("dns")}, "_zevra", "_zevra-mod", lost.tools(), lines.logger());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"WARNING: the module group _zevra-mod was made and cannot be found"});

  recordingTools refusing;
  refusing.fail = true;
  ensureAccounts({mod("dns")}, "_zevra", "_zevra-mod", refusing.tools(), lines.logger());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"WARNING: the module group _zevra-mod could not be made: "
                                                   "/sbin/groupadd --system _zevra-mod: exit status 9: refused"});
  // With the group there from the start, the refusal now hits useradd, so the warning names the
  // module that will not start. The empty service account leaves no further step that could log.
  refusing.groups["_zevra-mod"] = 990;
  ensureAccounts({mod("dns")}, "", "_zevra-mod", refusing.tools(), lines.logger());
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("WARNING: the account _zevra-dns could not be made, so module dns will not start: "
                         "/sbin/useradd --system",
                         0),
            0u)
      << got[0];
}

// The manifests the tree ships, as the master discovers them: each module
// that runs under an account of its own gets that account made.
TEST(Accounts, EveryShippedModuleGetsItsAccount) {
  // Manifests are copied here under the folder names they have once installed, because Discover is
  // expected to find them by id.
  TempDir dir;
  const std::string cmd = testsupport::SourceDir() + "/cmd";
  int shipped = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cmd)) {
    const std::string name = entry.path().filename().string();
    const std::string manifest = entry.path() / "module.json";
    constexpr std::string_view kPrefix = "zevra-mod-", kSuffix = "-linux";
    if (name.rfind(kPrefix, 0) != 0 || !std::filesystem::exists(manifest)) continue;
    // Installed, each lies in the folder named by its id.
    std::string id = name.substr(kPrefix.size());
    // Turns "zevra-mod-dns-linux" into "dns". The size is compared first, since the subtraction
    // would wrap around for a short id, and an id that is nothing but the suffix is not cut down
    // to an empty one.
    if (id.size() > kSuffix.size() && id.compare(id.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      id.resize(id.size() - kSuffix.size());
    }
    // Also fails if two source folders come down to the same id.
    ASSERT_EQ(::mkdir((dir / id).c_str(), 0755), 0);
    std::filesystem::copy_file(manifest, dir / id + "/module.json");
    ++shipped;
  }
  // Without this a wrong source directory would let the test pass with nothing checked.
  ASSERT_GT(shipped, 0) << "no manifest under " << cmd << " (is ZEVRA_SOURCE_DIR set?)";
  modreg::Discovered found = modreg::Discover(dir.path());
  for (const Error& problem : found.Problems) ADD_FAILURE() << problem.message();
  Lines lines;
  recordingTools rec;
  // The group exists already, so the only lines expected are those about accounts.
  rec.groups["_zevra-mod"] = 990;
  ensureAccounts(found.Modules, "", "_zevra-mod", rec.tools(), lines.logger());
  std::vector<std::string> want;
  for (const modreg::Module& m : found.Modules) {
    if (m.Group) continue;
    // Read from the manifest on one side and derived from the id on the other: a shipped module
    // under a differently named account fails here.
    EXPECT_EQ(m.RunAs, moduleAccount(m.ID)) << m.ID;
    want.push_back("made the account " + moduleAccount(m.ID) + ", for module " + m.ID);
  }
  EXPECT_EQ(lines.Take(), want);
}

// Uses the real run and lookup functions. The tool paths do not matter, as each command is passed
// in full.
TEST(Accounts, SystemToolsReportTheirOutput) {
  accountTools t = systemAccountTools("/bin/false", "/bin/false", "/bin/false");
  // The message joins the arguments with spaces and without added quotes, then gives the exit
  // status and the command's output with the blanks around it trimmed.
  EXPECT_EQ(t.run({"/bin/sh", "-c", "echo '  no such group  '; exit 6"}).message(),
            "/bin/sh -c echo '  no such group  '; exit 6: exit status 6: no such group");
  EXPECT_TRUE(t.run({"/bin/true"}).ok());
  EXPECT_TRUE(t.groupsOf("root").second);
  EXPECT_FALSE(t.groupsOf("no-such-account-zv").second);
  EXPECT_EQ(t.gidOf("root"), (std::pair<gid_t, bool>{0, true}));
}

// Sets up a var/log below a temporary directory, which ensureReadable is given as the root that
// module paths are looked up under.
class ReadableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another group needs root";
    ::mkdir((dir_ / "var").c_str(), 0755);
    ::mkdir((dir_ / "var/log").c_str(), 0755);
    rec_.groups["_zevra-dns"] = 65534;
  }
  // A missing file gives 0 as well, so only a comparison with a group other than root's proves
  // that the file is there.
  gid_t groupOf(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_gid : 0;
  }
  TempDir dir_;
  Lines lines_;
  recordingTools rec_;
};

TEST_F(ReadableTest, GivesLogFilesToTheModulesGroup) {
  writeFile(dir_ / "var/log/private.log", "x", 0600);
  writeFile(dir_ / "var/log/open.log", "x", 0644);
  modreg::Module dns = mod("dns");
  // Three starting points: new.log does not exist and is made with mode 0640, private.log goes
  // from 0600 to 0640 with the module's group, and open.log is readable by others already, so its
  // mode stays.
  dns.Reads = {"/var/log/new.log", "/var/log/private.log", "/var/log/open.log"};
  ensureReadable(dns, rec_.tools(), lines_.logger(), dir_.path());
  EXPECT_TRUE(lines_.Take().empty());
  EXPECT_EQ(modeOf(dir_ / "var/log/new.log"), 0640u);
  EXPECT_EQ(groupOf(dir_ / "var/log/new.log"), 65534u);
  EXPECT_EQ(modeOf(dir_ / "var/log/private.log"), 0640u);
  EXPECT_EQ(groupOf(dir_ / "var/log/private.log"), 65534u);
  EXPECT_EQ(modeOf(dir_ / "var/log/open.log"), 0644u);

  // Not the module's own account, or no such group: nothing.
  modreg::Module other = dns;
  other.RunAs = "nobody";
  // Puts back what the first call changed; the owner and group need a chown, since rewriting keeps
  // the inode.
  writeFile(dir_ / "var/log/private.log", "x", 0600);
  ::chown((dir_ / "var/log/private.log").c_str(), 0, 0);
  ensureReadable(other, rec_.tools(), lines_.logger(), dir_.path());
  EXPECT_EQ(modeOf(dir_ / "var/log/private.log"), 0600u);
}

// A module's list of files comes from its manifest, so each path that would lead outside the log
// directory must be refused with a warning and must leave the target as it was.
TEST_F(ReadableTest, FollowsNoLinkAndLeavesOtherPathsAlone) {
  writeFile(dir_ / "secret", "x", 0600);
  ASSERT_EQ(::symlink((dir_ / "secret").c_str(), (dir_ / "var/log/link.log").c_str()), 0);
  // A hard link is the same inode as the secret, so changing hard.log would change the secret too.
  // That is why the checks at the end look at the secret itself.
  ASSERT_EQ(::link((dir_ / "secret").c_str(), (dir_ / "var/log/hard.log").c_str()), 0);
  ::mkdir((dir_ / "elsewhere").c_str(), 0755);
  // Here the link is a directory on the way and not the last part of the path, so a check of the
  // final name alone would miss it.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "var/log/dir").c_str()), 0);
  writeFile(dir_ / "elsewhere/x.log", "x", 0600);
  modreg::Module dns = mod("dns");
  dns.Reads = {"/var/log/link.log", "/var/log/hard.log", "/var/log/dir/x.log", "/var/log/../../etc/shadow",
               "/etc/shadow"};
  ensureReadable(dns, rec_.tools(), lines_.logger(), dir_.path());
  EXPECT_EQ(lines_.Take(), (std::vector<std::string>{
                               "WARNING: module dns reads /var/log/link.log: a symbolic link; left alone",
                               "WARNING: module dns reads /var/log/hard.log: the file has other names; left alone",
                               "WARNING: module dns reads /var/log/dir/x.log: /var/log/dir: not a directory, or a "
                               "symbolic link",
                               "WARNING: module dns reads /var/log/../../etc/shadow: not a file under /var/log; left "
                               "alone",
                               "WARNING: module dns reads /etc/shadow: not a file under /var/log; left alone",
                           }));
  EXPECT_EQ(modeOf(dir_ / "secret"), 0600u);
  EXPECT_EQ(groupOf(dir_ / "secret"), 0u);
  EXPECT_EQ(modeOf(dir_ / "elsewhere/x.log"), 0600u);
}

// ---------------------------------------------------------------- own paths

TEST(OwnPaths, FixOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  Lines lines;
  writeFile(dir / "zevra.conf", "x", 0644);
  ::chown((dir / "zevra.conf").c_str(), 0, 0);
  // Owned by root but with the service's group, so the service can read its configuration and not
  // change it: 0:0 becomes 0:65534 and 0644 becomes 0640.
  fixOne({dir / "zevra.conf", "root", 0640, "the configuration"}, 65534, 65534, lines.logger());
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{
                              "fixed the owner of the configuration (" + (dir / "zevra.conf") + "): 0:0 -> 0:65534",
                              "tightened the mode of the configuration (" + (dir / "zevra.conf") +
                                  "): -rw-r--r-- -> -rw-r-----",
                          }));
  // Nothing left to fix means nothing logged, so a normal start stays quiet.
  fixOne({dir / "zevra.conf", "root", 0640, "the configuration"}, 65534, 65534, lines.logger());
  EXPECT_TRUE(lines.Take().empty());

  writeFile(dir / "zevra.db", "x", 0600);
  // The mode is an upper limit: 0600 is already tighter than 0640 and is not opened up.
  fixOne({dir / "zevra.db", "zevra", 0640, "the database"}, 65534, 65534, lines.logger());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"fixed the owner of the database (" + (dir / "zevra.db") +
                                                   "): 0:0 -> 65534:65534"});
  EXPECT_EQ(modeOf(dir / "zevra.db"), 0600u);

  ::symlink("zevra.db", (dir / "link.conf").c_str());
  fixOne({dir / "link.conf", "root", 0640, "the configuration"}, 65534, 65534, lines.logger());
  ::mkdir((dir / "d").c_str(), 0755);
  fixOne({dir / "d", "zevra", 0640, "the database index"}, 65534, 65534, lines.logger());
  // A missing file gives no warning, as the database's side files are not there at all times.
  fixOne({dir / "missing", "zevra", 0640, "the database write-ahead log"}, 65534, 65534, lines.logger());
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{
                              "WARNING: the configuration (" + (dir / "link.conf") + ") is a symlink and was left alone",
                              "WARNING: the database index (" + (dir / "d") + ") is a directory and was left alone",
                          }));

  // A second name of a file the API's account cannot touch, planted in the
  // database's directory, which that account owns: nothing is given away.
  writeFile(dir / "shadow", "secret", 0600);
  ASSERT_EQ(::link((dir / "shadow").c_str(), (dir / "zevra.db-wal").c_str()), 0);
  // Giving this name to the service would give it the shadow file, as both are one inode. A link
  // count above one is what shows it.
  fixOne({dir / "zevra.db-wal", "zevra", 0640, "the database write-ahead log"}, 65534, 65534, lines.logger());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"WARNING: the database write-ahead log (" + (dir / "zevra.db-wal") +
                                                   ") is a file with other names and was left alone"});
  struct stat st;
  ASSERT_EQ(::stat((dir / "shadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(modeString(0640), "-rw-r-----");
  EXPECT_EQ(modeString(0751), "-rwxr-x--x");
}

TEST(OwnPaths, MakeOwnedAfterTheCapabilityDrop) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << testsupport::kThreadSanitizerSkip;
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  // The group name "nobody" is an account's: its primary group is taken.
  ASSERT_TRUE(makeOwned(dir / "a/b", "nobody", "nobody").ok());
  // Used again for each stat below, so every check has to follow its own stat call.
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // A parent made on the way lets the owner of what lies below walk through.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The fleet directory holds a private key: the service account's alone,
  // also when an earlier run left it more open.
  ASSERT_EQ(::mkdir((dir / "fleet").c_str(), 0755), 0);
  ASSERT_TRUE(makeOwned(dir / "fleet", "nobody", "nobody", 0700).ok());
  ASSERT_EQ(::stat((dir / "fleet").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A module switched on later gets its state directory from a master that
  // kept only its seven capabilities, so no CAP_FOWNER: a new directory,
  // and one left by an earlier run that already belongs to the module's
  // account but has another mode.
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir / "state/vpn").c_str(), 0700), 0);
  ::chmod((dir / "state/vpn").c_str(), 0755);
  // A mode may be changed only by the file's owner or with CAP_FOWNER. Root without it is neither
  // here, so this directory is the case in which a plain chmod would be refused.
  ASSERT_EQ(::chown((dir / "state/vpn").c_str(), 65534, 65534), 0);
  // Dropped capabilities cannot be taken back, so the drop happens in a child process and the test
  // itself keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // CAP_FOWNER is number 3 and not in the list. Each step has its own exit code, so the status
    // tells which one failed. The child leaves with _exit, which runs no destructors; otherwise it
    // would remove the temporary directory under its parent.
    if (!sandbox::DropTo({0, 7, 6, 12, 13, 5, 2}).ok()) ::_exit(2);
    if (!makeOwned(dir / "state/dns", "nobody", "nogroup").ok()) ::_exit(3);
    ::_exit(!makeOwned(dir / "state/vpn", "nobody", "nogroup").ok() ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new directory and the one left over must end up alike: 0755 is brought to 0750.
  for (const char* sub : {"state/dns", "state/vpn"}) {
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_uid, 65534u) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
  }
}

TEST(OwnPaths, DirectoriesAndCertificate) {
  TempDir dir;
  Lines lines;
  // Only the socket's path is given; its directory and the mod directory beside it are made from
  // that.
  ASSERT_TRUE(prepareRuntimeDirs(dir / "run/zevra/broker.sock", "nogroup", "nogroup", lines.logger()).ok());
  EXPECT_EQ(modeOf(dir / "run/zevra"), 0750u);
  EXPECT_EQ(modeOf(dir / "run/zevra/mod"), 0750u);
  // A plain file where the directory should go must give an error that names it.
  writeFile(dir / "file", "");
  EXPECT_EQ(prepareRuntimeDirs(dir / "file/broker.sock", "", "", lines.logger()).message(),
            "mkdir " + (dir / "file") + ": not a directory");
  if (::geteuid() == 0) {
    ASSERT_TRUE(certDir(dir / "acme", "nogroup").ok());
    // The setgid bit makes files created inside take the directory's group, so a renewed
    // certificate stays readable to it.
    EXPECT_EQ(modeOf(dir / "acme"), 02750u);
  }

  // A certificate path without a key path is not enough to issue one, so this is an error instead
  // of a guess.
  conf::Conf only_cert = confWith(dir, "tls_self_signed = yes\ntls_cert = " + (dir / "c.crt") + "\n");
  EXPECT_EQ(ensureCertificate(only_cert, "root", dir / "fleet", lines.logger()).message(),
            "tls_self_signed is set but no certificate path could be determined");
  // Without tls_self_signed the function succeeds and does nothing, whatever the certificate path
  // is.
  conf::Conf off = confWith(dir, "tls_cert = /x\n");
  EXPECT_TRUE(ensureCertificate(off, "root", dir / "fleet", lines.logger()).ok());

  conf::Conf on = confWith(dir, "tls_self_signed = on\ntls_cert = " + (dir / "tls/c.crt") + "\ntls_key = " +
                                    (dir / "tls/c.key") + "\n");
  (void)lines.Take();
  // Also makes the tls directory and the fleet identity, neither of which exists yet.
  ASSERT_TRUE(ensureCertificate(on, "root", dir / "fleet", lines.logger()).ok());
  std::vector<std::string> made = lines.Take();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0].rfind("issued a self-signed certificate for ", 0), 0u);
  // The name the fleet announces the machine under, from the identity made
  // for it.
  Result<fleet::Identity> id = fleet::LoadOrCreate(dir / "fleet");
  ASSERT_TRUE(id.ok()) << id.error().message();
  char host[256] = {};
  // One byte less than the buffer, so the name stays terminated even if it is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string local = fleet::LocalName(fleet::MachineName(host), id->Fingerprint);
  // The comma on each side makes sure the whole name is matched and not a part of a longer one.
  EXPECT_NE(made[0].find(", " + local + ", "), std::string::npos) << made[0];
  EXPECT_EQ(made[1].rfind("valid until 20", 0), 0u);
  EXPECT_EQ(made[2], "SHA-256 fingerprint, to check against the browser on first connection:");
  EXPECT_EQ(made[3].rfind("    ", 0), 0u);
  // A second start keeps the existing certificate and logs the same fingerprint, compared without
  // the four blanks of its indentation.
  ASSERT_TRUE(ensureCertificate(on, "root", dir / "fleet", lines.logger()).ok());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"certificate fingerprint " + made[3].substr(4)});

  if (::geteuid() == 0) {
    // nobody cannot enter a directory of mode 0700 that root owns.
    ::chmod((dir / "tls").c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    // The key file's own mode is not the problem here: the message has to name the directory that
    // stops the account.
    Error err = ensureCertificate(on, "nobody", dir / "fleet", lines.logger());
    EXPECT_EQ(err.message(), (dir / "tls/c.key") + " could not be read by nobody: " + (dir / "tls") +
                                 " is mode 700 and cannot be entered by group 65534\n"
                                 "  put the key somewhere that account can reach, or name paths\n"
                                 "  explicitly with tls_cert and tls_key");
  }
}

TEST(OwnPaths, CertificateHostsWithoutAFleetIdentity) {
  TempDir dir;
  Lines lines;
  // A file where the directory should be makes loading the identity fail. The certificate is still
  // worth issuing, so the host list falls back to the local names and one warning says what is
  // left out.
  writeFile(dir / "fleet", "not a directory");
  EXPECT_EQ(certificateHosts(dir / "fleet", -1, -1, lines.logger()), selfcert::LocalHosts());
  std::vector<std::string> said = lines.Take();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("WARNING: the fleet identity: ", 0), 0u) << said[0];
  EXPECT_NE(said[0].find(" -- the certificate leaves out the machine's .local name"), std::string::npos) << said[0];
}

// The hold is a policy-rc.d script that keeps services from starting while packages are installed.
// Another program may have put its own there, so only a script carrying the zevra's comment is
// removed.
TEST(ServiceHold, OnlyOurs) {
  TempDir dir;
  auto releaseServices = [](const std::string& path) {
    // Only the path under test is set; defaults() fills in the rest of the configuration.
    installer::Config c{.PolicyRcd = path};
    c.defaults();
    return installer::Local(c).ReleaseServices();
  };
  writeFile(dir / "ours", "#!/bin/sh\n# written by the zevra while installing a module's packages\nexit 101\n", 0755);
  writeFile(dir / "docker", "#!/bin/sh\nexit 101\n", 0755);
  // True means that a hold was found and removed. Docker's script has the same exit code but no
  // such comment, so it stays, and a missing file is simply false.
  EXPECT_TRUE(releaseServices(dir / "ours"));
  EXPECT_EQ(::access((dir / "ours").c_str(), F_OK), -1);
  EXPECT_FALSE(releaseServices(dir / "docker"));
  EXPECT_EQ(::access((dir / "docker").c_str(), F_OK), 0);
  EXPECT_FALSE(releaseServices(dir / "missing"));
}

}  // namespace
}  // namespace zevra::master
