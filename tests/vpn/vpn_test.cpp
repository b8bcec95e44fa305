// zevra-brokerd's VPN family in a machine of the test's own: the broker
// runs in development mode inside the test's network namespace, every
// path in a temporary tree, with wg and wg-quick replaced by the wgtunnel
// stand-in (this kernel has no WireGuard link type inside a namespace).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"
#include "internal/wgconf/wgconf.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the permission bits together with setuid, setgid and sticky (07777). A failed stat gives
// 0, so comparing a missing file with 0600 fails.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// The preshared key is the public half of a second, throwaway pair: both kinds of key are 32 bytes
// in base64, so it has the right form.
zevra::wgconf::Peer onePeer() {
  zevra::wgconf::Peer p;
  p.Name = "phone";
  p.PublicKey = zevra::wgconf::GenerateKey()->PublicKey;
  p.AllowedIPs = {"10.9.0.2/32"};
  p.PresharedKey = zevra::wgconf::GenerateKey()->PublicKey;
  return p;
}

// A tunnel with fresh keys and one peer.
zevra::wgconf::Config tunnel(const std::string& resolver) {
  zevra::wgconf::Config m = zevra::wgconf::Default("wg0", 51820, resolver);
  zevra::wgconf::KeyPair k = *zevra::wgconf::GenerateKey();
  m.Version = 1;
  m.PrivateKey = k.PrivateKey;
  m.PublicKey = k.PublicKey;
  m.Peers = {onePeer()};
  return m;
}

// One broker per test, in a tree of its own. broker_ is declared after tree_, so it is destroyed
// first, while the tree it runs in still exists.
class VPNE2E : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test starts a broker without
    // its namespace.
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    testsupport::Sh("mkdir -p '" + tree_.Etc("wireguard") + "'");
  }
  void Start() {
    const std::string bin = testsupport::SourceDir() + "/tests/fixtures/bin/";
    conf_ = tree_.BrokerConf("wg_path = " + bin + "wgtunnel\nwg_quick_path = " + bin +
                             "wgtunnel-quick\nvpn_up_at_start = no\nsys_root = " + tree_.Path("sys") + "\n");
    broker_ = tree_.StartBroker(conf_, {"0:vpn"});
    // Calls go over the broker's socket, so Start() returns only once the log says it is
    // listening, and prints the log if it never does.
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << read(tree_.BrokerLog());
  }
  // Needs a started broker. Waiting for the process to end matters because the next Start() reuses
  // the same tree and socket path.
  void Stop() {
    broker_->Signal(SIGTERM);
    broker_->Wait();
    broker_.reset();
  }
  // args is JSON text passed on as it is; verbs that take nothing get an empty string.
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args) {
    broker::Client client(tree_.BrokerSocket(), 30 * base::time::kSecond);
    broker::proto::Actor a;
    a.User = "e2e";
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, a);
    if (!err.ok()) return err;
    // Each successful answer is kept, so one check at the end of a test can search everything the
    // broker told the caller. A failed call returns before this.
    answers_ += text(out) + "\n";
    return out;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed call is
  // recorded and yields an empty value.
  json::Value Must(const std::string& verb, const std::string& args) {
    auto r = Call(verb, args);
    EXPECT_TRUE(r.ok()) << verb << ": " << r.error().message();
    return r.ok() ? *r : json::Value();
  }
  // A value that is no object, a missing key and a member that is no string all give "", so one
  // check for an empty token covers all three.
  static std::string Str(const json::Value& v, const char* key) {
    const json::Value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
  }
  std::string Conf() const { return tree_.Etc("wireguard/wg0.conf"); }

  testsupport::NetTree tree_{"zvpne"};
  std::string conf_;
  std::unique_ptr<testsupport::Child> broker_;
  std::string answers_;
};

