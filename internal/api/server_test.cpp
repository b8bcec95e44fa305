#include "internal/api/server.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/router.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using standin::Answer;

// A signed-in browser: its cookie and CSRF token.
struct Browser {
  std::string cookie;
  std::string csrf;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_.follow_redirects = false;
    broker_ = std::make_unique<standin::Broker>(dir_ / "broker.sock");
    auto st = store::Store::Open(dir_ / "zevra.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    for (const events::Channel& ch : CoreChannels()) ASSERT_FALSE(hub_.Register(ch));
    client_ = broker::NewClient(dir_ / "broker.sock", 5 * base::time::kSecond);
    std::filesystem::create_directories(dir_ / "modules");
    std::filesystem::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web/index.html") << "<title>start</title>";
  }

  void start(bool with_web = true, const std::function<void(Config&)>& tweak = {}) {
    registry_ = std::make_unique<modreg::Registry>(hub_, base::log::Logger::Discard());
    (void)registry_->Load(dir_ / "modules");
    Config cfg;
    cfg.Store = store_.get();
    cfg.Hub = &hub_;
    cfg.Broker = client_.get();
    cfg.Modules = registry_.get();
    cfg.Logger = base::log::Logger::Discard();
    if (with_web) cfg.WebDir = dir_ / "web";
    if (tweak) tweak(cfg);
    server_ = std::make_unique<Server>(std::move(cfg));
    auto sub = hub_.Subscribe({"core.audit"});
    ASSERT_TRUE(sub.ok());
    audits_ = *sub;
    http_.handler = server_->Handler();
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    addr_ = (*ln)->Address().address;
    serving_ = std::thread([this, l = *ln] { (void)http_.Serve(l); });
  }

  void TearDown() override {
    if (serving_.joinable()) {
      (void)http_.Close();
      serving_.join();
    }
    server_.reset();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const Browser* b = nullptr, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::NewRequest(base::context::Background(), method, "http://" + addr_ + path,
                                body.empty() ? http::Body() : http::Body::FromString(body));
    EXPECT_TRUE(req.ok());
    if (b != nullptr) {
      req->header.Set("Cookie", "zevra_session=" + b->cookie);
      if (!b->csrf.empty()) req->header.Set("X-CSRF-Token", b->csrf);
    }
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = web_.Do(*req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    Answer a;
    if (!resp.ok()) return a;
    a.status = resp->status_code;
    a.header = resp->header;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    return a;
  }

  int64_t user(const std::string& name, const std::string& password, std::vector<std::string> roles = {"admin"}) {
    auto id = store_->CreateUser(base::context::Background(), name, "", password, roles);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  Answer login(const std::string& name, const std::string& password, const std::string& extra = "") {
    return call("POST", "/api/session",
                R"({"username":")" + name + R"(","password":")" + password + "\"" + extra + "}");
  }

  Browser signIn(const std::string& name, const std::string& password) {
    Answer a = login(name, password);
    EXPECT_EQ(a.status, 200) << a.body;
    Browser b;
    for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
      if (c.name == "zevra_session") b.cookie = c.value;
    }
    json::Value d = a.doc();
    if (d.is_object()) b.csrf = std::string(d.at("csrf").as_string());
    return b;
  }

  std::vector<store::AuditEntry> auditOf(const std::string& action) {
    store::AuditQuery q;
    q.Action = action;
    q.Limit = 100;
    auto list = store_->ListAudit(base::context::Background(), q);
    return list.ok() ? *list : std::vector<store::AuditEntry>{};
  }

  // Waits for the audit event of action on the hub.
  bool awaitAudit(const std::string& action) {
    for (;;) {
      auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
      std::optional<events::EventPtr> ev = audits_->Events().Recv(ctx);
      cancel();
      if (!ev.has_value()) return false;
      if ((*ev)->Data.text().find("\"" + action + "\"") != std::string::npos) return true;
    }
  }

  void moduleManifest(const std::string& id, const std::string& extra = "") {
    std::filesystem::create_directories(dir_ / ("modules/" + id + "/ui"));
    std::ofstream(dir_ / ("modules/" + id + "/module.json"))
        << R"({"id":")" << id << R"(","name":"Net )" << id << R"(","api_version":1,"socket":")"
        << (dir_ / (id + ".sock")) << "\"" << extra << "}";
  }

  standin::TempDir dir_;
  std::unique_ptr<standin::Broker> broker_;
  std::unique_ptr<store::Store> store_;
  events::Hub hub_;
  std::unique_ptr<broker::Client> client_;
  std::unique_ptr<modreg::Registry> registry_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<events::Sub> audits_;
  http::Server http_;
  http::Client web_;
  std::string addr_;
  std::thread serving_;
};

