// Collecting from small fixture trees and comparing against small machine
// descriptions: each finding with its exact sentence.
#include "internal/backup/contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::backup {
namespace {

// Checks the path of a backup from files to findings: Collect reads real files in a temporary
// folder, Payload turns the result into JSON and Parse reads it back, then Compare sets such
// contents against a description of a machine. The fixture class serves the collecting tests,
// which need files on disk; the comparing tests build their contents in memory through backupOf
// and touch no files. Two small tests between them pin the helpers whose results end up inside
// Compare's sentences: the joining of names, the LAN interface and the LAN address. Sentences are
// compared word for word, so a change of wording must be made here too.
class CollectTest : public ::testing::Test {
 protected:
  // Returns the path so that a Sources initializer can create a file and name it in one
  // expression. The stream is a temporary, closed at the end of its statement, so the text is on
  // disk before Collect opens it. A name with a folder in it needs that folder made first.
  std::string put(const std::string& name, const std::string& text) {
    const std::string p = tmp_.File(name);
    std::ofstream(p) << text;
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so the tests share no files through this
  // member.
  testsupport::TempDir tmp_{"zevra-backup-collect"};
};

// A folder stands where the WireGuard file should be because opening it succeeds and reading it
// fails, even for root, whom permission bits would not stop. That gives a "read" error beside the
// "open" error of the absent certificate.
TEST_F(CollectTest, ReadsWhatItCanAndRecordsTheRest) {
  ::mkdir(tmp_.File("wg.conf").c_str(), 0700);  // reading it fails
  ::mkdir(tmp_.File("lists").c_str(), 0700);
  ::mkdir(tmp_.File("lists/sub").c_str(), 0700);
  // Written in reverse order, with a subfolder beside them, so that the expected list shows both
  // the sorting and that the folder is left out.
  put("lists/b.txt", "x");
  put("lists/a.txt", "x");
  // Designated initializers must follow the order in which Sources declares its fields. The mix is
  // deliberate: readable text, a valid model, a model that is not JSON, a folder and a path that
  // does not exist.
  Sources src{
      .ZevraConf = put("zevra.conf", "lan_iface = eth0\n"),
      .FirewallModel = put("fw.json", "{\n  \"rules\": [ 1.50, \"<a>\" ]\n}\n"),
      .DHCPModel = put("dhcp.json", "not json"),
      .WireGuardConf = tmp_.File("wg.conf"),
      .TLSCert = tmp_.File("nowhere.crt"),
      .TLSKey = put("zevra.key", "KEY"),
      .BlocklistDir = tmp_.File("lists"),
  };
  // The spaces inside the accounts list are there to be lost: the payload below carries it as
  // [{"username":"alice"}].
  base::errors::Result<Contents> c = Collect("1.179.0", "home", json::Raw(R"([ {"username":"alice"} ])"), src);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->Missing.has_value());
  // The whole map is compared, so a finding for an item that was read, such as the TLS key, would
  // fail the test as well.
  const std::map<std::string, std::string> want = {
      {"DHCP and DNS model", "the stored model is not valid JSON"},
      {"TLS certificate", "open " + src.TLSCert + ": no such file or directory"},
      {"WireGuard configuration", "read " + src.WireGuardConf + ": is a directory"},
  };
  EXPECT_EQ(*c->Missing, want);
  EXPECT_EQ(c->Blocklists, (std::vector<std::string>{"a.txt", "b.txt"}));

