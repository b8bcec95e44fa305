// Weekly pause schedules and the rules tick that turns schedules and used-up
// allowances into the broker's pauses. The tick works from its own reading
// of the rules and of the broker, so two ticks at once only repeat a set or
// a clear the broker already holds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;
using json::kOmitEmpty;

namespace {

// Schedules are kept as one map under this key, so each change reads the whole map, alters it and
// writes it back; the rules lock must be held across all three or a change made in between is
// lost.
constexpr const char* kSchedulesKey = "pause.schedules";
// A pause ends at most two days after it is set; a blocked stretch beyond
// that is set again, a little further on, by every tick.
constexpr Duration kRuleCap = 47 * base::time::kHour;

// What the rules want for one device: the end of the pause, the person it is for (0 when none) and
// the rule name it is set under.
struct want {
  Time until;
  int64_t person = 0;
  std::string by;
};

// Names a person or a device, not both. Two empty window lists ask for the schedule to be taken
// away.
struct scheduleRequest {
  int64_t person = 0;
  std::string mac;
  std::vector<pausesched::Window> school;
  std::vector<pausesched::Window> weekend;
  void JsonFields(json::Fields& f) {
    f("person", person);
    f("mac", mac);
    f("school", school);
    f("weekend", weekend);
  }
};

// An exception to a kept schedule. The minutes are read for kind "allow" alone, where 0 means
// until the end of the present block.
struct exceptRequest {
  int64_t person = 0;
  std::string mac;
  std::string kind;
  int64_t minutes = 0;
  void JsonFields(json::Fields& f) {
    f("person", person);
    f("mac", mac);
    f("kind", kind);
    f("minutes", minutes);
  }
};

struct ruleSetArgs {
  std::string mac;
  std::string until;
  int64_t person = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("until", until);
    f("person", person, kOmitEmpty);
  }
};

struct ruleClearArgs {
  std::string mac;
  void JsonFields(json::Fields& f) { f("mac", mac); }
};

// Gives the windows as the audit log shows them, for example "07:00-08:00, 20:00-21:00", or "none"
// for an empty list.
std::string windowsWords(const std::vector<pausesched::Window>& list) {
  if (list.empty()) return "none";
  std::string out;
  for (const pausesched::Window& w : list) {
    if (!out.empty()) out += ", ";
    out += w.From + "-" + w.To;
  }
  return out;
}

}  // namespace

void scheduleView::JsonFields(json::Fields& f) {
  f("school", school);
  f("weekend", weekend);
  f("by", by, kOmitEmpty);
  f("paused", paused);
  f("until", until, kOmitEmpty);
  f("allowed_until", allowed_until, kOmitEmpty);
  f("day_off", day_off, kOmitEmpty);
  f("next", next, kOmitEmpty);
  f("may_edit", may_edit);
}

// The rules can run on a clock of their own, set in the configuration. Code that decides about
// schedules has to take its time from here, or an exception and the tick that judges it would
// disagree about the hour.
Time Server::rulesNow() const {
  if (cfg_.RulesNow) return cfg_.RulesNow();
  return clock().Now();
}

// "p:7" and a plain "7" both give 7. Text that is not a number gives 0, which stands for no
// person.
int64_t keyPerson(const std::string& key) {
  return conftext::ParseInt(key.rfind("p:", 0) == 0 ? key.substr(2) : key).value_or(0);
}

// A person's id takes precedence and the MAC is then ignored. Device keys use the normalised MAC,
// so different spellings of one address meet in the same entry.
std::string scheduleKey(int64_t person, const std::string& mac) {
  if (person != 0) return "p:" + itoa(person);
  return "d:" + normMAC(mac);
}

Result<scheduleMap> loadSchedules(Server& s, const Context& ctx) {
  return loadKeptMap<scheduleMap>(s, ctx, kSchedulesKey, "the schedules");
}

Error saveSchedules(Server& s, const Context& ctx, const scheduleMap& m) { return saveKeptMap(s, ctx, kSchedulesKey, m); }

