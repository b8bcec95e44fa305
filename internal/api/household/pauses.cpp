// Internet pauses: of one device, of a person's devices and of everyone.
// The broker keeps and enforces one pause per address; this side decides
// who may set and lift one, keeps person pauses, hands a pause that a rule
// made to the rule's own code, and shows it all on the household page.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/rbac/rbac.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Format;
using json::kOmitEmpty;

namespace {

// Checked for person pauses. A device's own pause and the one for everyone are passed on without
// this check, so the broker's answer decides there.
constexpr Duration kLongestPause = 48 * base::time::kHour;
constexpr int64_t kAtHome = 600;  // seconds since a device was last seen

// The body of both the household's and the device's pause request; the latter reads only mac,
// until and resume. An empty until means a pause that lasts until it is resumed.
struct pauseRequest {
  std::string mac;
  int64_t person = 0;
  std::string until;
  bool resume = false;
  bool everyone = false;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("person", person);
    f("until", until);
    f("resume", resume);
    f("everyone", everyone);
  }
};

// An empty until and a person of 0 are left out of the JSON. A missing until is thus how an
// endless pause is asked for, and a missing person marks a pause set on the address itself.
struct setArgs {
  std::string mac;
  std::string until;
  int64_t person = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("until", until, kOmitEmpty);
    f("person", person, kOmitEmpty);
  }
};

struct clearArgs {
  std::string mac;
  void JsonFields(json::Fields& f) { f("mac", mac); }
};

// ok is derived from problem in answerProblem and is true exactly when problem is empty; the
// problem is then left out.
struct problemAnswer {
  bool ok = false;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("problem", problem, kOmitEmpty);
  }
};

// The problem of a call that went through: its "problem" text, if any.
std::string problemOf(const json::Raw& result) {
  // An empty result is parsed as null, which is no object and so counts as no problem. Only the
  // text matters: {"ok":false,"problem":"no uplink"} gives "no uplink", while "ok" itself is not
  // looked at.
  Result<json::Value> v = json::Parse(result.empty() ? std::string_view("null") : result.view());
  if (!v.ok() || !v->is_object()) return "";
  const json::Object& o = v->as_object();
  if (o.contains("problem") && o.at("problem").is_string()) return std::string(o.at("problem").as_string());
  return "";
}

// A verb's problem for the user: the failure's sentence, or the answer's.
std::string callProblem(Server& s, const Context& ctx, std::string_view verb, const json::Raw& args,
                        const broker::proto::Actor& actor) {
  // A missing broker, a failed call and an answer that carries a problem all come back the same
  // way, as a sentence. Callers need only test for the empty string, which means the verb went
  // through.
  if (s.cfg().Broker == nullptr) return "the broker is not answering";
  json::Raw result;
  Error err = s.cfg().Broker->Call(ctx, verb, args, &result, actor);
  if (!err.ok()) return brokerProblem(err);
  return problemOf(result);
}

// Holds one of three outcomes: a time, a problem, or neither, which is a pause without an end.
struct parsedUntil {
  Time until;
  std::string problem;
};

parsedUntil parseUntil(const std::string& text) {
  if (text.empty()) return {};
  Result<Time> t = base::time::ParseRFC3339(text);
  if (!t.ok()) return {Time(), "until: not a time"};
  return {*t, ""};
}

// On success what and detail are filled for the audit and problem is empty; on failure only
// problem is filled.
struct applied {
  std::string what;
  std::string detail;
  std::string problem;
};

// The common path of the device endpoints and of everyone, where "everyone" stands in the place of
// an address. It leaves rights and auditing to its callers. For a laptop and 15 minutes, what
// becomes "the internet paused for laptop for 15 minutes" and detail "for 15 minutes".
applied applyPause(Server& s, const http::Request& r, const std::string& raw_mac, const std::string& until_text,
                   bool resume, const std::string& label) {
  const std::string mac = normMAC(raw_mac);
  const std::string name = label.empty() ? mac : label;
  // A resume returns before until is read, so a malformed time does not stop it.
  if (resume) {
    std::string problem = clearPause(s, r, mac);
    if (!problem.empty()) return {"", "", problem};
    return {"the internet back on for " + name, "resumed", ""};
  }
  parsedUntil u = parseUntil(until_text);
  if (!u.problem.empty()) return {"", "", u.problem};
  // Person 0 marks the pause as one of this address alone, so resuming a person later leaves it
  // standing.
  if (std::string problem = setPause(s, r, mac, u.until, 0); !problem.empty()) return {"", "", problem};
  const std::string words = pauseWords(u.until, s.now());
  return {"the internet paused for " + name + " " + words, words, ""};
}

bool mayPauseDevices(const Context& ctx) { return httpx::Grants(ctx).Can("core.device.pause"); }

// The shown name of the user name by.
std::string shown(const std::map<std::string, std::string>& names, const std::string& by) {
  // A user name without an entry is shown as it is, which also covers a user list that could not
  // be read.
  auto it = names.find(by);
  return it != names.end() ? it->second : by;
}