  base::errors::Result<std::string> text = Payload(&*c);
  ASSERT_TRUE(text.ok());
  // Members in order, the model compact with its number and string as
  // stored, the maps with sorted keys.
  const std::string tail = R"(,"zevra":"1.179.0","host":"home","zevra_conf":"lan_iface = eth0\n",)"
                           R"("firewall_model":{"rules":[1.50,"\u003ca\u003e"]},"tls_key":"KEY",)"
                           R"("blocklists":["a.txt","b.txt"],"accounts":[{"username":"alice"}],)"
                           R"("missing":{"DHCP and DNS model":"the stored model is not valid JSON",)";
  // The time differs on every run, so the start is matched up to its opening quote and the rest is
  // searched for separately. Calling rfind with position 0 can match at the very start and nowhere
  // else.
  EXPECT_EQ(text->rfind(R"({"taken_at":")", 0), 0u) << *text;
  // The searched text is one unbroken run, so it also proves that the DHCP model, the WireGuard
  // text and the certificate, which failed, leave no member of their own. It stops after the first
  // entry of "missing" because the next ones contain temporary paths.
  EXPECT_NE(text->find(tail), std::string::npos) << *text;

  base::errors::Result<Contents> back = Parse(*text);
  ASSERT_TRUE(back.ok());
  // Parsing keeps the model's text as it stood in the payload: 1.50 does not become 1.5, and the
  // escaped angle brackets stay escaped.
  EXPECT_EQ(back->FirewallModel.text(), R"({"rules":[1.50,"\u003ca\u003e"]})");
  EXPECT_EQ(back->Missing, c->Missing);
  // An absent list of modules must stay distinct from an empty one, since Compare reports the
  // absence as an old backup.
  EXPECT_FALSE(back->Modules.has_value());
  // Just the beginning is checked, as what follows is the JSON parser's own wording.
  EXPECT_EQ(Parse("{\"host\":").error().message().rfind("the backup's contents could not be read: ", 0), 0u);
  EXPECT_EQ(Payload(nullptr).error().message(), "there is nothing to write");
}

// An empty zevra.conf and a certificate are both readable, so neither is in the error's list, yet
// together they are not enough for a backup.
TEST_F(CollectTest, NothingReadableIsNoBackup) {
  Sources src{.ZevraConf = put("empty.conf", ""), .TLSCert = put("c", "CERT"), .BlocklistDir = tmp_.File("none")};
  base::errors::Result<Contents> c = Collect("1", "h", json::Raw(), src);
  ASSERT_FALSE(c.ok());
  // The entries come in byte order of their names, which puts capitals first: "WireGuard
  // configuration" stands before "blocklists".
  EXPECT_EQ(c.error().message(),
            "nothing could be read for the backup: map[DHCP and DNS model:no path is configured for it "
            "TLS key:no path is configured for it WireGuard configuration:no path is configured for it "
            "blocklists:open " + src.BlocklistDir + ": no such file or directory "
            "firewall model:no path is configured for it]");
  // Accounts alone make a backup; no blocklist path records nothing.
  base::errors::Result<Contents> a = Collect("1", "h", json::Raw("[]"), Sources{});
  // The text "[]" lists no account but is not empty, and that is enough to count as accounts here,
  // unlike the json::Raw() of the case above.
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Missing->count("blocklists"), 0u);
  EXPECT_EQ(a->Missing->at("zevra.conf"), "no path is configured for it");
}

// Covers the lengths at which the joining changes: nothing, no joiner, "and" alone, then commas
// with "and" before the last name.
TEST(Names, SentenceLists) {
  EXPECT_EQ(names({}), "");
  EXPECT_EQ(names({"a"}), "a");
  EXPECT_EQ(names({"a", "b"}), "a and b");
  EXPECT_EQ(names({"a", "b", "c"}), "a, b and c");
}

TEST(LanOf, ConfigurationAndModel) {
  // The commented line is passed over, leading blanks are allowed and the first setting wins over
  // the later eth2. The value runs to the end of its line, trailing comment included.
  EXPECT_EQ(lanIfaceOf("# lan_iface = no\n  lan_iface = eth1 # here\nlan_iface = eth2\n"), "eth1 # here");
  // The key has to match whole: lan_ifaces merely begins with it.
  EXPECT_EQ(lanIfaceOf("lan_ifaces = x\nwan_iface = y"), "");
  struct Case {
    std::string model;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{R"({"router":"192.168.8.2","dhcp_from":"10.0.0.50"})", "192.168.8.2"},
                                         {R"({"router":"::ffff:10.1.2.3"})", "10.1.2.3"},
                                         {R"({"router":"","dhcp_from":"10.0.0.50"})", "10.0.0.1"},
                                         {R"({"router":"fd00::1"})", ""},
                                         {R"({"router":5})", ""},
                                         {"", ""}}) {
    Contents ct;
    ct.DHCPModel = json::Raw(c.model);
    EXPECT_EQ(LanAddrOf(&ct), c.want) << c.model;
  }
}

