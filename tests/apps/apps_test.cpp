// zevra-brokerd started as the real program, in development mode and in a
// network namespace of the test's own, with the apps and containers
// modules: every tool it would run is a recording stand-in, Podman is a
// small libpod server on a socket in the test's tree, and the app units
// and data lie under a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/apps/unit.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/testsupport/app_standins.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/podman_standin.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace json = base::json;
namespace ts = zevra::testsupport;
using base::context::Background;

// Without ZEVRA_BIN_DIR the path is relative, so the test then has to run from the folder that
// holds build/default/bin.
std::string bin(const std::string& name) {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d ? d : "build/default/bin") + "/" + name;
}
std::string fixtures() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return std::string(d ? d : ".") + "/tests/fixtures/bin";
}
// A file that cannot be opened reads as an empty string, so a log that was never written looks the
// same as one with nothing in it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppsBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "no network namespace: " << ns_.Why();
    // mkdir makes one level at a time, so "modules" has to come before the folders inside it.
    for (const char* d : {"modules", "modules/apps", "modules/containers", "units", "proc"}) {
      ::mkdir(path(d).c_str(), 0755);
    }
    // The kernel's format is the lowest and the highest group allowed to open ping sockets; with 1
    // above 0 the range is empty and no group is allowed.
    std::ofstream(path("proc/ping_group_range")) << "1\t0\n";
    std::ofstream(path("modules/apps/module.json"))
        << R"({"id":"apps","name":"Self-hosted","api_version":1,"socket":"/run/zevra/apps.sock"})";
    std::ofstream(path("modules/containers/module.json"))
        << R"({"id":"containers","name":"Containers","api_version":1,"socket":"/run/zevra/containers.sock"})";
    // Makes the recording systemctl answer "active" to is-active, which the catalogue then shows
    // as the unit's state. A test that needs more rows rewrites the whole table and must repeat
    // this one.
    std::ofstream(path("table")) << "systemctl\tis-active\t0\tactive\n";
    // An app counts as installed when its unit file is there, so every test begins with TREK
    // installed. Tests that install TREK delete this file first.
    writeUnit("trek");
  }

  std::string path(const std::string& name) const { return tmp_.File(name); }
  std::string socket() const { return path("run/broker.sock"); }

  // Writes the unit with the same generator the apps library offers, each folder at its default.
  // Both results are dereferenced unchecked, so id must be an app the catalogue knows.
  void writeUnit(const std::string& id) {
    const zevra::apps::App a = *zevra::apps::Get(id);
    zevra::apps::UnitParams p;
    p.Podman = "/usr/bin/podman";
    p.DataRoot = path("data");
    for (const auto& f : a.Folders) p.Folders[f.ID] = f.Default;
    std::ofstream(path("units/zevra-" + id + ".service")) << *zevra::apps::UnitFile(a, p);
  }

  // Writes the configuration afresh on each call and returns its path. The stream closes as the
  // function returns, so the file is complete before start() passes the path to the broker. Each
  // path that would be written to is pointed into the test's tree, and each tool at a fixture or
  // at /bin/true.
  std::string conf() const {
    const std::string p = path("zevra.conf");
    const std::string sc = fixtures() + "/systemctl";
    std::ofstream out(p);
    out << "allow_unprivileged_broker = yes\n"
        << "broker_socket = " << socket() << "\n"
        << "broker_audit_log = " << path("log/broker-audit.log") << "\n"
        << "module_dir = " << path("modules") << "\n"
        << "modules_state = " << path("db/modules/state.json") << "\n"
        << "dpkg_status = " << path("dpkg-status") << "\n"
        << "log_dir = " << path("logs") << "\n"
        << "dnsmasq_log = " << path("logs/dnsmasq") << "\n"
        << "dnsmasq_conf = " << path("etc/dnsmasq.d/zevra.conf") << "\n"
        << "wg_dir = " << path("etc/wireguard") << "\n"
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
        << "apt_get = " << fixtures() << "/apt-get\n"
        << "apt_cache = " << fixtures() << "/apt-cache\n"
        << "dpkg = " << fixtures() << "/dpkg\n"
        << "ping_group_range = " << path("proc/ping_group_range") << "\n"
        << "apps_unit_dir = " << path("units")
        << "\n"
        // The in-process installer's app jobs: stand-ins, and an account
        // that is not there, so a job fails before it changes anything.
        << "apps_data_dir = " << path("data") << "\n"
        << "apps_podman = " << fixtures() << "/podman\n"
        << "apps_job_systemctl = " << fixtures() << "/systemctl\n"
        << "apps_account = zevra-test-no-such-account\n"
        << "apps_state_dir = " << path("db/apps") << "\n"
        << "media_state_dir = " << path("db/media") << "\n"
        << "apps_systemctl = " << sc << "\n"
        << "apps_resolv_conf = " << path("resolv.conf") << "\n"
        << "containers_systemctl = " << sc << "\n"
        << "containers_on = " << sc << ",enable,--now,podman.socket\n"
        << "containers_socket = " << path("podman.sock") << "\n";
    // These settings need only a folder of their own, so each gets one named after its key:
    // fw_state_dir becomes db/fw_state_dir.
    for (const char* key : {"fw_state_dir", "dhcp_state_dir", "interfaces_state_dir", "wg_state_dir", "split_state_dir",
                            "wifi_state_dir", "blocklist_dir", "restore_dir", "sbin_dir", "upgrade_dir",
                            "nas_state_dir", "acme_state_dir", "acme_cert_dir", "dhcp_seen_dir"}) {
      out << key << " = " << path(std::string("db/") + key) << "\n";
    }
    out << "nas_smb_conf = " << path("etc/samba/smb.conf") << "\n";
    // Written only once standins() has filled urls_. The broker logs a warning when the setting is
    // present, so the other tests leave it out.
    if (!urls_.empty()) out << "apps_urls = " << urls_ << "\n";
    return p;
  }

  // The broker, started once the test has set up its tree, taking this
  // test's own calls as those of the given module's program.
  void start(const std::string& caller) {
    // A second start() in one test replaces the running broker. The client goes before the broker
    // it is connected to, and the old log is deleted so that the wait below cannot match the
    // previous broker's "listening on" line. The rest of the tree, the state under db/ included,
    // carries over to the new broker.
    client_.reset();
    broker_.reset();
    ::unlink(path("brokerd.log").c_str());
    ts::ChildOptions opts;
    // The broker has to share the namespace in which standins() opens its servers, or their
    // loopback addresses would lead it nowhere.
    opts.netns = ns_.Name();
    opts.env = {{"ZEVRA_STANDIN_LOG", path("tools.log")},
                {"ZEVRA_STANDIN_TABLE", path("table")},
                {"ZEVRA_TEST_APPS_DIR", path("data")}};
    // The reports carried in this build are placeholders: a test counts
    // its apps as certified, as it says at start.
    if (!trust_.empty()) opts.env["ZEVRA_TEST_APPS_TRUST"] = trust_;
    // The -caller value pairs a user id with a module: for user 1000 and "apps" it is "1000:apps".
    broker_ = std::make_unique<ts::Child>(
        std::vector<std::string>{bin("zevra-brokerd"), "-f", conf(), "-caller", std::to_string(::getuid()) + ":" + caller},
        path("brokerd.log"), opts);
    // The client is made only after the broker says it is listening, so the first call does not
    // race the creation of the socket.
    ASSERT_TRUE(ts::WaitForInFile(path("brokerd.log"), "listening on " + socket(), ts::Match::kSubstring).found)
        << broker_->Output();
    client_ = std::make_unique<zevra::broker::Client>(socket(), base::time::Duration());
  }

  // Folds both outcomes into one JSON value. A verb that fails comes back as a JSON string holding
  // the error, so text() shows it in quotes, as in "EBADARGS: ..."; a refusal the verb itself
  // reports is an object with "ok":false. Tests check is_object() before at() for this reason.
  // Empty args send no arguments at all.
  json::Value call(const std::string& verb, const std::string& args = "") {
    json::Value v;
    base::errors::Error err =
        args.empty() ? client_->Call(Background(), verb, std::nullopt, &v, actor())
                     : client_->Call(Background(), verb, json::Raw(args), &v, actor());
    if (!err.ok()) return json::Value(err.message());
    return v;
  }
  // Tests compare this text whole, so the order of keys and the spacing are part of what they
  // check.
  std::string text(const json::Value& v) { return *json::Marshal(v); }
  std::string tools() { return readFile(path("tools.log")); }
  // The user name here is what the broker stores as "by" in its state files, which several tests
  // look for.
  static zevra::broker::proto::Actor actor() {
    zevra::broker::proto::Actor a;
    a.User = "e2e";
    a.UserID = 7;
    return a;
  }

  // The four apps' stand-ins, listening inside the test's namespace, and
  // the broker told where they are.
  void standins() {
    ASSERT_EQ(ns_.Exec("ip link set lo up"), 0);
    ASSERT_EQ(ns_.Within([&] {
      jf_ = std::make_unique<ts::JellyfinStandin>();
      plex_ = std::make_unique<ts::PlexStandin>();
      st_ = std::make_unique<ts::SyncthingStandin>("st-key-1");
      trek_ = std::make_unique<ts::TrekStandin>();
    }),
              "");
    // Read by conf(), so standins() must run before start().
    urls_ = "jellyfin=" + jf_->URL() + ",plex=" + plex_->URL() + ",syncthing=" + st_->URL() + ",trek=" + trek_->URL();
  }
  // Everything the broker wrote where no secret may show.
  std::string written() { return readFile(path("brokerd.log")) + readFile(path("log/broker-audit.log")); }
  // Returns 0 for a file that does not exist, which lets a test use it to check that a file is
  // gone.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  std::unique_ptr<ts::JellyfinStandin> jf_;
  std::unique_ptr<ts::PlexStandin> plex_;
  std::unique_ptr<ts::SyncthingStandin> st_;
  std::unique_ptr<ts::TrekStandin> trek_;
  std::string urls_;
  // Passed to the broker as ZEVRA_TEST_APPS_TRUST. An empty value leaves the variable unset, so
  // the broker judges the apps by its own reports.
  std::string trust_ = "jellyfin,trek";
  ts::TempDir tmp_{"zevra-e2e-apps"};
  ts::NetNamespace ns_{"zevra-apps"};
  std::unique_ptr<ts::Child> broker_;
  std::unique_ptr<zevra::broker::Client> client_;
};

