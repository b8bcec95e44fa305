#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ApiTest, ChangesCardShowsTheNewestThreeInWords) {
  start();
  const Context ctx = base::context::Background();
  EXPECT_EQ(server_->changesCard(ctx).List->Empty, "Nothing recorded yet.");
  struct {
    std::string actor, action, target, result, detail;
  } written[] = {
      {"ann", "core.user.create", "bob", "ok", ""},
      {"zevra", "core.broker.ping", "core.broker.ping", "ok", ""},
      {"ann", "core.session.login", "", "denied", "bad password"},
      {"eve", "core.thing.made", "x", "error", "broke"},
  };
  for (const auto& w : written) {
    store::AuditEntry e;
    e.TS = base::time::Unix(1'800'000'000, 0);
    e.Actor = w.actor;
    e.Action = w.action;
    e.Target = w.target;
    e.Result = w.result;
    e.Detail = w.detail;
    server_->audit(ctx, e);
  }
  EXPECT_EQ(base::json::Marshal(server_->changesCard(ctx)).value(),
            "{\"type\":\"list\",\"level\":\"good\",\"list\":{\"rows\":["
            "{\"name\":\"core.thing.made · x\",\"detail\":\"eve · broke\",\"when\":\"2027-01-15T08:00:00Z\","
            "\"cols\":[{\"text\":\"error\",\"class\":\"bad\"}]},"
            "{\"name\":\"Signed in\",\"detail\":\"ann · bad password\",\"when\":\"2027-01-15T08:00:00Z\","
            "\"cols\":[{\"text\":\"denied\",\"class\":\"bad\"}]},"
            "{\"name\":\"Broker reached\",\"detail\":\"zevra\",\"when\":\"2027-01-15T08:00:00Z\"}]}}");
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_EQ(server_->changesCard(ctx).List->Empty, "The trail could not be read.");
}

std::vector<std::string> keysOf(const std::vector<homeEntry>& list) {
  std::vector<std::string> out;
  for (const homeEntry& e : list) out.push_back(e.Key);
  return out;
}

// Which cards the catalogue lists: a card hangs on the module its When
// names only when that module is listed, and on its App only when the
// module reports the app installed.
TEST_F(ApiTest, HomeCatalogueFollowsWhenAndAppInTheHomesOrder) {
  moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network."}],"cards":[
      {"id":"zeta","type":"number","title":"Zeta","every":5,"perm":"net.access"},
      {"id":"vpnish","type":"number","title":"Needs vpn","every":5,"when":"vpn","perm":"net.access"},
      {"id":"ghostly","type":"number","title":"Needs ghost","every":5,"when":"ghost","perm":"net.access"},
      {"id":"plex","type":"number","title":"Plex","every":5,"app":"plex","perm":"net.access"},
      {"id":"films","type":"number","title":"Films","every":5,"app":"films","perm":"net.access"},
      {"id":"traffic","type":"chart","title":"Traffic","every":5,"perm":"net.access"}])");
  moduleManifest("vpn");
  moduleManifest("router");
  start();
  modreg::State net;
  net.ID = "net";
  net.Enabled = true;
  net.Apps = {"films"};
  modreg::State vpn;
  vpn.ID = "vpn";
  modreg::State router;
  router.ID = "router";
  router.Enabled = true;
  registry_->SetStates({net, vpn, router});
  EXPECT_THAT(keysOf(server_->homeCatalog()),
              ElementsAre("core/health", "net/traffic", "core/activity", "core/clients", "core/busiest",
                          "core/changes", "net/zeta", "net/ghostly", "net/films"));
  router.Enabled = false;
  net.Enabled = false;
  registry_->SetStates({net, vpn, router});
  EXPECT_THAT(keysOf(server_->homeCatalog()), ElementsAre("core/health", "core/activity", "core/changes"));
  EXPECT_THAT(base::json::Marshal(server_->homeCatalog()[0]).value(),
              HasSubstr("{\"key\":\"core/health\",\"module\":\"core\",\"id\":\"health\",\"type\":\"list\","));
}

