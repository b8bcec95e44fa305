// The connections view from a stand-in network module's flows, with an
// owner table on disk, given names and blocks, and the naming of far ends.
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"
#include "internal/purpose/purpose.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace proto = broker::proto;

// Each flow has its own case: one of this machine with an address in the owner table, one with a
// name and a MAC in capitals, one with a kind but no name, and one with neither id nor MAC. The
// second also carries a state field that the view does not read.
constexpr const char* kFlows = R"({"flows":[)"
                               R"({"id":1,"dir":"self","proto":"tcp","far":"1.0.0.5","far_port":443,"down":10,"up":5,"counted":true},)"
                               R"({"id":2,"dir":"out","proto":"tcp","device":"192.168.1.20","mac":"AA:00:00:00:00:01",)"
                               R"("device_name":"tv","local_port":50000,"far":"192.0.2.9","far_port":443,)"
                               R"("name":"Media.Example.TEST","down":900,"up":20,"counted":true,"rate_down":1.5,)"
                               R"("start":1797249600,"state":"established"},)"
                               R"({"id":3,"dir":"out","proto":"udp","device":"192.168.1.21","mac":"aa:00:00:00:00:02",)"
                               R"("kind":"Phone","far":"192.0.2.10","far_port":53,"down":1,"up":1,"counted":false},)"
                               R"({"dir":"in","proto":"tcp","device":"192.168.1.22","far":"192.0.2.11","down":0,"up":0,)"
                               R"("counted":false}],)"
                               R"("counting":true,"starts":false,"names":"on","named":7,"at":1797249600})";

// Puts a small owner table on disk and has the broker report one block. SetUp does not start the
// server, because the tests need different configurations.
class ConnectionsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    std::filesystem::create_directories(dir_.File("owners"));
    const std::string table = "1.0.0.0\t1.0.0.255\t64501\tUS\tACME-NET Acme Networks\n";
    gzFile f = gzopen(dir_.File("owners/ip2asn.tsv.gz").c_str(), "wb");
    gzwrite(f, table.data(), static_cast<unsigned>(table.size()));
    gzclose(f);
    broker_->on("core.block.state", [](const proto::Request&) {
      proto::Response r;
      r.OK = true;
      // The block is spelled in small letters while the flow has capitals in both MAC and name, so
      // they match only if the view normalises both.
      r.Result = json::Raw(R"({"available":true,"blocked":[{"mac":"aa:00:00:00:00:01",)"
                           R"("key":"name:media.example.test","addrs":[],"at":"","by":"anna"}]})");
      return r;
    });
  }

  void TearDown() override {
    // Tests that never start the household tasks leave end_ empty. Where it is set, the tasks are
    // told to stop before the base fixture takes down what they use.
    if (end_) end_();
    NetTest::TearDown();
  }

  void withOwners() {
    beginNet([this](Config& c) { c.OwnersDir = dir_.File("owners"); });
    auto [life, end] = base::context::WithCancel(base::context::Background());
    end_ = end;
    server_->startHouseholdTasks(life);
    // A failed ASSERT in a helper returns from the helper alone, so the test itself would go on.
    ASSERT_NE(server_->owners(), nullptr);
  }

  json::Value connections() {
    Answer a = call("GET", "/api/connections", "", &ben_);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc();
  }

  Answer name(const std::string& body) { return call("POST", "/api/connections/name", body, &anna_); }

  base::context::CancelFunc end_;
};

std::string str(const json::Value& v, const char* k) {
  const json::Object& o = v.as_object();
  return o.contains(k) ? std::string(o.at(k).as_string()) : "<none>";
}

