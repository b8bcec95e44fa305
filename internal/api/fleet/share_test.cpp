// Account sharing between machines: the concealed preview and its plan, a
// start that needs a choice for every clash, the exchange that follows a
// change, SSH keys handed to the broker, and ending from either side.
#include <regex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using testing::HasSubstr;

store::SharedAccount account(std::string name, std::string pw, bool deleted = false) {
  store::SharedAccount a;
  a.Username = std::move(name);
  a.PwHash = std::move(pw);
  a.Deleted = deleted;
  a.Roles.names = {"admin"};
  a.Roles.sent = true;
  return a;
}

TEST(SharePlan, SecretsAreDigestsAndTheListsLeaveOutClashes) {
  store::AccountSet here;
  here.Accounts = {account("ann", "$pbkdf2-sha512$1$s$a"), account("bob", "$pbkdf2-sha512$1$s$b"),
                   account("cat", "$pbkdf2-sha512$1$s$c"), account("old", "", true)};
  here.Accounts[0].TOTPSecret = "JBSWY3DPEHPK3PXP";
  store::AccountSet there;
  there.Accounts = {account("ann", "$pbkdf2-sha512$1$s$a"), account("bob", "$pbkdf2-sha512$1$s$other"),
                    account("dan", "$pbkdf2-sha512$1$s$d"), account("old", "$pbkdf2-sha512$1$s$o")};
  there.Accounts[0].TOTPSecret = "JBSWY3DPEHPK3PXP";

  store::AccountSet hidden = redacted(here);
  Result<std::string> text = json::Marshal(hidden);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, testing::Not(HasSubstr("$pbkdf2-sha512$")));
  EXPECT_THAT(*text, testing::Not(HasSubstr("JBSWY3DPEHPK3PXP")));
  EXPECT_TRUE(std::regex_match(hidden.Accounts[0].PwHash, std::regex("^sha256:[0-9a-f]{64}$")));
  EXPECT_EQ(hidden.Accounts[3].PwHash, "") << "an empty secret stays empty";
  EXPECT_EQ(redacted(here).Accounts[1].PwHash, hidden.Accounts[1].PwHash) << "the same on every call";

  // What the peer sends is concealed the same way; ann is alike on both,
  // bob's passwords differ, old is gone here and alive there.
  sharePlan plan = planShare(here, redacted(there));
  std::vector<std::string> clashes;
  for (const store::Clash& c : plan.clashes) clashes.push_back(c.Kind + "/" + c.Name);
  EXPECT_EQ(clashes, (std::vector<std::string>{"account/bob", "account/old"}));
  EXPECT_EQ(plan.to_there, std::vector<std::string>{"cat"});
  EXPECT_EQ(plan.to_here, std::vector<std::string>{"dan"});
  // Keeping there's bob takes its password, which ends bob's sign-ins here;
  // old, gone here, has none to end.
  EXPECT_EQ(plan.if_kept_there, (std::map<std::string, std::string>{
                                    {"account/bob", "Keeping the other zevra's bob takes its password, and ends bob's "
                                                    "sessions and phones here."}}));
  Result<std::string> empty = json::Marshal(planShare({}, {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"clashes":[],"to_there":[],"to_here":[]})");
}

TEST(ShareNames, WhereAChangeWasMade) {
  const std::string fp = std::string(60, 'a') + "b0c1";
  std::map<std::string, std::string> names{{"f1", "this zevra"}, {"f2", ""}};
  EXPECT_EQ(whereMade(names, "f1"), "this zevra");
  EXPECT_EQ(whereMade(names, fp), "another zevra (" + fleet::Short(fp) + ")");
  EXPECT_EQ(whereMade(names, ""), "a zevra");
}

// Two paired machines, alpha asking and beta showing the code.
class Sharing : public testing::Test {
 protected:
  void pairUp(Machine& asker, Machine& host) {
    asker.admin();
    host.admin();
    Answer paired = asker.pair(host, host.code());
    ASSERT_EQ(paired.status, 200) << paired.body;
  }
  static std::string shareCode(Machine& host, const Machine& for_) {
    Answer a = host.call("POST", "/api/fleet/code", R"({"share_with":")" + for_.fp() + "\"}");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? std::string(a.doc().at("code").as_string()) : "";
  }
  static std::string share(const Machine& on, const Machine& other) {
    for (const store::Peer& p : const_cast<Machine&>(on).peers()) {
      if (p.Fingerprint == other.fp()) return p.Share;
    }
    return "";
  }
  static std::optional<store::User> user(Machine& m, const std::string& name) {
    auto users = m.st().ListUsers(base::context::Background());
    if (!users.ok()) return std::nullopt;
    for (const store::User& u : *users) {
      if (u.Username == name) return u;
    }
    return std::nullopt;
  }
  static std::string hashOf(Machine& m, const std::string& name) {
    auto set = m.st().Accounts(base::context::Background());
    if (!set.ok()) return "";
    for (const store::SharedAccount& a : set->Accounts) {
      if (a.Username == name && !a.Deleted) return a.PwHash;
    }
    return "";
  }
};

