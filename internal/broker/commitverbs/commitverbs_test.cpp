/*
 * Runs the commit verbs of a test family end to end, over a real registry, settled feed and audit
 * log, with a fake clock that moves only when a test advances it. Call takes a verb from the
 * registry, validates, runs it and decodes the JSON it answers; the tests then compare that answer
 * with the live file, the feed and the audit text. Refusals come in two shapes that the tests keep
 * apart: an error with a proto code, and a successful answer whose "ok" is false. A test that
 * commits several times must settle each commit before the next.
 */
#include "internal/broker/commitverbs/commitverbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/fs/file.h"
#include "internal/broker/commit/testfamily/testfamily.h"

namespace zevra::broker::commitverbs {
namespace {

using namespace server;  // NOLINT(google-build-using-namespace): the broker core this family is tested in

namespace context = base::context;
using base::format::Format;
using base::time::kSecond;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The test family's verbs, "test.conf.*", over its script-driven manager,
// with the broker's own tool runs, settled feed and audit log.
class CommitVerbsTest : public ::testing::Test {
 protected:
  CommitVerbsTest() : feed_(base::time::Unix(1), clock_) {}

  void SetUp() override { Register(CommentStyle::kFromHash); }

  // Builds the auditor, manager and registry in that order, since each is handed to the next. A
  // test may call it again to change the comment style: these three are then replaced, while the
  // family's files, the clock and the feed carry over.
  void Register(CommentStyle style) {
    AuditorOptions opts;
    opts.clock = &clock_;
    opts.syslog = []() -> std::unique_ptr<SyslogSink> { return nullptr; };
    auto a = NewAuditor(fam_.Dir() + "/audit.log", opts);
    ASSERT_TRUE(a.ok()) << a.error().message();
    auditor_ = std::move(*a);

    // The feed and the auditor go in as plain pointers, so both members must outlive the manager;
    // they are declared before it and therefore destroyed after it.
    commit::CommitConfig cfg = withBrokerCore(fam_.Config(), &feed_, auditor_.get());
    // The manager shares the clock of the feed and the auditor, so one Advance moves the deadlines
    // and the recorded times together.
    cfg.Clock = &clock_;
    auto m = commit::NewCommitManager(std::move(cfg));
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
    reg_ = std::make_unique<Registry>();
    ASSERT_TRUE(RegisterCommitVerbs(*reg_, Record(style)).ok());
  }

  // Starts from the family's own record and overrides what the tests need to steer. The two
  // callbacks capture the fixture and read refuse_ and hold_ when a commit runs, so a test can set
  // them after registration.
  CommitVerbsConfig Record(CommentStyle style) {
    CommitVerbsConfig v = commit::testfamily::Family::Verbs(mgr_, style);
    v.AlsoFor = {"net"};
    v.Needs = {UnveilPath{fam_.EtcDir(), "rwc"}};
    v.BeforeCommit = [this](const json::Raw&) -> errors::Result<std::string> {
      if (refuse_) return proto::Errorf(proto::kEBADARGS, "the commit must name the interface to bring back up");
      // The text answered here becomes the commit's scope, which later shows up as "eth1" in the
      // commit, pending and settlement records.
      return std::string("eth1");
    };
    v.Hold = [this] { return hold_; };
    return v;
  }

  // Validates and runs a verb as the verb server would.
  errors::Result<json::Value> Call(const std::string& action, const std::string& args, const std::string& user = "alice") {
    const Verb* verb = reg_->Lookup("test.conf." + action);
    if (verb == nullptr) return errors::New("no verb");
    json::Raw raw(args);
    // Rollback and pending are registered without a Validate, so its absence is normal here.
    if (verb->Validate) {
      if (errors::Error err = verb->Validate(raw); !err.ok()) return err;
    }
    proto::Request req;
    req.Verb = verb->Name;
    req.Args = raw;
    req.Actor.User = user;
    ZEVRA_ASSIGN_OR_RETURN(VerbResult r, verb->Run(context::Background(), req));
    // Encoding and decoding again lets the tests see the JSON a caller would get, including nulls
    // and left-out members, rather than the C++ value.
    ZEVRA_ASSIGN_OR_RETURN(json::Raw text, r.Encode());
    return json::Decode<json::Value>(text.view());
  }

