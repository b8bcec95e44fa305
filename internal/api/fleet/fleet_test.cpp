// The fleet side of zevra-api: its pure helpers, and two machines in one
// process, each with its own database, fleet directory and HTTPS port on
// loopback, pairing and talking through the real routes. mDNS is kept off
// here (no multicast leaves a unit test); the tests in tests/fleet run two
// programs in network namespaces for that.
#include "internal/api/fleet/fleet.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/modreg/registry.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using standin::Answer;
using testing::HasSubstr;

TEST(FleetText, CleanText) {
  struct {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  Box\x07 2 ", 63, "Box 2"},
      {"Box\xff\xfe 2", 63, "Box 2"},
      {"\t\n", 63, ""},
      {"a\x7f" "b\xc2\x85" "c", 63, "abc"},
      {std::string(62, 'x') + "\xc3\xa9" + "yyyyyy", 63, std::string(62, 'x')},
      {std::string(62, 'x') + "\xc3\xa9", 64, std::string(62, 'x') + "\xc3\xa9"},
      {"\xe2\x80\x83name\xe2\x80\x83", 63, "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.n), c.want) << c.in;
}

TEST(FleetText, MachineNames) {
  EXPECT_EQ(fleet::MachineName("box.home.arpa"), "box");
  EXPECT_EQ(fleet::MachineName(""), "zevra");
  EXPECT_EQ(fleet::MachineName(".hidden"), ".hidden");
  EXPECT_EQ(fleet::MachineName("plain"), "plain");
}

TEST(FleetText, CertificateRow) {
  EXPECT_EQ(certificateRow("").text(), "");
  EXPECT_EQ(certificateRow("AB:CD:EF:01:23:45:67:89:AA:BB").text(),
            R"({"sha256":"AB:CD:EF:01:23:45:67:89:AA:BB","short":"ABCD-EF01-2345-6789"})");
}

TEST(FleetState, WhereTheFleetSpeaks) {
  fleetState f;
  mdns::Interface eth;
  eth.Name = "eth0";
  mdns::Interface veth;
  veth.Name = "veth1";
  mdns::Interface wg;
  wg.Name = "wg0";
  EXPECT_TRUE(speakOn(f, eth));
  EXPECT_FALSE(speakOn(f, veth));
  EXPECT_FALSE(speakOn(f, wg));
  f.router = true;
  EXPECT_FALSE(speakOn(f, eth)) << "router mode before the LAN view is known";
  f.known = true;
  f.lan = {"br0"};
  EXPECT_FALSE(speakOn(f, eth));
  eth.Name = "br0";
  EXPECT_TRUE(speakOn(f, eth));
}

TEST(FleetState, WrongTriesAreCountedPerCodeAndAddress) {
  fleetState f;
  // Each try is counted as it is reserved, before its proof is checked.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reserveTry(f, "CODE", "192.0.2.1"));
  EXPECT_FALSE(reserveTry(f, "CODE", "192.0.2.1"));
  EXPECT_TRUE(reserveTry(f, "CODE", "192.0.2.2"));
  EXPECT_TRUE(reserveTry(f, "NEWCODE", "192.0.2.1"));
  // A right try is given back.
  giveBackTry(f, "CODE", "192.0.2.1");
  EXPECT_TRUE(reserveTry(f, "CODE", "192.0.2.1"));
  EXPECT_FALSE(reserveTry(f, "CODE", "192.0.2.1"));
}

TEST(FleetState, SameFactsApartFromTheirTime) {
  Facts a;
  a.name = "box";
  a.at = base::time::Unix(1000);
  Result<std::string> stored = json::Marshal(a);
  ASSERT_TRUE(stored.ok());
  Facts b = a;
  b.at = base::time::Unix(2000);
  EXPECT_TRUE(sameFacts(*stored, b));
  b.uptime_sec = 5;
  EXPECT_FALSE(sameFacts(*stored, b));
  EXPECT_FALSE(sameFacts("", a));
  EXPECT_FALSE(sameFacts("not json", a));
  Result<std::string> text = json::Marshal(a);
  EXPECT_THAT(*text, HasSubstr(R"("modules":[])"));
  EXPECT_THAT(*text, testing::Not(HasSubstr("uptime_sec")));
}

TEST(FleetPairing, TwoMachinesPairAndUnpair) {
  Machine alpha("alpha.home.arpa"), beta("beta");
  alpha.admin();
  beta.admin();

  std::string code = alpha.code();
  EXPECT_TRUE(std::regex_match(code, std::regex("^[2346789ABCDEFGHJKMNPQRTWXY]{4}-[2346789ABCDEFGHJKMNPQRTWXY]{4}-"
                                                "[2346789ABCDEFGHJKMNPQRTWXY]{2}$")))
      << code;
  Answer page = alpha.call("GET", "/api/fleet");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.doc().at("code").at("waiting").as_bool());
  EXPECT_THAT(page.body, testing::Not(HasSubstr(code)));
  EXPECT_EQ(page.doc().at("self").at("name").as_string(), "alpha");
  EXPECT_TRUE(page.doc().at("self").at("certificate").is_null());
  EXPECT_THAT(page.body, testing::StartsWith(R"({"code":{"waiting":true,"expires":")"));

  // Refusals before anything is dialled, and those the dial answers.
  struct {
    std::string address, code, fingerprint;
    int status;
    std::string err, message;
  } refusals[] = {
      {alpha.address(), "R3TB-H8NC-4", "", 400, "bad_code", "A pairing code is ten characters, like R3TB-H8NC-4P."},
      {"relay:Box.example", code, "", 400, "bad_address", "Which zevra? Its name is not one."},
      {"nohost", code, "", 400, "bad_address", "Which zevra? Its address is missing."},
      {"127.0.0.1:443\\n", code, "", 400, "bad_address",
       "Which zevra? Its port is not one: a port is a number from 1 to 65535."},
      {"127.0.0.1:99999", code, "", 400, "bad_address",
       "Which zevra? Its port is not one: a port is a number from 1 to 65535."},
      {"127.0.0.1:-1", code, "", 400, "bad_address",
       "Which zevra? Its port is not one: a port is a number from 1 to 65535."},
      {"127.0.0.1:0", code, "", 400, "bad_address",
       "Which zevra? Its port is not one: a port is a number from 1 to 65535."},
      {beta.address(), code, "", 409, "self", "That is this zevra."},
      {alpha.address(), code, std::string(64, '0'), 409, "different_key",
       "The zevra at that address is not the one announced there. Nothing was paired."},
      {alpha.address(), "2222-2222-22", "", 403, "refused", "That is not a code alpha is showing."},
  };
  for (const auto& r : refusals) {
    Answer a = beta.call("POST", "/api/fleet/pair",
                         R"({"address":")" + r.address + R"(","code":")" + r.code + R"(","fingerprint":")" +
                             r.fingerprint + "\"}");
    EXPECT_EQ(a.status, r.status) << r.address << " " << a.body;
    EXPECT_EQ(a.code(), r.err) << a.body;
    EXPECT_EQ(a.errorField("message"), r.message);
  }
  std::vector<store::AuditEntry> denied = alpha.audits("core.fleet.pair");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Result, "denied");
  EXPECT_EQ(denied[0].Target, "beta");
  EXPECT_EQ(denied[0].RemoteAddr, "127.0.0.1");
  EXPECT_TRUE(alpha.peers().empty());

  // Typed in lower case with spaces, the right code pairs both sides.
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  typed.replace(4, 1, " ");
  Answer ok = beta.pair(alpha, typed, alpha.fp());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.doc().at("name").as_string(), "alpha");
  EXPECT_EQ(ok.doc().at("fingerprint").as_string(), alpha.fp());
  ASSERT_EQ(alpha.peers().size(), 1u);
  EXPECT_EQ(alpha.peers()[0].Fingerprint, beta.fp());
  EXPECT_EQ(alpha.peers()[0].Address, "127.0.0.1:" + std::to_string(beta.port()));
  EXPECT_EQ(alpha.peers()[0].PairedBy, "ann");
  ASSERT_EQ(beta.peers().size(), 1u);
  EXPECT_EQ(beta.peers()[0].Address, alpha.address());
  EXPECT_EQ(alpha.audits("core.fleet.pair").front().Detail,
            "paired by this zevra's code, from beta (" + fleet::Short(beta.fp()) + ")");
  EXPECT_EQ(beta.audits("core.fleet.pair").front().Detail,
            "paired with alpha at " + alpha.address() + " (" + fleet::Short(alpha.fp()) + ")");
  auto moments = alpha.st().ListMomentsBefore(base::context::Background(), 0, 10);
  ASSERT_TRUE(moments.ok());
  ASSERT_FALSE(moments->empty());
  EXPECT_EQ(moments->front().Text, "Paired with beta");
  EXPECT_EQ(moments->front().Detail, "It typed this zevra's code · " + fleet::Short(beta.fp()));

  // The code is spent: a second joiner with it is refused.
  Machine gamma("gamma");
  gamma.admin();
  Answer again = gamma.pair(alpha, code);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.errorField("message"), "That is not a code alpha is showing.");

  // The joiner reads the host's facts once after pairing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !beta.peers()[0].Facts.empty(); }));
  page = beta.call("GET", "/api/fleet");
  json::Value row = page.doc().at("paired").at(0);
  EXPECT_EQ(row.at("name").as_string(), "alpha");
  EXPECT_EQ(row.at("version").as_string(), kVersion);
  EXPECT_TRUE(row.at("online").as_bool());
  EXPECT_TRUE(row.at("can_share").as_bool());
  EXPECT_EQ(row.at("share").as_string(), "see");

  // Paired, beta may read alpha's facts; gamma is not seen.
  Answer facts = beta.fleetCall(alpha, "GET", "/fleet/v1/facts");
  EXPECT_EQ(facts.status, 200) << facts.body;
  EXPECT_EQ(facts.header.Get("Content-Type"), "application/json");
  EXPECT_THAT(facts.body, testing::StartsWith(R"({"v":1,"name":"alpha","fingerprint":")"));
  EXPECT_EQ(gamma.fleetCall(alpha, "GET", "/fleet/v1/facts").body, "not seen\n");
  EXPECT_EQ(gamma.fleetCall(alpha, "POST", "/fleet/v1/unpair", "{}").body, "not paired\n");

  // Unpairing from beta tells alpha.
  Answer gone = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp());
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(gone.doc().at("told").as_bool());
  EXPECT_TRUE(alpha.peers().empty());
  EXPECT_TRUE(beta.peers().empty());
  EXPECT_EQ(alpha.audits("core.fleet.unpair").front().Detail, "beta revoked the pairing");
  EXPECT_EQ(beta.audits("core.fleet.unpair").front().Detail, "revoked; alpha was told");
  EXPECT_EQ(beta.call("DELETE", "/api/fleet/peers/" + alpha.fp()).code(), "not_paired");
}