TEST_F(VPNE2E, ATunnelIsMadeCommittedConfirmedAndUndone) {
  Start();
  json::Value model = Must("vpn.conf.create", R"({"dns":""})").as_object()["model"];
  const std::string pub = Str(model, "public_key");
  json::Object peer{{"name", "phone"},
                    {"public_key", zevra::wgconf::GenerateKey()->PublicKey.c_str()},
                    {"allowed_ips", json::Array{"10.9.0.2/32"}},
                    {"preshared_key", zevra::wgconf::GenerateKey()->PublicKey.c_str()}};
  model.as_object()["peers"] = json::Array{peer};
  Must("vpn.conf.render", text(model));
  // The commit writes the file at once but only holds it for window_sec; the token must come back
  // through vpn.conf.confirm within those 15 seconds.
  json::Value pending = Must("vpn.conf.commit", R"({"model":)" + text(model) + R"(,"window_sec":15})");
  ASSERT_FALSE(Str(pending, "token").empty()) << text(pending);
  Must("vpn.conf.confirm", R"({"token":")" + Str(pending, "token") + R"("})");

  const std::string file = read(Conf());
  EXPECT_EQ(modeOf(Conf()), 0600u);
  // "PrivateKey = " is 13 characters long, and a 32-byte key in base64 is 44. The key is taken
  // from the file because the answers must not contain it.
  const std::string priv = file.substr(file.find("PrivateKey = ") + 13, 44);
  std::string derived;
  // Deriving the public key from the file's private key ties the file to the public key that
  // vpn.conf.create answered with. wg pubkey ends its output with a newline.
  testsupport::Sh("printf '%s\\n' '" + priv + "' | wg pubkey", &derived);
  EXPECT_EQ(derived, pub + "\n");
  std::string stripped;
  EXPECT_EQ(testsupport::Sh("wg-quick strip '" + Conf() + "'", &stripped), 0) << stripped;
  // The preshared key the caller sent was not used: none is held for it.
  EXPECT_THAT(file, Not(HasSubstr("PresharedKey")));
  std::vector<std::string> calls = tree_.StandinCalls();
  auto down = std::find(calls.begin(), calls.end(), "wg-quick down wg0");
  auto up = std::find(calls.begin(), calls.end(), "wg-quick up wg0");
  // The order is that of the first down and the first up. Both end() checks are needed: with no up
  // recorded, up would be end() and down < up would still hold.
  EXPECT_TRUE(down != calls.end() && up != calls.end() && down < up);

  // Unconfirmed, the previous file comes back at the window's end.
  json::Value stored = Must("vpn.conf.model", "").as_object()["model"];
  stored.as_object()["listen_port"] = 51999;
  pending = Must("vpn.conf.commit", R"({"model":)" + text(stored) + R"(,"window_sec":15})");
  ASSERT_FALSE(Str(pending, "token").empty()) << text(pending);
  // The unconfirmed file is already in place during the window; what follows waits for its
  // removal.
  EXPECT_THAT(read(Conf()), HasSubstr("ListenPort = 51999"));
  // The whole file must match the first one again. The 60 seconds leave ample room beyond the
  // 15-second window.
  EXPECT_TRUE(testsupport::WaitFor([&] { return read(Conf()) == file; }, std::chrono::seconds(60))) << read(Conf());

  // After a restart the stored model still serves a render of its public view.
  Stop();
  Start();
  // The public view does not carry the private key, so the restarted broker has to find it in what
  // it stored.
  json::Value again = Must("vpn.conf.render", text(Must("vpn.conf.model", "").as_object()["model"]));
  EXPECT_EQ(text(again.as_object()["ok"]), "true") << text(again);
  // The peer is picked by its public key, so the name is free to change.
  Must("vpn.peer.set", R"({"action":"rename","public_key":")" + std::string(peer["public_key"].as_string()) +
                           R"(","name":"tablet"})");
  Must("vpn.state", "");

  // Checked last so that answers_ holds the calls made before and after the restart.
  EXPECT_THAT(answers_, Not(HasSubstr(priv)));
  EXPECT_THAT(answers_, HasSubstr("(kept on the zevra)"));
  EXPECT_THAT(read(tree_.BrokerAudit()), Not(HasSubstr(priv)));
  EXPECT_THAT(read(tree_.BrokerLog()), Not(HasSubstr(priv)));
}

