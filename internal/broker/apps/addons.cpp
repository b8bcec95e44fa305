// The Plex, Syncthing and TREK add-ons, and what the four share.
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <pugixml.hpp>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/http/url.h"
#include "internal/base/time/clock.h"
#include "internal/broker/apps/addons.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::apps {

namespace http = base::http;
using base::format::Errorf;
using base::format::Format;
using server::VerbResult;

namespace {

constexpr size_t kIdentityLimit = 64 << 10;
constexpr size_t kClaimAnswerLimit = 1 << 20;
constexpr size_t kConfigLimit = 1 << 20;
// Covers a whole claim: both identity requests and the claim between them.
constexpr base::time::Duration kClaimLimit = 30 * base::time::kSecond;
constexpr base::time::Duration kAccountLimit = 20 * base::time::kSecond;
constexpr base::time::Duration kSyncthingRetry = 2 * base::time::kSecond;
constexpr base::time::Duration kTrekPoll = 3 * base::time::kSecond;

base::time::Time now() { return base::time::SystemClock().Now().UTC(); }

// Without a Gate there is nobody to tell. The callers save their record and let go of mu_ first,
// so whoever then asks ready() reads the new state.
void tell(appsModule& m, const Context& ctx) {
  if (m.cfg().Gate != nullptr) m.cfg().Gate->tellChanged(ctx);
}

VerbResult okResult() {
  VerbResult::Map ok;
  ok["ok"] = true;
  return VerbResult::FromMap(std::move(ok));
}

// An id that zevra::apps::Get does not know gives an empty App, with no error to say so.
App recipe(const std::string& id) {
  std::optional<App> a = zevra::apps::Get(id);
  return a ? *a : App{};
}

// Waits d, or less when ctx ends first or the deadline comes; false when
// ctx ended.
bool pauseUntil(const Context& ctx, base::time::Duration d, base::time::SteadyTime deadline) {
  // A pause is cut at the deadline. With 2 s asked and half a second left it lasts half a second
  // and still returns true, so the caller's loop gets one last try.
  const base::time::SteadyTime wake = std::min(base::time::SystemClock().Steady() + d, deadline);
  return !ctx.WaitUntil(wake);
}

bool pastDeadline(base::time::SteadyTime deadline) { return base::time::SystemClock().Steady() >= deadline; }

}  // namespace

// Returns said, the caller's words for what was removed, only when a file was really there. A
// missing file gives empty words and no error, so a purge can be repeated.
std::pair<std::string, Error> removeRecord(const std::string& path, const std::string& said) {
  if (::unlink(path.c_str()) == 0) return {said, Error()};
  if (errno == ENOENT) return {"", Error()};
  return {"", base::fs::PathError("remove", path, errno)};
}

// The add-ons go on working through m after this returns, so m has to outlive them.
Addons makeAddons(appsModule& m) {
  Addons out;
  out["jellyfin"] = std::make_shared<jellyfinAddon>(m);
  out["syncthing"] = std::make_shared<syncthingAddon>(m);
  out["trek"] = std::make_shared<trekAddon>(m);
  out["plex"] = std::make_shared<plexAddon>(m);
  return out;
}

// ---- Plex ----

const char* const kPlexClaimPage = "https://plex.tv/claim";

// These keys are the stored form of plex.json. A renamed key would no longer match the records
// already written.
void plexRecord::JsonFields(json::Fields& f) {
  f("claimed", Claimed);
  f("by", By, json::kOmitEmpty);
  f("at", At, json::kOmitEmpty);
}

namespace {

std::string claimCodeWords() {
  return std::string("args must be a claim code from ") + kPlexClaimPage + " (claim-...)";
}

struct claimArgs {
  std::string code;
  void JsonFields(json::Fields& f) { f("code", code); }
  // FullMatch tests the whole text: "claim-" and then 8 to 64 letters, digits, '_' or '-'.
  // "claim-abc" has three after the prefix and is refused.
  Error Problem() const {
    static const RE2 codeRE("^claim-[A-Za-z0-9_-]{8,64}$");
    if (!RE2::FullMatch(code, codeRE)) return proto::Errorf(proto::kEBADARGS, "%s", claimCodeWords());
    return Error();
  }
};

}  // namespace

