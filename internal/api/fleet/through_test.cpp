// Machines seen through peers and reached through them: a chain of three
// machines, the checks of a told list, and the via route's budget.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using testing::HasSubstr;

TEST(ThroughChecks, Addresses) {
  struct {
    std::string in;
    bool kept;
  } cases[] = {
      {"relay:box", true},          {"relay:", false},        {"relay:a\x01", false},
      {"192.0.2.1:8443", true},     {"[2001:db8::1]:1", true}, {":8443", false},
      {"host:0", false},            {"host:65536", false},    {"host:65535", true},
      {"host", false},              {"host:x1", false},       {"h:" + std::string(300, '1'), false},
      // What leads back to this machine, whose address is 192.0.2.7.
      {"127.0.0.1:7777", false},    {"127.8.9.1:7777", false}, {"[::1]:7777", false},
      {"[::ffff:127.0.0.1]:1", false}, {"0.0.0.0:8443", false}, {"[::]:8443", false},
      {"224.0.0.251:5353", false},  {"[ff02::fb]:5353", false}, {"192.0.2.7:8443", false},
      {"[::ffff:192.0.2.7]:8443", false}, {"localhost:8443", false}, {"LocalHost.:8443", false},
      {"a.localhost:8443", false},  {"192.0.2.8:8443", true},  {"notlocalhost:8443", true},
  };
  const std::vector<base::net::IP> own = {*base::net::IP::Parse("192.0.2.7")};
  for (const auto& c : cases) EXPECT_EQ(cleanAddress(c.in, own), c.kept ? c.in : "") << c.in;
}

