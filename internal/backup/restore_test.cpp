// The module plan and the restore over a fixture tree that stands for this
// machine's files.
#include "internal/backup/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/base/fs/file.h"
#include "internal/conf/conf.h"
#include "internal/testsupport/tempdir.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::backup {
namespace {

// A file that cannot be read yields a fixed placeholder text, so a comparison fails with a
// readable message instead of stopping the test.
std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
// The mask drops the file type bits. A missing file gives 0, so an expected 0600 or 0700 also
// proves that the path exists.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using Modules = std::map<std::string, bool>;

TEST(ModulePlan, MadeFromTheBackupAndThePresentStates) {
  Contents c;
  c.ZevraConf = "lan_iface = eth1\n";
  c.DHCPModel = json::Raw(R"({"router":"192.168.8.1"})");
  // "gone" is a module this machine lacks, and "apps", in the present states below, is one the
  // backup does not mention; together they cover both kinds of mismatch.
  c.Modules = Modules{{"router", true}, {"nas", false}, {"gone", true}};
  // Three inputs are required: the contents, the present states and the backup's own module list.
  // Each is taken away in turn. An empty map of present states still counts as known, which
  // differs from nullopt.
  EXPECT_FALSE(NewModulePlan(nullptr, Modules{}, "").has_value());
  EXPECT_FALSE(NewModulePlan(&c, std::nullopt, "").has_value());
  Contents old = c;
  old.Modules.reset();
  EXPECT_FALSE(NewModulePlan(&old, Modules{}, "").has_value());

  std::optional<ModulePlan> p = NewModulePlan(&c, Modules{{"router", false}, {"nas", true}, {"apps", true}}, "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->State, "apply");
  // Want keeps only the names both sides know, so "gone" drops out. Before keeps every present
  // module, "apps" included.
  EXPECT_EQ(p->Want, (Modules{{"router", true}, {"nas", false}}));
  EXPECT_EQ(p->Before, (Modules{{"router", false}, {"nas", true}, {"apps", true}}));
  // With no choice given, the interface comes from the backup's configuration text and the address
  // from the "router" member of its DHCP model.
  EXPECT_EQ(p->LanIface, "eth1");
  EXPECT_EQ(p->LanAddr, "192.168.8.1");
  // A choice made by the caller wins over the backup's eth1.
  EXPECT_EQ(NewModulePlan(&c, Modules{{"router", false}}, "eth7")->LanIface, "eth7");
  // Router already on: nothing to choose.
  std::optional<ModulePlan> on = NewModulePlan(&c, Modules{{"router", true}}, "eth7");
  EXPECT_EQ(on->LanIface, "");
  EXPECT_EQ(on->LanAddr, "");
  // With neither a configuration nor a choice the plan is still made, only without an interface.
  c.ZevraConf = "";
  EXPECT_EQ(NewModulePlan(&c, Modules{{"router", false}}, "")->LanIface, "");
}

// Builds a small machine in a temporary directory. The WireGuard file is left out on purpose, so
// that a restore has one file to create, and the work directory is not made either, so
// ApplyRestore has to create it along with its parent.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.File("etc").c_str(), 0755);
    ::mkdir(tmp_.File("etc/wireguard").c_str(), 0700);
    ::mkdir(tmp_.File("fw").c_str(), 0755);
    ::mkdir(tmp_.File("dhcp").c_str(), 0755);
    // 0640 differs from the 0600 a newly made file gets, so a later check can tell a kept mode
    // from a default one.
    put(src_.ZevraConf, "lan_iface = eth0\nwan_iface = eth1\n", 0640);
    put(src_.FirewallModel, "{\"old\": true}\n", 0600);
    put(src_.DHCPModel, "{\"old\": 1}\n", 0600);
  }
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // mode is set. An explicit chmod keeps the result independent of the umask.
  void put(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // Differs from the fixture in all four files and sets neither Modules nor Accounts, so a restore
  // of it can be confirmed straight away. Tests remove or add fields to get their own case.
  Contents backup() {
    Contents c;
    c.Host = "elsewhere";
    c.ZevraConf = "# restored\nlan_iface = eth9\n";
    c.FirewallModel = json::Raw(R"({"new":true})");
    c.DHCPModel = json::Raw(R"({"new":2})");
    c.WireGuardConf = "[Interface]\nPrivateKey = k\n";
    return c;
  }
  // The last argument is this machine's accounts, kept for the snapshot; the backup's accounts
  // travel in c.Accounts.
  Result<RestoreState> apply(const Contents& c, ModulePlan* plan = nullptr, const std::string& lan = "") {
    return ApplyRestore(&c, src_, rc_, lan, "alice", 600 * base::time::kSecond, plan, json::Raw(accounts_));
  }

  // Must stay the first member: src_ and rc_ build their paths from it, and members are
  // initialised in the order they are declared.
  testsupport::TempDir tmp_{"zevra-restore"};
  Sources src_{.ZevraConf = tmp_.File("etc/zevra.conf"),
               .FirewallModel = tmp_.File("fw/model.json"),
               .DHCPModel = tmp_.File("dhcp/model.json"),
               .WireGuardConf = tmp_.File("etc/wireguard/wg0.conf"),
               .TLSCert = tmp_.File("etc/zevra.crt")};
  RestoreConfig rc_{.WorkDir = tmp_.File("db/restore")};
  // The odd spacing would be lost if the JSON were parsed and written again, so comparing against
  // it shows that the text is kept byte for byte.
  const std::string accounts_ = R"([ {"username": "carol"} ])";
};

TEST_F(RestoreTest, WritesAfterTheSnapshotAndUndoPutsItBack) {
  const std::string conf_before = read(src_.ZevraConf);
  Result<RestoreState> st = apply(backup());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->From, "elsewhere");
  EXPECT_EQ(st->Actor, "alice");
  EXPECT_EQ(st->Deadline.Sub(st->StartedAt), 600 * base::time::kSecond);
  // These are item names, not paths. The undo goes by this list to decide which files it may
  // touch.
  EXPECT_EQ(st->Wrote,
            (std::vector<std::string>{"zevra.conf", "firewall model", "DHCP and DNS model", "WireGuard configuration"}));
  EXPECT_EQ(modeOf(rc_.WorkDir), 0700u);
  EXPECT_EQ(modeOf(rc_.snapshotDir()), 0700u);
  EXPECT_EQ(read(rc_.snapshotDir() + "/zevra.conf"), conf_before);
  EXPECT_EQ(read(rc_.snapshotDir() + "/firewall.json"), "{\"old\": true}\n");
  EXPECT_EQ(modeOf(rc_.snapshotDir() + "/dhcp.json"), 0600u);
  EXPECT_FALSE(exists(rc_.snapshotDir() + "/wireguard.conf"));
  EXPECT_EQ(read(rc_.snapshotDir() + "/accounts.json"), accounts_);
  EXPECT_EQ(*LoadAccountsSnapshot(rc_), accounts_);