plexAddon::plexAddon(appsModule& m) : m_(m), app_(recipe("plex")) {
  // The claim request has a client of its own. Its 25 s timeout lies below kClaimLimit, which the
  // identity requests draw on as well.
  claim_http_ = std::make_shared<http::Client>();
  claim_http_->timeout = 25 * base::time::kSecond;
}

std::string plexAddon::path() const { return base::fs::Join(m_.cfg().StateDir, "plex.json"); }
plexRecord plexAddon::load() const { return loadRecord<plexRecord>(path()); }
bool plexAddon::ready() { return load().Claimed; }

// Asks Plex, without credentials, whether it is linked to an account and which version it is. The
// errors for a missing, bad or unreadable answer are whole sentences, because claim shows them to
// the user as they are.
std::tuple<bool, std::string, Error> plexAddon::identity(const Context& ctx) {
  Result<http::Request> req = http::NewRequest(ctx, "GET", m_.url(app_) + "/identity");
  if (!req.ok()) return {false, "", req.error()};
  req->header.Set("Accept", "application/xml");
  Result<http::Response> resp = m_.http().Do(*req);
  if (!resp.ok()) return {false, "", Errorf("Plex is not answering; it may still be starting")};
  if (resp->status_code != 200) {
    (void)resp->body.Close();
    return {false, "", Errorf("Plex answered %d", resp->status_code)};
  }
  // The result is looked at after Close, so that the body is closed even when reading fails or the
  // answer is over the limit.
  Result<std::string> body = resp->body.ReadAll(kIdentityLimit);
  (void)resp->body.Close();
  pugi::xml_document doc;
  if (!body.ok() || !doc.load_buffer(body->data(), body->size())) {
    return {false, "", Errorf("Plex's answer could not be read")};
  }
  const pugi::xml_node root = doc.document_element();
  // pugixml gives an empty value for a missing attribute, so an answer that says nothing about a
  // claim counts as not claimed.
  const std::string claimed = root.attribute("claimed").value();
  return {claimed == "1" || claimed == "true", root.attribute("version").value(), Error()};
}

// Links Plex in four steps: ask whether it is claimed, send the code if not, ask again, and record
// the result. A problem at any step comes back as a declined result with its reason, and the
// record is written only after Plex itself has said that it is claimed.
VerbResult plexAddon::claim(const Context& ctx, const std::string& code, const proto::Actor& actor) {
  if (!m_.installed(app_).first) return VerbResult::Declined("Plex is not installed");
  // Comes before any request, because the code must not go to some other program that holds Plex's
  // port.
  if (std::string why = m_.listener(app_.WebPort(), app_); !why.empty()) return VerbResult::Declined(why);
  base::context::Scoped limited(base::context::WithTimeout(ctx, kClaimLimit));
  auto [claimed, version, err] = identity(limited);
  if (!err.ok()) return VerbResult::Declined(err.message());
  // A Plex that is claimed already skips the request and leaves the code unused. This also puts
  // back a record that was lost.
  if (!claimed) {
    Result<http::Request> req =
        http::NewRequest(limited, "POST", m_.url(app_) + "/myplex/claim?token=" + http::QueryEscape(code));
    if (!req.ok()) return VerbResult::Declined(req.error().message());
    Result<http::Response> resp = claim_http_->Do(*req);
    if (!resp.ok()) return VerbResult::Declined("Plex did not answer the claim: " + resp.error().message());
    (void)resp->body.ReadAll(kClaimAnswerLimit);
    (void)resp->body.Close();
    if (resp->status_code > 299) {
      return VerbResult::Declined(Format("Plex refused the code (%d): it may be used already, or older than four "
                                         "minutes. Get a new one at %s and try again",
                                         resp->status_code, kPlexClaimPage));
    }
    // A good status alone is not taken as proof: Plex has to report the claim itself before
    // anything is recorded.
    auto [now_claimed, v2, err2] = identity(limited);
    if (!err2.ok() || !now_claimed) {
      return VerbResult::Declined(
          "Plex took the code and still says it is not claimed; its log says why: journalctl -u " + app_.Unit());
    }
  }
  {
    // Held for the write alone, not for the requests above, so that a slow Plex does not keep
    // purge waiting.
    std::lock_guard<std::mutex> l(mu_);
    // If this fails, Plex stays claimed all the same. A later info() finds a claim without a
    // record and tries to write one, with "Plex itself" in place of the user's name.
    if (Error werr = saveRecord(path(), plexRecord{true, actor.User, now()}); !werr.ok()) {
      return VerbResult::Declined("Plex is claimed, and it could not be recorded: " + werr.message());
    }
  }
  m_.log().Printf("apps: Plex is linked to a Plex account, by %s; its ports open to the local networks", actor.User);
  // Passes ctx and not limited, so that the time the claim took does not count against this call.
  tell(m_, ctx);
  return okResult();
}

