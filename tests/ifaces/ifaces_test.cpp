// zevra-brokerd's interface, pause, block, uplink and reboot verbs in a
// machine of the test's own: the broker runs in development mode inside the
// test's network namespace, nft for real, and ifup, ifdown and systemd-run
// recording stand-ins, ifup and ifdown on a path holding a blank and a
// single quote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }

// The rollback test compares the file with this text byte for byte, so the comment line at the top
// must survive as well as the stanza.
constexpr const char* kInterfaces =
    "# the administrator's own words\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "    address 192.168.1.2\n"
    "    netmask 255.255.255.0\n";

class IfacesE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    ASSERT_TRUE(tree_.AddPort("wan0", "192.0.2.2/24"));
    bin_ = tree_.Path("stand ins/it's");
    // bin_ holds a single quote, which would end a single-quoted word, so it stands in double
    // quotes here.
    testsupport::Sh("mkdir -p \"" + bin_ + "\" '" + tree_.Etc("network") + "'");
    for (const char* tool : {"ifup", "ifdown"}) {
      ASSERT_EQ(::symlink((tree_.StandinDir() + "/" + tool).c_str(), (bin_ + "/" + tool).c_str()), 0);
    }
    ASSERT_TRUE(base::fs::WriteFile(tree_.Etc("network/interfaces"), kInterfaces, 0644).ok());
    // The tool paths go in without quoting, so each value has to be read to the end of its line,
    // blank and quote included.
    const std::string conf = tree_.BrokerConf("lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n"
                                              "ifup_path = " + bin_ + "/ifup\n"
                                              "ifdown_path = " + bin_ + "/ifdown\n");
    broker_ = tree_.StartBroker(conf, {"0:core", "root:net"});
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << read(tree_.BrokerLog());
  }
  // Runs after a skipped SetUp too, when broker_ is still null. Waiting for the broker to end
  // keeps it from outliving the tree it works in.
  void TearDown() override {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait();
    }
  }
  // Gives the result as JSON text, or the error's message if the call failed, so one string
  // comparison serves for both. args is passed on as raw JSON.
  std::string Answer(const std::string& verb, const std::string& args) {
    broker::Client client(tree_.BrokerSocket(), 20 * base::time::kSecond);
    broker::proto::Actor actor;
    actor.User = "e2e";
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, actor);
    return err.ok() ? json::Marshal(out).value_or("") : err.message();
  }
  std::string Calls() { return read(tree_.StandinLog()); }
  // Asks nft itself, so the checks see what was really loaded and not what the broker reports.
  std::string Live() {
    std::string out;
    tree_.NftCmd("list ruleset", &out);
    return out;
  }

  testsupport::NetTree tree_{"zif"};
  std::string bin_;
  std::unique_ptr<testsupport::Child> broker_;
};

TEST_F(IfacesE2E, UplinkAndReboot) {
  // The call names no interface; wan0 comes from wan_iface in the configuration.
  EXPECT_EQ(Answer("core.uplink.restart", "{}"), R"({"iface":"wan0","ok":true})");
  // One string over both lines checks the order too: down first, then up.
  EXPECT_THAT(Calls(), HasSubstr("ifdown wan0\nifup wan0\n"));
  EXPECT_EQ(Answer("core.system.reboot", "{}"), R"({"in_seconds":5,"ok":true})");
  EXPECT_THAT(Calls(), HasSubstr("systemd-run --on-active=5 --collect --quiet --description=zevra: restart the machine "
                                 "systemctl reboot\n"));
  EXPECT_THAT(Answer("core.system.reboot", R"({"a":1})"), HasSubstr("takes no arguments"));
}

TEST_F(IfacesE2E, PausesAndBlocksReachTheRuleset) {
  EXPECT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:01"})"), HasSubstr(R"("ok":true)"));
  // The name carries the MAC address without its colons: 02:00:00:00:00:01 becomes 020000000001.
  EXPECT_THAT(Live(), HasSubstr("auto_pause_020000000001"));
  EXPECT_THAT(Answer("core.block.set", R"({"mac":"02:00:00:00:00:01","key":"addr:192.0.2.9","addr":"192.0.2.9"})"),
              HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Live(), HasSubstr("auto_blk_020000000001"));
  EXPECT_THAT(Answer("core.pause.clear", R"({"mac":"02:00:00:00:00:01"})"), HasSubstr(R"("was_paused":true)"));
  EXPECT_THAT(Live(), Not(HasSubstr("auto_pause_020000000001")));

  // Both state files now hold JSON that breaks off. A set and a clear must each refuse: starting
  // again from an empty list would lose the entries the file held.
  for (const char* file : {"paused.json", "blocked.json"}) {
    const std::string path = tree_.Db(std::string("zevra/fw_state_dir/") + file);
    ASSERT_TRUE(base::fs::WriteFile(path, "[{", 0640).ok()) << path;
  }
  EXPECT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:02"})"), HasSubstr("cannot be read"));
  EXPECT_THAT(Answer("core.block.clear", R"({"mac":"02:00:00:00:00:01","key":"addr:192.0.2.9"})"),
              HasSubstr("cannot be read"));
  // The refused calls must leave the broken files as they were, for someone to look at.
  EXPECT_EQ(read(tree_.Db("zevra/fw_state_dir/paused.json")), "[{");
  EXPECT_EQ(read(tree_.Db("zevra/fw_state_dir/blocked.json")), "[{");
}