TEST(FleetPairing, WrongTriesBlockTheAddressAndUnreachablePeersAreNotTold) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  std::string code = alpha.code();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(beta.pair(alpha, "2222-2222-22").status, 403);
  Answer blocked = beta.pair(alpha, code);
  EXPECT_EQ(blocked.status, 403) << blocked.body;
  EXPECT_EQ(alpha.audits("core.fleet.pair").size(), 3u) << "a blocked try is not audited";
  // A new code starts afresh.
  code = alpha.code();
  Answer ok = beta.pair(alpha, code);
  ASSERT_EQ(ok.status, 200) << ok.body;

  // Taking a code away works without one, and is audited.
  Answer end = alpha.call("DELETE", "/api/fleet/code");
  EXPECT_EQ(end.status, 200);
  EXPECT_EQ(alpha.audits("core.fleet.code").front().Detail, "the pairing code was taken away");

  // A share code is for account sharing only: pairing refuses it.
  Answer share = alpha.call("POST", "/api/fleet/code", R"({"share_with":")" + beta.fp() + "\"}");
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(share.doc().at("for").as_string(), "beta");
  EXPECT_EQ(alpha.call("GET", "/api/fleet").doc().at("code").at("for").as_string(), "beta");
  Machine gamma("gamma");
  gamma.admin();
  EXPECT_EQ(gamma.pair(alpha, std::string(share.doc().at("code").as_string())).status, 403);
  EXPECT_EQ(alpha.call("POST", "/api/fleet/code", R"({"share_with":")" + std::string(64, 'f') + "\"}").code(),
            "not_paired");

  // beta's record of alpha points at a port nobody listens on.
  store::Peer p = beta.peers().front();
  p.Address = "127.0.0.1:1";
  ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), p).ok());
  Answer gone = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp());
  ASSERT_EQ(gone.status, 200);
  EXPECT_FALSE(gone.doc().at("told").as_bool());
  EXPECT_TRUE(beta.peers().empty());
  EXPECT_EQ(alpha.peers().size(), 1u);
  EXPECT_EQ(beta.fleetCall(alpha, "GET", "/fleet/v1/facts").status, 200) << "alpha keeps its side";
}

