#include "internal/firstboot/firstboot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::firstboot {
namespace {

// A temporary tree standing for /sys, with class/net entries made to order.
class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ + "/class").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/class/net").c_str(), 0755), 0);
  }

  std::string Dir(const std::string& iface) { return root_ + "/class/net/" + iface; }

  // An interface directory; files with a null text are not made, and the
  // device link only when device is set.
  void Iface(const std::string& name, const char* type, const char* flags, const char* carrier, bool device) {
    const std::string dir = Dir(name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    auto put = [&](const char* file, const char* text) {
      if (text == nullptr) return;
      std::ofstream(dir + "/" + file) << text;
    };
    put("type", type);
    put("flags", flags);
    put("carrier", carrier);
    if (device) {
      ASSERT_EQ(symlink("../../../devices/pci0000:00/0000:00:03.0", (dir + "/device").c_str()), 0);
    }
  }

  testsupport::TempDir tmp_{"firstboot_test"};
  const std::string root_ = tmp_.Path();
};

TEST_F(SysTree, ListsPhysicalEthernetPortsSortedByName) {
  Iface("lo", "772\n", "0x9\n", "1\n", false);
  Iface("br0", "1\n", "0x1003\n", "1\n", false);        // a bridge: no device
  Iface("tun0", "65534\n", "0x1091\n", "1\n", true);    // not Ethernet
  Iface("ib0", "32\n", "0x1003\n", "1\n", true);        // another hardware type
  Iface("eth10", "1\n", "0x1003\n", "1\n", true);       // up with a link
  Iface("eth2", "1\n", "1002\n", "0\n", true);          // down, no prefix on the flags
  Iface("eth3", " 1 ", "0x1003\n", "0\n", true);        // up without a link
  Iface("wlan0", "1\n", "1003\n", nullptr, true);       // carrier unreadable
  Iface("enp4", "1\n", "zz\n", "1\n", true);            // flags not a number
  Iface("enp5", "1\n", nullptr, "1\n", true);           // no flags file
  Iface("dummy0", "1\n", "0x83\n", "1\n", false);       // virtual
  Iface("usb0", "10\n", "0x1003\n", "1\n", true);       // "1" followed by more digits
  // A "device" that is a plain file is not a link to a physical device.
  Iface("veth9", "1\n", "0x1003\n", "1\n", false);
  std::ofstream(Dir("veth9") + "/device") << "x";
  // A carrier "file" that cannot be read as one.
  Iface("eth4", "1\n", "0x1\n", nullptr, true);
  ASSERT_EQ(mkdir((Dir("eth4") + "/carrier").c_str(), 0755), 0);

  base::errors::Result<std::vector<Port>> got = Ports(root_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(*got, testing::ElementsAre(Port{"enp4", false, true}, Port{"enp5", false, true},
                                         Port{"eth10", true, true}, Port{"eth2", false, false},
                                         Port{"eth3", true, false}, Port{"eth4", true, false},
                                         Port{"wlan0", true, false}));
}

// As on a machine: the class/net entries are links into the devices tree,
// and an interface that goes away while it is listed leaves a dangling one.
TEST_F(SysTree, EntriesAreLinksIntoTheDeviceTree) {
  const std::string pci = root_ + "/devices/pci0000:00/0000:00:03.0";
  const std::string virt = root_ + "/devices/virtual/net";
  ASSERT_EQ(std::system(("mkdir -p '" + pci + "/net' '" + virt + "'").c_str()), 0);
  auto entry = [&](const std::string& name, const std::string& dir, const char* type, const char* flags,
                   const char* carrier, bool device) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/type") << type;
    std::ofstream(dir + "/flags") << flags;
    std::ofstream(dir + "/carrier") << carrier;
    if (device) {
      ASSERT_EQ(symlink("../../../0000:00:03.0", (dir + "/device").c_str()), 0);
    }
    ASSERT_EQ(symlink(dir.c_str(), Dir(name).c_str()), 0);
  };
  entry("enp0s3", pci + "/net/enp0s3", "1\n", "0x1003\n", "1\n", true);
  entry("lo", virt + "/lo", "772\n", "0x9\n", "1\n", false);
  entry("br0", virt + "/br0", "1\n", "0x1003\n", "0\n", false);
  ASSERT_EQ(symlink((virt + "/gone0").c_str(), Dir("gone0").c_str()), 0);

  base::errors::Result<std::vector<Port>> got = Ports(root_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(*got, testing::ElementsAre(Port{"enp0s3", true, true}));
}

TEST_F(SysTree, LoopbackIsSkippedEvenWhenItLooksLikeAPort) {
  Iface("lo", "1\n", "0x9\n", "1\n", true);
  base::errors::Result<std::vector<Port>> got = Ports(root_);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(SysTree, OnlyLoopbackAndABridgeGiveNoPortsAndNoFailure) {
  Iface("lo", "772\n", "0x9\n", "1\n", false);
  Iface("br-lan", "1\n", "0x1003\n", "1\n", false);
  base::errors::Result<std::vector<Port>> got = Ports(root_ + "/");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(SysTree, MissingClassNetFails) {
  base::errors::Result<std::vector<Port>> got = Ports(root_ + "/nothing");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::fs::IsNotExist(got.error())) << got.error().message();
  EXPECT_THAT(got.error().message(), testing::HasSubstr(root_ + "/nothing/class/net"));
}

TEST_F(SysTree, ReadFileGivesTheWholeTextOrNothing) {
  Iface("eth0", "1\n", " 0x1003 \n", nullptr, true);
  EXPECT_EQ(readFile(Dir("eth0"), "flags"), " 0x1003 \n");
  EXPECT_EQ(readFile(Dir("eth0"), "carrier"), "");
  EXPECT_EQ(readFile(Dir("eth0"), ""), "");  // the directory itself
}

TEST(IfaceIsUp, Flags) {
  const struct {
    const char* flags;
    bool up;
  } kCases[] = {
      {"", false},
      {"0x", false},
      {"0x1", true},
      {"1", true},
      {"0x1003", true},
      {"1003", true},
      {"0x1002", false},
      {"0", false},
      {"ff", true},
      {"0xFE", false},
      {"0XFF", false},  // only the lower-case prefix is dropped
      {"0x0x1", false},
      {"zz", false},
      {"-1", false},
      {"+1", false},
      {" 0x1", false},  // callers trim; the text itself must be a number
      {"ffffffffffffffff", true},
      {"10000000000000001", false},  // beyond 64 bits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ifaceIsUp(c.flags), c.up) << '"' << c.flags << '"';
  }
}

// The machine's own sysfs: read only, whatever its ports are.
TEST(Ports, ThisMachine) {
  struct stat st;
  if (stat("/sys/class/net", &st) != 0) GTEST_SKIP() << "no /sys/class/net here";
  base::errors::Result<std::vector<Port>> got = Ports("/sys");
  ASSERT_TRUE(got.ok()) << got.error().message();
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_NE((*got)[i].Name, "lo");
    if (i > 0) {
      EXPECT_LT((*got)[i - 1].Name, (*got)[i].Name);
    }
  }
}

}  // namespace
}  // namespace zevra::firstboot