// "N paused <what>; only N or A can change that.", or "only N" when N is
// the administrator named.
std::string notYours(Server& s, const Context& ctx, const std::string& by, const std::string& what) {
  const std::string n = shown(userNames(s, ctx), by);
  // If no administrator is found, the user part is empty and the name is "the administrator", so a
  // pause by ann reads "only Ann or the administrator can change that".
  const auto [admin, admin_user] = adminNamed(s, ctx);
  return n + " paused " + what + "; only " + (by == admin_user ? n : n + " or " + admin) + " can change that.";
}

std::string devicePhrase(const std::map<std::string, std::string>& labels, const std::string& mac) {
  // Gives a phrase for the middle of a sentence: "the laptop", or "a device" when the label is
  // missing or empty.
  auto it = labels.find(mac);
  return it != labels.end() && !it->second.empty() ? "the " + it->second : "a device";
}

// First looks at the pause that already stands, since it decides who may act and which code lifts
// it. Only when that allows it does the request reach applyPause.
void householdPauseDevice(Server& s, http::ResponseWriter& w, http::Request& r, const pauseRequest& req,
                          const std::string& mac) {
  const Context& ctx = r.ctx();
  const std::string action = req.resume ? "core.household.resume" : "core.household.pause";
  pauseState ps = pauses(s, ctx);
  std::map<std::string, std::string> labels = deviceLabels(s, ctx);
  if (const pauseEntry* e = ps.find(mac)) {
    if (e->by == kBySchedule || e->by == kByAllowance) {
      // A pause of the user's own replaces a rule's; only a resume lifts
      // the rule.
      if (req.resume) {
        const bool schedule = e->by == kBySchedule;
        // Lifting a rule takes the right to edit that rule, so people cannot lift the limits that
        // somebody else must change for them.
        if (!mayEditSchedule(s, ctx, e->person, mac)) {
          answerProblem(w, schedule ? "Its schedule pauses it; your own schedule is for somebody else to change."
                                    : "Its daily internet time is used up; your own is for somebody else to change.");
          return;
        }
        const std::string phrase = devicePhrase(labels, mac);
        // The rule's own code lifts it. Clearing only the broker's pause would leave the rule in
        // force, and it would pause the device again.
        std::string problem =
            schedule ? liftSchedule(s, ctx, userNameOf(ctx), mac) : liftAllowance(s, ctx, userNameOf(ctx), mac);
        if (!problem.empty()) {
          answerProblem(w, problem);
          return;
        }
        if (schedule) {
          s.hhAudit(r, "core.household.schedule.allow", mac, "until the blocked time ends", true,
                    "The internet allowed for " + phrase + " until its blocked time ends, over the schedule");
        } else {
          s.hhAudit(r, "core.household.allowance.nolimit", mac, "no limit today", true,
                    "No internet time limit today for " + phrase);
        }
        answerProblem(w, "");
        return;
      }
    } else {
      // This pause belongs to the person's record. Without the right to pause devices, a user has
      // to go through the person, so that record and devices stay in step.
      if (e->person != 0 && !mayPauseDevices(ctx)) {
        answerProblem(w, "It is paused with its person; resume them to resume it.");
        return;
      }
      // Applies to a new pause as much as to a resume, because setting one would replace the pause
      // that somebody else made.
      if (!mayLift(ctx, e->by)) {
        answerProblem(w, notYours(s, ctx, e->by, "it"));
        return;
      }
    }
  }
  auto label = labels.find(mac);
  std::string name = label != labels.end() && !label->second.empty() ? label->second : "a device";
  // The owner only improves the name in the messages, so a failed lookup is no reason to stop.
  // With an owner, "laptop" becomes "Ann's laptop".
  Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx);
  if (owners.ok()) {
    if (auto o = owners->find(mac); o != owners->end()) {
      Result<std::vector<store::Person>> people = s.cfg().Store->People(ctx);
      if (people.ok()) {
        for (const store::Person& p : *people) {
          if (p.ID != o->second) continue;
          // Without a label the owner's name stands before "device" alone.
          name = p.Name + "'s " + (name == "a device" ? std::string("device") : name);
        }
      }
    }
  }
  applied a = applyPause(s, r, mac, req.until, req.resume, name);
  if (!a.problem.empty()) {
    s.hhAudit(r, action, mac, a.problem, false, "");
    answerProblem(w, a.problem);
    return;
  }
  // The pause just cleared may have covered a schedule or a used-up allowance. Running the rules
  // now puts that pause back at once instead of at some later tick.
  if (req.resume) s.rulesTick(ctx);
  s.hhAudit(r, action, mac, a.detail, true, upperFirst(a.what));
  answerProblem(w, "");
}

