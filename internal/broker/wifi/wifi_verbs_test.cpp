// The Wi-Fi family over a fake sysfs tree, with the recording stand-ins
// for systemctl, iw and rfkill, and the real commit manager on a fake
// clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/broker/wifi/wifi.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::wifi {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char kPhy0[] = R"(Wiphy phy0
	Band 1:
		Frequencies:
			* 2412 MHz [1] (22.0 dBm)
			* 2437 MHz [6] (22.0 dBm)
	Supported interface modes:
		 * managed
		 * AP
)";

// Names no interface on purpose: the family has to fill in the port it finds.
const char kSettings[] = R"({"ssid":"Home","passphrase":"correct horse","band":"2.4","channel":6,"country":"GB"})";

std::string commitArgs(const std::string& model) { return R"({"model":)" + model + "}"; }

class WiFiTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string bin = testsupport::SourceDir() + "/tests/fixtures/bin/";
    ::setenv("ZEVRA_STANDIN_LOG", tmp_.File("standin.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", tmp_.File("answers").c_str(), 1);
    cfg_.ConfPath = tmp_.File("etc/hostapd/hostapd.conf");
    cfg_.StateDir = tmp_.File("db/wifi");
    cfg_.Systemctl = bin + "systemctl";
    cfg_.Iw = bin + "iw";
    cfg_.Rfkill = bin + "rfkill";
    cfg_.SysRoot = tmp_.File("sys");
    cfg_.BootConfig = tmp_.File("boot/config.txt");
    cfg_.InterfacesDir = tmp_.File("etc/network/interfaces.d");
    cfg_.Now = &clock_;
    // Not zero, because zero stands for the default of 3 s. One millisecond comes out as "sleep 0"
    // in whole seconds.
    cfg_.Settle = base::time::kMillisecond;  // "sleep 0"
    cfg_.Logger = base::log::Logger::Discard();
    testsupport::Sh("mkdir -p '" + tmp_.File("sys/class/net") + "' '" + tmp_.File("etc/hostapd") + "' '" +
                    cfg_.InterfacesDir + "'");
    // Each table line has four fields split by tabs: program, arguments to match, exit status and
    // output. Line breaks and tabs within the output are therefore written as backslash sequences.
    Answer("iw\tdev\t0\tphy#0\\n\\tInterface wlan0\\n\\t\\ttype AP");
    Answer("iw\tphy\t0\t" + escaped(kPhy0));
    Answer("systemctl\tis-active\t0\tactive");
  }
  void TearDown() override {
    ::unsetenv("ZEVRA_STANDIN_LOG");
    ::unsetenv("ZEVRA_STANDIN_TABLE");
  }

  // A real line break would end the table entry and a real tab would start a new field, so both
  // are spelled out. "a", a tab and "b" become the four characters a\tb.
  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    return out;
  }
  // Earlier answers win, so a case puts its own before the fixture's.
  void Answer(const std::string& line, bool first = false) {
    // The old table is read in full before the stream below opens the file, since opening it for
    // writing empties it.
    std::string old = base::fs::ReadFile(tmp_.File("answers")).value_or("");
    std::ofstream(tmp_.File("answers")) << (first ? line + "\n" + old : old + line + "\n");
  }
  // Gives the port a phy80211 link, as a real wireless interface has in sysfs. The link is
  // relative to sys/class/net/wlan0: three steps up is sys, and from there devices/ieee80211/phy0.
  void Radio(const std::string& port = "wlan0") {
    testsupport::Sh("mkdir -p '" + tmp_.File("sys/devices/ieee80211/phy0") + "' '" +
                    tmp_.File("sys/class/net/" + port) + "' && ln -s ../../../devices/ieee80211/phy0 '" +
                    tmp_.File("sys/class/net/" + port + "/phy80211") + "'");
  }
  // Makes one wlan rfkill device; "1" means blocked. The soft block can be lifted by a program,
  // the hard one is a physical switch.
  void Rfkill(const std::string& soft, const std::string& hard) {
    const std::string d = tmp_.File("sys/class/rfkill/rfkill0");
    testsupport::Sh("mkdir -p '" + d + "'");
    std::ofstream(d + "/type") << "wlan\n";
    std::ofstream(d + "/soft") << soft << "\n";
    std::ofstream(d + "/hard") << hard << "\n";
  }
  // The whole log since the case began, one call per line in the order made. It isn't cleared
  // between calls of a verb.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(tmp_.File("standin.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Called by each case after its changes to cfg_. A failed ASSERT leaves only this helper and not
  // the case, and mgr_ then stays null.
  void Register() {
    errors::Result<std::shared_ptr<commit::CommitManager>> m = RegisterWiFiVerbs(reg_, cfg_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
  }
  errors::Result<json::Value> Call(const std::string& verb, const std::string& args) {
    return testsupport::CallVerb(reg_, verb, args);
  }
  // A failure is recorded but does not stop the case; the caller then gets an empty object.
  json::Object State() {
    errors::Result<json::Value> v = Call("wifi.state", "");
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && v->is_object() ? v->as_object() : json::Object();
  }

  // Members are destroyed in reverse order, so the manager and the registry go first, while the
  // clock and the directory they use still exist.
  testsupport::TempDir tmp_{"zevra-wifi"};
  base::time::FakeClock clock_;
  WiFiConfig cfg_;
  server::Registry reg_;
  std::shared_ptr<commit::CommitManager> mgr_;
};