// Puts the stored record beside what Plex answers now. It can also write: a Plex that was claimed
// without the claim verb gets its record here.
std::map<std::string, json::Value> plexAddon::info(const Context& ctx) {
  std::map<std::string, json::Value> out;
  const plexRecord rec = load();
  out["set_up"] = rec.Claimed;
  if (rec.Claimed) {
    out["claimed_by"] = json::Value(rec.By);
    out["claimed_at"] = toValue(rec.At);
  }
  auto [claimed, version, err] = identity(ctx);
  if (!err.ok()) {
    out["answering"] = false;
    return out;
  }
  out["answering"] = true;
  out["version"] = json::Value(version);
  // A claim that is recorded but gone is reported to the page; the record itself is left as it is.
  if (!claimed && rec.Claimed) out["unclaimed"] = true;
  // An unauthenticated answer opens ports only when it came from Plex's
  // own account.
  if (claimed && !rec.Claimed && m_.listener(app_.WebPort(), app_).empty()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // When the save fails, set_up stays false and nobody is told. The next info() tries again.
      if (!saveRecord(path(), plexRecord{true, "Plex itself", now()}).ok()) return out;
    }
    out["set_up"] = true;
    tell(m_, ctx);
  }
  return out;
}

std::pair<std::string, Error> plexAddon::purge(const Context&) {
  // Keeps the removal from running in the middle of a save by claim or info.
  std::lock_guard<std::mutex> l(mu_);
  return removeRecord(path(), "that Plex was linked to a Plex account");
}

// Run uses this, so the add-on has to live as long as the registered verb. The detail text leaves
// out the claim code.
Error plexAddon::registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) {
  return reg.Add(server::TypedVerb<claimArgs>(
      {
          .Name = "apps.plex.claim",
          .Module = "apps",
          .Summary = std::string("Link Plex to a Plex account with a claim code from ") + kPlexClaimPage +
                     ", sent to Plex on this machine; then its ports open.",
          .Mutates = true,
          .Sensitive = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const claimArgs& a, const proto::Request& req) -> Result<VerbResult> {
            return claim(ctx, a.code, req.Actor);
          },
          .Detail = [](const claimArgs&) { return std::string("linked Plex to a Plex account"); },
          .BadArgs = claimCodeWords(),
      }));
}

// ---- Syncthing ----

void syncthingRecord::JsonFields(json::Fields& f) {
  f("set_up", SetUp);
  f("user", User, json::kOmitEmpty);
  f("by", By, json::kOmitEmpty);
  f("at", At, json::kOmitEmpty);
}

// Puts the two errors a user is likely to meet into plain sentences. Others, ErrNoKey among them,
// keep their own words.
std::string syncthingProblem(const Error& err) {
  if (base::errors::Is(err, syncthing::ErrNotAnswering)) return "Syncthing is not answering; it may still be starting";
  if (base::errors::Is(err, syncthing::ErrRefused)) {
    return "Syncthing refused its own key; it may have been changed -- try again in a moment";
  }
  return err.message();
}