TEST_F(ApiTest, HealthAnswersWithoutSessionAndReusesAGoodBrokerCheck) {
  // A clock that stands still within the first second, however slowly the
  // machine runs, and a reuse time no run of this test outlasts.
  const Time t0 = base::time::SystemClock().Now();
  std::atomic<int64_t> offset_ms{0};
  start(true, [&](Config& cfg) {
    cfg.Now = [t0, &offset_ms] { return t0.Add(offset_ms.load() * base::time::kMillisecond); };
    cfg.HealthCacheFor = base::time::kHour;
  });
  offset_ms = 999;
  Answer a = call("GET", "/api/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.doc().at("status").as_string(), "ok");
  EXPECT_EQ(a.doc().at("uptime").as_int64(), 0);
  EXPECT_FALSE(a.header.Get("X-Request-Id").empty());
  EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/health").status, 200);
  // Probes without a session cannot turn into a flood of broker audit lines.
  EXPECT_EQ(broker_->receivedOf("core.ping").size(), 1u);
  EXPECT_EQ(broker_->receivedOf("core.ping")[0].Actor.User, "health");
  EXPECT_EQ(broker_->receivedOf("core.ping")[0].Actor.UserID, 0);
  EXPECT_TRUE(broker_->receivedOf("core.ping")[0].Actor.SessionID.empty());
  offset_ms = 61500;
  EXPECT_EQ(call("GET", "/api/health").doc().at("uptime").as_int64(), 61);
}

TEST_F(ApiTest, HealthIsDegradedWithoutBroker) {
  broker_->stop();
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kHour; });
  Answer a = call("GET", "/api/health");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.doc().at("status").as_string(), "degraded");
  EXPECT_TRUE(a.doc().as_object().contains("uptime"));
  // An unreachable broker logged nothing: the next probe asks again and
  // sees it back.
  broker_ = std::make_unique<standin::Broker>(dir_ / "broker.sock");
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

TEST_F(ApiTest, HealthReusesABrokerRefusalToo) {
  broker_->on("core.ping", [](const broker::proto::Request& req) {
    broker::proto::Response r;
    r.ID = req.ID;
    r.Error = broker::proto::Error{"EDENIED", "not for you"};
    return r;
  });
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kHour; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("GET", "/api/health").status, 503);
  EXPECT_EQ(broker_->receivedOf("core.ping").size(), 1u);
}

TEST_F(ApiTest, GuardRefusals) {
  user("alice", "pw-alice-1", {"operator"});
  start();
  Answer none = call("GET", "/api/session");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.code(), "no_session");
  EXPECT_EQ(none.errorField("message"), "Sign in to continue.");

  Browser stale{"0123456789abcdef", ""};
  Answer expired = call("GET", "/api/session", "", &stale);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.errorField("message"), "Your session has expired. Sign in again.");
  EXPECT_THAT(expired.header.Get("Set-Cookie"), HasSubstr("Max-Age=0"));

  Browser b = signIn("alice", "pw-alice-1");
  Browser no_token{b.cookie, ""};
  Answer csrf = call("POST", "/api/broker/ping", "", &no_token);
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.code(), "csrf");
  Browser wrong{b.cookie, b.csrf.substr(0, b.csrf.size() - 1) + (b.csrf.back() == 'a' ? "b" : "a")};
  EXPECT_EQ(call("POST", "/api/broker/ping", "", &wrong).code(), "csrf");
  Browser longer{b.cookie, b.csrf + "0"};
  EXPECT_EQ(call("POST", "/api/broker/ping", "", &longer).code(), "csrf");
  // Refused before the broker heard of it.
  EXPECT_TRUE(broker_->receivedOf("core.ping").empty());

  Answer os = call("GET", "/api/os?x=1", "", &b);
  EXPECT_EQ(os.status, 403);
  EXPECT_EQ(os.code(), "forbidden");
  EXPECT_EQ(os.errorField("hint"), "Required permission: zevra.admin");
  auto refusals = auditOf("core.access.denied");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].Target, "zevra.admin");
  EXPECT_EQ(refusals[0].Detail, "GET /api/os");
  EXPECT_EQ(refusals[0].Actor, "alice");
  EXPECT_EQ(refusals[0].RequestID, os.header.Get("X-Request-Id"));

  Answer any = call("GET", "/api/people", "", &b);
  EXPECT_EQ(any.status, 403);
  EXPECT_EQ(any.errorField("hint"), "Required permission: core.user.read or core.household.read");
  EXPECT_EQ(auditOf("core.access.denied")[0].Target, "core.user.read");
}