TEST(ThroughChecks, ATellersEntries) {
  testsupport::TempDir dir("through");
  std::vector<fleet::Identity> ids;
  for (int i = 0; i < 4; ++i) {
    Result<fleet::Identity> id = fleet::LoadOrCreate(dir.File("id" + std::to_string(i)));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  auto entry = [](const fleet::Identity& id, int64_t hops, std::string name = "far") {
    return throughIn{id.Fingerprint, base::crypto::Base64Encode(id.Cert.chain.front().Der()), std::move(name), "", hops};
  };
  throughIn foreign = entry(ids[1], 2);
  foreign.cert = base::crypto::Base64Encode(ids[2].Cert.chain.front().Der());
  std::vector<throughIn> told = {
      entry(ids[0], 2),      // this machine: dropped
      entry(ids[1], 0),      // hops 0: dropped
      entry(ids[1], 8),      // hops 8: dropped
      foreign,               // another key's certificate: dropped
      entry(ids[1], 3, ""),  // taken, then replaced by the nearer one
      entry(ids[1], 2, "near"),
      entry(ids[2], 7),      // hops 7: kept, stored at 8
      entry(ids[2], 7, "second"),
      entry(ids[3], -1),
  };
  std::vector<store::Through> got = checkThrough(told, ids[0].Fingerprint);
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, store::Through> by;
  for (const store::Through& t : got) by[t.Fingerprint] = t;
  EXPECT_EQ(by[ids[1].Fingerprint].Hops, 2);
  EXPECT_EQ(by[ids[1].Fingerprint].Name, "near");
  EXPECT_EQ(by[ids[2].Fingerprint].Name, "far") << "on equal hops the first stays";
  EXPECT_LT(got[0].Fingerprint, got[1].Fingerprint);

  std::vector<throughIn> many;
  for (int i = 0; i < 300; ++i) many.push_back(entry(ids[1], 1));
  EXPECT_EQ(checkThrough(many, ids[0].Fingerprint).size(), 1u);
  EXPECT_EQ(throughDigest({}), base::crypto::Sha256Hex(""));
  EXPECT_EQ(throughDigest({{"b", "", "x", "", 2}, {"a", "", "y", "", 1}}), base::crypto::Sha256Hex("a:1,b:2"));
}

TEST(ThroughChecks, HopBudgets) {
  struct {
    const char* header;
    int want;
  } cases[] = {{nullptr, 8}, {"9", 8}, {"8", 8}, {"3", 3}, {"0", 0}, {"-2", 0}, {"x", 8}, {"", 8}};
  for (const auto& c : cases) {
    http::Request r;
    if (c.header != nullptr) r.header.Set("X-Fleet-Hops", c.header);
    EXPECT_EQ(hopBudget(r), c.want) << (c.header ? c.header : "absent");
  }
}

// What a middle machine passes on of a far answer, and how much of it it
// holds: the far end below writes what each case says, then ends (or,
// for the endless ones, gives up after far more than any line).
TEST(ThroughChecks, AFarAnswerIsPassedOnLineByLineWithinBounds) {
  constexpr size_t kGiveUp = 64u << 20;
  struct {
    std::string name;
    std::string text;  // what the far end writes, again and again when endless
    bool endless;
    size_t asker_goes_after;  // reads before the asker goes; 0 for one that stays
    std::vector<std::string> sent;
    size_t most_read;
  } cases[] = {
      {"lines and an unterminated end", "a\nb\r\n\nc", false, 0, {"a\n", "b\r\n", "\n", "c\n"}, 64},
      {"one line that never ends", std::string(4096, 'x'), true, 0, {}, kMostStreamLine + 65536},
      {"an asker that goes", "beat\n", true, 3, {"beat\n", "beat\n", "beat\n"}, 4 * 5},
      {"an asker that goes amid a line", std::string(4096, 'y'), true, 3, {}, 4 * 4096},
  };
  for (const auto& c : cases) {
    auto [asker, cancel] = base::context::WithCancel(base::context::Background());
    size_t read = 0, reads = 0;
    auto far = [&](char* buf, size_t len) -> Result<size_t> {
      if (c.asker_goes_after > 0 && reads == c.asker_goes_after) cancel();
      ++reads;
      if (read >= (c.endless ? kGiveUp : c.text.size())) return size_t{0};
      const size_t at = read % c.text.size();
      const size_t n = std::min(len, c.text.size() - at);
      std::copy_n(c.text.data() + at, n, buf);
      read += n;
      return n;
    };
    std::vector<std::string> sent;
    relayLines(asker, far, [&](std::string_view line) {
      sent.emplace_back(line);
      return true;
    });
    cancel();
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_LE(read, c.most_read) << c.name;
  }
}

// The namespace the chain's machines are in, entered by this process
// before they are made: each is on an address of its own there, since a
// told address on loopback is one that leads back to the machine told it.
struct ChainNamespace {
  ChainNamespace() {
    if (!ns.ok()) return;
    std::string out;
    entered = ns.Enter() && ns.Exec("ip link add c0 type veth peer name c1 && ip link set c1 up && ip addr add 10.79.0.1/24 dev c0 && "
                                    "ip addr add 10.79.0.2/24 dev c0 && ip addr add 10.79.0.3/24 dev c0 && "
                                    "ip link set c0 up",
                                    &out) == 0;
    if (!entered) why = ns.Why() + out;
  }
  std::string at(const std::string& host) const { return entered ? host : "127.0.0.1"; }
  testsupport::NetNamespace ns{"zchain"};
  bool entered = false;
  std::string why;
};

// alpha - beta - gamma: alpha pairs with beta, beta with gamma.
class Chain : public testing::Test, protected ChainNamespace {
 protected:
  void SetUp() override {
    if (!entered) GTEST_SKIP() << why;
    for (Machine* m : {&alpha, &beta, &gamma}) m->admin();
    ASSERT_EQ(alpha.pair(beta, beta.code()).status, 200);
    ASSERT_EQ(beta.pair(gamma, gamma.code()).status, 200);
  }
  std::vector<store::Peer> seenThrough(Machine& m) {
    auto far = m.st().ThroughPeers(base::context::Background());
    return far.ok() ? *far : std::vector<store::Peer>{};
  }
  // Each machine's own address is only the one it listens on.
  static std::function<void(Config&)> ownIs(const std::string& host) {
    return [host](Config& c) { c.OwnAddresses = [host] { return std::vector<base::net::IP>{*base::net::IP::Parse(host)}; }; };
  }
  Machine alpha{"alpha", false, false, ownIs(at("10.79.0.1")), at("10.79.0.1")};
  Machine beta{"beta", false, false, ownIs(at("10.79.0.2")), at("10.79.0.2")};
  Machine gamma{"gamma", false, false, ownIs(at("10.79.0.3")), at("10.79.0.3")};
};

TEST_F(Chain, AMachineTwoLinksAwayIsSeenAndRead) {
  std::shared_ptr<fleetState> f = alpha.server().fleetReady();
  refreshThrough(alpha.server(), base::context::Background(), *f);
  std::vector<store::Peer> far = seenThrough(alpha);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].Fingerprint, gamma.fp());
  EXPECT_EQ(far[0].Via, beta.fp());
  EXPECT_EQ(far[0].Hops, 2);
  Answer page = alpha.call("GET", "/api/fleet");
  ASSERT_EQ(page.status, 200);
  json::Value row = page.doc().at("seen").at(0);
  EXPECT_EQ(row.at("name").as_string(), "gamma");
  EXPECT_EQ(row.at("via").as_string(), "beta");
  EXPECT_EQ(row.at("hops").as_int64(), 2);

  // beta's answer to alpha never names alpha; to gamma it names alpha.
  Answer told = alpha.fleetCall(beta, "GET", "/fleet/v1/zevras");
  EXPECT_THAT(told.body, testing::Not(HasSubstr(alpha.fp())));
  EXPECT_THAT(gamma.fleetCall(beta, "GET", "/fleet/v1/zevras").body, HasSubstr(alpha.fp()));
  // gamma is seen, so it may read alpha's facts; it may not unpair.
  EXPECT_EQ(gamma.fleetCall(alpha, "GET", "/fleet/v1/facts").status, 200);
  EXPECT_EQ(gamma.fleetCall(alpha, "POST", "/fleet/v1/zevras/changed", "{}").body, "not paired\n");

  // Read directly, gamma's facts are stored with its address.
  readFar(alpha.server(), base::context::Background(), *f, far[0]);
  far = seenThrough(alpha);
  Facts facts;
  ASSERT_TRUE(json::Unmarshal(far[0].Facts, facts).ok()) << far[0].Facts;
  EXPECT_EQ(facts.name, "gamma");

  // When gamma cannot be reached from here, beta fetches for alpha.
  store::Peer unreachable = far[0];
  unreachable.Address = "127.0.0.1:1";
  Result<fleetResponse> via =
      seenOpen(alpha.server(), base::context::Background(), *f, "/fleet/v1/facts", 8, "", unreachable);
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->addr, "");
  auto body = via->resp.body.ReadAll();
  via->close();
  ASSERT_TRUE(body.ok());
  EXPECT_THAT(*body, HasSubstr("\"name\":\"gamma\""));

  // The via route's refusals.
  struct {
    std::string path, hops;
    int status;
    std::string want;
  } refusals[] = {
      {"/fleet/v1/via/" + gamma.fp() + "/facts", "0", 508, "too_far"},
      {"/fleet/v1/via/" + gamma.fp() + "/release", "", 404, "404 page not found"},
      {"/fleet/v1/via/" + alpha.fp() + "/facts", "", 400, "\"self\""},
      {"/fleet/v1/via/" + beta.fp() + "/facts", "", 400, "\"self\""},
      {"/fleet/v1/via/" + std::string(64, 'c') + "/facts", "", 404, "not_seen"},
  };
  for (const auto& r : refusals) {
    http::Client c;
    c.tls = fleetClientTLS(alpha.id(), "");
    c.disable_keep_alives = true;
    auto req = http::NewRequest(base::context::Background(), "GET", "https://" + beta.address() + r.path, http::Body());
    ASSERT_TRUE(req.ok());
    if (!r.hops.empty()) req->header.Set("X-Fleet-Hops", r.hops);
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, r.status) << r.path;
    EXPECT_THAT(*resp->body.ReadAll(), HasSubstr(r.want)) << r.path;
  }
}