// A module program answering /cards and /clients from what the test sets,
// counting its reads, and able to hold a read back until released.
class cardsModule {
 public:
  explicit cardsModule(const std::string& socket)
      : module_(socket, [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  void set(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = {status, body};
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Reads of a path with its query.
  int reads(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_[uri];
  }
  void stop() {
    release();
    module_.stop();
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string path = r.url.path;
    ++reads_[r.url.RequestURI()];
    // The answer as it stood when the read came, however long it is held.
    auto it = answers_.find(path);
    int status = it == answers_.end() ? 404 : it->second.first;
    std::string body = it == answers_.end() ? "{}" : it->second.second;
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_; });
    lock.unlock();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> reads_;
  standin::Module module_;
};

std::string numberCard(int v) {
  return R"({"type":"number","level":"good","number":{"value":)" + std::to_string(v) + "}}";
}

const char* kNetCards = R"(,"permissions":[{"name":"net.access","summary":"See the network."}],"cards":[
    {"id":"traffic","type":"number","title":"Traffic","every":2,"perm":"net.access"},
    {"id":"history","type":"chart","title":"History","every":2,"perm":"net.access"}])";

const char* kTwoClients =
    R"({"clients":[{"mac":"AA:00:00:00:00:01","name":"tv","bytes_in":10,"bytes_out":5},)"
    R"({"mac":"aa:00:00:00:00:02","name":"pad"}],"unavailable":""})";

const char* kTraffic = "/cards?ids=traffic";

// The Home's answer as the generic encoder writes its members: the answer
// must be exactly that, member for member and byte for byte.
struct genericHome {
  std::vector<base::json::Raw> catalog;
  std::map<std::string, base::json::Raw> cards;
  std::vector<std::string> channels;
  void JsonFields(base::json::Fields& f) {
    f("catalog", catalog);
    f("cards", cards);
    f("channels", channels);
  }
};
std::string generically(const std::string& body) {
  genericHome h;
  if (Error err = base::json::Unmarshal(body, h); !err.ok()) return err.message();
  return base::json::Marshal(h).value() + "\n";
}

class HomeTest : public ApiTest {
 protected:
  void startHome() {
    start(false, [this](Config& c) { c.Clock = &clock_; });
    registry_->Recheck();
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    stopHome_ = cancel;
    publisher_ = std::thread([this, ctx = ctx] { server_->PublishHome(ctx); });
    ASSERT_TRUE(clock_.BlockUntil(1));
  }
  void TearDown() override {
    if (publisher_.joinable()) {
      stopHome_();
      publisher_.join();
    }
    ApiTest::TearDown();
  }
  // One tick of the publisher.
  void tick() { clock_.Advance(250 * base::time::kMillisecond); }
  std::shared_ptr<events::Sub> listen(const std::string& perm) {
    auto sub = hub_.Subscribe({"home.cards." + perm});
    EXPECT_TRUE(sub.ok());
    return sub.ok() ? *sub : nullptr;
  }
  // The next card of key pushed on sub, as JSON; "" when none came.
  // Cards of other keys that come first are kept for their own turn.
  std::string next(events::Sub& sub, const std::string& key) {
    for (;;) {
      std::vector<std::string>& queued = early_[&sub][key];
      if (!queued.empty()) {
        std::string got = queued.front();
        queued.erase(queued.begin());
        return got;
      }
      auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
      std::optional<events::EventPtr> ev = sub.Events().Recv(ctx);
      cancel();
      if (!ev.has_value()) return "";
      EXPECT_EQ((*ev)->Type, "cards");
      auto doc = base::json::Parse((*ev)->Data.text());
      if (!doc.ok()) return "";
      for (const auto& kv : doc->at("cards").as_object()) {
        early_[&sub][std::string(kv.key())].push_back(base::json::Marshal(kv.value()).value());
      }
    }
  }
  bool idle() {
    homeState& st = server_->home();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.inflight.empty();
  }
  bool cached(const std::string& key) {
    homeState& st = server_->home();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.last.count(key) > 0;
  }

  base::time::FakeClock clock_;
  std::map<events::Sub*, std::map<std::string, std::vector<std::string>>> early_;
  base::context::CancelFunc stopHome_;
  std::thread publisher_;
};

TEST_F(HomeTest, CardsAreFetchedOnlyWhileHeardAndPushedOnlyWhenTheyChange) {
  moduleManifest("net", kNetCards);
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(1) + "}}");
  net.set("/clients", 200, kTwoClients);
  startHome();

  // Only the trail's card is heard: the network module is never asked.
  auto audit = listen("core.audit.read");
  tick();
  EXPECT_THAT(next(*audit, "core/changes"), HasSubstr("\"Nothing recorded yet.\""));
  EXPECT_EQ(net.reads(kTraffic), 0);
  EXPECT_EQ(net.reads("/clients"), 0);

  auto cards = listen("net.access");
  tick();
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(1));
  EXPECT_EQ(net.reads(kTraffic), 1);
  // Its period has not passed: a tick fetches nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  tick();
  // Refetched after its period with the same bytes: not pushed again, so
  // the next push is the changed card.
  clock_.Advance(2 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.reads(kTraffic) == 2 && idle(); }));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(2) + "}}");
  clock_.Advance(2 * base::time::kSecond);
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(2));
  EXPECT_EQ(net.reads(kTraffic), 3);

  // Once nobody listens, the next pass forgets the cards and asks nothing.
  cards->Close();
  cards.reset();
  server_->nudgeHome({"net/traffic"});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    homeState& st = server_->home();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.last.count("net/traffic") == 0;
  }));
  EXPECT_EQ(net.reads(kTraffic), 3);
}

