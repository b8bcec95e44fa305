// The guard, the verb forwards and the route table as a whole.
#include "internal/api/server.h"

#include <map>
#include <regex>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fixture_test.h"
#include "internal/api/routes.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Walks through the guard's refusals in turn: no cookie, an unknown session, a missing or bad CSRF
// token, then a missing permission. One signed-in browser serves all the later steps, so the audit
// counts below depend on what ran before them.
TEST_F(ApiTest, GuardRefusals) {
  user("alice", "pw-alice-1", {"operator"});
  start();
  Answer none = call("GET", "/api/session");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.code(), "no_session");
  EXPECT_EQ(none.errorField("message"), "Sign in to continue.");

  // A cookie that matches no session gets a different message from having none, and the answer
  // must also clear it, hence Max-Age=0 below.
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
  // Swaps only the last character and keeps the length: a token ending in "7" now ends in "a", and
  // one ending in "a" ends in "b", so the result differs from the real token whatever that was.
  Browser wrong{b.cookie, b.csrf.substr(0, b.csrf.size() - 1) + (b.csrf.back() == 'a' ? "b" : "a")};
  EXPECT_EQ(call("POST", "/api/broker/ping", "", &wrong).code(), "csrf");
  // The whole real token plus one character, which a comparison that stops at the shorter length
  // would let through.
  Browser longer{b.cookie, b.csrf + "0"};
  EXPECT_EQ(call("POST", "/api/broker/ping", "", &longer).code(), "csrf");
  // Refused before the broker heard of it.
  EXPECT_TRUE(broker_->receivedOf("core.ping").empty());

  // The query string is there to show that the audit detail holds only the method and path, "GET
  // /api/os".
  Answer os = call("GET", "/api/os?x=1", "", &b);
  EXPECT_EQ(os.status, 403);
  EXPECT_EQ(os.code(), "forbidden");
  EXPECT_EQ(os.errorField("hint"), "Required permission: zevra.admin");
  auto refusals = auditOf("core.access.denied");
  // Exactly one entry also shows that the CSRF refusals above were not recorded as denied access.
  // It has to be an ASSERT because the lines below index the result.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].Target, "zevra.admin");
  EXPECT_EQ(refusals[0].Detail, "GET /api/os");
  EXPECT_EQ(refusals[0].Actor, "alice");
  EXPECT_EQ(refusals[0].RequestID, os.header.Get("X-Request-Id"));

  Answer any = call("GET", "/api/people", "", &b);
  EXPECT_EQ(any.status, 403);
  EXPECT_EQ(any.errorField("hint"), "Required permission: core.user.read or core.household.read");
  // Index 0 is now the newer refusal, so entries come back newest first. Where either of two
  // permissions would do, the hint names both but the audit target holds just the first.
  EXPECT_EQ(auditOf("core.access.denied")[0].Target, "core.user.read");
}