TEST_F(WiFiTest, StateWithoutARadio) {
  Register();
  struct Case {
    std::string boot;  // the boot configuration; empty: none
    std::string problem;
  };
  // The second case has the setting behind a "#", so it must not count; the third has it indented
  // under a section, and it must.
  for (const Case& c : std::vector<Case>{
           {"", "This machine has no Wi-Fi radio."},
           {"# dtoverlay=disable-wifi\n", "This machine has no Wi-Fi radio."},
           {"[all]\n  dtoverlay=disable-wifi\n",
            "The radio is switched off in " + cfg_.BootConfig + " (dtoverlay=disable-wifi): take that line out and restart."},
       }) {
    SCOPED_TRACE(c.boot);
    ::unlink(cfg_.BootConfig.c_str());
    if (!c.boot.empty()) {
      testsupport::Sh("mkdir -p '" + tmp_.File("boot") + "'");
      std::ofstream(cfg_.BootConfig) << c.boot;
    }
    json::Object st = State();
    EXPECT_EQ(st.at("iface"), json::Value(""));
    EXPECT_TRUE(st.at("radio").is_null());
    EXPECT_TRUE(st.at("channels").as_object().empty());
    EXPECT_TRUE(st.at("settings").is_null());
    EXPECT_TRUE(st.at("stations").as_array().empty());
    EXPECT_EQ(st.count("hand_written"), 0u) << "no file: left out";
    // The stand-in says every unit is active, NetworkManager too.
    const json::Array& problems = st.at("problems").as_array();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], json::Value(c.problem));
    EXPECT_THAT(std::string(problems[1].as_string()), HasSubstr("NetworkManager is running"));
  }
  // The verb takes no arguments, and an unknown one is refused instead of ignored.
  EXPECT_FALSE(Call("wifi.state", R"({"x":1})").ok());
}

// This build machine's own /sys: it has no radio, and "wifi.state" says so.
TEST_F(WiFiTest, StateOnThisMachine) {
  cfg_.SysRoot = "/sys";
  cfg_.BootConfig = tmp_.File("none");
  // On a machine that does have a radio the expectations below would be wrong, so the case is
  // skipped there.
  if (WiFiConfig(cfg_).radioPort().first != "") GTEST_SKIP() << "this machine has a Wi-Fi radio";
  // Exit status 3 is how systemctl reports an inactive unit. Placed in front of the fixture's
  // "active", it removes the NetworkManager problem and makes "running" false.
  Answer("systemctl\tis-active\t3\tinactive", true);
  Register();
  json::Object st = State();
  EXPECT_TRUE(st.at("radio").is_null());
  EXPECT_TRUE(st.at("stations").as_array().empty());
  EXPECT_TRUE(st.at("channels").as_object().empty());
  EXPECT_THAT(st.at("problems").as_array(), ElementsAre(json::Value("This machine has no Wi-Fi radio.")));
  EXPECT_EQ(st.at("running"), json::Value(false));
}