// Only the status of an answer says a peer does not tell; a dial error
// naming a port with "404" in it leaves the rows as they were.
TEST_F(Chain, AFailureThatMentions404KeepsTheRows) {
  std::shared_ptr<fleetState> f = alpha.server().fleetReady();
  refreshThrough(alpha.server(), base::context::Background(), *f);
  ASSERT_EQ(seenThrough(alpha).size(), 1u);
  store::Peer b = alpha.peers().front();
  b.Address = "127.0.0.1:4044";
  ASSERT_TRUE(alpha.st().PutPeer(base::context::Background(), b).ok());
  Result<std::vector<store::Through>> told = askThrough(alpha.server(), base::context::Background(), *f, b);
  ASSERT_FALSE(told.ok());
  EXPECT_THAT(told.error().message(), HasSubstr("404"));
  refreshThrough(alpha.server(), base::context::Background(), *f);
  EXPECT_EQ(seenThrough(alpha).size(), 1u);

  // Unpairing beta takes what it told away.
  ASSERT_EQ(alpha.call("DELETE", "/api/fleet/peers/" + beta.fp()).status, 200);
  EXPECT_TRUE(seenThrough(alpha).empty());
}

// A told address that leads back to the machine told it is not kept:
// beta tells the address it has for gamma, which is on loopback, alpha's
// own or unspecified.
TEST_F(Chain, AToldAddressThatLeadsBackHereIsDropped) {
  std::shared_ptr<fleetState> f = alpha.server().fleetReady();
  store::Peer b = alpha.peers().front();
  store::Peer g;
  for (const store::Peer& p : beta.peers()) {
    if (p.Fingerprint == gamma.fp()) g = p;
  }
  ASSERT_EQ(g.Fingerprint, gamma.fp());
  const std::string gamma_port = gamma.address().substr(gamma.address().rfind(':'));
  for (const std::string& back : {"127.0.0.1" + gamma_port, alpha.address(), "0.0.0.0" + gamma_port}) {
    g.Address = back;
    ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), g).ok());
    Result<std::vector<store::Through>> heard = askThrough(alpha.server(), base::context::Background(), *f, b);
    ASSERT_TRUE(heard.ok()) << heard.error().message();
    ASSERT_EQ(heard->size(), 1u) << back;
    EXPECT_EQ(heard->front().Fingerprint, gamma.fp());
    EXPECT_EQ(heard->front().Address, "") << back;
  }
}

}  // namespace
}  // namespace zevra::api