TEST_F(VPNE2E, AnImportedKeyReachesNoAuditOrLogLine) {
  const zevra::wgconf::Config m = tunnel("");
  Start();
  // Marshalling the rendered file as a JSON string escapes its line breaks, so it fits into the
  // body argument.
  json::Value r = Must("vpn.conf.import", R"({"body":)" + text(json::Value(m.Render(base::time::SystemClock().Now())->c_str())) + "}");
  EXPECT_EQ(text(r.as_object()["ok"]), "true") << text(r);
  EXPECT_THAT(answers_, Not(HasSubstr(m.PrivateKey)));
  EXPECT_THAT(answers_, Not(HasSubstr(m.Peers[0].PresharedKey)));
  // Waits for the import's own audit line first; a search for the keys in an audit not yet written
  // would prove nothing.
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerAudit(), "vpn.conf.import", testsupport::Match::kSubstring).found);
  for (const std::string& key : {m.PrivateKey, m.Peers[0].PresharedKey}) {
    EXPECT_THAT(read(tree_.BrokerAudit()), Not(HasSubstr(key)));
    EXPECT_THAT(read(tree_.BrokerLog()), Not(HasSubstr(key)));
  }
}

TEST_F(VPNE2E, ATunnelWithADNSLineAndNoResolvconfStillStarts) {
  const zevra::wgconf::Config m = tunnel("10.9.0.1");
  // Written before Start(), since the warning is expected while the broker starts.
  ASSERT_TRUE(base::fs::WriteFile(Conf(), *m.Render(base::time::SystemClock().Now()), 0600).ok());
  std::string where;
  if (testsupport::Sh("command -v resolvconf", &where) == 0) GTEST_SKIP() << "resolvconf is installed here: " << where;
  Start();
  // The log is read once, without waiting, so the warning must be there by the time the broker
  // says it is listening.
  EXPECT_THAT(read(tree_.BrokerLog()), HasSubstr("WARNING: this tunnel sets DNS = 10.9.0.1, and wg-quick needs "
                                                 "resolvconf to apply it, which is not installed."));
  EXPECT_EQ(text(Must("vpn.state", "")), R"({"up":false})");
}

TEST_F(VPNE2E, DeletingTheTunnelRemovesItsFilesAndStartUp) {
  // With is-enabled answering 1, the start-up unit counts as not enabled, so the first delete
  // finds nothing at all and reports null for what it removed.
  tree_.Answer("systemctl", "is-enabled", 1);
  Start();
  EXPECT_EQ(text(Must("vpn.tunnel.delete", R"({"confirm":"wg0"})")), R"({"ok":true,"problems":null,"removed":null})");
  EXPECT_THAT(text(Must("vpn.split.get", "")), HasSubstr(R"("addresses":null,)"));
  ::unlink(tree_.Path("standin.table").c_str());  // the start-up unit is enabled from here on
  json::Value model = Must("vpn.conf.create", "{}").as_object()["model"];
  json::Value pending = Must("vpn.conf.commit", R"({"model":)" + text(model) + "}");
  Must("vpn.conf.confirm", R"({"token":")" + Str(pending, "token") + R"("})");
  json::Value stored = Must("vpn.conf.model", "").as_object()["model"];
  // A second commit with another port replaces an existing file, which leaves a rollback snapshot
  // for the delete to clear.
  stored.as_object()["listen_port"] = 51821;
  pending = Must("vpn.conf.commit", R"({"model":)" + text(stored) + "}");
  Must("vpn.conf.confirm", R"({"token":")" + Str(pending, "token") + R"("})");
  std::string snapshots;
  testsupport::Sh("ls '" + tree_.Db("zevra/wg_state_dir") + "' | grep -c '^rollback-.*\\.conf$'", &snapshots);
  // Without a snapshot here, the count of 0 after the delete would show nothing. grep -c prints 0
  // even when no line matches.
  ASSERT_NE(snapshots, "0\n");

  json::Value r = Must("vpn.tunnel.delete", R"({"confirm":"wg0"})");
  EXPECT_EQ(text(r.as_object()["ok"]), "true") << text(r);
  EXPECT_THAT(text(r), HasSubstr("its configuration and keys"));
  EXPECT_THAT(text(r), HasSubstr("starting at boot (wg-quick@wg0.service)"));
  EXPECT_EQ(read(Conf()), "<none>");
  EXPECT_EQ(read(tree_.Db("zevra/wg_state_dir/model.json")), "<none>");
  testsupport::Sh("ls '" + tree_.Db("zevra/wg_state_dir") + "' | grep -c '^rollback-.*\\.conf$'", &snapshots);
  EXPECT_EQ(snapshots, "0\n");
  EXPECT_THAT(tree_.StandinCalls(), ::testing::Contains("systemctl disable wg-quick@wg0.service"));
}

