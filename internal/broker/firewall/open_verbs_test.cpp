// The open-ports view over small rule lists: what is named, merged,
// hidden and collapsed, side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/broker/firewall/firewall.h"

namespace zevra::broker::firewall {
namespace {

// Builds an accept rule on the input chain; the helpers below start from it and change one field.
// Each rule gets the same ID, so the cases tell rules apart by their fields and their order alone.
nftconf::Rule accept(const std::string& in, const std::string& proto, const std::string& port,
                     const std::string& from = "") {
  nftconf::Rule r;
  r.ID = "r";
  r.Action = "accept";
  r.Chain = "input";
  r.In = in;
  r.Proto = proto;
  r.Port = port;
  r.From = from;
  return r;
}

// Goes through accept() so that a drop and an accept with the same arguments differ in the action
// only, which is what the hiding cases compare.
nftconf::Rule drop(const std::string& in, const std::string& proto, const std::string& port,
                   const std::string& from = "") {
  nftconf::Rule r = accept(in, proto, port, from);
  r.Action = "drop";
  return r;
}

// Takes the rule by value and returns the changed copy, so it can wrap accept() inside a table
// entry.
nftconf::Rule in(nftconf::Rule r, const std::string& chain) {
  r.Chain = chain;
  return r;
}

nftconf::Rule established(nftconf::Rule r) {
  r.Established = true;
  return r;
}

// Sides written short: "role iface: name[ports]<from, ...".
std::string show(const std::vector<OpenSide>& sides) {
  // The colon is written even for a side without items, so an empty side still shows, as in
  // "uplink wan0:". A side without an interface loses the space too and reads "uplink:" or
  // "every:".
  std::string out;
  for (const OpenSide& s : sides) {
    if (!out.empty()) out += " | ";
    out += s.Role + (s.Iface.empty() ? "" : " " + s.Iface) + ":";
    bool first = true;
    for (const OpenItem& it : s.Items) {
      out += first ? " " : ", ";
      first = false;
      out += it.Name;
      if (!it.Ports.empty()) out += "[" + it.Ports + "]";
      if (!it.From.empty()) out += "<" + it.From;
    }
  }
  return out;
}

// Compares whole strings, so the order of sides, items and ports is checked as well as their
// content: 443 before 80 in the rules must give "zevra[443, 80]".
TEST(OpenToNetwork, Cases) {
  struct Case {
    std::string name;
    std::vector<nftconf::Rule> rules;
    std::string lan, uplink;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the web ports join one item",
       {accept("lan0", "tcp", "443"), accept("lan0", "tcp", "80")},
       "lan0",
       "wan0",
       "lan lan0: zevra[443, 80] | uplink wan0:"},
      {"an unnamed port, a whole protocol and ping",
       {accept("lan0", "tcp", "8443"), accept("lan0", "udp", ""), accept("lan0", "icmp", "")},
       "lan0",
       "wan0",
       "lan lan0: port 8443/tcp, all UDP, ping | uplink wan0:"},
      {"a module's service and SSH by name",
       {accept("", "tcp", "8096"), accept("", "tcp", "22")},
       "lan0",
       "wan0",
       "lan lan0: media[8096], SSH[22] | uplink wan0: media[8096], SSH[22]"},
      {"everything on every interface collapses each side",
       {accept("lan0", "tcp", "8443"), accept("", "", "")},
       "lan0",
       "wan0",
       "lan lan0: everything | uplink wan0: everything"},
      {"everything from a source stands beside the rest",
       {accept("lan0", "tcp", "8443"), accept("", "", "", "10.0.0.0/8")},
       "lan0",
       "wan0",
       "lan lan0: port 8443/tcp, everything<10.0.0.0/8 | uplink wan0: everything<10.0.0.0/8"},
      {"a source of any is no source",
       {accept("lan0", "tcp", "22", "any")},
       "lan0",
       "wan0",
       "lan lan0: SSH[22] | uplink wan0:"},
      {"the machine talking to itself, established traffic and other chains are left out",
       {accept("lo", "tcp", "5000"), accept("lan0", "tcp", "5001", "127.0.0.1"), accept("lan0", "tcp", "5002", "::1"),
        accept("lan0", "tcp", "5003", "::1/128"), established(accept("lan0", "", "")),
        in(accept("lan0", "tcp", "5004"), "forward"), in(accept("lan0", "tcp", "5005"), "output")},
       "lan0",
       "wan0",
       "lan lan0: | uplink wan0:"},
      {"an earlier drop hides an accept",
       {drop("", "tcp", "22"), accept("lan0", "tcp", "22")},
       "lan0",
       "wan0",
       "lan lan0: | uplink wan0:"},
      {"a later drop, or one from a source, does not",
       {drop("", "tcp", "22", "10.0.0.1"), accept("lan0", "tcp", "22"), drop("", "tcp", "22")},
       "lan0",
       "wan0",
       "lan lan0: SSH[22] | uplink wan0:"},
      {"no known uplink: the second side has the rules of every interface",
       {accept("lan0", "tcp", "443"), accept("", "tcp", "22")},
       "lan0",
       "",
       "lan lan0: zevra[443], SSH[22] | uplink: SSH[22]"},
      {"the LAN is the uplink",
       {accept("lan0", "tcp", "443"), accept("wg0", "udp", "51820")},
       "lan0",
       "lan0",
       "lan lan0: zevra[443] | tunnel wg0: port 51820/udp"},
      {"no LAN: every interface, then each on its own",
       {accept("", "", ""), accept("eth1", "tcp", "8443"), accept("wg0", "tcp", "22")},
       "",
       "",
       "every: everything | other eth1: port 8443/tcp | tunnel wg0: SSH[22]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From here on the name means the input and hides the helper in(), which is needed only while
    // the table is built.
    openInput in;
    in.rs.Rules = c.rules;
    in.lan = c.lan;
    in.uplink = c.uplink;
    // Set in every case, yet a tunnel side is expected only where a rule names wg0.
    in.tunnel = "wg0";
    // These three settings give the ports their names: 8096/tcp shows as "media", 443 as "zevra"
    // and 22 as "SSH". Port 8443 matches none of them and stays "port 8443/tcp". Port 80 is
    // expected under "zevra" although only 443 is set here.
    in.services = {{"media", "tcp", 8096}};
    in.zevra = 443;
    in.ssh = 22;
    EXPECT_EQ(show(openToNetwork(in)), c.want);
  }
}

// With no rules at all both sides must still be present, and their items must be written as []
// rather than null or left out. The comparison is on the exact text, so the order of the JSON
// fields counts too.
TEST(OpenToNetwork, ASideWithNothingHasAnEmptyList) {
  openInput in;
  in.lan = "lan0";
  in.uplink = "wan0";
  auto text = json::Marshal(openToNetwork(in));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"iface":"lan0","role":"lan","items":[]},{"iface":"wan0","role":"uplink","items":[]}])");
}

}  // namespace
}  // namespace zevra::broker::firewall