  EXPECT_EQ(read(src_.ZevraConf), "# restored\nlan_iface = eth9\n");
  EXPECT_EQ(modeOf(src_.ZevraConf), 0640u);  // an existing file keeps its mode
  EXPECT_EQ(read(src_.FirewallModel), R"({"new":true})");
  EXPECT_EQ(modeOf(src_.WireGuardConf), 0600u);
  Result<std::optional<RestoreState>> pending = ReadRestoreState(rc_);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->Wrote, st->Wrote);
  EXPECT_EQ(modeOf(rc_.markerPath()), 0600u);
  const std::string marker = read(rc_.markerPath());
  // Pins the two-space layout, and that a zero boot count is written out rather than dropped.
  EXPECT_NE(marker.find("\n  \"boots\": 0,\n"), std::string::npos) << marker;

  // A second restore waits for this one.
  EXPECT_EQ(apply(backup()).error().message(),
            "a restore from elsewhere is already waiting to be confirmed; confirm or undo it first");

  ASSERT_TRUE(UndoRestore(src_, rc_).ok());
  EXPECT_EQ(read(src_.ZevraConf), conf_before);
  EXPECT_EQ(read(src_.DHCPModel), "{\"old\": 1}\n");
  EXPECT_FALSE(exists(src_.WireGuardConf));  // the restore made it
  EXPECT_FALSE(exists(rc_.markerPath()));
}