// Finds the person whose username is that of the signed-in user, then compares the id, or the
// device's owner when no person is given. People without a username are passed over, so they match
// nobody.
bool scheduleOwn(Server& s, const Context& ctx, int64_t person, const std::string& mac) {
  std::shared_ptr<const store::User> u = httpx::User(ctx);
  if (u == nullptr) return false;
  Result<std::vector<store::Person>> people = s.cfg().Store->People(ctx);
  if (!people.ok()) return false;
  int64_t mine = 0;
  for (const store::Person& p : *people) {
    if (!p.Username.empty() && p.Username == u->Username) mine = p.ID;
  }
  if (mine == 0) return false;
  if (person != 0) return person == mine;
  Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx);
  if (!owners.ok()) return false;
  auto it = owners->find(normMAC(mac));
  return it != owners->end() && it->second == mine;
}

// Holders of the pause grant may edit any schedule, their own included. Other users may edit
// schedules except the one on themselves or on a device they own.
bool mayEditSchedule(Server& s, const Context& ctx, int64_t person, const std::string& mac) {
  if (httpx::Grants(ctx).Can("core.device.pause")) return true;
  return !scheduleOwn(s, ctx, person, mac);
}

// Without a schedule the view carries only may_edit, so the caller can still offer to make one.
// Times go out as Unix seconds, and a username missing from the names map is shown as it is.
scheduleView viewSchedule(Server& s, const Context& ctx, const scheduleMap& schedules,
                          const std::map<std::string, std::string>& names, int64_t person, const std::string& mac,
                          Time now) {
  scheduleView v;
  v.may_edit = mayEditSchedule(s, ctx, person, mac);
  auto it = schedules.find(scheduleKey(person, mac));
  if (it == schedules.end()) return v;
  const pausesched::Schedule& sc = it->second;
  v.school = sc.School;
  v.weekend = sc.Weekend;
  auto n = names.find(sc.By);
  v.by = n != names.end() ? n->second : sc.By;
  pausesched::State st = sc.InForce(now);
  v.paused = st.Paused;
  v.day_off = st.DayOff;
  // The end is sent whenever the state has a block, even if paused is false, so a block that is
  // being excepted still shows when it ends.
  if (st.Blocked) v.until = st.Block.End.Unix();
  if (!st.AllowedUntil.IsZero()) v.allowed_until = st.AllowedUntil.Unix();
  if (!st.Next.IsZero()) v.next = st.Next.Unix();
  return v;
}

std::string scheduleWords(const pausesched::Schedule& sc) {
  return "school days " + windowsWords(sc.School) + "; weekend " + windowsWords(sc.Weekend);
}

target scheduleTarget(Server& s, const Context& ctx, int64_t person, const std::string& raw_mac) {
  target t;
  t.mac = normMAC(raw_mac);
  // Exactly one of the two must be given. Person 7 without a MAC compares true with false and
  // passes; both given, or neither, compares equal and is refused.
  if ((person != 0) == !t.mac.empty()) {
    t.problem = "Say which person, or which device.";
    return t;
  }
  if (person != 0) {
    Result<std::vector<store::Person>> people = s.cfg().Store->People(ctx);
    if (people.ok()) {
      for (const store::Person& p : *people) {
        if (p.ID == person) t.name = p.Name;
      }
    }
    if (t.name.empty()) t.problem = "There is no such person.";
    return t;
  }
  if (!conftext::IsLowerMAC(t.mac)) {
    t.problem = "That is not a device's hardware address.";
    return t;
  }
  std::map<std::string, std::string> labels = deviceLabels(s, ctx);
  auto it = labels.find(t.mac);
  // The name is worded for the middle of a sentence, as "the Tablet" or "a device"; callers that
  // begin a sentence with it raise the first letter.
  t.name = it != labels.end() && !it->second.empty() ? "the " + it->second : "a device";
  return t;
}

