// Second-factor news among machines that share accounts.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using testing::HasSubstr;

// Pairs the two, has host issue a code meant for asker's fingerprint, and spends that code on
// asker, where ann's account is kept as it is "here". A failed ASSERT leaves only this helper, so
// the calling test carries on.
void shareWith(Machine& asker, Machine& host) {
  ASSERT_EQ(asker.pair(host, host.code()).status, 200);
  Answer code = host.call("POST", "/api/fleet/code", R"({"share_with":")" + asker.fp() + "\"}");
  ASSERT_EQ(code.status, 200) << code.body;
  Answer started = asker.call("POST", "/api/fleet/peers/" + host.fp() + "/share",
                              R"({"code":")" + std::string(code.doc().at("code").as_string()) +
                                  R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  host.signIn();
}

// Picks out the login entries that handleFleetTOTP wrote by the words it ends them with, so a
// machine's own login entries are not mixed in.
std::vector<std::string> countedDetails(Machine& m) {
  std::vector<std::string> details;
  for (const store::AuditEntry& e : m.audits("core.session.login")) {
    if (e.Detail.find("; counted here too") != std::string::npos) details.push_back(e.Detail);
  }
  return details;
}

size_t countedHere(Machine& m) { return countedDetails(m).size(); }

// Gives ann the same secret on whichever machine it is called for. Without a user of that name it
// does nothing and does not fail.
void enrolAnn(Machine& m) {
  auto users = m.st().ListUsers(base::context::Background());
  ASSERT_TRUE(users.ok());
  for (const store::User& u : *users) {
    if (u.Username == "ann") {
      ASSERT_TRUE(m.st().EnrolTOTP(base::context::Background(), u.ID, "JBSWY3DPEHPK3PXPJBSWY3DP").ok());
    }
  }
}

// The three machines share in a triangle, so beta and gamma can each hear the same news twice,
// once from alpha and once from each other. Only the first arrival may be counted.
TEST(TOTPNews, AWrongCodeCountsOnceOnEveryMachine) {
  Machine alpha("alpha"), beta("beta"), gamma("gamma");
  for (Machine* m : {&alpha, &beta, &gamma}) m->admin();
  shareWith(alpha, beta);
  shareWith(beta, gamma);
  shareWith(alpha, gamma);
  for (Machine* m : {&alpha, &beta, &gamma}) enrolAnn(*m);
  auto signed_in = alpha.st().AuthenticateFrom(base::context::Background(), "ann", "ann-password-1", "000000", false);
  EXPECT_FALSE(signed_in.ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return countedHere(beta) == 1 && countedHere(gamma) == 1; }));
  // Every road back has been answered "had" once the ids are known all round.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // The map is guarded by its mutex, and news may still be arriving. Holding all three is
    // harmless to the senders, since first() lets go of its lock before anything is sent.
    std::lock_guard<std::mutex> a(alpha.server().fleetReady()->totp.mu);
    std::lock_guard<std::mutex> b(beta.server().fleetReady()->totp.mu);
    std::lock_guard<std::mutex> c(gamma.server().fleetReady()->totp.mu);
    return alpha.server().fleetReady()->totp.seen.size() == 1 && beta.server().fleetReady()->totp.seen.size() == 1 &&
           gamma.server().fleetReady()->totp.seen.size() == 1;
  }));
  // The news that comes back to alpha carries an id alpha noted before sending, so it adds no
  // counted entry there.
  EXPECT_EQ(countedHere(alpha), 0u);
  EXPECT_EQ(countedHere(beta), 1u);
  EXPECT_EQ(countedHere(gamma), 1u);
  // Each machine names the one that told it, and either road may be the
  // first to arrive.
  EXPECT_THAT(countedDetails(beta),
              testing::ElementsAre(testing::AnyOf("a wrong two-factor code on alpha, at home; counted here too",
                                                  "a wrong two-factor code on gamma, at home; counted here too")));

  // What the route refuses. A step whose time in seconds wraps round to
  // about now (2^64 is 16 more than a multiple of 30) is as far off as any.
  const uint64_t t = static_cast<uint64_t>(base::time::SystemClock().Now().Unix());
  // Let T be t rounded down to a multiple of 30. The first term times 30 is 2^64 - 16 and the
  // second is T + 30, so this step times 30 is 2^64 + T + 14. In 64 bits that wraps to T + 14,
  // inside the present half minute, yet the step itself still fits a positive int64_t.
  const uint64_t wrapsToNow = UINT64_MAX / 30 + (16 + t - t % 30 + 14) / 30;
  const auto withStep = [](const std::string& step) {
    return R"({"id":"0123456789abcdef01234567","event":{"username":"ann","step":)" + step +
           R"(,"at":"2026-01-01T00:00:00Z"}})";
  };
  struct {
    std::string body;
    int status;
    // Text the body must contain; when empty, only the status is checked.
    std::string code;
  } refusals[] = {
      {R"({"id":"abc","event":{"username":"ann","wrong":true,"at":"2026-01-01T00:00:00Z"}})", 400, "bad_request"},
      {R"({"id":"0123456789abcdef01234567","event":{"username":"Ann","wrong":true,"at":"2026-01-01T00:00:00Z"}})", 400,
       "bad_request"},
      {R"({"id":"0123456789abcdef01234567","event":{"username":"ann","step":1,"at":"2026-01-01T00:00:00Z"}})", 400,
       "bad_step"},
      {withStep(std::to_string(static_cast<int64_t>(wrapsToNow))), 400, "bad_step"},
      {withStep(std::to_string(INT64_MAX)), 400, "bad_step"},
      {withStep(std::to_string(INT64_MIN)), 400, "bad_step"},
      {withStep("-1"), 400, "bad_step"},
      {R"({"id":"0123456789abcdef01234567","event":{"username":"ann","wrong":true,"at":"2026-01-01T00:00:00Z"}})", 200,
       ""},
      {R"({"id":"0123456789abcdef01234567","event":{"username":"ann","wrong":true,"at":"2026-01-01T00:00:00Z"}})", 200,
       "had"},
  };
  // The order of the rows matters. The bad steps use the same id as the last two rows, so the
  // first good message gets a plain 200 only because refusals do not note the id; sending it again
  // then gives "had".
  for (const auto& r : refusals) {
    Answer a = alpha.fleetCall(beta, "POST", "/fleet/v1/totp", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    if (!r.code.empty()) {
      EXPECT_THAT(a.body, HasSubstr(r.code));
    }
  }
}