TEST_F(ApiTest, SignInWhoAmISignOut) {
  int64_t id = user("admin1", "a-good-password");
  start();
  Answer a = login("admin1", "a-good-password");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value d = a.doc();
  EXPECT_EQ(d.at("user").at("username").as_string(), "admin1");
  EXPECT_EQ(d.at("csrf").as_string().size(), 64u);
  EXPECT_EQ(d.at("server").at("version").as_string(), "1.179.0");
  EXPECT_FALSE(d.at("server").at("dev").as_bool());
  EXPECT_FALSE(d.as_object().contains("phone"));
  std::string set_cookie = a.header.Get("Set-Cookie");
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("Path=/"));
  auto logins = auditOf("core.session.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Result, "ok");
  EXPECT_EQ(logins[0].ActorID.value_or(0), id);
  EXPECT_EQ(logins[0].RemoteAddr, "127.0.0.1");

  Browser b = signIn("admin1", "a-good-password");
  Answer who = call("GET", "/api/session", "", &b);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.doc().at("csrf").as_string(), b.csrf);
  EXPECT_EQ(who.doc().at("grants").as_array().size(), 1u);

  Browser no_token{b.cookie, ""};
  EXPECT_EQ(call("DELETE", "/api/session", "", &no_token).code(), "csrf");
  Answer out = call("DELETE", "/api/session", "", &b);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 401);
  EXPECT_EQ(auditOf("core.session.logout").size(), 1u);
}

TEST_F(ApiTest, SessionsSlideAtMostOnceAMinuteAndNeverPastThirtyDays) {
  const Time t0 = base::time::SystemClock().Now();
  std::atomic<int64_t> offset_s{0};
  user("rita", "ritas-password");
  start(true, [&](Config& cfg) {
    cfg.Now = [t0, &offset_s] { return t0.Add(offset_s.load() * base::time::kSecond); };
  });
  Browser b = signIn("rita", "ritas-password");
  auto slidAt = [&](int64_t offset) {
    offset_s = offset;
    Answer a = call("GET", "/api/session", "", &b);
    EXPECT_EQ(a.status, 200) << "at +" << offset << " s: " << a.body;
    return a.header.Get("Set-Cookie");
  };
  EXPECT_EQ(slidAt(0), "");
  EXPECT_EQ(slidAt(30), "");  // gains less than a minute
  std::string moved = slidAt(120);
  EXPECT_THAT(moved, HasSubstr("zevra_session=" + b.cookie));
  EXPECT_THAT(moved, HasSubstr("Expires="));
  EXPECT_THAT(moved, ::testing::Not(HasSubstr("Max-Age")));
  EXPECT_EQ(slidAt(150), "");
  // Near the 30-day limit the expiry stops there, and then never moves.
  const int64_t day = 24 * 3600;
  EXPECT_NE(slidAt(29 * day + 13 * 3600), "");
  EXPECT_EQ(slidAt(29 * day + 14 * 3600), "");

  // A phone's session slides in the store, but is never sent as a cookie.
  offset_s = 0;
  Answer paired = login("rita", "ritas-password", R"(,"device":{"name":"p"})");
  ASSERT_EQ(paired.status, 200);
  Browser phone;
  for (const http::Cookie& c : http::ReadSetCookies(paired.header)) {
    if (c.name == "zevra_session") phone.cookie = c.value;
  }
  offset_s = 600;
  Answer later = call("GET", "/api/session", "", &phone);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header.Get("Set-Cookie"), "");
  EXPECT_NE(later.doc().at("expires_at").as_string(), paired.doc().at("expires_at").as_string());
}

TEST_F(ApiTest, SignInRefusals) {
  user("bob", "bobs-password");
  ASSERT_FALSE(store_->SetDisabled(base::context::Background(), user("carol", "carols-password"), true));
  start();
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string detail;  // of the refusal's audit entry; empty: none written
  } cases[] = {
      {R"({"username":"bob","password":"wrong"})", 401, "bad_credentials", "bad credentials"},
      {R"({"username":"nobody","password":"x"})", 401, "bad_credentials", "bad credentials"},
      {R"({"username":"carol","password":"carols-password"})", 401, "bad_credentials", "account disabled"},
      {R"({"username":"bob","password":"bobs-password","extra":1})", 400, "bad_request", ""},
      {"", 400, "bad_request", ""},
  };
  size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/session", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
    auto entries = auditOf("core.session.login");
    if (!c.detail.empty()) {
      ++written;
      ASSERT_EQ(entries.size(), written);
      EXPECT_EQ(entries[0].Detail, c.detail);
      EXPECT_EQ(entries[0].Result, "denied");
    }
    EXPECT_EQ(entries.size(), written);
  }
  std::string long_name(100, 'x');
  login(long_name, "x");
  EXPECT_EQ(auditOf("core.session.login")[0].Actor, std::string(64, 'x'));
}