TEST_F(IfacesE2E, AnInterfaceCommitAndItsRollback) {
  const std::string eth0 =
      R"({"name":"eth0","auto":true,"family":"inet","method":"static","address":"10.0.0.2","netmask":"255.255.255.0"})";
  // The stanza is for eth0 but the restart is asked for eth1, so the commit is refused before the
  // file changes.
  EXPECT_THAT(Answer("net.iface.commit", R"({"iface":"eth1","window_sec":15,"interface":)" + eth0 + "}"),
              HasSubstr("the interface to restart is not the one being changed"));
  EXPECT_THAT(Answer("net.iface.commit", R"({"iface":"eth0","window_sec":15,"interface":)" + eth0 + "}"),
              HasSubstr(R"("token")"));
  EXPECT_THAT(read(tree_.Etc("network/interfaces")), HasSubstr("address 10.0.0.2"));
  EXPECT_THAT(Calls(), HasSubstr("ifdown eth0\nifup eth0\n"));
  // Asked for by hand, well inside the 15 second window of the commit.
  EXPECT_THAT(Answer("net.iface.rollback", R"({"reason":"testing"})"), HasSubstr("ok"));
  EXPECT_EQ(read(tree_.Etc("network/interfaces")), kInterfaces);
  // The log holds every call since the start, so the pair standing there twice shows that the
  // rollback restarted eth0 once more.
  EXPECT_THAT(Calls(), HasSubstr("ifdown eth0\nifup eth0\nifdown eth0\nifup eth0\n"));
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerAudit(), "interfaces.rollback", testsupport::Match::kSubstring)
                  .found)
      << read(tree_.BrokerAudit());
}

// Interfaces files the administrator may leave: the broker reads a line
// that goes on in a blank one as ifup does, and an edit after a last line
// that goes on leaves that line as ifup read it, with the new stanza read
// as written (ifquery, which reads a file and changes nothing, says so).
TEST_F(IfacesE2E, FilesWithLinesThatGoOn) {
  const std::string file = tree_.Etc("network/interfaces");
  // A backslash, a newline and an empty line: the first line goes on into a blank one, which
  // leaves no stanza at all. The list is then null, yet the file counts as configured.
  ASSERT_TRUE(base::fs::WriteFile(file, "\\\n\n", 0644).ok());
  EXPECT_EQ(Answer("net.iface.list", "{}"), R"({"interfaces":null,"configured":true})");

  const std::string going_on = "auto eth0\niface eth0 inet static\n  address 10.0.0.1/24\n  mtu 1400 \\\n";
  ASSERT_TRUE(base::fs::WriteFile(file, going_on, 0644).ok());
  const std::string eth1 = R"({"name":"eth1","auto":true,"family":"inet","method":"dhcp"})";
  EXPECT_THAT(Answer("net.iface.commit", R"({"iface":"eth1","window_sec":15,"interface":)" + eth1 + "}"),
              HasSubstr(R"("token")"));
  // The empty line before the new stanza is what the trailing backslash takes up. Without it "auto
  // eth1" would become part of the mtu line and eth1 would have no auto line.
  EXPECT_EQ(read(file), going_on + "\nauto eth1\niface eth1 inet dhcp\n");
  // Only the reading by ifquery is skipped here; the broker's own checks above have already run.
  if (::access("/usr/sbin/ifquery", X_OK) != 0) GTEST_SKIP() << "needs ifquery (package ifupdown)";
  std::string out;
  ASSERT_EQ(testsupport::Sh("/usr/sbin/ifquery -i " + testsupport::ShellQuote(file) + " eth0", &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("mtu: 1400\n"));
  ASSERT_EQ(testsupport::Sh("/usr/sbin/ifquery -i " + testsupport::ShellQuote(file) + " -l", &out), 0) << out;
  // eth1 in this list shows that its auto line was read as a line of its own; lo is listed though
  // the file does not name it.
  EXPECT_EQ(out, "lo\neth0\neth1\n");
}

}  // namespace