// Works in two halves. Under the rules lock it reads schedules, allowances and today's usage and
// drops exceptions that have run out; after that, without the lock, it compares the pauses wanted
// with those the broker holds, clears the surplus and sets what is missing or different. It takes
// the lock itself, so a caller must have let go of it first.
void Server::rulesTick(const Context& ctx) {
  if (cfg_.Broker == nullptr) return;
  const Time t = rulesNow();
  rulesUnlock unlock = lockRules();
  Result<scheduleMap> schedules = loadSchedules(*this, ctx);
  if (!schedules.ok()) {
    unlock();
    cfg_.Logger.Printf("schedule: %v", schedules.error());
    return;
  }
  Result<allowanceMap> allowances = loadAllowances(*this, ctx);
  if (!allowances.ok()) {
    unlock();
    cfg_.Logger.Printf("allowance: %v", allowances.error());
    return;
  }
  // Without today's minutes every used-up allowance would look fresh and
  // its pause would be lifted; the next tick tries again.
  Result<usageDay> usage = loadUsage(*this, ctx, t);
  if (!usage.ok()) {
    unlock();
    cfg_.Logger.Printf("allowance: %v", usage.error());
    return;
  }
  bool tidied = false;
  // The two exception fields are compared before and after tidying, so the map is written only
  // when something was dropped.
  for (auto& [key, sc] : *schedules) {
    const int64_t allow = sc.AllowUntil;
    const std::string day_off = sc.DayOff;
    sc.Tidy(t);
    if (sc.AllowUntil != allow || sc.DayOff != day_off) tidied = true;
  }
  // The write is cut loose from the caller's cancellation, so a request that ends early does not
  // stop it. If it fails, this tick still uses the tidied copy and the next one tidies again.
  if (tidied) (void)saveSchedules(*this, base::context::WithoutCancel(ctx), *schedules);
  // The broker calls below may be slow; letting go here keeps them from holding up requests that
  // change the rules.
  unlock();

  pauseState ps = pauses(*this, ctx);
  // Without the broker's list a pause set by hand could not be told from a rule's, so nothing is
  // touched.
  if (!ps.available) return;

  std::map<std::string, want> wants;
  std::optional<std::map<std::string, int64_t>> owners;
  // Merges several rules for one device: the later end wins and brings its rule name, while a
  // person known from either side is kept. If Tom's schedule ends at 20:00 and the device's
  // allowance pause at midnight, the result is midnight, under the allowance, for Tom. On equal
  // ends the first one stays, and schedules are added before allowances.
  auto put = [&](const std::string& mac, const want& w) {
    auto it = wants.find(mac);
    if (it == wants.end()) {
      wants[mac] = w;
      return;
    }
    want& c = it->second;
    if (w.until > c.until) {
      const int64_t kept = c.person;
      c = w;
      if (c.person == 0) c.person = kept;
    } else if (c.person == 0 && w.person != 0) {
      c.person = w.person;
    }
  };
  // Spreads a rule over devices: a "d:" key gives one, a person's key gives each device that
  // person owns. The owners are read at most once per tick, and only when a person's rule needs
  // them.
  auto add = [&](const std::string& key, const want& w) {
    if (key.rfind("d:", 0) == 0) {
      put(key.substr(2), w);
      return;
    }
    const int64_t person = keyPerson(key);
    if (person == 0) return;
    if (!owners) owners = cfg_.Store->DeviceOwners(ctx).value_or(std::map<std::string, int64_t>{});
    for (const auto& [mac, owner] : *owners) {
      if (owner != person) continue;
      want pw = w;
      pw.person = person;
      put(mac, pw);
    }
  };
  for (const auto& [key, sc] : *schedules) {
    pausesched::State st = sc.InForce(t);
    if (!st.Paused) continue;
    // A block ending in 10 hours is set to its own end; one ending in 60 hours is set to 47 hours
    // from now and moves on with the next tick.
    add(key, want{std::min(st.Block.End, t.Add(kRuleCap)), 0, kBySchedule});
  }
  for (const auto& [key, a] : *allowances) {
    if (allowanceOut(a, key, *usage, t)) add(key, want{nextMidnight(t), 0, kByAllowance});
  }

  // Only pauses set under a rule's name are lifted here, and only when no rule wants the device
  // paused any more. Each is cleared under the name that set it.
  for (const pauseEntry& e : ps.paused.value_or(std::vector<pauseEntry>{})) {
    if (wants.count(e.mac) || !ruleBy(e.by)) continue;
    Result<std::string> args = json::Marshal(ruleClearArgs{e.mac});
    Error err = cfg_.Broker->Call(ctx, "core.pause.clear", json::Raw(*args), nullptr, ownActor(e.by));
    if (!err.ok()) cfg_.Logger.Printf("rules: %s could not be resumed: %v", e.mac, err);
  }
  for (const auto& [mac, w] : wants) {
    if (const pauseEntry* e = ps.find(mac)) {
      if (!ruleBy(e->by)) continue;  // a pause set by hand stands
      // A pause that already has the same end, person and rule is not sent again, which keeps a
      // tick without changes free of set calls. The ends are compared in whole seconds.
      if (e->until && e->until->Unix() == w.until.Unix() && e->person == w.person && e->by == w.by) continue;
    }
    ruleSetArgs a;
    a.mac = mac;
    a.until = w.until.FormatRFC3339();
    a.person = w.person;
    Result<std::string> args = json::Marshal(a);
    json::Raw result;
    Error err = cfg_.Broker->Call(ctx, "core.pause.set", json::Raw(*args), &result, ownActor(w.by));
    if (!err.ok()) {
      cfg_.Logger.Printf("rules: %s could not be paused: %v", mac, err);
      continue;
    }
    // A call can succeed and still carry a refusal in its "problem" field. An empty result is
    // parsed as null, so it counts as no problem.
    Result<json::Value> v = json::Parse(result.empty() ? std::string_view("null") : result.view());
    if (v.ok() && v->is_object() && v->as_object().contains("problem") && v->as_object().at("problem").is_string()) {
      std::string problem(v->as_object().at("problem").as_string());
      if (!problem.empty()) cfg_.Logger.Printf("rules: %s could not be paused: %s", mac, problem);
    }
  }
}

