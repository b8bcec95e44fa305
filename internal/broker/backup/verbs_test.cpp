// The six verbs called through the registry, over a fixture tree; the
// real broker runs them end to end in tests/backup.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "internal/backup/archive.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/json/value.h"
#include "internal/broker/backup/backup.h"
#include "internal/testsupport/tempdir.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::broker::backup {
namespace {

using base::context::Background;

// Gives each test its own directory tree, registry and captured log. The verbs run against real
// files there, with the network interfaces replaced by a fixed list.
class VerbsTest : public ::testing::Test {
 protected:
  // Creates four directories but puts files in just two of them. The firewall and WireGuard
  // directories stay empty, so a backup of this tree holds two configuration files and reports the
  // others as missing.
  void SetUp() override {
    for (const char* d : {"etc", "fw", "dhcp", "wg"}) ::mkdir(tmp_.File(d).c_str(), 0755);
    // Deliberately different from the eth0 in cfg_ and absent from the interface list below, so
    // that preview has a difference to report.
    std::ofstream(tmp_.File("etc/zevra.conf")) << "lan_iface = eth1\n";
    std::ofstream(tmp_.File("dhcp/model.json")) << R"({"router":"192.168.8.1"})";
    cfg_ = {.Version = "1.179.0",
            .LanIface = "eth0",
            .Host = "home",
            .ZevraConf = tmp_.File("etc/zevra.conf"),
            .FirewallDir = tmp_.File("fw"),
            .DHCPDir = tmp_.File("dhcp"),
            .WireGuardDir = tmp_.File("wg"),
            .WGIface = "wg0",
            .RestoreDir = tmp_.File("restore"),
            .Logger = base::log::Logger("", [this](std::string_view line) {
              std::lock_guard l(mu_);
              log_ += line;
            }),
            .Interfaces = [] { return std::vector<std::string>{"eth0", "wlan0"}; }};
  }
  // A step of its own because registration copies cfg_: a test that wants another configuration
  // must change it before calling this.
  void Register() { ASSERT_TRUE(RegisterBackupVerbs(reg_, cfg_).ok()); }
  // The answer's JSON text, or the error's text.
  std::string call(const std::string& verb, const std::string& args) {
    const server::Verb* v = reg_.Lookup(verb);
    if (v == nullptr) return "no verb";
    base::errors::Result<server::BoundCall> bound = v->Bind(json::Raw(args));
    if (!bound.ok()) return bound.error().message();
    proto::Request req{.ID = "1", .Verb = verb, .Args = json::Raw(args), .Actor = {.User = "alice"}};
    base::errors::Result<server::VerbResult> r = bound->Run(Background(), req);
    if (!r.ok()) return r.error().message();
    return r->Encode().value_or(json::Raw("<unencodable>")).text();
  }
  // Reports text that is not JSON as a test failure and shows it, which also catches a plain error
  // message where an answer was expected.
  json::Value parsed(const std::string& text) {
    json::Value v;
    EXPECT_TRUE(json::Unmarshal(text, v).ok()) << text;
    return v;
  }
  std::string logText() {
    std::lock_guard l(mu_);
    return log_;
  }