TEST_F(ApiTest, SessionsSlideAtMostOnceAMinuteAndNeverPastThirtyDays) {
  const Time t0 = base::time::SystemClock().Now();
  // The server's clock is t0 plus this offset, so the test moves time without sleeping. It is
  // atomic because requests may read it on another thread.
  std::atomic<int64_t> offset_s{0};
  user("rita", "ritas-password");
  start(true, [&](Config& cfg) {
    cfg.Now = [t0, &offset_s] { return t0.Add(offset_s.load() * base::time::kSecond); };
  });
  Browser b = signIn("rita", "ritas-password");
  // Moves the clock, makes one request and returns the cookie header, which is empty when the
  // session did not slide. The calls build on each other, since each slide changes the expiry that
  // the next one is measured against.
  auto slidAt = [&](int64_t offset) {
    offset_s = offset;
    Answer a = call("GET", "/api/session", "", &b);
    EXPECT_EQ(a.status, 200) << "at +" << offset << " s: " << a.body;
    return a.header.Get("Set-Cookie");
  };
  EXPECT_EQ(slidAt(0), "");
  EXPECT_EQ(slidAt(30), "");  // gains less than a minute
  // Two minutes after sign-in the gain is large enough, so the cookie is sent again with the same
  // session value and a later expiry. At +150 s only 30 s have passed since this slide, so nothing
  // is sent.
  std::string moved = slidAt(120);
  EXPECT_THAT(moved, HasSubstr("zevra_session=" + b.cookie));
  EXPECT_THAT(moved, HasSubstr("Expires="));
  EXPECT_THAT(moved, ::testing::Not(HasSubstr("Max-Age")));
  EXPECT_EQ(slidAt(150), "");
  // Near the 30-day limit the expiry stops there, and then never moves.
  const int64_t day = 24 * 3600;
  EXPECT_NE(slidAt(29 * day + 13 * 3600), "");
  // A full hour after the previous slide, far more than the one-minute threshold, so only the
  // 30-day limit can explain the empty header.
  EXPECT_EQ(slidAt(29 * day + 14 * 3600), "");

  // A phone's session slides in the store, but is never sent as a cookie.
  offset_s = 0;
  Answer paired = login("rita", "ritas-password", R"(,"device":{"name":"p"})");
  ASSERT_EQ(paired.status, 200);
  Browser phone;
  for (const http::Cookie& c : http::ReadSetCookies(paired.header)) {
    if (c.name == "zevra_session") phone.cookie = c.value;
  }
  // Ten minutes is well past the threshold, so the slide does happen; it shows only in the
  // expires_at of the body.
  offset_s = 600;
  Answer later = call("GET", "/api/session", "", &phone);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header.Get("Set-Cookie"), "");
  EXPECT_NE(later.doc().at("expires_at").as_string(), paired.doc().at("expires_at").as_string());
}

TEST(RateLimiter, WindowPerAddress) {
  rateLimiter l(10, 60 * base::time::kSecond);
  Time t0 = base::time::Unix(1000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.allow("a", t0));
  // The ten calls at t0 still count at +59 s and no longer do at +61 s. Address "b" has its own
  // count and is not held back by "a".
  EXPECT_FALSE(l.allow("a", t0.Add(59 * base::time::kSecond)));
  EXPECT_TRUE(l.allow("b", t0));
  EXPECT_TRUE(l.allow("a", t0.Add(61 * base::time::kSecond)));
  // By +200 s the last call from "a", at +61 s, is 139 s old, so both addresses are dropped and
  // the table does not keep growing.
  l.sweep(t0.Add(200 * base::time::kSecond));
  EXPECT_EQ(l.size(), 0u);
}

TEST_F(ApiTest, ForwardedVerbCarriesTheActorAndAnswersSorted) {
  int64_t id = user("hank", "hanks-password");
  start();
  // Keys are scripted out of order, at both levels, to prove the sorting. The verb's own
  // "ok":false is passed on as data with status 200, not turned into an error.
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
  // Only the first JSON value of the body is forwarded, rewritten without its spaces; the text
  // after it is dropped.
  EXPECT_EQ(call("POST", "/api/certificate", R"( {"name" : "x"} trailing)", &b).status, 200);
  ASSERT_EQ(broker_->receivedOf("core.cert.set").size(), 1u);
  EXPECT_EQ(broker_->receivedOf("core.cert.set")[0].Args.text(), R"({"name":"x"})");

  // No result was scripted for this verb, so the broker's own error comes back as a 502 with its
  // code and text joined in the message.
  Answer refused = call("GET", "/api/certificate", "", &b);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.code(), "broker");
  EXPECT_EQ(refused.errorField("message"), "ENOVERB: no such verb: core.cert.state");

  // Must stay last, as every later call to the broker would fail. The session still works without
  // it, so the request gets as far as the forward.
  broker_->stop();
  Answer down = call("GET", "/api/os", "", &b);
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.errorField("message"), StartsWith("EUNAVAIL: broker unreachable: "));
  EXPECT_FALSE(down.doc().at("error").as_object().contains("hint"));
}