// Checks target, right and windows before taking the lock, then saves, audits and runs a tick, so
// the pause is in force or gone when the answer is sent.
void householdSchedule(Server& s, http::ResponseWriter& w, http::Request& r) {
  scheduleRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const Context& ctx = r.ctx();
  target tg = scheduleTarget(s, ctx, req.person, req.mac);
  if (!tg.problem.empty()) return answerProblem(w, tg.problem);
  if (!mayEditSchedule(s, ctx, req.person, tg.mac)) {
    return answerProblem(w, "Your own schedule is for somebody else to set.");
  }
  // Starting from a fresh schedule means that a change also ends any running allowance or day off:
  // the old entry is replaced whole.
  pausesched::Schedule sc;
  sc.School = std::move(req.school);
  sc.Weekend = std::move(req.weekend);
  sc.By = userNameOf(ctx);
  sc.At = s.rulesNow().Unix();
  if (Error err = sc.Check(); !err.ok()) return answerProblem(w, upperFirst(err.message()) + ".");
  // The early returns below depend on this object to release the lock when it goes out of scope.
  Server::rulesUnlock unlock = s.lockRules();
  Result<scheduleMap> m = loadSchedules(s, ctx);
  if (!m.ok()) return answerProblem(w, "The schedules could not be read: " + m.error().message());
  const std::string key = scheduleKey(req.person, tg.mac);
  std::string moment;
  if (!sc.Empty()) {
    (*m)[key] = sc;
    moment = tg.name + "'s schedule changed";
  } else {
    m->erase(key);
    moment = tg.name + "'s schedule taken away";
  }
  if (Error err = saveSchedules(s, ctx, *m); !err.ok()) {
    return answerProblem(w, "The schedule could not be kept: " + err.message());
  }
  s.hhAudit(r, "core.household.schedule", key, scheduleWords(sc), true, upperFirst(moment));
  // The tick takes the same lock, so it has to be free before the call.
  unlock();
  s.rulesTick(ctx);
  answerProblem(w, "");
}