Contents backupOf(const std::string& conf, const std::string& accounts,
                  std::optional<std::map<std::string, bool>> modules) {
  Contents c;
  c.Zevra = "1.179.0";
  c.Host = "home";
  c.ZevraConf = conf;
  c.Accounts = json::Raw(accounts);
  c.Modules = std::move(modules);
  c.DHCPModel = json::Raw(R"({"router":"","dhcp_from":"10.0.0.50"})");
  return c;
}

TEST(Compare, Findings) {
  // It lists no modules, so a backup without a module record yields no finding against it.
  const Machine base{.Zevra = "1.179.0", .Host = "home", .Interfaces = {"eth0", "wlan0"}, .LanIface = "eth0"};
  // Alpha and Beta both lack p2, which must be named once in the package list. The backup turns
  // Forced on, but this machine's configuration holds it off, so it gets its own finding instead
  // of joining those switched on.
  Machine mods = base;
  mods.Modules = {{.ID = "a", .Name = "Alpha", .On = false, .Missing = {"p1", "p2"}},
                  {.ID = "b", .Name = "Beta", .On = false, .Missing = {"p2", "p3"}},
                  {.ID = "c", .Name = "Gamma", .On = true},
                  {.ID = "f", .Name = "Forced", .ForcedOff = true},
                  {.ID = "router", .Name = "Router", .On = false}};
  Machine one = base;
  one.Modules = {{.ID = "a", .Name = "Alpha", .On = true}};
  // With no interfaces listed, eth1 cannot be reported as missing, so the differing LAN becomes a
  // plain change without a choice to make. Of the accounts, alice is on both sides and carol only
  // here; bob, only in the backup, gets no finding.
  Machine other = base;
  other.Host = "box";
  other.Zevra = "1.180.0";
  other.Interfaces = {};
  other.LanIface = "eth9";
  other.Accounts = {"alice", "carol"};
  struct Case {
    std::string name;
    Contents c;
    Machine m;
    std::vector<Difference> want;
  };
  // The expected findings also fix their order: host, version, interface, accounts, modules. In
  // the case with modules every way, z is off in the backup and unknown here, so it is not
  // mentioned, while x and y are on and are. Packages and unknown modules are joined by commas
  // alone, without the "and" used for module names.
  const std::vector<Case> cases = {
      {"the same machine", backupOf("lan_iface = eth0\n", "", std::nullopt), base, {}},
      {"a missing LAN interface",
       backupOf("lan_iface = eth1\n", "", std::nullopt),
       base,
       {{.Kind = "interface",
         .What = "the LAN interface in the backup does not exist here",
         .Detail = "the backup serves its network on eth1, and this machine has no interface by that name. Choose "
                   "which one is the LAN, or the appliance will hand out no addresses and forward nothing.",
         .NeedsChoice = true,
         .Options = {"eth0", "wlan0"}}}},
      {"host, version, a changed LAN and accounts",
       backupOf("lan_iface = eth1\n", R"([{"username":"alice"},{"username":"bob"}])", std::nullopt),
       other,
       {{.Kind = "host",
         .What = "this is a different machine",
         .Detail = "the backup was taken on home and this is box. Anything below that mentions an interface is "
                   "worth reading twice."},
        {.Kind = "version",
         .What = "a different zevra version",
         .Detail = "the backup is from 1.179.0 and this zevra is 1.180.0. Settings the newer version added are not "
                   "in the backup, and the zevra completes those from its defaults at startup the same way it does "
                   "after an upgrade."},
        {.Kind = "interface",
         .What = "the LAN interface would change",
         .Detail = "this machine currently serves eth9 and the backup says eth1. Both exist here, so this is a "
                   "change rather than a problem -- but it moves DHCP and DNS onto a different network."},
        {.Kind = "accounts",
         .What = "accounts would be replaced",
         .Detail = "alice exist here and in the backup. Their passwords and second factors become the ones in the "
                   "backup, which may not be the ones in use now."},
        {.Kind = "accounts",
         .What = "accounts would be removed",
         .Detail = "carol exist here and are not in the backup. A restore replaces the accounts as a set, so they "
                   "would no longer be able to sign in."}}},
      {"no accounts in the backup",
       backupOf("", "[]", std::nullopt),
       base,
       {{.Kind = "accounts",
         .What = "the backup contains no accounts",
         .Detail = "restoring it would leave this appliance with no way to sign in."}}},
      {"an old backup", backupOf("", "", std::nullopt), one,
       {{.Kind = "modules",
         .What = "which modules are on is not in the backup",
         .Detail = "it was made before the zevra kept that (1.146.0), so the modules stay as they are on this "
                   "machine."}}},
      {"modules every way",
       backupOf("lan_iface = eth0\n", "",
                std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", false}, {"f", true}, {"router", true},
                                            {"x", true}, {"y", true}, {"z", false}}),
       mods,
       {{.Kind = "modules",
         .What = "modules would be switched on",
         .Detail = "Alpha, Beta and Router are on in the backup and off here. They are switched on after the "
                   "restart, before you keep the restore, so you can see them work. Router's LAN port is eth0, at "
                   "10.0.0.1, as in the backup."},
        {.Kind = "modules",
         .What = "packages would be installed",
         .Detail = "p1, p2, p3, from the internet, for the modules switched on. Undoing the restore switches those "
                   "modules off and leaves the packages; the Modules page can remove them."},
        {.Kind = "modules",
         .What = "modules would be switched off",
         .Detail = "Gamma is off in the backup and on here. Their settings and data stay, as switching off on the "
                   "Modules page leaves them."},
        {.Kind = "modules",
         .What = "modules stay off",
         .Detail = "Forced is on in the backup and turned off by modules_disabled in this machine's zevra.conf, "
                   "which wins."},
        {.Kind = "modules",
         .What = "modules this zevra does not have",
         .Detail = "x, y are on in the backup and not part of this zevra, so nothing is done for them."}}},
      {"one module on and one absent",
       backupOf("", "", std::map<std::string, bool>{{"a", false}, {"x", true}}),
       one,
       {{.Kind = "modules",
         .What = "modules would be switched off",
         .Detail = "Alpha is off in the backup and on here. Their settings and data stay, as switching off on the "
                   "Modules page leaves them."},
        {.Kind = "modules",
         .What = "modules this zevra does not have",
         .Detail = "x is on in the backup and not part of this zevra, so nothing is done for it."}}},
  };
  for (const Case& c : cases) {
    std::vector<Difference> got = Compare(&c.c, c.m);
    // Stops the test on a different count, because the loop below indexes both lists by the same
    // number. The message prints what was found as JSON.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << json::Marshal(got).value_or("");
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.name << " #" << i;
  }
}

