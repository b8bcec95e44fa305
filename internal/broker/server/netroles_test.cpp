/*
 * Checks that SetLAN changes the file and memory together or not at all, and that it works without
 * a file. The tests use a real configuration file in a temporary directory and compare its text
 * afterwards as well as the values the getters return.
 */
#include "internal/broker/server/netroles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/conf/conf.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::server {
namespace {

// SetUp only works out the path; each test decides whether a file exists there.
class NetRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/zevra.conf";
  }
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_{"zevra-roles"};
  std::string dir_;
  std::string path_;
};

TEST_F(NetRolesTest, SetLANWritesTheFileThenMemory) {
  std::ofstream(path_) << "wan_iface = eth0\nlan_iface = eth2\n";
  NetRoles roles("eth2", "", "eth0", path_);
  ASSERT_TRUE(roles.SetLAN("eth1", "192.168.50.1").ok());
  // lan_iface is replaced where it stood, and lan_addr, which the file lacked, is added at the
  // end. The rewritten text has no final newline.
  EXPECT_EQ(read(), "wan_iface = eth0\nlan_iface = eth1\nlan_addr = 192.168.50.1");
  EXPECT_EQ(roles.Lan(), "eth1");
  EXPECT_EQ(roles.LanAddr(), "192.168.50.1");
  EXPECT_EQ(roles.Wan(), "eth0");

  // Going back: empty values, which the reader takes as absent.
  ASSERT_TRUE(roles.SetLAN("", "").ok());
  auto [c, err] = conf::Load(path_);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(c.Str("lan_iface", "none"), "none");
  EXPECT_EQ(roles.Lan(), "");
}

TEST_F(NetRolesTest, FailuresLeaveTheOldValues) {
  // The first two cases fail while loading. The third loads well and fails in SetKeys, because the
  // line break in the value would start a second setting, "wan_iface = x".
  const struct {
    const char* name;
    std::string file;  // empty: no file at all
    std::string iface;
    std::string prefix;
  } cases[] = {
      {"missing file", "", "eth1", "reading "},
      {"unreadable line", "lan_iface eth2\n", "eth1", "reading "},
      {"value that cannot be written", "lan_iface = eth2\n", "eth1\nwan_iface = x", "writing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (!c.file.empty()) {
      std::ofstream(path_) << c.file;
    }
    NetRoles roles("eth2", "10.0.0.1", "eth0", path_);
    errors::Error err = roles.SetLAN(c.iface, "192.168.50.1");
    ASSERT_FALSE(err.ok());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(err.message().rfind(c.prefix + path_ + ": ", 0), 0u) << err.message();
    EXPECT_EQ(roles.Lan(), "eth2");
    EXPECT_EQ(roles.LanAddr(), "10.0.0.1");
    if (!c.file.empty()) {
      EXPECT_EQ(read(), c.file);
    }
  }
}

TEST_F(NetRolesTest, WithoutAFileOnlyMemoryChanges) {
  // The empty path makes SetLAN skip both loading and writing.
  NetRoles roles("", "", "eth0", "");
  ASSERT_TRUE(roles.SetLAN("br0", "192.168.50.1").ok());
  EXPECT_EQ(roles.Lan(), "br0");
  EXPECT_EQ(roles.LanAddr(), "192.168.50.1");
}

}  // namespace
}  // namespace zevra::broker::server