// Changes only the exceptions of a schedule that already exists; its windows stay as they are. As
// with a new schedule, the tick at the end makes the change felt at once.
void householdScheduleExcept(Server& s, http::ResponseWriter& w, http::Request& r) {
  exceptRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const Context& ctx = r.ctx();
  target tg = scheduleTarget(s, ctx, req.person, req.mac);
  if (!tg.problem.empty()) return answerProblem(w, tg.problem);
  if (!mayEditSchedule(s, ctx, req.person, tg.mac)) {
    return answerProblem(w, "Your own schedule is for somebody else to change.");
  }
  Server::rulesUnlock unlock = s.lockRules();
  Result<scheduleMap> m = loadSchedules(s, ctx);
  if (!m.ok()) return answerProblem(w, "The schedules could not be read: " + m.error().message());
  const std::string key = scheduleKey(req.person, tg.mac);
  auto it = m->find(key);
  if (it == m->end()) return answerProblem(w, upperFirst(tg.name) + " has no schedule.");
  // A reference into the loaded map, so the edits below are part of what is saved. A refusal after
  // this point returns before the save and leaves the kept map untouched.
  pausesched::Schedule& sc = it->second;
  const Time t = s.rulesNow();
  std::string detail, moment;
  if (req.kind == "allow") {
    pausesched::State st = sc.InForce(t);
    if (!st.Blocked) return answerProblem(w, "The schedule does not pause " + tg.name + " now.");
    Time end;
    // Zero takes the end of the block; otherwise 1 to 1440 minutes count from now, so 30 at 14:10
    // gives 14:40.
    if (req.minutes == 0) {
      end = st.Block.End;
    } else if (req.minutes >= 1 && req.minutes <= 1440) {
      end = t.Add(req.minutes * base::time::kMinute);
    } else {
      return answerProblem(w, "Allow for a number of minutes, a day at most.");
    }
    sc.AllowUntil = end.Unix();
    sc.AllowBy = userNameOf(ctx);
    detail = pauseWords(end, t);
    moment = "The internet allowed for " + tg.name + " " + detail + ", over the schedule";
  } else if (req.kind == "dayoff") {
    // The day itself is kept rather than an end time.
    sc.DayOff = pausesched::Day(t);
    sc.DayOffBy = userNameOf(ctx);
    detail = "no schedule today";
    moment = "No schedule today for " + tg.name;
  } else if (req.kind == "clear") {
    sc.AllowUntil = 0;
    sc.AllowBy.clear();
    sc.DayOff.clear();
    sc.DayOffBy.clear();
    detail = "the schedule as it is";
    moment = upperFirst(tg.name + "'s schedule is followed again");
  } else {
    return answerProblem(w, "kind is allow, dayoff or clear");
  }
  if (Error err = saveSchedules(s, ctx, *m); !err.ok()) {
    return answerProblem(w, "The schedule could not be kept: " + err.message());
  }
  s.hhAudit(r, "core.household.schedule." + req.kind, key, detail, true, moment);
  unlock();
  s.rulesTick(ctx);
  answerProblem(w, "");
}

// Lifts the schedules that pause a device now, by allowing it until each block's own end. Returns
// an empty string on success and otherwise the words to show. Allowances are not changed, so the
// tick that follows can still pause the device for a used-up one.
std::string liftSchedule(Server& s, const Context& ctx, const std::string& user, const std::string& raw_mac) {
  const std::string mac = normMAC(raw_mac);
  Server::rulesUnlock unlock = s.lockRules();
  Result<scheduleMap> m = loadSchedules(s, ctx);
  if (!m.ok()) return m.error().message();
  const Time t = s.rulesNow();
  std::vector<std::string> keys = {scheduleKey(0, mac)};
  if (Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx); owners.ok()) {
    // The device may be paused through its owner's schedule as well, and lifting only one of the
    // two would leave it paused. An exception on the owner's schedule counts for that person's
    // other devices too.
    if (auto o = owners->find(mac); o != owners->end()) keys.push_back(scheduleKey(o->second, ""));
  }
  bool any = false;
  for (const std::string& key : keys) {
    auto it = m->find(key);
    if (it == m->end()) continue;
    pausesched::State st = it->second.InForce(t);
    if (!st.Paused) continue;
    it->second.AllowUntil = st.Block.End.Unix();
    it->second.AllowBy = user;
    any = true;
  }
  if (!any) return "No schedule pauses it now.";
  if (Error err = saveSchedules(s, ctx, *m); !err.ok()) return err.message();
  unlock();
  s.rulesTick(ctx);
  return "";
}

}  // namespace zevra::api
