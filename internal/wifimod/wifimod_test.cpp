#include "internal/wifimod/wifimod.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/moduleframe/routes_test.h"

namespace zevra::wifimod {
namespace {

class Wifi : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  void SetUp() override {
    // Only the path is set here; a test writes the file itself, before the request that reads it.
    env.options["leases"] = dir.File("leases");
    Routes(router, env);
  }
};

TEST_F(Wifi, OverviewNamesTheStationsFromTheLeases) {
  // Two leases for one MAC: the one expiring later, at 900, must supply the name and address.
  std::ofstream(dir.File("leases")) << "900 aa:00:00:00:00:02 192.168.1.20 laptop *\n"
                                       "100 aa:00:00:00:00:02 192.168.1.21 laptop-old *\n";
  broker.result("wifi.state",
                R"({"iface":"wlan0","radio":{"ap":true},"settings":{"iface":"wlan0","ssid":"Home","passphrase":"secret-words",)"
                R"("band":"5","channel":0,"country":"DE"},"running":true,"lan":true,"problems":[],)"
                R"("stations":[{"mac":"aa:00:00:00:00:02","connected_sec":5},{"mac":"aa:00:00:00:00:09"}]})");
  testsupport::Recorder w = get("/overview", "wifi.access");
  EXPECT_EQ(w.status, 200);
  // The second station has no lease, so its name and address keys must be absent, not empty.
  EXPECT_NE(w.body.find(R"("stations":[{"mac":"aa:00:00:00:00:02","connected_sec":5,"inactive_ms":0,"tx_mbps":0,)"
                        R"("rx_mbps":0,"name":"laptop","address":"192.168.1.20"},{"mac":"aa:00:00:00:00:09",)"
                        R"("connected_sec":0,"inactive_ms":0,"tx_mbps":0,"rx_mbps":0}])"),
            std::string::npos)
      << w.body;
  // Seven dark modules are the top edge of a QR code's corner pattern, so the first row starts
  // with seven ones.
  EXPECT_NE(w.body.find(R"("join_code":["1111111)"), std::string::npos) << "a QR code's rows: " << w.body;
  EXPECT_NE(w.body.find(R"("window_seconds":180)"), std::string::npos);

  // No network name, no code.
  broker.result("wifi.state", R"({"iface":"wlan0","settings":{"ssid":""},"stations":[]})");
  EXPECT_NE(get("/overview", "wifi.access").body.find(R"("join_code":null)"), std::string::npos);
}

TEST_F(Wifi, ApplyCommitsUnderTheWindowAndPassesADeclineOn) {
  broker.result("wifi.conf.commit", R"({"ok":true,"pending":{"id":3}})");
  const std::string body = R"({"settings":{"iface":"wlan0","ssid":"Home","passphrase":"secret-words","band":"5",)"
                           R"("channel":36,"country":"DE"}})";
  EXPECT_EQ(post("/apply", "wifi.write", body).body, "{\"ok\":true,\"pending\":{\"id\":3}}\n");
  std::string args = broker.receivedOf("wifi.conf.commit").back().Args.text();
  EXPECT_NE(args.find(R"("window_sec":180,"note":"Wi-Fi: Home, 5 GHz")"), std::string::npos) << args;

  broker.result("wifi.conf.commit", R"({"ok":false,"problem":"hostapd refused the settings"})");
  testsupport::Recorder w = post("/apply", "wifi.write", body);
  // A decline is told by the error key, not by the status.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"error\":\"hostapd refused the settings\"}\n");

  // Neither the unreadable body nor the valid one sent with too low a permission may reach the
  // broker, so the count must not move.
  const size_t calls = broker.countOf("wifi.conf.commit");
  EXPECT_EQ(post("/apply", "wifi.write", "not json").status, 400);
  EXPECT_EQ(post("/apply", "wifi.access", body).status, 403);
  EXPECT_EQ(broker.countOf("wifi.conf.commit"), calls);
}

}  // namespace
}  // namespace zevra::wifimod