namespace {

// Hands its fields to the account, so that a request gives them directly and not inside an
// "account" object.
struct accountArgs {
  appAccount account;
  void JsonFields(json::Fields& f) { account.JsonFields(f); }
  Error Problem() const {
    if (std::string why = account.check(); !why.empty()) return proto::Errorf(proto::kEBADARGS, "%s", why);
    return Error();
  }
};

}  // namespace

// A FirstRunWait of zero or less means that none was set, and the install step then keeps trying
// for 180 s.
syncthingAddon::syncthingAddon(appsModule& m)
    : m_(m),
      app_(recipe("syncthing")),
      wait_(m.cfg().FirstRunWait > base::time::Duration() ? m.cfg().FirstRunWait : 180 * base::time::kSecond) {}

std::string syncthingAddon::path() const { return base::fs::Join(m_.cfg().StateDir, "syncthing.json"); }
syncthingRecord syncthingAddon::load() const { return loadRecord<syncthingRecord>(path()); }
bool syncthingAddon::ready() { return load().SetUp; }

// Read from Syncthing's own configuration at each call and not kept, so a key that was changed
// there is picked up the next time.
Result<std::string> syncthingAddon::apiKey() const {
  // The folder is the app's own to write: read without following links.
  Result<std::string> text = zevra::apps::ReadFileBelow(m_.dataDir(app_), "config/config.xml", kConfigLimit);
  if (!text.ok()) {
    const base::fs::Errno* e = base::errors::As<base::fs::Errno>(text.error());
    // Syncthing writes this file at its first start, so a missing file means that there is no key
    // yet, which is told apart from a file that cannot be read.
    if (e != nullptr && e->code == ENOENT) return syncthing::ErrNoKey;
    return text.error();
  }
  return syncthing::ParseAPIKey(*text);
}

// Sets the name and password in the running Syncthing and then records that it was done. Returns
// "" on success, or a sentence for the user. The install step and the account verb both come
// through here, each with its own time limit.
std::string syncthingAddon::set(const Context& ctx, const std::string& user, const std::string& password,
                                const std::string& by) {
  Result<std::string> key = apiKey();
  if (!key.ok()) return syncthingProblem(key.error());
  // Comes before the client is used: the key and the password go to whatever program holds this
  // port.
  if (std::string why = m_.listener(app_.WebPort(), app_); !why.empty()) return why;
  syncthing::Client c(m_.url(app_));
  if (Error err = c.SetPassword(ctx, *key, user, password, "0.0.0.0:" + std::to_string(app_.WebPort())); !err.ok()) {
    return syncthingProblem(err);
  }
  bool was_set_up = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Read under the same lock as the save, so that of two calls at once only one sees the change
    // from not set up to set up. A later change of password leaves that state alone, and nobody
    // needs to be told.
    was_set_up = load().SetUp;
    if (Error err = saveRecord(path(), syncthingRecord{true, user, by, now()}); !err.ok()) {
      // The new password is in force at this point, so the message has to say so, or the user
      // would go on trying the old one.
      return "the password was set, and could not be recorded: " + err.message();
    }
  }
  m_.log().Printf("apps: set Syncthing's web page to %s and a new password, by %s", user, by);
  if (!was_set_up) tell(m_, ctx);
  return "";
}

// Gives either the step to run later or the reason why there can be none. An install without an
// account is refused here.
std::pair<std::optional<appStep>, std::string> syncthingAddon::installStep(const std::optional<appAccount>& account,
                                                                           const std::string& by) {
  if (!account) return {std::nullopt, "choose a name and password for Syncthing's web page"};
  appStep step;
  step.text = "Setting the password of Syncthing's web page";
  // A copy, since the step runs after this call has returned, when what account refers to may be
  // gone.
  const appAccount acc = *account;
  step.run = [this, acc, by](const Context& ctx) -> std::pair<std::string, std::string> {
    // Counted from the moment the step runs, not from when it was made, so time spent on earlier
    // work is not lost from the wait.
    const base::time::SteadyTime deadline = base::time::SystemClock().Steady() + wait_;
    for (;;) {
      std::string problem;
      {
        // Each try has its own 20 s, so one that hangs cannot use up the whole wait. A try begun
        // just before the deadline may end up to 20 s after it.
        base::context::Scoped limited(base::context::WithTimeout(ctx, kAccountLimit));
        problem = set(limited, acc.user, acc.password, by);
      }
      // Every problem is tried again, whatever its cause, since right after an install the key,
      // the port or the answer may still be missing. The last problem is the one reported.
      if (problem.empty()) return {"set for " + acc.user, ""};
      if (pastDeadline(deadline) || ctx.Done() || !pauseUntil(ctx, kSyncthingRetry, deadline)) {
        return {"", problem + "; Syncthing is installed with its ports shut -- set its password on the Self-hosted "
                              "page"};
      }
    }
  };
  return {step, ""};
}

