/*
 * Feeds hand-made readings with chosen times to record and checks the JSON from view, so no clock,
 * network or kernel counter is involved. The cases cover gaps, rates, the equal length of device
 * and line series, trimming to 360 points and the expiry of absent devices. A device shows up only
 * if a reading has it in Clients, while its figures come from Devices, so tests fill the two
 * separately.
 */
#include "internal/netmod/pulse.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"

namespace zevra::netmod {
namespace {

namespace json = base::json;

// A reading at the given Unix second. An empty iface stands for a port that couldn't be read, and
// the connection figures stay unset, so they are recorded as -1.
pulseReading reading(int64_t at, uint64_t in, uint64_t out, std::string iface = "eth0") {
  pulseReading r;
  r.At = base::time::Unix(at);
  r.Iface = std::move(iface);
  r.In = in;
  r.Out = out;
  r.IfaceOK = !r.Iface.empty();
  r.Scope = "lan";
  return r;
}

// The client carries no byte totals, so the view has no bytes_in for it.
clientView client(std::string mac, std::string addr) {
  linuxnetinfo::Client c;
  c.MAC = std::move(mac);
  c.Addresses.push_back({std::move(addr), "inet", "eth1", "REACHABLE"});
  return clientView{c, std::nullopt};
}

json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // The null value lets the test go on to its own failures after a text that doesn't parse.
  return v.ok() ? *v : json::Value(nullptr);
}

std::vector<double> numbers(const json::Value& v) {
  std::vector<double> out;
  for (const json::Value& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

TEST(Pulse, BeforeTheFirstReading) {
  pulse p;
  EXPECT_EQ(p.view(), R"({"unavailable":"the first reading has not been taken yet"})");
  EXPECT_TRUE(p.clients().empty());
}

TEST(Pulse, FirstReadingIsGaps) {
  pulse p;
  pulseReading r = reading(1000, 5, 5);
  r.Clients = {client("aa:00:00:00:00:01", "192.168.1.20")};
  // The device is counted, but with nothing before it there is no rate. Its connection count needs
  // no earlier reading and shows at once.
  r.Devices["aa:00:00:00:00:01"] = devReading{100, 100, true, 3};
  p.record(r);
  json::Value v = parse(p.view());
  EXPECT_EQ(v.at("every").to_number<int>(), 10);
  EXPECT_EQ(v.at("at").to_number<int64_t>(), 1000);
  EXPECT_EQ(numbers(v.at("line").at("down")), (std::vector<double>{-1}));
  EXPECT_EQ(numbers(v.at("line").at("connections")), (std::vector<double>{-1}));
  EXPECT_EQ(v.at("line").at("connections_max").to_number<int>(), 0);
  const json::Value& d = v.at("devices").as_array().at(0);
  EXPECT_EQ(d.at("mac").as_string(), "aa:00:00:00:00:01");
  EXPECT_TRUE(d.at("online").as_bool());
  EXPECT_EQ(numbers(d.at("down")), (std::vector<double>{-1}));
  EXPECT_EQ(d.at("connections").to_number<int>(), 3);
}

TEST(Pulse, LineRates) {
  struct Case {
    const char* name;
    pulseReading second;
    double down;
  };
  // Each second reading follows one of 1000000 bytes on eth0 at second 1000. The first case is
  // 500000 bytes in 10 s, hence 50000; the others break one condition each and must give -1.
  const std::vector<Case> cases = {
      {"counted", reading(1010, 1500000, 0), 50000},
      {"counter went down", reading(1010, 10, 0), -1},
      {"another interface", reading(1010, 1500000, 0, "eth1"), -1},
      {"not readable", reading(1010, 0, 0, ""), -1},
  };
  for (const Case& c : cases) {
    pulse p;
    // A new pulse per case, so no history carries over.
    p.record(reading(1000, 1000000, 0));
    p.record(c.second);
    json::Value v = parse(p.view());
    EXPECT_EQ(numbers(v.at("line").at("down")), (std::vector<double>{-1, c.down})) << c.name;
  }
}

TEST(Pulse, ConnectionsSeries) {
  pulse p;
  pulseReading r = reading(1000, 0, 0);
  r.Conns = 40;
  r.ConnsMax = 1000;
  r.ConnsOK = true;
  p.record(r);
  // The gap is -1 and not 0, so an unread table can't be taken for an idle one. connections_max
  // follows the latest reading only.
  p.record(reading(1010, 0, 0));  // limit 0: the kernel tracks nothing
  json::Value v = parse(p.view());
  EXPECT_EQ(numbers(v.at("line").at("connections")), (std::vector<double>{40, -1}));
  EXPECT_EQ(v.at("line").at("connections_max").to_number<int>(), 0);
}

TEST(Pulse, DeviceSeriesKeepTheLinesLength) {
  pulse p;
  const std::string mac = "aa:00:00:00:00:01";
  // These 100 readings run from second 1000 to 1990, so the device that joins at 2000 must get 100
  // gaps before its own point.
  for (int i = 0; i < 100; ++i) p.record(reading(1000 + 10 * i, 0, 0));
  pulseReading r = reading(2000, 0, 0);
  r.Clients = {client(mac, "192.168.1.20")};
  r.Devices[mac] = devReading{1000, 500, true, 1};
  p.record(r);
  json::Value v = parse(p.view());
  const json::Value& d = v.at("devices").as_array().at(0);
  EXPECT_EQ(d.at("down").as_array().size(), 101u);
  EXPECT_EQ(numbers(v.at("line").at("down")).size(), 101u);
  // The next reading 10 s on gives the device its rates.
  r.At = base::time::Unix(2010);
  r.Devices[mac] = devReading{2000, 600, true, 2};
  p.record(r);
  v = parse(p.view());
  std::vector<double> down = numbers(v.at("devices").as_array().at(0).at("down"));
  // 1000 bytes more in 10 s is 100, and on the way up 600 - 500 gives 10.
  EXPECT_EQ(down.back(), 100);
  EXPECT_EQ(numbers(v.at("devices").as_array().at(0).at("up")).back(), 10);
  // Together with the 102 earlier readings this makes 502, well past the limit, so both series
  // must have been cut to 360.
  for (int i = 0; i < 400; ++i) {
    r.At = base::time::Unix(2020 + 10 * i);
    p.record(r);
  }
  v = parse(p.view());
  EXPECT_EQ(v.at("devices").as_array().at(0).at("down").as_array().size(), 360u);
  EXPECT_EQ(v.at("line").at("up").as_array().size(), 360u);
}

TEST(Pulse, UncountedDevicesHaveGaps) {
  pulse p;
  const std::string mac = "aa:00:00:00:00:01";
  for (int i = 0; i < 3; ++i) {
    pulseReading r = reading(1000 + 10 * i, 0, 0);
    r.Clients = {client(mac, "192.168.1.20")};
    // Listed and read, but never counted: each round adds a gap instead of a rate of 0.
    r.Devices[mac] = devReading{0, 0, false, 0};
    p.record(r);
  }
  json::Value v = parse(p.view());
  const json::Value& d = v.at("devices").as_array().at(0);
  EXPECT_EQ(numbers(d.at("down")), (std::vector<double>{-1, -1, -1}));
  EXPECT_FALSE(v.at("accounting").as_bool());
  EXPECT_EQ(d.as_object().count("bytes_in"), 0u);
}

TEST(Pulse, AbsentDevicesExpireAfterAnHour) {
  const std::string mac = "aa:00:00:00:00:01";
  // Time starts at 0, so each later reading's time is also the device's absence in seconds.
  pulseReading seen = reading(0, 0, 0);
  seen.Clients = {client(mac, "192.168.1.20")};
  seen.Devices[mac] = devReading{10, 10, true, 4};
  pulse p;
  p.record(seen);
  // Then 360 readings without its figures, the last exactly 3600 s later.
  // The view shows a device's series only for listed clients, so the
  // readings list it without reading it.
  for (int i = 1; i <= 360; ++i) {
    pulseReading r = reading(10 * i, 0, 0);
    r.Clients = seen.Clients;
    p.record(r);
  }
  json::Value v = parse(p.view());
  const json::Value& d = v.at("devices").as_array().at(0);
  std::vector<double> down = numbers(d.at("down"));
  // One reading with the device and 360 without it make 361 points, cut to 360. At exactly 3600 s
  // the device is still kept.
  ASSERT_EQ(down.size(), 360u);
  EXPECT_EQ(down.back(), -1);
  EXPECT_EQ(d.at("connections").to_number<int>(), 0);
  // One second past the limit erases the stored series. The client is still listed, so the view
  // shows it with an empty list.
  pulseReading late = reading(3601, 0, 0);
  late.Clients = seen.Clients;
  p.record(late);
  v = parse(p.view());
  EXPECT_EQ(v.at("devices").as_array().at(0).at("down").as_array().size(), 0u);  // dropped
}

}  // namespace
}  // namespace zevra::netmod