// A card that stops answering keeps its look for one failure, then turns
// bad, then is not pushed again while it stays so; a chart that never
// answered is never pushed.
TEST_F(HomeTest, NotReportingSequenceForTheDeviceCardsAndAModuleCard) {
  moduleManifest("net", kNetCards);
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(7) + R"(,"history":{"type":"list"}}})");
  net.set("/clients", 200, kTwoClients);
  startHome();
  auto cards = listen("net.access");
  tick();
  std::string good = next(*cards, "core/clients");
  EXPECT_THAT(good, HasSubstr("\"note\":\"2 known\""));
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(7));

  net.set("/clients", 200, R"({"clients":[],"unavailable":"no lan yet"})");
  net.set("/cards", 200, R"({"cards":{"traffic":{"type":"list","level":"good","list":{"rows":[]}}}})");
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  clock_.Advance(2 * base::time::kSecond);
  std::string first = next(*cards, "core/clients");
  EXPECT_THAT(first, HasSubstr("\"level\":\"good\""));
  EXPECT_THAT(first, HasSubstr("\"note\":\"not reporting\""));
  EXPECT_THAT(first, HasSubstr("\"center\":\"2\""));
  EXPECT_EQ(next(*cards, "net/traffic"),
            R"({"type":"number","level":"good","note":"not reporting","number":{"value":7}})");
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  clock_.Advance(2 * base::time::kSecond);
  std::string second = next(*cards, "core/clients");
  EXPECT_THAT(second, HasSubstr("\"level\":\"bad\",\"msg\":\"cannot read the network\",\"note\":\"not reporting\""));
  EXPECT_THAT(next(*cards, "net/traffic"), HasSubstr("\"level\":\"bad\",\"msg\":\"Traffic is not reporting\""));
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  // The third failure looks the same as the second: nothing is pushed,
  // and the next push is the good card again.
  clock_.Advance(2 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.reads("/clients") == 4 && net.reads(kTraffic) == 4 && idle(); }));
  net.set("/clients", 200, kTwoClients);
  clock_.Advance(2 * base::time::kSecond);
  EXPECT_THAT(next(*cards, "core/clients"), HasSubstr("\"level\":\"good\",\"note\":\"2 known\""));
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  homeState& st = server_->home();
  std::lock_guard<std::mutex> lock(st.mu);
  EXPECT_EQ(st.last.count("net/history"), 0u);
  EXPECT_EQ(st.fails["net/history"], 5);
}

TEST_F(HomeTest, ANudgeDuringAFetchFetchesOnceMoreAfterIt) {
  moduleManifest("net", kNetCards);
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(1) + "}}");
  net.set("/clients", 200, kTwoClients);
  startHome();
  auto cards = listen("net.access");
  net.hold();
  tick();
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.reads(kTraffic) == 1; }));
  server_->nudgeHome({"net/traffic"});
  tick();
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(2) + "}}");
  net.release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return idle(); }));
  // Well within the card's period, a pass after the fetch fetches it again.
  tick();
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.reads(kTraffic) == 2; }));
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(1));
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(2));
}