// Reports the record first and then Syncthing's live state. Each reason for not reaching it ends
// the report early, with answering false and the problem in words; the record is left alone in
// those cases.
std::map<std::string, json::Value> syncthingAddon::info(const Context& ctx) {
  std::map<std::string, json::Value> out;
  const syncthingRecord rec = load();
  out["set_up"] = rec.SetUp;
  if (!rec.User.empty()) out["user"] = json::Value(rec.User);
  Result<std::string> key = apiKey();
  if (!key.ok()) {
    out["answering"] = false;
    out["problem"] = json::Value(syncthingProblem(key.error()));
    return out;
  }
  // ReadGUI sends the key, so the port's owner is checked before it.
  if (std::string why = m_.listener(app_.WebPort(), app_); !why.empty()) {
    out["answering"] = false;
    out["problem"] = json::Value(why);
    return out;
  }
  Result<syncthing::GUI> gui = syncthing::Client(m_.url(app_)).ReadGUI(ctx, *key);
  if (!gui.ok()) {
    out["answering"] = false;
    out["problem"] = json::Value(syncthingProblem(gui.error()));
    return out;
  }
  out["answering"] = true;
  out["user"] = json::Value(gui->user);
  // An empty password in Syncthing's own settings means that its page is open to whoever reaches
  // it, so the record goes back to not set up.
  if (rec.SetUp && gui->password.empty()) {
    bool saved = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Loaded again under the lock, so that the user and time of a save made since rec was read
      // are kept and SetUp alone changes.
      syncthingRecord now_rec = load();
      now_rec.SetUp = false;
      saved = saveRecord(path(), now_rec).ok();
    }
    // ready() reads the file, so there is a change to tell of only when the save worked. The page
    // is shown set_up false either way.
    if (saved) {
      m_.log().Print("apps: Syncthing's web page has no password now; its ports are shut until it has");
      tell(m_, ctx);
    }
    out["set_up"] = false;
  }
  return out;
}

std::pair<std::string, Error> syncthingAddon::purge(const Context&) {
  std::lock_guard<std::mutex> l(mu_);
  return removeRecord(path(), "that Syncthing's password was set");
}

Error syncthingAddon::registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) {
  return reg.Add(server::TypedVerb<accountArgs>(
      {
          .Name = "apps.syncthing.account",
          .Module = "apps",
          .Summary = "Set the name and password of Syncthing's web page, with Syncthing's own key; the password is "
                     "not kept.",
          .Mutates = true,
          .Sensitive = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const accountArgs& a, const proto::Request& req) -> Result<VerbResult> {
            if (!m_.installed(app_).first) return VerbResult::Declined("Syncthing is not installed");
            if (install::Installer* in = m_.cfg().Installer; in != nullptr) {
              // A running job for this app may be setting the password in its install step, and
              // the two would overwrite each other.
              if (std::string busy = in->appBusy(app_.ID); !busy.empty()) {
                return VerbResult::Declined(busy + "; wait for it to finish");
              }
            }
            // A single try of at most 20 s, unlike the install step: here a user is waiting, and
            // can simply ask again.
            base::context::Scoped limited(base::context::WithTimeout(ctx, kAccountLimit));
            if (std::string problem = set(limited, a.account.user, a.account.password, req.Actor.User);
                !problem.empty()) {
              return VerbResult::Declined(problem);
            }
            return okResult();
          },
          .Detail = [](const accountArgs& a) { return "Syncthing's web page to " + a.account.user + " and a new password"; },
          .BadArgs = "args must be a name and a password",
      }));
}