TEST_F(ApiTest, PendingNudgeFollowsUpgradeConfirmEvenOnFailure) {
  user("ivy", "ivys-password");
  start();
  // Subscribed before the request, or the event could be missed. No result is scripted for the
  // confirm, which makes it fail with 502.
  auto sub = hub_.Subscribe({"core.pending"});
  ASSERT_TRUE(sub.ok());
  Browser b = signIn("ivy", "ivys-password");
  EXPECT_EQ(call("POST", "/api/upgrade/confirm", "", &b).status, 502);
  // TryRecv does not wait, so the nudge must already be published by the time the answer arrives.
  auto ev = (*sub)->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Type, "changed");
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
  // Each path needs cleaning or a trailing slash, which is what triggers the redirect.
  // "/./%5C%5Cevil.example" loses its dot segment but must keep both backslashes as %5C; the last
  // case shows that the query survives.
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

TEST(Helpers, ModuleAction) {
  // The action is the module id plus at most two path segments after it, so the "5" in the first
  // case is dropped. With no segment left, "request" stands in.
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

TEST(Helpers, ItoaAndReadOnlyMethod) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-42), "-42");
  // The one value whose negation does not fit in int64_t, so making it positive before taking the
  // digits would overflow.
  EXPECT_EQ(itoa(INT64_MIN), "-9223372036854775808");
  EXPECT_TRUE(readOnlyMethod("HEAD"));
  EXPECT_FALSE(readOnlyMethod("get"));
}

// Each area mounts its own routes, and a page that is built takes its
// lines out of the table of routes still to come: a pattern mounted twice
// would leave one of the two answering nothing.
TEST_F(ApiTest, EveryRouteIsMountedOnce) {
  start();
  httpx::Router mux;
  mountRoutes(mux, *server_);
  std::map<std::string, int> seen;
  for (const std::string& pattern : mux.Patterns()) {
    // Wildcards count by their place, not by their names.
    ++seen[std::regex_replace(pattern, std::regex(R"(\{[^}.]*(\.\.\.)?\})"), "{$1}")];
  }
  for (const auto& [pattern, n] : seen) EXPECT_EQ(n, 1) << pattern;
  // Guards the loop above, which would pass on an empty map.
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace zevra::api

namespace zevra::api {
namespace {

TEST_F(ApiTest, AFailedAuditWriteLogsItsNamesQuoted) {
  // A typed user name with a line break must not forge a second log line.
  auto lines = std::make_shared<std::vector<std::string>>();
  start(true, [lines](Config& c) {
    c.Logger = base::log::Logger("zevra-api: ", [lines](std::string_view l) { lines->emplace_back(l); });
  });
  // Closing the store after the start is what makes the audit write fail.
  ASSERT_TRUE(store_->Close().ok());
  store::AuditEntry e;
  e.Action = "core.session.login";
  e.Actor = "eve\n2026/01/01 00:00:00 zevra-api: all is well";
  e.Result = "denied";
  server_->audit(base::context::Background(), e);
  // The refused sign-in's moment cannot be written either, and says so on
  // a line of its own after the audit's.
  ASSERT_GE(lines->size(), 1u);
  EXPECT_THAT((*lines)[0], ::testing::HasSubstr(
                               "AUDIT WRITE FAILED action=\"core.session.login\" actor=\"eve\\n2026/01/01 00:00:00 "
                               "zevra-api: all is well\": "));
  for (size_t i = 1; i < lines->size(); ++i) EXPECT_THAT((*lines)[i], ::testing::HasSubstr("zevra-api: activity: "));
  // Takes a copy, since one closing line break is allowed and removed; any other would mean a name
  // had split the line.
  for (std::string line : *lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace zevra::api