// The program as built offers nothing from its placeholder reports, says
// why, and refuses an install before anything is asked of the installer.
TEST_F(AppsBroker, PlaceholderReportsOfferNothing) {
  trust_ = "";
  start("apps");
  EXPECT_EQ(broker_->Output().find("apps are treated as certified"), std::string::npos) << broker_->Output();
  json::Value cat = call("apps.catalogue");
  ASSERT_TRUE(cat.is_object()) << text(cat);
  for (const json::Value& e : cat.at("apps").as_array()) {
    EXPECT_FALSE(e.at("offered").as_bool()) << text(e);
    EXPECT_EQ(e.at("not_offered").as_string(), "no certified image for this machine in this build");
  }
  // With the unit still there the answer would be "TREK is already installed", and the refusal for
  // want of a certificate would not be reached.
  std::remove(path("units/zevra-trek.service").c_str());
  EXPECT_EQ(text(call("apps.install", R"({"id":"trek"})")),
            R"({"ok":false,"problem":"TREK 4.1.1 has not been certified on this kind of machine (amd64), so it is )"
            R"(not offered here"})");
  // Together with the check on the tools' log, this shows that the refusal came before a job was
  // recorded or Podman was run.
  EXPECT_FALSE(call("apps.catalogue").as_object().contains("job"));
  EXPECT_EQ(tools().find("podman"), std::string::npos) << tools();
}