// A backup (from another machine, or edited) cannot change which programs
// root runs: the settings naming them stay this machine's own, and the
// backup's are left out.
TEST_F(RestoreTest, TheProgramsRootRunsStayThisMachines) {
  // Gives this machine values for three of the protected settings and none for the others, so the
  // test covers both a local value that must survive and a backup value that must vanish with
  // nothing to replace it.
  put(src_.ZevraConf,
      "lan_iface = eth0\napt_get = /usr/bin/apt-get\nssh_useradd = /usr/sbin/useradd\n"
      "acme_directory = https://acme.example/directory\n",
      0640);
  Contents c = backup();
  // The lines vary in indentation, spacing around the equals sign, quotes and trailing comments,
  // so a filter that only matched the plain "key = value" form would let some through.
  c.ZevraConf =
      "lan_iface = eth9\napt_get = /tmp/evil/apt-get\n  dpkg=/tmp/evil/dpkg # a comment\n"
      "dnscrypt_systemctl = \"/tmp/evil/systemctl\"\nssh_useradd = /tmp/evil/useradd\n"
      "nas_useradd = /tmp/evil/useradd\nacme_directory = https://evil.example/directory\n"
      "apps_podman = /tmp/evil/podman\nlibexec_dir = /tmp/evil\nssh_port = 2222\n";
  ASSERT_TRUE(apply(c).ok());
  const std::string written = read(src_.ZevraConf);
  // Searches the raw text rather than parsed values, so even a commented-out copy of the backup's
  // line would fail here.
  EXPECT_EQ(written.find("/tmp/evil"), std::string::npos) << written;
  EXPECT_EQ(written.find("evil.example"), std::string::npos) << written;
  auto [got, err] = conf::Load(src_.ZevraConf);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.Str("lan_iface", ""), "eth9");
  EXPECT_EQ(got.Str("ssh_port", ""), "2222") << "what is not the machine's own is restored";
  EXPECT_EQ(got.Str("apt_get", ""), "/usr/bin/apt-get");
  EXPECT_EQ(got.Str("ssh_useradd", ""), "/usr/sbin/useradd");
  EXPECT_EQ(got.Str("acme_directory", ""), "https://acme.example/directory");
  // This machine had no value for these before the restore, so they must read as unset afterwards.
  for (const char* key : {"dpkg", "dnscrypt_systemctl", "nas_useradd", "apps_podman", "libexec_dir"}) {
    EXPECT_EQ(got.Str(key, ""), "") << key;
  }
  ASSERT_TRUE(UndoRestore(src_, rc_).ok());
  EXPECT_NE(read(src_.ZevraConf).find("apt_get = /usr/bin/apt-get\n"), std::string::npos);
}

