// A backup made, looked into, restored, undone and kept through the real
// zevra-brokerd: development mode, every file it backs up or restores in a
// temporary tree, and this test program as the web tier.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }

// The path goes into the -caller entry that registers this test program. readlink adds no
// terminating null, so the string is cut to the length it returns; on failure the result is empty.
std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// SetUp lays out the tree, writes the configuration and then starts the broker, which needs both
// in place. A test drives the broker through call and callText and looks at the files on disk
// directly, so that it compares what was really written and not what the broker reports.
class BackupE2E : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }
  void SetUp() override {
    ::chmod(tmp_.Path().c_str(), 0755);
    // Parents stand before their children, because mkdir makes one level at a time: "etc" has to
    // exist before "etc/zevra".
    for (const char* d : {"etc", "etc/zevra", "etc/wireguard", "db", "db/fw", "db/dhcp", "db/blocklists", "proc"}) {
      ::mkdir(path(d).c_str(), 0755);
    }
    // The lower bound 1 lies above the upper bound 0, so this range admits no group. The
    // configuration below points the broker at this copy instead of the one under /proc.
    std::ofstream(path("proc/ping_group_range")) << "1\t0\n";
    ::mkdir(path("modules").c_str(), 0755);
    ::mkdir(path("modules/nas").c_str(), 0755);
    // With default_off the module is off when the backup is made. The test switches it on
    // afterwards, which gives the restore a module to turn off again.
    std::ofstream(path("modules/nas/module.json"))
        << R"({"id":"nas","name":"Shares","api_version":1,"socket":"/run/zevra/nas.sock","default_off":true})";
    std::ofstream(path("db/fw/model.json")) << "{\n  \"rules\": [ 1.50 ]\n}\n";
    std::ofstream(path("db/dhcp/model.json")) << R"({"router":"192.168.77.1"})";
    std::ofstream(path("etc/wireguard/wg0.conf")) << "[Interface]\nPrivateKey = before\n";
    std::ofstream(path("etc/zevra/zevra.crt")) << "CERT";
    std::ofstream(path("etc/zevra/zevra.key")) << "KEY";
    std::ofstream(path("db/blocklists/ads.txt")) << "x";
    conf_ = path("zevra.conf");
    // The unnamed stream is destroyed at the end of this long statement, which flushes and closes
    // the file before it is read back and before the broker starts.
    std::ofstream(conf_) << "allow_unprivileged_broker = yes\n"
                         << "broker_socket = " << socket() << "\n"
                         << "broker_audit_log = " << audit() << "\n"
                         << "module_dir = " << path("modules") << "\n"
                         << "modules_state = " << path("db/modules/state.json") << "\n"
                         << "dpkg_status = " << path("dpkg-status") << "\n"
                         << "log_dir = " << path("logs") << "\n"
                         << "dnsmasq_conf = " << path("etc/dnsmasq.d/zevra.conf") << "\n"
                         << "fw_conf = " << path("etc/zevra/nftables.conf") << "\n"
                         << "interfaces_conf = " << path("etc/network/interfaces") << "\n"
                         << "hostapd_conf = " << path("etc/hostapd/hostapd.conf") << "\n"
                         << "ssh_accounts = no\n"
                         << "os_updates = no\n"
                         << "nft_path = /bin/true\n"
                         << "ip_forward_proc = " << path("ip_forward") << "\n"
                         << "sysctl_dir = " << path("etc/sysctl.d") << "\n"
                         << "modules_catch_up = no\n"
                         << "policy_rcd = " << path("policy-rc.d") << "\n"
                         << "modules_work_dir = " << path("modules-work") << "\n"
                         << "os_release = " << path("os-release") << "\n"
                         << "apt_lists_dir = " << path("apt-lists") << "\n"
                         << "ping_group_range = " << path("proc/ping_group_range") << "\n"
                         << "upgrade_dir = " << path("db/upgrade") << "\n"
                         << "acme_state_dir = " << path("db/acme") << "\n"
                         << "acme_cert_dir = " << path("etc/acme") << "\n"
                         // Every place a backup reads or a restore writes.
                         << "fw_state_dir = " << path("db/fw") << "\n"
                         << "dhcp_state_dir = " << path("db/dhcp") << "\n"
                         << "wg_dir = " << path("etc/wireguard") << "\n"
                         << "wg_iface = wg0\n"
                         << "tls_cert = " << path("etc/zevra/zevra.crt") << "\n"
                         << "tls_key = " << path("etc/zevra/zevra.key") << "\n"
                         << "blocklist_dir = " << path("db/blocklists") << "\n"
                         << "restore_dir = " << path("db/restore") << "\n"
                         << "nas_state_dir = " << path("db/nas") << "\n"
                         << "apps_state_dir = " << path("db/apps_state_dir") << "\n"
                         << "media_state_dir = " << path("db/media_state_dir") << "\n"
                         << "dhcp_seen_dir = " << path("db/dhcp_seen_dir") << "\n"
                         << "apps_data_dir = " << path("db/apps_data_dir") << "\n"
                         << "interfaces_state_dir = " << path("db/interfaces_state_dir") << "\n"
                         << "split_state_dir = " << path("db/split_state_dir") << "\n"
                         << "wg_state_dir = " << path("db/wg_state_dir") << "\n"
                         << "wifi_state_dir = " << path("db/wifi_state_dir") << "\n"
                         << "nas_smb_conf = " << path("etc/samba/smb.conf") << "\n";
    // Taken from disk before the broker runs, so the restore can be held to the exact text that
    // the backup saw.
    original_conf_ = read(conf_);
    // The uid is the first part of a caller entry of the form uid:module:binary. For uid 1000 it
    // reads "1000:core:" followed by the path of this test program.
    const std::string uid = std::to_string(::getuid());
    broker_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::BinDir() + "/zevra-brokerd", "-f", conf_, "-caller",
                                 uid + ":core:" + selfExe()},
        path("brokerd.log"));
    // The socket has to be up before the first call. A fatal failure in SetUp keeps the test body
    // from running, and the broker's log is printed to show why it did not start.
    ASSERT_TRUE(testsupport::WaitForInFile(path("brokerd.log"), "listening on", testsupport::Match::kSubstring).found)
        << read(path("brokerd.log"));
  }
  // Waiting after the signal means the process has ended before the fixture's members, the
  // temporary tree among them, are destroyed.
  void TearDown() override {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait();
    }
  }
  // Both the configuration and the client take the path from here, so the two ends cannot drift
  // apart.
  std::string socket() const { return path("run/broker.sock"); }
  std::string audit() const { return path("log/broker-audit.log"); }

  // The raw JSON text of a result, as it crossed the socket.
  std::string callText(const std::string& verb, const std::string& args) {
    // A client of its own for each call, so that no call depends on what an earlier one left
    // behind.
    broker::Client client(socket(), 60 * base::time::kSecond);
    broker::proto::Actor a;
    // The restore records this name: the pending state is later expected to show "admin" as its
    // actor.
    a.User = "admin";
    json::Raw out;
    base::errors::Error err = client.CallRaw(Background(), verb, json::Raw(args), &out, a);
    // EXPECT and not ASSERT, because ASSERT can return from void functions only. After a failure
    // the caller gets whatever text the result holds.
    EXPECT_TRUE(err.ok()) << verb << ": " << err.message();
    return out.text();
  }
  // Goes through callText and parses the answer. Use callText itself where the exact spelling
  // matters, since parsing and printing again could hide a difference.
  json::Value call(const std::string& verb, const std::string& args) {
    json::Value out;
    EXPECT_TRUE(json::Unmarshal(callText(verb, args), out).ok()) << verb;
    return out;
  }

  // Declared first and so destroyed last, after the broker_ object that uses files in it.
  testsupport::TempDir tmp_{"zevra-e2e-backup"};
  std::string conf_;
  std::string original_conf_;
  std::unique_ptr<testsupport::Child> broker_;
};