TEST_F(AppsBroker, CatalogueStartStopAndModuleState) {
  start("apps");
  EXPECT_NE(broker_->Output().find("WARNING: apps are treated as certified because a test says so "
                                   "(ZEVRA_TEST_APPS_TRUST=jellyfin,trek), not for real"),
            std::string::npos)
      << broker_->Output();
  EXPECT_NE(broker_->Output().find("WARNING: apps: a test moved a folder the broker writes or reads as root "
                                   "(ZEVRA_TEST_APPS_DIR=" + path("data") + "), not for real"),
            std::string::npos)
      << broker_->Output();
  json::Value cat = call("apps.catalogue");
  ASSERT_TRUE(cat.is_object()) << text(cat);
  std::vector<std::string> names;
  for (const json::Value& e : cat.at("apps").as_array()) names.push_back(std::string(e.at("name").as_string()));
  EXPECT_EQ(names, (std::vector<std::string>{"Jellyfin", "Plex", "Syncthing", "TREK"}));
  // Index 3 is TREK, by the order of names checked just above.
  const json::Value& trek = cat.at("apps").as_array()[3];
  EXPECT_TRUE(trek.at("offered").as_bool());
  EXPECT_TRUE(trek.at("installed").as_bool());
  EXPECT_EQ(trek.at("installed_version").as_string(), "4.1.1");
  EXPECT_EQ(trek.at("unit").as_string(), "active");
  // Jellyfin is trusted like TREK but has no unit file, so it is offered and not installed.
  EXPECT_FALSE(cat.at("apps").as_array()[0].at("installed").as_bool());

  EXPECT_EQ(text(call("apps.stop", R"({"id":"trek"})")), R"({"ok":true})");
  EXPECT_EQ(text(call("apps.start", R"({"id":"trek"})")), R"({"ok":true})");
  // Both lines are searched for as one string, so the stop and the start must stand next to each
  // other in the log and in this order.
  EXPECT_NE(tools().find("systemctl disable --now zevra-trek.service\nsystemctl enable --now zevra-trek.service\n"),
            std::string::npos)
      << tools();
  const std::string state = readFile(path("db/apps/state.json"));
  EXPECT_EQ(state.back(), '}');
  EXPECT_NE(state.find("\"by\": \"e2e\""), std::string::npos) << state;
  struct stat st;
  ASSERT_EQ(::stat(path("db/apps/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(text(call("apps.remove", R"({"id":"trek"})")),
            R"({"ok":false,"problem":"type the app's name (trek) to remove it"})");
  EXPECT_EQ(text(call("apps.install", R"({"id":"trek"})")), R"({"ok":false,"problem":"TREK is already installed"})");
  // An unknown app is a bad argument and fails the verb, hence a quoted string here and an object
  // for the two refusals above.
  EXPECT_EQ(text(call("apps.install", R"({"id":"kodi"})")), R"("EBADARGS: there is no app called \"kodi\"")");
  // Without the master the broker runs the job itself; the account the
  // test names is not there, so it fails before it changes anything.
  json::Value started = call("apps.install", R"({"id":"jellyfin"})");
  ASSERT_TRUE(started.is_object()) << text(started);
  EXPECT_TRUE(started.at("ok").as_bool()) << text(started);
  // The install answers ok as soon as the job has started, and the job goes on in the background.
  // Its outcome is visible only in the catalogue, so the test polls until the state is no longer
  // "running".
  EXPECT_TRUE(ts::WaitFor([&] {
    json::Value c = call("apps.catalogue");
    return c.is_object() && c.as_object().contains("job") && c.at("job").at("state").as_string() != "running";
  }));
  EXPECT_EQ(call("apps.catalogue").at("job").at("state").as_string(), "failed");

  // As zevra-api sees it: the module state lists the installed app, and
  // switching Self-hosted off stops it through the gate's hook.
  start("core");
  json::Value states = call("core.modules.state");
  std::string apps_of;
  for (const json::Value& m : states.at("modules").as_array()) {
    if (m.at("id").as_string() == "apps") apps_of = text(m.at("apps"));
  }
  // Only TREK is listed: the failed job left no installed Jellyfin behind.
  EXPECT_EQ(apps_of, R"(["trek"])") << text(states);
  EXPECT_TRUE(call("core.modules.set", R"({"id":"apps","enabled":false})").at("ok").as_bool());
  EXPECT_NE(tools().rfind("systemctl disable --now zevra-trek.service\n"), std::string::npos);
}

TEST_F(AppsBroker, Containers) {
  ts::PodmanStandin podman(path("podman.sock"));
  // Three cases of ownership: the first has the zevra's labels and a name that fits its unit, the
  // second has no labels, and the third has the labels but names another container's unit. Only
  // the first may be acted on, so labels alone are not enough.
  podman.SetEntries({
      {"1", {"zevra-trek"}, "running", {{"io.zevra.module", "apps"}, {"io.zevra.unit", "zevra-trek.service"}}, false, 0, 9},
      {"2", {"by-hand"}, "running", {}},
      {"3", {"zevra-other"}, "running", {{"io.zevra.module", "apps"}, {"io.zevra.unit", "zevra-trek.service"}}},
  });
  start("containers");
  json::Value state = call("containers.state");
  ASSERT_TRUE(state.is_object()) << text(state);
  EXPECT_EQ(state.at("podman").as_string(), "4.3.1");
  // The broker lists containers in an order of its own: the entry set first above comes back
  // second.
  EXPECT_EQ(state.at("containers").as_array()[1].at("name").as_string(), "zevra-trek");
  EXPECT_EQ(text(call("containers.action", R"({"name":"zevra-trek","action":"restart"})")), R"({"ok":true})");
  // The restart goes through the container's systemd unit and not through Podman's socket.
  EXPECT_NE(tools().find("systemctl --no-block restart zevra-trek.service\n"), std::string::npos) << tools();
  EXPECT_EQ(text(call("containers.action", R"({"name":"by-hand","action":"stop"})")),
            R"({"ok":false,"problem":"by-hand was not made by the zevra, so the zevra leaves it alone"})");
  EXPECT_EQ(text(call("containers.action", R"({"name":"zevra-other","action":"stop"})")),
            R"({"ok":false,"problem":"zevra-other was not made by the zevra, so the zevra leaves it alone"})");
  EXPECT_EQ(text(call("containers.action", R"({"name":"zevra-trek","action":"pause"})")),
            R"("EBADARGS: action is start, stop or restart")");
}

TEST_F(AppsBroker, PodmanDown) {
  start("containers");
  EXPECT_EQ(text(call("containers.state")),
            R"({"unavailable":"Podman's service is not answering; switching Containers off and on again starts it"})");
}

TEST_F(AppsBroker, DNSFollowerRestartsAppsStartedBeforeTheChange) {
  std::ofstream(path("resolv.conf")) << "nameserver 10.0.0.1\n";
  const struct timespec times[2] = {{1700000100, 0}, {1700000100, 0}};
  // Sets the file's time by hand, since writing it stamped it with the present. It is 1700000100,
  // and the table below says the unit became active at 1700000000: TREK started 100 seconds before
  // the change and so has to be restarted.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("resolv.conf").c_str(), times, 0), 0);
  std::ofstream(path("table")) << "systemctl\tis-active\t0\tactive\nsystemctl\tshow\t0\t@1700000000\n";
  start("apps");
  // No verb is called here. The broker restarts the app by itself, so its log line is what the
  // test waits for.
  ASSERT_TRUE(ts::WaitForInFile(path("brokerd.log"), "apps: restarted TREK for the machine's name servers (10.0.0.1)",
                                ts::Match::kSubstring)
                  .found)
      << broker_->Output();
  EXPECT_NE(tools().find("systemctl show --timestamp=unix -p ActiveEnterTimestamp --value zevra-trek.service\n"
                         "systemctl try-restart zevra-trek.service\n"),
            std::string::npos)
      << tools();
}

TEST_F(AppsBroker, JellyfinConnectAndDisconnect) {
  standins();
  writeUnit("jellyfin");
  jf_->set([](ts::JellyfinStandin& s) { s.wizard = "false"; });
  start("apps");
  EXPECT_NE(broker_->Output().find("WARNING: apps_urls is set"), std::string::npos);
  const std::string args = R"({"username":"boss","password":"Pass-word-1"})";
  EXPECT_EQ(text(call("apps.jellyfin.connect", args)), R"({"made_administrator":true,"ok":true})");
  const std::string rec = readFile(path("db/media/jellyfin.json"));
  EXPECT_EQ(modeOf(path("db/media/jellyfin.json")), 0600u);
  ASSERT_EQ(jf_->Keys().size(), 1u);
  const std::string first = jf_->Keys()[0].first;
  EXPECT_NE(rec.find("\"key\": \"" + first + "\""), std::string::npos) << rec;
  const size_t id = rec.find("\"device_id\": \"zevra-");
  ASSERT_NE(id, std::string::npos) << rec;
  // The text searched for is 20 characters long and the rest of the id 24, so the closing quote
  // must stand 44 characters after the start of the match.
  EXPECT_EQ(rec.substr(id + 20 + 24, 1), "\"") << rec;
  EXPECT_NE(rec.find("\"set_up\": true"), std::string::npos);

  // Connecting again replaces the key: one key remains, it differs from the first, and the last
  // request Jellyfin saw is the deletion of the old one.
  EXPECT_EQ(text(call("apps.jellyfin.connect", args)), R"({"made_administrator":false,"ok":true})");
  ASSERT_EQ(jf_->Keys().size(), 1u);
  EXPECT_NE(jf_->Keys()[0].first, first);
  EXPECT_EQ(jf_->Lines().back(), "DELETE /Auth/Keys/" + first);

  EXPECT_EQ(text(call("apps.jellyfin.command", R"({"session":"a/b","command":"stop"})")),
            R"("EBADARGS: args must name a session")");
  // With deletion failing, disconnect still answers ok and drops the key from its own record, and
  // tells the user to delete the one left in Jellyfin. That leftover is why Keys()[0] below still
  // exists.
  jf_->Fail("DELETE", 503);
  // The x delimiter is needed because the text itself contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(text(call("apps.jellyfin.disconnect")),
            R"x({"ok":true,"problem":"the zevra forgot its key, and Jellyfin did not answer to delete it; delete the )x"
            R"x(key named Zevra in Jellyfin's dashboard (API Keys)"})x");
  EXPECT_EQ(readFile(path("db/media/jellyfin.json")).find("\"key\""), std::string::npos);
  for (const std::string& secret : {first, jf_->Keys()[0].first, std::string("Pass-word-1")}) {
    EXPECT_EQ(written().find(secret), std::string::npos) << secret;
  }
}

TEST_F(AppsBroker, PlexClaimAndAdoption) {
  standins();
  writeUnit("plex");
  // A server that is already claimed needs no code: asking for the catalogue is enough for the
  // broker to notice and record it, with "Plex itself" as the one who did it.
  plex_->set([](ts::PlexStandin& s) { s.claimed = "true"; });
  start("apps");
  json::Value cat = call("apps.catalogue");
  ASSERT_TRUE(cat.is_object()) << text(cat);
  EXPECT_TRUE(cat.at("apps").as_array()[1].at("set_up").as_bool()) << text(cat);
  EXPECT_NE(readFile(path("db/apps/plex.json")).find("\"by\": \"Plex itself\""), std::string::npos);

  ::unlink(path("db/apps/plex.json").c_str());
  plex_->set([](ts::PlexStandin& s) {
    s.claimed = "0";
    s.claim_status = 400;
  });
  // The count must not change across the next call, which shows that a malformed code is refused
  // before anything is sent to Plex.
  const size_t before = plex_->Seen().size();
  EXPECT_EQ(text(call("apps.plex.claim", R"({"code":"claim-12"})")),
            R"x("EBADARGS: args must be a claim code from https://plex.tv/claim (claim-...)")x");
  EXPECT_EQ(plex_->Seen().size(), before);
  EXPECT_EQ(text(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})")),
            R"({"ok":false,"problem":"Plex refused the code (400): it may be used already, or older than four )"
            R"(minutes. Get a new one at https://plex.tv/claim and try again"})");
  plex_->set([](ts::PlexStandin& s) { s.claim_status = 200; });
  EXPECT_EQ(text(call("apps.plex.claim", R"({"code":"claim-abcdefgh12"})")), R"({"ok":true})");
  // The record deleted above is written again, this time under the name of the user who made the
  // claim.
  EXPECT_NE(readFile(path("db/apps/plex.json")).find("\"by\": \"e2e\""), std::string::npos);
  EXPECT_EQ(modeOf(path("db/apps/plex.json")), 0600u);
  EXPECT_EQ(written().find("claim-abcdefgh12"), std::string::npos);
}