  testsupport::TempDir tmp_{"zevra-backup-verbs"};
  BackupConfig cfg_;
  server::Registry reg_;
  // Guards log_, which the logger callback appends to and logText() copies.
  std::mutex mu_;
  std::string log_;
};

// Checks the flags and paths in the registered rows without running a verb.
TEST_F(VerbsTest, RowsAreCoreOnly) {
  Register();
  for (const char* name : {"core.backup.create", "core.backup.preview", "core.backup.restore",
                           "core.backup.restore.undo", "core.backup.restore.confirm", "core.backup.restore.state"}) {
    const server::Verb* v = reg_.Lookup(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_TRUE(v->CoreOnly) << name;
  }
  EXPECT_TRUE(reg_.Lookup("core.backup.preview")->Sensitive);
  EXPECT_FALSE(reg_.Lookup("core.backup.restore.undo")->Sensitive);
  // Depends on the restore directory being the first entry of the writing list in needs().
  EXPECT_EQ(reg_.Lookup("core.backup.restore")->Needs.front(), (server::UnveilPath{cfg_.RestoreDir, "rwc"}));
}

TEST_F(VerbsTest, CreateCountsThePassphraseInCharacters) {
  Register();
  EXPECT_EQ(call("core.backup.create", R"({"passphrase":"abc"})"),
            "EBADARGS: the passphrase must be at least 4 characters. The backup contains this appliance's VPN key and "
            "the second-factor seeds of every account, and there is no way to open it without this passphrase");
  EXPECT_EQ(call("core.backup.create", "[1]"), "EBADARGS: the request could not be read");
  // The euro sign takes three bytes, so this passphrase has six bytes but four characters: enough
  // to be accepted, and short enough for the warning.
  json::Value short_one = parsed(call("core.backup.create", R"({"passphrase":"ab€c","accounts":[{"username":"a"}]})"));
  ASSERT_TRUE(short_one.at("ok").as_bool()) << short_one;
  EXPECT_NE(logText().find("WARNING: a backup is being sealed with a short passphrase"), std::string::npos);
  // Without a gate the module states are missing; the archive opens.
  EXPECT_EQ(short_one.at("missing").at("which modules are on").as_string(), "this zevra has no module gate");
  EXPECT_NE(logText().find("backup made by alice; could not read: map["), std::string::npos) << logText();
  EXPECT_EQ(std::string(short_one.at("filename").as_string()).rfind("home-", 0), 0u);
  // The reported size is that of the decoded archive, not of the base64 text, so it is compared
  // after decoding.
  const std::string archive = *base::crypto::Base64Decode(std::string(short_one.at("archive").as_string()));
  EXPECT_EQ(short_one.at("size").as_int64(), static_cast<int64_t>(archive.size()));
  EXPECT_TRUE(zevra::backup::Open(archive, "ab€c").ok());
}

TEST_F(VerbsTest, ABackupTooLargeForOneFrameIsDeclinedWithItsSize) {
  // Random data leaves little to gain from compression, so the archive stays too large for a
  // frame.
  std::ofstream(cfg_.ZevraConf) << "key = " << base::crypto::RandomHex(800000) << "\n";
  Register();
  json::Value v = parsed(call("core.backup.create", R"({"passphrase":"a long passphrase"})"));
  EXPECT_FALSE(v.at("ok").as_bool());
  const std::string problem(v.at("problem").as_string());
  EXPECT_EQ(problem.rfind("the backup came to ", 0), 0u) << problem;
  EXPECT_NE(problem.find("pass the 1048576 bytes one message can carry"), std::string::npos) << problem;
  // A backup that was declined must not be logged as made.
  EXPECT_EQ(logText().find("backup made by"), std::string::npos);
}

// Walks one archive through its whole life in order: preview, refused restores, a restore, a
// refused second one, undo and confirm, then the window limits. The steps build on the state the
// earlier ones left on disk, so their order matters.
TEST_F(VerbsTest, PreviewAndRestore) {
  Register();
  json::Value made = parsed(call("core.backup.create", R"({"passphrase":"twelve chars","accounts":[{"username":"a"}]})"));
  const std::string b64(made.at("archive").as_string());
  EXPECT_EQ(logText().find("short passphrase"), std::string::npos);  // twelve characters
  // Builds the request around the archive. The extra text is placed after the archive's closing
  // quote, so it must start with a comma or be empty.
  auto args = [&](const std::string& extra) { return R"({"archive":")" + b64 + "\"" + extra + "}"; };

  // Without a passphrase the answer still carries what the header says.
  json::Value need = parsed(call("core.backup.preview", args("")));
  EXPECT_TRUE(need.at("need_passphrase").as_bool());
  EXPECT_FALSE(need.at("ok").as_bool());
  EXPECT_EQ(need.at("from").as_string(), "home");
  EXPECT_EQ(need.at("zevra").as_string(), "1.179.0");
  // A wrong passphrase is reported inside the answer, next to the header fields, and not as an
  // error.
  json::Value wrong = parsed(call("core.backup.preview", args(R"(,"passphrase":"nope")")));
  EXPECT_EQ(wrong.at("problem").as_string(), zevra::backup::ErrPassphrase.message());
  EXPECT_EQ(wrong.at("from").as_string(), "home");
  EXPECT_TRUE(wrong.as_object().contains("taken_at"));
  // The backup serves eth1, which this machine lacks.
  json::Value right = parsed(call("core.backup.preview", args(R"(,"passphrase":"twelve chars","accounts":["b"])")));
  ASSERT_TRUE(right.at("ok").as_bool()) << right;
  const json::Array& diffs = right.at("differences").as_array();
  ASSERT_FALSE(diffs.empty());
  EXPECT_EQ(diffs[0].at("what").as_string(), "the LAN interface in the backup does not exist here");
  EXPECT_EQ(call("core.backup.preview", R"({"archive":""})"), "EBADARGS: no backup file was sent");
  EXPECT_EQ(parsed(call("core.backup.preview", R"({"archive":"@@"})")).at("problem").as_string(),
            "the file did not arrive intact");

  // These two are refused on their arguments alone, so no restore is started and the state below
  // still shows nothing pending.
  EXPECT_EQ(call("core.backup.restore", args(R"(,"passphrase":"twelve chars")")),
            "EBADARGS: the accounts to keep a copy of were not sent");
  EXPECT_EQ(call("core.backup.restore", args("")), "EBADARGS: a backup file and its passphrase are required");
  // With no restore made yet there is no accounts copy to load, and undo stops there. Comparing
  // the first forty characters leaves the rest of the message free to vary.
  EXPECT_EQ(parsed(call("core.backup.restore.undo", "")).at("problem").as_string().subview().substr(0, 40),
            "the accounts from before the restore cou");
  EXPECT_EQ(call("core.backup.restore.state", ""), R"({"pending":null})");

  // The 1.50 is there for its last zero: a number that was parsed and printed again would probably
  // lose it, which the undo below would show.
  json::Value done = parsed(call("core.backup.restore",
                                 args(R"(,"passphrase":"twelve chars","window_sec":900,"current_accounts":[1.50])")));
  ASSERT_TRUE(done.at("ok").as_bool()) << done;
  EXPECT_EQ(done.at("wrote").as_array().size(), 2u);  // zevra.conf and the DHCP model
  json::Value st = parsed(call("core.backup.restore.state", ""));
  const std::string started(st.at("pending").at("started_at").as_string());
  const std::string deadline(st.at("pending").at("deadline").as_string());
  // The window is measured between the two stored times, so the test does not depend on when it
  // runs.
  EXPECT_EQ(base::time::ParseRFC3339(deadline)->Sub(*base::time::ParseRFC3339(started)), 900 * base::time::kSecond);
  EXPECT_NE(logText().find("restored configuration from a backup of home taken "), std::string::npos);
  EXPECT_NE(logText().find("; wrote [zevra.conf DHCP and DNS model]; awaiting confirmation until "),
            std::string::npos)
      << logText();
  // A second restore is declined while the first still waits. The empty accounts list passes the
  // argument check, so the refusal comes from the pending restore.
  EXPECT_EQ(parsed(call("core.backup.restore",
                        args(R"(,"passphrase":"twelve chars","current_accounts":[])")))
                .at("problem")
                .as_string()
                .subview()
                .substr(0, 40),
            "a restore from home is already waiting t");
  // The accounts come back as they were sent, number and all.
  EXPECT_EQ(call("core.backup.restore.undo", ""), R"({"ok":true,"accounts":[1.50]})");
  // The undo has already ended the restore, and confirming afterwards is still answered with ok.
  EXPECT_EQ(call("core.backup.restore.confirm", ""), R"({"ok":true})");

  // A window is at most a day, checked before it is a duration.
  for (const char* w : {"86401", "9223372036854775807"}) {
    // One second over the limit, and the largest 64-bit value, which would overflow if it were
    // multiplied into a duration before the check.
    EXPECT_EQ(call("core.backup.restore",
                   args(std::string(R"(,"passphrase":"twelve chars","current_accounts":[],"window_sec":)") + w)),
              "EBADARGS: the confirmation window must be at most 24h0m0s")
        << w;
  }
  // A window of nothing is the default 600 s.
  ASSERT_TRUE(parsed(call("core.backup.restore",
                          args(R"(,"passphrase":"twelve chars","window_sec":-5,"current_accounts":[])")))
                  .at("ok")
                  .as_bool());
  // The -5 sent above was replaced by the default, so the stored times lie ten minutes apart.
  st = parsed(call("core.backup.restore.state", ""));
  EXPECT_EQ(base::time::ParseRFC3339(std::string(st.at("pending").at("deadline").as_string()))
                ->Sub(*base::time::ParseRFC3339(std::string(st.at("pending").at("started_at").as_string()))),
            600 * base::time::kSecond);
}

}  // namespace
}  // namespace zevra::broker::backup