// A failed removal of the code is reported, not passed off as done.
TEST(FleetPairing, ACodeThatCannotBeTakenAwayIsAFailure) {
  Machine alpha("alpha");
  alpha.admin();
  alpha.code();
  ASSERT_EQ(testsupport::Sh("sqlite3 " + alpha.dir("zevra.db") +
                            " \"CREATE TRIGGER keep BEFORE DELETE ON fleet_codes BEGIN SELECT RAISE(ABORT, 'kept'); END\""),
            0);
  Answer end = alpha.call("DELETE", "/api/fleet/code");
  EXPECT_EQ(end.status, 500) << end.body;
  EXPECT_EQ(end.code(), "code_failed");
  EXPECT_EQ(alpha.audits("core.fleet.code").front().Result, "error");
}

// Makes every removal of a pairing on m fail, as a full or broken disk would.
void keepPairings(Machine& m) {
  // The server may be writing just then: the shell waits for the lock.
  ASSERT_EQ(testsupport::Sh(
                "sqlite3 -cmd '.timeout 60000' " + m.dir("zevra.db") +
                " \"CREATE TRIGGER keep BEFORE DELETE ON fleet_peers BEGIN SELECT RAISE(ABORT, 'kept'); END\""),
            0);
}

// A pairing that cannot be removed stays, is reported, and the peer is
// not told: it keeps its side, and so does this machine.
TEST(FleetPairing, APairingThatCannotBeRemovedIsAFailure) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  ASSERT_NO_FATAL_FAILURE(keepPairings(beta));
  Answer gone = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp());
  EXPECT_EQ(gone.status, 500) << gone.body;
  EXPECT_EQ(gone.code(), "unpair_failed");
  EXPECT_THAT(gone.body, HasSubstr("alpha was not told"));
  EXPECT_EQ(beta.peers().size(), 1u);
  EXPECT_EQ(alpha.peers().size(), 1u) << "alpha was told nothing";
  EXPECT_TRUE(alpha.audits("core.fleet.unpair").empty());
  ASSERT_EQ(beta.audits("core.fleet.unpair").size(), 1u);
  EXPECT_EQ(beta.audits("core.fleet.unpair").front().Result, "error");
}

