// The settings a restore keeps as this machine's own.
#include "internal/backup/own.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/testsupport/tempdir.h"

namespace zevra::backup {
namespace {

// Runs KeepMachineOwn on pairs of restored text and live file, comparing the whole result so that
// line order and the added heading count too. MachineOwnKey, which decides the lines concerned, is
// then checked directly.
TEST(KeepMachineOwn, LeavesOutTheBackupsAndAddsTheMachines) {
  testsupport::TempDir dir("zevra-own");
  const std::string here = dir.File("zevra.conf");
  // In the case of the line that counts, the later of the live file's two apt_get lines is kept.
  // It takes the place of the first restored one, and the second restored one disappears.
  struct {
    std::string name, restored, current, want;
  } cases[] = {
      {"nothing restored", "", "apt_get = /usr/bin/apt-get\n", ""},
      {"no file here", "apt_get = /x\nlan_iface = eth1\n", "", "lan_iface = eth1\n"},
      {"every spelling of a key",
       "apt_get=/x\n  apt_cache = /y # c\n\tdpkg =\"/z\"\n# apt_get = kept as a comment\nlan_iface = eth1", "",
       "# apt_get = kept as a comment\nlan_iface = eth1\n"},
      {"the machine's own added", "lan_iface = eth1\nssh_useradd = /x\n",
       "# mine\nssh_useradd = /usr/sbin/useradd\nlan_iface = eth0\nupdate_url = https://here.example/\n",
       "lan_iface = eth1\nssh_useradd = /usr/sbin/useradd\n\n"
       "# This machine's own: a restore does not change the programs root runs.\n"
       "update_url = https://here.example/\n"},
      {"the line that counts, once", "apt_get = /x\nlan_iface = eth1\napt_get = /y\n",
       "apt_get = /old\napt_get = /usr/bin/apt-get\n", "apt_get = /usr/bin/apt-get\nlan_iface = eth1\n"},
      {"the same machine's backup", "apt_get = /usr/bin/apt-get\nlan_iface = eth1\n",
       "apt_get = /usr/bin/apt-get\nlan_iface = eth0\n", "apt_get = /usr/bin/apt-get\nlan_iface = eth1\n"},
  };
  // The file is removed first so that a case with empty current text runs with no live file at
  // all, not with the previous case's.
  for (const auto& c : cases) {
    ::unlink(here.c_str());
    if (!c.current.empty()) std::ofstream(here) << c.current;
    base::errors::Result<std::string> got = KeepMachineOwn(c.restored, here);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Both keys open their line of the key table, where no space comes before them to mark the start
  // of a word.
  EXPECT_TRUE(MachineOwnKey("dnscrypt_systemctl"));
  EXPECT_TRUE(MachineOwnKey("acme_directory"));
  // The LAN interface must come from the backup, so it may not count as the machine's own.
  EXPECT_FALSE(MachineOwnKey("lan_iface"));
  EXPECT_FALSE(MachineOwnKey(""));
}

}  // namespace
}  // namespace zevra::backup