TEST_F(Sharing, PreviewStartExchangeAndEnd) {
  Machine alpha("alpha"), beta("beta");
  pairUp(alpha, beta);
  ASSERT_TRUE(alpha.st().CreateUser(base::context::Background(), "carol", "", "carol-password-1", {}).ok());
  ASSERT_TRUE(beta.st().CreateUser(base::context::Background(), "dave", "", "dave-password-1", {}).ok());
  const std::string path = "/api/fleet/peers/" + beta.fp() + "/share";

  // A pairing code is not a share code: refused by beta, counted, audited.
  Answer wrong = alpha.call("POST", path + "/preview", R"({"code":")" + beta.code() + "\"}");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(wrong.code(), "refused");
  EXPECT_EQ(wrong.errorField("message"), "That is not a code beta is showing.");
  std::vector<store::AuditEntry> denied = beta.audits("core.fleet.share");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Result, "denied");
  EXPECT_EQ(denied[0].Detail, "the code to share accounts was wrong");
  EXPECT_EQ(denied[0].Target, "alpha");

  const std::string code = shareCode(beta, alpha);
  EXPECT_EQ(alpha.call("POST", path + "/preview", R"({"code":"R3TB-H8NC"})").code(), "bad_code");
  EXPECT_EQ(alpha.call("POST", "/api/fleet/peers/" + std::string(64, 'f') + "/share/preview",
                       R"({"code":")" + code + "\"}")
                .code(),
            "not_paired");

  // Typed in lower case with blanks; both anns have their own password.
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  typed.replace(4, 1, " ");
  Answer preview = alpha.call("POST", path + "/preview", R"({"code":")" + typed + "\"}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_THAT(preview.body, testing::Not(HasSubstr("$pbkdf2-sha512$")));
  EXPECT_THAT(preview.body, HasSubstr(R"("clashes":[{"kind":"account","name":"ann")"));
  EXPECT_THAT(preview.body, HasSubstr(R"("to_there":["carol"],"to_here":["dave"])"));
  EXPECT_THAT(preview.body, HasSubstr(R"("if_kept_there":{"account/ann":"Keeping beta's ann takes its password, )"
                                      R"(and ends ann's sessions and phones here."})"));

  // No choice for ann: refused, and nothing changed on either side.
  Answer unchosen = alpha.call("POST", path, R"({"code":")" + code + R"(","keep":{}})");
  EXPECT_EQ(unchosen.status, 409) << unchosen.body;
  EXPECT_FALSE(unchosen.doc().at("ok").as_bool());
  EXPECT_EQ(unchosen.doc().at("problem").as_string(), "Choose which account ann to keep: this zevra's or beta's.");
  EXPECT_EQ(unchosen.doc().at("plan").at("to_here").at(0).as_string(), "dave");
  EXPECT_EQ(share(alpha, beta), "see");
  EXPECT_EQ(share(beta, alpha), "see");
  EXPECT_FALSE(user(alpha, "dave"));
  EXPECT_TRUE(alpha.audits("core.fleet.share").empty());

  const std::string ann_here = hashOf(alpha, "ann");
  Answer started = alpha.call("POST", path, R"({"code":")" + code + R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"ok\":true,\"problems\":null}\n");
  EXPECT_EQ(share(alpha, beta), "accounts");
  EXPECT_EQ(share(beta, alpha), "accounts");
  // The first exchange ran before the answer: each side has the other's.
  EXPECT_EQ(hashOf(beta, "carol"), hashOf(alpha, "carol"));
  EXPECT_EQ(hashOf(alpha, "dave"), hashOf(beta, "dave"));
  EXPECT_EQ(hashOf(beta, "ann"), ann_here) << "alpha's ann was kept";
  // beta's ann took alpha's password: what beta's own opened has ended.
  EXPECT_EQ(beta.call("GET", "/api/session").code(), "no_session");
  EXPECT_EQ(alpha.call("GET", "/api/session").status, 200);
  beta.signIn();
  EXPECT_EQ(alpha.audits("core.fleet.share").front().Detail,
            "accounts shared with beta; 1 clash(es) chosen, 1 account(s) copied there, 1 here");
  EXPECT_EQ(beta.audits("core.fleet.share").front().Detail, "accounts shared with alpha, by this zevra's code");
  EXPECT_EQ(beta.audits("core.fleet.share").front().Actor, "ann");

  // The code is spent; a second start finds sharing on and asks nobody.
  EXPECT_EQ(alpha.call("POST", path + "/preview", R"({"code":")" + code + "\"}").code(), "refused");
  Answer again = alpha.call("POST", path, R"({"code":")" + code + R"(","keep":{}})");
  EXPECT_EQ(again.body, "{\"ok\":true,\"already\":true}\n");

  // The page shows the exchange's status for the sharing peer.
  Answer page = alpha.call("GET", "/api/fleet");
  json::Value row = page.doc().at("paired").at(0);
  EXPECT_EQ(row.at("share").as_string(), "accounts");
  EXPECT_TRUE(row.at("accounts").as_object().contains("last_ok")) << page.body;

  // An account made here reaches beta a second later, with its hash.
  ASSERT_TRUE(alpha.st().CreateUser(base::context::Background(), "erin", "Erin", "erin-password-1", {}).ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return user(beta, "erin").has_value(); }));
  EXPECT_EQ(hashOf(beta, "erin"), hashOf(alpha, "erin"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (const store::AuditEntry& e : beta.audits("core.user.create")) {
      if (e.Target == "erin") return true;
    }
    return false;
  }));
  for (const store::AuditEntry& e : beta.audits("core.user.create")) {
    if (e.Target != "erin") continue;
    EXPECT_EQ(e.Detail, "shared: made on alpha, from alpha");
    EXPECT_EQ(e.Actor, "-");
  }

  // Ending on beta tells alpha; both go back to seeing.
  Answer end = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp() + "/share");
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_TRUE(end.doc().at("told").as_bool());
  EXPECT_EQ(share(alpha, beta), "see");
  EXPECT_EQ(share(beta, alpha), "see");
  EXPECT_EQ(beta.audits("core.fleet.share.end").front().Detail,
            "stopped sharing accounts with alpha; alpha was told");
  EXPECT_EQ(alpha.audits("core.fleet.share.end").front().Detail, "beta stopped sharing accounts");
  EXPECT_TRUE(user(alpha, "dave").has_value()) << "the accounts stay";
}