// Told by its peer that the pairing ended, a machine that cannot remove
// it says so: the peer hears a failure (and keeps it as not told), the
// failure is audited, and nothing says the two are unpaired.
TEST(FleetPairing, APairingThePeerEndedThatCannotBeRemovedIsAFailure) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  ASSERT_NO_FATAL_FAILURE(keepPairings(alpha));

  Answer told = beta.fleetCall(alpha, "POST", "/fleet/v1/unpair", "{}");
  EXPECT_EQ(told.status, 500) << told.body;
  EXPECT_EQ(told.body, "could not remove the pairing\n");
  Answer gone = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp());
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(gone.doc().at("told").as_bool());
  EXPECT_TRUE(beta.peers().empty());
  EXPECT_EQ(alpha.peers().size(), 1u);

  std::vector<store::AuditEntry> there = alpha.audits("core.fleet.unpair");
  ASSERT_EQ(there.size(), 2u);
  for (const store::AuditEntry& e : there) {
    EXPECT_EQ(e.Result, "error");
    EXPECT_EQ(e.Target, "beta");
    EXPECT_THAT(e.Detail, HasSubstr("beta revoked the pairing, but it could not be removed here: "));
  }
  EXPECT_EQ(beta.audits("core.fleet.unpair").front().Detail,
            "revoked; alpha could not be reached, and keeps its side until it is revoked there");
}

// The endpoint as a plain TLS client sees it.
class FleetEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  }
  // quiet: only what came after the handshake.
  std::string sclient(const Machine& m, const std::string& args, const std::string& request, bool quiet = true) {
    std::string out;
    testsupport::Sh("printf '" + request + "' | timeout 20 openssl s_client " + (quiet ? "-quiet" : "-ign_eof") +
                        " -connect " + m.address() + " " + args + " 2>&1",
                    &out);
    return out;
  }
  // The options that present a fleet identity no machine here knows.
  std::string asOther() {
    EXPECT_TRUE(fleet::LoadOrCreate(other_.Path()).ok());
    return "-cert " + other_.File("identity.crt") + " -key " + other_.File("identity.key");
  }
  testsupport::TempDir other_{"fleet-other"};
  static std::string get(const std::string& path, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\\r\\nHost: fleet.zevra.invalid\\r\\nConnection: close\\r\\n\\r\\n";
  }
};

TEST_F(FleetEndpoint, RefusesWhatIsNotAFleetRequest) {
  Machine alpha("alpha");
  const std::string as_other = asOther();
  const std::string fleet_name = "-servername fleet.zevra.invalid ";

  EXPECT_THAT(sclient(alpha, fleet_name, get("/fleet/v1/facts")), testing::Not(HasSubstr("HTTP/1.1")))
      << "no client certificate";
  EXPECT_THAT(sclient(alpha, fleet_name + as_other + " -tls1_2", get("/fleet/v1/facts")),
              testing::Not(HasSubstr("HTTP/1.1")))
      << "TLS 1.2 for the fleet name";
  std::string unseen = sclient(alpha, fleet_name + as_other, get("/fleet/v1/facts"));
  EXPECT_THAT(unseen, HasSubstr("HTTP/1.1 403 Forbidden"));
  EXPECT_THAT(unseen, HasSubstr("\r\n\r\nnot seen\n"));
  EXPECT_THAT(sclient(alpha, fleet_name + as_other, get("/fleet/v1/unpair", "POST")), HasSubstr("not paired\n"));
  std::string plain = sclient(alpha, "-servername alpha.example", get("/fleet/v1/facts"));
  EXPECT_THAT(plain, HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(plain, HasSubstr("404 page not found\n"));
  std::string wrong_method = sclient(alpha, fleet_name + as_other, get("/fleet/v1/pair"));
  EXPECT_THAT(wrong_method, HasSubstr("HTTP/1.1 405"));
  EXPECT_THAT(wrong_method, HasSubstr("Allow: POST"));
  EXPECT_THAT(sclient(alpha, fleet_name + as_other, get("/fleet/v1/nothing")), HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(sclient(alpha, fleet_name + as_other, get("/fleet/v1/facts", "HEAD")), HasSubstr("HTTP/1.1 403"));
}

// Every fleet connection is a full handshake with the client's
// certificate: a second one cannot resume the first's session, nor one
// made under the browser's name. The browser's own sessions still resume.
TEST_F(FleetEndpoint, FleetSessionsAreNeverResumed) {
  Machine alpha("alpha");
  const std::string as_other = " " + asOther();
  const std::string fleet_name = "-servername fleet.zevra.invalid";
  const std::string browser_name = "-servername alpha.example";
  auto run = [&](const std::string& args, const std::string& sess) {
    return sclient(alpha, args + " " + sess, get("/fleet/v1/facts"), false);
  };
  const std::string fleet_sess = other_.File("fleet.sess"), browser_sess = other_.File("browser.sess");

  std::string first = run(fleet_name + as_other, "-sess_out " + fleet_sess);
  ASSERT_THAT(first, HasSubstr("HTTP/1.1 403 Forbidden")) << first;
  ASSERT_THAT(first, HasSubstr("\r\n\r\nnot seen\n"));
  struct {
    const char* what;
    std::string args, sess;
  } fresh[] = {
      {"the fleet's session, without a certificate", fleet_name, fleet_sess},
      {"the fleet's session, with the certificate", fleet_name + as_other, fleet_sess},
      {"the browser's session under the fleet name", fleet_name + as_other, browser_sess},
  };
  std::string browser = run(browser_name, "-sess_out " + browser_sess);
  ASSERT_THAT(browser, HasSubstr("HTTP/1.1 404 Not Found")) << browser;
  EXPECT_THAT(run(browser_name, "-sess_in " + browser_sess), HasSubstr("\nReused, TLSv1.3")) << "the browser's";
  for (const auto& c : fresh) {
    std::string out = run(c.args, "-sess_in " + c.sess);
    EXPECT_THAT(out, testing::Not(HasSubstr("\nReused,"))) << c.what << "\n" << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("HTTP/1.1 404"))) << c.what;
  }
}

