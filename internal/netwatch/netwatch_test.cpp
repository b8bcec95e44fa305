/*
 * Hand-built netlink message bodies are folded into a State through Apply, and the changes that
 * come back are compared, mostly as lines of JSON. Message types are given by number: 16 and 17
 * add and remove a link, 20 and 21 an address, 24 and 25 a route, 28 and 29 a neighbour. Each test
 * starts from an empty picture, and its steps build on one another, so moving or dropping one
 * alters what later steps should report. SplitMessages, Diff and diffMACs are checked directly,
 * and no socket is opened.
 */
#include "internal/netwatch/netwatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/base/json/json.h"

namespace zevra::netwatch {
namespace {

// Builders of the message bodies the kernel sends, byte for byte.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The bytes are copied in host order, which is how netlink carries its header and attribute
// fields, so nothing is swapped.
std::string le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

std::string attr(uint16_t type, const std::string& value) {
  // The length counts the four header bytes and the value but not the padding: a 6-byte hardware
  // address gives 10, and the next line then fills the attribute up to 12 bytes.
  std::string a = le16(static_cast<uint16_t>(4 + value.size())) + le16(type) + value;
  a.resize((a.size() + 3) & ~size_t{3}, '\0');
  return a;
}
// Gives 4 bytes for IPv4 and 16 for IPv6. In a neighBody that length is the only sign of the
// family, since the family byte there stays zero.
std::string ip(const char* text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text, b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  return std::string(reinterpret_cast<char*>(b), 16);
}
std::string mac(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// Administratively up, and lower layer up. The link test expects "up" only when both are set.
constexpr uint32_t kUp = 0x1, kLowerUp = 0x10000;

// The fixed header is 16 bytes: family at 0, index at 4, flags at 8. An empty name leaves the
// attribute out altogether, which lets the tests check that a name already held is used.
std::string linkBody(int32_t idx, uint32_t flags, const std::string& name, uint8_t family = 0) {
  std::string b(16, '\0');
  b[0] = static_cast<char>(family);
  std::memcpy(&b[4], &idx, 4);
  std::memcpy(&b[8], &flags, 4);
  // The name is sent with its terminating NUL, so "eth0" is a 5-byte value with an attribute
  // length of 9, padded to 12.
  if (!name.empty()) b += attr(3, name + '\0');
  return b;
}
// With both addresses empty only the 8-byte header remains, a base to which the attribute walk
// test appends its own malformed bytes.
std::string addrBody(uint8_t family, uint8_t prefix, int32_t idx, const std::string& local, const std::string& address = "") {
  std::string b(8, '\0');
  b[0] = static_cast<char>(family);
  b[1] = static_cast<char>(prefix);
  std::memcpy(&b[4], &idx, 4);
  if (!address.empty()) b += attr(1, ip(address.c_str()));
  if (!local.empty()) b += attr(2, ip(local.c_str()));
  return b;
}
// The defaults describe an IPv4 unicast default route in the main table, so a test changes only
// the fields it is about.
struct route {
  uint8_t family = 2, dst_len = 0, table = 254, type = 1;
  bool dst = false;
  int32_t oif = 3;
  std::string gw = "192.0.2.1";
  uint32_t metric = 0;
  uint32_t table_attr = 0;  // RTA_TABLE when set
};
std::string routeBody(const route& r) {
  std::string b(12, '\0');
  b[0] = static_cast<char>(r.family);
  b[1] = static_cast<char>(r.dst_len);
  b[4] = static_cast<char>(r.table);
  b[7] = static_cast<char>(r.type);
  // The destination length is left as it is, so with_dst is turned away for the attribute's
  // presence alone.
  if (r.dst) b += attr(1, ip("10.0.0.0"));
  b += attr(4, le32(static_cast<uint32_t>(r.oif)));
  if (!r.gw.empty()) b += attr(5, ip(r.gw.c_str()));
  if (r.metric != 0) b += attr(6, le32(r.metric));
  if (r.table_attr != 0) b += attr(15, le32(r.table_attr));
  return b;
}
std::string neighBody(int32_t idx, uint16_t state, const std::string& dst, const std::string& ll) {
  std::string b(12, '\0');
  std::memcpy(&b[4], &idx, 4);
  std::memcpy(&b[8], &state, 2);
  if (!dst.empty()) b += attr(1, ip(dst.c_str()));
  if (!ll.empty()) b += attr(2, ll);
  return b;
}

// Keeps the bodies alive for the messages that point into them.
struct Feed {
  State s;
  std::vector<std::string> bodies;
  std::vector<Change> apply(uint16_t type, std::string body) {
    bodies.push_back(std::move(body));
    Message m;
    m.type = type;
    // The view is taken after the push because moving a short string relocates its characters. A
    // later push may move earlier bodies too, so a view is good only until the next call, and
    // Apply has returned by then.
    m.data = bodies.back();
    return s.Apply(m, true);
  }
};

// Fields that are false, zero or empty do not appear in the JSON, so a missing "up" means down and
// a missing "added" means removed.
std::string js(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    auto t = base::json::Marshal(c);
    out += (t.ok() ? *t : "?") + "\n";
  }
  return out;
}

TEST(Apply, Links) {
  Feed f;
  EXPECT_EQ(js(f.apply(16, linkBody(3, kUp | kLowerUp, "eth0"))), R"({"kind":"link","iface":"eth0","up":true,"new":true})" "\n");
  // A rename or MTU change is silent; the name is kept all the same.
  EXPECT_TRUE(f.apply(16, linkBody(3, kUp | kLowerUp, "lan0")).empty());
  EXPECT_EQ(f.s.name(3), "lan0");
  // Cable out: up administratively, the lower layer down.
  EXPECT_EQ(js(f.apply(16, linkBody(3, kUp, ""))), R"({"kind":"link","iface":"lan0"})" "\n");
  // A bridge port's notification is not the link's.
  EXPECT_TRUE(f.apply(16, linkBody(3, kUp | kLowerUp, "lan0", 7)).empty());
  // One byte short of the 16-byte link header.
  EXPECT_TRUE(f.apply(16, std::string(15, '\0')).empty());
  // The body carries no name, so the reported one has to come from the state.
  EXPECT_EQ(js(f.apply(17, linkBody(3, 0, ""))), R"({"kind":"link","iface":"lan0","gone":true})" "\n");
  EXPECT_TRUE(f.apply(17, linkBody(3, 0, "")).empty());
  EXPECT_EQ(f.s.name(3), "if3");
}

TEST(Apply, Addresses) {
  Feed f;
  f.apply(16, linkBody(2, kUp | kLowerUp, "eth0"));
  EXPECT_EQ(js(f.apply(20, addrBody(2, 24, 2, "192.168.1.5", "192.168.1.5"))),
            R"({"kind":"address","iface":"eth0","family":2,"addr":"192.168.1.5","prefix":24,"added":true})" "\n");
  EXPECT_TRUE(f.apply(20, addrBody(2, 24, 2, "192.168.1.5")).empty());
  // IFA_LOCAL wins over IFA_ADDRESS (the peer on a point-to-point link).
  EXPECT_EQ(f.apply(20, addrBody(2, 32, 9, "10.0.0.1", "10.0.0.2"))[0].Addr, "10.0.0.1");
  // Index 9 was never announced as a link, hence "if9". The removal matches although it lacks the
  // peer address that the addition carried.
  EXPECT_EQ(f.apply(21, addrBody(2, 32, 9, "10.0.0.1"))[0].Iface, "if9");
  EXPECT_EQ(js(f.apply(20, addrBody(10, 64, 2, "", "fe80::1"))),
            R"({"kind":"address","iface":"eth0","family":10,"addr":"fe80::1","prefix":64,"added":true})" "\n");
  EXPECT_TRUE(f.apply(20, addrBody(2, 24, 2, "")).empty());
  // The prefix is part of the key: /16 does not match the stored /24, which is still there for the
  // next removal.
  EXPECT_TRUE(f.apply(21, addrBody(2, 16, 2, "192.168.1.5")).empty());
  auto gone = f.apply(21, addrBody(2, 24, 2, "192.168.1.5"));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_FALSE(gone[0].Added);
}

TEST(Apply, DefaultRoutes) {
  Feed f;
  f.apply(16, linkBody(3, kUp | kLowerUp, "wan0"));
  auto first = f.apply(24, routeBody(route{}));
  EXPECT_EQ(js(first), R"({"kind":"route","iface":"wan0","family":2,"addr":"192.0.2.1","added":true,"remaining":1})" "\n");
  EXPECT_TRUE(f.apply(24, routeBody(route{})).empty());
  // The same route with another metric is another entry.
  route second;
  second.metric = 100;
  // The key includes the metric, so both routes through the same gateway are held and the count is
  // 2.
  EXPECT_EQ(f.apply(24, routeBody(second))[0].Remaining, 2);
  // Routes that are not the main table's unicast defaults.
  route other_table;
  other_table.table = 100;
  route table_attr;
  table_attr.table_attr = 1000;
  route with_dst;
  with_dst.dst = true;
  route dst_len;
  dst_len.dst_len = 8;
  route blackhole;
  blackhole.type = 6;
  for (const route& r : {other_table, table_attr, with_dst, dst_len, blackhole}) {
    EXPECT_TRUE(f.apply(24, routeBody(r)).empty());
  }
  // RTA_TABLE replaces the byte: 254 in the attribute counts as main.
  route main_attr;
  main_attr.table = 252;
  main_attr.table_attr = 254;
  main_attr.gw = "192.0.2.9";
  EXPECT_EQ(f.apply(24, routeBody(main_attr))[0].Remaining, 3);
  EXPECT_EQ(f.apply(25, routeBody(main_attr))[0].Remaining, 2);
  EXPECT_EQ(f.apply(25, routeBody(second))[0].Remaining, 1);
  auto last = f.apply(25, routeBody(route{}));
  // The last IPv4 default is gone, so remaining is 0 and drops out of the JSON along with added.
  EXPECT_EQ(js(last), R"({"kind":"route","iface":"wan0","family":2,"addr":"192.0.2.1"})" "\n");
  route v6;
  v6.family = 10;
  v6.gw = "fe80::1";
  EXPECT_EQ(f.apply(24, routeBody(v6))[0].Remaining, 1);
}

TEST(Apply, NeighboursCountOncePerMAC) {
  Feed f;
  f.apply(16, linkBody(2, kUp | kLowerUp, "lan0"));
  const std::string a = mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  const uint16_t kReachable = 0x02, kStale = 0x04;
  EXPECT_EQ(js(f.apply(28, neighBody(2, kReachable, "192.168.1.7", a))),
            R"({"kind":"neighbour","iface":"lan0","added":true,"mac":"02:11:22:33:44:55"})" "\n");
  // A second address of the same device says nothing.
  EXPECT_TRUE(f.apply(28, neighBody(2, kStale, "fe80::7", a)).empty());
  // The MAC was held by two keys; removing one takes its count from 2 to 1, so the device is still
  // present and nothing is reported.
  EXPECT_TRUE(f.apply(29, neighBody(2, kStale, "fe80::7", a)).empty());
  // Not present: failed, incomplete, noarp, state 0, multicast, zero.
  struct Case {
    uint16_t state;
    std::string ll;
  } absent[] = {
      {0x20, mac({0x02, 1, 1, 1, 1, 1})}, {0x01, mac({0x02, 1, 1, 1, 1, 2})}, {0x40, mac({0x02, 1, 1, 1, 1, 3})},
      {0, mac({0x02, 1, 1, 1, 1, 4})},    {kReachable, mac({0x01, 0, 0x5e, 0, 0, 1})},
      {kReachable, mac({0, 0, 0, 0, 0, 0})}, {kReachable, mac({1, 2, 3})},
  };
  for (const Case& c : absent) EXPECT_TRUE(f.apply(28, neighBody(2, c.state, "192.168.1.9", c.ll)).empty());
  EXPECT_TRUE(f.apply(28, neighBody(2, kReachable, "", a)).empty());
  // An address taken over by another device: the first leaves, the
  // second joins; the first is back once another address shows it.
  const std::string b = mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x66});
  EXPECT_EQ(js(f.apply(28, neighBody(2, kReachable, "192.168.1.7", b))),
            R"({"kind":"neighbour","iface":"lan0","mac":"02:11:22:33:44:55"})" "\n"
            R"({"kind":"neighbour","iface":"lan0","added":true,"mac":"02:11:22:33:44:66"})" "\n");
  EXPECT_EQ(f.apply(28, neighBody(2, kReachable, "192.168.1.8", a)).size(), 1u);
  // The address .7 passes from b back to a. b loses its only key and leaves, while a is already
  // present through .8, so no join is reported.
  EXPECT_EQ(js(f.apply(28, neighBody(2, kReachable, "192.168.1.7", a))),
            R"({"kind":"neighbour","iface":"lan0","mac":"02:11:22:33:44:66"})" "\n");
  // Now a is held by .7 alone, its count having gone from 2 to 1.
  EXPECT_TRUE(f.apply(29, neighBody(2, 0, "192.168.1.8", a)).empty());
  // A stored key turning FAILED removes it.
  auto gone = f.apply(28, neighBody(2, 0x20, "192.168.1.7", a));
  EXPECT_EQ(js(gone), R"({"kind":"neighbour","iface":"lan0","mac":"02:11:22:33:44:55"})" "\n");
}