TEST_F(ApiTest, EleventhSignInWithinAMinuteIsRateLimited) {
  user("dave", "daves-password");
  start();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("nobody", "x").status, 401);
  EXPECT_EQ(call("POST", "/api/session", "not json").status, 400);  // counts too
  Answer a = login("dave", "daves-password");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "rate_limited");
  EXPECT_EQ(a.errorField("hint"), "Wait a minute before trying again.");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "rate limited");
}

TEST(RateLimiter, WindowPerAddress) {
  rateLimiter l(10, 60 * base::time::kSecond);
  Time t0 = base::time::Unix(1000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.allow("a", t0));
  EXPECT_FALSE(l.allow("a", t0.Add(59 * base::time::kSecond)));
  EXPECT_TRUE(l.allow("b", t0));
  EXPECT_TRUE(l.allow("a", t0.Add(61 * base::time::kSecond)));
  l.sweep(t0.Add(200 * base::time::kSecond));
  EXPECT_EQ(l.size(), 0u);
}

TEST_F(ApiTest, RepeatedFailuresLockTheAccountAtHome) {
  user("erin", "erins-password");
  start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("erin", "nope").code(), "bad_credentials");
  Answer a = login("erin", "erins-password");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.code(), "locked");
  EXPECT_EQ(a.errorField("message"), "This account is locked after repeated failed sign-ins.");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "account locked");
}

TEST_F(ApiTest, FromOutsideSignInNeedsASecondFactor) {
  int64_t id = user("olga", "olgas-password");
  start(true, [](Config& cfg) {
    cfg.FromOutside = [](const http::Request& r) { return r.header.Get("X-Test-Outside") == "1"; };
  });
  const std::vector<std::pair<std::string, std::string>> outside = {{"X-Test-Outside", "1"}};
  const std::string right = R"({"username":"olga","password":"olgas-password"})";

  // A right password without a second factor answers as a wrong one, so
  // that the internet does not learn the password was right.
  Answer a = call("POST", "/api/session", right, nullptr, outside);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.code(), "bad_credentials");
  EXPECT_EQ(a.errorField("message"), "That username and password do not match.");
  EXPECT_EQ(a.header.Get("Set-Cookie"), "");
  auto entries = auditOf("core.session.login");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "from outside, without a second factor");
  EXPECT_EQ(entries[0].Actor, "olga");
  EXPECT_EQ(entries[0].ActorID.value_or(0), id);

  // A session made at home does not pass from outside.
  Browser b = signIn("olga", "olgas-password");
  Answer who = call("GET", "/api/session", "", &b, outside);
  EXPECT_EQ(who.status, 401);
  EXPECT_EQ(who.code(), "second_factor_needed");
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 200);

  // A lock from outside has its own wording and leaves home alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/api/session", R"({"username":"olga","password":"nope"})", nullptr, outside).code(),
              "bad_credentials");
  }
  Answer locked = call("POST", "/api/session", right, nullptr, outside);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.code(), "locked");
  EXPECT_EQ(locked.errorField("message"),
            "From outside, this account is locked for a while after repeated failed sign-ins.");
  EXPECT_EQ(locked.errorField("hint"),
            "At home it signs in as usual; from outside, try again in a quarter of an hour.");
  EXPECT_EQ(login("olga", "olgas-password").status, 200);
}

// The current code of a base32 TOTP secret, from oathtool; empty without it.
std::string totpNow(const std::string& secret) {
  FILE* p = ::popen(("oathtool --totp -b " + secret + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char buf[32] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int rc = ::pclose(p);
  std::string code(buf, n);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return rc == 0 && code.size() == 6 ? code : "";
}

TEST_F(ApiTest, SecondFactorAtSignInAndFromOutside) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  if (totpNow(secret).empty()) GTEST_SKIP() << "oathtool is not available";
  int64_t id = user("pat", "pats-password");
  ASSERT_FALSE(store_->EnrolTOTP(base::context::Background(), id, secret));
  start(true, [](Config& cfg) {
    cfg.FromOutside = [](const http::Request& r) { return r.header.Get("X-Test-Outside") == "1"; };
  });
  const std::vector<std::pair<std::string, std::string>> outside = {{"X-Test-Outside", "1"}};

  Answer missing = login("pat", "pats-password");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.code(), "totp_required");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "second factor not supplied");

  std::string code = totpNow(secret);
  Answer in = call("POST", "/api/session",
                   R"({"username":"pat","password":"pats-password","totp":")" + code + "\"}", nullptr, outside);
  ASSERT_EQ(in.status, 200) << in.body;
  Browser b;
  for (const http::Cookie& c : http::ReadSetCookies(in.header)) {
    if (c.name == "zevra_session") b.cookie = c.value;
  }
  // The session passed a second factor, so it is good from outside too.
  EXPECT_EQ(call("GET", "/api/session", "", &b, outside).status, 200);

  Answer again = login("pat", "pats-password", R"(,"totp":")" + code + "\"");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.code(), "totp_used");
  EXPECT_EQ(auditOf("core.session.login")[0].Detail, "second factor code used again");
}

