/*
 * Checks the alive verbs as a caller sees them: which args a ping accepts, what the answers hold,
 * and which verbs are offered. The fixture registers them over a fake clock and a sandbox flag
 * that tests change between calls, and its run helper turns an answer back into a JSON object. Two
 * tests do without the fixture: one holds the hand-written ping encoder to the general one, the
 * other gives the verbs a real audit log.
 */
#include "internal/broker/coreverbs/core.h"

#include <gtest/gtest.h>

#include "internal/base/json/value.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::coreverbs {
namespace {

using namespace server;  // NOLINT(google-build-using-namespace): the registry these verbs live in

using base::time::kSecond;
using base::time::Time;

class CoreVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start time and clock begin equal, so the uptime is 0 until a test advances the clock.
    started_ = clock_.Now();
    CoreConfig cfg;
    cfg.Version = "1.179.0";
    cfg.Started = started_;
    cfg.Clock = &clock_;
    // Reads the flag at each call, so a test can change it after registration.
    cfg.Sandboxed = [this] { return sandboxed_; };
    ASSERT_TRUE(RegisterAliveVerbs(reg_, cfg).ok());
  }

  json::Object run(const std::string& name, const std::string& user = "admin") {
    const Verb* v = reg_.Lookup(name);
    EXPECT_NE(v, nullptr);
    if (v == nullptr) return {};
    proto::Request req;
    req.Verb = name;
    req.Actor.User = user;
    // Goes straight to Run with no args and without Validate, which PingValidation tests
    // separately.
    errors::Result<VerbResult> r = v->Run(base::context::Background(), req);
    EXPECT_TRUE(r.ok());
    return json::Parse(r->Encode()->text())->as_object();
  }

  base::time::FakeClock clock_{Time::FromUnix(1769850300, 0)};  // 2026-01-31T09:05:00Z
  Time started_;
  bool sandboxed_ = false;
  Registry reg_;
};

TEST_F(CoreVerbsTest, PingValidation) {
  const Verb* ping = reg_.Lookup("core.ping");
  ASSERT_NE(ping, nullptr);
  ASSERT_TRUE(ping->Validate);
  struct Case {
    std::string args;  // "" for none
    const char* want;  // "" for success
  };
  // No args, null and an object with only unknown members all pass as a ping without a note. The
  // two long notes sit on either side of the limit, 128 and 129.
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {R"({"note": "x"})", ""},
      {R"({"other": 1})", ""},
      {R"({"note": ")" + std::string(128, 'n') + R"("})", ""},
      {R"({"note": ")" + std::string(129, 'n') + R"("})", "EBADARGS: note must be 128 characters or fewer"},
      {"[1]", "EBADARGS: args must be an object"},
      {R"({"note": 5})", "EBADARGS: args must be an object"},
      {R"("text")", "EBADARGS: args must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    errors::Error err = ping->Validate(json::Raw(c.args));
    EXPECT_EQ(!err.ok() ? err.message() : "", c.want);
    if (!err.ok()) {
      // The refusal has to be the broker's own error type, since that is what carries the code.
      ASSERT_NE(errors::AsOuter<proto::Error>(err), nullptr);
    }
  }
}

TEST_F(CoreVerbsTest, PingAnswers) {
  // 90.9 seconds after 09:05:00: the uptime loses its fraction and gives 90, and served loses it
  // too and gives 09:06:30.
  clock_.Advance(90 * kSecond + 900 * base::time::kMillisecond);
  json::Object r = run("core.ping", "(allowance)");
  EXPECT_EQ(r.at("pong"), json::Value(true));
  EXPECT_EQ(r.at("broker").as_string(), "1.179.0");
  EXPECT_EQ(r.at("uptime").as_int64(), 90);
  EXPECT_EQ(r.at("os").as_string(), "linux");
  EXPECT_EQ(r.at("actor").as_string(), "(allowance)");
  EXPECT_EQ(r.at("served").as_string(), "2026-01-31T09:06:30Z");
}

