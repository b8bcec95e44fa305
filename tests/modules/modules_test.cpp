// The DNS, DHCP and Wi-Fi modules started for real against the stand-in
// broker, talked to over their sockets as zevra-api does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/modreg/manifest.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/dnsmasq.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "tests/modules/harness.h"

namespace zevra {
namespace {

using namespace modtest;


// The rows as a PNG (8-bit grey, 4 pixels a module, a quiet zone of 4).
void writePNG(const std::string& path, const std::vector<std::string>& rows) {
  // The row count is used for the width too, so rows must be square. 21 rows give (21 + 2 * 4) * 4
  // = 116 pixels a side.
  const int scale = 4, quiet = 4, n = static_cast<int>(rows.size()), side = (n + 2 * quiet) * scale;
  std::string raw;
  for (int y = 0; y < side; ++y) {
    // Each PNG scanline starts with a filter byte; 0 means the pixels that follow are stored as
    // they are.
    raw += '\0';
    for (int x = 0; x < side; ++x) {
      // Pixels 0 to 15 divide to 0 to 3 and become modules -4 to -1, the quiet zone; pixel 16 is
      // module 0.
      int my = y / scale - quiet, mx = x / scale - quiet;
      // The range tests come first, so the quiet zone stays light and rows is not indexed outside
      // its bounds.
      bool dark = my >= 0 && my < n && mx >= 0 && mx < n && rows[my][mx] == '1';
      raw += dark ? '\0' : '\xff';
    }
  }
  // PNG stores its integers with the high byte first whatever the machine's own order: 116 becomes
  // 00 00 00 74.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length counts the data alone, but the CRC covers the type and the data. IEND therefore has
  // length 0 and still carries a CRC over its four letters.
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    return be32(static_cast<uint32_t>(data.size())) + td +
           be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
  };
  // zlen goes in as the room available, the worst case for this input, and comes back as the size
  // used; the resize then cuts off the unused tail.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  z.resize(zlen);
  // Width, height, then bit depth 8 and four zeros: greyscale, deflate, standard filtering, no
  // interlace. The explicit length 5 is needed because the literal would otherwise end at its
  // first zero byte.
  std::string ihdr = be32(side) + be32(side) + std::string("\x08\x00\x00\x00\x00", 5);
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the caller hands it to a reader.
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                        << chunk("IDAT", z) << chunk("IEND", "");
}

// Lays the manifests from the source tree out as one directory per id, then runs discovery over
// them together, so a clash between two would have a chance to show as well as a fault in one.
TEST(Manifests, EachIsDiscoveredWithoutProblems) {
  testsupport::TempDir dir("zevra-manifests");
  const std::vector<std::string> ids = {"dns", "dhcp", "wifi", "sys", "vpn", "fw", "apps", "nas", "containers"};
  for (const std::string& id : ids) {
    std::string d = dir.File(id);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // source() falls back to the current directory, so without ZEVRA_SOURCE_DIR the test must run
    // from the top of the tree.
    std::ifstream in(source() + "/cmd/zevra-mod-" + id + "-linux/module.json");
    ASSERT_TRUE(in.good()) << id;
    std::ofstream(d + "/module.json") << in.rdbuf();
  }
  modreg::Discovered found = modreg::Discover(dir.Path());
  // Reports every problem found instead of stopping at the first.
  for (const auto& p : found.Problems) ADD_FAILURE() << p.message();
  EXPECT_EQ(found.Modules.size(), ids.size());
}

TEST(DNSModule, CardTodayAndApply) {
  testsupport::TempDir files("zevra-dnslog");
  std::string log = files.File("dnsmasq.log");
  // Three lines but two questions: the "config" line is the answer to the first query and marks
  // ads.example as blocked.
  std::ofstream(log) << "Dec 16 06:25:01 dnsmasq[9]: query[A] ads.example from 10.0.0.2\n"
                        "Dec 16 06:25:01 dnsmasq[9]: config ads.example is NXDOMAIN\n"
                        "Dec 16 06:25:02 dnsmasq[9]: query[A] x.example from 10.0.0.9\n";
  // Beside the log, the one directory of the test the confined module reads.
  std::ofstream(files.File("leases")) << "100 AA:BB:CC:DD:EE:01 10.0.0.2 laptop *\n";
  Module m("zevra-mod-dns-linux", {"-dnsmasq-log", log, "-leases", files.File("leases")});
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  HTTPReply r = m.Do("GET", "/today", "dns.access");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value t = parse(r.body);
  EXPECT_EQ(json::Marshal(t.as_object()["asking"]).value(),
            R"([{"client":"10.0.0.2","name":"laptop","mac":"aa:bb:cc:dd:ee:01","n":1},{"client":"10.0.0.9","n":1}])");
  EXPECT_EQ(json::Marshal(t.as_object()["top_blocked"]).value(),
            R"([{"name":"ads.example","n":1,"by":[{"client":"10.0.0.2","name":"laptop","mac":"aa:bb:cc:dd:ee:01","n":1}]}])");
  EXPECT_FALSE(t.as_object().contains("since"));

  // No dnsmasq runs here: the card says so.
  if (std::system("pgrep -x dnsmasq >/dev/null") != 0) {
    r = m.Do("GET", "/cards", "dns.access");
    EXPECT_NE(r.body.find(R"("pill":{"text":"not reporting"})"), std::string::npos) << r.body;
    // Asking for other ids leaves this module's card out, and the reply is an empty object, not an
    // error.
    r = m.Do("GET", "/cards?ids=sys,net", "dns.access");
    EXPECT_EQ(r.body, "{\"cards\":{}}\n");
  }

  std::string empty = R"({"body":""})";
  // The wildcard grant covers dns.conf.write, so this gets as far as the body check and fails with
  // 400. The same body with dns.access alone gives 403: the grant is checked before the body.
  r = m.Do("POST", "/settings/apply", "dns.**", &empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Expected a rendered configuration."), std::string::npos);
  r = m.Do("POST", "/settings/apply", "dns.access", &empty);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Required permission: dns.conf.write"), std::string::npos);

  // In a raw string \n stays two characters, a JSON escape, so the commit's arguments can be
  // compared as text further down.
  std::string cand = R"({"body":"port=53\n","model":{"a":1},"note":"n"})";
  // The broker call itself succeeds; it is the "ok":false inside that stops the apply, and
  // "output" becomes the end of the error text.
  m.broker_->result("dns.conf.check", R"({"ok":false,"output":"bad line 1"})");
  r = m.Do("POST", "/settings/apply", "dns.conf.write", &cand);
  EXPECT_EQ(r.body, "{\"error\":\"dnsmasq rejected the configuration: bad line 1\"}\n");
  EXPECT_EQ(m.broker_->countOf("dns.conf.commit"), 0u) << "a refused check sends no commit";

  m.broker_->result("dns.conf.check", R"({"ok":true,"output":""})");
  m.broker_->result("dns.conf.commit", R"({"token":"t1","remaining_sec":60})");
  r = m.Do("POST", "/settings/apply", "dns.conf.write", &cand);
  EXPECT_EQ(r.body, "{\"token\":\"t1\",\"remaining_sec\":60}\n");
  auto commits = m.broker_->receivedOf("dns.conf.commit");
  // One commit after two applies: the rejected one added none.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].Args.text(), R"({"body":"port=53\n","model":{"a":1},"note":"n"})");
  // The user name and id come from the X-Zevra headers that Module::Do sends, and must reach the
  // broker with the call.
  EXPECT_EQ(commits[0].Actor.User, "ann");
  EXPECT_EQ(commits[0].Actor.UserID, 3);
}

// Run as root, the DNS module keeps only CAP_KILL, sets no_new_privs, and
// reads its log and /proc but nothing outside its paths.
TEST(DNSModule, Confined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold capabilities to drop";
  // Two directories on purpose: the log's directory is one the module may read, the lease file's
  // is not.
  testsupport::TempDir files("zevra-dnslog"), outside("zevra-outside");
  std::string log = files.File("dnsmasq.log");
  std::ofstream(log) << "Dec 16 06:25:01 dnsmasq[9]: query[A] a.example from 10.0.0.2\n";
  std::ofstream(outside.File("leases")) << "100 aa:bb:cc:dd:ee:01 10.0.0.2 laptop *\n";
  Module m("zevra-mod-dns-linux", {"-dnsmasq-log", log, "-leases", outside.File("leases")}, false);
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  EXPECT_EQ(statusField(m.child_->pid(), "NoNewPrivs"), "1");
  // CapEff is a hexadecimal bit mask. CAP_KILL is capability 5, and 1 << 5 is 0x20, so any other
  // bit would be a capability that was not dropped.
  EXPECT_EQ(statusField(m.child_->pid(), "CapEff"), "0000000000000020");
  HTTPReply r = m.Do("GET", "/today", "dns.access");
  EXPECT_NE(r.body.find(R"("questions":1)"), std::string::npos) << r.body;
  // The checks above hold on every kernel; those below need Landlock, whose line in the module's
  // log shows that it is in force.
  if (m.child_->Output().find("sandbox: landlock abi") == std::string::npos) {
    GTEST_SKIP() << "no Landlock in this kernel: paths are not confined";
  }
  // The lease is for this very client, so a readable file would have added the name "laptop" here.
  EXPECT_NE(r.body.find(R"("asking":[{"client":"10.0.0.2","n":1}])"), std::string::npos)
      << "the lease file outside its paths is not readable: " << r.body;
  r = m.Do("GET", "/overview", "dns.access");
  EXPECT_NE(r.body.find("\"leases\":0"), std::string::npos) << r.body;
}

// A commit can outlast the module's write limit and leave its change
// pending with the page never told; GET /pending must still answer while
// that call runs, so the page can confirm or undo it.
TEST(DNSModule, PendingAnswersDuringASlowCommit) {
  testsupport::TempDir files("zevra-dnslog");
  Module m("zevra-mod-dns-linux", {"-dnsmasq-log", files.File("dnsmasq.log")});
  m.broker_->result("dns.conf.check", R"({"ok":true})");
  m.broker_->result("dns.conf.commit", R"({"token":"t9"})");
  // Far longer than the test runs, so the commit ends only when the broker is stopped.
  m.broker_->delay("dns.conf.commit", std::chrono::hours(1));
  m.broker_->result("dns.conf.pending", R"({"pending":{"token":"t9","remaining_sec":60}})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  std::string cand = R"({"body":"port=53\n"})";
  std::thread apply([&] { m.Do("POST", "/settings/apply", "dns.conf.write", &cand); });
  // Waits until the broker holds the commit. Asking for /pending sooner could get an answer before
  // the slow call had begun, which would prove nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return m.broker_->countOf("dns.conf.commit") == 1; }));
  HTTPReply r = m.Do("GET", "/pending", "dns.access");
  EXPECT_EQ(r.body, "{\"pending\":{\"token\":\"t9\",\"remaining_sec\":60}}\n");
  // Ends the held call, so the apply request ends too.
  m.broker_->stop();
  // Must follow the stop, or it would wait for the held call. The thread uses m and cand by
  // reference, so it has to end before they go.
  apply.join();
}

// An unprivileged account holding only CAP_KILL, as the master starts the
// module, still signals a dnsmasq that runs as root and reads its dump.
TEST(DNSModule, SignalsARootDnsmasqWithOnlyCapKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start dnsmasq and hand a capability down";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  testsupport::TempDir files("zevra-dnslog");
  // The module runs as uid 65534 here and must be able to enter this directory, which root
  // created.
  ASSERT_EQ(::chmod(files.Path().c_str(), 0755), 0);
  std::string log = files.File("dnsmasq.log");
  testsupport::Dnsmasq dnsmasq(log, files.File("dnsmasq.pid"));
  if (!dnsmasq.ok()) GTEST_SKIP() << dnsmasq.Why();
  // dnsmasq, started by root, writes the log; the other account needs the read bit before the
  // module opens it.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  // setpriv switches to uid 65534 and then runs the module. An ordinary program run by a non-root
  // user keeps a capability over exec only if it is ambient, and an ambient one must also be
  // inheritable, hence both options.
  Module m("zevra-mod-dns-linux", {"-dnsmasq-log", log}, false,
           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all,+kill",
            "--ambient-caps=+kill", "--"},
           [](Module& mod) {
             // Runs while still root, before the module starts: the account must enter the
             // directory and own "sock", where it creates its socket.
             ASSERT_EQ(::chmod(mod.dir_.Path().c_str(), 0755), 0);
             ASSERT_EQ(::mkdir(mod.dir_.File("sock").c_str(), 0750), 0);
             ASSERT_EQ(::chown(mod.dir_.File("sock").c_str(), 65534, 65534), 0);
           });
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  // The Uid line lists the real, effective, saved and filesystem ids; the first five characters
  // are the real one.
  EXPECT_EQ(statusField(m.child_->pid(), "Uid").substr(0, 5), "65534");
  EXPECT_EQ(statusField(m.child_->pid(), "CapEff"), "0000000000000020");
  HTTPReply r = m.Do("GET", "/overview", "dns.access");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("unavailable"), std::string::npos) << r.body;
  // The server's address is known from dnsmasq's dump, so seeing it shows that the signal got
  // through and the dump was read.
  EXPECT_NE(r.body.find(R"("addr":"::1#5301")"), std::string::npos) << r.body;
  r = m.Do("GET", "/cards", "dns.access");
  EXPECT_NE(r.body.find(R"("caption":"nothing asked yet")"), std::string::npos) << r.body;
}

TEST(DHCPModule, PoolLeasesAndApply) {
  // The confined module reads leases only under /var/lib/misc.
  std::string leases = "/var/lib/misc/zevra-test-" + std::to_string(::getpid()) + ".leases";
  {
    // The inner block closes the file, so all the leases are written before the module starts.
    std::ofstream f(leases);
    if (!f.good()) GTEST_SKIP() << "cannot write " << leases << " (needs root)";
    f << "200 aa:00:00:00:00:09 192.168.1.9 nine *\n"
         "300 aa:00:00:00:00:10 192.168.1.10 ten *\n"
         "100 aa:00:00:00:00:10 192.168.1.11 ten-old *\n"
         "300 aa:00:00:00:00:77 10.9.9.9 away *\n"
         "300 1234 fd00::2 v6 *\n";
  }
  // Removes the file on every way out, a failed ASSERT included. It is declared before the module
  // and so destroyed after it: the file stays while the module runs.
  struct cleanup {
    std::string p;
    ~cleanup() { ::unlink(p.c_str()); }
  } gone{leases};
  Module m("zevra-mod-dhcp-linux", {"-leases", leases});
  // With no saved model, the pool comes from the default one set next.
  m.broker_->result("dns.conf.model", R"({"model":null})");
  m.broker_->result("dns.conf.default",
                    R"({"model":{"interface":"br0","dhcp_from":"192.168.1.2","dhcp_to":"192.168.1.101"}})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  HTTPReply r = m.Do("GET", "/overview", "dhcp.access");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object o = parse(r.body).as_object();
  EXPECT_EQ(o["size"].as_int64(), 100);
  EXPECT_EQ(o["in_use"].as_int64(), 2);
  EXPECT_EQ(o["outside"].as_int64(), 1);
  EXPECT_EQ(o["interface"].as_string(), "br0");
  std::vector<std::string> order;
  for (const auto& l : o["leases"].as_array()) {
    const json::Object& lease = l.as_object();
    order.emplace_back(lease.at("address").as_string());
    // Each of these addresses is locally administered.
    ASSERT_TRUE(lease.contains("device")) << r.body;
    // The first byte, aa, is 10101010 in binary; its 0x02 bit marks a locally administered
    // address.
    EXPECT_TRUE(lease.at("device").as_object().at("private_mac").as_bool()) << r.body;
  }
  // Latest expiry first: the two at 300, then the one at 200. The two that tie do not keep their
  // order in the file.
  EXPECT_EQ(order, (std::vector<std::string>{"10.9.9.9", "192.168.1.10", "192.168.1.9"}));

  EXPECT_EQ(m.Do("POST", "/extend", "dns.conf.write").status, 404) << "no /extend";
  // The overview has already called the broker, so the check compares with this count, not with
  // zero.
  size_t calls = m.broker_->received().size();
  std::string none;
  r = m.Do("POST", "/confirm", "dns.conf.write", &none);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(m.broker_->received().size(), calls) << "no broker call";
  EXPECT_EQ(m.Do("POST", "/confirm", "dhcp.access", &none).status, 403);
}

TEST(WifiModule, OverviewApplyAndNoBroker) {
  testsupport::TempDir files("zevra-wifi");
  std::ofstream(files.File("leases")) << "100 AA:BB:CC:00:00:01 192.168.1.50 phone *\n";
  Module m("zevra-mod-wifi-linux", {"-leases", files.File("leases")});
  // Two stations, of which only the first has a lease, written there in upper case. The SSID holds
  // a colon to test the escaping in the join code.
  m.broker_->result("wifi.state",
                    R"({"iface":"wlan0","radio":null,"channels":{"2.4":[1,6]},"settings":{"iface":"wlan0",)"
                    R"("ssid":"a:b","passphrase":"","band":"2.4","channel":0,"country":"DE"},"running":true,)"
                    R"("lan":true,"problems":[],"stations":[{"mac":"aa:bb:cc:00:00:01","connected_sec":5,)"
                    R"("inactive_ms":1,"tx_mbps":1,"rx_mbps":2},{"mac":"aa:bb:cc:00:00:02","connected_sec":1,)"
                    R"("inactive_ms":1,"tx_mbps":1,"rx_mbps":1}]})");
  m.broker_->result("wifi.conf.commit", R"({"token":"w1"})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  HTTPReply r = m.Do("GET", "/overview", "wifi.access");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object o = parse(r.body).as_object();
  EXPECT_EQ(o.size(), 12u);
  // The broker's null radio becomes a plain false.
  EXPECT_FALSE(o["radio"].as_bool());
  EXPECT_TRUE(o["ap"].as_bool());
  EXPECT_EQ(o["window_seconds"].as_int64(), 180);
  const auto& st = o["stations"].as_array();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].as_object().at("name").as_string(), "phone");
  EXPECT_EQ(st[0].as_object().at("address").as_string(), "192.168.1.50");
  // A station without a lease is still listed, just without a name.
  EXPECT_FALSE(st[1].as_object().contains("name"));
  ASSERT_TRUE(o["join_code"].is_array());
  // The join code read back by a real reader.
  if (std::system("command -v zbarimg >/dev/null") == 0) {
    // Each row is a string with '1' for a dark module, the form writePNG takes.
    std::vector<std::string> rows;
    for (const auto& row : o["join_code"].as_array()) rows.emplace_back(row.as_string());
    writePNG(files.File("join.png"), rows);
    std::string cmd = "zbarimg --quiet --raw " + files.File("join.png") + " > " + files.File("join.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(files.File("join.txt"));
    std::string text;
    std::getline(in, text);
    // A colon separates fields in this format, so the one inside the SSID must come out as \: for
    // a phone to read the name whole.
    EXPECT_EQ(text, R"(WIFI:T:WPA;S:a\:b;P:;;)");
  } else {
    // A missing reader fails the test instead of skipping it, and the checks below still run.
    ADD_FAILURE() << "zbarimg is missing: scripts/setup installs zbar-tools";
  }

  std::string body = R"({"settings":{"ssid":"Home","band":"2.4","passphrase":"p"}})";
  r = m.Do("POST", "/apply", "wifi.write", &body);
  EXPECT_EQ(r.body, "{\"token\":\"w1\"}\n");
  auto commits = m.broker_->receivedOf("wifi.conf.commit");
  ASSERT_EQ(commits.size(), 1u);
  json::Object args = parse(commits[0].Args.text()).as_object();
  // The same 180 seconds that /overview reports as window_seconds, so the page and the broker
  // count the same time.
  EXPECT_EQ(args["window_sec"].as_int64(), 180);
  EXPECT_EQ(args["note"].as_string(), "Wi-Fi: Home, 2.4 GHz");

  // A second module beside the first, with a directory and socket of its own. It starts without a
  // broker and refuses only when asked to apply, with 503.
  Module alone("zevra-mod-wifi-linux", {"-leases", files.File("leases")}, false);
  ASSERT_TRUE(alone.Ready()) << alone.child_->Output();
  r = alone.Do("POST", "/apply", "wifi.write", &body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"The privileged helper is not running.\"}\n");
}

}  // namespace
}  // namespace zevra