TEST_F(ApiTest, PublishedPasswordAllowsOnlyTheOwnSessionUntilChanged) {
  user("fresh", kFirstSignInPassword);
  start();
  Answer a = login("fresh", kFirstSignInPassword);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.doc().at("user").at("must_change_password").as_bool());
  Browser b = signIn("fresh", kFirstSignInPassword);
  EXPECT_EQ(call("GET", "/api/session", "", &b).status, 200);
  Answer os = call("GET", "/api/os", "", &b);
  EXPECT_EQ(os.status, 403);
  EXPECT_EQ(os.code(), "password_change_required");
  EXPECT_EQ(call("GET", "/api/home", "", &b).code(), "password_change_required");

  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"current":"wrong","new":"x1"})", 403, "bad_credentials"},
      {std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":")" + kFirstSignInPassword + "\"}", 400,
       "same_password"},
      {std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":""})", 400, "weak_password"},
  };
  for (const Case& c : cases) {
    Answer r = call("POST", "/api/session/password", c.body, &b);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }
  Answer ok = call("POST", "/api/session/password",
                   std::string(R"({"current":")") + kFirstSignInPassword + R"(","new":"now-mine-1"})", &b);
  EXPECT_EQ(ok.status, 200) << ok.body;
  broker_->result("core.os.state", R"({"auto":true})");
  EXPECT_EQ(call("GET", "/api/os", "", &b).status, 200);
  EXPECT_EQ(auditOf("core.user.password")[0].Detail, "changed own password");
}

TEST_F(ApiTest, SignInPairsAPhone) {
  user("gina", "ginas-password");
  start();
  Answer a = login("gina", "ginas-password", R"(,"device":{"name":"  My   phone  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value d = a.doc();
  EXPECT_EQ(d.at("phone").at("name").as_string(), "My phone");
  EXPECT_EQ(d.at("phone").at("token").as_string().size(), 64u);
  EXPECT_TRUE(d.at("addresses").is_array());
  auto pair = auditOf("core.phone.pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].Detail, "paired My phone");
  EXPECT_EQ(auditOf("core.session.login").size(), 1u);

  Answer unnamed = login("gina", "ginas-password", R"(,"device":{})");
  EXPECT_EQ(unnamed.doc().at("phone").at("name").as_string(), "Phone");
  // A null device pairs nothing.
  Answer plain = login("gina", "ginas-password", R"(,"device":null)");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(plain.doc().as_object().contains("phone"));
  EXPECT_EQ(auditOf("core.phone.pair").size(), 2u);
}

TEST_F(ApiTest, ForwardedVerbCarriesTheActorAndAnswersSorted) {
  int64_t id = user("hank", "hanks-password");
  start();
  broker_->result("core.os.state", R"({"zeta":1,"alpha":{"b":2,"a":1},"ok":false,"problem":"no"})");
  Browser b = signIn("hank", "hanks-password");
  Answer a = call("GET", "/api/os", "", &b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"alpha":{"a":1,"b":2},"ok":false,"problem":"no","zeta":1})"
                    "\n");
  auto calls = broker_->receivedOf("core.os.state");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args.text(), "{}");
  EXPECT_EQ(calls[0].Actor.User, "hank");
  EXPECT_EQ(calls[0].Actor.UserID, id);
  EXPECT_EQ(calls[0].Actor.SessionID.size(), 16u);
  EXPECT_EQ(calls[0].Actor.RemoteAddr, "127.0.0.1");
  EXPECT_EQ(calls[0].Actor.RequestID, a.header.Get("X-Request-Id"));

  EXPECT_EQ(call("POST", "/api/certificate", "", &b).code(), "bad_request");
  EXPECT_TRUE(broker_->receivedOf("core.cert.set").empty());
  broker_->result("core.cert.set", R"({"ok":true})");
  EXPECT_EQ(call("POST", "/api/certificate", R"( {"name" : "x"} trailing)", &b).status, 200);
  ASSERT_EQ(broker_->receivedOf("core.cert.set").size(), 1u);
  EXPECT_EQ(broker_->receivedOf("core.cert.set")[0].Args.text(), R"({"name":"x"})");

  Answer refused = call("GET", "/api/certificate", "", &b);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.code(), "broker");
  EXPECT_EQ(refused.errorField("message"), "ENOVERB: no such verb: core.cert.state");

  broker_->stop();
  Answer down = call("GET", "/api/os", "", &b);
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.errorField("message"), StartsWith("EUNAVAIL: broker unreachable: "));
  EXPECT_FALSE(down.doc().at("error").as_object().contains("hint"));
}