TEST_F(ConnectionsTest, FlowsWithNamesOwnersGuessesAndBlocks) {
  withOwners();
  answer("/flows", kFlows);
  ASSERT_TRUE(store_->RecordDevicesSeen(ctx(), {"aa:00:00:00:00:01"}, {}, {}, {{"aa:00:00:00:00:01", "Telly"}}).ok());
  own("aa:00:00:00:00:01", person("Maria"));

  json::Value d = connections();
  const json::Array& list = d.at("connections").as_array();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(str(list[0], "device_name"), "This zevra");
  // Computed through owners::Short so that the test checks the wiring and not how a name is
  // shortened.
  EXPECT_EQ(str(list[0], "owner"), owners::Short({64501, "ACME-NET Acme Networks", "US"}));
  EXPECT_EQ(list[0].at("asn").as_int64(), 64501);
  EXPECT_EQ(str(list[0], "country"), "US");
  EXPECT_EQ(str(list[0], "key"), "addr:1.0.0.5");
  // Classifies the same flow with the owner's name filled in. The view must therefore pass on the
  // table's full name and not its short form.
  const purpose::Guess acme = purpose::Classify({"", "ACME-NET Acme Networks", "tcp", 443, "self", 0});
  EXPECT_EQ(str(list[0], "service"), acme.Service);

  EXPECT_EQ(str(list[1], "device_name"), "Telly") << "the sighting's name wins over the module's";
  EXPECT_EQ(str(list[1], "person"), "Maria");
  EXPECT_EQ(str(list[1], "key"), "name:media.example.test");
  EXPECT_EQ(str(list[1], "owner"), "<none>");
  EXPECT_TRUE(list[1].at("blocked").as_bool());
  // The flow gives a download rate but no upload rate, and the missing one must stay missing
  // instead of turning into zero.
  EXPECT_EQ(list[1].at("rate_down").as_double(), 1.5);
  EXPECT_FALSE(list[1].as_object().contains("rate_up"));
  EXPECT_FALSE(list[1].as_object().contains("state"));

  EXPECT_EQ(str(list[2], "device_name"), "Phone");
  EXPECT_EQ(str(list[2], "key"), "addr:192.0.2.10");
  EXPECT_FALSE(list[2].as_object().contains("blocked"));
  // With no MAC, no name and no kind, the device's address is the last thing left to show.
  EXPECT_EQ(str(list[3], "device_name"), "192.168.1.22");
  EXPECT_FALSE(list[3].as_object().contains("id"));

  EXPECT_TRUE(d.at("can_block").as_bool());
  EXPECT_TRUE(d.at("counting").as_bool());
  EXPECT_EQ(d.at("named").as_int64(), 7);
  EXPECT_EQ(str(d, "names"), "on");
  // The table came from disk, so it has one range and no error, and fetched is absent because no
  // download has succeeded.
  EXPECT_EQ(*json::Marshal(d.at("owners")), R"({"on":true,"ranges":1,"problem":""})");
  EXPECT_EQ(d.at("groups").as_array().size(), purpose::Groups().size());
}

TEST_F(ConnectionsTest, AGivenNameReplacesTheGuessForEveryDevice) {
  beginNet();
  answer("/flows", kFlows);
  // The guess as it would be without a given name, kept to work out which group the renamed row
  // should have.
  const purpose::Guess before = purpose::Classify({"Media.Example.TEST", "", "tcp", 443, "out", 50000});
  ASSERT_EQ(name(R"({"key":"name:media.example.test","name":"Telly"})").body, "{\"ok\":true}\n");
  std::vector<store::AuditEntry> audit = auditOf("core.connections.name");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "name:media.example.test");
  EXPECT_EQ(audit[0].Detail, "Telly");

  json::Value d = connections();
  const json::Value& c = d.at("connections").as_array()[1];
  EXPECT_EQ(str(c, "given"), "Telly");
  EXPECT_EQ(str(c, "service"), "Telly");
  EXPECT_EQ(str(c, "doing"), "Telly");
  EXPECT_TRUE(c.at("known").as_bool());
  EXPECT_EQ(str(c, "basis"), "Called Telly here, by anna.");
  // Naming keeps a known group and moves just "unknown" to "browsing", so the expected value
  // depends on the earlier guess.
  EXPECT_EQ(str(c, "group"), before.Group == "unknown" ? "browsing" : before.Group);
  EXPECT_EQ(*json::Marshal(d.at("owners")), R"({"on":false})") << "no owner table";
  EXPECT_EQ(str(d.at("connections").as_array()[0], "owner"), "<none>");

  // A name of spaces is accepted and takes the given name away again, audited under its own
  // action.
  ASSERT_EQ(name(R"({"key":"name:media.example.test","name":"  "})").status, 200);
  EXPECT_EQ(auditOf("core.connections.unname").size(), 1u);
  EXPECT_EQ(auditOf("core.connections.unname")[0].Detail, "");
  EXPECT_EQ(str(connections().at("connections").as_array()[1], "given"), "<none>");

  // In order: a key with an unsupported prefix, a key that is too long, a name of 41 characters
  // where 40 is the limit, and a name on two lines. The raw string leaves \n to the JSON parser,
  // which turns it into a real line break.
  const std::string refused[] = {
      R"({"key":"site:media.example.test","name":"Telly"})",
      R"({"key":"name:)" + std::string(300, 'a') + R"(","name":"Telly"})",
      R"({"key":"name:a.test","name":")" + std::string(41, 'x') + R"("})",
      R"({"key":"name:a.test","name":"two\nlines"})",
  };
  for (const std::string& body : refused) {
    Answer a = name(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.code(), "bad_name") << body;
  }
  // An unknown field already fails in decoding, so the code is bad_request and not the store's
  // bad_name.
  EXPECT_EQ(name(R"({"key":"name:a.test","name":"ok","who":"x"})").code(), "bad_request");
}