void householdPausePerson(Server& s, http::ResponseWriter& w, http::Request& r, const pauseRequest& req) {
  const Context& ctx = r.ctx();
  Result<std::vector<store::Person>> people = s.cfg().Store->People(ctx);
  const store::Person* person = nullptr;
  if (people.ok()) {
    for (const store::Person& p : *people) {
      // Points into people, which stays unchanged and in scope until the function returns.
      if (p.ID == req.person) person = &p;
    }
  }
  if (person == nullptr) {
    answerProblem(w, "There is no such person.");
    return;
  }
  pauseState ps = pauses(s, ctx);
  if (!ps.available) {
    answerProblem(w, "only a router can pause a device's internet: this machine routes nobody's traffic");
    return;
  }
  const std::string target = "person " + itoa(person->ID);
  const std::string action = req.resume ? "core.household.resume" : "core.household.pause";
  const Time now = s.now();
  // personPaused ignores records that have run out, so an old pause by somebody else blocks
  // nobody.
  if (std::optional<personPause> pp = personPaused(s, ctx, person->ID, now); pp && !mayLift(ctx, pp->by)) {
    answerProblem(w, notYours(s, ctx, pp->by, person->Name));
    return;
  }
  // Used for failures that belong in the audit log. The refusals above answer without an entry.
  auto failed = [&](const std::string& problem) {
    s.hhAudit(r, action, target, problem, false, "");
    answerProblem(w, problem);
  };
  // resumePersonAsked reports what it lifted and what it had to keep, and the branches below need
  // this order: a failure first, then nothing lifted because of a rule, then nothing to lift, then
  // lifted in part, and last lifted in full.
  if (req.resume) {
    personResumed res = resumePersonAsked(s, r, person->ID);
    if (!res.problem.empty()) return failed(res.problem);
    // Nothing of the user's to lift, only rules that are the user's own:
    // the device's refusal, as its own resume would give.
    if (!res.lifted && !res.kept.empty()) {
      answerProblem(w, res.kept);
      return;
    }
    if (!res.lifted) {
      answerProblem(w, person->Name + "'s internet was not paused, so nothing was changed.");
      return;
    }
    // The user's own pause is off, but a rule of theirs still holds a
    // device: the answer says so rather than that the internet is back.
    if (!res.kept.empty()) {
      const std::string phrase = devicePhrase(deviceLabels(s, ctx), res.kept_mac);
      const std::string holds = res.kept_schedule ? "the schedule still pauses " + phrase
                                                  : "the daily internet time of " + phrase + " is used up";
      s.hhAudit(r, action, target, "resumed; " + holds, true, "The pause of " + person->Name + " lifted; " + holds);
      answerProblem(w, person->Name + "'s pause is lifted, but " + holds + "; " +
                           (res.kept_schedule ? "your own schedule" : "your own") +
                           " is for somebody else to change.");
      return;
    }
    s.hhAudit(r, action, target, "resumed", true, "The internet back on for " + person->Name);
    answerProblem(w, "");
    return;
  }
  parsedUntil u = parseUntil(req.until);
  if (!u.problem.empty()) return failed(u.problem);
  // The end must lie after now and at most 48 hours ahead, with exactly 48 hours still allowed. A
  // zero time skips the check, as it means until resumed.
  if (!u.until.IsZero() && (!u.until.After(now) || u.until.Sub(now) > kLongestPause)) {
    return failed("a pause ends between now and two days from now, or when it is resumed");
  }
  personPause record;
  record.until = u.until.IsZero() ? 0 : u.until.Unix();
  record.by = userNameOf(ctx);
  record.at = now.Unix();
  Result<std::string> text = json::Marshal(record);
  // The record is written before any device is paused, because deviceGiven and the page read the
  // person's pause from it. If the write fails, no device has been touched yet.
  Error err = text.ok() ? s.cfg().Store->HouseholdSet(ctx, personKey(person->ID), *text) : text.error();
  if (!err.ok()) {
    answerProblem(w, "The pause could not be recorded: " + err.message());
    return;
  }
  std::vector<std::string> kept_out;
  // Collects devices paused on their own by somebody this user may not overrule. They are skipped
  // below, as setting the person's pause would replace that stricter one. Pauses made by rules are
  // not kept out and do get replaced.
  for (const pauseEntry& e : ps.paused.value_or(std::vector<pauseEntry>{})) {
    if (e.person == 0 && !ruleBy(e.by) && !mayLift(ctx, e.by)) kept_out.push_back(e.mac);
  }
  std::string problem;
  Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx);
  if (owners.ok()) {
    for (const auto& [mac, owner] : *owners) {
      if (owner != person->ID) continue;
      if (std::find(kept_out.begin(), kept_out.end(), mac) != kept_out.end()) continue;
      // One device that fails does not stop the others from being paused; the last problem met is
      // the one reported.
      if (std::string p = setPause(s, r, mac, u.until, person->ID); !p.empty()) problem = p;
    }
  }
  const std::string words = pauseWords(u.until, now);
  if (!problem.empty()) return failed(problem);
  s.hhAudit(r, action, target, words, true, "The internet paused for " + person->Name + " " + words);
  answerProblem(w, "");
}