TEST_F(AppsBroker, SyncthingAccount) {
  standins();
  writeUnit("syncthing");
  start("apps");
  const std::string args = R"({"user":"ann","password":"Secret-pass-1"})";
  // The key is read from Syncthing's own config.xml, which does not exist yet. The steps that
  // follow give it a wrong key and then the right one, with a different answer each time.
  EXPECT_EQ(text(call("apps.syncthing.account", args)),
            R"({"ok":false,"problem":"Syncthing has not written its settings yet; it may still be starting"})");
  ASSERT_EQ(::system(("mkdir -p '" + path("data/syncthing/config") + "'").c_str()), 0);
  const std::string config = path("data/syncthing/config/config.xml");
  std::ofstream(config) << "<configuration><gui><apikey>wrong</apikey></gui></configuration>";
  EXPECT_EQ(text(call("apps.syncthing.account", args)),
            R"({"ok":false,"problem":"Syncthing refused its own key; it may have been changed -- try again in a )"
            R"(moment"})");
  std::ofstream(config) << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  EXPECT_EQ(text(call("apps.syncthing.account", args)), R"({"ok":true})");
  // Request 0 was the attempt with the wrong key, so the accepted change is request 1.
  const ts::AppRequest patch = st_->Seen().at(1);
  EXPECT_EQ(patch.header.Get("X-API-Key"), "st-key-1");
  // The caller gave only a user and a password; the broker adds the address itself.
  EXPECT_EQ(patch.body, R"({"user":"ann","password":"Secret-pass-1","address":"0.0.0.0:8384"})");
  EXPECT_NE(readFile(path("db/apps/syncthing.json")).find("\"set_up\": true"), std::string::npos);

  ::unlink(config.c_str());
  // The linked file holds the right key, so the refusal can only come from config.xml being a
  // symbolic link. The unchanged request count shows that the key was not used.
  std::ofstream(path("elsewhere.xml")) << "<configuration><gui><apikey>st-key-1</apikey></gui></configuration>";
  ASSERT_EQ(::symlink(path("elsewhere.xml").c_str(), config.c_str()), 0);
  const size_t sent = st_->Seen().size();
  const std::string linked = text(call("apps.syncthing.account", args));
  EXPECT_EQ(linked.rfind(R"({"ok":false,"problem":"open config.xml: )", 0), 0u) << linked;
  EXPECT_EQ(st_->Seen().size(), sent);
  for (const char* secret : {"Secret-pass-1", "st-key-1"}) EXPECT_EQ(written().find(secret), std::string::npos);
}