// Covers both kinds of missing flows, one reported by the module and one from a failed call, then
// a good answer with no broker configured.
TEST_F(ConnectionsTest, AModuleThatDoesNotAnswerIsSaidSo) {
  beginNet([](Config& c) { c.Broker = nullptr; });
  answer("/flows", R"({"unavailable":"the connection table cannot be read","names":"on"})");
  EXPECT_EQ(call("GET", "/api/connections", "", &ben_).body,
            "{\"unavailable\":\"the connection table cannot be read\",\"names\":\"on\"}\n");
  // Here names is missing from the answer, unlike above, because the module gave nothing to take
  // it from.
  answer("/flows", "{}", 500);
  EXPECT_EQ(call("GET", "/api/connections", "", &ben_).body,
            "{\"unavailable\":\"The network module is not answering: module unavailable\"}\n");
  answer("/flows", kFlows);
  json::Value d = connections();
  EXPECT_FALSE(d.at("can_block").as_bool()) << "no broker, no blocks";
  EXPECT_EQ(d.at("connections").as_array().size(), 4u);
}

// A refresh that starts while one is still downloading returns at once,
// so the hourly tick never runs two downloads of the table.
TEST_F(ConnectionsTest, OneOwnerDownloadAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the response until the test sets release, which keeps the first download running for as
  // long as the test needs.
  testsupport::LoopbackWeb web([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(503);
  });
  // Removes the table written by SetUp, so the refresh has no copy on disk to start from.
  std::filesystem::remove(dir_.File("owners/ip2asn.tsv.gz"));
  beginNet([&](Config& c) {
    c.OwnersDir = dir_.File("owners");
    c.OwnersURL = web.URL("/owners");
  });
  auto [life, end] = base::context::WithCancel(base::context::Background());
  end_ = end;
  server_->startHouseholdTasks(life);
  // C++17 does not let a lambda capture a structured binding by name, hence the copy made with
  // life = life.
  std::thread first([&, life = life] { server_->refreshOwners(life); });
  // Once the request has arrived, the first refresh is known to hold the busy flag. Without this
  // wait the second call could get there first.
  ASSERT_TRUE(testsupport::WaitFor([&] { return web.Count() == 1; }));
  // Release is set only after this returns, so a second call that waited for the download would
  // hang the test instead of passing it.
  server_->refreshOwners(life);  // returns at once: the first still runs
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(web.Count(), 1u);
  // The first refresh logs its failure, and the second leaves before it reaches either log line.
  EXPECT_EQ(log_.Count("owners: "), 1);
  EXPECT_EQ(server_->owners()->Now().LastError, "HTTP 503");
}

}  // namespace
}  // namespace zevra::api