TEST_F(WiFiTest, StateWithARadio) {
  Radio();
  // Only the hard switch is set, so the problem reported must be the one about a switch on the
  // machine.
  Rfkill("0", "1");
  // Must come before the fixture's plain "dev" answer, which would otherwise be given for "dev
  // wlan0" too.
  Answer("iw\tdev wlan0\t0\tStation 02:00:00:aa:bb:cc (on wlan0)\\n\\tconnected time:\\t60 seconds", true);
  // The file has to exist for hand_written to be in the answer at all; without one it is left out.
  std::ofstream(cfg_.ConfPath) << "";
  Register();
  json::Object st = State();
  EXPECT_EQ(st.at("iface"), json::Value("wlan0"));
  EXPECT_EQ(st.at("radio").as_object().at("phy"), json::Value("phy0"));
  // The two frequencies in kPhy0, 2412 MHz and 2437 MHz, are marked [1] and [6].
  EXPECT_EQ(st.at("channels").as_object().at("2.4"), json::Value(json::Array{1, 6}));
  EXPECT_EQ(st.at("hand_written"), json::Value(true)) << "an empty file is not ours";
  EXPECT_THAT(st.at("problems").as_array(),
              Contains(json::Value("The radio is switched off by a switch on the machine.")));
  EXPECT_EQ(st.at("running"), json::Value(true));
  ASSERT_EQ(st.at("stations").as_array().size(), 1u);

  // A radio whose information cannot be read: the fallback channels.
  Answer("iw\tphy\t1\tcommand failed", true);
  // The same registration is asked again, which shows that the radio is read at each call. Having
  // a radio that can't be read differs from having none: there the channels are empty.
  st = State();
  EXPECT_TRUE(st.at("radio").is_null());
  EXPECT_FALSE(st.at("channels").as_object().at("2.4").as_array().empty());
}

// Follows one change from start to end: the preparation, the install with a token, a second commit
// refused meanwhile, and the old file back once the window has passed.
TEST_F(WiFiTest, CommitPreparesInstallsAndIsUndoneAfterTheWindow) {
  Radio();
  // Soft-blocked, so that the preparation has a block to lift and "rfkill unblock" shows up in the
  // log.
  Rfkill("1", "0");
  std::ofstream(cfg_.ConfPath) << "interface=wlan0\nssid=old\n";
  ::chmod(cfg_.ConfPath.c_str(), 0644);
  Register();

  errors::Result<json::Value> r = Call("wifi.conf.commit", commitArgs(kSettings));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->as_object().contains("token"));
  const std::string installed = base::fs::ReadFile(cfg_.ConfPath).value_or("");
  // The settings sent name no interface, so this line comes from the port the family found.
  EXPECT_THAT(installed, HasSubstr("interface=wlan0\n"));
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.ConfPath.c_str(), &st), 0);
  // The old file was 0644, so this shows that the new one does not take over a mode that lets
  // others read it.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the passphrase is in it";

  std::vector<std::string> calls = Calls();
  // Gives the position of the first such call, or calls.size() when it was never made.
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  ASSERT_LT(at("systemctl unmask hostapd"), at("systemctl enable hostapd"));
  ASSERT_LT(at("systemctl enable hostapd"), at("rfkill unblock wlan"));
  ASSERT_LT(at("rfkill unblock wlan"), at("systemctl restart hostapd"));
  ASSERT_LT(at("systemctl restart hostapd"), at("systemctl is-active --quiet hostapd"));
  // Closes the chain: each position is below the next and the last is below the size, so not one
  // of the five calls is missing.
  EXPECT_LT(at("systemctl is-active --quiet hostapd"), static_cast<long>(calls.size()));
  EXPECT_THAT(calls, Contains("iw dev"));
  EXPECT_EQ(cfg_.verifyText().rfind("sleep 0; '", 0), 0u);

  errors::Result<json::Value> again = Call("wifi.conf.commit", commitArgs(kSettings));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "EFAILED: a Wi-Fi change is waiting to be kept or undone");

  // Moves only the fake clock, far enough for the unconfirmed change to expire.
  clock_.Advance(61 * base::time::kSecond);
  const std::string old = "interface=wlan0\nssid=old\n";
  // Polled, because the undo need not be finished at the moment Advance returns.
  EXPECT_TRUE(testsupport::WaitFor([&] { return base::fs::ReadFile(cfg_.ConfPath).value_or("") == old; }));
  EXPECT_FALSE(mgr_->Pending());
}