TEST(Apply, AttributeWalkStopsAtBadLengths) {
  Feed f;
  f.apply(16, linkBody(1, kUp | kLowerUp, "lo"));
  // A zero length ends the walk before the address.
  std::string body = addrBody(2, 8, 1, "");
  // A valid address follows the zero length, so a walk that skipped the bad attribute instead of
  // stopping would report it.
  std::string stop = body + le16(0) + le16(5) + attr(2, ip("127.0.0.1"));
  EXPECT_TRUE(f.apply(20, stop).empty());
  // A length beyond the message ends it too.
  std::string beyond = body + le16(200) + le16(2) + ip("127.0.0.2");
  // The attribute claims 200 bytes where only 8 are left, its header included.
  EXPECT_TRUE(f.apply(20, beyond).empty());
  // The last attribute counts even when its padding is missing.
  std::string unpadded = body + le16(4 + 4) + le16(2) + ip("127.0.0.3");
  EXPECT_EQ(f.apply(20, unpadded).size(), 1u);
  // Flag bits on the type are dropped.
  std::string nested = body + le16(8) + le16(2 | 0x8000) + ip("127.0.0.4");
  // 0x8002 must be read as type 2. at(0) throws on an empty list, so a missed attribute fails the
  // test cleanly.
  EXPECT_EQ(f.apply(20, nested).at(0).Addr, "127.0.0.4");
  // A wrong-sized address is not taken.
  EXPECT_TRUE(f.apply(20, body + attr(2, "abc")).empty());
}