TEST(FleetEndpointLimits, BodiesOfTheFleetRoutes) {
  Machine alpha("alpha"), beta("beta");
  // A body of exactly 64 KiB is read (and finds no code); one byte more
  // is not.
  std::string fits = "{}" + std::string(65536 - 2, ' ');
  Answer a = beta.fleetCall(alpha, "POST", "/fleet/v1/pair", fits);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"({"error":{"code":"wrong_code","message":"That is not a code alpha is showing."}})"));
  Answer over = beta.fleetCall(alpha, "POST", "/fleet/v1/pair", fits + " ");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.body, "bad request\n");
  EXPECT_EQ(beta.fleetCall(alpha, "POST", "/fleet/v1/pair", "not json").body, "bad request\n");
  fleet::Identity same = alpha.id();
  EXPECT_EQ(beta.fleetCall(alpha, "POST", "/fleet/v1/pair", "{}", &same).body, "a zevra does not pair with itself\n");
}

// A peer that moved is found again where mDNS last heard it, and is
// recorded there.
TEST(FleetReads, APeerThatMovedIsFoundByWhatWasHeard) {
  // Heard from loopback, an answer gives no address: alpha is on an address
  // of a namespace of the test's own, and the machines run in there.
  testsupport::NetNamespace ns("zfleetmove");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  ASSERT_EQ(ns.Exec("ip link add d0 type veth peer name d1 && ip addr add 10.78.0.1/24 dev d0 && ip link set d1 up && "
                    "ip link set d0 up"),
            0);
  std::thread inside([&] {
    if (!ns.Enter()) {
      ADD_FAILURE() << ns.Why();
      return;
    }
    // beta's own addresses are only its loopback: alpha's is another
    // machine's, though both are in this process.
    Machine alpha("alpha", false, false, {}, "10.78.0.1"),
        beta("beta", false, false, [](Config& c) { c.OwnAddresses = [] { return std::vector<base::net::IP>{}; }; });
    alpha.admin();
    beta.admin();
    ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !beta.peers()[0].Facts.empty(); }));
    store::Peer p = beta.peers().front();
    p.Address = "127.0.0.1:1";
    ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), p).ok());

    mdns::message m;
    m.response = true;
    mdns::record srv;
    srv.name = "alpha-xxxx._zevra._tcp.local.";
    srv.rtype = mdns::kTypeSRV;
    srv.ttl = 120;
    srv.port = static_cast<uint16_t>(alpha.port());
    mdns::record txt;
    txt.name = srv.name;
    txt.rtype = mdns::kTypeTXT;
    txt.ttl = 4500;
    txt.txt = {{"fp", alpha.fp()}, {"name", "alpha"}};
    m.answers = {srv, txt};
    mdns::Interface eth;
    eth.Index = 7;
    eth.Name = "eth0";
    std::shared_ptr<fleetState> f = beta.server().fleetReady();
    f->mdns->handle(m.pack(), mdns::UDPAddr{*base::net::IP::Parse("10.78.0.1"), 5353}, eth);
    ASSERT_EQ(f->mdns->Found().size(), 1u);

    beta.server().readPeer(base::context::Background(), *f, beta.peers().front());
    EXPECT_EQ(beta.peers().front().Address, alpha.address());
    EXPECT_TRUE(beta.server().failedAt(alpha.fp()).IsZero());

    // A peer whose key is not the pinned one fails at every address.
    store::Peer other = beta.peers().front();
    other.Fingerprint = std::string(64, 'e');
    ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), other).ok());
    beta.server().readPeer(base::context::Background(), *f, other);
    EXPECT_FALSE(beta.server().failedAt(other.Fingerprint).IsZero());
  });
  inside.join();
}