// ---- TREK ----

void trekRecord::JsonFields(json::Fields& f) {
  f("set_up", SetUp);
  f("email", Email, json::kOmitEmpty);
  f("by", By, json::kOmitEmpty);
  f("at", At, json::kOmitEmpty);
  // True when TREK's sign-in accepted the email and password; left out when its answer was
  // unclear.
  f("checked", Checked, json::kOmitEmpty);
}

// Returns "" for an account that can be used, or the first reason against it. installStep writes
// both values between single quotes into a file, so the characters allowed here and the form of
// that file belong together.
std::string trekAccountProblem(const std::string& email, const std::string& password) {
  static const RE2 emailRE("^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}$");
  if (!RE2::FullMatch(email, emailRE) || email.starts_with(".")) return "that is not an email address TREK takes";
  for (char c : password) {
    // A quote or a line end would break out of the quoted value in that file. Bytes above 0x7f are
    // refused whether char is signed or not: they are either below ' ' or above '~'.
    if (c < ' ' || c > '~' || c == '"' || c == '\'' || c == '\\') {
      return "the password may not have quotes, a backslash, or letters outside plain ASCII";
    }
  }
  // size() counts bytes, which equal characters here because the loop above let only ASCII
  // through.
  if (password.size() < 10 || password.size() > 128) return "the password is 10 to 128 characters";
  bool upper = false, lower = false, digit = false, sign = false;
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      // Whatever is left counts as a sign, a space too. "Trek2026!x" has ten characters and all
      // four kinds, and passes.
      sign = true;
    }
  }
  if (!upper || !lower || !digit || !sign) {
    return "TREK wants a password with upper and lower case letters, a digit and a sign such as ! or #";
  }
  return "";
}

trekAddon::trekAddon(appsModule& m)
    : m_(m),
      app_(recipe("trek")),
      wait_(m.cfg().FirstRunWait > base::time::Duration() ? m.cfg().FirstRunWait : 300 * base::time::kSecond) {}

std::string trekAddon::path() const { return base::fs::Join(m_.cfg().StateDir, "trek.json"); }
std::string trekAddon::envPath() const { return zevra::apps::FirstEnvPath(m_.cfg().StateDir, app_.ID); }
trekRecord trekAddon::load() const { return loadRecord<trekRecord>(path()); }
bool trekAddon::ready() { return load().SetUp; }

// Three outcomes: true when TREK took the account, false with a problem when it clearly refused
// it, and false with no words when nothing can be concluded. runStep goes on in the third case and
// notes that the account was not checked.
std::pair<bool, std::string> trekAddon::signIn(const Context& ctx, const std::string& email,
                                               const std::string& password) {
  struct login {
    std::string email, password;
    void JsonFields(json::Fields& f) {
      f("email", email);
      f("password", password);
    }
  } l{email, password};
  Result<std::string> body = json::Marshal(l);
  if (!body.ok()) return {false, ""};
  Result<http::Request> req =
      http::NewRequest(ctx, "POST", m_.url(app_) + "/api/auth/login", http::Body::FromString(*body));
  if (!req.ok()) return {false, ""};
  req->header.Set("Content-Type", "application/json");
  Result<http::Response> resp = m_.http().Do(*req);
  if (!resp.ok()) return {false, ""};
  (void)resp->body.Close();
  const int status = resp->status_code;
  if (status >= 200 && status <= 299) return {true, ""};
  // Only a 401 speaks about the account itself. Another status, such as a 500, is no proof that
  // the password is wrong.
  if (status == 401) {
    return {false, "TREK started and does not take that email and password: it made its first administrator another "
                   "way (its log says how: journalctl -u " +
                       app_.Unit() + "). Its port stays shut; remove TREK with its data and install it again"};
  }
  return {false, ""};
}

