/*
 * Checks the WireGuard model against known keys, exact texts and the real wg tools. Server builds
 * a small configuration that passes Validate, and Full extends it with the optional settings; most
 * tests start from one of the two and change a little. Rendered text is compared as a whole, then
 * fed back through Parse, so that writer and reader are held to the same format. The two Tools
 * tests run the installed wg and wg-quick through Sh and skip themselves where these are missing.
 * Changing a message, a field order or a line of the file means changing the expected text here
 * too.
 */
#include "internal/wgconf/wgconf.h"

#include <gtest/gtest.h>

#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

#include "internal/base/json/json.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zevra::wgconf {
namespace {

using testsupport::Sh;
using std::string;
using std::vector;
using base::errors::Error;

// The last argument adds a fraction of a second. The expected header ends in 08:30:00Z, so the
// fraction must not show up in the file.
const base::time::Time kNow = base::time::DateUTC(2026, 5, 1, 8, 30, 0, 400000000);

// RFC 7748, section 6.1.
const string kAlicePriv = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
const string kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const string kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
// Any well-formed key text will do here. It serves as preshared key, as the second peer's public
// key in Full, and as the device's private key in the PeerFile test.
const string kPSK = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A published pair ties the derivation and the base64 form to the standard, where a pair from
// GenerateKey could only show that the code agrees with itself.
TEST(Keys, PublicKeyOfMatchesRFC7748) {
  auto pub = PublicKeyOf(kAlicePriv);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, kAlicePub);
}

TEST(Keys, ValidKey) {
  EXPECT_TRUE(ValidKey(kAlicePub));
  EXPECT_TRUE(ValidKey(kPSK));
  // Each entry breaks one rule of the key format. The one with a line break inside still has 44
  // characters, so the length test alone would not stop it.
  const vector<string> bad = {
      "",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",   // no padding
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",   // spare bits set: wg refuses it
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=",   // URL alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nA=",  // a line break a lenient decoder skips
      kAlicePub + "\n",
  };
  for (const auto& k : bad) {
    EXPECT_FALSE(ValidKey(k)) << k;
    // PublicKeyOf has to refuse the same texts, since it asks ValidKey before it decodes.
    EXPECT_FALSE(PublicKeyOf(k).ok()) << k;
  }
  EXPECT_EQ(PublicKeyOf("not base64").error().message(), "not a WireGuard private key");
}

TEST(Keys, GenerateKey) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes make ten groups of three and one of two, so eleven groups of four characters, 44 in
  // all.
  EXPECT_EQ(a->PrivateKey.size(), 44u);
  EXPECT_TRUE(ValidKey(a->PrivateKey));
  EXPECT_TRUE(ValidKey(a->PublicKey));
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  // Deriving the public key again from the encoded private key shows that the two halves of the
  // pair belong together and survive the base64 step.
  EXPECT_EQ(*PublicKeyOf(a->PrivateKey), a->PublicKey);
}

// Validate has no findings for this configuration, which the "valid" case relies on; a change that
// adds one would upset all the cases in Findings. The Peer values follow the order of declaration:
// name, public key, allowed addresses, endpoint, keepalive, preshared key.
Config Server() {
  Config c = Default("", 51820, "10.9.0.1");
  c.PrivateKey = kAlicePriv;
  c.PublicKey = kAlicePub;
  c.Peers = {Peer{"phone", kBobPub, {"10.9.0.2/32"}, "", 0, ""}};
  return c;
}

TEST(Default, Values) {
  Config c = Default("", 51820, "10.9.0.1");
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Interface, "wg0");
  EXPECT_EQ(c.Addresses, vector<string>{"10.9.0.1/24"});
  EXPECT_EQ(c.ListenPort, 51820);
  EXPECT_EQ(c.DNS, "10.9.0.1");
  EXPECT_TRUE(c.Peers.empty());
  EXPECT_TRUE(c.Serves());
  // A given interface name is kept, and a listen port of 0 turns Serves off.
  EXPECT_EQ(Default("wg7", 0, "").Interface, "wg7");
  EXPECT_FALSE(Default("wg7", 0, "").Serves());
}

TEST(Config, StrippedKeepsTheModel) {
  Config c = Server();
  c.Peers[0].PresharedKey = kPSK;
  Config s = c.Stripped();
  EXPECT_EQ(s.PrivateKey, "");
  EXPECT_EQ(s.Peers[0].PresharedKey, "");
  EXPECT_EQ(s.Peers[0].PublicKey, kBobPub);
  // The source must be unchanged: the private key and the preshared key are still needed for
  // rendering after a stripped copy has been shown.
  EXPECT_EQ(c.PrivateKey, kAlicePriv);
  EXPECT_EQ(c.Peers[0].PresharedKey, kPSK);
}

