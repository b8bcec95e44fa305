/*
 * Covers the tunnel card as whole JSON text, then the steps from peers to ages to active set to
 * messages. Times are measured against one fixed moment, so the ages come out exact. The cases sit
 * on the edges of the rules: handshakes just inside and just outside the limits, in the future,
 * unreadable, absent or never made.
 */
#include "internal/homecards/vpn.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::homecards {
namespace {

namespace json = base::json;
using base::time::kSecond;

json::Value parse(const std::string& text) { return json::Parse(text).value(); }

const base::time::Time kNow = base::time::Unix(1767225600).UTC();  // 2026-01-01T00:00:00Z

// Takes both documents as JSON text, so a case can pass "null" for a model or state that is not
// there.
std::string card(const std::string& model, const std::string& state, const std::string& problem = "") {
  return json::Marshal(VPN(parse(model), parse(state), problem, kNow)).value();
}

TEST(VPNCard, Golden) {
  // The "junk" element is not an object and is skipped, so the total is 3 and not 4.
  const std::string model =
      R"({"listen_port":51820,"peers":[{"public_key":"A","name":"Phone"},{"public_key":"B"},)"
      R"({"public_key":"C"},"junk"]})";
  // At kNow the handshake of A is 60 s old and counts, that of B is 600 s old and does not, and C
  // has the zero time. In the case with a problem the problem text itself does not reach the card,
  // which says only "not reporting".
  struct {
    std::string model, state, problem, want;
  } cases[] = {
      // Three peers, one active (one stale, one that never shook hands).
      {model,
       R"({"up":true,"interface":{"peers":[{"public_key":"A","last_handshake":"2025-12-31T23:59:00Z"},)"
       R"({"public_key":"B","last_handshake":"2025-12-31T23:50:00Z"},)"
       R"({"public_key":"C","last_handshake":"0001-01-01T00:00:00Z"}]}})",
       "",
       R"({"type":"number","level":"good","pill":{"text":"Up","good":true},"number":{"value":1,"unit":" of 3",)"
       R"("caption":"devices active now","figures":[{"label":"Direction","value":"inbound"},)"
       R"({"label":"Tunnel","value":"up"}]}})"},
      // The state read failed: down.
      {R"({"peers":[{"public_key":"A"}]})", "null", "",
       R"({"type":"number","level":"bad","msg":"the VPN tunnel is not running","pill":{"text":"Down"},)"
       R"("number":{"value":0,"unit":" of 1","caption":"device active now","figures":[{"label":"Direction",)"
       R"("value":"outbound"},{"label":"Tunnel","value":"down"}]}})"},
      {R"({})", R"({"up":true})", "",
       R"({"type":"number","level":"good","pill":{"text":"Up","good":true},"number":{"value":0,"unit":" of 0",)"
       R"("caption":"devices active now","figures":[{"label":"Direction","value":"outbound"},)"
       R"({"label":"Tunnel","value":"up"}]}})"},
      {model, R"({"up":true})", "EUNAVAIL: broker unreachable",
       R"({"type":"number","level":"good","number":{"value":null,"caption":"not reporting","figures":[)"
       R"({"label":"Direction","value":"-"},{"label":"Tunnel","value":"-"}]}})"},
      {"null", R"({"up":true})", "",
       R"({"type":"number","level":"good","number":{"value":null,"caption":"no tunnel set up","figures":[)"
       R"({"label":"Direction","value":"-"},{"label":"Tunnel","value":"-"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(card(c.model, c.state, c.problem), c.want) << c.state;

  // A handshake in the future counts on the card, never in VPNOn.
  std::string future = R"({"up":true,"interface":{"peers":[{"public_key":"A","last_handshake":"2026-01-01T00:05:00Z"}]}})";
  // The card's age test has no lower bound, so a handshake five minutes ahead makes the peer
  // active.
  EXPECT_NE(card(R"({"peers":[{"public_key":"A"}]})", future).find(R"("value":1)"), std::string::npos);
  auto [up, peers] = VPNPeers(parse(R"({"peers":[{"public_key":"A"}]})"), parse(future), kNow);
  EXPECT_TRUE(up);
  // The handshake is at 00:05 and now is 00:00, hence minus 300 s, which VPNOn's lower bound of
  // zero refuses.
  EXPECT_EQ(peers["A"].Age, -300 * kSecond);
  EXPECT_TRUE(VPNOn(up, peers, std::nullopt).empty());
}

TEST(VPNPeers, NamesAndAges) {
  // Five entries make three peers: the one with an empty key is dropped and the two with key Z
  // fall together, the later name winning. A long key lends its first 8 characters to the name;
  // "short" has only 5, so it gets the general one.
  json::Value model = parse(R"({"peers":[{"public_key":"Ab12345678901234567890123456789012345678901="},)"
                            R"({"public_key":"short"},{"public_key":"","name":"no key"},)"
                            R"({"public_key":"Z","name":"Laptop"},{"public_key":"Z","name":"Later"}]})");
  // The string "yes" is not a bool and counts as false, and "bad" is not a time.
  json::Value state = parse(R"({"up":"yes","interface":{"peers":[{"public_key":"Z","last_handshake":"bad"},)"
                            R"({"public_key":"short","last_handshake":"0001-01-01T00:00:00Z"}]}})");
  auto [up, peers] = VPNPeers(model, state, kNow);
  EXPECT_FALSE(up) << "an up that is not a flag is false";
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers["Ab12345678901234567890123456789012345678901="].Name, "the device with key Ab123456…");
  EXPECT_EQ(peers["Ab12345678901234567890123456789012345678901="].Age, -base::time::kNanosecond)
      << "absent from the state";
  EXPECT_EQ(peers["short"].Name, "a device");
  // The span from year 1 to 2026 is cut off at the largest duration instead of wrapping round.
  EXPECT_EQ(peers["short"].Age, base::time::kMaxDuration) << "never shook hands";
  EXPECT_EQ(peers["Z"].Name, "Later");
  EXPECT_EQ(peers["Z"].Age, -base::time::kNanosecond);
}

TEST(VPNOn, FreshOrKept) {
  // The ages sit next to the limits: 179 s is under 180, 299 s is under 300 only, and 300 s is
  // just out. The other two are the mark for a missing handshake and the age of a peer that never
  // made one.
  std::map<std::string, VPNPeer> peers = {{"a", {"A", 179 * kSecond}}, {"b", {"B", 299 * kSecond}},
                                          {"c", {"C", 300 * kSecond}}, {"d", {"D", -base::time::kNanosecond}},
                                          {"e", {"E", base::time::kMaxDuration}}};
  EXPECT_EQ(VPNOn(true, peers, std::nullopt), (VPNActive{{"a", "A"}}));
  VPNActive prev = {{"b", "old B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
  // B is kept at 299 s and appears under its current name, not the "old B" of prev. Having been
  // active before does not help C, D or E.
  EXPECT_EQ(VPNOn(true, peers, prev), (VPNActive{{"a", "A"}, {"b", "B"}}));
  std::map<std::string, VPNPeer> fresh = {{"a", {"A", 5 * kSecond}}};
  // A handshake 5 s old does not count once the tunnel is down.
  EXPECT_TRUE(VPNOn(false, fresh, prev).empty());
}

TEST(VPNChanges, InOrder) {
  // Joins level and text, so one comparison checks both and the order too.
  auto texts = [](const std::vector<VPNMoment>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Level + " " + m.Text);
    return out;
  };
  EXPECT_EQ(texts(VPNChanges(false, {}, true, {{"k", "Phone"}})),
            (std::vector<std::string>{"good The VPN tunnel is up", "good Phone connected over the VPN"}));
  // The peers are listed as b, a but come out as a, b, because the map sorts by key.
  EXPECT_EQ(texts(VPNChanges(true, {{"b", "Bee"}, {"a", "Ay"}}, false, {})),
            (std::vector<std::string>{"bad The VPN tunnel went down", "good Ay is no longer on the VPN",
                                      "good Bee is no longer on the VPN"}));
  // Peer a is in both sets and only its name changed, which gives no message; b arrives and c
  // leaves, in key order.
  EXPECT_EQ(texts(VPNChanges(true, {{"a", "Old"}, {"c", "C"}}, true, {{"a", "New"}, {"b", "B"}})),
            (std::vector<std::string>{"good B connected over the VPN", "good C is no longer on the VPN"}));
  EXPECT_TRUE(VPNChanges(true, {{"a", "A"}}, true, {{"a", "A"}}).empty());
}

}  // namespace
}  // namespace zevra::homecards