// One side that still shares is refused by the other, and says so.
TEST_F(Sharing, EndingWhileThePeerIsAwayAndItsRefusal) {
  Machine alpha("alpha"), beta("beta");
  pairUp(alpha, beta);
  Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                              R"({"code":")" + shareCode(beta, alpha) + R"(","keep":{"account/ann":"there"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(hashOf(alpha, "ann"), hashOf(beta, "ann")) << "beta's ann was kept";

  // beta's record of alpha points nowhere: ending there tells nobody.
  store::Peer p = beta.peers().front();
  p.Address = "127.0.0.1:1";
  ASSERT_TRUE(beta.st().PutPeer(base::context::Background(), p).ok());
  ASSERT_TRUE(beta.st().SetPeerShare(base::context::Background(), alpha.fp(), "accounts").ok());
  Answer end = beta.call("DELETE", "/api/fleet/peers/" + alpha.fp() + "/share");
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_FALSE(end.doc().at("told").as_bool());
  EXPECT_EQ(beta.audits("core.fleet.share.end").front().Detail,
            "stopped sharing accounts with alpha; it could not be reached, and what it sends is refused from now");
  EXPECT_EQ(share(alpha, beta), "accounts");

  // alpha's exchanges are refused now, and its status names the refusal.
  std::shared_ptr<fleetState> f = alpha.server().fleetReady();
  exchangeAccounts(alpha.server(), base::context::Background(), *f, alpha.peers().front());
  std::optional<peerAccounts> row = accountsRow(*f, alpha.peers().front());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->problem,
            "beta could not be reached to share accounts: This zevra does not share accounts with alpha.");
}