// Turns findings into "field: reason" texts, so that a case can list what it expects as plain
// strings.
vector<string> Texts(const vector<Problem>& ps) {
  vector<string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// Each case makes one edit to a fresh Server and lists all the findings it must cause, in order.
// An extra finding fails the case just as a missing one does.
TEST(Validate, Findings) {
  struct Case {
    string name;
    // A plain function pointer is enough, because the lambdas capture nothing; the key constants
    // they use live at namespace scope.
    void (*edit)(Config&);
    vector<string> want;
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, {}},
      {"interface", [](Config& c) { c.Interface = "wg0:1"; }, {"interface: must be an interface name"}},
      {"no key", [](Config& c) { c.PrivateKey = ""; }, {"private_key: is required -- generate one"}},
      {"bad keys",
       [](Config& c) {
         // Two faults at once show that Validate goes on after the first finding and reports the
         // private key before the public one.
         c.PrivateKey = "x";
         c.PublicKey = "y";
       },
       {"private_key: is not a WireGuard key", "public_key: is not a WireGuard key"}},
      {"no address", [](Config& c) { c.Addresses.clear(); },
       {"addresses: the tunnel needs at least one address on this machine"}},
      {"address", [](Config& c) { c.Addresses = {"10.9.0.1/24", "10.9.0.1", "fe80::1%wg0/64"}; },
       {"addresses[1]: must be an address with a prefix, like 10.9.0.1/24",
        "addresses[2]: must be an address with a prefix, like 10.9.0.1/24"}},
      {"mtu low", [](Config& c) { c.MTU = 575; }, {"mtu: is not a plausible MTU"}},
      {"mtu high", [](Config& c) { c.MTU = 9001; }, {"mtu: is not a plausible MTU"}},
      {"mtu bounds", [](Config& c) { c.MTU = 576; }, {}},
      {"mtu top", [](Config& c) { c.MTU = 9000; }, {}},
      {"port", [](Config& c) { c.ListenPort = 65536; },
       {"listen_port: must be a port, or left out if this machine dials out"}},
      {"port top", [](Config& c) { c.ListenPort = 65535; }, {}},
      {"dns", [](Config& c) { c.DNS = "10.9.0.1\nPostUp = reboot"; }, {"dns: must be an IP address"}},
      {"peer name", [](Config& c) { c.Peers[0].Name = "a\nPostUp = reboot"; }, {"peers[0].name: must be on one line"}},
      {"peer name long", [](Config& c) { c.Peers[0].Name = string(65, 'a'); }, {"peers[0].name: must be on one line"}},
      {"peer keys",
       [](Config& c) {
         // An empty public key is a fault, while an empty preshared key would pass, so the latter
         // is set to a text that is too short.
         c.Peers[0].PublicKey = "";
         c.Peers[0].PresharedKey = "short";
       },
       {"peers[0].public_key: is not a WireGuard key", "peers[0].preshared_key: is not a WireGuard key"}},
      {"own key", [](Config& c) { c.Peers[0].PublicKey = kAlicePub; },
       {"peers[0].public_key: this is this machine's own key, not the peer's"}},
      {"same key twice",
       [](Config& c) { c.Peers.push_back(Peer{"laptop", kBobPub, {"10.9.0.3/32"}, "", 0, ""}); },
       {"peers[1].public_key: another peer already uses this key"}},
      {"no allowed", [](Config& c) { c.Peers[0].AllowedIPs.clear(); },
       {"peers[0].allowed_ips: a peer with no allowed addresses can send nothing"}},
      {"allowed",
       [](Config& c) { c.Peers[0].AllowedIPs = {"10.9.0.2", "10.9.0.2/32", "10.9.0.2/32", "10.9.0.0/24"}; },
       {"peers[0].allowed_ips[0]: must be a network with a prefix, like 10.9.0.2/32",
        "peers[0].allowed_ips[2]: peer phone already has 10.9.0.2/32"}},
      {"allowed across peers",
       [](Config& c) {
         // This peer has no name. The map remembers the last peer to list an entry, so the next
         // finding names this one and not "phone", which leaves two blanks in "peer  already has".
         c.Peers.push_back(Peer{"", kPSK, {"10.9.0.2/32"}, "", 0, ""});
         // The third peer needs a well-formed key that no other peer holds, or a public_key
         // finding would join the expected ones. Deriving one spares another constant.
         c.Peers.push_back(Peer{"tablet", PublicKeyOf(kPSK).value(), {"10.9.0.2/32"}, "", 0, ""});
       },
       {"peers[1].allowed_ips[0]: peer phone already has 10.9.0.2/32",
        "peers[2].allowed_ips[0]: peer  already has 10.9.0.2/32"}},
      {"endpoint ok", [](Config& c) { c.Peers[0].Endpoint = "[2001:db8::1]:51820"; }, {}},
      {"endpoint name ok", [](Config& c) { c.Peers[0].Endpoint = "vpn.example.org:51820"; }, {}},
      {"endpoint no host", [](Config& c) { c.Peers[0].Endpoint = ":51820"; }, {"peers[0].endpoint: must be host:port"}},
      {"endpoint no port", [](Config& c) { c.Peers[0].Endpoint = "vpn.example.org"; },
       {"peers[0].endpoint: must be host:port"}},
      {"endpoint port 0", [](Config& c) { c.Peers[0].Endpoint = "vpn.example.org:0"; },
       {"peers[0].endpoint: the port is not a port"}},
      {"endpoint service", [](Config& c) { c.Peers[0].Endpoint = "vpn.example.org:wireguard"; },
       {"peers[0].endpoint: the port is not a port"}},
      {"endpoint line feed", [](Config& c) { c.Peers[0].Endpoint = "a\nPostUp=reboot #:51820"; },
       {"peers[0].endpoint: must be host:port"}},
      {"endpoint blank", [](Config& c) { c.Peers[0].Endpoint = "a b:51820"; },
       {"peers[0].endpoint: must be host:port"}},
      {"endpoint tab", [](Config& c) { c.Peers[0].Endpoint = "vpn.example.org:51820\t"; },
       {"peers[0].endpoint: must be host:port"}},
      {"keepalive", [](Config& c) { c.Peers[0].Keepalive = 65536; }, {"peers[0].keepalive: must be a number of seconds"}},
      {"keepalive negative", [](Config& c) { c.Peers[0].Keepalive = -1; },
       {"peers[0].keepalive: must be a number of seconds"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit leaks into the next one.
    Config cfg = Server();
    c.edit(cfg);
    EXPECT_EQ(Texts(cfg.Validate()), c.want) << c.name;
  }
}

// The full text expected from Full at kNow. The first peer has no keepalive or endpoint line
// because those are unset, and the second has no name comment above it because its name is empty.
const char kRendered[] =
    "# generated by the zevra, version 1, 2026-05-01T08:30:00Z\n"
    "#\n"
    "# Written by the zevra. Edits here are replaced the next time it\n"
    "# writes this file -- change the settings in the zevra instead.\n"
    "#\n"
    "# This file contains this machine's private key. Anyone who has it\n"
    "# can impersonate this end of the tunnel.\n"
    "\n"
    "[Interface]\n"
    "PrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
    "Address = 10.9.0.1/24, fd09::1/64\n"
    "Table = off\n"
    "ListenPort = 51820\n"
    "MTU = 1420\n"
    "DNS = 10.9.0.1\n"
    "\n"
    "# phone\n"
    "[Peer]\n"
    "PublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
    "AllowedIPs = 10.9.0.2/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
    "AllowedIPs = 10.9.0.3/32, fd09::3/128\n"
    "PresharedKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
    "Endpoint = 198.51.100.7:51820\n"
    "PersistentKeepalive = 25\n";

// Gives each field of Config, and each field of Peer in at least one of the two peers, a value
// other than its default. The round trips through the file and through JSON rely on this: a field
// left at its default could be lost unnoticed. A new field should be set here as well.
Config Full() {
  Config c = Server();
  c.Addresses.push_back("fd09::1/64");
  c.ZevraRoutes = true;
  c.MTU = 1420;
  c.Peers.push_back(Peer{"", kPSK, {"10.9.0.3/32", "fd09::3/128"}, "198.51.100.7:51820", 25, kPSK});
  return c;
}

TEST(Render, Golden) {
  Config c = Full();
  auto got = c.Render(kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, kRendered);
  EXPECT_EQ(c.Peers[0].Name, "phone");  // the model keeps its order
}

TEST(Render, NoPeersAndErrors) {
  Config c = Server();
  // A configuration without peers may be rendered, although Parse would refuse the resulting file
  // for having no [Peer] section.
  c.Peers.clear();
  c.ListenPort = 0;
  c.DNS = "";
  auto got = c.Render(kNow);
  ASSERT_TRUE(got.ok());
  // Starts at [Interface] to leave out the header with its time. The exact remainder shows that
  // ListenPort, MTU and DNS are absent when unset.
  EXPECT_EQ(got->substr(got->find("[Interface]")),
            "[Interface]\nPrivateKey = " + kAlicePriv + "\nAddress = 10.9.0.1/24\n");
  c.PrivateKey = "";
  // With the missing key this makes two findings, which the message joins with "; " in the order
  // of Validate.
  c.MTU = 1;
  auto bad = c.Render(kNow);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid WireGuard configuration: private_key: is required -- generate one; mtu: is not a plausible MTU");
}

// Parse must take in what Render wrote with nothing unread and nothing noted. If Render gains a
// setting that Parse does not know, this test fails on Unread.
TEST(Parse, RenderedFileReadsBack) {
  Config c = Full();
  Parsed p;
  ASSERT_TRUE(Parse(*c.Render(kNow), &p).ok());
  EXPECT_TRUE(p.Unread.empty());
  EXPECT_TRUE(p.Notes.empty());
  Config want = c;
  // Version, Interface and PublicKey are not settings in the file, and peer names appear only as
  // comments, which Parse skips. They are reset in the expected value, since Parse cannot bring
  // them back.
  want.Version = 0;
  want.Interface = "";
  want.PublicKey = "";
  for (auto& peer : want.Peers) peer.Name = "";
  // Render writes peers ordered by public key, so the expected list is put in the same order
  // before comparing.
  std::stable_sort(want.Peers.begin(), want.Peers.end(),
                   [](const Peer& a, const Peer& b) { return a.PublicKey < b.PublicKey; });
  EXPECT_EQ(p.Config, want);
}

TEST(Parse, Imports) {
  // One file with a mix of good and odd lines; the numbers on the right are those that Unread must
  // report. Adding a line in the middle shifts the expected numbers after it.
  const string text =
      "PrivateKey = " + kAlicePriv + "\n"                     // 1: before any section
      "[Interface]\n"                                         // 2
      "PrivateKey = " + kAlicePriv + " # mine\n"              // 3
      "Address = 10.9.0.5/24 , ,fd09::5/64\n"                 // 4
      "ListenPort =  fifty \n"                                // 5
      "DNS = 1.1.1.1, 9.9.9.9\n"                              // 6
      "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"        // 7
      "Table = OFF\n"                                         // 8
      "PresharedKey = " + kPSK + "\n"                         // 9: wrong section
      "no equals sign\n"                                      // 10
      "; a comment\n"                                         // 11
      "[PEER]\n"                                              // 12
      "PublicKey = " + kBobPub + "\n"                         // 13
      "AllowedIPs = 0.0.0.0/0, ::/0\n"                        // 14
      "Endpoint = vpn.example.org:51820\n"                    // 15
      "PersistentKeepalive = 25\n"                            // 16
      "Something = else\n"                                    // 17
      "[Other]\n"                                             // 18
      "Key = value\n";                                        // 19
  Parsed p;
  // Unusable lines do not make Parse fail: the file has a private key and one peer with a public
  // key, and that is enough.
  ASSERT_TRUE(Parse(text, &p).ok());
  // The trailing "# mine" is cut off, and the copy before the first section is not taken as the
  // key.
  EXPECT_EQ(p.Config.PrivateKey, kAlicePriv);
  EXPECT_EQ(p.Config.Addresses, (vector<string>{"10.9.0.5/24", "fd09::5/64"}));
  // "fifty" is not a number, so the port stays at 0 and the line is reported below.
  EXPECT_EQ(p.Config.ListenPort, 0);
  EXPECT_EQ(p.Config.DNS, "1.1.1.1");
  EXPECT_TRUE(p.Config.ZevraRoutes);
  ASSERT_EQ(p.Config.Peers.size(), 1u);
  EXPECT_EQ(p.Config.Peers[0], (Peer{"", kBobPub, {"0.0.0.0/0", "::/0"}, "vpn.example.org:51820", 25, ""}));
  // Notes come in file order, DNS before PostUp. The setting is quoted in lower case because Parse
  // lowers names before it looks at them.
  EXPECT_EQ(p.Notes, (vector<string>{"only the first resolver (1.1.1.1) was kept; the zevra holds one.",
                                     "\"postup\" runs a shell command and is not carried over."}));
  // Unread lines are shown to the administrator: keys in them stay hidden.
  EXPECT_EQ(p.Unread, (vector<string>{"line 1: PrivateKey = (kept on the zevra)", "line 5: ListenPort =  fifty ",
                                      "line 9: PresharedKey = (kept on the zevra)", "line 10: no equals sign",
                                      "line 17: Something = else", "line 19: Key = value"}));
  for (const auto& u : p.Unread) EXPECT_EQ(u.find(kAlicePriv), string::npos);
  for (const auto& u : p.Unread) EXPECT_EQ(u.find(kPSK), string::npos);
}

// Each value is accepted without a word but leaves the routes to wg-quick; "of" shows that a near
// miss does not count as "off". The error from Parse is ignored, since these short texts have no
// PrivateKey and out is filled anyway.
TEST(Parse, TableValues) {
  for (const char* v : {"auto", "1234", "of"}) {
    Parsed p;
    (void)Parse(string("[Interface]\nTable = ") + v + "\n", &p);
    EXPECT_FALSE(p.Config.ZevraRoutes) << v;
    EXPECT_TRUE(p.Notes.empty());
    EXPECT_TRUE(p.Unread.empty());
  }
}

// Covers the three errors in the order Parse tests them: no private key, no peer, then the first
// peer without a public key. In the third case peers 2 and 3 both lack a key and only peer 2 is
// named.
TEST(Parse, Errors) {
  struct Case {
    string text, err;
    // How many peers must be in the result despite the error, which shows that out is filled
    // before the checks.
    size_t peers;
  };
  // The private key "k" is no valid key, yet Parse gets past it, because the form of keys is left
  // to Validate.
  const Case cases[] = {
      {"[Peer]\nPublicKey = " + kBobPub + "\n", "no PrivateKey: this is not a configuration for this machine", 1},
      {"[Interface]\nPrivateKey = " + kAlicePriv + "\n", "no [Peer] section: there is nothing to connect to", 0},
      {"[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = " + kBobPub + "\n[Peer]\n[Peer]\n", "peer 2 has no PublicKey",
       3},
      {"[Interface]\nPrivateKey = k\n[Peer]\n[Peer]\n", "peer 1 has no PublicKey", 2},
  };
  for (const auto& c : cases) {
    Parsed p;
    Error err = Parse(c.text, &p);
    ASSERT_FALSE(err.ok()) << c.err;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(p.Config.Peers.size(), c.peers);
  }
}

TEST(Redacted, HidesKeyValues) {
  struct Case {
    string in, want;
  };
  // The value is replaced up to the end of the line, blanks and a carriage return included, while
  // the spelling and spacing before it stay as they were. A setting with no value has nothing to
  // hide and is unchanged.
  const Case cases[] = {
      {"PrivateKey = abc", "PrivateKey = (kept on the zevra)"},
      {"  presharedkey\t=\tabc def", "  presharedkey\t=\t(kept on the zevra)"},
      {"PrivateKey=abc\r", "PrivateKey=(kept on the zevra)"},
      {"PublicKey = abc", "PublicKey = abc"},
      {"PrivateKey =", "PrivateKey ="},
      {"PrivateKey = ", "PrivateKey = "},
      {"# PrivateKey = abc", "# PrivateKey = abc"},
      {"[Interface]\nPrivateKey = a\nPublicKey = b\nPresharedKey = c\n",
       "[Interface]\nPrivateKey = (kept on the zevra)\nPublicKey = b\nPresharedKey = (kept on the zevra)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
}

TEST(PeerFile, Golden) {
  Config server = Server();
  EXPECT_EQ(PeerFile(server, kPSK, "10.9.0.2/32", "vpn.example.org:51820", "10.9.0.1"),
            "# Generated by the zevra for one device.\n"
            "# This contains that device's private key and is shown once.\n"
            "\n"
            "[Interface]\n"
            "PrivateKey = " + kPSK + "\n"
            "Address = 10.9.0.2/32\n"
            "DNS = 10.9.0.1\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + kAlicePub + "\n"
            "AllowedIPs = 10.9.0.0/24\n"
            "Endpoint = vpn.example.org:51820\n"
            "PersistentKeepalive = 25\n");
  // An address that does not parse, an empty endpoint and an empty resolver each drop their own
  // line; the rest of the file is still written.
  server.Addresses = {"not-a-prefix"};
  EXPECT_EQ(PeerFile(server, kPSK, "10.9.0.2/32", "", ""),
            "# Generated by the zevra for one device.\n"
            "# This contains that device's private key and is shown once.\n"
            "\n"
            "[Interface]\n"
            "PrivateKey = " + kPSK + "\n"
            "Address = 10.9.0.2/32\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + kAlicePub + "\n"
            "PersistentKeepalive = 25\n");
}


// WireGuard's own tools agree: wg computes the same public keys, and
// wg-quick reads the rendered file (strip only parses and prints it).
TEST(Tools, WgAgrees) {
  string out;
  if (Sh("command -v wg", &out) != 0) GTEST_SKIP() << "wireguard-tools are not installed";
  auto kp = GenerateKey();
  ASSERT_TRUE(kp.ok());
  // A known key and a fresh one both go through wg. Base64 has no quote character, so the single
  // quotes in the shell command hold.
  for (const string& priv : {kAlicePriv, kp->PrivateKey}) {
    ASSERT_EQ(Sh("echo '" + priv + "' | wg pubkey", &out), 0) << out;
    // wg ends its output with a line break, so one is added to the expected key.
    EXPECT_EQ(out, *PublicKeyOf(priv) + "\n");
  }
  ASSERT_EQ(Sh("wg genkey", &out), 0);
  // The line break has to go first, because ValidKey accepts exactly 44 characters.
  string theirs = out.substr(0, out.size() - 1);
  EXPECT_TRUE(ValidKey(theirs));
  ASSERT_EQ(Sh("echo '" + theirs + "' | wg pubkey", &out), 0);
  EXPECT_EQ(out, *PublicKeyOf(theirs) + "\n");
}

TEST(Tools, WgQuickStripReadsTheFile) {
  string out;
  if (Sh("command -v wg-quick && command -v bash", &out) != 0) GTEST_SKIP() << "wg-quick is not installed";
  // wg-quick re-runs itself through sudo when it is not root.
  if (geteuid() != 0) GTEST_SKIP() << "wg-quick wants root even to strip a file";
  testsupport::TempDir dir("wgconf-strip");
  ASSERT_FALSE(dir.Path().empty());
  // wg-quick takes a path only if the file is named after an interface and ends in .conf.
  const string path = dir.File("wg0.conf");
  {
    // The inner block closes the stream, so the text is on disk before wg-quick opens the file.
    std::ofstream f(path);
    f << *Full().Render(kNow);
  }
  // wg-quick warns about a configuration that other users can read, and the test below wants no
  // warning in the output.
  chmod(path.c_str(), 0600);
  ASSERT_EQ(Sh("wg-quick strip " + path, &out), 0) << out;
  EXPECT_EQ(out.find("Warning"), string::npos) << out;
  // Address is a setting of wg-quick itself, which strip takes out, leaving what wg understands.
  // Its absence shows that wg-quick recognised the line.
  EXPECT_EQ(out.find("Address"), string::npos) << out;
  EXPECT_NE(out.find("[Peer]\nPublicKey = " + kBobPub + "\nAllowedIPs = 10.9.0.2/32\n"), string::npos) << out;
  EXPECT_NE(out.find("Endpoint = 198.51.100.7:51820\n"), string::npos) << out;
}

// Pins the stored form: field order, names and which fields are left out. mtu, endpoint, keepalive
// and preshared_key are unset in Server and do not appear, while zevra_routes is written although
// it is false.
TEST(JSON, StoredForm) {
  Config c = Server();
  EXPECT_EQ(*base::json::Marshal(c),
            "{\"version\":1,\"interface\":\"wg0\",\"private_key\":\"" + kAlicePriv + "\",\"public_key\":\"" +
                kAlicePub +
                "\",\"addresses\":[\"10.9.0.1/24\"],\"zevra_routes\":false,\"listen_port\":51820,"
                "\"dns\":\"10.9.0.1\",\"peers\":[{\"name\":\"phone\",\"public_key\":\"" + kBobPub +
                "\",\"allowed_ips\":[\"10.9.0.2/32\"]}]}");
  // What is shown carries no secret.
  Config full = Full();
  auto shown = base::json::Marshal(full.Stripped());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->find(kAlicePriv), string::npos);
  // Looks for the field name and not the value: a cleared preshared key must leave no trace of the
  // field.
  EXPECT_EQ(shown->find("preshared_key"), string::npos);
  auto back = base::json::Decode<Config>(*base::json::Marshal(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The defaulted comparison covers every field, keys included, so one forgotten in JsonFields
  // would come back at its default and fail here.
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace zevra::wgconf