TEST(Apply, ReportFalseStillFolds) {
  State s;
  std::string body = linkBody(4, kUp | kLowerUp, "eth1");
  Message m;
  m.type = 16;
  // Built without Feed, which asks for a report on every call; body must outlive the view.
  m.data = body;
  EXPECT_TRUE(s.Apply(m, false).empty());
  EXPECT_EQ(s.name(4), "eth1");
}

TEST(Split, Datagrams) {
  auto msg = [](uint16_t type, const std::string& body) {
    // The length covers the 16-byte header and the body without padding: "abcde" gives 21, and the
    // message is then padded to 24, where the next one begins.
    std::string m = le32(static_cast<uint32_t>(16 + body.size())) + le16(type) + le16(0) + le32(7) + le32(0) + body;
    m.resize((m.size() + 3) & ~size_t{3}, '\0');
    return m;
  };
  std::vector<Message> out;
  // The messages are views into the datagram, which must outlive them.
  const std::string datagram = msg(16, "abcde") + msg(20, "xyz");
  ASSERT_TRUE(SplitMessages(datagram, &out));
  ASSERT_EQ(out.size(), 2u);
  // Five bytes, not eight: the padding is not part of the data.
  EXPECT_EQ(out[0].data, "abcde");
  EXPECT_EQ(out[1].type, 20);
  EXPECT_EQ(out[1].seq, 7u);
  std::string bad = msg(16, "abcd");
  // Changes the stated length from 20 to 100, far beyond the end of the datagram.
  bad[0] = 100;
  EXPECT_FALSE(SplitMessages(bad, &out));
  EXPECT_FALSE(SplitMessages(std::string(8, '\0'), &out));
}