// 0.0.0.0 leads back to this very machine: a peer recorded there is one
// whose address is not known, not one whose key changed.
TEST(FleetReads, AnAddressThatLeadsBackHereIsNone) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  store::Peer p = beta.peers().front();
  std::shared_ptr<fleetState> f = beta.server().fleetReady();
  for (const char* host : {"0.0.0.0", "[::]", "224.0.0.251"}) {
    p.Address = std::string(host) + ":" + std::to_string(beta.port());
    ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), p).ok());
    Error err =
        askPeer(beta.server(), base::context::Background(), *f, p, "GET", "/fleet/v1/facts", std::nullopt, nullptr);
    EXPECT_EQ(err.message(), "its address is not known") << host;
  }
}

TEST(FleetReads, OneReadAtATimeAndThePeersOwnWords) {
  Machine alpha(" \t "), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  EXPECT_EQ(beta.peers().front().Name, "a zevra") << "a name of spaces only";
  std::shared_ptr<fleetState> f = beta.server().fleetReady();
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->reading.insert(alpha.fp());
  }
  std::shared_ptr<readWave> wave = beta.server().startPeerReads(base::context::Background(), *f, true);
  EXPECT_EQ(wave->left, 0) << "a machine being read is not read again";
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->reading.erase(alpha.fp());
  }

  // What the other side answers becomes the error: its message, or the
  // status of a plain refusal.
  Result<fleetConn> c = beta.server().dialFleet(base::context::Background(), *f, alpha.address(), alpha.fp());
  ASSERT_TRUE(c.ok()) << c.error().message();
  Error plain = beta.server().fleetDo(base::context::Background(), *c, "GET", "/fleet/v1/nothing", std::nullopt,
                                      nullptr);
  EXPECT_EQ(plain.message(), "the other zevra answered 404 Not Found");
  c = beta.server().dialFleet(base::context::Background(), *f, alpha.address(), alpha.fp());
  ASSERT_TRUE(c.ok());
  Error enveloped = beta.server().fleetDo(base::context::Background(), *c, "POST", "/fleet/v1/pair",
                                          std::string("{}"), nullptr);
  // The peer's message is cleaned: its tab goes.
  EXPECT_EQ(enveloped.message(), "That is not a code    is showing.");
  Result<fleetConn> pinned = beta.server().dialFleet(base::context::Background(), *f, alpha.address(),
                                                     std::string(64, '0'));
  ASSERT_FALSE(pinned.ok());
  EXPECT_THAT(pinned.error().message(), HasSubstr("that is not the zevra this one is paired with: its key is different"));
}

// A plain refusal's status line is the peer's text too: the error that
// names it holds it cleaned, whatever bytes came in its reason phrase.
TEST(FleetReads, APlainRefusalsStatusIsCleaned) {
  Machine beta("beta");
  struct {
    std::string line, want;
  } cases[] = {
      {"HTTP/1.1 500 Oops\xff\xfe", "the other zevra answered 500 Oops"},
      {"HTTP/1.1 502 a\xc2\x85"
       "b\xc2\x9b"
       "[2J\xc3",
       "the other zevra answered 502 ab[2J"},
      {"HTTP/1.1 403 " + std::string(400, 'x'), "the other zevra answered 403 " + std::string(196, 'x')},
  };
  for (const auto& c : cases) {
    auto pair = http::SocketPair();
    ASSERT_TRUE(pair.ok());
    auto [near, far] = *pair;
    std::thread peer([c = far, line = c.line]() mutable {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = c.Read(buf, sizeof buf);
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      (void)c.Write(line + "\r\nContent-Length: 0\r\n\r\n");
      (void)c.Close();
    });
    fleetConn conn{near, {}};
    Error err =
        beta.server().fleetDo(base::context::Background(), conn, "GET", "/fleet/v1/facts", std::nullopt, nullptr);
    peer.join();
    EXPECT_EQ(err.message(), c.want);
  }
}

// What mDNS heard is peer text: the page cleans the name and stays valid
// JSON whatever bytes came.
TEST(FleetReads, HeardTextOnThePage) {
  Machine alpha("alpha");
  alpha.admin();
  mdns::message m;
  m.response = true;
  mdns::record srv;
  srv.name = "odd._zevra._tcp.local.";
  srv.rtype = mdns::kTypeSRV;
  srv.ttl = 120;
  srv.port = 443;
  mdns::record txt;
  txt.name = srv.name;
  txt.rtype = mdns::kTypeTXT;
  txt.ttl = 4500;
  txt.txt = {{"fp", std::string(64, 'c')}, {"name", "  \xff Box\x07 "}, {"ver", "1.\xfe"}, {"mods", "net,\xc3"}};
  m.answers = {srv, txt};
  mdns::Interface eth;
  eth.Index = 7;
  eth.Name = "eth0";
  alpha.server().fleetReady()->mdns->handle(m.pack(), mdns::UDPAddr{*base::net::IP::Parse("192.0.2.9"), 5353}, eth);
  Answer page = alpha.call("GET", "/api/fleet");
  ASSERT_EQ(page.status, 200);
  json::Value row = page.doc().at("found").at(0);
  EXPECT_EQ(row.at("name").as_string(), "Box");
  EXPECT_EQ(row.at("address").as_string(), "192.0.2.9:443");
  EXPECT_EQ(row.at("interface").as_string(), "eth0");
  EXPECT_EQ(row.at("version").as_string(), "1.");
  EXPECT_EQ(row.at("module_ids").as_array().size(), 2u);
  EXPECT_TRUE(row.at("online").as_bool());
}