TEST_F(ApiTest, PendingNudgeFollowsUpgradeConfirmEvenOnFailure) {
  user("ivy", "ivys-password");
  start();
  auto sub = hub_.Subscribe({"core.pending"});
  ASSERT_TRUE(sub.ok());
  Browser b = signIn("ivy", "ivys-password");
  EXPECT_EQ(call("POST", "/api/upgrade/confirm", "", &b).status, 502);
  auto ev = (*sub)->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Type, "changed");
}

TEST_F(ApiTest, StatusRoutes) {
  user("jo", "jos-password", {"operator"});
  start();
  Browser b = signIn("jo", "jos-password");
  Answer ch = call("GET", "/api/channels", "", &b);
  ASSERT_EQ(ch.status, 200);
  std::map<std::string, bool> permitted;
  json::Value chd = ch.doc();
  for (const json::Value& v : chd.at("channels").as_array()) {
    permitted[std::string(v.at("name").as_string())] = v.at("permitted").as_bool();
  }
  EXPECT_TRUE(permitted["core.heartbeat"]);
  EXPECT_TRUE(permitted["core.pending"]);
  EXPECT_TRUE(permitted["core.modules"]);
  EXPECT_FALSE(permitted["core.audit"]);
  EXPECT_TRUE(permitted["core.fleet"]);  // operators read the Zevras page

  Answer ping = call("POST", "/api/broker/ping", "", &b);
  EXPECT_EQ(ping.status, 200);
  EXPECT_TRUE(ping.doc().at("broker").at("pong").as_bool());
  EXPECT_EQ(broker_->receivedOf("core.ping").back().Args.text(), "{}");
  EXPECT_EQ(call("POST", "/api/broker/ping", R"({"other":1})", &b).status, 400);
  call("POST", "/api/broker/ping", R"({"note":"hi"})", &b);
  EXPECT_EQ(broker_->receivedOf("core.ping").back().Args.text(), R"({"note":"hi"})");
  EXPECT_EQ(auditOf("core.broker.ping").size(), 2u);

  broker_->result("core.verbs", R"({"verbs":[{"name":"core.ping"}]})");
  Answer verbs = call("GET", "/api/broker/verbs", "", &b);
  EXPECT_EQ(verbs.status, 200);
  EXPECT_TRUE(broker_->receivedOf("core.verbs")[0].Actor.SessionID.empty());

  broker_->stop();
  Answer down = call("POST", "/api/broker/ping", "", &b);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.code(), "broker_unavailable");
  EXPECT_EQ(auditOf("core.broker.ping")[0].Result, "error");
  EXPECT_EQ(call("GET", "/api/broker/verbs", "", &b).code(), "broker_unavailable");
}

TEST_F(ApiTest, RoutesOfLaterPagesAnswerNotImplemented) {
  user("kim", "kims-password");
  start();
  Browser b = signIn("kim", "kims-password");
  for (const char* path : {"/api/household", "/api/fleet", "/api/users", "/api/audit"}) {
    Answer a = call("GET", path, "", &b);
    EXPECT_EQ(a.status, 501) << path;
    EXPECT_EQ(a.code(), "not_implemented") << path;
  }
  EXPECT_EQ(call("GET", "/api/household").status, 401);
}