TEST(Diff, GroupsInOrderNeighboursWithoutIface) {
  Feed old_f, now_f;
  old_f.apply(16, linkBody(1, kUp | kLowerUp, "a"));
  old_f.apply(16, linkBody(2, kUp | kLowerUp, "b"));
  old_f.apply(20, addrBody(2, 24, 1, "10.0.0.1"));
  // The route leaves by interface 3, for which neither picture has a link, so it is reported on
  // "if3".
  old_f.apply(24, routeBody(route{}));
  old_f.apply(28, neighBody(1, 2, "10.0.0.5", mac({2, 0, 0, 0, 0, 5})));
  now_f.apply(16, linkBody(1, kUp, "a"));
  now_f.apply(20, addrBody(2, 24, 1, "10.0.0.2"));
  now_f.apply(28, neighBody(1, 2, "10.0.0.6", mac({2, 0, 0, 0, 0, 6})));
  // Links come first, then addresses, routes and neighbours. The added address precedes the
  // removed one, whereas neighbours are sorted by MAC whether they join or leave.
  EXPECT_EQ(js(Diff(old_f.s, now_f.s)),
            R"({"kind":"link","iface":"a"})" "\n"
            R"({"kind":"link","iface":"b","gone":true})" "\n"
            R"({"kind":"address","iface":"a","family":2,"addr":"10.0.0.2","prefix":24,"added":true})" "\n"
            R"({"kind":"address","iface":"a","family":2,"addr":"10.0.0.1","prefix":24})" "\n"
            R"({"kind":"route","iface":"if3","family":2,"addr":"192.0.2.1"})" "\n"
            R"({"kind":"neighbour","mac":"02:00:00:00:00:05"})" "\n"
            R"({"kind":"neighbour","added":true,"mac":"02:00:00:00:00:06"})" "\n");
  // "c" is in both sets and is left out; the rest come out in one sorted run, not as removals
  // followed by additions.
  EXPECT_EQ(js(diffMACs({"b", "c"}, {"a", "c", "d"})),
            R"({"kind":"neighbour","added":true,"mac":"a"})" "\n"
            R"({"kind":"neighbour","mac":"b"})" "\n"
            R"({"kind":"neighbour","added":true,"mac":"d"})" "\n");
}

}  // namespace
}  // namespace zevra::netwatch
