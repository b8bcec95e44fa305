#include "internal/initsystem/initsystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace zevra::initsystem {
namespace {

TEST(Detect, LooksForSystemdsRunDirectory) {
  char tmpl[] = "/tmp/initsystem-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  EXPECT_EQ(Detect(root.string()), "unknown");
  std::filesystem::create_directories(root / "run" / "systemd");
  EXPECT_EQ(Detect(root.string()), "unknown");
  std::filesystem::create_directories(root / "run" / "systemd" / "system");
  EXPECT_EQ(Detect(root.string()), "systemd");
  EXPECT_EQ(Detect((root / "missing").string()), "unknown");
  std::filesystem::remove_all(root);
}

TEST(Commands, OnlySystemdHasAny) {
  EXPECT_EQ(OnCmds("systemd", "dnsmasq"),
            (std::vector<Command>{{"systemctl", "enable", "--now", "dnsmasq"}}));
  EXPECT_EQ(OffCmds("systemd", "dnsmasq"),
            (std::vector<Command>{{"systemctl", "disable", "--now", "dnsmasq"}}));
  EXPECT_TRUE(OnCmds("unknown", "dnsmasq").empty());
  EXPECT_TRUE(OffCmds("SYSTEMD", "dnsmasq").empty());
  EXPECT_TRUE(OnCmds("", "dnsmasq").empty());
}

}  // namespace
}  // namespace zevra::initsystem