TEST(Compare, TheChosenInterfaceAndTheIncompleteItems) {
  Contents c = backupOf("", "", std::map<std::string, bool>{{"router", true}});
  c.Missing = std::map<std::string, std::string>{{"zevra.conf", "no path is configured for it"},
                                                 {"TLS key", "open k: permission denied"}};
  // Host and version are left empty here although the backup has both, and the count of three
  // below shows that such blanks raise no finding.
  Machine m{.Modules = {{.ID = "router", .Name = "Router"}}, .LanChoice = "eth3"};
  std::vector<Difference> got = Compare(&c, m);
  ASSERT_EQ(got.size(), 3u);
  // The backup's configuration names no interface, so eth3 can come only from the choice made for
  // this restore.
  EXPECT_NE(got[0].Detail.find(" Router's LAN port is eth3, at 10.0.0.1, as in the backup."), std::string::npos);
  EXPECT_EQ(got[1], (Difference{.Kind = "incomplete",
                                .What = "TLS key is not in the backup",
                                .Detail = "it could not be read when the backup was made: open k: permission denied. "
                                          "Restoring will leave this machine's copy as it is."}));
  // The incomplete items follow the map's sorted keys, so "TLS key" comes before "zevra.conf"
  // whatever order they were added in.
  EXPECT_EQ(got[2].What, "zevra.conf is not in the backup");
  // Without a known interface the Router sentence has no port.
  m.LanChoice.clear();
  EXPECT_EQ(Compare(&c, m)[0].Detail.find("Router's LAN port"), std::string::npos);

  // Contents that could not be read are reported as a finding, so a caller showing the list needs
  // no separate error path.
  std::vector<Difference> none = Compare(nullptr, m);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (Difference{.Kind = "unreadable", .What = "the backup", .Detail = "its contents could not be read"}));
  // The choice flag and the options are left out of the JSON when they are unset.
  EXPECT_EQ(json::Marshal(none[0]).value_or(""),
            R"({"kind":"unreadable","what":"the backup","detail":"its contents could not be read"})");
}

}  // namespace
}  // namespace zevra::backup