// What a paired peer sends is kept and shown cleaned and bounded; facts
// too large to be any zevra's are refused, and the peer is not reporting.
TEST(FleetReads, APeersFactsAreCleanedAndBounded) {
  struct {
    std::string version, kept;
    bool read;
  } cases[] = {
      {"9.9.9\n<script>", "9.9.9<script>", true},
      {"1.0\x07" + std::string(300, 'v'), "1.0" + std::string(253, 'v'), true},
      {std::string(200 * 1024, 'v'), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.substr(0, 20));
    auto sends = [&](Config& cfg) { cfg.Version = c.version; };
    Machine alpha("alpha", false, false, sends), beta("beta");
    alpha.admin();
    beta.admin();
    ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
    std::shared_ptr<fleetState> f = beta.server().fleetReady();
    beta.server().readPeer(base::context::Background(), *f, beta.peers().front());
    const store::Peer p = beta.peers().front();
    json::Value row = beta.call("GET", "/api/fleet").doc().at("paired").at(0);
    if (!c.read) {
      EXPECT_TRUE(p.Facts.empty());
      EXPECT_FALSE(beta.server().failedAt(alpha.fp()).IsZero());
      EXPECT_FALSE(row.at("online").as_bool());
      continue;
    }
    Facts kept;
    ASSERT_TRUE(json::Unmarshal(p.Facts, kept).ok()) << p.Facts;
    EXPECT_EQ(kept.version, c.kept);
    EXPECT_EQ(row.at("version").as_string(), c.kept);
    EXPECT_TRUE(row.at("online").as_bool());
  }

  // Facts kept as they came are shown cleaned.
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !beta.peers()[0].Facts.empty(); }));
  const std::string facts =
      R"({"v":1,"name":"alpha","version":"2\u001b[31m","modules":[{"id":"net\n","name":"Net\u0007"}],)"
      R"("status":{"level":"bad","title":"\tTwo\u0085 things","problems":["a\rb"]}})";
  ASSERT_TRUE(beta.st().PeerSeen(base::context::Background(), alpha.fp(), "alpha", "", facts, beta.server().now()).ok());
  json::Value row = beta.call("GET", "/api/fleet").doc().at("paired").at(0);
  EXPECT_EQ(row.at("version").as_string(), "2[31m");
  EXPECT_EQ(row.at("modules").at(0).at("id").as_string(), "net");
  EXPECT_EQ(row.at("modules").at(0).at("name").as_string(), "Net");
  EXPECT_EQ(row.at("status").at("title").as_string(), "Two things");
  EXPECT_EQ(row.at("status").at("problems").at(0).as_string(), "ab");
}

TEST(FleetPairing, WithoutAFleetTheRoutesSaySo) {
  Machine alpha("alpha", true), beta("beta");
  alpha.admin();
  Answer page = alpha.call("GET", "/api/fleet");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.code(), "no_fleet");
  EXPECT_EQ(page.errorField("message"), "This zevra has no fleet identity.");
  EXPECT_EQ(page.errorField("hint"), "The log says why.");
  EXPECT_EQ(alpha.call("POST", "/api/fleet/code").code(), "no_fleet");
  EXPECT_EQ(alpha.call("POST", "/api/fleet/pair", R"({"address":"127.0.0.1:1","code":"2222222222"})").code(),
            "no_fleet");
  EXPECT_EQ(alpha.call("POST", "/api/fleet/look").status, 200);
  EXPECT_EQ(alpha.call("DELETE", "/api/fleet/code").status, 200);
  // A handshake for the fleet's name fails (the normal name served all
  // of the above).
  fleet::Identity beta_id = beta.id();
  Answer refused = beta.fleetCall(alpha, "GET", "/fleet/v1/facts", "", &beta_id);
  EXPECT_EQ(refused.status, 0) << refused.body;
}

}  // namespace
}  // namespace zevra::api

#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