TEST_F(HomeTest, HomeGivesTheUsersOwnCardsAndALateCardArrivesAsAnEvent) {
  moduleManifest("net", kNetCards);
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(3) + "}}");
  net.set("/clients", 200, kTwoClients);
  user("ann", "pw-ann-12345", {"auditor"});
  user("root", "pw-root-12345");
  startHome();

  Browser ann = signIn("ann", "pw-ann-12345");
  Answer a = call("GET", "/api/home", "", &ann);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.doc().at("catalog").as_array().size(), 2u) << a.body;
  EXPECT_EQ(a.doc().at("catalog").at(0).at("key").as_string(), "core/activity");
  EXPECT_EQ(a.doc().at("catalog").at(1).at("key").as_string(), "core/changes");
  // A card fetched within the answer's second is in it; a later one, in
  // the next answer.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return call("GET", "/api/home", "", &ann).body.find("\"core/changes\":{\"type\":\"list\"") != std::string::npos;
  }));
  EXPECT_THAT(a.body, HasSubstr("\"channels\":[\"home.cards.core.activity.read\",\"home.cards.core.audit.read\"]}"));
  EXPECT_EQ(a.body, generically(a.body));

  // The module answers after the page has had its answer: the page waits
  // its second for the cards, then goes without.
  net.hold();
  Browser root = signIn("root", "pw-root-12345");
  auto asked = std::async(std::launch::async, [&] { return call("GET", "/api/home", "", &root); });
  ASSERT_TRUE(clock_.BlockUntil(2));
  clock_.Advance(base::time::kSecond);
  Answer b = asked.get();
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.doc().at("catalog").as_array().size(), 7u);
  EXPECT_THAT(b.body, Not(HasSubstr("\"net/traffic\":{")));
  EXPECT_THAT(b.body, HasSubstr("\"channels\":[\"home.cards.core.activity.read\",\"home.cards.core.audit.read\","
                                "\"home.cards.net.access\",\"home.cards.sys.access\"]}"));
  EXPECT_EQ(b.body, generically(b.body));
  auto cards = listen("net.access");
  net.release();
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(3));
}

// A Home asked for again is the cards as they stand then: the same state
// gives the same bytes, a card changed since shows changed, and an account
// with fewer permissions gets only its own cards.
TEST_F(HomeTest, AHomeAskedAgainHasTheCardsAsTheyStandThen) {
  moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network."}],"cards":[
    {"id":"traffic","type":"number","title":"Traffic","every":2,"perm":"net.access"}])");
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(1) + "}}");
  net.set("/clients", 200, kTwoClients);
  user("root", "pw-root-12345");
  user("ann", "pw-ann-12345", {"auditor"});
  startHome();
  Browser root = signIn("root", "pw-root-12345");
  Browser ann = signIn("ann", "pw-ann-12345");
  auto cards = listen("net.access");
  tick();
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(1));

  // The account with fewer permissions first, its cards all there.
  Answer theirs;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    theirs = call("GET", "/api/home", "", &ann);
    return theirs.body.find("\"core/changes\":{") != std::string::npos &&
           theirs.body.find("\"core/activity\":{") != std::string::npos;
  })) << theirs.body;
  theirs = call("GET", "/api/home", "", &ann);
  EXPECT_EQ(theirs.doc().at("catalog").as_array().size(), 2u) << theirs.body;
  EXPECT_THAT(theirs.body, Not(HasSubstr("\"net/traffic\"")));

  // Every card there: then asked twice more with nothing changed between.
  Answer first;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    first = call("GET", "/api/home", "", &root);
    return first.body.find("\"core/health\":{") != std::string::npos &&
           first.body.find("\"core/changes\":{") != std::string::npos &&
           first.body.find("\"core/activity\":{") != std::string::npos;
  })) << first.body;
  Answer again = call("GET", "/api/home", "", &root);
  Answer third = call("GET", "/api/home", "", &root);
  EXPECT_EQ(third.body, again.body);
  EXPECT_THAT(third.body, HasSubstr("\"net/traffic\":" + numberCard(1)));
  EXPECT_EQ(third.body, generically(third.body));

  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(2) + "}}");
  clock_.Advance(2 * base::time::kSecond);
  EXPECT_EQ(next(*cards, "net/traffic"), numberCard(2));
  Answer changed = call("GET", "/api/home", "", &root);
  EXPECT_THAT(changed.body, HasSubstr("\"net/traffic\":" + numberCard(2)));
  EXPECT_EQ(changed.body, generically(changed.body));
}

// A Home opened while another Home's fetch of the same cards is under way
// waits for that fetch as for one of its own, and has the cards it brings.
TEST_F(HomeTest, AHomeWaitsForTheFetchAnotherHomeStarted) {
  moduleManifest("net", kNetCards);
  cardsModule net(dir_.File("net.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(5) + "}}");
  net.set("/clients", 200, kTwoClients);
  user("root", "pw-root-12345");
  startHome();
  Browser one = signIn("root", "pw-root-12345");
  Browser two = signIn("root", "pw-root-12345");

  net.hold();
  auto first = std::async(std::launch::async, [&] { return call("GET", "/api/home", "", &one); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.reads(kTraffic) == 1; }));
  ASSERT_TRUE(clock_.BlockUntil(2));
  auto second = std::async(std::launch::async, [&] { return call("GET", "/api/home", "", &two); });
  ASSERT_TRUE(clock_.BlockUntil(3)) << "the second Home did not wait for the fetch under way";
  net.release();
  for (auto* answer : {&second, &first}) {
    Answer a = answer->get();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(a.body, HasSubstr("\"net/traffic\":" + numberCard(5)));
    EXPECT_THAT(a.body, HasSubstr("\"core/clients\":{\"type\":\"gauge\""));
    EXPECT_EQ(a.body, generically(a.body));
  }
  EXPECT_EQ(net.reads(kTraffic), 1);
}