TEST_F(ApiTest, StaticRouteWithSinglePageFallback) {
  std::ofstream(dir_ / "web/app.js") << "let x = 1;";
  start();
  Answer app = call("GET", "/app.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "let x = 1;");
  EXPECT_THAT(app.header.Get("Content-Type"), HasSubstr("javascript"));
  Answer fallback = call("GET", "/some/page");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "<title>start</title>");
  EXPECT_EQ(fallback.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(call("GET", "/api/").body, "<title>start</title>");
  Answer api = call("GET", "/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");
  EXPECT_EQ(call("POST", "/api/health").status, 404);
  EXPECT_EQ(call("GET", "/index.html").status, 301);
  EXPECT_EQ(call("GET", "/fleet/v1/x").status, 404);
  // A name with a NUL byte names no file: the start page, not app.js.
  EXPECT_EQ(call("GET", "/app.js%00.html").body, "<title>start</title>");
}

TEST_F(ApiTest, WithoutWebDirTheRouterAnswers) {
  start(false);
  Answer a = call("POST", "/api/health");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(call("GET", "/nothing").status, 404);
  Answer dirty = call("GET", "/api//health");
  EXPECT_EQ(dirty.status, 301);
  EXPECT_EQ(dirty.header.Get("Location"), "/api/health");
}

// A redirect's target stays on this host: a backslash that browsers would
// read as a slash ("/\evil.example" is "//evil.example" to them) is sent
// escaped.
TEST_F(ApiTest, RedirectsNeverLeadToAnotherHost) {
  start(false);
  struct {
    const char* path;
    const char* location;
  } cases[] = {
      {"/%5Cevil.example/.", "/%5Cevil.example"},
      {"/./%5C%5Cevil.example", "/%5C%5Cevil.example"},
      {"/api/m/%5Cevil.example", "/api/m/%5Cevil.example/"},
      {"/api//health?a=1", "/api/health?a=1"},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", c.path);
    EXPECT_EQ(a.status, 301) << c.path;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.path;
  }
}

TEST_F(ApiTest, ModuleProxyAndPageFiles) {
  moduleManifest("net");
  std::ofstream(dir_ / "modules/net/ui/app.js") << "module page";
  std::ofstream(dir_ / "secret.txt") << "outside";
  standin::Module mod(dir_ / "net.sock", [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/gone") {
      w.WriteHeader(403);
      return;
    }
    if (r.url.path == "/quiet") w.header().Set("X-Zevra-Change", "none");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"line\":1}\n");
    (void)w.Flush();
    (void)w.Write("{\"line\":2}\n");
  });
  user("lee", "lees-password");
  user("max", "maxs-password", {"auditor"});
  start();
  Browser b = signIn("lee", "lees-password");

  Answer a = call("GET", "/api/m/net/line?x=1", "", &b, {{"X-Zevra-User", "mallory"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"line\":1}\n{\"line\":2}\n");
  auto seen = mod.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("X-Test-Path"), "/line?x=1");
  EXPECT_EQ(seen[0].Get("X-Zevra-User"), "lee");
  EXPECT_EQ(seen[0].Values("X-Zevra-User").size(), 1u);
  EXPECT_EQ(seen[0].Get("X-Zevra-Grants"), "**");
  EXPECT_EQ(seen[0].Get("X-Zevra-Remote"), "127.0.0.1");
  EXPECT_EQ(seen[0].Get("X-Zevra-Request-Id"), a.header.Get("X-Request-Id"));
  EXPECT_TRUE(auditOf("net.line").empty());

  // Naming the identity headers in Connection does not take them away.
  EXPECT_EQ(call("GET", "/api/m/net/line", "", &b,
                 {{"Connection", "X-Zevra-User, x-zevra-grants,X-Zevra-Remote , X-Own-Hop"}, {"X-Own-Hop", "1"}})
                .status,
            200);
  seen = mod.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Get("X-Zevra-User"), "lee");
  EXPECT_EQ(seen[1].Get("X-Zevra-Grants"), "**");
  EXPECT_EQ(seen[1].Get("X-Zevra-Remote"), "127.0.0.1");
  EXPECT_EQ(seen[1].Get("X-Own-Hop"), "");

  EXPECT_EQ(call("POST", "/api/m/net/dhcp/reservations/5", "{}", &b).status, 200);
  ASSERT_TRUE(awaitAudit("net.dhcp.reservations"));
  auto changed = auditOf("net.dhcp.reservations");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Result, "ok");
  EXPECT_EQ(changed[0].Detail, "POST 200");
  EXPECT_EQ(call("POST", "/api/m/net/gone", "{}", &b).status, 403);
  // The answer can reach the browser before the proxy has written its
  // entry, so wait for the entry's event.
  ASSERT_TRUE(awaitAudit("net.gone"));
  EXPECT_EQ(auditOf("net.gone")[0].Result, "denied");
  call("POST", "/api/m/net/quiet", "{}", &b);
  EXPECT_TRUE(auditOf("net.quiet").empty());

  EXPECT_EQ(call("GET", "/api/m/net/_events", "", &b).code(), "not_found");
  EXPECT_EQ(call("GET", "/api/m/nope/x", "", &b).code(), "no_module");
  EXPECT_EQ(call("GET", "/api/m/net", "", &b).status, 301);

  Browser other = signIn("max", "maxs-password");
  Answer refused = call("GET", "/api/m/net/line", "", &other);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.errorField("hint"), "Required permission: net.access");

  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).body, "module page");
  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).header.Get("X-Content-Type-Options"), "nosniff");
  Answer up = call("GET", "/modules/net/%2e%2e/%2e%2e/secret.txt", "", &b);
  EXPECT_EQ(up.status, 301);
  EXPECT_EQ(up.header.Get("Location"), "/secret.txt");
  EXPECT_EQ(call("GET", "/modules/net/", "", &b).status, 404);
  // A name with a NUL byte names no file, not the file before the NUL.
  EXPECT_EQ(call("GET", "/modules/net/app.js%00", "", &b).status, 404);
  EXPECT_EQ(call("GET", "/modules/net/app.js%00.png", "", &b).status, 404);
  std::ofstream(dir_ / "modules/net/ui/index.html") << "page";
  Answer index = call("GET", "/modules/net/index.html", "", &b);
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header.Get("Location"), "./");

  mod.stop();
  std::filesystem::remove(dir_ / "net.sock");
  registry_->Recheck();
  Answer gone = call("GET", "/api/m/net/line", "", &b);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.code(), "module_unavailable");
}

