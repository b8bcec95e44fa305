/*
 * Pins the exact JSON text of a Report, first almost empty and then filled, and checks that
 * decoding and encoding again gives the same text.
 */
#include "internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

namespace zevra::sysinfo {
namespace {

// Other programs decode this text: the keys, their order and the members
// left out are what they rely on.
TEST(Report, JSONIsTheContract) {
  // The host's ncpu is written even as 0, while model, boot_time and uptime_sec drop out when
  // empty.
  Report r;
  // 120000000 ns is 0.12 s, written as ".12" with its trailing zeros gone.
  r.TS = base::time::Unix(1700000000, 120000000).UTC();
  EXPECT_EQ(json::Marshal(r).value(),
            R"j({"host":{"hostname":"","os":"","release":"","machine":"","ncpu":0},"ts":"2023-11-14T22:13:20.12Z"})j");

  r.Host = {"box", "Debian GNU/Linux 12 (bookworm)", "6.1.0", "aarch64", "Raspberry Pi 5", 4,
            base::time::Unix(1699990000).UTC(), 10000};
  // Values go in by position, so reordering the struct's fields would change what they mean: here
  // idle is 96 and busy 4.
  r.CPU = CPU{1, 0, 2, 0, 0.5, 96, 4};
  r.Memory = Memory{1000, 100, 300, 600, 60};
  r.Disks = {{"/dev/sda1", "/", 100, 50, 40, 55.5, true, 2, 1690000000}};
  r.Load = {0.5, 0.25, 0};
  r.Sensors = Sensors{45.5, "cpu-thermal", Throttled{true, false, true, false, "0x50005"}};
  // An optional that holds an empty Hardware is still written, as "hardware":{}, whereas Swap is
  // unset and has no key.
  r.Hardware = Hardware{};
  r.Unavailable = {{"load", "x"}};
  EXPECT_EQ(json::Marshal(r).value(),
            R"j({"host":{"hostname":"box","os":"Debian GNU/Linux 12 (bookworm)","release":"6.1.0",)j"
            R"j("machine":"aarch64","model":"Raspberry Pi 5","ncpu":4,"boot_time":"2023-11-14T19:26:40Z",)j"
            R"j("uptime_sec":10000},"cpu":{"user":1,"nice":0,"sys":2,"spin":0,"intr":0.5,"idle":96,"busy":4},)j"
            R"j("memory":{"total_bytes":1000,"free_bytes":100,"active_bytes":300,"used_bytes":600,"used_pct":60},)j"
            R"j("disks":[{"filesystem":"/dev/sda1","mount_point":"/","total_bytes":100,"used_bytes":50,)j"
            R"j("avail_bytes":40,"used_pct":55.5,"read_only":true,"errors":2,"last_error":1690000000}],)j"
            R"j("load":[0.5,0.25,0],"sensors":{"celsius":45.5,"zone":"cpu-thermal","throttled":{)j"
            R"j("under_voltage":true,"capped":false,"throttled":true,"soft_limit":false,"raw":"0x50005"}},)j"
            R"j("hardware":{},"ts":"2023-11-14T22:13:20.12Z","unavailable":{"load":"x"}})j");

  // Report defines no comparison, so the two texts are compared instead.
  Report back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(r).value(), back).ok());
  EXPECT_EQ(json::Marshal(back).value(), json::Marshal(r).value());
}

}  // namespace
}  // namespace zevra::sysinfo