TEST_F(RestoreTest, UndoAfterConfirmAndWithoutSnapshot) {
  // rfind with position 0 tests for a prefix, leaving the system's part of the message open. With
  // no snapshot directory the refusal speaks of the snapshot; further down, where the directory
  // exists but the marker is gone, it speaks of the pending restore.
  EXPECT_EQ(UndoRestore(src_, rc_).message().rfind("there is no snapshot to go back to: stat ", 0), 0u);
  EXPECT_EQ(read(src_.ZevraConf), "lan_iface = eth0\nwan_iface = eth1\n");
  EXPECT_TRUE(ConfirmRestore(rc_).ok());  // nothing pending is fine

  Contents c = backup();
  c.DHCPModel = json::Raw();  // the backup lacks it: this machine's copy stays
  Result<RestoreState> st = apply(c);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Wrote, (std::vector<std::string>{"zevra.conf", "firewall model", "WireGuard configuration"}));
  EXPECT_EQ(read(src_.DHCPModel), "{\"old\": 1}\n");
  ASSERT_TRUE(ConfirmRestore(rc_).ok());
  EXPECT_FALSE(exists(rc_.markerPath()));
  // Confirming removes the marker but keeps the snapshot, so it is the missing marker that makes
  // the undo below refuse.
  EXPECT_TRUE(exists(rc_.snapshotDir()));
  // Confirmed, the restored files are this machine's own: an undo is refused.
  EXPECT_EQ(UndoRestore(src_, rc_).message(), "no restore is waiting to be confirmed, so there is nothing to undo");
  EXPECT_EQ(read(src_.ZevraConf), "# restored\nlan_iface = eth9\n");
  EXPECT_EQ(read(src_.FirewallModel), R"({"new":true})");
  EXPECT_TRUE(exists(src_.WireGuardConf));
}

// What changed beside the restore, in files it did not write, is left as
// it is by the undo.
TEST_F(RestoreTest, UndoLeavesWhatTheRestoreDidNotWrite) {
  // Neither dropped item gets into Wrote. The snapshot has no WireGuard copy and does have an old
  // DHCP one, so an undo guided by the snapshot alone would delete the new tunnel and overwrite
  // the newer model.
  Contents c = backup();
  c.WireGuardConf.clear();
  c.DHCPModel = json::Raw();
  ASSERT_TRUE(apply(c).ok());
  // While it waits: a tunnel is set up, and the DHCP model changes.
  put(src_.WireGuardConf, "[Interface]\nPrivateKey = made-since\n", 0600);
  put(src_.DHCPModel, "{\"since\": 2}\n", 0600);

  ASSERT_TRUE(UndoRestore(src_, rc_).ok());
  EXPECT_EQ(read(src_.WireGuardConf), "[Interface]\nPrivateKey = made-since\n");
  EXPECT_EQ(read(src_.DHCPModel), "{\"since\": 2}\n");
  EXPECT_EQ(read(src_.ZevraConf), "lan_iface = eth0\nwan_iface = eth1\n");
  EXPECT_EQ(read(src_.FirewallModel), "{\"old\": true}\n");
}

// A marker that no longer says what was written: the undo puts back what
// the snapshot holds and deletes nothing.
TEST_F(RestoreTest, UndoOfADamagedMarkerDeletesNothing) {
  ASSERT_TRUE(apply(backup()).ok());
  put(rc_.markerPath(), "{\"from\": ", 0600);
  ASSERT_TRUE(UndoRestore(src_, rc_).ok());
  EXPECT_EQ(read(src_.ZevraConf), "lan_iface = eth0\nwan_iface = eth1\n");
  EXPECT_EQ(read(src_.DHCPModel), "{\"old\": 1}\n");
  // The restore made this file, but without a readable list the undo cannot tell it from one made
  // by hand, so it stays. With an intact marker it is removed.
  EXPECT_EQ(read(src_.WireGuardConf), "[Interface]\nPrivateKey = k\n");
  EXPECT_FALSE(exists(rc_.markerPath()));
}

TEST_F(RestoreTest, ADamagedMarkerIsARestoreFromUnknown) {
  ::mkdir(tmp_.File("db").c_str(), 0700);
  ::mkdir(rc_.WorkDir.c_str(), 0700);
  put(rc_.markerPath(), "{\"from\": ", 0600);
  Result<std::optional<RestoreState>> st = ReadRestoreState(rc_);
  // Damage is not reported as an error: it counts as a pending restore, so a new one stays blocked
  // until someone confirms or undoes it.
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->From, "unknown");
  EXPECT_EQ(apply(backup()).error().message(),
            "a restore from unknown is already waiting to be confirmed; confirm or undo it first");
  ASSERT_TRUE(ConfirmRestore(rc_).ok());
  EXPECT_TRUE(apply(backup()).ok());
}

