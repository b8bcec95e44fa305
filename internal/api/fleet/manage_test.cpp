// Managing a machine that shares accounts through this one's routes.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/json/value.h"
#include "internal/base/sqlite/sqlite.h"

namespace zevra::api {
namespace {

using testing::HasSubstr;

// Each row gives the decoded path and its escaped form. They differ where an escape hides a slash
// or a dot: "/api/a/session" would pass by itself and is refused only for its "%2F".
TEST(PeerPaths, WhatAManagingMachineMayReach) {
  struct {
    std::string method, path, escaped;
    bool allowed;
  } cases[] = {
      {"GET", "/api/session", "/api/session", true},
      {"POST", "/api/session", "/api/session", false},
      {"DELETE", "/api/session", "/api/session", false},
      {"GET", "/api/session/device", "/api/session/device", false},
      {"POST", "/api/session/password", "/api/session/password", true},
      {"GET", "/modules/net/", "/modules/net/", false},
      {"GET", "/modules/net/index.html", "/modules/net/index.html", true},
      {"GET", "/fleet/v1/facts", "/fleet/v1/facts", false},
      {"GET", "/", "/", false},
      {"GET", "/api/users/", "/api/users/", false},
      {"GET", "/api/../fleet/v1/facts", "/api/../fleet/v1/facts", false},
      {"GET", "/api//users", "/api//users", false},
      {"GET", "/api/a/session", "/api/a%2Fsession", false},
      {"GET", "/api/a.b", "/api/a%2Eb", false},
      {"GET", "/api/a\\b", "/api/a%5cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(peerPathAllowed(c.method, c.path, c.escaped), c.allowed) << c.method << " " << c.path;
}

TEST(PeerManagement, ThroughTheRealRoutes) {
  // Both get an account named ann below, which managing depends on: alpha sends the name and beta
  // looks it up among its own users.
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  // beta gives out the code and alpha uses it, so alpha is the one that joins.
  ASSERT_EQ(alpha.pair(beta, beta.code()).status, 200);
  const std::string base = "/peer/" + beta.fp();
  // Pairing alone does not set the peer's Share to "accounts", so handlePeer answers from alpha
  // without asking beta.
  EXPECT_EQ(alpha.call("GET", base + "/api/session").code(), "not_managed") << "seeing is not sharing";

  // Sharing needs a code of its own, made on beta for alpha's fingerprint. Both machines already
  // have an ann, so the request also says which to keep; alpha's browser session is used on
  // afterwards without a new sign-in.
  Answer code = beta.call("POST", "/api/fleet/code", R"({"share_with":")" + alpha.fp() + "\"}");
  Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                              R"({"code":")" + std::string(code.doc().at("code").as_string()) +
                                  R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;

  Answer session = alpha.call("GET", base + "/api/session");
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_THAT(session.body, HasSubstr("\"ann\""));
  EXPECT_TRUE(session.header.Get("Set-Cookie").empty());

  // A change through it needs no token there, and beta says where it came from.
  Answer made = alpha.call("POST", base + "/api/fleet/code");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.header.Get("Set-Cookie").empty());
  std::vector<store::AuditEntry> codes = beta.audits("core.fleet.code");
  // Stops the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(codes.empty());
  // beta also made codes by direct calls earlier, so this relies on the newest entry coming first.
  EXPECT_EQ(codes.front().RemoteAddr, "via alpha (127.0.0.1)");
  EXPECT_EQ(codes.front().Actor, "ann");

  for (const std::string& rest : {std::string("/api/session/device"), std::string("/fleet/v1/facts"),
                                  std::string("/api/fleet/")}) {
    // The code "not_found" is handlePeer's own, given before anything is sent to beta.
    Answer refused = alpha.call("GET", base + rest);
    EXPECT_EQ(refused.status, 404) << rest;
    EXPECT_EQ(refused.code(), "not_found") << rest;
  }
  // The same path passed with GET above, so here it is the method that is refused.
  EXPECT_EQ(alpha.call("POST", base + "/api/session", "{}").code(), "not_found");

  // An account switched off there may do nothing.
  ASSERT_TRUE(beta.st().CreateUser(base::context::Background(), "zed", "", "zed-password-12", {"admin"}).ok());
  // Stamped further ahead than alpha takes from a peer, so the exchange
  // does not carry the switch-off to alpha and end ann's session there
  // before the call below.
  auto db = base::sqlite::Conn::Open(beta.dir("zevra.db"), {});
  // A second connection to the database file beta has open, used to change the row without going
  // through beta's routes.
  ASSERT_TRUE(db.ok());
  auto off_there =
      db->Exec("UPDATE users SET disabled = 1, ver_at = ver_at + 172800000 WHERE username = 'ann'");
  ASSERT_TRUE(off_there.ok());
  // Without this, an update that matched nobody would show up only as a puzzling failure in the
  // call below.
  ASSERT_EQ(off_there->rows_affected, 1);
  // alpha still holds ann's session and lets the request out. The refusal comes from beta's
  // handleFleetProxy, and alpha passes its status and body back.
  Answer off = alpha.call("GET", base + "/api/session");
  EXPECT_EQ(off.status, 403) << off.body;
  EXPECT_EQ(off.code(), "no_account");
}

}  // namespace
}  // namespace zevra::api
