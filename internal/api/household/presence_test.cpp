// Device presence against a stand-in network module: what is recorded,
// the moments of new devices and the first minutes' summary.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

// Each of the four devices lacks something different, so the fallbacks can be told apart: name
// first, then label, then the bare MAC for the title. The last two calls pass an empty list and a
// count, and get the single summary instead of one moment per device.
TEST(NewDeviceMoments, TextAndDetail) {
  presenceMaps maps;
  maps.names = {{"aa:00:00:00:00:01", "kitchen-tablet"}, {"aa:00:00:00:00:03", "Phone"}};
  maps.labels = {{"aa:00:00:00:00:01", "Tablet"}, {"aa:00:00:00:00:03", "Phone"}, {"aa:00:00:00:00:04", "Printer"}};
  maps.addrs = {{"aa:00:00:00:00:01", "192.168.1.23"}, {"aa:00:00:00:00:02", "192.168.1.24"},
                {"aa:00:00:00:00:03", "192.168.1.25"}};
  // An empty interface must read like a missing one: the phone's detail has no "on" after its
  // address.
  maps.ifaces = {{"aa:00:00:00:00:01", "br0"}, {"aa:00:00:00:00:03", ""}};
  std::vector<store::Moment> ms = newDeviceMoments(
      {"aa:00:00:00:00:01", "aa:00:00:00:00:02", "aa:00:00:00:00:03", "aa:00:00:00:00:04"}, false, 0, maps);
  ASSERT_EQ(ms.size(), 4u);
  // Whatever already stands in the title is left out of the detail. The phone's label equals its
  // name, so it is dropped, and the printer's label has become the title, which leaves only its
  // MAC.
  const std::pair<std::string, std::string> want[] = {
      {"New device: kitchen-tablet", "Tablet · 192.168.1.23 on br0 · aa:00:00:00:00:01"},
      {"New device: aa:00:00:00:00:02", "192.168.1.24"},  // the MAC is not said twice
      {"New device: Phone", "192.168.1.25 · aa:00:00:00:00:03"},
      {"New device: Printer", "aa:00:00:00:00:04"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ms[i].Text, want[i].first);
    EXPECT_EQ(ms[i].Detail, want[i].second);
    EXPECT_EQ(ms[i].Kind, "device");
    EXPECT_EQ(ms[i].Link, "");
  }
  // A count of one needs the singular, which a test with twelve devices alone would not catch.
  EXPECT_EQ(newDeviceMoments({}, true, 1, maps).at(0).Text, "Found 1 device on the network");
  store::Moment twelve = newDeviceMoments({}, true, 12, maps).at(0);
  EXPECT_EQ(twelve.Text, "Found 12 devices on the network");
  EXPECT_EQ(twelve.Detail, "The zevra's first minutes on this network: from here on, each new device is named.");
}

// Builds a module answer with n clients numbered upwards from the given start; clients(12) ends
// with AA:00:00:00:00:0C. The letters are upper case, unlike the form in which presence is
// recorded. Numbers above 255 would need a third hex digit and no longer give a MAC.
std::string clients(int n, int from = 1) {
  std::string out = R"({"clients":[)";
  for (int i = from; i < from + n; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:00:%02X", i);
    out += std::string(i > from ? "," : "") + R"({"mac":")" + mac + R"(","addresses":[]})";
  }
  return out + "]}";
}

class PresenceTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Both waits are cut to fractions of a second, so that the tests see the summary and the
    // delayed sample happen without a long wait.
    beginNet([](Config& c) {
      c.Watch.FirstLook = 300 * base::time::kMillisecond;
      c.Watch.PresenceSoon = 200 * base::time::kMillisecond;
    });
  }
};