// Two wrong codes are two pieces of news with an id each, so both count on beta. Each is sent by
// its own task and may arrive in either order, hence the unordered match.
TEST(TOTPNews, TheCountedEntryNamesTheTellerAndWhereTheCodeWasTyped) {
  Machine alpha("alpha"), beta("beta");
  for (Machine* m : {&alpha, &beta}) m->admin();
  shareWith(alpha, beta);
  for (Machine* m : {&alpha, &beta}) enrolAnn(*m);
  for (const bool outside : {false, true}) {
    auto signed_in =
        alpha.st().AuthenticateFrom(base::context::Background(), "ann", "ann-password-1", "000000", outside);
    EXPECT_FALSE(signed_in.ok());
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return countedHere(beta) == 2; }));
  EXPECT_THAT(countedDetails(beta),
              testing::UnorderedElementsAre("a wrong two-factor code on alpha, at home; counted here too",
                                            "a wrong two-factor code on alpha, from outside; counted here too"));
  EXPECT_EQ(countedHere(alpha), 0u);
}

// The limits are tested on totpNews alone with made-up times, so no machine or waiting is needed.
TEST(TOTPNews, IdsAreRememberedWithinBounds) {
  totpNews news;
  const Time t0 = base::time::Unix(1000000);
  EXPECT_TRUE(news.first("a", t0));
  EXPECT_FALSE(news.first("a", t0));
  // With "a" and the first 511 of these the map is full at 512. The next one finds "a" eleven
  // minutes old, past the ten it is kept, and drops it; after that nothing is old enough, and each
  // new id pushes out one from the front.
  for (int i = 0; i < 600; ++i) news.first("id" + std::to_string(i), t0.Add(11 * base::time::kMinute));
  EXPECT_LE(news.seen.size(), 512u);
  EXPECT_EQ(news.seen.count("a"), 0u) << "the old one goes first";
}

}  // namespace
}  // namespace zevra::api
