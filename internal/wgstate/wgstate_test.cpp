/*
 * Checks how dump text becomes an Interface, when a peer counts as connected, and what JSON comes
 * out. The dumps are fixed strings, and the tests pass in the current time except in one call that
 * uses the system clock. The first test reads kDump; the others build small dumps around the rule
 * they check.
 */
#include "internal/wgstate/wgstate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::wgstate {
namespace {

using base::time::DateUTC;
using base::time::kMinute;
using base::time::kSecond;
using testing::ElementsAre;
using testing::IsEmpty;

// `wg show wg0 dump`: the interface line, then one line per peer.
const char kDump[] =
    "QNWWmq9yq7hmqf1/qkdHdXeRYk4uWRKk5Ta3yJ3vFWk=\tyAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\t51820\toff\n"
    "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\t(none)\t203.0.113.7:41414\t10.9.0.2/32,fd00::2/128\t"
    "1767225600\t123456\t654321\t25\n"
    "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\tFpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\t"
    "(none)\t(none)\t0\t0\t0\toff\n"
    "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\t(none)\t[fd00::9]:51820\t10.9.0.4/32, ,10.9.1.0/24\t"
    "1767225000\t9223372036854775807\t99999999999999999999\tabc\n";

// The three peers cover a full line, one whose optional fields hold placeholders, and one with odd
// or out-of-range values.
TEST(ParseDump, InterfaceAndPeers) {
  Interface got = ParseDump("wg0", kDump);
  EXPECT_EQ(got.Name, "wg0");
  EXPECT_EQ(got.PublicKey, "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  EXPECT_EQ(got.ListenPort, 51820);
  ASSERT_EQ(got.Peers.size(), 3u);

  const Peer& a = got.Peers[0];
  EXPECT_EQ(a.PublicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  EXPECT_FALSE(a.HasPresharedKey);
  EXPECT_EQ(a.Endpoint, "203.0.113.7:41414");
  EXPECT_THAT(a.AllowedIPs, ElementsAre("10.9.0.2/32", "fd00::2/128"));
  // 1767225600 seconds after the start of 1970 is midnight UTC on the first day of 2026.
  EXPECT_EQ(a.LastHandshake, DateUTC(2026, 1, 1));
  EXPECT_EQ(a.LastHandshake.FormatRFC3339(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(a.RxBytes, 123456);
  EXPECT_EQ(a.TxBytes, 654321);
  EXPECT_EQ(a.Keepalive, 25);

  const Peer& b = got.Peers[1];
  // The second field holds a key here, and just the fact that there is one is kept.
  EXPECT_TRUE(b.HasPresharedKey);
  EXPECT_EQ(b.Endpoint, "");
  EXPECT_THAT(b.AllowedIPs, IsEmpty());
  // A handshake of 0 must leave the zero time, not the start of 1970.
  EXPECT_TRUE(b.LastHandshake.IsZero());
  EXPECT_EQ(b.Keepalive, 0);

  const Peer& c = got.Peers[2];
  EXPECT_EQ(c.Endpoint, "[fd00::9]:51820");
  // The item holding a single space is trimmed to nothing and dropped.
  EXPECT_THAT(c.AllowedIPs, ElementsAre("10.9.0.4/32", "10.9.1.0/24"));
  EXPECT_EQ(c.RxBytes, INT64_MAX);
  EXPECT_EQ(c.TxBytes, 0) << "a count that does not fit reads as 0";
  EXPECT_EQ(c.Keepalive, 0);
}

TEST(ParseDump, LinesAreToldApartByTheirFieldCount) {
  // The same lines in another order, between lines of other shapes.
  std::string dump =
      "\n\n"
      "a\tb\tc\td\te\n"  // five fields: ignored
      "PEER=\t(none)\t(none)\t(none)\t0\t1\t2\toff\n"
      "just some words\n"
      "PRIV=\t(none)\tnot-a-port\toff\n"
      "   \n";
  Interface got = ParseDump("wg1", dump);
  // The four-field line is taken although it comes after the peer; its (none) key reads as empty
  // and its port, which is not a number, as 0.
  EXPECT_EQ(got.PublicKey, "");
  EXPECT_EQ(got.ListenPort, 0);
  ASSERT_EQ(got.Peers.size(), 1u);
  EXPECT_EQ(got.Peers[0].PublicKey, "PEER=");
  EXPECT_EQ(got.Peers[0].RxBytes, 1);
  EXPECT_EQ(got.Peers[0].TxBytes, 2);
}

// What an empty dump gives: the name, no key, port 0 and no peers.
Interface Bare(const std::string& name) {
  Interface i;
  i.Name = name;
  return i;
}

TEST(ParseDump, NothingToRead) {
  // Blank lines trim away to nothing, and the error message is a single field, so neither sets
  // anything.
  for (const char* dump : {"", "\n \n\t\n", "Unable to access interface: No such device\n"}) {
    Interface got = ParseDump("wg0", dump);
    EXPECT_EQ(got, Bare("wg0")) << dump;
  }
  // `wg show all dump` puts the interface's name before every line, so no
  // line has the field count of one interface's dump.
  Interface all = ParseDump("wg0",
                            "wg0\tPRIV=\tPUB=\t51820\toff\n"
                            "wg0\tPEER=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
  // With the name in front the lines have five and nine fields instead of four and eight.
  EXPECT_EQ(all, Bare("wg0"));
}

// The keys are not in sorted order, so sorting them on the way would show.
TEST(ParseDump, PeersKeepDumpOrder) {
  std::string dump;
  for (const char* key : {"c=", "a=", "b="}) {
    dump += std::string(key) + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n";
  }
  Interface got = ParseDump("wg0", dump);
  ASSERT_EQ(got.Peers.size(), 3u);
  EXPECT_EQ(got.Peers[0].PublicKey, "c=");
  EXPECT_EQ(got.Peers[1].PublicKey, "a=");
  EXPECT_EQ(got.Peers[2].PublicKey, "b=");
}

TEST(ConnectedWithin, StrictlyLessThanTheDuration) {
  Peer p;
  p.LastHandshake = DateUTC(2026, 1, 1, 12, 0, 0);
  const auto three = 3 * kMinute;
  // The bound is exclusive: with a limit of 3 minutes, 2 min 59 s after the handshake still counts
  // and exactly 3 minutes does not.
  EXPECT_TRUE(p.ConnectedWithin(three, p.LastHandshake.Add(3 * kMinute - kSecond)));
  EXPECT_FALSE(p.ConnectedWithin(three, p.LastHandshake.Add(3 * kMinute)));
  EXPECT_TRUE(p.ConnectedWithin(three, p.LastHandshake));
  // A default peer has the zero time and is not connected, whether the time is given or read from
  // the system clock.
  EXPECT_FALSE(Peer{}.ConnectedWithin(three, DateUTC(2026, 1, 1)));
  EXPECT_FALSE(Peer{}.ConnectedWithin(three));
}

// Pins the exact text, member order included. PRIV= and PSK= from the dump do not appear in it.
// Peer B loses endpoint and keepalive, which are empty and 0, but keeps an empty allowed_ips and
// the zero time, written as year 1.
TEST(JSON, WhatTheVPNModuleReads) {
  Interface got = ParseDump("wg0",
                            "PRIV=\tPUB=\t51820\toff\n"
                            "A=\t(none)\t203.0.113.7:41414\t10.9.0.2/32,fd00::2/128\t1767225600\t1\t2\t25\n"
                            "B=\tPSK=\t(none)\t(none)\t0\t0\t0\toff\n");
  EXPECT_EQ(base::json::Marshal(got).value(),
            R"({"name":"wg0","public_key":"PUB=","listen_port":51820,"peers":[)"
            R"({"public_key":"A=","has_preshared_key":false,"endpoint":"203.0.113.7:41414",)"
            R"("allowed_ips":["10.9.0.2/32","fd00::2/128"],"last_handshake":"2026-01-01T00:00:00Z",)"
            R"("rx_bytes":1,"tx_bytes":2,"keepalive":25},)"
            R"({"public_key":"B=","has_preshared_key":true,"allowed_ips":[],)"
            R"("last_handshake":"0001-01-01T00:00:00Z","rx_bytes":0,"tx_bytes":0}]})");
  EXPECT_EQ(base::json::Marshal(ParseDump("wg0", "")).value(),
            R"({"name":"wg0","public_key":"","listen_port":0,"peers":[]})");

  // Reading the text back gives an equal value, since members left out keep their defaults of
  // empty and 0.
  auto back = base::json::Decode<Interface>(base::json::Marshal(got).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, got);
}

}  // namespace
}  // namespace zevra::wgstate