TEST_F(WiFiTest, CommitRefusals) {
  Radio();
  Register();
  struct Case {
    std::string model;
    std::string want;
  };
  // A port that doesn't exist, an empty name, and a model that is a text instead of an object.
  for (const Case& c : std::vector<Case>{
           {R"({"iface":"wlan1","ssid":"Home","passphrase":"correct horse","band":"2.4","country":"GB"})",
            "EBADARGS: this machine has no Wi-Fi port called wlan1"},
           {R"({"ssid":"","passphrase":"correct horse","band":"2.4","country":"GB"})", "EBADARGS: give the network a name"},
           {R"("not settings")", "EBADARGS: the Wi-Fi's settings could not be read: "},
       }) {
    SCOPED_TRACE(c.model);
    errors::Result<json::Value> r = Call("wifi.conf.commit", commitArgs(c.model));
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the last message goes on with the parser's own words.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  // Unmasking is the first step of the preparation, so its absence shows that the preparation
  // never began.
  EXPECT_THAT(Calls(), Not(Contains("systemctl unmask hostapd"))) << "refused before anything is touched";
}

// Without a radio there is no port to name, whichever the settings name.
TEST_F(WiFiTest, CommitWithoutARadio) {
  // Radio() is not called, so the fake sysfs has no port with a phy.
  Register();
  for (const std::string& model :
       {std::string(R"({"ssid":"Home","passphrase":"correct horse","band":"2.4","country":"GB"})"),
        std::string(R"({"iface":"wlan0","ssid":"Home","passphrase":"correct horse","band":"2.4","country":"GB"})")}) {
    SCOPED_TRACE(model);
    errors::Result<json::Value> r = Call("wifi.conf.commit", commitArgs(model));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "EBADARGS: this machine has no Wi-Fi radio");
  }
}

TEST_F(WiFiTest, PrepareFailuresSayWhichStep) {
  Radio();
  Register();
  struct Case {
    std::string answer;
    std::string want;
  };
  // One case for each step. The enable step is reached only if unmasking succeeds, so the first
  // case's answer must be gone before the second runs.
  for (const Case& c : std::vector<Case>{
           {"systemctl\tunmask\t1\tUnit hostapd is locked", "hostapd could not be unmasked: Unit hostapd is locked"},
           {"systemctl\tenable\t1\tno such unit", "hostapd could not be enabled: no such unit"},
       }) {
    SCOPED_TRACE(c.answer);
    Answer(c.answer, true);
    errors::Result<json::Value> r = Call("wifi.conf.commit", commitArgs(kSettings));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // Drops the table's first line, which is the answer this case put in front, and leaves the
    // fixture's own answers as they were.
    std::string table = base::fs::ReadFile(tmp_.File("answers")).value_or("");
    std::ofstream(tmp_.File("answers")) << table.substr(table.find('\n') + 1);
  }
}

// The Wi-Fi port is the LAN: its stanza becomes static first, and that
// stays when the commit itself is refused afterwards.
TEST_F(WiFiTest, TheLANPortGetsItsAddressAndKeepsIt) {
  Radio();
  std::vector<std::string> set;
  cfg_.Lan = [] { return std::make_pair(std::string("wlan0"), std::string("192.168.50.1")); };
  // Stands in for the interfaces family: the port is reported as "dhcp", so it needs a fixed
  // address, and each request to set one is recorded.
  cfg_.Ifaces = WiFiIfaces{
      .Method = [](const std::string&) { return std::string("dhcp"); },
      .SetStatic = [&](const std::string& port, const std::string& addr, const std::string& actor,
                       const std::string& note) {
        set.push_back(port + " " + addr + " " + actor + " " + note);
        return errors::Error();
      }};
  Register();
  // The body sent is not what the settings render to, so the commit is refused after the
  // preparation has already run.
  errors::Result<json::Value> r =
      Call("wifi.conf.commit", R"({"body":"interface=wlan0\n","model":)" + std::string(kSettings) + "}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The refusal arrives as an answer with ok false, not as an error, which is why r.ok() holds
  // just above.
  EXPECT_EQ(r->as_object().at("ok"), json::Value(false)) << "the body is not what the model renders";
  // Exactly one request, with the address from Lan. No second one follows to take it back after
  // the refusal.
  EXPECT_THAT(set, ElementsAre("wlan0 192.168.50.1 zevra the Wi-Fi port, with the home network's address"));
  EXPECT_THAT(Calls(), Contains("systemctl enable hostapd"));
  EXPECT_FALSE(mgr_->Pending());
  EXPECT_THAT(Call("wifi.state", "")->as_object().at("lan"), json::Value(true));

  set.clear();
  // A second file that sets up the same port would compete with the static stanza, so the commit
  // must stop and name that file.
  std::ofstream(cfg_.InterfacesDir + "/wlan") << "allow-hotplug wlan0\niface wlan0 inet dhcp\n";
  r = Call("wifi.conf.commit", commitArgs(kSettings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), cfg_.InterfacesDir +
                                     "/wlan sets wlan0 up as well; take its lines for wlan0 out, and the zevra writes them");
  // The other file is noticed before SetStatic is called, so this refusal changes no address.
  EXPECT_THAT(set, IsEmpty());
}

}  // namespace
}  // namespace zevra::broker::wifi