// A restore cut off by a failure puts back at once what it wrote, the plan
// of modules to switch included, and leaves nothing pending: no undo is
// needed, and no switcher carries out half of it after the next start.
TEST_F(RestoreTest, AFailedLastWriteIsUndoneToTheOriginalBytes) {
  // Taking away the wireguard directory makes the last file write fail, when the other three files
  // have already been replaced and have to be put back.
  const std::string conf = read(src_.ZevraConf), fw = read(src_.FirewallModel), dhcp = read(src_.DHCPModel);
  ::rmdir(tmp_.File("etc/wireguard").c_str());
  ModulePlan changes{.Want = {{"nas", false}}, .Before = {{"nas", true}}, .State = "apply"};
  Result<RestoreState> st = apply(backup(), &changes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("no such file or directory"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("; what it wrote was put back"), std::string::npos) << st.error().message();
  EXPECT_EQ(read(src_.ZevraConf), conf);
  EXPECT_EQ(read(src_.FirewallModel), fw);
  EXPECT_EQ(read(src_.DHCPModel), dhcp);
  EXPECT_FALSE(exists(src_.WireGuardConf));
  EXPECT_FALSE(exists(rc_.markerPath()));
  // No plan and no error means the plan file is gone, not merely marked as undone, so a switcher
  // finds nothing to carry out.
  Result<std::optional<ModulePlan>> plan = LoadModulePlan(rc_);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->has_value());
  // Nothing waits: a restore can be made again at once.
  ASSERT_EQ(::mkdir(tmp_.File("etc/wireguard").c_str(), 0700), 0);
  EXPECT_TRUE(apply(backup()).ok());
}

// The backup's accounts are written by zevra-api after the files: until it
// says they were, the restore says so and cannot be kept; once noted, they
// are an item of what it wrote.
TEST_F(RestoreTest, ARestoreWhoseAccountsWereNotWrittenCannotBeKept) {
  Contents c = backup();
  // Accounts in the backup are what set AccountsDue; the other tests leave them out.
  c.Accounts = json::Raw(R"([{"username":"dave"}])");
  Result<RestoreState> st = apply(c);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->AccountsDue);
  Result<std::optional<RestoreState>> pending = ReadRestoreState(rc_);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_TRUE((*pending)->AccountsDue);
  // The flag has to be in the file itself, since ConfirmRestore and NoteAccountsWritten get only
  // the configuration and learn the state from the marker.
  EXPECT_NE(read(rc_.markerPath()).find("\"accounts_due\": true"), std::string::npos);
  Error kept = ConfirmRestore(rc_);
  EXPECT_EQ(kept.message(),
            "the accounts of this restore were never written, so keeping it would keep its files without them; undo "
            "it, then restore again");
  // The refusal leaves the marker in place, so the restore can still be undone or completed.
  EXPECT_TRUE(exists(rc_.markerPath()));

  ASSERT_TRUE(NoteAccountsWritten(rc_).ok());
  pending = ReadRestoreState(rc_);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_FALSE((*pending)->AccountsDue);
  EXPECT_EQ((*pending)->Wrote.back(), "accounts");
  ASSERT_TRUE(ConfirmRestore(rc_).ok());
  EXPECT_FALSE(exists(rc_.markerPath()));
  EXPECT_EQ(NoteAccountsWritten(rc_).message(), "no restore is waiting for its accounts");
}