void householdPauseEveryone(Server& s, http::ResponseWriter& w, http::Request& r, const pauseRequest& req) {
  const Context& ctx = r.ctx();
  pauseState ps = pauses(s, ctx);
  // The pause for everyone is an entry like the others, with "everyone" where an address would be,
  // so find and mayLift work on it unchanged.
  if (const pauseEntry* e = ps.find("everyone"); e != nullptr && !mayLift(ctx, e->by)) {
    answerProblem(w, notYours(s, ctx, e->by, "everyone"));
    return;
  }
  // Only a state that could be read can prove that there is nothing to resume. Otherwise the
  // request goes on and the broker's own answer is shown.
  if (req.resume && ps.available && ps.find("everyone") == nullptr) {
    answerProblem(w, "The internet was not paused for everyone, so nothing was changed.");
    return;
  }
  const std::string action = req.resume ? "core.household.resume" : "core.household.pause";
  applied a = applyPause(s, r, "everyone", req.until, req.resume, "everyone");
  if (!a.problem.empty()) {
    s.hhAudit(r, action, "everyone", a.problem, false, "");
    answerProblem(w, a.problem);
    return;
  }
  s.hhAudit(r, action, "everyone", a.detail, true, upperFirst(a.what));
  answerProblem(w, "");
}

// Several devices can share the label "a device"; the address as second key keeps their order the
// same from one load to the next.
bool byLabel(const hhPauseDevice& a, const hhPauseDevice& b) {
  if (a.label != b.label) return a.label < b.label;
  return a.mac < b.mac;
}

}  // namespace

// Serves both directions: pauses reads the broker's answer through these names, and
// handleDevicePauses writes them out again. Renaming one breaks the reading of the state.
void pauseEntry::JsonFields(json::Fields& f) {
  f("mac", mac);
  f("until", until, kOmitEmpty);
  f("at", at);
  f("by", by);
  f("person", person, kOmitEmpty);
}

void pauseState::JsonFields(json::Fields& f) {
  f("available", available);
  f("paused", paused);
}

// The pointer leads into this object's own list, so it must not outlive the pauseState or a change
// to paused. No list and no match both give nullptr.
const pauseEntry* pauseState::find(const std::string& mac) const {
  if (!paused) return nullptr;
  for (const pauseEntry& e : *paused) {
    if (e.mac == mac) return &e;
  }
  return nullptr;
}

// Also the form in which the record is kept in the store under personKey, so records already saved
// depend on these names. A missing until reads back as 0, a pause without an end.
void personPause::JsonFields(json::Fields& f) {
  f("until", until, kOmitEmpty);
  f("by", by);
  f("at", at);
}

void hhPauseInfo::JsonFields(json::Fields& f) {
  f("until", until, kOmitEmpty);
  f("by", by);
  f("may_resume", may_resume);
  f("schedule", schedule, kOmitEmpty);
  f("allowance", allowance, kOmitEmpty);
}

void hhPauseDevice::JsonFields(json::Fields& f) {
  f("mac", mac);
  f("label", label);
  f("paused", paused);
  f("with_person", with_person, kOmitEmpty);
  f("schedule", schedule);
  f("allowance", allowance);
}

void hhPausePerson::JsonFields(json::Fields& f) {
  f("id", id);
  f("name", name);
  f("colour", colour);
  f("you", you);
  f("paused", paused);
  f("devices", devices);
  f("schedule", schedule);
  f("allowance", allowance);
}

void pauseSection::JsonFields(json::Fields& f) {
  f("available", available);
  f("people", people, kOmitEmpty);
  f("house", house, kOmitEmpty);
  f("everyone", everyone, kOmitEmpty);
}

// Tells rule pauses, which their own code must lift, from pauses set by hand, which clearPause can
// take off.
bool ruleBy(const std::string& by) { return by == kBySchedule || by == kByAllowance; }

broker::proto::Actor ownActor(const std::string& user) {
  broker::proto::Actor a;
  a.User = user;
  a.UserID = 0;
  return a;
}

std::string userNameOf(const Context& ctx) {
  std::shared_ptr<const store::User> u = httpx::User(ctx);
  return u ? u->Username : "";
}

// Person 3 is kept under "pause.person.3". Setting, reading and resuming all build the key here; a
// changed form would lose sight of pauses already stored.
std::string personKey(int64_t id) { return "pause.person." + itoa(id); }

