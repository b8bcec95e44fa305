/*
 * Checks the sampler against small proc and sys trees written for each test, so that expected
 * values follow from the text put in. Most tests build a Sampler on such trees, call Full or Brief
 * and look at the report; the rest call Filesystems, DiskErrors and Sensors directly. Where shares
 * or caching are tested, the same Sampler must be used throughout, since it carries the last
 * processor reading and the throttle paths from one report to the next. A replaced statfs and a
 * fake clock keep sizes and time fixed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "internal/base/json/json.h"
#include "internal/linuxsysinfo/fixture_test.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"

namespace zevra::linuxsysinfo {
namespace {

// The message noted for a part, or an empty string if the part has none.
std::string unavailable(const sysinfo::Report& r, const std::string& part) {
  auto it = r.Unavailable.find(part);
  return it == r.Unavailable.end() ? "" : it->second;
}

// The growth from the first reading to the second is 100 user, 50 system and 100 idle, 250 in all,
// which gives 40, 20 and 40%. The cpu0 line must not be taken for the sum.
TEST(Sampler, ProcessorShareNeedsTwoSamples) {
  Tree proc;
  proc.Put("stat", "cpu  100 0 50 1000\ncpu0 100 0 50 1000\n");  // four numbers only
  Sampler s(proc.Path(), "");
  sysinfo::Report first = s.Full();
  EXPECT_FALSE(first.CPU);
  EXPECT_EQ(unavailable(first, "cpu"), "no previous sample yet; a percentage needs two");

  proc.Put("stat", "cpu  200 0 100 1100\n");
  sysinfo::Report second = s.Full();
  ASSERT_TRUE(second.CPU) << unavailable(second, "cpu");
  EXPECT_DOUBLE_EQ(second.CPU->User, 40);
  EXPECT_DOUBLE_EQ(second.CPU->Sys, 20);
  EXPECT_DOUBLE_EQ(second.CPU->Idle, 40);
  EXPECT_DOUBLE_EQ(second.CPU->Busy, 60);
  EXPECT_EQ(unavailable(second, "cpu"), "");

  // The stat file is unchanged, so the total grows by 0 and no share can be given.
  sysinfo::Report third = s.Full();
  EXPECT_FALSE(third.CPU);
  EXPECT_EQ(unavailable(third, "cpu"), "no elapsed processor time between samples");
}

// Brief reads what Full reads, less the host's names, the load, the file
// systems' error counts and the sensors; the processor share is measured
// across both, each from the sample before it, whichever it was.
TEST(Sampler, BriefIsFullLessWhatASummaryDoesNotShow) {
  Tree proc, sys, mnt;
  proc.Put("stat", "cpu  100 0 50 1000\n");
  proc.Put("meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 900 kB\nSwapTotal: 100 kB\nSwapFree: 25 kB\n");
  proc.Put("cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n\nprocessor\t: 1\nmodel name\t: Test CPU\n");
  proc.Put("uptime", "1234.5 100.0\n");
  proc.Put("loadavg", "0.5 0.2 0.1 1/100 200\n");
  // The mount point is a real directory because DiskErrors calls stat on it to get a device
  // number. The link below carries that same number, whatever it is on the machine running the
  // test.
  proc.Put("mounts", "/dev/sda1 " + mnt.Path() + " ext4 rw 0 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(mnt.Path().c_str(), &st), 0);
  sys.Link("dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)),
           "../../devices/pci0000:00/block/sda/sda1");
  sys.Put("fs/ext4/sda1/errors_count", "3\n");
  Sampler s(proc.Path(), sys.Path());
  // Sizes that stay put between the samples, as a real file system's need not.
  s.statfs = [](const std::string&, FSStats* out) {
    *out = FSStats{4096, 4096, 100, 40, 30};
    return true;
  };
  (void)s.Full();
  proc.Put("stat", "cpu  200 0 100 1100\n");
  sysinfo::Report brief = s.Brief();
  ASSERT_TRUE(brief.CPU) << unavailable(brief, "cpu");
  EXPECT_DOUBLE_EQ(brief.CPU->Busy, 60) << "measured from the Full before";
  // Only idle grows since the Brief, by 200, so Busy is 0. Measured from the first Full it would
  // be 150 of 450, a third, so this shows that Brief stores its reading.
  proc.Put("stat", "cpu  200 0 100 1300\n");
  sysinfo::Report full = s.Full();
  ASSERT_TRUE(full.CPU) << unavailable(full, "cpu");
  EXPECT_DOUBLE_EQ(full.CPU->Busy, 0) << "measured from the Brief before";

  EXPECT_FALSE(full.Host.Hostname.empty());
  EXPECT_EQ(full.Host.Model, "Test CPU");
  EXPECT_EQ(full.Load.size(), 3u);
  ASSERT_EQ(full.Disks.size(), 1u);
  EXPECT_EQ(full.Disks[0].Errors, 3);
  EXPECT_EQ(brief.Host.NCPU, 2);
  EXPECT_EQ(brief.Host.UptimeSec, 1234);
  // From here what Brief leaves out is blanked in the Full report, and what differs between two
  // moments is made equal. The comparison as JSON then catches any other difference, in fields
  // this test does not name.
  full.Host.Hostname = full.Host.OS = full.Host.Release = full.Host.Machine = full.Host.Model = "";
  full.Load.clear();
  full.Sensors.reset();
  for (sysinfo::Disk& d : full.Disks) d.Errors = d.LastError = 0;
  // The two shares cover different intervals, so they cannot be equal by themselves.
  full.CPU = brief.CPU;
  brief.TS = full.TS;
  // The boot time is worked out from each report's own clock reading, so it shifts a little
  // between them.
  brief.Host.BootTime = full.Host.BootTime;
  EXPECT_EQ(json::Marshal(brief).value(), json::Marshal(full).value());

  // The processors online, as the kernel lists them, when it does.
  struct {
    std::string list;
    // The first three texts are proper lists. The last three, a range running backwards, a word
    // and an empty line, are refused, so the count comes from cpuinfo, which has 2.
    int64_t want;
  } lists[] = {{"0-3,6\n", 5}, {"0\n", 1}, {"0-15", 16}, {"3-1\n", 2}, {"x\n", 2}, {"\n", 2}};
  for (const auto& c : lists) {
    sys.Put("devices/system/cpu/online", c.list);
    EXPECT_EQ(s.Brief().Host.NCPU, c.want) << c.list;
    EXPECT_EQ(s.Full().Host.NCPU, 2) << "cpuinfo's count, with the model";
  }
}

// Each case writes a single file, so other parts fail as well, but just the named one is looked
// at. The stat cases work on a fresh Sampler because the file is parsed before the lack of a
// previous sample is noticed.
TEST(Sampler, UnreadablePartsAreNamed) {
  struct {
    std::string file, text, part, want;
  } cases[] = {
      {"stat", "cpu  1 2 3\n", "cpu", "stat: expected at least 4 cpu fields, got 3"},
      {"stat", "cpu  1 x 3 4\n", "cpu", R"(stat: "x": strconv.ParseUint: parsing "x": invalid syntax)"},
      {"stat", "cpu0 1 2 3 4\n", "cpu", "stat: no aggregate cpu line"},
      {"meminfo", "MemFree: 10 kB\n", "memory", "meminfo: no MemTotal"},
      {"loadavg", "0.5 0.2\n", "load", "loadavg: expected at least 3 fields, got 2"},
      {"loadavg", "0.5 a 0.1\n", "load", R"(loadavg: "a": strconv.ParseFloat: parsing "a": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Tree proc;
    proc.Put(c.file, c.text);
    sysinfo::Report r = Sampler(proc.Path(), "").Full();
    EXPECT_EQ(unavailable(r, c.part), c.want) << c.file << ": " << c.text;
  }
  // With an empty tree the open error itself becomes the message, path included. With no sys root
  // the sensors are simply absent.
  Tree none;
  sysinfo::Report r = Sampler(none.Path(), "").Full();
  EXPECT_EQ(unavailable(r, "disks"), "open " + none.At("mounts") + ": no such file or directory");
  EXPECT_FALSE(r.Sensors);
}

// Without MemAvailable, 100 + 50 + 250 = 400 kB count as available, so 600 of 1000 kB are used.
// The line "broken" has no colon and is passed over, and with no SwapTotal the swap is left out of
// the JSON too.
TEST(Sampler, MemoryAndSwap) {
  Tree proc;
  proc.Put("meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\nActive: 7 kB\nbroken\n");
  sysinfo::Report r = Sampler(proc.Path(), "").Full();
  ASSERT_TRUE(r.Memory);
  EXPECT_EQ(r.Memory->TotalBytes, 1024000u);
  EXPECT_EQ(r.Memory->UsedBytes, 600u * 1024);  // available is free, buffers and cache
  EXPECT_DOUBLE_EQ(r.Memory->UsedPct, 60);
  EXPECT_EQ(r.Memory->ActiveBytes, 7u * 1024);
  EXPECT_FALSE(r.Swap);
  EXPECT_EQ(json::Marshal(r).value().find("\"swap\""), std::string::npos);

  // MemAvailable now takes precedence over MemFree: 900 of 1000 kB leave 10% used. Swap uses 100 -
  // 25 = 75 kB.
  proc.Put("meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 900 kB\nSwapTotal: 100 kB\nSwapFree: 25 kB\n");
  r = Sampler(proc.Path(), "").Full();
  ASSERT_TRUE(r.Memory && r.Swap);
  EXPECT_DOUBLE_EQ(r.Memory->UsedPct, 10);
  EXPECT_EQ(r.Swap->UsedBytes, 75u * 1024);
  EXPECT_DOUBLE_EQ(r.Swap->UsedPct, 75);
}

// Nine lines leave three disks. The second sda1 is a repeat, tmpfs and overlay are not kept types,
// "short line" has too few fields, /fails cannot be measured and /zero has no blocks.
TEST(Filesystems, WhatIsListedAndHowItIsCounted) {
  Tree proc;
  proc.Put("mounts",
           "/dev/sda1 /a ext4 rw,relatime 0 0\n"
           "/dev/sda1 /a-bound ext4 rw 0 0\n"
           "tmpfs /tmp tmpfs rw 0 0\n"
           "overlay /o overlay rw 0 0\n"
           "short line\n"
           "/dev/sdb1 /fails ext4 rw 0 0\n"
           "/dev/sdb1 /b ext4 ro,noatime 0 0\n"
           "/dev/sdc1 /zero vfat rw 0 0\n"
           "/dev/sdd1 /full btrfs rw 0 0\n");
  // Block and fragment sizes differ on purpose, 4096 and 1024, so that a size worked out from the
  // wrong one would show.
  StatFS stat = [](const std::string& mount, FSStats* out) {
    if (mount == "/fails") return false;
    if (mount == "/zero") *out = {4096, 1024, 0, 0, 0};
    else if (mount == "/full") *out = {4096, 1024, 10, 10, 0};
    else *out = {4096, 1024, 100, 40, 30};
    return true;
  };
  Result<std::vector<sysinfo::Disk>> disks = Filesystems(proc.Path(), stat);
  ASSERT_TRUE(disks.ok());
  ASSERT_EQ(disks->size(), 3u);
  const sysinfo::Disk& a = (*disks)[0];
  EXPECT_EQ(a.MountPoint, "/a") << "a bind mount is listed once, at its first mount point";
  EXPECT_EQ(a.TotalBytes, 409600u) << "sizes count in blocks, not fragments";
  // 100 - 40 = 60 blocks of 4096 bytes are used and 30 available, so the share is 60 of 90, not 60
  // of 100.
  EXPECT_EQ(a.UsedBytes, 245760u);
  EXPECT_EQ(a.AvailBytes, 122880u);
  EXPECT_NEAR(a.UsedPct, 66.6667, 1e-3);
  EXPECT_FALSE(a.ReadOnly);
  EXPECT_EQ((*disks)[1].MountPoint, "/b") << "a failed statfs does not take the device";
  EXPECT_TRUE((*disks)[1].ReadOnly);
  EXPECT_EQ((*disks)[2].MountPoint, "/full");
  // Nothing is used and nothing available, so the share would be 0 / 0; it must come out as 0.
  EXPECT_EQ((*disks)[2].UsedPct, 0);
}

// The link's target need not exist, since just its text is read and the last part, sda1, picks the
// directory under fs/ext4.
TEST(DiskErrors, Ext4CountThroughTheBlockDevice) {
  Tree sys, mnt;
  struct stat st {};
  ASSERT_EQ(::stat(mnt.Path().c_str(), &st), 0);
  std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  sys.Link("dev/block/" + dev, "../../devices/pci0000:00/block/sda/sda1");
  sys.Put("fs/ext4/sda1/errors_count", "3\n");
  sys.Put("fs/ext4/sda1/last_error_time", "1690000000\n");
  EXPECT_EQ(DiskErrors(sys.Path(), mnt.Path()), std::make_pair(int64_t{3}, int64_t{1690000000}));
  // stat fails on a missing mount point, and the result is zeros, not an error.
  EXPECT_EQ(DiskErrors(sys.Path(), mnt.At("missing")), std::make_pair(int64_t{0}, int64_t{0}));

  // Through the whole report, with the real statfs.
  Tree proc;
  proc.Put("mounts", "/dev/sda1 " + mnt.Path() + " ext4 rw 0 0\n");
  sysinfo::Report r = Sampler(proc.Path(), sys.Path()).Full();
  ASSERT_EQ(r.Disks.size(), 1u);
  EXPECT_EQ(r.Disks[0].Errors, 3);
  EXPECT_EQ(r.Disks[0].LastError, 1690000000);

  // last_error_time is still there, but with a count of 0 the time is given as 0 too.
  sys.Put("fs/ext4/sda1/errors_count", "0\n");
  EXPECT_EQ(DiskErrors(sys.Path(), mnt.Path()), std::make_pair(int64_t{0}, int64_t{0}));
}

// The cases cover the choice among thermal zones: a processor zone wins over a hotter one in
// either order, equal readings keep the first, and the hotter of two processor zones wins. The
// limits are tested at their edges: 150001 is refused, 150000 and -49999 are accepted.
TEST(Sensors, ZoneChoiceAndThrottleWord) {
  struct zone {
    std::string type, temp;
  };
  struct {
    std::vector<zone> zones;
    double celsius;
    std::string zone_type;
  } cases[] = {
      {{{"acpitz", "45000"}, {"x86_pkg_temp", "40000"}}, 40, "x86_pkg_temp"},
      {{{"x86_pkg_temp", "40000"}, {"acpitz", "45000"}}, 40, "x86_pkg_temp"},
      {{{"cpu-thermal", "50000"}, {"CPU-thermal", "50000"}}, 50, "cpu-thermal"},
      {{{"gpu", "150001"}, {"gpu2", "150000"}}, 150, "gpu2"},
      {{{"a", "-49999"}}, -49.999, "a"},
      {{{"soc-thermal", "30000"}, {"soc2", "31000"}}, 31, "soc2"},
  };
  for (const auto& c : cases) {
    Tree sys;
    for (size_t i = 0; i < c.zones.size(); ++i) {
      // The index sets the order of the zones, since paths are sorted; the tie between the two cpu
      // zones depends on it.
      std::string z = "class/thermal/thermal_zone" + std::to_string(i);
      sys.Put(z + "/type", c.zones[i].type + "\n");
      sys.Put(z + "/temp", c.zones[i].temp + "\n");
    }
    std::optional<sysinfo::Sensors> s = Sensors(sys.Path());
    ASSERT_TRUE(s && s->Celsius) << c.zone_type;
    EXPECT_DOUBLE_EQ(*s->Celsius, c.celsius) << c.zone_type;
    EXPECT_EQ(s->Zone, c.zone_type);
    EXPECT_FALSE(s->Throttled);
  }

  Tree sys;
  EXPECT_FALSE(Sensors(sys.Path()));
  // The zone has no type file either; the reading is rejected before the type is asked for.
  sys.Put("class/thermal/thermal_zone0/temp", "200000\n");
  EXPECT_FALSE(Sensors(sys.Path())) << "a reading out of range is no temperature";
  // The last digit, 5, is binary 0101: bits 0 and 2 are set, for under_voltage and throttled. The
  // higher bits show just in raw.
  sys.Put("devices/platform/soc/soc:firmware/get_throttled", "0x50005\n");
  std::optional<sysinfo::Sensors> s = Sensors(sys.Path());
  ASSERT_TRUE(s && s->Throttled);
  EXPECT_FALSE(s->Celsius);
  EXPECT_EQ(json::Marshal(*s->Throttled).value(),
            R"({"under_voltage":true,"capped":false,"throttled":true,"soft_limit":false,"raw":"0x50005"})");

  // A word that does not parse gives way to the next pattern.
  sys.Put("devices/platform/soc/soc:firmware/get_throttled", "junk\n");
  // This path lies directly under devices/platform, where the third pattern finds it. The word has
  // no "0x" and is still read as hex; 8 is bit 3, the soft limit.
  sys.Put("devices/platform/raspberrypi-firmware/get_throttled", "8\n");
  s = Sensors(sys.Path());
  ASSERT_TRUE(s && s->Throttled);
  EXPECT_TRUE(s->Throttled->SoftLimit);
  EXPECT_EQ(s->Throttled->Raw, "8");
}

// The sampler's reports look for the throttle word's file once a minute,
// and read the file found at every report.
TEST(Sampler, LooksForTheThrottleFileOnceAMinute) {
  Tree proc, sys;
  base::time::FakeClock clock;
  Sampler s(proc.Path(), sys.Path());
  s.clock = &clock;
  EXPECT_FALSE(s.Full().Sensors);
  sys.Put("devices/platform/soc/soc:firmware/get_throttled", "0x1\n");
  clock.Advance(59 * base::time::kSecond);
  EXPECT_FALSE(s.Full().Sensors) << "looked for less than a minute ago";
  clock.Advance(base::time::kSecond);
  std::optional<sysinfo::Sensors> got = s.Full().Sensors;
  ASSERT_TRUE(got && got->Throttled);
  EXPECT_TRUE(got->Throttled->UnderVoltage);
  // The clock does not move here, so the path comes from the kept list and the changed word can
  // only come from reading the file again.
  sys.Put("devices/platform/soc/soc:firmware/get_throttled", "0x0\n");
  got = s.Full().Sensors;
  ASSERT_TRUE(got && got->Throttled);
  EXPECT_FALSE(got->Throttled->UnderVoltage) << "the file found is read afresh";
}

// The root is not "/proc", so os-release is read from the tree. Its quotes are stripped, and the
// model comes from the "Model" line because there is no "model name".
TEST(Sampler, HostAndTimesInUTC) {
  Tree proc;
  proc.Put("cpuinfo", "processor\t: 0\nBogoMIPS : 1\nprocessor\t: 1\nModel\t: Raspberry Pi 5 Model B\n");
  proc.Put("os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  proc.Put("uptime", "100.75 300.00\n");
  sysinfo::Report r = Sampler(proc.Path(), "").Full();
  EXPECT_EQ(r.Host.NCPU, 2);
  EXPECT_EQ(r.Host.Model, "Raspberry Pi 5 Model B");
  EXPECT_EQ(r.Host.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(r.Host.Hostname.empty());
  EXPECT_EQ(r.Host.UptimeSec, 100);
  ASSERT_TRUE(r.Host.BootTime);
  // The boot time keeps the fraction, 100.75 s or 100750 ms, while UptimeSec above is cut to 100.
  EXPECT_EQ(r.TS.Sub(*r.Host.BootTime), 100750 * base::time::kMillisecond);
  std::string text = json::Marshal(r).value();
  for (const char* key : {"\"ts\":\"", "\"boot_time\":\""}) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    // The key includes the value's opening quote, so the search from its end finds the closing
    // one; the character before that must be the Z of UTC.
    size_t end = text.find('"', at + std::string(key).size());
    EXPECT_EQ(text[end - 1], 'Z') << text;
  }

  // host drops the uptime and boot time without returning an error, so Unavailable has no entry
  // for it.
  proc.Put("uptime", "soon\n");
  r = Sampler(proc.Path(), "").Full();
  EXPECT_FALSE(r.Host.BootTime);
  EXPECT_EQ(r.Host.UptimeSec, 0);
  EXPECT_EQ(unavailable(r, "host"), "") << "a failed uptime only leaves its fields out";
}

// The line has five fields; just the first three are averages and reach the report.
TEST(Sampler, LoadAverages) {
  Tree proc;
  proc.Put("loadavg", "0.50 0.25 0.10 1/200 3000\n");
  EXPECT_EQ(Sampler(proc.Path(), "").Full().Load, (std::vector<double>{0.5, 0.25, 0.1}));
}

}  // namespace
}  // namespace zevra::linuxsysinfo