TEST_F(RestoreTest, TheChosenInterfaceAndThePlan) {
  // Want matches Before for "nas", and "apps" is not wanted either way, so nothing would be
  // switched. The plan is saved all the same, but Wrote gets no item for modules.
  ModulePlan same{.Want = {{"nas", true}}, .Before = {{"nas", true}, {"apps", false}}, .State = "apply"};
  Result<RestoreState> st = apply(backup(), &same, "eth3");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Wrote.front(), "zevra.conf");  // no module changes
  EXPECT_EQ(read(src_.ZevraConf), "# restored\nlan_iface = eth3\n");
  Result<std::optional<ModulePlan>> saved = LoadModulePlan(rc_);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ((*saved)->Before, same.Before);
  const std::string text = read(rc_.planPath());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"state\": \"apply\",\n"), std::string::npos) << text;
  // The plan's interface was left empty and such a field is omitted, unlike the zero boot count in
  // the marker.
  EXPECT_EQ(text.find("lan_iface"), std::string::npos);
  EXPECT_EQ((*saved)->Changed.FormatRFC3339Nano().back(), 'Z');
  // Without this the second restore would be refused, because the first is still pending.
  ASSERT_TRUE(ConfirmRestore(rc_).ok());

  ModulePlan changes{.Want = {{"nas", false}}, .Before = {{"nas", true}}, .State = "apply"};
  // Here "nas" goes from on to off, so the module item appears, ahead of the files.
  ASSERT_EQ(apply(backup(), &changes).value().Wrote.front(), "which modules are on");
}

TEST(WithLanIface, ReplacesTheLineOrAppendsIt) {
  // Only the first setting is replaced, losing its indentation and trailing blanks; the later one
  // stays as it was.
  EXPECT_EQ(withLanIface("a = 1\n  lan_iface = eth0  \nlan_iface = x\n", "eth1"), "a = 1\nlan_iface = eth1\nlan_iface = x\n");
  // A commented-out line does not count as the setting, so the new one is appended with a note
  // saying where it came from.
  EXPECT_EQ(withLanIface("# lan_iface = eth0\na = 1\n\n", "eth1"),
            "# lan_iface = eth0\na = 1\n\n# Set during a restore: the interface in the backup does not exist on "
            "this machine.\nlan_iface = eth1\n");
  // A line with no value still counts and is replaced, not added to.
  EXPECT_EQ(withLanIface("lan_iface =\n", "eth1"), "lan_iface = eth1\n");
}

TEST(PlanUndo, MarksOnlyWhatCanGoBack) {
  testsupport::TempDir tmp{"zevra-plan"};
  RestoreConfig rc{.WorkDir = tmp.Path()};
  EXPECT_TRUE(planUndo(rc).ok());  // no plan: nothing to do
  EXPECT_FALSE(exists(rc.planPath()));
  ::mkdir(rc.snapshotDir().c_str(), 0700);
  // An empty target means that planUndo must leave the file untouched.
  struct Case {
    std::string from, to;
  };
  // A plan still at "apply" has switched nothing, so it goes straight to "undone". "applying" and
  // "applied" may have switched modules and become "undo" for the switcher to reverse. A finished
  // or unknown state is left alone.
  for (const Case& c : std::vector<Case>{
           {"apply", "undone"}, {"applying", "undo"}, {"applied", "undo"}, {"undone", ""}, {"odd", ""}}) {
    ModulePlan p{.State = c.from};
    ASSERT_TRUE(SaveModulePlan(rc, &p).ok());
    // Comparing the whole text also catches a needless save, because SaveModulePlan would stamp a
    // new Changed time.
    const std::string before = read(rc.planPath());
    ASSERT_TRUE(planUndo(rc).ok());
    if (c.to.empty()) {
      EXPECT_EQ(read(rc.planPath()), before) << c.from;  // not written
    } else {
      EXPECT_EQ(LoadModulePlan(rc).value()->State, c.to) << c.from;
    }
  }
  // Cut-off JSON must give an error; reading it as "no plan" would hide a plan that may be half
  // carried out.
  std::ofstream(rc.planPath()) << "[";
  EXPECT_EQ(LoadModulePlan(rc).error().message().rfind("the restore's module plan could not be read: ", 0), 0u);
  EXPECT_EQ(SaveModulePlan(rc, nullptr).message(), "there is no plan to keep");
}

}  // namespace
}  // namespace zevra::backup
