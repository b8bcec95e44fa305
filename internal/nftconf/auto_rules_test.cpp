/*
 * Checks the generated rules by building models from small hand-made records and comparing ids,
 * fields and labels. Most tests compare the full list of ids, so a missing, extra or misplaced
 * rule fails them. The models are also run through Validate, and odd records are mixed in to show
 * that they are dropped without spoiling the rest. Later tests chain the With functions and check
 * that the model they start from stays unchanged. The last ones cover interface networks and
 * address texts, the machine's own interfaces among them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/nftconf/addr.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/render_test_models.h"

namespace zevra::nftconf {
namespace {

// Keeps the order of the rules, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::string> ids(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.ID);
  return out;
}

// The pointer leads into the given vector, so the model must outlive it. A missing id gives null;
// the tests that dereference it at once rely on the rule being there.
const Rule* find(const std::vector<Rule>& rules, const std::string& id) {
  for (const Rule& r : rules) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

using Strings = std::vector<std::string>;

TEST(DayZero, WithoutLAN) {
  // Zeros ask for the default ports, checked further down both in the rules and in the model's own
  // fields.
  Ruleset rs = DayZero(0, 0, "");
  EXPECT_EQ(ids(rs.Rules),
            (Strings{"established", "loopback", "blocklist", "ssh", "zevra", "zevra_redirect", "icmp", "icmp6"}));
  for (const Rule& r : rs.Rules) {
    // Only the loopback accept names an interface: the machine's own talk.
    EXPECT_EQ(r.In, r.ID == "loopback" ? "lo" : "") << r.ID;
  }
  // The three access rules share the warning label, because without a LAN they are reachable from
  // everywhere.
  for (const char* id : {"ssh", "zevra", "zevra_redirect"}) {
    EXPECT_EQ(find(rs.Rules, id)->Label, "on every interface: no house-side port is set");
  }
  EXPECT_EQ(find(rs.Rules, "ssh")->Port, "22");
  EXPECT_EQ(find(rs.Rules, "zevra")->Port, "443");
  EXPECT_EQ(find(rs.Rules, "zevra_redirect")->Port, "80");
  EXPECT_EQ(rs.ZevraPort, 443);
  EXPECT_EQ(rs.SSHPort, 22);
  EXPECT_EQ(rs.Version, 1);
  EXPECT_TRUE(rs.LogBlocked);
  // Left unset here, while the host model sets it to false; the two are different values of the
  // optional.
  EXPECT_FALSE(rs.ShareConnection.has_value());
  EXPECT_EQ(rs.Sets, (std::vector<Set>{{"zevra_blocklist", "ipv4_addr", {}}}));
  EXPECT_TRUE(rs.Validate().empty());
}

TEST(DayZero, WithLAN) {
  // Ports other than the defaults show that the arguments reach both the rules and the model.
  Ruleset rs = DayZero(8443, 2222, "br0");
  EXPECT_EQ(ids(rs.Rules), (Strings{"fwd_established", "fwd_lan_out", "established", "loopback", "blocklist", "ssh",
                                    "zevra", "zevra_redirect", "icmp", "icmp6", "dhcp", "dns_udp", "dns_tcp"}));
  const Rule& ssh = *find(rs.Rules, "ssh");
  EXPECT_EQ(ssh.In, "br0");
  EXPECT_EQ(ssh.Port, "2222");
  EXPECT_EQ(ssh.Label, "secure shell (house side only)");
  EXPECT_EQ(find(rs.Rules, "zevra")->Label,
            "the zevra itself -- removing this locks you out of this interface (house side only)");
  EXPECT_TRUE(find(rs.Rules, "fwd_established")->Established);
  EXPECT_TRUE(find(rs.Rules, "blocklist")->Log);
  EXPECT_EQ(find(rs.Rules, "blocklist")->From, "@zevra_blocklist");
  EXPECT_EQ(rs.ZevraPort, 8443);
  EXPECT_TRUE(rs.Validate().empty());
}

TEST(DayZero, LanDependentRules) {
  EXPECT_TRUE(LanDependentRules(0, 0, "").empty());
  // "ssh" and "zevra" are absent although their interface differs, since the comparison goes by
  // id.
  std::vector<Rule> rules = LanDependentRules(0, 0, "br0");
  EXPECT_EQ(ids(rules), (Strings{"fwd_established", "fwd_lan_out", "dhcp", "dns_udp", "dns_tcp"}));
  // fwd_established matches established traffic from every side, so it is the one without an interface.
  for (const Rule& r : rules) EXPECT_EQ(r.In, r.ID == "fwd_established" ? "" : "br0") << r.ID;
}

// The order of the fields is name, protocol, port, scope, module. Most cases do not care about the
// module, so it has a default that shows up in the expected labels.
HostService svc(std::string name, std::string proto, std::string port, std::string scope, std::string module = "media") {
  return {std::move(name), std::move(proto), std::move(port), std::move(scope), std::move(module)};
}

TEST(HostWith, FixedRulesAndServices) {
  // The second service on tcp/8096 adds no rule. DLNA is local but no subnet is given, so it ends
  // up closed, listed once for its two records. "Odd" has a usable port but an unknown scope, so
  // it stays closed too.
  auto [rs, closed] = HostWith(0, 0,
                               {svc("Jellyfin", "tcp", "8096", "anywhere"), svc("Jellyfin again", "tcp", "8096", "anywhere"),
                                svc("DLNA", "udp", "1900", "local"), svc("DLNA", "udp", "1900", "local"),
                                svc("Odd", "tcp", "99", "lan")},
                               {testmodels::MakeRule("mine", "accept", "input")}, {});
  // The user's rule comes last, after the service rule, and the mDNS rule has its place among the
  // fixed ones even with no LAN named.
  EXPECT_EQ(ids(rs.Rules), (Strings{"auto_established", "auto_loopback", "auto_blocklist", "auto_ssh", "auto_zevra",
                                    "auto_zevra_redirect", "auto_icmp", "auto_mdns", "auto_icmp6",
                                    "auto_established_out", "auto_icmp6_out", "auto_tcp_8096", "mine"}));
  EXPECT_EQ(find(rs.Rules, "auto_tcp_8096")->Label, "Jellyfin, which the media module provides");
  EXPECT_EQ(closed, (Strings{"DLNA (udp/1900)", "Odd (tcp/99)"}));
  const Rule& mdns = *find(rs.Rules, "auto_mdns");
  EXPECT_EQ(mdns.To, "224.0.0.251");
  EXPECT_EQ(mdns.Port, "5353");
  EXPECT_EQ(rs.Mode, "host");
  EXPECT_EQ(rs.ShareConnection, std::optional<bool>(false));
  EXPECT_EQ(rs.ZevraPort, 443);
  EXPECT_EQ(find(rs.Rules, "auto_ssh")->Port, "22");
  EXPECT_TRUE(rs.Validate().empty());
}

TEST(HostWith, LocalServicesOpenToOwnSubnets) {
  // The same DLNA record as above, now with two subnets: it leaves the closed list and gets one
  // rule for each network, numbered by its position.
  auto [rs, closed] =
      HostWith(443, 22, {svc("DLNA", "udp", "1900", "local")}, {}, {"192.168.1.0/24", "fd00:1::/64"});
  EXPECT_TRUE(closed.empty());
  const Rule& n0 = *find(rs.Rules, "auto_udp_1900_n0");
  EXPECT_EQ(n0.From, "192.168.1.0/24");
  EXPECT_EQ(n0.Label, "DLNA, from 192.168.1.0/24 (this machine's own network), while the media module is on");
  EXPECT_EQ(find(rs.Rules, "auto_udp_1900_n1")->From, "fd00:1::/64");
  EXPECT_TRUE(rs.Validate().empty());
}

// Records that would make a rule Validate refuses must not cost the machine
// its whole firewall.
TEST(HostWith, AlwaysValidates) {
  // Long enough to push the local label past the limit: 40 for the name, 7 for ", from ", 24 for
  // the subnet, 41 for the text up to the module, 15 for the module and 13 for the ending make 140
  // characters, of which 120 remain.
  const std::string long_name(40, 'N');
  const std::string long_module = "containers_mods";
  auto [rs, closed] = HostWith(
      443, 22,
      {svc("Range", "tcp", "8000-8100", "anywhere"), svc(long_name, "tcp", "9000", "local", long_module),
       svc(long_name, "udp", "9001", "anywhere", long_module), svc("Bad port", "tcp", "80 accept", "anywhere"),
       svc("Bad proto", "sctp", "99", "local")},
      {}, {"fd12:3456:789a:bcde::/64"});
  EXPECT_TRUE(rs.Validate().empty());
  // The dash of the range turns into "_" in the id but stays in the port.
  const Rule* range = find(rs.Rules, "auto_tcp_8000_8100");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->Port, "8000-8100");
  const Rule* local = find(rs.Rules, "auto_tcp_9000_n0");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Label.size(), 120u);
  // The cut takes from the end, so the name survives whole, followed by the first 8 characters of
  // the rest.
  EXPECT_EQ(local->Label.substr(0, 48), long_name + ", from f");
  // "Bad proto" is local and a subnet is given, yet it is listed as closed, because its protocol
  // cannot be opened. The good services are missing here since they got rules.
  EXPECT_EQ(closed, (Strings{"Bad port (tcp/80 accept)", "Bad proto (sctp/99)"}));
}

TEST(LocalRules, Sides) {
  // One local service given twice and one open to anywhere, so a single service is left to open on
  // the two sides.
  const std::vector<HostService> services = {svc("Jellyfin", "tcp", "8096", "local"), svc("Web", "tcp", "80", "anywhere"),
                                             svc("Jellyfin", "tcp", "8096", "local")};
  Ruleset day = DayZero(0, 0, "br0");
  // The LAN is left empty, so br0 has to come from the model's own rules.
  std::vector<Rule> rules = day.LocalRules(services, "", "wg0");
  EXPECT_EQ(ids(rules), (Strings{"auto_tcp_8096_br0", "auto_tcp_8096_wg0"}));
  EXPECT_EQ(rules[0].In, "br0");
  EXPECT_EQ(rules[0].Label, "Jellyfin, from the LAN, while the media module is on");
  EXPECT_EQ(rules[1].Label, "Jellyfin, from the VPN, while the media module is on");

  // The tunnel equal to the LAN is one side; an interface name with a dot
  // makes an id of identifier characters.
  EXPECT_EQ(ids(day.LocalRules(services, "br0.5", "br0.5")), (Strings{"auto_tcp_8096_br0_5"}));
  // No LAN given and none in the model: nothing.
  EXPECT_TRUE(DayZero(0, 0, "").LocalRules(services, "", "wg0").empty());

  // Rules already present are not added again; WithLocal appends and leaves the model alone.
  Ruleset with = day.WithLocal(services, "", "wg0");
  // One service on two sides gives two more rules, placed at the end.
  EXPECT_EQ(with.Rules.size(), day.Rules.size() + 2);
  EXPECT_EQ(with.Rules.back().ID, "auto_tcp_8096_wg0");
  // The second call finds both ids present and must leave the model equal, which lets callers
  // apply it again.
  EXPECT_EQ(with.WithLocal(services, "", "wg0"), with);
  EXPECT_EQ(day, DayZero(0, 0, "br0"));
  EXPECT_TRUE(with.Validate().empty());
}

TEST(PausedRules, EveryoneFirstThenDevicesOnce) {
  // Mixes spellings and repeats: one device twice in different case, "everyone" twice, and a text
  // that is no MAC. Two rules remain, with everyone moved ahead of the device that came first.
  std::vector<Rule> rules =
      PausedRules("br0", {"aa:bb:cc:dd:ee:01", "Everyone", "AA:BB:CC:DD:EE:01", "not-a-mac", "everyone"});
  EXPECT_EQ(ids(rules), (Strings{"auto_pause_everyone", "auto_pause_aabbccddee01"}));
  EXPECT_EQ(rules[0].Label, "the internet paused for everyone, from the household page");
  // No address on this rule, so it matches any device on the LAN.
  EXPECT_EQ(rules[0].MAC, "");
  EXPECT_EQ(rules[1].MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(rules[1].Label, "the internet paused for aa:bb:cc:dd:ee:01, from the Network or household page");
  for (const Rule& r : rules) {
    EXPECT_EQ(r.In, "br0");
    EXPECT_EQ(r.Chain, "forward");
    EXPECT_EQ(r.Action, "drop");
    EXPECT_TRUE(r.Quick);
  }
}

TEST(QuietRules, ThreePerAccount) {
  // Of five records one counts. An empty number and "12a" are not account numbers, "0" is refused
  // by the pattern, and the second record for 998 repeats the first.
  std::vector<Rule> rules = QuietRules({{"media", "Jellyfin", "998"}, {"media", "Other", ""}, {"nas", "Samba", "998"},
                                        {"x", "root", "0"}, {"x", "text", "12a"}});
  EXPECT_EQ(ids(rules), (Strings{"auto_quiet_998_m4", "auto_quiet_998_m6", "auto_quiet_998_b4"}));
  EXPECT_EQ(rules[0].To, "224.0.0.0/4");
  EXPECT_EQ(rules[1].To, "ff00::/8");
  EXPECT_EQ(rules[2].To, "255.255.255.255");
  // The label names Jellyfin rather than Samba, because the first record for the account wins.
  EXPECT_EQ(rules[1].Label,
            "Jellyfin's IPv6 multicast, kept off the network (media module): it searches the network otherwise");
  EXPECT_EQ(rules[0].UID, "998");
  EXPECT_EQ(rules[0].Chain, "output");
  // A long display name is cut to fit a label.
  std::vector<Rule> long_name = QuietRules({{"media", std::string(100, 'J'), "1000"}});
  EXPECT_EQ(long_name[0].Label.size(), 120u);
}

TEST(BlockedRules, CanonicalAddressesOnce) {
  // Four texts give one rule: the first two are the same address in mapped and plain form, the
  // third has a zone and the last is no address.
  std::vector<Rule> rules = BlockedRules(
      "br0", {{"AA:BB:CC:DD:EE:01", "tracker", {"::ffff:203.0.113.9", "203.0.113.9", "fe80::1%eth0", "no address"}}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].ID, "auto_blk_aabbccddee01_0");
  EXPECT_EQ(rules[0].To, "203.0.113.9");
  EXPECT_EQ(rules[0].MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(rules[0].In, "br0");
  // The label keeps the spelling of the record, while the match above uses the lowercase form.
  EXPECT_EQ(rules[0].Label, "blocked for AA:BB:CC:DD:EE:01: tracker");

  // The count runs on across entries of the same device; addresses are sorted as texts.
  rules = BlockedRules("br0", {{"aa:bb:cc:dd:ee:01", "a", {"2001:DB8:0:0:1::1", "198.51.100.7"}},
                               {"aa:bb:cc:dd:ee:01", "b\r\nc", {"198.51.100.7", "10.0.0.1"}},
                               {"bad", "x", {"10.0.0.2"}}});
  EXPECT_EQ(ids(rules), (Strings{"auto_blk_aabbccddee01_0", "auto_blk_aabbccddee01_1", "auto_blk_aabbccddee01_2"}));
  EXPECT_EQ(rules[0].To, "198.51.100.7");
  // The address has two runs of two zero groups, and the first of them is shortened.
  EXPECT_EQ(rules[1].To, "2001:db8::1:0:0:1");
  EXPECT_EQ(rules[2].To, "10.0.0.1");
  // Two spaces, one for each of the two line break characters.
  EXPECT_EQ(rules[2].Label, "blocked for aa:bb:cc:dd:ee:01: b  c");

  // The label is cut to its first 120 bytes before line breaks become spaces.
  rules = BlockedRules("", {{"aa:bb:cc:dd:ee:02", std::string(200, 'w'), {"10.0.0.3"}}});
  EXPECT_EQ(rules[0].Label.size(), 120u);
}

TEST(With, PutFirstAndLeaveTheModel) {
  Ruleset base = DayZero(0, 0, "br0");
  // With nothing to add, the result must equal the model exactly.
  EXPECT_EQ(base.WithPaused("br0", {}), base);
  EXPECT_EQ(base.WithQuiet({}), base);
  EXPECT_EQ(base.WithBlocked("br0", {}), base);
  // Each later step puts its rules in front of the earlier ones, so the last one applied comes
  // first: blocks, then pauses, then quiet accounts. WithLocal alone adds at the end. After the
  // first call the chain works on temporaries and so uses the overloads that move.
  Ruleset all = base.WithLocal({svc("J", "tcp", "8096", "local")}, "br0", "")
                    .WithQuiet({{"media", "J", "998"}})
                    .WithPaused("br0", {"aa:bb:cc:dd:ee:01"})
                    .WithBlocked("br0", {{"aa:bb:cc:dd:ee:02", "x", {"10.0.0.1"}}});
  Strings got = ids(all.Rules);
  EXPECT_EQ(Strings(got.begin(), got.begin() + 5),
            (Strings{"auto_blk_aabbccddee02_0", "auto_pause_aabbccddee01", "auto_quiet_998_m4", "auto_quiet_998_m6",
                     "auto_quiet_998_b4"}));
  EXPECT_EQ(got.back(), "auto_tcp_8096_br0");
  // Shows that the chain started from a copy.
  EXPECT_EQ(base, DayZero(0, 0, "br0"));
  EXPECT_TRUE(all.Validate().empty());
}

// A model about to go gets the same rules, in the same order, as a copy does.
TEST(With, MovedModelGetsWhatACopyGets) {
  const std::vector<HostService> local = {svc("J", "tcp", "8096", "local")};
  const std::vector<HostQuiet> quiet = {{"media", "J", "998"}};
  const std::vector<std::string> paused = {"aa:bb:cc:dd:ee:01", "everyone"};
  const std::vector<Blocked> blocked = {{"aa:bb:cc:dd:ee:02", "x", {"10.0.0.1", "fd00::1"}}};
  const Ruleset day = DayZero(0, 0, "br0");
  // Named objects pick the copying overloads, one step at a time; the chain below starts from a
  // temporary and takes the moving ones.
  Ruleset copied = day.WithLocal(local, "br0", "");
  copied = copied.WithQuiet(quiet);
  copied = copied.WithPaused("br0", paused);
  copied = copied.WithBlocked("br0", blocked);
  copied = copied.withMDNS();
  Ruleset moved = DayZero(0, 0, "br0")
                      .WithLocal(local, "br0", "")
                      .WithQuiet(quiet)
                      .WithPaused("br0", paused)
                      .WithBlocked("br0", blocked)
                      .withMDNS();
  // Compared by id first, so a difference in order shows up readably before the full comparison.
  EXPECT_EQ(ids(moved.Rules), ids(copied.Rules));
  EXPECT_EQ(moved, copied);
  EXPECT_EQ(day, DayZero(0, 0, "br0"));

  // Rendering a model about to go gives the text a kept model renders, and
  // the kept one stays as it was.
  Ruleset kept = copied;
  // One fixed time for both renderings, so a difference in the text can only come from the model.
  const Time at = testmodels::At(2026, 1, 2, 3, 4, 5);
  base::errors::Result<std::string> from_kept = kept.RenderFor(at, {"wan0", "wg0"});
  base::errors::Result<std::string> from_moved = Ruleset(copied).RenderFor(at, {"wan0", "wg0"});
  ASSERT_TRUE(from_kept.ok());
  ASSERT_TRUE(from_moved.ok());
  EXPECT_EQ(*from_moved, *from_kept);
  EXPECT_EQ(kept.Rules, copied.Rules);
}

TEST(WithMDNS, AfterTheFirstRulesOnTheLAN) {
  Ruleset day = DayZero(0, 0, "br0");
  Ruleset with = day.withMDNS();
  // Two forward rules stand before "established", "loopback" and "blocklist", so the last of those
  // has index 4 and the new rule gets 5.
  ASSERT_EQ(with.Rules.size(), day.Rules.size() + 1);
  EXPECT_EQ(with.Rules[4].ID, "blocklist");
  EXPECT_EQ(with.Rules[5].ID, "auto_mdns");
  EXPECT_EQ(with.Rules[5].In, "br0");
  // A model that has the rule already, or one without a LAN, comes back as it was.
  EXPECT_EQ(with.withMDNS(), with);
  EXPECT_EQ(DayZero(0, 0, "").withMDNS(), DayZero(0, 0, ""));

  Ruleset bare;
  // "dhcp" comes first but names no interface, so the LAN is taken from "zevra". None of the three
  // leading rules is present, so the mDNS rule goes to the very front.
  bare.Rules = {testmodels::MakeRule("dhcp", "accept", "input"), testmodels::MakeRule("zevra", "accept", "input")};
  bare.Rules[1].In = "lan0";
  with = bare.withMDNS();
  EXPECT_EQ(ids(with.Rules), (Strings{"auto_mdns", "dhcp", "zevra"}));
  EXPECT_EQ(with.Rules[0].In, "lan0");
}

TEST(Subnets, OwnPrivateNetworks) {
  // Sets the leading bits of the mask one by one: a prefix of 10 gives 0xff, 0xc0, 0, 0. The
  // address keeps its host bits, as an interface's own address does.
  auto v4 = [](std::vector<uint8_t> ip, int prefix) {
    InterfaceAddr a;
    a.IP = std::move(ip);
    a.Mask.assign(4, 0);
    for (int i = 0; i < prefix; i++) a.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return a;
  };
  // Parses the text and takes its 16 bytes, so the IPv6 cases stay readable.
  auto v6 = [](const char* text, int prefix) {
    const auto ip = base::net::IP::Parse(text)->As16();
    InterfaceAddr a;
    a.IP.assign(ip.begin(), ip.end());
    a.Mask.assign(16, 0);
    for (int i = 0; i < prefix; i++) a.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return a;
  };
  std::map<std::string, std::vector<InterfaceAddr>> addrs = {
      {"eth0", {v4({192, 168, 1, 5}, 24), v4({10, 8, 0, 1}, 32), v4({169, 254, 3, 4}, 16), v4({203, 0, 113, 9}, 24),
                v6("fd00:1:2:3::5", 64), v6("fe80::1", 64), InterfaceAddr{{10, 1, 1, 1}, {}},
                InterfaceAddr{{172, 16, 0, 1}, {255, 0, 255, 0}}}},
      {"br0", {v4({192, 168, 1, 9}, 24), v4({100, 64, 1, 1}, 10), v4({172, 16, 5, 1}, 11)}},
      {"docker0", {v4({172, 17, 0, 1}, 16)}},
      {"veth1234", {v4({10, 2, 0, 1}, 24)}},
      {"br-5f2a", {v4({10, 3, 0, 1}, 24)}},
      {"wg0", {v4({10, 4, 0, 1}, 24)}},
      {"down0", {v4({10, 5, 0, 1}, 24)}},
      {"lo", {v4({127, 0, 0, 1}, 8)}},
  };
  // "gone" is up but has no addresses to read, which the lister below reports as an error.
  std::vector<Interface> ifaces = {{"lo", true, true},      {"eth0", true, false},     {"br0", true, false},
                                   {"docker0", true, false}, {"veth1234", true, false}, {"br-5f2a", true, false},
                                   {"wg0", true, false},     {"down0", false, false},  {"gone", true, false}};
  auto lister = [&](const Interface& i) -> base::errors::Result<std::vector<InterfaceAddr>> {
    if (i.Name == "gone") return base::errors::New("no such device");
    return addrs[i.Name];
  };
  // The host bits are gone from the results, and the network shared by eth0 and br0 appears once.
  EXPECT_EQ(Subnets(ifaces, lister, [](const std::string& name) { return name == "wg0"; }),
            (Strings{"100.64.0.0/10", "192.168.1.0/24", "fd00:1:2:3::/64"}));
  // Without a skip function the tunnel's network is counted as well. It sorts first because "."
  // comes before "0" in the text.
  EXPECT_EQ(Subnets(ifaces, lister, nullptr),
            (Strings{"10.4.0.0/24", "100.64.0.0/10", "192.168.1.0/24", "fd00:1:2:3::/64"}));
}

TEST(Subnets, MachineListRuns) {
  // The build machine's own interfaces: whatever they hold, the texts are sorted CIDRs.
  Strings got = MachineSubnets(nullptr);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const std::string& s : got) EXPECT_TRUE(base::net::Prefix::Parse(s).has_value()) << s;
}

TEST(Addr, CanonicalTextAndPrivateRanges) {
  // Pairs of input and expected text: letters become lowercase, the longest run of zero groups is
  // shortened, and a single zero group is written out. A mapped address keeps its mapped form
  // until it is unmapped.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
           {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
           {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
           {"::", "::"},
           {"::102:304", "::102:304"},
           {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
           {"10.0.0.1", "10.0.0.1"}}) {
    auto a = base::net::IP::Parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->String(), want);
  }
  // A zone, a leading zero, too few parts, a name and an empty text are all refused.
  for (const char* bad : {"fe80::1%eth0", "01.2.3.4", "1.2.3", "host", ""}) EXPECT_FALSE(base::net::IP::Parse(bad)) << bad;
  EXPECT_EQ(base::net::IP::Parse("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");

  for (auto [cidr, want] : std::vector<std::pair<const char*, bool>>{{"10.1.0.0/16", true},
                                                                     {"10.0.0.0/7", false},
                                                                     {"172.31.0.0/16", true},
                                                                     {"172.32.0.0/16", false},
                                                                     {"100.64.0.0/10", true},
                                                                     {"fd00::/8", true},
                                                                     {"fe00::/8", false},
                                                                     {"8.8.8.0/24", false}}) {
    EXPECT_EQ(isPrivate(base::net::Prefix::Parse(cidr)->Masked()), want) << cidr;
  }
}

}  // namespace
}  // namespace zevra::nftconf