// Touches only a first letter from a to z, so text starting with another character, including a
// UTF-8 one, stays whole.
std::string upperFirst(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Trims and lowers only: " AA:BB:00:00:00:01" becomes "aa:bb:00:00:00:01", but separators stay as
// given and nothing checks that it is an address. An empty result means that none was sent.
std::string normMAC(std::string_view mac) {
  std::string out(base::format::TrimSpace(mac));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A refusal is answered with status 200 as well, so a client has to read ok or problem to learn
// the outcome.
void answerProblem(http::ResponseWriter& w, const std::string& problem) {
  problemAnswer a;
  a.ok = problem.empty();
  a.problem = problem;
  httpx::JSON(w, http::kStatusOK, a);
}

std::string adminName(Server& s, const Context& ctx) { return adminNamed(s, ctx).first; }

// Takes the first user in the list who is enabled and has the admin role. The first of the pair is
// for showing, the second for comparing with a pause's by.
std::pair<std::string, std::string> adminNamed(Server& s, const Context& ctx) {
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(ctx);
  if (!users.ok()) return {"the administrator", ""};
  for (const store::User& u : *users) {
    if (u.Disabled || std::find(u.Roles.begin(), u.Roles.end(), "admin") == u.Roles.end()) continue;
    std::string_view display = base::format::TrimSpace(u.DisplayName);
    // Without a space find_first_of gives npos and substr keeps the whole name. A display name of
    // "Ann Example" gives "Ann"; an empty one falls back to the user name.
    size_t end = display.find_first_of(" \t\r\n\v\f");
    std::string first(display.substr(0, end));
    return {first.empty() ? u.Username : first, u.Username};
  }
  return {"the administrator", ""};
}

std::map<std::string, std::string> userNames(Server& s, const Context& ctx) {
  std::map<std::string, std::string> out;
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(ctx);
  if (!users.ok()) return out;
  for (const store::User& u : *users) out[u.Username] = whoName(&u);
  return out;
}

pauseState pauses(Server& s, const Context& ctx) {
  pauseState st;
  if (s.cfg().Broker == nullptr) return st;
  json::Raw result;
  Error err = s.cfg().Broker->Call(ctx, "core.pause.state", json::Raw("{}"), &result, ownActor("-"));
  // Decoding can stop halfway with some fields already set, so a failure returns a fresh state
  // instead of st.
  if (!err.ok() || !json::Unmarshal(result.view(), st).ok()) return pauseState{};
  return st;
}

// Returns the problem as a sentence, or the empty string once the broker took the pause. A zero
// until leaves the end out, and a person of 0 or below is sent as none.
std::string setPause(Server& s, const http::Request& r, const std::string& mac, Time until, int64_t person) {
  setArgs a;
  a.mac = mac;
  if (!until.IsZero()) a.until = until.FormatRFC3339();
  a.person = person > 0 ? person : 0;
  Result<std::string> args = json::Marshal(a);
  return callProblem(s, r.ctx(), "core.pause.set", json::Raw(*args), s.actorOf(r));
}

std::string clearPause(Server& s, const http::Request& r, const std::string& mac) {
  Result<std::string> args = json::Marshal(clearArgs{mac});
  return callProblem(s, r.ctx(), "core.pause.clear", json::Raw(*args), s.actorOf(r));
}

std::string pauseWords(Time until, Time now) {
  if (until.IsZero()) return "until resumed";
  const Duration left = until.Sub(now);
  // A pause of seconds says so, never "for 0 minutes".
  if (left < 30 * base::time::kSecond) {
    const int64_t secs = std::max<int64_t>(1, (left + base::time::kSecond - base::time::kNanosecond) / base::time::kSecond);
    return secs == 1 ? "for a second" : Format("for %d seconds", secs);
  }
  // Rounds to the nearest minute: 89 seconds is a minute, 90 seconds is 2 minutes. Hours are
  // rounded the same way below, so 60 to 89 minutes read as an hour, 90 to 149 as 2 hours and 150
  // as 3.
  const int64_t m = (left + 30 * base::time::kSecond) / base::time::kMinute;
  if (m == 1) return "for a minute";
  if (m < 60) return Format("for %d minutes", m);
  if (m < 90) return "for an hour";
  return Format("for %d hours", (m + 30) / 60);
}

std::map<std::string, std::string> deviceLabels(Server& s, const Context& ctx) {
  std::map<std::string, std::string> labels;
  if (Result<std::vector<store::DeviceSeen>> seen = s.cfg().Store->DevicesSeen(ctx); seen.ok()) {
    for (const store::DeviceSeen& d : *seen) {
      if (!d.Name.empty()) labels[d.MAC] = d.Name;
    }
  }
  // Written second so that these labels replace the names from the seen list. The map can lack a
  // device, which is why its users fall back to "a device" or the address.
  for (auto& [mac, label] : pulseLabels(s, ctx)) labels[mac] = std::move(label);
  return labels;
}

// Whoever set a pause may lift it; for pauses of others it takes the right to pause devices. A
// context without a user is judged by that right alone.
bool mayLift(const Context& ctx, const std::string& by) {
  std::shared_ptr<const store::User> u = httpx::User(ctx);
  if (u != nullptr && by == u->Username) return true;
  return mayPauseDevices(ctx);
}

std::optional<personPause> personPaused(Server& s, const Context& ctx, int64_t person, Time now) {
  Result<std::string> text = s.cfg().Store->HouseholdGet(ctx, personKey(person));
  // Resuming writes an empty text instead of removing the key, so empty has to mean not paused,
  // just like an unreadable record.
  if (!text.ok() || text->empty()) return std::nullopt;
  personPause p;
  if (!json::Unmarshal(*text, p).ok()) return std::nullopt;
  // An end equal to now is already over. Nothing is deleted here: a record that has run out stays
  // in the store and is simply passed over.
  if (p.by.empty() || (p.until != 0 && p.until <= now.Unix())) return std::nullopt;
  return p;
}

// Takes off whatever the broker holds for the person, rule pauses included, without asking about
// rights or running the rules. resumePersonAsked is the variant for a user's own request.
std::string resumePerson(Server& s, const http::Request& r, int64_t person) {
  if (Error err = s.cfg().Store->HouseholdSet(r.ctx(), personKey(person), ""); !err.ok()) {
    return "The pause could not be taken off: " + err.message();
  }
  std::string problem;
  pauseState ps = pauses(s, r.ctx());
  for (const pauseEntry& e : ps.paused.value_or(std::vector<pauseEntry>{})) {
    if (e.person != person) continue;
    if (std::string p = clearPause(s, r, e.mac); !p.empty()) problem = p;
  }
  return problem;
}

// Lifts in three steps: the stored record, then pauses made by hand, then those of rules as far as
// the user may edit them. lifted tells whether anything came off, kept names the first rule that
// had to stay, and problem holds the last failure. Several of them can be set at once.
personResumed resumePersonAsked(Server& s, const http::Request& r, int64_t person) {
  const Context& ctx = r.ctx();
  personResumed out;
  // Must be read before the next step empties the record, or there would be nothing left to tell
  // whether the person was paused.
  const bool had_pause = personPaused(s, ctx, person, s.now()).has_value();
  if (Error err = s.cfg().Store->HouseholdSet(ctx, personKey(person), ""); !err.ok()) {
    out.problem = "The pause could not be taken off: " + err.message();
    return out;
  }
  out.lifted = had_pause;
  // Hand pauses first: one may stand over a rule's, which the rules put
  // back at once once it is gone.
  bool cleared = false;
  for (const pauseEntry& e : pauses(s, ctx).paused.value_or(std::vector<pauseEntry>{})) {
    if (e.person != person || ruleBy(e.by)) continue;
    if (std::string p = clearPause(s, r, e.mac); !p.empty()) {
      out.problem = p;
    } else {
      cleared = true;
    }
  }
  if (cleared) {
    out.lifted = true;
    s.rulesTick(ctx);
  }
  // Then the rules' pauses, each lifted as the device's own resume lifts
  // it; one lift can take several devices' pauses off, so the state is
  // read again after each.
  std::vector<std::string> tried;
  // Every round puts one more address into tried and skips those already there, so the loop ends
  // even when a lift fails or is refused and the entry stays in the state.
  for (;;) {
    const std::vector<pauseEntry> paused = pauses(s, ctx).paused.value_or(std::vector<pauseEntry>{});
    auto next = std::find_if(paused.begin(), paused.end(), [&](const pauseEntry& e) {
      return e.person == person && ruleBy(e.by) && std::find(tried.begin(), tried.end(), e.mac) == tried.end();
    });
    if (next == paused.end()) break;
    tried.push_back(next->mac);
    const bool schedule = next->by == kBySchedule;
    if (!mayEditSchedule(s, ctx, person, next->mac)) {
      // Only the first refusal is kept, since the answer has room for one reason; kept_mac and
      // kept_schedule must describe that same device.
      if (out.kept.empty()) {
        out.kept = schedule ? "Its schedule pauses it; your own schedule is for somebody else to change."
                            : "Its daily internet time is used up; your own is for somebody else to change.";
        out.kept_mac = next->mac;
        out.kept_schedule = schedule;
      }
      continue;
    }
    const std::string user = userNameOf(ctx);
    std::string p = schedule ? liftSchedule(s, ctx, user, next->mac) : liftAllowance(s, ctx, user, next->mac);
    if (!p.empty()) {
      out.problem = p;
      continue;
    }
    out.lifted = true;
    s.hhAudit(r, schedule ? "core.household.schedule.allow" : "core.household.allowance.nolimit", next->mac,
              schedule ? "until the blocked time ends" : "no limit today", true, "");
  }
  return out;
}

// Keeps pauses right when a device changes hands: the old person's pause comes off and the new
// person's running one is put on. An id of 0 on either side stands for no person.
void deviceGiven(Server& s, const http::Request& r, const std::string& mac, int64_t from, int64_t to) {
  if (from == to || s.cfg().Broker == nullptr) return;
  if (from != 0) {
    pauseState ps = pauses(s, r.ctx());
    for (const pauseEntry& e : ps.paused.value_or(std::vector<pauseEntry>{})) {
      // Only a pause that came with the old person is cleared; one set on the device itself has
      // person 0 and moves along with it.
      if (e.mac == mac && e.person == from) (void)clearPause(s, r, mac);
    }
  }
  if (to == 0) return;
  std::optional<personPause> pp = personPaused(s, r.ctx(), to, s.now());
  if (!pp) return;
  const Time until = pp->until != 0 ? base::time::Unix(pp->until) : Time();
  // There is no answer to put the problem in, so it goes to the log and the device stays with its
  // new owner.
  if (std::string problem = setPause(s, r, mac, until, to); !problem.empty()) {
    s.cfg().Logger.Printf("household: pausing %s with person %d: %s", mac, to, problem);
  }
}

// Builds the section from the broker's state, the rules, the usage and the store. Without a usable
// broker state it stays unavailable; the other sources fall back to empty values, so one that
// fails leaves its part blank and the rest still shows.
pauseSection householdPauses(Server& s, const Context& ctx) {
  pauseSection out;
  pauseState ps = pauses(s, ctx);
  if (!ps.available) return out;
  out.available = true;
  const std::map<std::string, std::string> names = userNames(s, ctx);
  scheduleMap schedules = loadSchedules(s, ctx).value_or(scheduleMap{});
  // Rules are judged by the rules' own clock, while stored pauses and the at-home limit further
  // down use s.now().
  const Time t = s.rulesNow();
  allowanceMap allowances = loadAllowances(s, ctx).value_or(allowanceMap{});
  usageDay usage;
  if (Result<usageDay> u = loadUsage(s, ctx, t); u.ok()) {
    usage = std::move(*u);
  } else {
    // Without usage data the day still has to be set, so that the allowances are viewed against
    // today with nothing used.
    usage.day = pausesched::Day(t);
  }
  const std::map<std::string, std::string> labels = deviceLabels(s, ctx);
  std::vector<store::Person> people = s.cfg().Store->People(ctx).value_or(std::vector<store::Person>{});
  std::map<std::string, int64_t> owners =
      s.cfg().Store->DeviceOwners(ctx).value_or(std::map<std::string, int64_t>{});
  const Time now = s.now();
  const std::shared_ptr<const store::User> user = httpx::User(ctx);

  // For a rule's pause the name is replaced by a phrase and may_resume is left untouched, as
  // mayLift speaks only for pauses set by hand.
  auto info = [&](std::optional<Time> until, const std::string& by) {
    hhPauseInfo i;
    if (until && !until->IsZero()) i.until = until->Unix();
    if (by == kBySchedule) {
      i.by = "the schedule";
      i.schedule = true;
    } else if (by == kByAllowance) {
      i.by = "the daily internet time";
      i.allowance = true;
    } else {
      i.by = shown(names, by);
      i.may_resume = mayLift(ctx, by);
    }
    return i;
  };
  auto device = [&](const std::string& mac) {
    hhPauseDevice d;
    d.mac = mac;
    auto l = labels.find(mac);
    d.label = l != labels.end() && !l->second.empty() ? l->second : "a device";
    // Person 0 with an address asks for the device's own rule. The person rows below use the
    // opposite form, an id with an empty address.
    d.schedule = viewSchedule(s, ctx, schedules, names, 0, mac, t);
    d.allowance = viewAllowance(s, ctx, allowances, names, 0, mac, usage, t);
    if (const pauseEntry* e = ps.find(mac)) {
      d.paused = info(e->until, e->by);
      d.with_person = e->person != 0;
    }
    return d;
  };

  std::vector<hhPausePerson> list;
  std::map<int64_t, size_t> index;
  for (const store::Person& p : people) {
    hhPausePerson hp;
    hp.id = p.ID;
    hp.name = p.Name;
    hp.colour = p.Colour;
    hp.you = !p.Username.empty() && user != nullptr && p.Username == user->Username;
    hp.schedule = viewSchedule(s, ctx, schedules, names, p.ID, "", t);
    hp.allowance = viewAllowance(s, ctx, allowances, names, p.ID, "", usage, t);
    // A pause set by hand is shown before a schedule, and a schedule before a used-up allowance,
    // so only one reason appears when several hold.
    if (std::optional<personPause> pp = personPaused(s, ctx, p.ID, now)) {
      hp.paused = info(pp->until != 0 ? std::optional<Time>(base::time::Unix(pp->until)) : std::nullopt, pp->by);
    } else if (hp.schedule.paused) {
      hp.paused = info(base::time::Unix(hp.schedule.until), kBySchedule);
    } else if (hp.allowance.out) {
      hp.paused = info(base::time::Unix(hp.allowance.until), kByAllowance);
    }
    // Stores the position and not a pointer, because push_back can move the entries of list.
    index[p.ID] = list.size();
    list.push_back(std::move(hp));
  }
  for (const auto& [mac, owner] : owners) {
    if (auto i = index.find(owner); i != index.end()) list[i->second].devices.push_back(device(mac));
  }
  std::vector<hhPauseDevice> house;
  // Remembers what is in house already, so a device that is both recently seen and paused appears
  // once.
  std::vector<std::string> listed;
  for (const store::DeviceSeen& d :
       s.cfg().Store->DevicesSeen(ctx).value_or(std::vector<store::DeviceSeen>{})) {
    // The house list takes devices without an owner that were seen in the last ten minutes; a gap
    // of exactly 600 seconds still counts.
    if (owners.count(d.MAC) || d.LastSeen.IsZero() || now.Unix() - d.LastSeen.Unix() > kAtHome) continue;
    house.push_back(device(d.MAC));
    listed.push_back(d.MAC);
  }
  // Adds paused devices that were not seen lately, which a pause itself can bring about; without
  // this they could not be resumed from the page. "everyone" has its own field.
  for (const pauseEntry& e : ps.paused.value_or(std::vector<pauseEntry>{})) {
    if (e.mac == "everyone" || owners.count(e.mac)) continue;
    if (std::find(listed.begin(), listed.end(), e.mac) != listed.end()) continue;
    house.push_back(device(e.mac));
    listed.push_back(e.mac);
  }
  for (hhPausePerson& p : list) std::sort(p.devices.begin(), p.devices.end(), byLabel);
  std::sort(house.begin(), house.end(), byLabel);
  out.people = std::move(list);
  out.house = std::move(house);
  if (const pauseEntry* e = ps.find("everyone")) out.everyone = info(e->until, e->by);
  return out;
}

void householdPause(Server& s, http::ResponseWriter& w, http::Request& r) {
  pauseRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string mac = normMAC(req.mac);
  if (req.everyone) {
    // everyone excludes the other two, so a request naming a device or person as well is refused
    // instead of one of them being silently dropped.
    if (!mac.empty() || req.person != 0) {
      answerProblem(w, "Say which device, which person, or everyone.");
      return;
    }
    householdPauseEveryone(s, w, r, req);
    return;
  }
  // True when both are missing or both are given, so exactly one of them gets past this line.
  if (mac.empty() == (req.person == 0)) {
    answerProblem(w, "Say which device, or which person.");
    return;
  }
  if (req.person != 0) {
    householdPausePerson(s, w, r, req);
    return;
  }
  householdPauseDevice(s, w, r, req, mac);
}

void handleDevicePauses(Server& s, http::ResponseWriter& w, http::Request& r) {
  httpx::JSON(w, http::kStatusOK, pauses(s, r.ctx()));
}

void handleDevicePause(Server& s, http::ResponseWriter& w, http::Request& r) {
  pauseRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const Context& ctx = r.ctx();
  const std::string mac = normMAC(req.mac);
  std::map<std::string, std::string> labels = deviceLabels(s, ctx);
  const std::string label = labels.count(mac) ? labels[mac] : "";
  auto entry = [&](const std::string& action, bool ok, const std::string& detail) {
    store::AuditEntry e = s.entryOf(r, action, ok ? "ok" : "error");
    e.RequestID.clear();
    e.Target = mac;
    e.Detail = detail;
    s.audit(ctx, std::move(e));
  };
  if (req.resume) {
    pauseState ps = pauses(s, ctx);
    const pauseEntry* e = ps.find(mac);
    // A rule's pause goes to the rule's code, as clearing the address alone would not hold. This
    // path returns early and writes an audit entry but no moment.
    if (e != nullptr && ruleBy(e->by)) {
      const bool schedule = e->by == kBySchedule;
      std::string problem =
          schedule ? liftSchedule(s, ctx, userNameOf(ctx), mac) : liftAllowance(s, ctx, userNameOf(ctx), mac);
      if (!problem.empty()) {
        answerProblem(w, problem);
        return;
      }
      entry("core.device.resume", true,
            schedule ? "allowed until its blocked time ends, over its schedule" : "no internet time limit today");
      answerProblem(w, "");
      return;
    }
  }
  applied a = applyPause(s, r, mac, req.until, req.resume, label);
  const std::string action = req.resume ? "core.device.resume" : "core.device.pause";
  if (!a.problem.empty()) {
    entry(action, false, a.problem);
    answerProblem(w, a.problem);
    return;
  }
  // Lets a rule that the lifted pause was covering take effect again at once.
  if (req.resume) s.rulesTick(ctx);
  entry(action, true, a.detail);
  store::Moment m;
  m.Source = "core";
  m.Kind = "change";
  m.Level = "good";
  m.Text = upperFirst(a.what);
  m.Detail = "by " + whoName(httpx::User(ctx).get());
  m.Link = "m/net";
  s.addMoment(ctx, std::move(m));
  answerProblem(w, "");
}

}  // namespace zevra::api