// The one-line health is made of the Home cards, asked all at once.
TEST_F(ApiTest, StatusLineOfTheHomeCards) {
  moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network"}],"cards":[{"id":"disk","type":"status","title":"Disks","every":30,"perm":"net.access"},)"
                        R"({"id":"backup","type":"status","title":"Backups","every":30,"perm":"net.access"},)"
                        R"({"id":"wifi","type":"status","title":"Wi-Fi","every":30,"perm":"net.access"}])");
  std::atomic<int> mode{0};
  standin::Module mod(dir_.File("net.sock"), [&](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (mode == 1) {
      (void)w.Write("not json");
      return;
    }
    (void)w.Write(R"({"cards":{"disk":{"type":"status","level":"bad","msg":"Disk full","status":{"text":"full"}},)"
                  R"("backup":{"type":"status","level":"bad","facts":{"uptime_sec":93.7},"status":{"text":"old"}},)"
                  R"("wifi":{"type":"status","level":"warn","status":{"text":"slow"}}}})");
  });
  start();
  auto [st, uptime] = server_->statusLine(base::context::Background());
  EXPECT_EQ(st.level, "bad");
  EXPECT_EQ(st.title, "2 things need attention");
  EXPECT_EQ(st.problems, (std::vector<std::string>{"Disk full", "Backups"}));
  EXPECT_EQ(uptime, 93);
  // A module that stops answering takes its problems with it; this
  // machine's own cards still answer, so the line is not "Not reporting".
  mode = 1;
  auto [quiet, none] = server_->statusLine(base::context::Background());
  EXPECT_EQ(quiet.level, "good");
  EXPECT_EQ(quiet.title, "Everything is working");
  EXPECT_TRUE(quiet.problems.empty());
  EXPECT_EQ(none, 0);
}

TEST_F(ApiTest, StatusLineWithoutCards) {
  start();
  auto [st, uptime] = server_->statusLine(base::context::Background());
  EXPECT_EQ(st.level, "good");
  EXPECT_EQ(st.title, "Everything is working");
  EXPECT_TRUE(st.problems.empty());
}

}  // namespace
}  // namespace zevra::api

namespace zevra::api {
namespace {

// Router mode: the LAN view comes from the network module, and changes of
// the network while a refresh runs cost one more refresh, however many.
TEST_F(ApiTest, RouterModeAndNetworkChanges) {
  moduleManifest("router");
  moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network"}])");
  std::mutex mu;
  std::condition_variable cv;
  int overviews = 0;
  bool hold = false, held = false;
  standin::Module net(dir_.File("net.sock"), [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    overviews++;
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    lock.unlock();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"facts":[{"interface":"lo","role":"lan"},{"interface":"eth9","role":"wan"}]})");
  });
  standin::Module router(dir_.File("router.sock"), [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  start(false, [](Config& c) {
    c.MDNSListen = []() -> Result<std::unique_ptr<mdns::PacketConn>> { return base::errors::New("none here"); };
  });
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // The fleet's tasks end with ctx, also when an assertion ends the test.
  struct ending {
    base::context::CancelFunc c;
    ~ending() { c(); }
  } end{cancel};
  ASSERT_TRUE(server_->startFleet(ctx, dir_.File("fleet"), 8443).ok());
  std::shared_ptr<fleetState> f = server_->fleetReady();
  {
    std::lock_guard<std::mutex> lock(f->mu);
    EXPECT_TRUE(f->router);
    EXPECT_TRUE(f->known);
    EXPECT_EQ(f->lan, std::set<std::string>{"lo"});
  }
  http::Request r;
  r.local_addr = http::Addr{"tcp", "127.0.0.1:8443"};
  EXPECT_FALSE(server_->onWAN(*f, r)) << "an address of a LAN interface";
  r.local_addr = http::Addr{"tcp", "192.0.2.1:8443"};
  EXPECT_TRUE(server_->onWAN(*f, r));

  {
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  server_->fleetNetChanged(ctx);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  for (int i = 0; i < 10; ++i) server_->fleetNetChanged(ctx);
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard<std::mutex> lock(f->mu);
    return !f->looking;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(overviews, 3) << "the start, the first change and one more pass for the ten";
}

// The uplink as the network module's overview shows it: a port it calls
// "wan", or the one holding the default route (a veth, in a container),
// but never a tunnel that holds it.
TEST(OutsideHome, TheUplinkOfTheOverview) {
  struct Case {
    const char* name;
    const char* overview;
    std::set<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"a container's veth",
            R"({"interfaces":[{"name":"eth0","egress":true},{"name":"eth1"}],)"
            R"("facts":[{"interface":"eth0","role":"internal"},{"interface":"eth1","role":"internal"}]})",
            {"eth0"}},
           {"a physical port",
            R"({"interfaces":[{"name":"enp1s0","egress":true}],"facts":[{"interface":"enp1s0","role":"wan"}]})",
            {"enp1s0"}},
           {"a full tunnel",
            R"({"interfaces":[{"name":"wg0","egress":true},{"name":"eth0"}],)"
            R"("facts":[{"interface":"wg0","role":"tunnel"},{"interface":"eth0","role":"unused"}]})",
            {}},
           {"nothing readable", R"({"interfaces":[{"egress":true}],"facts":7})", {}},
       }) {
    SCOPED_TRACE(c.name);
    Result<json::Value> v = json::Parse(c.overview);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(uplinksOf(*v), c.want);
  }
}

}  // namespace
}  // namespace zevra::api