// The two halves meet through the broker's cells: split tunnelling hands
// the tunnel's routing over through the WireGuard half's apply function,
// and a later peer change keeps it there.
TEST_F(VPNE2E, SplitTunnellingTakesTheTunnelsRoutingOver) {
  ASSERT_TRUE(tree_.AddPort("eth0", "192.168.50.2/24"));
  // A tun device named wg0 stands in for the WireGuard link, so that routes and rules have an
  // interface to refer to.
  ASSERT_EQ(tree_.Namespace().Exec("ip route add default via 192.168.50.1 && ip tuntap add dev wg0 mode tun && ip "
                                   "link set wg0 up"),
            0);
  Start();
  json::Value model = Must("vpn.conf.create", "{}").as_object()["model"];
  json::Object peer{{"name", "server"},
                    {"public_key", zevra::wgconf::GenerateKey()->PublicKey.c_str()},
                    {"allowed_ips", json::Array{"0.0.0.0/0"}},
                    {"endpoint", "198.51.100.7:51820"}};
  model.as_object()["peers"] = json::Array{peer};
  json::Value pending = Must("vpn.conf.commit", R"({"model":)" + text(model) + "}");
  Must("vpn.conf.confirm", R"({"token":")" + Str(pending, "token") + R"("})");

  json::Value r = Must("vpn.split.set", R"({"addresses":["192.168.50.20"],"enabled":true})");
  ASSERT_EQ(text(r), R"({"addresses":["192.168.50.20"],"enabled":true,"ok":true,"router":false})");
  // Table = off tells wg-quick to add no routes. The flag in the stored model is checked as well,
  // because later files are rendered from that model.
  EXPECT_THAT(read(Conf()), HasSubstr("Table = off"));
  EXPECT_THAT(read(tree_.Db("zevra/wg_state_dir/model.json")), HasSubstr(R"("zevra_routes":true)"));
  std::string rules;
  tree_.Namespace().Exec("ip rule show", &rules);
  // ip prints the mark in hex and the table in decimal: 0x5d17 is 23831, so the two are different
  // numbers.
  EXPECT_THAT(rules, HasSubstr("fwmark 0x5d17 lookup 23895"));
  // Value 2 is loose reverse-path filtering: a packet passes if its source is reachable through
  // any interface, not just the one it came in on.
  EXPECT_THAT(read(tree_.Etc("sysctl.d/91-zevra-split.conf")), HasSubstr("rp_filter = 2"));

  // A rename has nothing to do with routing, yet it renders the file anew, and the new body must
  // still leave the routes to the broker.
  json::Value changed = Must("vpn.peer.set", R"({"action":"rename","public_key":")" +
                                                  std::string(peer["public_key"].as_string()) + R"(","name":"far"})");
  EXPECT_THAT(Str(changed, "body"), HasSubstr("Table = off"));
}

}  // namespace