TEST_F(ApiTest, ModuleReadsAsHome) {
  moduleManifest("net");
  standin::Module mod(dir_ / "net.sock", [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/missing") {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(r.url.path == "/bad" ? "not json" : R"({"cards":[1,2],"extra":true})");
  });
  start();
  const Context ctx = base::context::Background();
  json::Value v;
  ASSERT_FALSE(server_->moduleGetAs(ctx, "net", "/cards?ids=a,b", "net.access", &v));
  EXPECT_EQ(v.at("cards").as_array().size(), 2u);
  auto seen = mod.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("X-Test-Path"), "/cards?ids=a,b");
  EXPECT_EQ(seen[0].Get("X-Zevra-User"), "home");
  EXPECT_EQ(seen[0].Get("X-Zevra-User-Id"), "0");
  EXPECT_EQ(seen[0].Get("X-Zevra-Grants"), "net.access");
  EXPECT_EQ(seen[0].Get("X-Zevra-Request-Id"), "");
  EXPECT_EQ(seen[0].Get("X-Zevra-Remote"), "");

  // Answers other than 200 and unknown modules are "unavailable"; a body
  // that is not JSON is the decoder's error.
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "net", "/missing", "net.access", &v), errModuleUnavailable));
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "nope", "/cards", "net.access", &v), errModuleUnavailable));
  Error bad = server_->moduleGetAs(ctx, "net", "/bad", "net.access", &v);
  EXPECT_TRUE(bad);
  EXPECT_FALSE(base::errors::Is(bad, errModuleUnavailable));

  // A daemon that died since the last check gives the transport error;
  // once a check has marked it down, no connection is tried.
  mod.stop();
  std::filesystem::remove(dir_ / "net.sock");
  Error gone = server_->moduleGetAs(ctx, "net", "/cards", "net.access", &v);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(base::errors::Is(gone, errModuleUnavailable));
  registry_->Recheck();
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "net", "/cards", "net.access", &v), errModuleUnavailable));
}

TEST_F(ApiTest, ModuleSwitchedOffIsNeitherProxiedNorRead) {
  moduleManifest("net");
  standin::Module mod(dir_ / "net.sock", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  user("quinn", "quinns-password");
  start();
  modreg::State off;
  off.ID = "net";
  off.Enabled = false;
  registry_->SetStates({off});
  Browser b = signIn("quinn", "quinns-password");
  Answer a = call("GET", "/api/m/net/x", "", &b);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "module_not_enabled");
  EXPECT_EQ(a.errorField("message"), "Net net is disabled on this device.");
  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).status, 404);
  json::Value v;
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(base::context::Background(), "net", "/x", "net.access", &v),
                               errModuleUnavailable));
  EXPECT_TRUE(mod.seen().empty());
}

TEST_F(ApiTest, ModuleMarkedDownIsProxiedAsSoonAsItAnswersAgain) {
  moduleManifest("net");
  auto answer = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("up");
  };
  auto first = std::make_unique<standin::Module>(dir_ / "net.sock", answer);
  user("sam", "sams-password");
  start();
  Browser b = signIn("sam", "sams-password");
  first->stop();
  first.reset();
  std::filesystem::remove(dir_ / "net.sock");
  registry_->Recheck();
  EXPECT_EQ(call("GET", "/api/m/net/x", "", &b).status, 503);
  standin::Module again(dir_ / "net.sock", answer);
  Answer a = call("GET", "/api/m/net/x", "", &b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "up");
  EXPECT_TRUE(registry_->Get("net")->Available);
}

TEST(Helpers, ModuleAction) {
  struct Case {
    const char* id;
    const char* path;
    const char* want;
  } cases[] = {
      {"net", "/api/m/net/dhcp/reservations/5", "net.dhcp.reservations"},
      {"wifi", "/api/m/wifi/settings", "wifi.settings"},
      {"net", "/api/m/net/", "net.request"},
      {"net", "/api/m/net", "net.request"},
      {"dns", "/api/m/dns/a/b/c", "dns.a.b"},
      {"fw", "/api/m/fw/confirm", "fw.confirm"},
  };
  for (const Case& c : cases) EXPECT_EQ(moduleAction(c.id, c.path), c.want) << c.path;
}

TEST(Helpers, ItoaAndCleanPath) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(itoa(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d/");
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_TRUE(readOnlyMethod("HEAD"));
  EXPECT_FALSE(readOnlyMethod("get"));
}

}  // namespace
}  // namespace zevra::api