  // Model({"a = 1"}) gives {"lines":["a = 1"]}. The spacing matters, because one test compares the
  // stored model file with this text byte for byte.
  static std::string Model(const std::vector<std::string>& lines) {
    std::string out = "{\"lines\":[";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + json::Quote(lines[i]);
    return out + "]}";
  }
  // The extra text is spliced in as raw JSON members after the model, so it must be well formed
  // and carry no leading comma.
  static std::string Args(const std::vector<std::string>& lines, const std::string& extra = "") {
    return "{\"model\":" + Model(lines) + (extra.empty() ? "" : "," + extra) + "}";
  }
  // An error that is no proto::Error gives an empty code, so a comparison with "EFAILED" fails
  // plainly instead of reading through a null pointer.
  static std::string Code(const errors::Error& err) {
    const proto::Error* e = errors::As<proto::Error>(err);
    return e ? e->Code : "";
  }
  static std::string Message(const errors::Error& err) {
    const proto::Error* e = errors::As<proto::Error>(err);
    return e ? e->Message : err.message();
  }
  // Reads the feed from its start, oldest settlement first, so the expected lists follow the order
  // of events.
  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    for (const Settlement& s : feed_.since("", 0).items) out.push_back(s.outcome);
    return out;
  }
  // A log that cannot be opened reads as an empty text, which makes the substring checks fail.
  std::string AuditText() {
    std::ifstream in(fam_.Dir() + "/audit.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Commits the lines with a window and answers the token.
  std::string CommitPending(const std::vector<std::string>& lines) {
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty token is handed back.
    errors::Result<json::Value> r = Call("commit", Args(lines));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::string(r->at("token").as_string()) : "";
  }

  commit::testfamily::Family fam_;
  // Must stay declared ahead of the feed, which takes the clock in the constructor: members are
  // initialised in the order of their declaration.
  base::time::FakeClock clock_;
  settledFeed feed_;
  std::unique_ptr<Auditor> auditor_;
  std::shared_ptr<commit::CommitManager> mgr_;
  std::unique_ptr<Registry> reg_;
  // While true, BeforeCommit refuses each commit with EBADARGS.
  bool refuse_ = false;
  // While not empty, Hold refuses commits with this text as the reason.
  std::string hold_;
};

// The comment line that the family's rendering puts at the top of the live file. Being a whole
// line, it is ignored in comparisons under either comment style.
const char kHeader[] = "# written by the zevra broker for the test family\n";

// Rollback has no Validate because it takes no token, and pending is the one verb marked high
// volume. The flags are compared one by one, so a change to any of them has to be made here too.
TEST_F(CommitVerbsTest, SixVerbsWithTheirFlags) {
  struct Want {
    std::string action;
    bool mutates;
    bool high_volume;
    bool validates;
    std::string summary;
  } wants[] = {
      {"check", false, false, true, "Validate a candidate for the test configuration without loading it."},
      {"commit", true, false, true, "Install the test configuration provisionally, to be confirmed or undone."},
      {"confirm", true, false, true, "Keep the test configuration installed by the last commit."},
      {"extend", true, false, true, "Hold the test configuration unconfirmed for longer."},
      {"rollback", true, false, false,
       "Put the test configuration back as it was before the last commit, now, without waiting for the "
       "confirmation window to run out."},
      {"pending", false, true, false, "Report a commit awaiting confirmation, if there is one."},
  };
  for (const Want& w : wants) {
    const Verb* v = reg_->Lookup("test.conf." + w.action);
    ASSERT_NE(v, nullptr) << w.action;
    EXPECT_EQ(v->Module, "test");
    EXPECT_THAT(v->AlsoFor, ElementsAre("net"));
    EXPECT_THAT(v->Needs, ElementsAre(UnveilPath{fam_.EtcDir(), "rwc"}));
    EXPECT_FALSE(v->CoreOnly);
    EXPECT_FALSE(v->Sensitive);
    EXPECT_EQ(v->Mutates, w.mutates) << w.action;
    EXPECT_EQ(v->HighVolume, w.high_volume) << w.action;
    EXPECT_EQ(static_cast<bool>(v->Validate), w.validates) << w.action;
    EXPECT_EQ(v->Summary, w.summary);
  }
  // The loop would not notice a surplus verb; the count does.
  EXPECT_EQ(reg_->List().size(), 6u);
}

// Both render callbacks are cleared, since either one alone would be enough. The changed prefix
// shows that the message names the record at fault.
TEST_F(CommitVerbsTest, RecordWithoutRenderStopsStartUp) {
  CommitVerbsConfig v = Record(CommentStyle::kFromHash);
  v.Prefix = "test.other";
  v.Render = nullptr;
  v.RenderModel = nullptr;
  Registry reg;
  errors::Error err = RegisterCommitVerbs(reg, v);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "broker: commit subject test.other has no Render");
}

// The second body strips to "a = 1" and "b = 2", which equals the stripped rendering, so it is
// accepted. The live file then holds the broker's header and unindented lines, and none of the
// caller's own comment or spacing.
TEST_F(CommitVerbsTest, CommitInstallsTheBrokersOwnRendering) {
  struct Case {
    std::string name;
    std::string sent;  // JSON member "body", or none
  } cases[] = {
      {"no body", ""},
      {"body differing in comments, blank lines and indentation",
       "\"body\":" + json::Quote("# the caller's own comment\n\n   a = 1   \n\tb = 2 # trailing\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<json::Value> r = Call("commit", Args({"a = 1", "b = 2"}, c.sent));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->at("token").as_string().size(), 32u);
    EXPECT_EQ(r->at("actor").as_string(), "alice");
    EXPECT_EQ(r->at("scope").as_string(), "eth1");
    EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "a = 1\nb = 2\n");
    // Ends the window and takes the text back out. Otherwise the next case would start with a
    // commit still awaiting confirmation and the same text already live.
    ASSERT_TRUE(mgr_->Rollback("next case").ok());
  }
}

// The model says b = 2 and the body b = 3. The refusal is a successful answer with "ok" false and
// a problem, and the empty list of operations shows that it comes before the family's tools are
// touched.
TEST_F(CommitVerbsTest, BodyThatSaysSomethingElseIsRefused) {
  fam_.Touch("etc/test.conf", "old\n");
  errors::Result<json::Value> r =
      Call("commit", Args({"a = 1", "b = 2"}, "\"body\":" + json::Quote("a = 1\nb = 3\n")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->at("ok").as_bool());
  EXPECT_EQ(r->at("problem").as_string(),
            "the configuration sent is not what its model renders to, so nothing was installed; the zevra installs "
            "only what it renders itself");
  EXPECT_EQ(fam_.LiveText(), "old\n");
  EXPECT_THAT(fam_.Ops(), IsEmpty());
}

// The caller sends the marker in place of the secret. Redact turns the rendering's secret into the
// same marker before the two are compared, while the file is installed from the unredacted
// rendering.
TEST_F(CommitVerbsTest, RedactedSecretsCompareEqualAndTheRealOnesAreInstalled) {
  errors::Result<json::Value> r = Call(
      "commit", Args({"a = 1", "secret=s3cr3t"}, "\"body\":" + json::Quote("a = 1\nsecret=(kept on the zevra)\n")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("token").as_string().size(), 32u);
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "a = 1\nsecret=s3cr3t\n");
}

// A rendering that cannot be installed is an answer, not an error, for both verbs. The same words
// stand under "problem" for commit and under "output" for check.
TEST_F(CommitVerbsTest, ProblemsOfTheRendering) {
  struct Case {
    std::vector<std::string> lines;
    std::string problem;
  } cases[] = {
      {{"a = 1", "BADMODEL"}, "line BADMODEL is not allowed"},
      {{}, "the test configuration rendered to nothing"},
  };
  for (const Case& c : cases) {
    errors::Result<json::Value> r = Call("commit", Args(c.lines));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->at("ok").as_bool());
    EXPECT_EQ(r->at("problem").as_string(), c.problem);
    errors::Result<json::Value> checked = Call("check", Args(c.lines));
    ASSERT_TRUE(checked.ok());
    EXPECT_FALSE(checked->at("ok").as_bool());
    EXPECT_EQ(checked->at("output").as_string(), c.problem);
  }
  EXPECT_THAT(fam_.Ops(), IsEmpty());
}

// A candidate the checker refuses is still a successful call, with "ok" false and the checker's
// words as output. The live file stays absent in both cases.
TEST_F(CommitVerbsTest, CheckAnswersTheCheckersWords) {
  errors::Result<json::Value> ok = Call("check", Args({"a = 1"}));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->at("ok").as_bool());
  EXPECT_EQ(ok->at("output").as_string(), "candidate ok\n");
  errors::Result<json::Value> bad = Call("check", Args({"BAD = 1"}));
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->at("ok").as_bool());
  EXPECT_EQ(bad->at("output").as_string(), "line 1: BAD is not allowed");
  EXPECT_EQ(fam_.LiveText(), "<none>");
}

// BAD passes the rendering and is refused only by the checker during the commit, unlike BADMODEL,
// which the rendering itself reports. That is why this is an EFAILED error and not an answer with
// a problem.
TEST_F(CommitVerbsTest, CommitThatFailsAnswersEFAILED) {
  errors::Result<json::Value> r = Call("commit", Args({"BAD = 1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "EFAILED");
  EXPECT_EQ(Message(r.error()), "the ruleset was refused: line 1: BAD is not allowed");
}

// An error from BeforeCommit reaches the caller with its own code, while a hold is always reported
// as EFAILED with the hold text as the message. refuse_ is cleared before the hold is set, so that
// the second refusal can only come from Hold.
TEST_F(CommitVerbsTest, BeforeCommitAndHoldRefuseFirst) {
  refuse_ = true;
  errors::Result<json::Value> r = Call("commit", Args({"a = 1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "EBADARGS");
  EXPECT_EQ(Message(r.error()), "the commit must name the interface to bring back up");
  refuse_ = false;
  hold_ = "Router is being switched; try again in a moment";
  r = Call("commit", Args({"a = 1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "EFAILED");
  EXPECT_EQ(Message(r.error()), hold_);
  EXPECT_THAT(fam_.Ops(), IsEmpty());
}

TEST_F(CommitVerbsTest, CommentsOnlyChangeIsAppliedWithoutAWindow) {
  // Confirming first leaves no commit pending and gives the feed its "kept" entry.
  ASSERT_TRUE(mgr_->Confirm(CommitPending({"a = 1"})).ok());
  // The live file now differs from the next rendering only in comments.
  fam_.Touch("etc/test.conf", "# an older header\na = 1\n");
  errors::Result<json::Value> r = Call("commit", Args({"a = 1"}, "\"note\":\"header only\""));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("token").as_string(), "");
  // This is the zero time. Together with the empty token and no remaining seconds it tells a
  // caller that there is nothing to confirm.
  EXPECT_EQ(r->at("deadline").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(r->at("remaining_sec").as_int64(), 0);
  EXPECT_FALSE(mgr_->Pending().has_value());
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "a = 1\n");
  // The first outcome belongs to the confirmed commit, the second to the change installed without
  // a window, which is settled at once.
  EXPECT_THAT(Outcomes(), ElementsAre("kept", "applied"));
  std::vector<Settlement> items = feed_.since("", 0).items;
  EXPECT_EQ(items.back().note, "header only");
  EXPECT_EQ(items.back().scope, "eth1");
  EXPECT_EQ(base::fs::ReadFile(fam_.StateDir() + "/test-model.json").value_or(""), Model({"a = 1"}));
}

// Once stripped, two texts holding only comments are both empty and would compare equal. An empty
// live text therefore never counts, or a first real configuration could be installed without a
// window.
TEST_F(CommitVerbsTest, EmptyOrCommentOnlyLiveFileNeverMakesACommitCommentsOnly) {
  for (const std::string& live : {std::string(""), std::string("# nothing but comments\n\n")}) {
    fam_.Touch("etc/test.conf", live);
    EXPECT_FALSE(onlyCommentsChanged(mgr_.get(), "# other comments\n", CommentStyle::kFromHash));
  }
  ::unlink(fam_.Live().c_str());
  EXPECT_FALSE(onlyCommentsChanged(mgr_.get(), "a = 1\n"));
  EXPECT_FALSE(onlyCommentsChanged(nullptr, "a = 1\n"));
  fam_.Touch("etc/test.conf", "a = 1 # one\n");
  // Both sides strip to "a = 1", so differing comments, indentation and blank lines do not matter.
  EXPECT_TRUE(onlyCommentsChanged(mgr_.get(), "  a = 1   # two\n\n"));
}

// The first two cases feed the same text to both styles: cutting at every "#" turns b = "x#y" into
// b = "x, while the whole-line rule keeps the value and the trailing note. The wanted texts also
// show that lines are joined without a final line break and that "\r" goes as trailing white
// space.
TEST(StripComments, TheRuleForEachStyle) {
  struct Case {
    std::string text;
    CommentStyle style;
    std::string want;
  } cases[] = {
      {"# head\n  a = 1 # note\n\n\tb = \"x#y\"  \r\n", CommentStyle::kFromHash, "a = 1\nb = \"x"},
      {"# head\n  a = 1 # note\n\n\tb = \"x#y\"  \r\n", CommentStyle::kWholeLine, "a = 1 # note\nb = \"x#y\""},
      {"   # indented comment\nwpa_passphrase=abc#1\n", CommentStyle::kWholeLine, "wpa_passphrase=abc#1"},
      {"", CommentStyle::kFromHash, ""},
      {"\n\n#\n", CommentStyle::kWholeLine, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripComments(c.text, c.style), c.want) << c.text;
}

// A Wi-Fi passphrase holds "#": with the family saying that comments are
// whole lines, changing it is a real change that gets a window, and a text
// sent with another passphrase does not pass as the rendering.
TEST_F(CommitVerbsTest, HashInsideAValueIsNotAComment) {
  // Replaces the verbs SetUp registered, whose rule would reduce all three passphrases below to
  // "wpa_passphrase=abc" and so find no difference between them.
  Register(CommentStyle::kWholeLine);
  fam_.Touch("etc/test.conf", std::string(kHeader) + "wpa_passphrase=abc#1\n");
  // The model renders abc#2 but the body says abc#3, so the two differ only after the "#".
  errors::Result<json::Value> mismatch =
      Call("commit", Args({"wpa_passphrase=abc#2"}, "\"body\":" + json::Quote("wpa_passphrase=abc#3\n")));
  ASSERT_TRUE(mismatch.ok());
  EXPECT_FALSE(mismatch->at("ok").as_bool());

  errors::Result<json::Value> r = Call("commit", Args({"wpa_passphrase=abc#2"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("token").as_string().size(), 32u);
  ASSERT_TRUE(mgr_->Pending().has_value());
  EXPECT_EQ(fam_.LiveText(), std::string(kHeader) + "wpa_passphrase=abc#2\n");

  // The same texts under the rule that cuts at every "#" would have passed
  // as comments only.
  EXPECT_TRUE(onlyCommentsChanged(mgr_.get(), std::string(kHeader) + "wpa_passphrase=abc#1\n",
                                  CommentStyle::kFromHash));
  EXPECT_FALSE(onlyCommentsChanged(mgr_.get(), std::string(kHeader) + "wpa_passphrase=abc#1\n",
                                   CommentStyle::kWholeLine));
}

// Calls Validate directly, so the accepted cases are judged on their arguments alone and nothing
// is installed; several of them carry no model at all.
TEST_F(CommitVerbsTest, ArgumentChecks) {
  // One byte more than the limit of 524288.
  std::string big_body = "\"body\":" + json::Quote(std::string(524289, 'x'));
  std::string two_byte_note;  // 101 characters of two bytes each
  // The limit counts bytes: 101 characters of two bytes make 202 and are refused, while 200 plain
  // letters pass. The later cases show that control characters are judged by code point: U+0085 is
  // refused, yet U+0100 passes although its second UTF-8 byte is 0x80.
  for (int i = 0; i < 101; ++i) two_byte_note += "\xc3\xa9";
  struct Case {
    std::string action;
    std::string args;
    std::string want;  // empty: accepted
  } cases[] = {
      {"commit", "[1]", "args must be an object carrying the model"},
      {"check", "", "args must be an object carrying the model"},
      {"commit", "{\"model\":{},\"window_sec\":\"60\"}", "args must be an object carrying the model"},
      {"check", "{" + big_body + "}", "larger than 524288 bytes"},
      {"commit", "{\"window_sec\":14}", "the confirmation window must be between 15s and 15m0s"},
      {"commit", "{\"window_sec\":901}", "the confirmation window must be between 15s and 15m0s"},
      {"commit", "{\"window_sec\":-1}", "the confirmation window must be between 15s and 15m0s"},
      {"commit", "{\"window_sec\":15}", ""},
      {"commit", "{\"window_sec\":900}", ""},
      {"commit", "{\"window_sec\":0}", ""},
      {"commit", "{\"note\":" + json::Quote(std::string(200, 'n')) + "}", ""},
      {"commit", "{\"note\":\"" + two_byte_note + "\"}", "the note must be 200 characters or fewer"},
      {"commit", "{\"note\":\"a\\tb\"}", "the note may not contain control characters"},
      {"commit", "{\"note\":\"a\\u0085b\"}", "the note may not contain control characters"},
      {"commit", "{\"note\":\"a\\u0100b \\u00ff\"}", ""},
      {"confirm", "{}", "a token is required"},
      {"extend", "", "a token is required"},
  };
  for (const Case& c : cases) {
    const Verb* v = reg_->Lookup("test.conf." + c.action);
    ASSERT_NE(v, nullptr);
    errors::Error err = v->Validate(json::Raw(c.args));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.args << ": " << err.message();
    } else {
      ASSERT_FALSE(err.ok()) << c.args;
      EXPECT_EQ(Code(err), "EBADARGS");
      EXPECT_EQ(Message(err), c.want) << c.args;
    }
  }
}

// Zero stands for the default of 60 seconds, and the limits 15 and 900 are taken as given. The
// clock stands still, so the remaining time equals the window exactly.
TEST_F(CommitVerbsTest, WindowSecondsBecomeTheWindow) {
  struct Case {
    int64_t window_sec;
    int64_t want;
  } cases[] = {{0, 60}, {15, 15}, {900, 900}};
  for (const Case& c : cases) {
    errors::Result<json::Value> r = Call("commit", Args({"a = 1"}, Format("\"window_sec\":%d", c.window_sec)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->at("remaining_sec").as_int64(), c.want);
    ASSERT_TRUE(mgr_->Rollback("next").ok());
  }
}

// The wrong token is refused without settling anything, which is why the right one still works
// afterwards and the feed holds a single entry.
TEST_F(CommitVerbsTest, ConfirmKeeps) {
  std::string token = CommitPending({"a = 1"});
  errors::Result<json::Value> wrong = Call("confirm", "{\"token\":\"0123\"}");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(Code(wrong.error()), "EFAILED");
  EXPECT_EQ(Message(wrong.error()), "that is not the token for the commit awaiting confirmation");
  errors::Result<json::Value> r = Call("confirm", "{\"token\":\"" + token + "\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::Marshal(*r).value_or(""), "{\"ok\":true}");
  EXPECT_THAT(Outcomes(), ElementsAre("kept"));
}

TEST_F(CommitVerbsTest, ExtendAnswers) {
  // With nothing pending, extend answers "ok" false and a null pending; it is not an error, unlike
  // a confirm with the wrong token.
  errors::Result<json::Value> none = Call("extend", "{\"token\":\"x\"}");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(json::Marshal(*none).value_or(""),
            "{\"ok\":false,\"pending\":null,\"problem\":\"no change is awaiting confirmation\"}");

  std::string token = CommitPending({"a = 1"});
  clock_.Advance(30 * kSecond);
  errors::Result<json::Value> ok = Call("extend", "{\"token\":\"" + token + "\"}");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->at("ok").as_bool());
  // Only 30 seconds of the window were left; extending counts a full 60 from now instead of adding
  // to the remainder.
  EXPECT_EQ(ok->at("pending").at("remaining_sec").as_int64(), 60);

  // Keep extending until 14m30s after the commit; every step stays inside
  // the window, so the expiry never gets a chance to race the next extend.
  for (int step = 0; step < 21; ++step) {
    // 30 s + 21 * 40 s = 870 s, which is 14m30s. The last of these extends would reach 930 s but
    // is held to the total of 900 s, so the further one below has nothing to gain and is refused
    // with 30 s left.
    clock_.Advance(40 * kSecond);
    ASSERT_TRUE(Call("extend", "{\"token\":\"" + token + "\"}").ok());
  }
  errors::Result<json::Value> capped = Call("extend", "{\"token\":\"" + token + "\"}");
  ASSERT_TRUE(capped.ok());
  EXPECT_FALSE(capped->at("ok").as_bool());
  EXPECT_EQ(capped->at("problem").as_string(), "this change cannot be held longer than 15m0s in total, and already is");
  EXPECT_EQ(capped->at("pending").at("token").as_string(), token);
  EXPECT_EQ(capped->at("pending").at("remaining_sec").as_int64(), 30);
}

// The reason names bob, who asked for the rollback, while the settlement and the manager's audit
// record keep alice, who made the commit, as the actor.
TEST_F(CommitVerbsTest, RollbackNeedsNoTokenAndNamesTheCaller) {
  fam_.Touch("etc/test.conf", "old\n");
  CommitPending({"a = 1"});
  errors::Result<json::Value> r = Call("rollback", "", "bob");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::Marshal(*r).value_or(""), "{\"ok\":true}");
  EXPECT_EQ(fam_.LiveText(), "old\n");
  std::vector<Settlement> items = feed_.since("", 0).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].outcome, "undone");
  EXPECT_EQ(items[0].reason, "asked for by bob");
  EXPECT_EQ(items[0].actor, "alice");
  EXPECT_THAT(AuditText(), HasSubstr("\"module\":\"test\",\"verb\":\"test.rollback\",\"actor\":\"alice\""));
  EXPECT_THAT(AuditText(), HasSubstr("\"result\":\"ok\",\"detail\":\"asked for by bob\""));

  // The first rollback settled the commit, so a second finds nothing to undo and fails.
  errors::Result<json::Value> again = Call("rollback", "{\"reason\":\"twice\"}");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(Code(again.error()), "EFAILED");
  EXPECT_EQ(Message(again.error()), "no commit is awaiting confirmation");
}

// With no commit waiting the member is present and null. Otherwise it carries the token, so a
// caller can confirm or extend from this answer alone.
TEST_F(CommitVerbsTest, PendingAnswers) {
  errors::Result<json::Value> none = Call("pending", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::Marshal(*none).value_or(""), "{\"pending\":null}");
  std::string token = CommitPending({"a = 1"});
  errors::Result<json::Value> r = Call("pending", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("pending").at("token").as_string(), token);
  EXPECT_EQ(r->at("pending").at("scope").as_string(), "eth1");
}

// The note becomes the detail text of the commit verb. Empty arguments give an empty detail, not a
// failure.
TEST_F(CommitVerbsTest, CommitDetailIsTheNote) {
  const Verb* v = reg_->Lookup("test.conf.commit");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Detail(json::Raw("{\"note\":\"new lease range\"}")), "new lease range");
  EXPECT_EQ(v->Detail(json::Raw("")), "");
}

}  // namespace
}  // namespace zevra::broker::commitverbs