TEST_F(PresenceTest, FirstMinutesGiveOneSummaryThenEachDeviceIsNamed) {
  answer("/clients", clients(12));
  server_->sampleDevicePresence(ctx());
  // Nothing may be told while the first window is still open; the summary comes when the 300
  // milliseconds are over.
  EXPECT_TRUE(momentTexts().empty());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !moments().empty(); }));
  std::vector<store::Moment> ms = moments();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Text, "Found 12 devices on the network");
  // The summary is made from what the one sample recorded, without asking the module again.
  EXPECT_EQ(asked("/clients").size(), 1u);
  EXPECT_EQ(net_->seen()[0].Get("X-Zevra-User"), "housekeeping");
  EXPECT_EQ(net_->seen()[0].Get("X-Zevra-Grants"), "net.access");

  // After the window: the IPv4 address wins over an IPv6 one listed
  // first, and the MAC is kept in lower case.
  answer("/clients", R"({"clients":[{"mac":"AA:BB:CC:DD:EE:0F","name":"kitchen-tablet",)"
                     R"("addresses":[{"addr":"fe80::1","family":"inet6","interface":"br0"},)"
                     R"({"addr":"192.168.1.23","family":"inet","interface":"br0"}],"device":{"kind":"Tablet"}},)"
                     R"({"mac":"","name":"nobody"},{"mac":"aa:bb:cc:dd:ee:0f","device":{"kind":"Tablet"}}]})");
  server_->sampleDevicePresence(ctx());
  ms = moments();
  // Only one moment is added: the client without a MAC is skipped, and the last entry is the
  // tablet again in lower case.
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Text, "New device: kitchen-tablet");
  EXPECT_EQ(ms[0].Detail, "Tablet · 192.168.1.23 on br0 · aa:bb:cc:dd:ee:0f");

  Answer a = call("GET", "/api/net-devices", "", &ben_);
  ASSERT_EQ(a.status, 200);
  const json::Value doc = a.doc();
  const json::Array& list = doc.at("devices").as_array();
  // Twelve devices from the first sample and the tablet.
  ASSERT_EQ(list.size(), 13u);
  auto tablet = std::find_if(list.begin(), list.end(),
                             [](const json::Value& v) { return v.at("mac").as_string() == "aa:bb:cc:dd:ee:0f"; });
  ASSERT_NE(tablet, list.end());
  const json::Object& d = tablet->as_object();
  EXPECT_EQ(d.at("last_addr").as_string(), "192.168.1.23");
  EXPECT_EQ(d.at("last_iface").as_string(), "br0");
  EXPECT_EQ(d.at("name").as_string(), "kitchen-tablet");
}

TEST_F(PresenceTest, AFailingModuleIsLoggedOnceAndRecordsNothing) {
  answer("/clients", R"({"error":"later"})", 503);
  server_->sampleDevicePresence(ctx());
  server_->sampleDevicePresence(ctx());
  // Two samples fail in the same way and leave one line. The decode failure below is a different
  // message, so it gets its own.
  EXPECT_EQ(log_.Count("device presence: net clients returned 503"), 1);
  answer("/clients", "not json");
  server_->sampleDevicePresence(ctx());
  EXPECT_EQ(log_.Count("device presence: decode: "), 1);
  EXPECT_TRUE(store_->DevicesSeen(ctx())->empty());
  Answer a = call("GET", "/api/net-devices", "", &ben_);
  // With no devices the list is an empty array, not null.
  EXPECT_EQ(a.body, "{\"devices\":[]}\n");
}

TEST_F(PresenceTest, ABurstOfAsksGivesOneSample) {
  answer("/clients", clients(1));
  auto [c, cancel] = base::context::WithCancel(ctx());
  for (int i = 0; i < 10; ++i) server_->presenceSoon(c);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !store_->DevicesSeen(ctx())->empty(); }));
  // Ten asks within the delay end in a single request to the module.
  EXPECT_EQ(asked("/clients").size(), 1u);
  // A later ask is a new sample.
  server_->presenceSoon(c);
  ASSERT_TRUE(testsupport::WaitFor([&] { return asked("/clients").size() == 2; }));
  cancel();
}

}  // namespace
}  // namespace zevra::api
