/*
 * Checks detection against a temporary directory that stands for the root, and the command lists
 * as plain values, so neither systemd nor systemctl is needed to run these tests.
 */
#include "internal/initsystem/initsystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testsupport/tempdir.h"

namespace zevra::initsystem {
namespace {

TEST(Detect, LooksForSystemdsRunDirectory) {
  testsupport::TempDir tmp("initsystem");
  const std::filesystem::path root = tmp.Path();
  EXPECT_EQ(Detect(root.string()), "unknown");
  // The parent directories alone must not count, as they can exist without the final component
  // that marks a running systemd.
  std::filesystem::create_directories(root / "run" / "systemd");
  EXPECT_EQ(Detect(root.string()), "unknown");
  std::filesystem::create_directories(root / "run" / "systemd" / "system");
  EXPECT_EQ(Detect(root.string()), "systemd");
  // A root that does not exist is no error, just an unknown system.
  EXPECT_EQ(Detect((root / "missing").string()), "unknown");
}

TEST(Commands, OnlySystemdHasAny) {
  EXPECT_EQ(OnCmds("systemd", "dnsmasq"),
            (std::vector<Command>{{"systemctl", "enable", "--now", "dnsmasq"}}));
  EXPECT_EQ(OffCmds("systemd", "dnsmasq"),
            (std::vector<Command>{{"systemctl", "disable", "--now", "dnsmasq"}}));
  EXPECT_TRUE(OnCmds("unknown", "dnsmasq").empty());
  // The kind is compared exactly, so other letter case gives no commands.
  EXPECT_TRUE(OffCmds("SYSTEMD", "dnsmasq").empty());
  EXPECT_TRUE(OnCmds("", "dnsmasq").empty());
}

}  // namespace
}  // namespace zevra::initsystem