// The stages build on one another: the archive from the first call feeds the previews and the
// restore, and the undo needs the restore before it.
TEST_F(BackupE2E, CreatePreviewRestoreUndoAndConfirm) {
  json::Value made = call("core.backup.create", R"({"passphrase":"a long passphrase","accounts":[{"username":"alice"}]})");
  ASSERT_TRUE(made.at("ok").as_bool()) << made;
  EXPECT_TRUE(made.at("missing").is_null()) << made;
  const std::string archive(made.at("archive").as_string());
  const std::string bytes = *base::crypto::Base64Decode(archive);
  EXPECT_EQ(bytes.rfind("ZEVRABACKUP1", 0), 0u);
  // The size counts the decoded bytes, not the Base64 text, which takes four characters for three
  // bytes.
  EXPECT_EQ(made.at("size").as_int64(), static_cast<int64_t>(bytes.size()));

  // Without a passphrase the preview still answers, but with no more expected of it than the need
  // for one and the version that made the backup.
  json::Value peek = call("core.backup.preview", R"({"archive":")" + archive + "\"}");
  EXPECT_TRUE(peek.at("need_passphrase").as_bool());
  EXPECT_EQ(peek.at("zevra").as_string(), "1.179.0");
  // The backup holds alice alone while the names sent are alice and bob, so restoring it would
  // remove bob. That is the difference looked for below.
  json::Value seen = call("core.backup.preview", R"({"archive":")" + archive +
                                                     R"(","passphrase":"a long passphrase","accounts":["alice","bob"]})");
  ASSERT_TRUE(seen.at("ok").as_bool()) << seen;
  bool removed = false;
  for (const json::Value& d : seen.at("differences").as_array()) {
    removed = removed || d.at("what").as_string() == "accounts would be removed";
  }
  EXPECT_TRUE(removed) << seen;

  // This machine changes after the backup: the restore puts the backup's
  // files back, and the undo this machine's.
  std::ofstream(conf_, std::ios::app) << "# changed after the backup\n";
  // Read after the line was appended: this is the text the undo has to bring back, as against
  // original_conf_ for the restore.
  const std::string changed_conf = read(conf_);
  // Together with the appended line and the deleted wg0.conf, this covers a file that grew, one
  // that was replaced and one that is gone.
  std::ofstream(path("db/fw/model.json")) << R"({"rules":[]})";
  ::unlink(path("etc/wireguard/wg0.conf").c_str());
  ASSERT_TRUE(call("core.modules.set", R"({"id":"nas","enabled":true})").at("ok").as_bool());
  const std::string accounts = R"([{"username":"bob","totp":"S33D","n":1.50}])";
  json::Value restored = call("core.backup.restore", R"({"archive":")" + archive +
                                                         R"(","passphrase":"a long passphrase","current_accounts":)" +
                                                         accounts + "}");
  ASSERT_TRUE(restored.at("ok").as_bool()) << restored;
  // The answer carries the backup's accounts, not the current ones sent with the request. Those
  // come back from the undo.
  EXPECT_EQ(json::Marshal(restored.at("accounts")).value_or(""), R"([{"username":"alice"}])");
  EXPECT_EQ(read(conf_), original_conf_);
  // The white space of the original is gone, but 1.50 keeps its last digit, which a trip through a
  // floating-point number would lose. The WireGuard file below must match byte for byte.
  EXPECT_EQ(read(path("db/fw/model.json")), R"({"rules":[1.50]})");
  EXPECT_EQ(read(path("etc/wireguard/wg0.conf")), "[Interface]\nPrivateKey = before\n");

  json::Value state = call("core.backup.restore.state", "");
  EXPECT_EQ(state.at("pending").at("actor").as_string(), "admin");
  EXPECT_EQ(state.at("pending").at("wrote").as_array().front().as_string(), "which modules are on");
  // The plan waits for the switcher's pass after the next start.
  EXPECT_EQ(json::Marshal(state.at("modules")).value_or(""),
            R"({"state":"apply","on":null,"off":["Shares"],"problems":{}})");

  // The accounts come back as sent, byte for byte.
  EXPECT_EQ(callText("core.backup.restore.undo", ""), R"({"ok":true,"accounts":)" + accounts + "}");
  EXPECT_EQ(read(conf_), changed_conf);
  EXPECT_EQ(read(path("db/fw/model.json")), R"({"rules":[]})");
  // The file did not exist when the restore began, so undoing means removing it again, not leaving
  // it empty.
  EXPECT_FALSE(base::fs::ReadFile(path("etc/wireguard/wg0.conf")).ok());
  state = call("core.backup.restore.state", "");
  EXPECT_TRUE(state.at("pending").is_null());
  EXPECT_EQ(state.at("modules").at("state").as_string(), "undone");
  // Confirming is accepted even though the undo has left nothing pending.
  EXPECT_TRUE(call("core.backup.restore.confirm", "").at("ok").as_bool());

  // The audit keeps no hash of the arguments that carry secrets.
  ASSERT_TRUE(testsupport::WaitFor([&] { return read(audit()).find("core.backup.restore.confirm") != std::string::npos; }));
  std::istringstream lines(read(audit()));
  int sensitive = 0;
  for (std::string line; std::getline(lines, line);) {
    json::Value rec;
    // The checks run from left to right: a line must parse and be an object before its members are
    // looked up.
    if (!json::Unmarshal(line, rec).ok() || !rec.is_object() || !rec.as_object().contains("verb")) continue;
    const std::string verb(rec.at("verb").as_string());
    if (verb == "core.backup.create" || verb == "core.backup.preview" || verb == "core.backup.restore") {
      ++sensitive;
      EXPECT_FALSE(rec.as_object().contains("args_sha256")) << line;
    }
    if (verb == "core.backup.restore") {
      EXPECT_NE(line.find("restored the configuration from a backup"), std::string::npos) << line;
    }
  }
  // One create, two previews and one restore make four. Without this count the loop would also
  // pass on a log that holds none of them.
  EXPECT_EQ(sensitive, 4);
}

}  // namespace