// A Home that waited for a fetch is kept for the Homes after it only when
// it is the cache as it stands then: a card read before the wait that was
// fetched anew meanwhile makes the next Home afresh, with the newer card.
TEST_F(HomeTest, AHomeThatWaitedIsKeptOnlyWhenItIsTheCacheAsItStands) {
  moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network."}],"cards":[
    {"id":"traffic","type":"number","title":"Traffic","every":2,"perm":"net.access"}])");
  moduleManifest("dns", R"(,"permissions":[{"name":"dns.access","summary":"See the names."}],"cards":[
    {"id":"dns","type":"number","title":"Names","every":30,"perm":"dns.access"}])");
  cardsModule net(dir_.File("net.sock"));
  cardsModule dns(dir_.File("dns.sock"));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(1) + "}}");
  net.set("/clients", 200, kTwoClients);
  dns.set("/cards", 200, R"({"cards":{"dns":)" + numberCard(7) + "}}");
  user("root", "pw-root-12345");
  startHome();
  Browser root = signIn("root", "pw-root-12345");
  // Every card's permission is listened to but the names card's, which
  // each pass forgets.
  auto traffic = listen("net.access");
  std::vector<std::shared_ptr<events::Sub>> others;
  for (const char* perm : {"core.audit.read", "core.activity.read", "sys.access"}) others.push_back(listen(perm));
  tick();
  EXPECT_EQ(next(*traffic, "net/traffic"), numberCard(1));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Answer a = call("GET", "/api/home", "", &root);
    return a.body.find("\"dns/dns\":{") != std::string::npos && a.body.find("\"core/health\":{") != std::string::npos &&
           a.body.find("\"core/changes\":{") != std::string::npos &&
           a.body.find("\"core/activity\":{") != std::string::npos;
  }));

  dns.hold();
  tick();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !cached("dns/dns") && idle(); }));
  const int dnsReads = dns.reads("/cards?ids=dns");
  auto waited = std::async(std::launch::async, [&] { return call("GET", "/api/home", "", &root); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return dns.reads("/cards?ids=dns") == dnsReads + 1; }));
  net.set("/cards", 200, R"({"cards":{"traffic":)" + numberCard(2) + "}}");
  server_->nudgeHome({"net/traffic"});
  EXPECT_EQ(next(*traffic, "net/traffic"), numberCard(2));
  dns.release();
  Answer first = waited.get();
  EXPECT_THAT(first.body, HasSubstr("\"net/traffic\":" + numberCard(1)));
  EXPECT_THAT(first.body, HasSubstr("\"dns/dns\":" + numberCard(7)));
  Answer after = call("GET", "/api/home", "", &root);
  EXPECT_THAT(after.body, HasSubstr("\"net/traffic\":" + numberCard(2)));
  EXPECT_THAT(after.body, HasSubstr("\"dns/dns\":" + numberCard(7)));
  EXPECT_EQ(after.body, generically(after.body));
}

// The groups that took longest start first; one never fetched counts as
// the slowest; groups alike keep their order.
TEST(HomeOrder, SlowestGroupsStartFirst) {
  using base::time::kMillisecond;
  struct {
    std::vector<std::string> groups;
    std::map<std::string, Duration> took;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {{"a", 1 * kMillisecond}, {"b", 3 * kMillisecond}, {"c", 2 * kMillisecond}}, {"b", "c", "a"}},
      {{"a", "b", "c"}, {{"a", 1 * kMillisecond}, {"c", 2 * kMillisecond}}, {"b", "c", "a"}},
      {{"a", "b", "c"}, {{"a", 2 * kMillisecond}, {"b", 1 * kMillisecond}, {"c", 2 * kMillisecond}}, {"a", "c", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(slowestFirst(c.groups, c.took), c.want);
}

}  // namespace
}  // namespace zevra::api