// Checks the account and writes it down at once, not when the step runs: TREK reads it at its
// first start, which comes before the step. The step then waits for TREK, and dropped clears the
// file away if the step is not used.
std::pair<std::optional<appStep>, std::string> trekAddon::installStep(const std::optional<appAccount>& account,
                                                                      const std::string& by) {
  if (!account) return {std::nullopt, "type an email and a password for TREK's first administrator"};
  if (std::string why = trekAccountProblem(account->user, account->password); !why.empty()) return {std::nullopt, why};
  const std::string text = "# The zevra's: TREK's first administrator, for its first start only.\n"
                           "ADMIN_EMAIL='" + account->user + "'\nADMIN_PASSWORD='" + account->password + "'\n";
  // Mode 0600, because the password stands in the file as plain text. Without the file the first
  // start would not get this account, so a failed write refuses the install.
  if (Error err = durable::WriteFile(envPath(), text, 0600); !err.ok()) {
    return {std::nullopt, "TREK's first administrator could not be written down for its first start: " + err.message()};
  }
  appStep step;
  step.text = "Making TREK's first administrator";
  const appAccount acc = *account;
  step.run = [this, acc, by](const Context& ctx) { return runStep(ctx, acc.user, acc.password, by); };
  // The file holds the password in plain text: it goes when no job comes
  // to use it.
  step.dropped = [this] { (void)removeRecord(envPath()); };
  return {step, ""};
}

// Waits until TREK is healthy and the port is held by its own account, tries the sign-in, removes
// the first-start file and records the administrator. Returns the detail to show, or an empty
// detail and the problem.
std::pair<std::string, std::string> trekAddon::runStep(const Context& ctx, const std::string& email,
                                                       const std::string& password, const std::string& by) {
  const base::time::SteadyTime deadline = base::time::SystemClock().Steady() + wait_;
  std::string foreign;
  for (;;) {
    if (m_.health(ctx, app_)) {
      // A health answer is trusted, and the password sent, only from
      // TREK's own account.
      foreign = m_.listener(app_.WebPort(), app_);
      if (foreign.empty()) break;
    }
    if (pastDeadline(deadline) || ctx.Done() || !pauseUntil(ctx, kTrekPoll, deadline)) {
      if (!foreign.empty()) {
        (void)removeRecord(envPath());
        return {"", foreign};
      }
      // The first-start file stays in this case, as TREK may still be starting and have yet to
      // read it; purge removes it.
      return {"", "TREK did not answer within " + wait_.String() +
                      "; it is installed with its port shut. Its first start may still be going on: look on the "
                      "Self-hosted page in a while"};
    }
  }
  // The file goes whatever the sign-in said: TREK is up by now, and the account in it was for the
  // first start only.
  auto [accepted, problem] = signIn(ctx, email, password);
  (void)removeRecord(envPath());
  // Returns before the record is written, so ready() stays false for an account that TREK refused.
  if (!problem.empty()) return {"", problem};
  {
    std::lock_guard<std::mutex> l(mu_);
    // SetUp is true even when the sign-in gave no clear answer; accepted goes into the record as
    // Checked to keep the two cases apart.
    if (Error err = saveRecord(path(), trekRecord{true, email, by, now(), accepted}); !err.ok()) {
      return {"", "TREK has its administrator, and it could not be recorded: " + err.message()};
    }
  }
  m_.log().Printf("apps: TREK's first administrator is %s, by %s", email, by);
  tell(m_, ctx);
  std::string detail = email + "; TREK asks for a new password at the first sign-in";
  if (!accepted) detail += " (TREK's sign-in did not say whether it took it)";
  return {detail, ""};
}

// Reads the record alone and sends TREK no request, so it answers while TREK is down as well.
std::map<std::string, json::Value> trekAddon::info(const Context&) {
  std::map<std::string, json::Value> out;
  const trekRecord rec = load();
  out["set_up"] = rec.SetUp;
  if (!rec.Email.empty()) out["user"] = json::Value(rec.Email);
  return out;
}

std::pair<std::string, Error> trekAddon::purge(const Context&) {
  std::lock_guard<std::mutex> l(mu_);
  // The result is about the record; the first-start file may be long gone, and its removal is not
  // reported.
  std::pair<std::string, Error> out = removeRecord(path(), "TREK's first administrator's email");
  (void)removeRecord(envPath());
  return out;
}

}  // namespace zevra::broker::apps