// The ping's answer written member by member is the text of its member
// list, with texts that need escaping and numbers of either sign: a member
// added to the list and not to the writer fails here.
TEST(PingResult, WrittenAsItsMemberListWritesIt) {
  std::vector<PingResult> cases;
  // The third text mixes quotes, a backslash, a newline, a control character, U+2028 and HTML
  // signs; the last is a byte that is not valid UTF-8 by itself. Both writers must treat them
  // alike.
  for (const char* text : {"", "1.179.0", "a\"b\\c\n\u00e9\u2028<&>\x01", "\xff"}) {
    for (const int64_t uptime : {int64_t{0}, int64_t{-3}, int64_t{9223372036854775807}}) {
      PingResult r;
      r.broker = text;
      r.uptime = uptime;
      r.actor = text;
      r.served = text;
      cases.push_back(r);
      // The same values again with pong false and another os, so neither default hides a
      // difference. Four texts, three uptimes and two variants make 24 cases.
      r.pong = false;
      r.os = text;
      cases.push_back(r);
    }
  }
  for (const PingResult& r : cases) EXPECT_EQ(EncodePingResult(r), *json::Marshal(r));
}

TEST_F(CoreVerbsTest, VersionReportsTheSandbox) {
  sandboxed_ = false;
  json::Object r = run("core.version");
  EXPECT_EQ(r.at("version").as_string(), "1.179.0");
  EXPECT_EQ(r.at("os").as_string(), "linux");
  EXPECT_EQ(r.at("sandboxed"), json::Value(false));
  EXPECT_EQ(r.at("started").as_string(), "2026-01-31T09:05:00Z");
  sandboxed_ = true;
  // The second answer differs from the first without a new registration, so the state is asked for
  // at each call and not kept from start-up.
  EXPECT_EQ(run("core.version").at("sandboxed"), json::Value(true));
  sandboxed_ = false;
}

TEST_F(CoreVerbsTest, VerbsListsTheTable) {
  json::Object r = run("core.verbs");
  std::vector<std::string> names;
  for (const json::Value& v : r.at("verbs").as_array()) names.emplace_back(v.as_object().at("name").as_string());
  // Sorted by name, not in the order registered, which puts core.version before core.verbs. The
  // fixture sets no audit log, so core.audit.state is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"core.ping", "core.verbs", "core.version"}));
  const json::Object& first = r.at("verbs").as_array()[0].as_object();
  EXPECT_EQ(first.at("module").as_string(), "core");
  EXPECT_EQ(first.at("summary").as_string(), "Round-trip the privileged path without touching the system.");
  EXPECT_EQ(first.at("mutates"), json::Value(false));

  for (const char* name : {"core.ping", "core.version", "core.verbs"}) {
    const Verb* v = reg_.Lookup(name);
    EXPECT_FALSE(v->CoreOnly || v->Mutates || v->Sensitive || v->HighVolume || !v->Needs.empty()) << name;
  }
}

// The state of the audit log as the health page reads it: kept, and how
// often it could not be.
TEST(AuditState, AnswersTheAuditLogsHealth) {
  testsupport::TempDir dir("core-audit");
  AuditorOptions opts;
  // Gives the auditor no syslog to write to, which keeps the test out of the machine's own log.
  opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
  auto audit = NewAuditor(dir.File("audit.log"), opts);
  ASSERT_TRUE(audit.ok());
  Registry reg;
  CoreConfig cfg;
  // The verb keeps this bare pointer, so audit must stay alive for as long as the verb can be run.
  cfg.Audit = audit->get();
  ASSERT_TRUE(RegisterAliveVerbs(reg, cfg).ok());
  const Verb* v = reg.Lookup("core.audit.state");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->HighVolume && v->CoreOnly && !v->Mutates);
  errors::Result<VerbResult> r = v->Run(base::context::Background(), proto::Request{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Encode()->text(), R"({"ok":true,"failures":0})");
  // Without an audit log there is no such verb.
  Registry none;
  ASSERT_TRUE(RegisterAliveVerbs(none, CoreConfig{}).ok());
  EXPECT_EQ(none.Lookup("core.audit.state"), nullptr);
}

}  // namespace
}  // namespace zevra::broker::coreverbs
