/*
 * Turns one commit configuration into six broker verbs: check, commit, confirm, extend, rollback
 * and pending. Check and commit both go through candidate(), which renders the body on the
 * broker's side and uses the text sent by the caller only for comparison; the result then goes to
 * the commit manager, which the other four verbs call directly. The verbs share one copy of the
 * configuration and keep no state of their own between calls. withBrokerCore prepares a manager's
 * configuration with the broker's tool runner and, where given, its settlement feed and audit log.
 */
#include "internal/broker/commitverbs/commitverbs.h"

#include <optional>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/server/tools.h"

namespace zevra::broker::commitverbs {

using server::AuditRecord;
using server::Argv;
using server::outside;
using server::runTool;
using server::Settlement;
using server::TypedVerb;
using server::Verb;

namespace {

using base::format::Format;
using base::time::kSecond;

// Bounds the whole argument object of check and commit. It is twice kMaxBody, so a body at its own
// limit still leaves room for the model and for JSON escaping.
constexpr size_t kMaxArgs = 1048576;
constexpr size_t kMaxBody = 524288;
constexpr size_t kMaxNote = 200;
constexpr int64_t kMinWindowSec = 15;
constexpr int64_t kMaxWindowSec = 900;
constexpr base::time::Duration kDefaultWindow = 60 * kSecond;
constexpr base::time::Duration kExtendBy = 60 * kSecond;

// Arguments of the check and commit verbs.
struct rulesetArgs {
  // Optional, and never installed: candidate() only compares it with what the broker renders.
  std::string body;
  // In seconds; 0 asks for kDefaultWindow.
  int64_t window_sec = 0;
  std::string note;
  json::Raw model;
  void JsonFields(json::Fields& f) {
    f("body", body);
    f("window_sec", window_sec);
    f("note", note);
    f("model", model);
  }
};

// The message is passed as an argument to "%s", not as the format, so a percent sign in it is
// harmless. The same holds for failed().
errors::Error badArgs(const std::string& message) { return proto::Errorf(proto::kEBADARGS, "%s", message); }
errors::Error failed(const std::string& message) { return proto::Errorf(proto::kEFAILED, "%s", message); }
errors::Error validNoteIn(std::string_view note);

// Arguments of the check verb.
struct checkArgs : rulesetArgs {
  // The window and the note are not looked at, because runCheck uses neither.
  errors::Error Problem() const {
    if (body.size() > kMaxBody) return badArgs(Format("larger than %d bytes", kMaxBody));
    return errors::Error();
  }
};

// Arguments of the commit verb.
struct commitArgs : rulesetArgs {
  errors::Error Problem() const {
    if (body.size() > kMaxBody) return badArgs(Format("larger than %d bytes", kMaxBody));
    // 0 is let through as "use the default". Otherwise both bounds are allowed: 15 and 900 pass,
    // while 14, 901 and negative values are refused.
    if (window_sec != 0 && (window_sec < kMinWindowSec || window_sec > kMaxWindowSec)) {
      return badArgs(Format("the confirmation window must be between %s and %s", kMinWindowSec * kSecond,
                            kMaxWindowSec * kSecond));
    }
    return validNoteIn(note);
  }
};

// Arguments of the confirm, extend and rollback verbs.
struct tokenArgs {
  std::string token;
  std::string reason;
  void JsonFields(json::Fields& f) {
    f("token", token);
    f("reason", reason);
  }
  // Applies to confirm and extend. Rollback reads the same arguments without this test, so it
  // works without a token.
  errors::Error Problem() const { return token.empty() ? badArgs("a token is required") : errors::Error(); }
};

// The checked candidate of one call.
struct cand {
  std::string body;
  std::string modelFile;
  // Empty when the body may be used. When it is set, the other fields are left empty, so callers
  // must test it first.
  std::string problem;
  json::Raw model;
};

// Goes through JSON text so that the value has the same fields as the marshalled struct. A failure
// on the way gives a default value, not an error.
json::Value toValue(const commit::PendingInfo& info) {
  errors::Result<std::string> text = json::Marshal(info);
  if (!text.ok()) return json::Value();
  errors::Result<json::Value> v = json::Parse(*text);
  return v.ok() ? std::move(*v) : json::Value();
}

json::Value toValue(const std::optional<commit::PendingInfo>& info) {
  return info ? toValue(*info) : json::Value(nullptr);
}

// The body the broker would install for these arguments, or the problem
// that forbids installing anything.
errors::Result<cand> candidate(const CommitVerbsConfig& v, const rulesetArgs& a, const Context& ctx,
                               const proto::Request& req) {
  cand c;
  // Said before anything is rendered: nothing of the family's can be kept.
  if (v.Manager && !v.Manager->Unusable().empty()) {
    c.problem = v.Manager->Unusable();
    return c;
  }
  // RenderModel wins when both hooks are set. An error from either ends the call, whereas Problems
  // are findings about the input and become the candidate's problem.
  ZEVRA_ASSIGN_OR_RETURN(rendered r, v.RenderModel ? v.RenderModel(ctx, a.model) : v.Render(ctx, req));
  if (!r.Problems.empty()) {
    // Joins the findings into one line: "a" and "b" become "a; b".
    for (const std::string& p : r.Problems) c.problem += (c.problem.empty() ? "" : "; ") + p;
    return c;
  }
  if (r.Body.empty()) {
    c.problem = v.Subject + " rendered to nothing";
    return c;
  }
  // Without a body there is nothing to compare. Otherwise both sides are redacted first, so a
  // caller that was only shown redacted text can send it back and still match: with the test
  // family's Redact, "secret=(kept on the zevra)" equals a rendered "secret=abc". Comments and
  // blank lines are left out of the comparison as well.
  if (!a.body.empty()) {
    std::string sent = v.Redact ? v.Redact(a.body) : a.body;
    std::string ours = v.Redact ? v.Redact(r.Body) : r.Body;
    if (stripComments(sent, v.Comments) != stripComments(ours, v.Comments)) {
      c.problem =
          "the configuration sent is not what its model renders to, so nothing was installed; the zevra installs "
          "only what it renders itself";
      return c;
    }
  }
  // The rendered body is the one passed on, with its real values, even when the text sent matched
  // only after redaction.
  c.body = std::move(r.Body);
  c.model = std::move(r.Model);
  c.modelFile = std::move(r.ModelFile);
  return c;
}

errors::Result<VerbResult> runCheck(const CommitVerbsConfig& v, const rulesetArgs& a, const Context& ctx,
                                    const proto::Request& req) {
  // A problem with the candidate is an ordinary answer with ok false and the reason in output;
  // only a failure to render is returned as an error.
  ZEVRA_ASSIGN_OR_RETURN(cand c, candidate(v, a, ctx, req));
  VerbResult::Map m;
  if (!c.problem.empty()) {
    m["ok"] = false;
    m["output"] = json::Value(c.problem);
    return VerbResult::FromMap(std::move(m));
  }
  commit::ToolRun checked = v.Manager->Check(c.body);
  if (!checked.err.ok()) {
    m["ok"] = false;
    // The tool's own words are preferred, as they say what is wrong with the candidate; the error
    // message stands in when the tool printed nothing.
    m["output"] = json::Value(checked.text.empty() ? checked.err.message() : checked.text);
  } else {
    m["ok"] = true;
    m["output"] = json::Value(checked.text);
  }
  return VerbResult::FromMap(std::move(m));
}

errors::Result<VerbResult> runCommit(const CommitVerbsConfig& v, const rulesetArgs& a, const Context& ctx,
                                     const proto::Request& req) {
  std::string scope;
  // BeforeCommit and Hold run before rendering, so either can refuse the call before that work is
  // done. The scope stays empty without a BeforeCommit hook.
  if (v.BeforeCommit) {
    ZEVRA_ASSIGN_OR_RETURN(scope, v.BeforeCommit(req.Args));
  }
  if (v.Hold) {
    // A non-empty string is the reason for refusing the commit.
    std::string held = v.Hold();
    if (!held.empty()) return failed(held);
  }
  ZEVRA_ASSIGN_OR_RETURN(cand c, candidate(v, a, ctx, req));
  if (!c.problem.empty()) return VerbResult::Declined(c.problem);

  commit::CommitOpts opts;
  opts.Actor = req.Actor.User;
  opts.Note = a.note;
  opts.Model = c.model;
  opts.Scope = scope;
  opts.ModelFile = c.modelFile;
  // When the new body matches the live file apart from comments and blank lines, the commit asks
  // for no confirmation and sets no window. Otherwise a window_sec of 120 gives 120 s, and 0 gives
  // the default 60 s.
  if (onlyCommentsChanged(v.Manager.get(), c.body, v.Comments)) {
    opts.NoConfirm = true;
  } else {
    opts.Window = a.window_sec > 0 ? a.window_sec * kSecond : kDefaultWindow;
  }
  errors::Result<commit::PendingInfo> info = v.Manager->CommitWith(c.body, opts);
  if (!info.ok()) return failed(info.error().message());
  return VerbResult::Of(*info);
}

errors::Error validNoteIn(std::string_view note) { return validNote(note); }

// The lines of a text that remain once comments and blank lines are gone,
// one at a time, trimmed.
class keptLines {
 public:
  // Keeps only a view, and the lines returned point into the same text, so the text must outlive
  // both.
  keptLines(std::string_view text, CommentStyle style) : text_(text), style_(style) {}
  // The next kept line, or none at the end.
  std::optional<std::string_view> Next() {
    // start_ ends up one past the size once the last line is read, so further calls keep returning
    // none. The test is <= because a text may end in a line feed, which leaves one empty line at
    // the end to skip.
    while (start_ <= text_.size()) {
      size_t end = text_.find('\n', start_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(start_, end - start_);
      start_ = end + 1;
      // The two styles differ in "a = 1 # x": kFromHash cuts it to "a = 1", while kWholeLine keeps
      // it whole. The kWholeLine test comes after trimming, so an indented "  # x" is dropped too.
      if (style_ == CommentStyle::kFromHash) {
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
      }
      size_t b = line.find_first_not_of(" \t\r\f\v");
      line = b == std::string_view::npos ? std::string_view() : line.substr(b);
      size_t e = line.find_last_not_of(" \t\r\f\v");
      line = e == std::string_view::npos ? std::string_view() : line.substr(0, e + 1);
      if (style_ == CommentStyle::kWholeLine && !line.empty() && line.front() == '#') line = std::string_view();
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  CommentStyle style_;
  size_t start_ = 0;
};

}  // namespace

// Kept lines are never empty, so an empty result means that none was added yet. The result has no
// line feed at its end.
std::string stripComments(std::string_view text, CommentStyle style) {
  std::string out;
  keptLines lines(text, style);
  while (std::optional<std::string_view> line = lines.Next()) {
    if (!out.empty()) out += '\n';
    out.append(*line);
  }
  return out;
}

// Answers false when there is no manager or the live file can't be read, so that runCommit falls
// back to a commit with a confirmation window.
bool onlyCommentsChanged(const commit::CommitManager* m, std::string_view body, CommentStyle style) {
  if (m == nullptr) return false;
  errors::Result<std::string> live = base::fs::ReadFile(m->ConfPath());
  if (!live.ok()) return false;
  // As comparing the two texts stripped, line by line without copies: a
  // line holds no line feed, so the stripped texts are equal exactly when
  // their kept lines are.
  keptLines a(*live, style), b(body, style);
  // Stays false when neither text has a kept line: a live file of "# a" and a body of "# b" do not
  // count as a change of comments only.
  bool any = false;
  while (true) {
    std::optional<std::string_view> x = a.Next(), y = b.Next();
    // Also catches one text ending before the other, since none differs from any line. Past this
    // test, an empty x means that both have ended.
    if (x != y) return false;
    if (!x) return any;
    any = true;
  }
}

errors::Error validNote(std::string_view note) {
  if (note.size() > kMaxNote) return badArgs(Format("the note must be %d characters or fewer", kMaxNote));
  for (size_t i = 0; i < note.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20. As unsigned, "é" (C3 A9) is accepted, while U+0085 (C2 85) is refused.
    const auto c = static_cast<unsigned char>(note[i]);
    // U+0000 to U+001F, U+007F, and U+0080 to U+009F, which UTF-8 writes
    // as C2 80 to C2 9F.
    bool control = c < 0x20 || c == 0x7f ||
                   (c == 0xc2 && i + 1 < note.size() && static_cast<unsigned char>(note[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(note[i + 1]) <= 0x9f);
    if (control) return badArgs("the note may not contain control characters");
  }
  return errors::Error();
}

errors::Error RegisterCommitVerbs(Registry& reg, const CommitVerbsConfig& v) {
  if (!v.Render && !v.RenderModel) return errors::New("broker: commit subject " + v.Prefix + " has no Render");
  // The handlers outlive this call, so each holds a share of this copy and does not refer to the
  // caller's v.
  auto rec = std::make_shared<const CommitVerbsConfig>(v);
  const std::string& s = rec->Subject;

  // Captures by reference, which is sound because it is used only within this function. Sensitive
  // is set only for check and commit, the verbs that carry a model.
  auto make = [&](const std::string& action, std::string summary, bool mutates, bool carries_model = false) {
    return Verb{
        .Name = rec->Prefix + "." + action,
        .Module = rec->Module,
        .AlsoFor = rec->AlsoFor,
        .Summary = std::move(summary),
        .Mutates = mutates,
        .Sensitive = carries_model && rec->Sensitive,
        .Needs = rec->Needs,
    };
  };
  const std::string not_an_object = "args must be an object carrying the model";

  Verb check = TypedVerb<checkArgs>(make("check", "Validate a candidate for " + s + " without loading it.", false, true),
                                    {.Run = [rec](const Context& ctx, const checkArgs& a,
                                                  const proto::Request& req) { return runCheck(*rec, a, ctx, req); },
                                     .BadArgs = not_an_object,
                                     .MaxBytes = kMaxArgs});

  Verb commitVerb =
      TypedVerb<commitArgs>(make("commit", "Install " + s + " provisionally, to be confirmed or undone.", true, true),
                            {.Run = [rec](const Context& ctx, const commitArgs& a,
                                          const proto::Request& req) { return runCommit(*rec, a, ctx, req); },
                             .Detail = [](const commitArgs& a) { return a.note; },
                             .BadArgs = not_an_object,
                             .MaxBytes = kMaxArgs});

  Verb confirm = TypedVerb<tokenArgs>(
      make("confirm", "Keep " + s + " installed by the last commit.", true),
      {.Run = [rec](const Context&, const tokenArgs& a, const proto::Request&) -> errors::Result<VerbResult> {
         if (errors::Error err = rec->Manager->Confirm(a.token); !err.ok()) return failed(err.message());
         return VerbResult::FromMap({{"ok", true}});
       },
       .BadArgs = "a token is required"});

  Verb extend = TypedVerb<tokenArgs>(
      make("extend", "Hold " + s + " unconfirmed for longer.", true),
      {.Run = [rec](const Context&, const tokenArgs& a, const proto::Request&) -> errors::Result<VerbResult> {
         // The pending commit is reported whether or not the extension was granted. A refusal is
         // an answer with ok false and a problem, unlike confirm, which returns an error.
         commit::Extension ext = rec->Manager->Extend(a.token, kExtendBy);
         VerbResult::Map m;
         m["pending"] = toValue(ext.info);
         if (!ext.err.ok()) {
           m["ok"] = false;
           m["problem"] = json::Value(ext.err.message());
         } else {
           m["ok"] = true;
         }
         return VerbResult::FromMap(std::move(m));
       },
       .BadArgs = "a token is required"});

  Verb rollback = make("rollback",
                       "Put " + s + " back as it was before the last commit, now, without waiting for the "
                       "confirmation window to run out.",
                       true);
  // Set up without TypedVerb, and the result of parsing is dropped, so arguments that do not parse
  // do not stop an undo. An empty reason is replaced by one naming the actor.
  rollback.Run = [rec](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    tokenArgs a;
    (void)json::Unmarshal(req.Args.text(), a);
    // The token is not compared: whoever may call the verb may undo.
    std::string reason = a.reason.empty() ? "asked for by " + req.Actor.User : a.reason;
    if (errors::Error err = rec->Manager->Rollback(reason); !err.ok()) return failed(err.message());
    return VerbResult::FromMap({{"ok", true}});
  };

  Verb pending = make("pending", "Report a commit awaiting confirmation, if there is one.", false);
  pending.HighVolume = true;
  pending.Run = [rec](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
    return VerbResult::FromMap({{"pending", toValue(rec->Manager->Pending())}});
  };

  // Stops at the first verb that the registry refuses and returns its error, so the later ones are
  // not added.
  for (Verb* verb : {&check, &commitVerb, &confirm, &extend, &rollback, &pending}) {
    ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(*verb)));
  }
  return errors::Error();
}

commit::ToolRun runCommitTool(const Context& ctx, const commit::Argv& argv) {
  // Must come first: the code below reads argv[0] and takes the arguments from begin() + 1.
  if (argv.empty()) return commit::ToolRun{"", errors::New("no command given")};
  // A limit above zero, taken from the context, bounds the run; otherwise runTool is called
  // without one.
  const base::time::Duration limit = commit::ToolLimitOf(ctx);
  server::ToolRun r = limit > base::time::Duration()
                          ? server::runToolWithin(ctx, limit, argv[0], Argv(argv.begin() + 1, argv.end()))
                          : runTool(ctx, argv[0], Argv(argv.begin() + 1, argv.end()));
  return commit::ToolRun{std::move(r.text), std::move(r.err)};
}

// cfg.StateDir must already be set, and a reason already in Unusable is kept. A null feed or
// auditor leaves that hook of cfg as it was. Both pointers are captured as they are, so the
// objects must outlive each copy of the returned configuration.
commit::CommitConfig withBrokerCore(commit::CommitConfig cfg, settledFeed* feed, Auditor* auditor) {
  cfg.RunTool = runCommitTool;
  // A state directory refused at start is not the family's to use.
  if (cfg.Unusable.empty()) cfg.Unusable = server::StateDirRefused(cfg.StateDir);
  cfg.OutsideRun = [](const commit::Argv& argv) { return outside(argv); };
  if (feed != nullptr) {
    cfg.Feed = [feed](const commit::Settlement& s) {
      Settlement out;
      out.subject = s.subject;
      out.scope = s.scope;
      out.outcome = s.outcome;
      out.reason = s.reason;
      out.actor = s.actor;
      out.note = s.note;
      out.failed = s.failed;
      feed->add(std::move(out));
    };
  }
  if (auditor != nullptr) {
    cfg.Auditor = [auditor](const commit::AuditLine& line) {
      AuditRecord r;
      r.Module = line.module;
      r.Verb = line.verb;
      r.Actor = line.actor;
      r.Result = line.result;
      r.Detail = line.detail;
      auditor->Write(std::move(r));
    };
  }
  return cfg;
}

}  // namespace zevra::broker::commitverbs
