/*
 * Checks the hardware inventory against small fake /proc and /sys trees, and the link speed lookup
 * against the running kernel. A Tree is filled with files and links shaped like the kernel's, a
 * Sampler is pointed at it, and the record that Hardware returns is compared, mostly as JSON text,
 * so a missing field counts as much as a wrong one. LinkModes is a global that Hardware uses for
 * the ports, so each test that replaces it has to put the default back. The last tests cover the
 * ethtool side directly, from mask bits up to a real veth pair in its own network namespace.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json/json.h"
#include "internal/linuxsysinfo/fixture_test.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"
#include "internal/testsupport/netns.h"

namespace zevra::linuxsysinfo {
namespace {

// A block device at a real path under sys/devices, listed by sys/block.
void disk(const Tree& sys, const std::string& name, const std::string& real, const std::string& sectors) {
  // The size file counts sectors of 512 bytes whatever the disk: 62521344 sectors become the
  // 32010928128 bytes expected below.
  sys.Put(real + "/size", sectors + "\n");
  // The target is relative to the block directory, hence one step up to reach the tree's root.
  sys.Link("block/" + name, "../" + real);
}

// One machine with a disk of each kind, shared by the storage tests; a test varies only the mounts
// file, and with it the system disk.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    disk(sys, "mmcblk0", "devices/platform/mmc0/mmcblk0", "62521344");
    sys.Put("devices/platform/mmc0/mmcblk0/device/type", "SD\n");
    sys.Put("devices/platform/mmc0/mmcblk0/device/name", "SD32G\n");
    // The partition sits inside its disk's directory and is linked from class/block, so a mounted
    // mmcblk0p2 can be traced to mmcblk0.
    sys.Put("devices/platform/mmc0/mmcblk0/mmcblk0p2/partition", "2\n");
    sys.Link("class/block/mmcblk0p2", "../../devices/platform/mmc0/mmcblk0/mmcblk0p2");
    disk(sys, "mmcblk1", "devices/platform/mmc1/mmcblk1", "100");
    sys.Put("devices/platform/mmc1/mmcblk1/device/type", "MMC\n");
    // None of these may appear in the inventory. The boot0 and rpmb names matter most, since they
    // begin like the real disk mmcblk1.
    for (const char* skipped : {"loop0", "zram0", "mmcblk1boot0", "mmcblk1rpmb", "dm-0", "md0", "sr0", "ram0", "nbd0"}) {
      disk(sys, skipped, std::string("devices/virtual/block/") + skipped, "100");
    }
    disk(sys, "nvme0n1", "devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1", "200");
    sys.Put("devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/device/model", "Fast One\n");
    sys.Put("devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/device/device/current_link_speed", "8.0 GT/s PCIe\n");
    sys.Put("devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/device/device/current_link_width", "4\n");
    const std::string usb3 = "devices/pci0000:00/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sdb";
    disk(sys, "sdb", usb3, "300");
    sys.Put("devices/pci0000:00/usb2/speed", "5000\n");
    sys.Put("devices/pci0000:00/usb2/2-1/speed", "5000\n");
    // The trailing space is deliberate: the expected model is "SanDisk Ultra", with a single space
    // between the two parts.
    sys.Put(usb3 + "/device/vendor", "SanDisk \n");
    sys.Put(usb3 + "/device/model", "Ultra\n");
    const std::string usb1 = "devices/pci0000:00/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0/block/sdc";
    disk(sys, "sdc", usb1, "300");
    sys.Put("devices/pci0000:00/usb1/1-2/speed", "12\n");
    disk(sys, "vda", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "400");
    // The model is present here, yet the expected record of a virtual disk carries none.
    sys.Put("devices/pci0000:00/0000:00:02.0/virtio1/block/vda/device/model", "QEMU\n");
    disk(sys, "sda", "devices/pci0000:00/ata1/host2/block/sda", "500");
    sys.Put("devices/pci0000:00/ata1/host2/block/sda/queue/rotational", "1\n");
    disk(sys, "sdd", "devices/pci0000:00/ata2/host3/block/sdd", "600");
    sys.Put("devices/pci0000:00/ata2/host3/block/sdd/queue/rotational", "0\n");
    // A size of 0 keeps sde out of the expected list.
    disk(sys, "sde", "devices/pci0000:00/ata3/host4/block/sde", "0");
    sys.Link("class/block/sda1", "../../devices/pci0000:00/ata1/host2/block/sda/sda1");
    sys.Put("devices/pci0000:00/ata1/host2/block/sda/sda1/partition", "1\n");
    // Keeps Hardware from putting ethtool requests to the kernel while these tests run.
    LinkModes = [](const std::string&) { return Result<std::vector<int64_t>>(std::vector<int64_t>{}); };
  }
  // The lambda is needed because ethtoolSpeeds has a second, defaulted parameter, and a default
  // argument is lost when a function is stored by its address.
  void TearDown() override { LinkModes = [](const std::string& i) { return ethtoolSpeeds(i); }; }

  // Builds a new Sampler for each call, so the inventory kept for a minute can't carry one case's
  // system disk into the next. The result is a copy and outlives both the Sampler and its proc
  // tree.
  std::vector<sysinfo::HWStorage> storageWithRoot(const std::string& mounts) {
    Tree proc;
    proc.Put("self/mounts", mounts);
    Sampler s(proc.Path(), sys.Path());
    return s.Hardware("")->Storage;
  }

  Tree sys;
};

TEST_F(Storage, KindsModelsLinksAndTheSystemDisk) {
  // The mount at /x comes first to show that the mount point "/" decides, not the order of the
  // lines. The system disk then leads the list and the others follow by name.
  std::vector<sysinfo::HWStorage> got = storageWithRoot("/dev/root /x ext4 rw 0 0\n/dev/mmcblk0p2 / ext4 rw 0 0\n");
  std::string text;
  for (const auto& s : got) text += json::Marshal(s).value() + "\n";
  EXPECT_EQ(text,
            R"j({"name":"mmcblk0","kind":"SD card","size_bytes":32010928128,"model":"SD32G","system":true}
{"name":"mmcblk1","kind":"eMMC","size_bytes":51200}
{"name":"nvme0n1","kind":"NVMe SSD","size_bytes":102400,"model":"Fast One","link":"PCIe 8.0 GT/s x4"}
{"name":"sda","kind":"hard disk","size_bytes":256000}
{"name":"sdb","kind":"USB drive","size_bytes":153600,"model":"SanDisk Ultra","link":"USB 3, 5 Gb/s"}
{"name":"sdc","kind":"USB drive","size_bytes":153600,"link":"USB, 12 Mb/s"}
{"name":"sdd","kind":"SSD","size_bytes":307200}
{"name":"vda","kind":"virtual disk","size_bytes":204800}
)j");
}

// Only a root mount that leads to a listed disk marks one: a mapper device, a mount at /boot and
// an empty mounts file leave the mark unset.
TEST_F(Storage, SystemDiskByTheRootMount) {
  struct {
    std::string mounts, system;
  } cases[] = {
      {"/dev/sda1 / ext4 rw 0 0\n", "sda"},
      {"/dev/mapper/vg-root / ext4 rw 0 0\n", ""},
      {"/dev/mmcblk0p2 /boot ext4 rw 0 0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<sysinfo::HWStorage> got = storageWithRoot(c.mounts);
    std::string system;
    for (const auto& s : got) {
      if (s.System) system = s.Name;
    }
    EXPECT_EQ(system, c.system) << c.mounts;
    if (!c.system.empty()) {
      EXPECT_EQ(got[0].Name, c.system) << "the system disk comes first";
    }
  }
}

TEST(Hardware, MemoryKindAndCache) {
  Tree proc, sys;
  proc.Put("meminfo", "MemTotal: 4000 kB\n");
  // The length is given because the text ends in two NUL bytes, as device-tree strings end in NUL:
  // 30 characters and 2 NULs make 32. Without it the string would stop at the first NUL and the
  // trimming would go untested.
  proc.Put("device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0\0", 32));
  base::time::FakeClock clock;
  Sampler s(proc.Path(), sys.Path());
  s.clock = &clock;
  auto first = s.Hardware("");
  ASSERT_TRUE(first->Memory);
  EXPECT_EQ(json::Marshal(*first).value(), R"({"memory":{"total_bytes":4096000,"kind":"LPDDR4X-4267"}})");
  clock.Advance(30 * base::time::kSecond);
  // Comparing addresses is sound because first keeps the old record alive, so a rebuilt one can't
  // land at the same place.
  EXPECT_EQ(s.Hardware("").get(), first.get()) << "kept for a minute";
  // 30 and 31 seconds make 61, just past the minute, so the next call rebuilds. The firmware's
  // memory kind then wins over the one derived from the board's model.
  clock.Advance(31 * base::time::kSecond);
  auto second = s.Hardware("DDR4-3200 ECC");
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->Memory->Kind, "DDR4-3200 ECC");

  Tree bare;
  bare.Put("meminfo", "MemTotal: 4000 kB\n");
  EXPECT_EQ(json::Marshal(*Sampler(bare.Path(), sys.Path()).Hardware("")).value(),
            R"({"memory":{"total_bytes":4096000}})");
  Tree nothing;
  // With nothing readable there is still a record, an empty one, and not a null pointer.
  EXPECT_EQ(json::Marshal(*Sampler(nothing.Path(), nothing.Path()).Hardware("")).value(), "{}");

  EXPECT_EQ(boardMemory("Raspberry Pi 4 Model B"), "LPDDR4-3200");
  EXPECT_EQ(boardMemory("Raspberry Pi 400 Rev 1.0"), "LPDDR4-3200");
  EXPECT_EQ(boardMemory("FriendlyElec NanoPi R4S"), "LPDDR4");
  EXPECT_EQ(boardMemory("Some PC"), "");
}

TEST(Hardware, PhysicalPortsOnly) {
  Tree proc, sys;
  // The loopback has no device entry, unlike the other three ports, and must not be listed.
  sys.Dir("devices/virtual/net/lo");
  sys.Link("class/net/lo", "../../devices/virtual/net/lo");
  const std::string eth0 = "devices/platform/eth/net/eth0";
  sys.Put(eth0 + "/operstate", "down\n");
  // The speed file says 1000 although the port is down; the expected record leaves the speed out.
  sys.Put(eth0 + "/speed", "1000\n");
  sys.Dir("bus/platform/drivers/macb");
  sys.Link(eth0 + "/device/driver", "../../../../../bus/platform/drivers/macb");
  sys.Link("class/net/eth0", "../../" + eth0);
  const std::string eth1 = "devices/pci0000:00/usb3/3-1/3-1:1.0/net/eth1";
  sys.Put(eth1 + "/operstate", "up\n");
  sys.Put(eth1 + "/speed", "1000\n");
  sys.Dir(eth1 + "/device");
  sys.Link("class/net/eth1", "../../" + eth1);
  const std::string wlan = "devices/platform/wifi/net/wlan0";
  sys.Dir(wlan + "/device");
  sys.Dir(wlan + "/wireless");
  sys.Put(wlan + "/operstate", "up\n");
  // A speed of -1 must not reach the report either.
  sys.Put(wlan + "/speed", "-1\n");
  sys.Link("class/net/wlan0", "../../" + wlan);

  std::vector<std::string> asked;
  LinkModes = [&](const std::string& name) {
    asked.push_back(name);
    return Result<std::vector<int64_t>>(std::vector<int64_t>{10, 100, 1000});
  };
  auto hw = Sampler(proc.Path(), sys.Path()).Hardware("");
  // Restored right after the one call that needs it: the replacement holds a reference to the
  // local asked, which would dangle in any later use.
  LinkModes = [](const std::string& i) { return ethtoolSpeeds(i); };
  std::string text;
  for (const auto& p : hw->Ports) text += json::Marshal(p).value() + "\n";
  EXPECT_EQ(text, R"j({"name":"eth0","kind":"Ethernet","driver":"macb","up":false,"supported":[10,100,1000]}
{"name":"eth1","kind":"Ethernet","bus":"USB","up":true,"speed_mbps":1000,"supported":[10,100,1000]}
{"name":"wlan0","kind":"Wi-Fi","up":true}
)j");
  EXPECT_EQ(asked, (std::vector<std::string>{"eth0", "eth1"})) << "Wi-Fi ports are not asked";
}

// Bit b of word n stands for link mode 32 * n + b, so mode 47 is written as bit 15 of the second
// word. Several modes of one speed give that speed once: the six bits of 0x3f yield three speeds.
TEST(LinkModes, SpeedsOfTheMaskBits) {
  struct {
    std::vector<uint32_t> mask;
    std::vector<int64_t> want;
  } cases[] = {
      {{0x3f}, {10, 100, 1000}},                 // 10, 100, 1000 at half and full duplex
      {{1u << 6 | 1u << 13}, {}},                // port types and pause give none
      {{1u << 15, 1u << (47 - 32)}, {2500}},     // 2500baseX and 2500baseT
      {{0, 1u << (48 - 32) | 1u << (49 - 32)}, {5000}},
      {{1u << 12, 1u << (36 - 32)}, {10000, 100000}},
      {{1u << 31}, {25000}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(speedsOf(c.mask), c.want);
}

// The kernel's own answer for a port of a namespace the test makes: both
// requests reach it, and an interface that is not there fails.
TEST(LinkModes, TheKernelAnswersForAVethPair) {
  testsupport::NetNamespace ns("zsysinfo");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  std::string out;
  ASSERT_EQ(ns.Exec("ip link add veth0 type veth peer name veth1 && ip link set veth0 up", &out), 0) << out;
  // All three start as errors, so if the thread gives up before asking, the assertions fail
  // instead of comparing empty answers.
  Result<std::vector<int64_t>> modern = base::errors::New("not run"), legacy = modern, missing = modern;
  // setns moves only the calling thread into the namespace. A thread of its own leaves the test's
  // main thread, and the tests after it, in the original network.
  std::thread inside([&] {
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    modern = ethtoolSpeeds("veth0");
    legacy = ethtoolSpeeds("veth0", true);
    missing = ethtoolSpeeds("nosuch0");
  });
  // The results are plain locals written by the thread; the join makes them safe to read here.
  inside.join();
  ASSERT_TRUE(modern.ok()) << modern.error().message();
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(*modern, *legacy);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace zevra::linuxsysinfo
