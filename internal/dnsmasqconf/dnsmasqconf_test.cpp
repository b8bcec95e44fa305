/*
 * Checks the dnsmasq model from four sides: the values it derives, the exact problems it reports,
 * the exact text it renders, and how a real dnsmasq behaves on that text. Valid() and Full() build
 * the two models most tests start from; a test edits one of them and compares the whole result, so
 * a changed order or an extra line fails as surely as a missing one. The last Render tests start
 * dnsmasq in a network namespace through Served, with Upstream as the resolver behind it, and
 * judge by what dig prints and which questions got through. Those tests skip themselves where the
 * programs or namespaces they need are not to be had. An Upstream has to be listening before
 * Served starts dnsmasq, and both live until the end of the test.
 */
#include "internal/dnsmasqconf/dnsmasqconf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::dnsmasqconf {
namespace {

using base::format::Format;
using testsupport::Sh;
using std::string;
using std::vector;

// The time carries 0.7 seconds on purpose: the rendered header must read 2026-05-01T08:30:00Z,
// whole seconds, or the golden texts below would not match.
const base::time::Time kNow = base::time::DateUTC(2026, 5, 1, 8, 30, 0, 700000000);

TEST(Default, FreshMachine) {
  Config c = Default("eth1", "192.168.1.1");
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Interface, "eth1");
  EXPECT_EQ(c.LeaseHours, 12);
  EXPECT_EQ(c.Upstreams, (vector<string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(c.CacheSize, 1000);
  EXPECT_EQ(c.LogFacility, "/var/log/dnsmasq.log");
  EXPECT_EQ(c.BlocklistDir, "/var/db/zevra/blocklists");
  EXPECT_EQ(c.BlocklistFile, "/etc/dnsmasq.d/.zevra-blocked.servers");
  EXPECT_EQ(c.Router, "192.168.1.1");
  EXPECT_EQ(c.DNSServer, "192.168.1.1");
  EXPECT_EQ(c.DHCPFrom, "192.168.1.100");
  EXPECT_EQ(c.DHCPTo, "192.168.1.200");
  EXPECT_FALSE(c.Domain.has_value());
  EXPECT_FALSE(c.MinCacheTTL.has_value());
  EXPECT_FALSE(c.LocalOnly.has_value());
  EXPECT_TRUE(c.Validate().empty());

  Config mapped = Default("eth1", "::ffff:10.1.2.3");
  EXPECT_EQ(mapped.Router, "::ffff:10.1.2.3");
  EXPECT_EQ(mapped.DHCPFrom, "10.1.2.100");
  // An IPv6 address, no address and a word that is no address all leave the four derived fields
  // empty; nothing is guessed from them.
  for (const char* other : {"fd00::1", "", "lan"}) {
    Config c6 = Default("eth1", other);
    EXPECT_EQ(c6.Router, "") << other;
    EXPECT_EQ(c6.DNSServer, "") << other;
    EXPECT_EQ(c6.DHCPFrom, "") << other;
    EXPECT_EQ(c6.DHCPTo, "") << other;
  }
}

// One model is edited step by step, so each line relies on the ones before it. An absent domain
// gives home.arpa but an empty one gives none, and an absent minimum lifetime gives 60 but zero
// stays zero: code that treats absent and zero alike breaks here.
TEST(Config, DerivedValues) {
  Config c;
  EXPECT_EQ(c.HomeDomain(), "home.arpa");
  c.Domain = "";
  EXPECT_EQ(c.HomeDomain(), "");
  // Normalising takes off the blanks on both sides, line break included, then the trailing dot,
  // then the capitals: the dot is only at the end once the blank and the line break after it are
  // gone.
  c.Domain = "  Home.Lan. \n";
  EXPECT_EQ(c.HomeDomain(), "home.lan");
  EXPECT_TRUE(c.AnswersLocallyOnly());
  c.LocalOnly = true;
  EXPECT_TRUE(c.AnswersLocallyOnly());
  c.LocalOnly = false;
  EXPECT_FALSE(c.AnswersLocallyOnly());
  EXPECT_EQ(c.MinCacheTTLSeconds(), 60);
  c.MinCacheTTL = 0;
  EXPECT_EQ(c.MinCacheTTLSeconds(), 0);
  // The model has no upstreams of its own at this point, so the fallback is the built-in pair; as
  // soon as one is configured, only the configured ones are returned.
  EXPECT_EQ(c.Fallback(), (vector<string>{"1.1.1.1", "9.9.9.9"}));
  c.Upstreams = {"192.168.1.254"};
  EXPECT_EQ(c.Fallback(), (vector<string>{"192.168.1.254"}));
  EXPECT_TRUE(ValidName("nas"));
  EXPECT_TRUE(ValidName("a-1"));
  EXPECT_FALSE(ValidName("-a"));
  EXPECT_FALSE(ValidName("a.b"));
  // A name ends up on a line of the configuration, so a trailing line break has to fail rather
  // than be overlooked. The two lengths after it stand on either side of DNS's limit of 63 bytes
  // for one label.
  EXPECT_FALSE(ValidName("nas\n"));
  EXPECT_FALSE(ValidName(string(64, 'a')));
  EXPECT_TRUE(ValidName(string(63, 'a')));
}

// The starting point for single edits: a model without problems, so whatever a test finds
// afterwards comes from its own edit.
Config Valid() { return Default("eth1", "192.168.1.1"); }

// Flattens problems to their "field: reason" text, keeping their order, so that a failed
// comparison prints readable lines.
vector<string> Texts(const vector<Problem>& ps) {
  vector<string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// Each case edits a valid model and lists every problem expected, in order. An empty list means
// the edited model must still be accepted, which pins the permitted side of a limit, such as 3600
// seconds beside 3601.
TEST(Validate, Problems) {
  struct Case {
    string name;
    // A plain function pointer: the lambdas in the tables can't capture anything, so a case
    // depends on nothing but the model handed to it.
    void (*edit)(Config&);
    vector<string> want;
  };
  const Case cases[] = {
      {"interface", [](Config& c) { c.Interface = ""; }, {"interface: must be an interface name"}},
      {"interface newline", [](Config& c) { c.Interface = "eth1\n"; }, {"interface: must be an interface name"}},
      {"paths",
       [](Config& c) {
         // Four different defects, one for each path: relative, a blank inside, a line break at
         // the end, and a line break followed by a directive. The expected order is the order of
         // the checks, not of these assignments.
         c.DeviceScript = "zevra-dhcp-device";
         c.BlocklistDir = "/var/db/x y";
         c.BlocklistFile = "/etc/x\n";
         c.LogFacility = "/var/log/x\nlog-queries";
       },
       {"device_script: must be an absolute path", "blocklist_dir: must be an absolute path",
        "blocklist_file: must be an absolute path", "log_facility: must be an absolute path"}},
      {"encrypted",
       [](Config& c) {
         // Encryption is refused without the blocked names' file because the plain servers are put
         // into that file while the proxy is silent; with no file there would be nowhere to fall
         // back to.
         c.Encrypted = true;
         c.BlocklistFile = "";
       },
       {"encrypted: needs the blocked names' file, where the plain servers go while it does not answer"}},
      {"script user", [](Config& c) { c.DeviceScriptUser = "Zevra"; },
       {"device_script_user: must be an account name"}},
      {"self names", [](Config& c) { c.SelfNames = {"box", "box.lan", "x\n"}; },
       {"self_names[1]: must be a single DNS label", "self_names[2]: must be a single DNS label"}},
      {"pool",
       [](Config& c) {
         c.DHCPFrom = "10.0.0.10";
         c.DHCPTo = "10.0.0.9";
       },
       {"dhcp_to: the end of the range is before the start"}},
      {"pool equal",
       [](Config& c) {
         // A range of one address is allowed: the end may equal the start, it only may not come
         // before it.
         c.DHCPFrom = "10.0.0.10";
         c.DHCPTo = "10.0.0.10";
       },
       {}},
      {"pool missing",
       [](Config& c) {
         // When the ends can't be read, each is reported for itself and the comparison of the two
         // adds no third problem.
         c.DHCPFrom = "";
         c.DHCPTo = "10.0.0.300";
       },
       {"dhcp_from: must be an IP address", "dhcp_to: must be an IP address"}},
      {"lease", [](Config& c) { c.LeaseHours = 0; }, {"lease_hours: must be at least an hour"}},
      {"router and dns",
       [](Config& c) {
         // Addresses are not trimmed as the domain is: a single trailing blank is enough to refuse
         // the server's address.
         c.Router = "gw";
         c.DNSServer = "192.168.1.1 ";
       },
       {"router: must be an IP address", "dns_server: must be an IP address"}},
      {"upstreams",
       [](Config& c) { c.Upstreams = {"9.9.9.9#53", "9.9.9.9#0", "9.9.9.9#x", "dns.quad9.net#53", "a#b#53",
                                      "2620:fe::fe#53", "9.9.9.9\nserver=6.6.6.6"}; },
       {"upstreams[1]: the port after # is not a port", "upstreams[2]: the port after # is not a port",
        "upstreams[3]: must be an IP address, optionally with #port",
        "upstreams[4]: must be an IP address, optionally with #port",
        "upstreams[6]: must be an IP address, optionally with #port"}},
      {"cache", [](Config& c) { c.CacheSize = -1; }, {"cache_size: cannot be negative"}},
      {"domain", [](Config& c) { c.Domain = "my home"; },
       {"domain: must be a domain name, like home.arpa, or empty for none"}},
      {"domain empty label", [](Config& c) { c.Domain = "a..b"; },
       {"domain: must be a domain name, like home.arpa, or empty for none"}},
      {"domain too long", [](Config& c) { c.Domain = string(100, 'a') + "." + string(100, 'b'); },
       {"domain: must be a domain name, like home.arpa, or empty for none"}},
      {"ttl", [](Config& c) { c.MinCacheTTL = 3601; }, {"min_cache_ttl: must be 0 (off) to 3600 seconds"}},
      {"ttl negative", [](Config& c) { c.MinCacheTTL = -1; }, {"min_cache_ttl: must be 0 (off) to 3600 seconds"}},
      {"ttl max", [](Config& c) { c.MinCacheTTL = 3600; }, {}},
      {"local names",
       [](Config& c) {
         // Names are compared without capitals and trailing dot, so "printer." repeats "Printer".
         // The entries "." and "" both come down to the empty name, which is why the last one is
         // reported twice, as no name and as a repeat. Within an entry the name's problems come
         // before the address's.
         c.LocalNames = {{"Printer", "192.168.1.5"}, {"printer.", "192.168.1.6"}, {".", "x"},
                         {"a_b.lan", "192.168.1.7"}, {"", "192.168.1.8"}};
       },
       {"local_names[1].name: this name already has an address", "local_names[2].name: must be a name",
        "local_names[2].address: must be an IP address", "local_names[3].name: each part must be a hostname label",
        "local_names[4].name: must be a name", "local_names[4].name: this name already has an address"}},
      {"static leases",
       [](Config& c) {
         // Hardware addresses are compared without regard to capitals, so the second entry repeats
         // the first. The third is wrong in all its fields and reports each of them: dashes for
         // colons, an IPv6 address with a zone, and a name with a blank.
         c.StaticLeases = {{"aa:bb:cc:dd:ee:ff", "192.168.1.9", "tv"},
                           {"AA:BB:CC:DD:EE:FF", "192.168.1.10", ""},
                           {"aa-bb-cc-dd-ee-00", "fd00::1%eth1", "tv box"}};
       },
       {"static_leases[1].mac: this hardware address already has a static lease",
        "static_leases[2].mac: must be a hardware address", "static_leases[2].address: must be an IP address",
        "static_leases[2].name: must be a hostname label"}},
      // A local name answers for one device, and a name alone answers for
      // itself only (tv shadows nothing below it): never in place of the
      // machine itself, nor of the name each device keeps for itself.
      {"local names that are not a device's",
       [](Config& c) {
         // The machine's name is refused alone and under the home domain, in any capitals: "Zevra"
         // and "box.home.arpa" fail, while "zevra.lan" passes because the home domain here is
         // home.arpa. "LocalHost" and its form under the home domain are refused in the same way.
         c.SelfNames = {"zevra", "box"};
         c.LocalNames = {{"com", "192.168.1.5"},     {"UK.", "192.168.1.6"},         {"Zevra", "192.168.1.7"},
                         {"box.home.arpa", "192.168.1.8"}, {"printer", "192.168.1.9"}, {"nas.example.org", "192.168.1.10"},
                         {"zevra.lan", "192.168.1.11"}, {"tv", "192.168.1.12"}, {"media", "192.168.1.13"},
                         {"mail", "192.168.1.14"}, {"LocalHost", "192.168.1.15"}, {"localhost.home.arpa", "192.168.1.16"}};
       },
       {"local_names[2].name: is this machine's own name, which always answers with its LAN address",
        "local_names[3].name: is this machine's own name, which always answers with its LAN address",
        "local_names[10].name: is the name every device keeps for itself; give the device a name of its own",
        "local_names[11].name: is the name every device keeps for itself; give the device a name of its own"}},
      // A reservation gives its device a name and an address of its own: not
      // the machine's name, not a hardware address every device answers to.
      {"reservations that are not one device's",
       [](Config& c) {
         c.SelfNames = {"zevra"};
         // Multicast is told by the lowest bit of the first octet: 01 and 33 have it set and are
         // refused, 02 and f2 have it clear and pass. All ones has it set as well; all zeros does
         // not, so it needs a check of its own.
         c.StaticLeases = {{"ff:ff:ff:ff:ff:ff", "192.168.1.20", ""},     {"00:00:00:00:00:00", "192.168.1.21", ""},
                           {"01:00:5e:00:00:fb", "192.168.1.22", ""},     {"33:33:00:00:00:01", "192.168.1.23", ""},
                           {"02:00:00:00:00:01", "192.168.1.24", "ZEVRA"}, {"02:00:00:00:00:02", "192.168.1.25", "localhost"},
                           {"02:00:00:00:00:03", "192.168.1.26", "tv"},   {"f2:00:00:00:00:04", "192.168.1.27", "mail"}};
       },
       {"static_leases[0].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)",
        "static_leases[1].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)",
        "static_leases[2].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)",
        "static_leases[3].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)",
        "static_leases[4].name: is this machine's own name, which always answers with its LAN address",
        "static_leases[5].name: is the name every device keeps for itself; give the device a name of its own"}},
      // One address for the cards of one device; for two devices it is a
      // clash, whatever the spelling of the addresses.
      {"one address pinned by several entries",
       [](Config& c) {
         // The first two entries share address and name, capitals aside, and count as one laptop.
         // The third writes the same address in mapped form under another name and is refused. The
         // last two share an address with no name on either, which is allowed too.
         c.StaticLeases = {{"02:00:00:00:00:01", "192.168.1.20", "laptop"}, {"02:00:00:00:00:02", "192.168.1.20", "Laptop"},
                           {"02:00:00:00:00:03", "::ffff:192.168.1.20", "phone"}, {"02:00:00:00:00:04", "192.168.1.21", ""},
                           {"02:00:00:00:00:05", "192.168.1.21", ""}};
       },
       {"static_leases[2].address: is pinned to static_leases[0] already, under the name laptop; one address is one "
        "device, served under the first entry's name"}},
      {"domains allowed to answer inside",
       [](Config& c) { c.RebindOK = {"nas.example.org", " Work.Example. ", "", "a b", "x\nserver=/y/1.2.3.4"}; },
       {"rebind_ok[2]: must be a domain name, like nas.example.org", "rebind_ok[3]: must be a domain name, like nas.example.org",
        "rebind_ok[4]: must be a domain name, like nas.example.org"}},
      {"pinned addresses no device can be given",
       [](Config& c) {
         c.LANNetwork = "192.168.1.1/24";
         c.StaticLeases = {{"02:00:00:00:00:01", "192.168.1.1", ""},   {"02:00:00:00:00:02", "192.168.2.5", ""},
                           {"02:00:00:00:00:03", "192.168.1.0", ""},   {"02:00:00:00:00:04", "192.168.1.255", ""},
                           {"02:00:00:00:00:05", "0.0.0.0", ""},       {"02:00:00:00:00:06", "fd00::5", ""},
                           {"02:00:00:00:00:07", "::ffff:192.168.1.20", ""}, {"02:00:00:00:00:08", "192.168.1.20", "tv"},
                           {"02:00:00:00:00:09", "192.168.1.21", ""}};
       },
       {"static_leases[0].address: is this machine's own address",
        "static_leases[1].address: is outside the LAN's network, 192.168.1.0/24",
        "static_leases[2].address: is the address of the LAN's network, 192.168.1.0/24",
        "static_leases[3].address: is the LAN's broadcast address",
        "static_leases[4].address: is not an address a device can have",
        "static_leases[5].address: must be an IPv4 address: devices are given IPv6 addresses another way",
        "static_leases[7].address: is pinned to static_leases[6] already, under no name; one address is one device, "
        "served under the first entry's name"}},
      // Without the LAN's network only what needs no network is checked.
      {"pinned addresses, the LAN's network unknown",
       [](Config& c) {
         c.StaticLeases = {{"02:00:00:00:00:01", "192.168.2.5", ""}, {"02:00:00:00:00:02", "192.168.1.1", ""}};
       },
       {"static_leases[1].address: is this machine's own address"}},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    c.edit(cfg);
    EXPECT_EQ(Texts(cfg.Validate()), c.want) << c.name;
  }
}

// The error carries the whole list, joined by semicolons in the order Validate reports them, so a
// caller can show every reason at once.
TEST(Render, RefusesInvalidModel) {
  Config c = Valid();
  c.Interface = "";
  c.LeaseHours = 0;
  auto got = c.Render(kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "invalid dnsmasq configuration: interface: must be an interface name; lease_hours: must be at least an "
            "hour");
}

// Settings a household saved with an earlier version, which the checks
// of today refuse entries of: a name that is now the machine's own (it was
// renamed), a laptop's two cards pinned to one address under two names, a
// reservation of a multicast address and one named localhost, beside the
// household names tv, media and mail. The rendering serves what can work
// and names the rest; the change of one entry is refused only for what is
// new in it.
const char kSavedEarlier[] =
    R"({"version":1,"interface":"eth1","dhcp_from":"192.168.1.100","dhcp_to":"192.168.1.200","lease_hours":12,)"
    R"("router":"192.168.1.1","dns_server":"192.168.1.1","upstreams":["1.1.1.1"],"cache_size":1000,)"
    R"("static_leases":[{"mac":"02:00:00:00:00:01","address":"192.168.1.20","name":"laptop"},)"
    R"({"mac":"02:00:00:00:00:02","address":"192.168.1.20","name":"laptop-wifi"},)"
    R"({"mac":"03:00:00:00:00:03","address":"192.168.1.21","name":"printer"},)"
    R"({"mac":"02:00:00:00:00:04","address":"192.168.1.22","name":"localhost"}],)"
    R"("local_names":[{"name":"tv","address":"192.168.1.30"},{"name":"media","address":"192.168.1.31"},)"
    R"({"name":"mail","address":"192.168.1.32"},{"name":"homebox","address":"192.168.1.33"}],)"
    R"("self_names":["homebox"]})";

// Follows one stored model through its life: it must render despite four entries that today's
// checks object to, name those four, and still accept changes that have nothing to do with them.
// Render fails only for settings as a whole, so a household doesn't lose its DNS to one old entry.
TEST(Render, EntriesSavedEarlierThatTodaysChecksRefuse) {
  auto saved = base::json::Decode<Config>(kSavedEarlier);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  auto text = saved->Render(kNow);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The laptop's two cards come out on one line under the first entry's name, although they were
  // stored under two; both hardware addresses stay reserved.
  for (const char* want : {"host-record=tv,tv.home.arpa,192.168.1.30\n", "host-record=media,media.home.arpa,192.168.1.31\n",
                           "host-record=mail,mail.home.arpa,192.168.1.32\n",
                           "dhcp-host=02:00:00:00:00:01,02:00:00:00:00:02,192.168.1.20,laptop\n"}) {
    EXPECT_NE(text->find(want), string::npos) << want << *text;
  }
  // Each text is cut so that only a passed-over entry could produce it. The bare word homebox
  // would not do, since the machine's own name is rendered too, and localhost stands legitimately
  // at the end of a dhcp-name-match line; hence the address in the one and the comma in the other.
  for (const char* never : {"homebox,192.168.1.33", "03:00:00:00:00:03", "localhost,", "laptop-wifi"}) {
    EXPECT_EQ(text->find(never), string::npos) << never;
  }
  // Local names are listed before reservations, and positions are those of the stored lists. The
  // laptop's second card is listed although its hardware address is served, because the name it
  // was stored under is lost.
  EXPECT_EQ(Texts(saved->PassedOver()),
            (vector<string>{
                "local_names[3].name: is this machine's own name, which always answers with its LAN address",
                "static_leases[1].address: is pinned to static_leases[0] already, under the name laptop; one address "
                "is one device, served under the first entry's name",
                "static_leases[2].mac: is not one device's own hardware address (it is all ones, all zeros or "
                "multicast)",
                "static_leases[3].name: is the name every device keeps for itself; give the device a name of its own"}));

  // The page sends the stored entries back, in another order, with new
  // ones: only the new ones' problems refuse it.
  struct Case {
    string name;
    void (*edit)(Config&);
    vector<string> want;
  };
  // Stored entries are recognised by their content, not their position, so reversing the list adds
  // no problem. An appended entry is new and is reported at index 4, after the four stored ones. A
  // stored entry with any field changed counts as new: giving the localhost reservation another
  // address brings up the objection to its name, which was let through until then.
  const Case cases[] = {
      {"unchanged", [](Config&) {}, {}},
      {"reordered", [](Config& c) { std::reverse(c.StaticLeases.begin(), c.StaticLeases.end()); }, {}},
      {"a third card of the laptop",
       [](Config& c) { c.StaticLeases.push_back({"02:00:00:00:00:05", "192.168.1.20", "LAPTOP"}); }, {}},
      {"a new device on the laptop's address",
       [](Config& c) { c.StaticLeases.push_back({"02:00:00:00:00:06", "192.168.1.20", "phone"}); },
       {"static_leases[4].address: is pinned to static_leases[0] already, under the name laptop; one address is one "
        "device, served under the first entry's name"}},
      {"a new reservation of a broadcast address",
       [](Config& c) { c.StaticLeases.push_back({"FF:FF:FF:FF:FF:FF", "192.168.1.40", ""}); },
       {"static_leases[4].mac: is not one device's own hardware address (it is all ones, all zeros or multicast)"}},
      {"a new local name of the machine",
       [](Config& c) { c.LocalNames.push_back({"homebox.home.arpa", "192.168.1.41"}); },
       {"local_names[4].name: is this machine's own name, which always answers with its LAN address"}},
      {"a stored entry changed",
       [](Config& c) { c.StaticLeases[3].Address = "192.168.1.23"; },
       {"static_leases[3].name: is the name every device keeps for itself; give the device a name of its own"}},
      {"the settings as a whole", [](Config& c) { c.LeaseHours = 0; }, {"lease_hours: must be at least an hour"}},
  };
  for (const Case& c : cases) {
    // A copy of the stored model for every case, so edits don't add up and the second argument
    // below stays what was stored.
    Config page = *saved;
    c.edit(page);
    EXPECT_EQ(Texts(page.ValidateChange(*saved)), c.want) << c.name;
  }
}

// The complete text for an untouched fresh model, comments and blank lines included; any change to
// the renderer's wording has to be made here as well. The absent options show as their defaults:
// home.arpa, a minimum lifetime of 60, and local-service.
const char kDefaultText[] =
    "# generated by the zevra, version 1, 2026-05-01T08:30:00Z\n"
    "#\n"
    "# Written by the zevra. Edits here are replaced the next time it\n"
    "# writes this file -- change the settings in the zevra instead.\n"
    "\n"
    "interface=eth1\n"
    "bind-dynamic\n"
    "\n"
    "# DHCP for the network behind this appliance.\n"
    "dhcp-range=192.168.1.100,192.168.1.200,12h\n"
    "dhcp-option=option:router,192.168.1.1\n"
    "dhcp-option=option:dns-server,192.168.1.1\n"
    "# Names no device may take for itself: other devices look for their web\n"
    "# proxy settings (wpad) and their IPv6 tunnel (isatap) under them, and\n"
    "# each keeps localhost for itself.\n"
    "dhcp-name-match=set:zevra_reserved_name,wpad\n"
    "dhcp-name-match=set:zevra_reserved_name,isatap\n"
    "dhcp-name-match=set:zevra_reserved_name,localhost\n"
    "dhcp-ignore-names=tag:zevra_reserved_name\n"
    "\n"
    "# The home's own domain: every device searches it, and it stays here.\n"
    "domain=home.arpa\n"
    "dhcp-option=option:domain-search,home.arpa\n"
    "local=/home.arpa/\n"
    "\n"
    "# Where this resolver asks.\n"
    "no-resolv\n"
    "server=1.1.1.1\n"
    "server=9.9.9.9\n"
    "\n"
    "# An answer from outside that points inside the house (a private or a\n"
    "# loopback address) is dropped, but for the house's own domains: the\n"
    "# way a web page reaches the router, the printer and the NAS.\n"
    "stop-dns-rebind\n"
    "rebind-domain-ok=/home.arpa/\n"
    "# Names without a dot, and look-ups of the house's own addresses, are\n"
    "# answered here or not at all: they never leave the house.\n"
    "domain-needed\n"
    "bogus-priv\n"
    "\n"
    "# Answer only the networks this machine is directly attached to.\n"
    "local-service\n"
    "\n"
    "# Caching, which is most of why clients are pointed here.\n"
    "cache-size=1000\n"
    "# Answers kept at least this long, whatever lifetime the site gave.\n"
    "min-cache-ttl=60\n"
    "\n"
    "# Blocked names, every enabled list, put together by the zevra and\n"
    "# re-read when it signals (SIGHUP). See BlocklistFile.\n"
    "servers-file=/etc/dnsmasq.d/.zevra-blocked.servers\n"
    "\n"
    "# The zevra reads its statistics back out of this file, after\n"
    "# sending SIGUSR1 -- see internal/dnsmasqstats.\n"
    "log-facility=/var/log/dnsmasq.log\n";

TEST(Render, DefaultGolden) {
  auto got = Valid().Render(kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, kDefaultText);
}

// Turns on nearly every optional part of the text and feeds it values in need of tidying, so that
// the golden text shows the tidied form. Encryption stays off, since it would replace the two
// upstream lines.
Config Full() {
  Config c = Valid();
  c.Domain = " Home.Lan. ";
  c.StaticLeases = {{"BA:00:00:00:00:01", "192.168.1.20", "tv"}, {"aa:00:00:00:00:01", "192.168.1.21", ""},
                    {"a2:00:00:00:00:01", "192.168.1.22", "laptop"}, {"02:00:00:00:00:09", "192.168.1.22", "laptop"}};
  c.RebindOK = {"NAS.home.example."};
  // A single label is served both alone and under the home domain and gets a local= line that
  // keeps its other record types here: "nas." becomes nas and nas.home.lan. A name with a dot in
  // it, such as Cloud.example.org, is served only as it stands, capitals kept.
  c.LocalNames = {{"nas.", "192.168.1.2"}, {"Cloud.example.org", "192.168.1.3"}};
  // Takes the local-service block out of the text, which is the only visible effect of this
  // setting.
  c.LocalOnly = false;
  // Zero must not be written as cache-size=0, which would turn dnsmasq's cache off; the text
  // explains the missing line instead.
  c.CacheSize = 0;
  c.FastRetry = true;
  c.CacheRR = true;
  c.MinCacheTTL = 300;
  c.SelfNames = {"zevra", "box"};
  c.DeviceScript = "/usr/lib/zevra/zevra-dhcp-device";
  c.DeviceScriptUser = "zevra-dhcp";
  c.LogQueries = true;
  c.Upstreams = {"9.9.9.9#53", "2620:fe::fe"};
  return c;
}

// Sets out what Full() must produce. Both the single-label local name and the domain allowed to
// answer inside join the home domain on the one rebind-domain-ok line, while the machine's own
// names appear as interface-name lines, which follow the interface's address instead of stating
// it.
const char kFullText[] =
    "# generated by the zevra, version 1, 2026-05-01T08:30:00Z\n"
    "#\n"
    "# Written by the zevra. Edits here are replaced the next time it\n"
    "# writes this file -- change the settings in the zevra instead.\n"
    "\n"
    "interface=eth1\n"
    "bind-dynamic\n"
    "\n"
    "# DHCP for the network behind this appliance.\n"
    "dhcp-range=192.168.1.100,192.168.1.200,12h\n"
    "dhcp-option=option:router,192.168.1.1\n"
    "dhcp-option=option:dns-server,192.168.1.1\n"
    "# Names no device may take for itself: other devices look for their web\n"
    "# proxy settings (wpad) and their IPv6 tunnel (isatap) under them, and\n"
    "# each keeps localhost for itself.\n"
    "dhcp-name-match=set:zevra_reserved_name,wpad\n"
    "dhcp-name-match=set:zevra_reserved_name,isatap\n"
    "dhcp-name-match=set:zevra_reserved_name,localhost\n"
    "dhcp-ignore-names=tag:zevra_reserved_name\n"
    "\n"
    "# The home's own domain: every device searches it, and it stays here.\n"
    "domain=home.lan\n"
    "dhcp-option=option:domain-search,home.lan\n"
    "local=/home.lan/\n"
    "\n"
    "# Devices pinned to an address.\n"
    "dhcp-host=a2:00:00:00:00:01,02:00:00:00:00:09,192.168.1.22,laptop\n"
    "dhcp-host=aa:00:00:00:00:01,192.168.1.21\n"
    "dhcp-host=ba:00:00:00:00:01,192.168.1.20,tv\n"
    "\n"
    "# Where this resolver asks.\n"
    "no-resolv\n"
    "server=9.9.9.9#53\n"
    "server=2620:fe::fe\n"
    "\n"
    "# An answer from outside that points inside the house (a private or a\n"
    "# loopback address) is dropped, but for the house's own domains: the\n"
    "# way a web page reaches the router, the printer and the NAS.\n"
    "stop-dns-rebind\n"
    "rebind-domain-ok=/home.lan/nas/nas.home.example/\n"
    "# Names without a dot, and look-ups of the house's own addresses, are\n"
    "# answered here or not at all: they never leave the house.\n"
    "domain-needed\n"
    "bogus-priv\n"
    "\n"
    "# Names this resolver answers for itself: each name alone, never with\n"
    "# its address for the names below it.\n"
    "host-record=Cloud.example.org,192.168.1.3\n"
    "host-record=nas,nas.home.lan,192.168.1.2\n"
    "local=/nas/\n"
    "\n"
    "# Caching, which is most of why clients are pointed here.\n"
    "# cache-size unset, so dnsmasq's own default applies. Note that\n"
    "# cache-size=0 would disable the cache, which is why zero here\n"
    "# means \"default\" rather than being written out.\n"
    "# An upstream answer not back within this many milliseconds is\n"
    "# asked for again by dnsmasq itself, not left to the device.\n"
    "fast-dns-retry=500\n"
    "# HTTPS and SVCB lookups cached as well: asked beside nearly every\n"
    "# address by Apple's systems and Chrome.\n"
    "cache-rr=SVCB,HTTPS\n"
    "# Answers kept at least this long, whatever lifetime the site gave.\n"
    "min-cache-ttl=300\n"
    "\n"
    "# Blocked names, every enabled list, put together by the zevra and\n"
    "# re-read when it signals (SIGHUP). See BlocklistFile.\n"
    "servers-file=/etc/dnsmasq.d/.zevra-blocked.servers\n"
    "\n"
    "# This machine, by name, at whatever address the LAN interface has.\n"
    "interface-name=zevra,eth1\n"
    "interface-name=zevra.home.lan,eth1\n"
    "local=/zevra/\n"
    "interface-name=box,eth1\n"
    "interface-name=box.home.lan,eth1\n"
    "local=/box/\n"
    "\n"
    "# What each device says about itself when it asks for an\n"
    "# address, for the zevra's device list. Renewals too, so a device\n"
    "# that already had a lease is recognised without reconnecting.\n"
    "dhcp-script=/usr/lib/zevra/zevra-dhcp-device\n"
    "dhcp-scriptuser=zevra-dhcp\n"
    "script-on-renewal\n"
    "\n"
    "# The zevra reads its statistics back out of this file, after\n"
    "# sending SIGUSR1 -- see internal/dnsmasqstats.\n"
    "log-facility=/var/log/dnsmasq.log\n"
    "\n"
    "# A line per lookup. This is the only way to count blocked\n"
    "# queries -- dnsmasq's own statistics put them in the same\n"
    "# bucket as cache hits -- and it is expensive: one to three\n"
    "# lines per query, and a record of every name every device\n"
    "# asked for.\n"
    "log-queries\n";

TEST(Render, FullGolden) {
  auto got = Full().Render(kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, kFullText);
}

// Covers the branches neither golden text reaches: encrypted upstream, and a model with almost
// everything switched off.
TEST(Render, Variants) {
  Config enc = Valid();
  enc.Encrypted = true;
  auto e = enc.Render(kNow);
  ASSERT_TRUE(e.ok());
  EXPECT_NE(e->find("# Where this resolver asks.\n"
                    "# Encrypted DNS: dnscrypt-proxy, over HTTPS to Cloudflare and Quad9.\n"
                    "# While it does not answer, the zevra adds the plain servers to the\n"
                    "# blocked names' file and takes them away again when it does.\n"
                    "no-resolv\n"
                    "server=127.0.2.1\n"
                    "\n"),
            string::npos);
  // With encryption on, the proxy has to be the only server here: a plain one beside it would be
  // asked as well, and names would leave the house unencrypted.
  EXPECT_EQ(e->find("server=1.1.1.1"), string::npos);

  Config bare = Valid();
  bare.Upstreams.clear();
  // Without a home domain the whole domain block goes, and names are served in their bare form
  // alone: one host-record for nas, one interface-name for box.
  bare.Domain = "";
  bare.MinCacheTTL = 0;
  bare.LogFacility = "";
  bare.BlocklistFile = "";
  bare.LogQueries = true;
  bare.Router = "";
  bare.DNSServer = "";
  bare.LocalNames = {{"nas", "192.168.1.2"}};
  bare.SelfNames = {"box"};
  auto b = bare.Render(kNow);
  ASSERT_TRUE(b.ok());
  // Compares from the DHCP heading to the very end, so a line that should have been left out is
  // caught wherever it turns up. With no upstreams there must be no no-resolv either, or dnsmasq
  // would have nobody to ask.
  EXPECT_EQ(b->substr(b->find("# DHCP")),
            "# DHCP for the network behind this appliance.\n"
            "dhcp-range=192.168.1.100,192.168.1.200,12h\n"
            "# Names no device may take for itself: other devices look for their web\n"
            "# proxy settings (wpad) and their IPv6 tunnel (isatap) under them, and\n"
            "# each keeps localhost for itself.\n"
            "dhcp-name-match=set:zevra_reserved_name,wpad\n"
            "dhcp-name-match=set:zevra_reserved_name,isatap\n"
            "dhcp-name-match=set:zevra_reserved_name,localhost\n"
            "dhcp-ignore-names=tag:zevra_reserved_name\n"
            "\n"
            "# Where this resolver asks.\n"
            "# None configured, so dnsmasq uses /etc/resolv.conf -- whatever\n"
            "# the uplink supplied.\n"
            "\n"
            "# An answer from outside that points inside the house (a private or a\n"
            "# loopback address) is dropped, but for the house's own domains: the\n"
            "# way a web page reaches the router, the printer and the NAS.\n"
            "stop-dns-rebind\n"
            "rebind-domain-ok=/nas/\n"
            "# Names without a dot, and look-ups of the house's own addresses, are\n"
            "# answered here or not at all: they never leave the house.\n"
            "domain-needed\n"
            "bogus-priv\n"
            "\n"
            "# Names this resolver answers for itself: each name alone, never with\n"
            "# its address for the names below it.\n"
            "host-record=nas,192.168.1.2\n"
            "local=/nas/\n"
            "\n"
            "# Answer only the networks this machine is directly attached to.\n"
            "local-service\n"
            "\n"
            "# Caching, which is most of why clients are pointed here.\n"
            "cache-size=1000\n"
            "\n"
            "# This machine, by name, at whatever address the LAN interface has.\n"
            "interface-name=box,eth1\n"
            "local=/box/\n"
            "\n"
            "\n"
            "# A line per lookup. This is the only way to count blocked\n"
            "# queries -- dnsmasq's own statistics put them in the same\n"
            "# bucket as cache hits -- and it is expensive: one to three\n"
            "# lines per query, and a record of every name every device\n"
            "# asked for.\n"
            "log-queries\n");
}


// A line break in any value would start a directive of its own in a file
// dnsmasq reads as root: every such model is refused, renders without the
// entry that holds it (a local name, a reservation), or (for the domain,
// whose blanks are trimmed) renders exactly what the clean model renders:
// never a line the clean model does not have.
TEST(Render, NoValueCarriesALineBreak) {
  using Edit = void (*)(Config&, const string&);
  // One edit for each text field that reaches the file, and for the directory beside it. Most
  // append the payload to a good value; the second upstream gets it between address and port,
  // where a check of the ending alone would miss it. Full() sets the domain, so the optional has a
  // value to append to.
  const std::pair<const char*, Edit> fields[] = {
      {"interface", [](Config& c, const string& p) { c.Interface += p; }},
      {"dhcp_from", [](Config& c, const string& p) { c.DHCPFrom += p; }},
      {"dhcp_to", [](Config& c, const string& p) { c.DHCPTo += p; }},
      {"router", [](Config& c, const string& p) { c.Router += p; }},
      {"dns_server", [](Config& c, const string& p) { c.DNSServer += p; }},
      {"upstream", [](Config& c, const string& p) { c.Upstreams[0] += p; }},
      {"upstream host", [](Config& c, const string& p) { c.Upstreams[1] = "1.1.1.1" + p + "#53"; }},
      {"lease mac", [](Config& c, const string& p) { c.StaticLeases[0].MAC += p; }},
      {"lease address", [](Config& c, const string& p) { c.StaticLeases[0].Address += p; }},
      {"lease name", [](Config& c, const string& p) { c.StaticLeases[0].Name += p; }},
      {"local name", [](Config& c, const string& p) { c.LocalNames[0].Name += p; }},
      {"local address", [](Config& c, const string& p) { c.LocalNames[0].Address += p; }},
      {"domain allowed inside", [](Config& c, const string& p) { c.RebindOK[0] += p; }},
      {"blocklist_dir", [](Config& c, const string& p) { c.BlocklistDir += p; }},
      {"blocklist_file", [](Config& c, const string& p) { c.BlocklistFile += p; }},
      {"log_facility", [](Config& c, const string& p) { c.LogFacility += p; }},
      {"device_script", [](Config& c, const string& p) { c.DeviceScript += p; }},
      {"device_script_user", [](Config& c, const string& p) { c.DeviceScriptUser += p; }},
      {"self name", [](Config& c, const string& p) { c.SelfNames[0] += p; }},
      {"domain", [](Config& c, const string& p) { *c.Domain += p; }},
  };
  // The yardstick: a model that has been tampered with may yield fewer lines than this text, but
  // no line that is absent from it.
  const string clean = *Full().Render(kNow);
  for (const auto& [name, edit] : fields) {
    // Both kinds of line break, once bare and once with a directive behind it. The bare ones
    // matter because they look like harmless trailing blanks.
    for (const string payload : {"\n", "\nserver=/x/203.0.113.66", "\r", "\rlog-queries"}) {
      Config c = Full();
      edit(c, payload);
      auto text = c.Render(kNow);
      // A refusal is a pass: nothing gets written. Only a text that was rendered needs its lines
      // checked.
      if (!text.ok()) continue;
      // The edits touch the first reservation, the tv, which is alone on its address. Passing it
      // over drops a whole line; one of the laptop's cards would leave a shortened line that the
      // clean text doesn't have.
      for (const string& got : conftext::Split(*text, '\n')) {
        // The domains allowed to answer inside are one line, which loses
        // the domain of an entry passed over.
        if (got.rfind("rebind-domain-ok=", 0) == 0) {
          // 17 is the length of "rebind-domain-ok=". The list starts and ends with a slash, so
          // splitting it leaves empty pieces, skipped next; the search puts the slashes back so
          // that only a whole domain counts as found.
          for (const string& domain : conftext::Split(got.substr(17), '/')) {
            if (domain.empty()) continue;
            EXPECT_NE(clean.find("/" + domain + "/"), string::npos) << name << " took " << payload << ": " << got;
          }
          continue;
        }
        EXPECT_NE(clean.find(got + "\n"), string::npos) << name << " took " << payload << ": " << got;
      }
      // The lines were split at \n only, so a carriage return would sit unseen inside one of them;
      // it is looked for separately.
      EXPECT_EQ(text->find('\r'), string::npos) << name;
    }
  }
}

// dnsmasq itself reads what we write: --test only parses the file and
// starts no server.
TEST(Render, DnsmasqAcceptsIt) {
  string out;
  // A missing dnsmasq skips the test instead of failing it, so the suite still runs on machines
  // without it.
  if (Sh("command -v dnsmasq", &out) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  Config with_cache_rr = Full();
  // cache-rr and fast-dns-retry exist only in newer dnsmasq versions; the
  // broker switches them on only when the installed one knows them.
  bool newer = Sh("dnsmasq --help | grep -q cache-rr", &out) == 0;
  // An older dnsmasq rejects a file with an option it doesn't know, so each of the two is asked
  // for in the help text and left out when it isn't there.
  with_cache_rr.CacheRR = newer;
  with_cache_rr.FastRetry = Sh("dnsmasq --help | grep -q fast-dns-retry", &out) == 0;
  Config enc = Valid();
  enc.Encrypted = true;
  testsupport::TempDir dir("dnsmasqconf-test");
  ASSERT_FALSE(dir.Path().empty());
  const string path = dir.File("dnsmasq.conf");
  for (const Config& c : {Valid(), with_cache_rr, enc}) {
    auto text = c.Render(kNow);
    ASSERT_TRUE(text.ok());
    // The stream is a temporary: it is closed, and the text flushed, at the end of this statement,
    // before dnsmasq reads the file. Every round overwrites the same path.
    std::ofstream(path) << *text;
    EXPECT_EQ(Sh("dnsmasq --test -C " + path, &out), 0) << out << *text;
    EXPECT_NE(out.find("syntax check OK"), string::npos) << out;
  }
}

// The upstream of the test's own: a UDP socket that notes every question
// it is asked ("name type", one a line) and answers each with no records.
class Upstream {
 public:
  // Answers maps a name to the IPv4 address it answers an A question for
  // with; every other question is answered with no records.
  explicit Upstream(const testsupport::NetNamespace& ns, std::map<string, std::array<unsigned char, 4>> answers = {})
      : answers_(std::move(answers)) {
    // A socket belongs to the network namespace it was made in, for good. Only making and binding
    // it has to happen inside; the thread that reads from it later needs no switch.
    why_ = ns.Within([this] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The same port as in the upstream that Served writes into its configuration; the two have
      // to be changed together.
      a.sin_port = htons(5300);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (why_.empty() && fd_ < 0) why_ = "the upstream's socket could not be bound";
    // Started last, when the descriptor is settled, and only if there is one; the destructor
    // relies on a valid descriptor meaning a running thread.
    if (fd_ >= 0) serving_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Set before the wake-up datagram goes out: the empty datagram makes the read return zero, and
    // the loop then ends only if it finds this flag up. Without the order it would go back to
    // waiting and the join below would hang.
    stop_ = true;
    // A datagram to itself wakes the read if shutdown did not.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5300);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The thread must be gone before the descriptor is closed, or it could read from a number the
    // system has since given to another file.
    serving_.join();
    ::close(fd_);
  }
  const string& Why() const { return why_; }
  // Returns a copy made under the lock, because the serving thread may be adding a question at
  // that moment.
  vector<string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  // Runs on its own thread, one datagram at a time, until the destructor stops it or a read fails.
  // It knows just enough of DNS to read the single question dnsmasq sends and turn the same
  // message into its answer.
  void serve() {
    unsigned char buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An empty datagram is not an error by itself: it ends the loop only when stopping, while a
      // failed read ends it in either case.
      if (n <= 0) {
        if (stop_ || n < 0) return;
        continue;
      }
      // The question: labels from byte 12, then its type.
      string name;
      // A DNS message begins with a 12-byte header. Then each label is a length byte and its text,
      // and a zero byte ends the name: for nas that is 3, n, a, s, 0 in bytes 12 to 16, with i
      // left at 16.
      size_t i = 12;
      while (i < static_cast<size_t>(n) && buf[i] != 0) {
        const size_t l = buf[i];
        if (!name.empty()) name += '.';
        // A length byte may claim more than the datagram holds; the copy is cut at the end of what
        // was received, and the check after the loop then drops the message.
        name.append(reinterpret_cast<const char*>(buf + i + 1), std::min(l, static_cast<size_t>(n) - i - 1));
        i += l + 1;
      }
      // Type and class take four bytes after the closing zero. With i at 16 they are bytes 17 to
      // 20, so a datagram of 20 bytes or fewer is ignored without an answer.
      if (i + 4 >= static_cast<size_t>(n)) continue;
      const int type = (buf[i + 1] << 8) | buf[i + 2];
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Noted before the answer is sent, so by the time a client has its reply the question is
        // already in the list. Types are written as numbers: 1 is A, 15 is MX.
        asked_.push_back(conftext::AsciiLower(name) + " " + std::to_string(type));
      }
      // The same message back as an answer, without records or with the
      // one address the name has.
      buf[2] = static_cast<unsigned char>(buf[2] | 0x80);
      // The top bit set above marks the message as a response; this byte says recursion is
      // available and the result is no error. Then the counts of answers, authorities and
      // additional records are zeroed, and any option record that came with the query is cut off
      // by ending the message right after the question.
      buf[3] = 0x80;
      buf[6] = buf[7] = buf[8] = buf[9] = buf[10] = buf[11] = 0;
      size_t end = i + 5;
      // The table's keys have to be in lower case, since the name is lowered before the look-up.
      // Any type but A gets the empty answer, even for a name in the table.
      if (auto it = answers_.find(conftext::AsciiLower(name)); it != answers_.end() && type == 1) {
        buf[7] = 1;
        // The record's name is a pointer back to byte 12, where the question's name starts; then
        // type A, class IN, a lifetime of 60 seconds and a length of 4. The address is copied in
        // right behind it.
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        std::copy(std::begin(record), std::end(record), buf + end);
        std::copy(it->second.begin(), it->second.end(), buf + end + sizeof record);
        end += sizeof record + 4;
      }
      (void)::sendto(fd_, buf, end, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Read by the serving thread without the lock, which holds because nothing changes it after the
  // constructor.
  std::map<string, std::array<unsigned char, 4>> answers_;
  int fd_ = -1;
  string why_;
  std::atomic<bool> stop_{false};
  // Guards asked_, the one thing both threads touch while questions are still coming in.
  std::mutex mu_;
  vector<string> asked_;
  std::thread serving_;
};

// A dnsmasq of the test's own on the rendered text, in a network namespace
// of its own: the LAN port 192.168.1.1 on lan0, its upstream on
// 127.0.0.1#5300 (the caller's), its log and pid file in a scratch tree.
class Served {
 public:
  // Takes the model by value, since it overwrites the fields that tie it to a real machine. The
  // first step that fails leaves its reason in why_ and ends the construction, so a test has to
  // check Why() before asking anything. The namespace is held by reference and must outlive this
  // object.
  Served(const testsupport::NetNamespace& ns, Config c) : ns_(ns), dir_("dnsmasqconf-served") {
    if (dir_.Path().empty()) {
      why_ = "no scratch directory";
      return;
    }
    // A veth pair stands in for the LAN port and its cable; the link works only with both ends up.
    // The address is the one Valid() has as router, and the pool lies in the same network, so DHCP
    // works on it too.
    if (ns.Exec("ip link set lo up && ip link add lan0 type veth peer name lan0p && ip addr add 192.168.1.1/24 dev "
                "lan0 && ip link set lan0 up && ip link set lan0p up") != 0) {
      why_ = "the LAN port could not be made";
      return;
    }
    c.Interface = "lan0";
    c.Upstreams = {"127.0.0.1#5300"};
    c.LogFacility = dir_.File("dnsmasq.log");
    // The directory and the device script are cleared, so the test's leases don't run the
    // installed script on the machine the test runs on.
    c.BlocklistDir = "";
    c.DeviceScript = "";
    c.DeviceScriptUser = "";
    auto text = c.Render(kNow);
    if (!text.ok()) {
      why_ = text.error().message();
      return;
    }
    text_ = *text;
    std::ofstream(dir_.File("dnsmasq.conf")) << text_;
    string out;
    // dnsmasq goes into the background once it is up, so the command returns and its exit code
    // tells whether it started; the pid file is then the only handle on it. --no-hosts keeps the
    // machine's own hosts file out of the answers.
    if (ns.Exec("dnsmasq --conf-file=" + dir_.File("dnsmasq.conf") + " --user=root --group=root --no-hosts " +
                    "--dhcp-leasefile=" + dir_.File("leases") + " --pid-file=" + dir_.File("dnsmasq.pid"),
                &out) != 0) {
      why_ = "dnsmasq did not start: " + out + text_;
      return;
    }
    // Set before the wait below, so a dnsmasq that started but never reported its upstream is
    // still stopped by the destructor.
    started_ = true;
    if (!testsupport::WaitForInFile(c.LogFacility, "using nameserver 127.0.0.1#5300", testsupport::Match::kSubstring)
             .found) {
      why_ = "dnsmasq never said it uses the upstream";
    }
  }
  ~Served() {
    // The scratch directory is a member and is removed only after this body has run, so the pid
    // file is still there to be read.
    if (started_) Sh("kill $(cat " + dir_.File("dnsmasq.pid") + ") 2>/dev/null");
  }
  const string& Why() const { return why_; }
  const string& Text() const { return text_; }
  // The answer's addresses, one a line.
  string Ask(const string& name, const string& type) const {
    string answer;
    // A single try, so dig never repeats a question by itself and the upstream's list can be
    // compared entry by entry. An answer without records prints nothing and comes back as an empty
    // string.
    ns_.Exec("dig @192.168.1.1 +tries=1 +time=10 +short " + name + " " + type, &answer);
    return answer;
  }

 private:
  const testsupport::NetNamespace& ns_;
  testsupport::TempDir dir_;
  string why_, text_;
  bool started_ = false;
};

// Names this resolver answers for itself (a device's, the machine's own)
// stay here for every type of record, whether it has one of that type or
// not; other names go to the upstream.
TEST(Render, LocalNamesNeverReachTheUpstream) {
  if (Sh("command -v dnsmasq >/dev/null && command -v dig >/dev/null") != 0) {
    GTEST_SKIP() << "needs dnsmasq and dig";
  }
  testsupport::NetNamespace ns("zdnsconf");
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << ns.Why();
  Upstream up(ns);
  ASSERT_EQ(up.Why(), "");
  Config c = Valid();
  c.LocalNames = {{"nas", "192.168.1.20"}, {"printer.lan", "192.168.1.30"}};
  c.SelfNames = {"zevra"};
  Served served(ns, c);
  ASSERT_EQ(served.Why(), "");
  auto ask = [&](const string& name, const string& type) { return served.Ask(name, type); };

  // The way out works: an outside name reaches the upstream.
  ask("example.org", "MX");
  // Without this, an upstream that could not be reached at all would pass the rest of the test,
  // which looks for questions that do not arrive.
  ASSERT_EQ(up.Asked(), vector<string>{"example.org 15"});

  // The single labels are listed in both forms they are served in; printer.lan already has a dot
  // and gets no second form under the home domain.
  const vector<string> local = {"nas", "nas.home.arpa", "printer.lan", "zevra", "zevra.home.arpa"};
  EXPECT_EQ(ask("nas", "A"), "192.168.1.20\n");
  // The name alone: the names below it are not the device's.
  for (const char* below : {"cdn.nas", "cdn.nas.home.arpa", "www.printer.lan"}) EXPECT_EQ(ask(below, "A"), "") << below;
  for (const string& name : local) {
    for (const char* type : {"AAAA", "MX", "HTTPS"}) ask(name, type);
  }
  EXPECT_EQ(ask("nas.home.arpa", "A"), "192.168.1.20\n");
  EXPECT_EQ(ask("zevra", "A"), "192.168.1.1\n");
  // Asked last, so everything before it has been handled.
  ask("example.net", "MX");
  // The full list, not a search in it: one local question let through, of any type or for a name
  // below a local one, would show up between these two.
  EXPECT_EQ(up.Asked(), (vector<string>{"example.org 15", "example.net 15"}));
}

// An upstream that answers a name of the internet with an address inside
// the house (the way a web page reaches the router and the NAS) is not
// believed, but for the domains the household allows; names without a dot
// and look-ups of the house's addresses never reach it.
TEST(Render, AnswersFromOutsidePointingInsideAreDropped) {
  if (Sh("command -v dnsmasq >/dev/null && command -v dig >/dev/null") != 0) {
    GTEST_SKIP() << "needs dnsmasq and dig";
  }
  testsupport::NetNamespace ns("zdnsrebind");
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << ns.Why();
  struct Case {
    string name;
    std::array<unsigned char, 4> address;
    bool believed;
  };
  const vector<Case> cases = {
      {"public.example", {93, 184, 216, 34}, true},
      {"router.example", {192, 168, 1, 1}, false},
      {"printer.example", {192, 168, 1, 50}, false},
      {"loop.example", {127, 0, 0, 1}, false},
      {"zero.example", {0, 0, 0, 0}, false},
      {"ten.example", {10, 1, 2, 3}, false},
      {"corp.example", {172, 16, 4, 4}, false},
      {"linklocal.example", {169, 254, 1, 1}, false},
      // The provider's shared address space is outside the house: dnsmasq
      // does not hold it back.
      {"shared.example", {100, 64, 1, 1}, true},
      // The documentation networks are on no real line: dnsmasq holds them
      // back too.
      {"doc.example", {203, 0, 113, 7}, false},
      {"doc2.example", {198, 51, 100, 7}, false},
      // The household's own: a NAS's dynamic-DNS name, below a domain they
      // allow, and the home domain.
      {"nas.dyn.example", {192, 168, 1, 60}, true},
  };
  std::map<string, std::array<unsigned char, 4>> answers;
  // Every case has a real address at the upstream, so an empty reply can only mean that the answer
  // was held back on the way.
  for (const Case& c : cases) answers[c.name] = c.address;
  Upstream up(ns, answers);
  ASSERT_EQ(up.Why(), "");
  Config c = Valid();
  // Given with capitals and a trailing dot to show that the tidied form is what counts;
  // nas.dyn.example is believed because it lies below this domain.
  c.RebindOK = {"Dyn.Example."};
  Served served(ns, c);
  ASSERT_EQ(served.Why(), "");

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const string want = Format("%d.%d.%d.%d\n", k.address[0], k.address[1], k.address[2], k.address[3]);
    EXPECT_EQ(served.Ask(k.name, "A"), k.believed ? want : "");
  }
  // Every one of them was asked upstream: the drop is the resolver's.
  EXPECT_EQ(up.Asked().size(), cases.size());

  // Names without a dot, and the house's addresses backwards.
  for (const char* name : {"nas", "laptop2", "wpad"}) EXPECT_EQ(served.Ask(name, "A"), "") << name;
  served.Ask("50.1.168.192.in-addr.arpa", "PTR");
  served.Ask("3.2.1.10.in-addr.arpa", "PTR");
  // Asked last, so everything before it has been handled.
  served.Ask("example.net", "MX");
  vector<string> asked = up.Asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(vector<string>(asked.begin() + cases.size(), asked.end()), vector<string>{"example.net 15"});
}

// A device asking for a name another holds: a device the household has not
// named never takes a name one of its named devices holds; between two cards
// of one named device, and among devices it has not named, the newest lease
// keeps the name.
TEST(Render, ANamedDevicesNameIsNotTakenByAnUnknownDevice) {
  if (Sh("command -v dnsmasq >/dev/null && command -v dig >/dev/null && command -v busybox >/dev/null") != 0) {
    GTEST_SKIP() << "needs dnsmasq, dig and busybox";
  }
  testsupport::NetNamespace ns("zdnsnamed");
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << ns.Why();
  // The client side needs a namespace of its own: with both ends of the cable in one, the kernel
  // would treat the server's address as local to the client.
  testsupport::NetNamespace device("zdnsnameddev");
  if (!device.ok()) GTEST_SKIP() << "needs a second network namespace: " << device.Why();
  Upstream up(ns);
  ASSERT_EQ(up.Why(), "");
  Config c = Valid();
  const string card1 = "02:00:00:00:10:01", card2 = "02:00:00:00:10:02";
  const string stranger1 = "02:00:00:00:20:01", stranger2 = "02:00:00:00:20:02";
  // The two cards hold the same name in different capitals, so the comparison has to ignore them.
  // The printer never appears on the network: a name is held by being in this list, not by a
  // lease.
  c.Named = {{card1, "Laptop"}, {card2, "laptop"}, {"02:00:00:00:10:03", "printer"}};
  Served served(ns, c);
  ASSERT_EQ(served.Why(), "");
  // Only possible once Served has been built, since its constructor makes the pair whose far end
  // moves here.
  ASSERT_EQ(ns.Exec("ip link set lan0p netns " + device.Name()), 0);
  ASSERT_EQ(device.Exec("ip link set lo up"), 0);
  testsupport::TempDir dir("dnsmasqconf-named");
  // udhcpc calls this script with the event as its first argument and the address in the variable
  // ip. Only the bound event is written down; the others, such as the one at start, pass without a
  // trace.
  std::ofstream(dir.File("udhcpc.sh")) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip\" > '" << dir.File("bound")
                                       << "'\nexit 0\n";
  ASSERT_EQ(Sh("chmod 0755 '" + dir.File("udhcpc.sh") + "'"), 0);
  // The device's card takes the hardware address and asks for an address
  // under the name; the address it was given.
  std::map<string, string> addressOf;
  auto ask = [&](const string& mac, const string& name) {
    // Removes the previous card's result, so a request that gets no lease reads back as an empty
    // address and not as someone else's.
    Sh("rm -f '" + dir.File("bound") + "'");
    string out;
    // The link is taken down to change its hardware address, which makes one port play every
    // device in turn. The client leaves once it has a lease, or gives up if none comes, so the
    // call can't wait forever.
    EXPECT_EQ(device.Exec("ip addr flush dev lan0p && ip link set lan0p down && ip link set lan0p address " + mac +
                              " && ip link set lan0p up && busybox udhcpc -i lan0p -n -q -f -t 10 -T 1 -x hostname:" +
                              name + " -s '" + dir.File("udhcpc.sh") + "'",
                          &out),
              0)
        << out;
    std::ifstream in(dir.File("bound"));
    string addr;
    in >> addr;
    addressOf[mac] = addr;
  };
  struct Step {
    // asks is the name as the device spells it and name the one looked up afterwards; holder is
    // the card whose address must then answer, or empty when nobody's may.
    string what, mac, asks, name, holder;
  };
  // The steps build on one another, since leases stay from step to step: the stranger in the
  // second asks for a name the first step has just handed out. A holder has to have asked in its
  // own or an earlier step, or there would be no address to compare with.
  const vector<Step> steps = {
      {"the named laptop takes its name", card1, "laptop", "laptop", card1},
      {"an unknown device asks for it", stranger1, "laptop", "laptop", card1},
      {"in other letters", stranger1, "LAPTOP", "laptop", card1},
      {"the laptop's other card asks for it", card2, "laptop", "laptop", card2},
      {"an unknown device takes a free name", stranger1, "tv", "tv", stranger1},
      {"another unknown device asks for it", stranger2, "tv", "tv", stranger2},
      {"a held name nobody has taken yet", stranger2, "printer", "printer", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ask(s.mac, s.asks);
    // A device that is refused the name must still get an address; only the name is withheld.
    ASSERT_NE(addressOf[s.mac], "");
    EXPECT_EQ(served.Ask(s.name, "A"), s.holder.empty() ? "" : addressOf[s.holder] + "\n");
  }
}

// Pins the exact stored text, order of keys included, then that it reads back to the same model.
// The first model shows what is left out: the two switches that aren't stored, and optional fields
// never set.
TEST(JSON, StoredForm) {
  Config c = Valid();
  c.CacheRR = true;  // not stored
  c.FastRetry = true;
  auto text = base::json::Marshal(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"version\":1,\"interface\":\"eth1\",\"dhcp_from\":\"192.168.1.100\",\"dhcp_to\":\"192.168.1.200\","
            "\"lease_hours\":12,\"router\":\"192.168.1.1\",\"dns_server\":\"192.168.1.1\","
            "\"upstreams\":[\"1.1.1.1\",\"9.9.9.9\"],\"cache_size\":1000,"
            "\"blocklist_dir\":\"/var/db/zevra/blocklists\","
            "\"blocklist_file\":\"/etc/dnsmasq.d/.zevra-blocked.servers\",\"log_facility\":\"/var/log/dnsmasq.log\"}");

  // Present zero values of the optional fields are written; they mean
  // something other than absent.
  Config z;
  // Zero, false and the empty string here are choices of the household and must be written. Plain
  // fields differ among themselves: version, interface, the pool and lease_hours appear even when
  // empty, while an empty router or a zero cache_size is dropped, as is the missing name of a
  // reservation.
  z.MinCacheTTL = 0;
  z.LocalOnly = false;
  z.Domain = "";
  z.StaticLeases = {{"aa:bb:cc:dd:ee:ff", "10.0.0.5", ""}};
  z.LocalNames = {{"nas", "10.0.0.2"}};
  EXPECT_EQ(*base::json::Marshal(z),
            "{\"version\":0,\"interface\":\"\",\"dhcp_from\":\"\",\"dhcp_to\":\"\",\"lease_hours\":0,"
            "\"min_cache_ttl\":0,\"static_leases\":[{\"mac\":\"aa:bb:cc:dd:ee:ff\",\"address\":\"10.0.0.5\"}],"
            "\"local_names\":[{\"name\":\"nas\",\"address\":\"10.0.0.2\"}],\"local_only\":false,\"domain\":\"\"}");

  for (Config want : {Full(), z}) {
    // Full() turns both on, but neither is part of the stored form; left on, they would make the
    // comparison with the decoded model fail. The rest must come back untouched, down to the
    // blanks around the domain.
    want.CacheRR = want.FastRetry = false;
    auto back = base::json::Decode<Config>(*base::json::Marshal(want));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, want);
  }
  // A key that isn't there leaves the option absent, and so the home domain home.arpa; the empty
  // domain stored above means none at all.
  auto absent = base::json::Decode<Config>("{\"interface\":\"eth1\"}");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->Domain.has_value());
  EXPECT_EQ(absent->HomeDomain(), "home.arpa");
  EXPECT_EQ(*base::json::Marshal(Problem{"upstreams[2]", "must be an IP address, optionally with #port"}),
            "{\"field\":\"upstreams[2]\",\"reason\":\"must be an IP address, optionally with #port\"}");
}

}  // namespace
}  // namespace zevra::dnsmasqconf