TEST_F(AppsBroker, TrekFirstStartFileNeverOutlivesAFailedJob) {
  standins();
  ::unlink(path("units/zevra-trek.service").c_str());
  start("apps");
  // With TREK's unit deleted the install gets as far as asking for the first administrator's
  // account, and without one no job starts.
  EXPECT_EQ(text(call("apps.install", R"({"id":"trek"})")),
            R"({"ok":false,"problem":"type an email and a password for TREK's first administrator"})");
  json::Value started =
      call("apps.install", R"({"id":"trek","account":{"user":"ann@example.org","password":"Pass word 1"}})");
  ASSERT_TRUE(started.is_object()) << text(started);
  EXPECT_TRUE(started.at("ok").as_bool()) << text(started);
  // Without the master there is no install daemon: the job fails before
  // TREK could start, and takes the password's file with it.
  EXPECT_TRUE(ts::WaitFor([&] {
    json::Value c = call("apps.catalogue");
    return c.is_object() && c.as_object().contains("job") && c.at("job").at("state").as_string() != "running";
  }));
  // A mode of 0 from modeOf() means that the file is not there.
  EXPECT_EQ(modeOf(path("db/apps/trek.first.env")), 0u);
  EXPECT_EQ(written().find("Pass word 1"), std::string::npos);
}

}  // namespace