// A sharing peer that sends thousands of accounts this machine refuses
// (they name a role it lacks), stamped anew for each exchange: each
// exchange writes its first few refusals and one row that counts the rest,
// however often the peer renews its stamps.
TEST_F(Sharing, APeersRefusalsAreBoundedPerExchange) {
  Machine alpha("alpha"), beta("beta");
  pairUp(alpha, beta);
  Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                              R"({"code":")" + shareCode(beta, alpha) + R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto refused = [&] {
    std::vector<store::AuditEntry> out;
    for (const store::AuditEntry& e : alpha.audits("core.user.update")) {
      if (e.Result == "denied") out.push_back(e);
    }
    return out;
  };
  const size_t before = refused().size();
  const int kSent = 2000;
  const int64_t stamped = alpha.server().now().UnixMilli();
  for (int exchange = 1; exchange <= 3; ++exchange) {
    SCOPED_TRACE(exchange);
    store::AccountSet set;
    for (int i = 0; i < kSent; ++i) {
      store::SharedAccount a = account("ghost" + std::to_string(i), "$pbkdf2-sha512$1$s$g");
      a.Roles.names = {"no-such-role"};
      a.Ver = store::Stamp{stamped - exchange, beta.fp()};
      set.Accounts.push_back(std::move(a));
    }
    Result<std::string> body = json::Marshal(set);
    ASSERT_TRUE(body.ok());
    Answer a = beta.fleetCall(alpha, "POST", "/fleet/v1/accounts", *body);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
    std::vector<store::AuditEntry> rows = refused();
    ASSERT_EQ(rows.size(), before + 11u * exchange);
    EXPECT_EQ(rows.front().Detail.rfind("held back " + std::to_string(kSent - 10) + " more: ", 0), 0u)
        << rows.front().Detail;
    EXPECT_THAT(rows.front().Detail, HasSubstr("; from beta " + std::to_string(kSent - 10)));
    EXPECT_EQ(rows.front().RemoteAddr, alpha.peers().front().Address);
    EXPECT_EQ(rows[1].Detail.rfind("shared from beta, not applied: ", 0), 0u) << rows[1].Detail;
  }
}

// What the previous version sends on the fleet's routes, word for word, is
// still taken: its bodies carry members left out when empty, and members a
// newer side does not know are passed over.
TEST_F(Sharing, ThePreviousVersionsBodiesAreTaken) {
  Machine alpha("alpha"), beta("beta");
  pairUp(alpha, beta);
  Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                              R"({"code":")" + shareCode(beta, alpha) + R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string stamp = std::to_string(alpha.server().now().UnixMilli() - 1000);
  struct {
    const char* name;
    std::string path, body;
    int status;
  } cases[] = {
      {"an account set", "/fleet/v1/accounts",
       R"({"accounts":[{"username":"olga","display_name":"Olga","pw_hash":")" + hashOf(alpha, "ann") +
           R"(","roles":["admin"],"ver":{"at":)" + stamp + R"(,"by":")" + beta.fp() +
           R"("},"base":{"at":0,"by":""},"updated":1700000000,"later":1}],"roles":[]})",
       200},
      {"news of a wrong code", "/fleet/v1/totp",
       R"({"id":"0123456789abcdef01234567","event":{"username":"ann","wrong":true,"at":"2026-01-01T00:00:00Z"}})",
       200},
      {"a share code", "/fleet/v1/share/preview", R"({"code":"2222-2222-22"})", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = beta.fleetCall(alpha, "POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  EXPECT_TRUE(user(alpha, "olga").has_value());
}

// Keys of an administrator taken in a merge reach the broker there.
TEST_F(Sharing, AdministratorsKeysReachTheOtherBroker) {
  Machine alpha("alpha", false, true), beta("beta", false, true);
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGxl ann@alpha";
  alpha.brokerStandin().result("core.ssh.state", R"({"accounts":{"ann":{"keys":[{"line":")" + key + R"("}]}}})");
  alpha.brokerStandin().result("core.ssh.reconcile", R"({"accounts":[]})");
  beta.brokerStandin().result("core.ssh.state", R"({"accounts":{}})");
  beta.brokerStandin().result("core.ssh.reconcile", R"({"accounts":[]})");
  beta.brokerStandin().result("core.ssh.keys", R"({"ok":true})");
  pairUp(alpha, beta);
  Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                              R"({"code":")" + shareCode(beta, alpha) + R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testsupport::WaitFor([&] { return beta.brokerStandin().countOf("core.ssh.keys") > 0; }));
  std::vector<broker::proto::Request> calls = beta.brokerStandin().receivedOf("core.ssh.keys");
  EXPECT_EQ(calls[0].Args.text(), R"({"username":"ann","keys":[")" + key + "\"]}");
  EXPECT_EQ(calls[0].Actor.User, "zevra");
}

}  // namespace
}  // namespace zevra::api
