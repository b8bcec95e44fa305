// Daily internet time: minutes counted whenever a device of an allowance
// really used the internet, judged by the packets the broker counted for
// it, and the actions that set an allowance or bend today's limit. The
// rules tick pauses what is used up.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/base/format/format.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;
using base::format::Format;
using json::kOmitEmpty;

namespace {

// Both keys hold JSON text in the household store. The allowances last until they are changed; the
// usage record is good for one day.
constexpr const char* kAllowancesKey = "pause.allowances";
constexpr const char* kUsageKey = "pause.usage";
// 24 hours of 60 minutes, the highest limit a day can be given; the bound itself is allowed.
constexpr int64_t kDayMinutes = 1440;
// The most one "add" can give. Several in a day add up, so it does not bound the day's total.
constexpr int64_t kMostExtra = 240;

// School and weekend are minutes a day. A 0 for one of them means no limit on those days; 0 for
// both takes the allowance away.
struct allowanceRequest {
  int64_t person = 0;
  std::string mac;
  int64_t school = 0;
  int64_t weekend = 0;
  void JsonFields(json::Fields& f) {
    f("person", person);
    f("mac", mac);
    f("school", school);
    f("weekend", weekend);
  }
};

// The minutes are looked at for kind "add" alone, and ignored for "nolimit" and "clear".
struct extraRequest {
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

struct usageArgs {
  std::vector<std::string> macs;
  void JsonFields(json::Fields& f) { f("macs", macs); }
};

// Running totals, not the traffic of one tick: usageTick compares two readings. The packets decide
// whether a device was active; the bytes are kept beside them but not judged.
struct counted {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  void JsonFields(json::Fields& f) {
    f("packets", packets);
    f("bytes", bytes);
  }
};

struct usageAnswer {
  bool available = false;
  // Kept as raw JSON and compared as text: two readings with the same value belong to one run of
  // the counters.
  json::Raw since;
  std::map<std::string, counted> devices;
  void JsonFields(json::Fields& f) {
    f("available", available);
    f("since", since);
    f("devices", devices);
  }
};

int64_t todaysLimit(const Allowance& a, Time now) { return pausesched::SchoolDay(now) ? a.school : a.weekend; }

// Looks a key up without adding it. The map's operator[] would insert an empty entry, which the
// next save would then keep.
template <class M>
typename M::mapped_type valueOr(const M& m, const std::string& k, typename M::mapped_type fallback) {
  auto it = m.find(k);
  return it != m.end() ? it->second : fallback;
}

// The name to show for a key: "d:" and a MAC is a device, otherwise the key is a person's. One
// that no longer resolves is shown as the key itself, so the moment still has a subject.
std::string keyLabel(Server& s, const Context& ctx, const std::string& key) {
  target t = key.rfind("d:", 0) == 0 ? scheduleTarget(s, ctx, 0, key.substr(2))
                                     : scheduleTarget(s, ctx, keyPerson(key), "");
  return t.problem.empty() ? t.name : key;
}

}  // namespace

void Allowance::JsonFields(json::Fields& f) {
  f("school", school);
  f("weekend", weekend);
  f("by", by);
  f("at", at);
}

// These names are also the kept format under kUsageKey, read back by loadUsage, so renaming one
// loses what was stored under it today.
void usageDay::JsonFields(json::Fields& f) {
  f("day", day);
  f("used", used);
  f("extra", extra, kOmitEmpty);
  f("no_limit", no_limit, kOmitEmpty);
  f("said", said, kOmitEmpty);
}

// The limit, used and left fields are written even when 0, so a day that is used up shows as left
// 0 and not as a missing field.
void allowanceView::JsonFields(json::Fields& f) {
  f("school", school);
  f("weekend", weekend);
  f("by", by, kOmitEmpty);
  f("limit", limit);
  f("used", used);
  f("extra", extra, kOmitEmpty);
  f("left", left);
  f("no_limit", no_limit, kOmitEmpty);
  f("out", out);
  f("until", until, kOmitEmpty);
  f("may_edit", may_edit);
}

// The callers here hold the rules lock while they load, and those that change the map hold it
// until the save, because saveAllowances writes the whole map and would undo a change made in
// between.
Result<allowanceMap> loadAllowances(Server& s, const Context& ctx) {
  return loadKeptMap<allowanceMap>(s, ctx, kAllowancesKey, "the allowances");
}

Error saveAllowances(Server& s, const Context& ctx, const allowanceMap& m) { return saveKeptMap(s, ctx, kAllowancesKey, m); }

Result<usageDay> loadUsage(Server& s, const Context& ctx, Time now) {
  Result<std::string> text = s.cfg().Store->HouseholdGet(ctx, kUsageKey);
  // A store that cannot answer is not a new day: saving a fresh record
  // would wipe today's minutes and lift what they paused.
  if (!text.ok()) return Errorf("reading today's minutes: %w", text.error());
  usageDay u;
  // A record that was read but does not parse is a different case from a store that fails: it
  // starts the day afresh.
  if (!text->empty() && !json::Unmarshal(*text, u).ok()) u = usageDay{};
  const std::string today = pausesched::Day(now);
  // Another day's record is dropped whole, so extra minutes, lifted limits and the said marks end
  // with the minutes. This happens in memory; the stored record changes at the next saveUsage.
  if (u.day != today) {
    u = usageDay{};
    u.day = today;
  }
  return u;
}

// Writes the whole day over the stored one, so the record must come from loadUsage under the same
// hold of the rules lock, or minutes counted meanwhile are lost.
Error saveUsage(Server& s, const Context& ctx, const usageDay& u) {
  Result<std::string> text = json::Marshal(u);
  if (!text.ok()) return text.error();
  return s.cfg().Store->HouseholdSet(ctx, kUsageKey, *text);
}

// True once the used minutes reach the day's limit and its extra. With a limit of 60 and 30 extra,
// 89 used is not out and 90 is. A limit of 0 or a no_limit mark for the key means it never runs
// out that day.
bool allowanceOut(const Allowance& a, const std::string& key, const usageDay& u, Time now) {
  const int64_t limit = todaysLimit(a, now);
  if (limit <= 0 || !valueOr(u.no_limit, key, "").empty()) return false;
  // Minutes of another day must not pause anybody today.
  if (u.day != pausesched::Day(now)) return false;
  return valueOr(u.used, key, 0) >= limit + valueOr(u.extra, key, 0);
}

// Built from the calendar and not by adding 24 hours, which would miss midnight on a day when the
// clocks change. At the end of a month it relies on Date to carry the day over, 32 December being
// 1 January.
Time nextMidnight(Time now) { return now.Date(now.Year(), now.Month(), now.Day() + 1, 0, 0, 0); }

// The devices whose traffic counts for a key: a device's key gives its own MAC, owned or not, and
// a person's key gives the devices they own. A key that yields person 0 gives none, so devices
// stored with owner 0 are not taken for one person's.
std::vector<std::string> keyMACs(const std::string& key, const std::map<std::string, int64_t>& owners) {
  if (key.rfind("d:", 0) == 0) return {key.substr(2)};
  const int64_t person = keyPerson(key);
  std::vector<std::string> out;
  for (const auto& [mac, owner] : owners) {
    if (person != 0 && owner == person) out.push_back(mac);
  }
  return out;
}

// 90 gives "1 h 30 min", 120 gives "2 h" and 45 gives "45 min". Zero is answered first, so "0 h"
// cannot come out.
std::string hoursWords(int64_t minutes) {
  if (minutes <= 0) return "no limit";
  const int64_t h = minutes / 60, m = minutes % 60;
  if (h != 0 && m != 0) return Format("%d h %d min", h, m);
  if (m == 0) return Format("%d h", h);
  return Format("%d min", m);
}

allowanceView viewAllowance(Server& s, const Context& ctx, const allowanceMap& allowances,
                            const std::map<std::string, std::string>& names, int64_t person, const std::string& mac,
                            const usageDay& u, Time now) {
  const std::string key = scheduleKey(person, mac);
  allowanceView v;
  v.may_edit = mayEditSchedule(s, ctx, person, mac);
  v.used = valueOr(u.used, key, 0);
  auto it = allowances.find(key);
  // Without an allowance the view still tells the minutes in the record and whether the caller may
  // edit; the rest stays at its defaults.
  if (it == allowances.end()) return v;
  const Allowance& a = it->second;
  v.school = a.school;
  v.weekend = a.weekend;
  v.by = valueOr(names, a.by, a.by);
  v.no_limit = !valueOr(u.no_limit, key, "").empty();
  const int64_t limit = todaysLimit(a, now);
  if (limit > 0 && !v.no_limit) {
    v.extra = valueOr(u.extra, key, 0);
    v.limit = limit + v.extra;
    // Used can pass the limit, for instance when the limit is lowered during the day: 95 used of
    // 60 and 30 extra gives left 0, not -5.
    v.left = std::max<int64_t>(0, v.limit - v.used);
  }
  v.out = allowanceOut(a, key, u, now);
  if (v.out) v.until = nextMidnight(now).Unix();
  return v;
}

// One round of counting: it takes the allowances under the rules lock, asks the broker without it,
// then locks again to add the minutes and mark who ran out. The moments and the rules tick come
// last, after the lock is released.
void Server::usageTick(const Context& ctx) {
  if (cfg_.Broker == nullptr) return;
  const Time t = rulesNow();
  // The lambda ends the lock's scope with the load, so the broker call below does not hold up
  // other changes to the rules.
  Result<allowanceMap> allowances = [&] {
    rulesUnlock unlock = lockRules();
    return loadAllowances(*this, ctx);
  }();
  if (!allowances.ok()) {
    cfg_.Logger.Printf("allowance: %v", allowances.error());
    return;
  }
  Result<std::map<std::string, int64_t>> owners = cfg_.Store->DeviceOwners(ctx);
  if (!owners.ok()) {
    cfg_.Logger.Printf("allowance: whose devices: %v", owners.error());
    return;
  }
  // A device can count for its own key and for its owner's, so the set makes sure it is asked for
  // once.
  std::set<std::string> set;
  for (const auto& [key, a] : *allowances) {
    for (const std::string& mac : keyMACs(key, *owners)) set.insert(mac);
  }
  const broker::proto::Actor actor = ownActor(kByAllowance);
  if (set.empty()) {
    // The broker counts only while somebody asks; an empty list ends it.
    if (usageWatched_) (void)cfg_.Broker->Call(ctx, "core.usage.read", usageArgs{}, nullptr, actor);
    usageWatched_ = false;
    usageLast_.clear();
    return;
  }
  usageArgs args;
  args.macs.assign(set.begin(), set.end());
  usageAnswer answer;
  if (Error err = cfg_.Broker->Call(ctx, "core.usage.read", args, &answer, actor); !err.ok()) {
    cfg_.Logger.Printf("allowance: reading the counters: %v", err);
    return;
  }
  if (!answer.available) {
    // Old readings are dropped, so the first one after the counters return is a new starting point
    // and counts no minute.
    usageLast_.clear();
    return;
  }
  // Remembered so that, once the last allowance is gone, one empty request tells the broker to
  // stop counting.
  usageWatched_ = true;
  const Duration period = cfg_.UsageEvery > Duration() ? cfg_.UsageEvery : base::time::kMinute;
  const uint64_t threshold = cfg_.ActivePackets > 0 ? static_cast<uint64_t>(cfg_.ActivePackets) : 120;
  std::map<std::string, usageSeen> next;
  std::set<std::string> active;
  for (const auto& [mac, c] : answer.devices) {
    usageSeen seen{c.packets, c.bytes, std::string(answer.since.view()), t};
    auto prev = usageLast_.find(mac);
    // A device seen for the first time has nothing to compare with. A reading more than two
    // periods old, or one not before t because the clock was set back, is not used either: its
    // packets could not be placed in this minute.
    if (prev != usageLast_.end() && t.Sub(prev->second.at) <= 2 * period && t.After(prev->second.at)) {
      const usageSeen& p = prev->second;
      // Within one run of the counters the difference is what was sent: from 1000 to 1150 is 150,
      // which reaches the default threshold of 120. If since changed or the total fell, the
      // counters began again and the whole total is new.
      const uint64_t sent = p.since == seen.since && p.packets <= c.packets ? c.packets - p.packets : c.packets;
      if (sent >= threshold) active.insert(mac);
    }
    next[mac] = std::move(seen);
  }
  // Replaced whole, so a device the broker no longer reports does not keep an old reading.
  usageLast_ = std::move(next);

  std::vector<std::string> said;
  {
    rulesUnlock unlock = lockRules();
    // Loaded after the broker call, so extra time given while the call ran is in the record and is
    // not overwritten by the save.
    Result<usageDay> usage = loadUsage(*this, ctx, t);
    if (!usage.ok()) {
      unlock();
      cfg_.Logger.Printf("allowance: %v", usage.error());
      return;
    }
    for (const auto& [key, a] : *allowances) {
      std::vector<std::string> macs = keyMACs(key, *owners);
      // One minute for a key however many of its devices were active: a phone and a tablet in use
      // together cost their owner one minute, not two.
      if (std::any_of(macs.begin(), macs.end(), [&](const std::string& m) { return active.count(m) > 0; })) {
        usage->used[key]++;
      }
      // Tested even when no minute was added, since a lowered limit can also use up the day. The
      // said mark keeps it to one moment, although later ticks find the key still out.
      if (allowanceOut(a, key, *usage, t) && !valueOr(usage->said, key, false)) {
        usage->said[key] = true;
        said.push_back(key);
      }
    }
    Error err = saveUsage(*this, ctx, *usage);
    unlock();
    if (!err.ok()) {
      cfg_.Logger.Printf("allowance: keeping today's minutes: %v", err);
      // Not said: the mark was not kept, so the next tick says it.
      said.clear();
    }
  }
  for (const std::string& key : said) {
    store::Moment m;
    m.Source = "core";
    m.Kind = "household";
    m.Level = "good";
    m.Link = "household";
    m.Detail = "paused until midnight";
    m.Text = upperFirst(keyLabel(*this, ctx, key) + "'s internet time for today is used up");
    addMoment(ctx, std::move(m));
  }
  rulesTick(ctx);
}

void householdAllowance(Server& s, http::ResponseWriter& w, http::Request& r) {
  allowanceRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const Context& ctx = r.ctx();
  // From here the device is tg.mac, not the text of the request, so the permission check and the
  // key speak of the same one.
  target tg = scheduleTarget(s, ctx, req.person, req.mac);
  if (!tg.problem.empty()) return answerProblem(w, tg.problem);
  if (!mayEditSchedule(s, ctx, req.person, tg.mac)) {
    return answerProblem(w, "Your own internet time is for somebody else to set.");
  }
  auto inDay = [](int64_t m) { return m >= 0 && m <= kDayMinutes; };
  if (!inDay(req.school) || !inDay(req.weekend)) {
    return answerProblem(w, "A day's internet time is from none to 24 hours.");
  }
  Server::rulesUnlock unlock = s.lockRules();
  Result<allowanceMap> m = loadAllowances(s, ctx);
  if (!m.ok()) return answerProblem(w, "The allowances could not be read: " + m.error().message());
  const std::string key = scheduleKey(req.person, tg.mac);
  std::string moment;
  // One limit is enough to keep the allowance: school 60 and weekend 0 limits school days alone.
  if (req.school != 0 || req.weekend != 0) {
    (*m)[key] = Allowance{req.school, req.weekend, userNameOf(ctx), s.rulesNow().Unix()};
    moment = tg.name + "'s daily internet time changed";
  } else {
    m->erase(key);
    moment = tg.name + "'s daily internet time taken away";
  }
  if (Error err = saveAllowances(s, ctx, *m); !err.ok()) {
    return answerProblem(w, "The allowance could not be kept: " + err.message());
  }
  // Released before the audit, its moment and the rules tick, which then works from the allowances
  // just saved.
  unlock();
  s.hhAudit(r, "core.household.allowance", key,
            "school days " + hoursWords(req.school) + "; weekend " + hoursWords(req.weekend), true,
            upperFirst(moment));
  s.rulesTick(ctx);
  answerProblem(w, "");
}

// Bends today's limit and leaves the allowance itself alone: the change goes into the usage
// record, which the next day drops. Without an allowance there is nothing to bend, so that is
// answered first.
void householdAllowanceExtra(Server& s, http::ResponseWriter& w, http::Request& r) {
  extraRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const Context& ctx = r.ctx();
  target tg = scheduleTarget(s, ctx, req.person, req.mac);
  if (!tg.problem.empty()) return answerProblem(w, tg.problem);
  if (!mayEditSchedule(s, ctx, req.person, tg.mac)) {
    return answerProblem(w, "Your own internet time is for somebody else to change.");
  }
  const Time t = s.rulesNow();
  Server::rulesUnlock unlock = s.lockRules();
  Result<allowanceMap> m = loadAllowances(s, ctx);
  if (!m.ok()) return answerProblem(w, "The allowances could not be read: " + m.error().message());
  const std::string key = scheduleKey(req.person, tg.mac);
  auto a = m->find(key);
  if (a == m->end()) return answerProblem(w, upperFirst(tg.name) + " has no daily internet time.");
  Result<usageDay> usage = loadUsage(s, ctx, t);
  if (!usage.ok()) return answerProblem(w, "Today's internet time could not be read: " + usage.error().message());
  std::string detail, moment;
  if (req.kind == "add") {
    if (req.minutes < 1 || req.minutes > kMostExtra) {
      return answerProblem(w, "More time is from a minute to four hours at once.");
    }
    // Adds to what was given before: 30 and then 60 make 90 extra minutes today.
    usage->extra[key] += req.minutes;
    detail = hoursWords(req.minutes) + " more today";
    moment = upperFirst(tg.name) + " given " + hoursWords(req.minutes) + " more internet time today";
  } else if (req.kind == "nolimit") {
    // The mark is the name of whoever lifted the limit. Extra minutes given earlier stay in the
    // record but have no effect until "clear" removes both.
    usage->no_limit[key] = userNameOf(ctx);
    detail = "no limit today";
    moment = "No internet time limit today for " + tg.name;
  } else if (req.kind == "clear") {
    usage->extra.erase(key);
    usage->no_limit.erase(key);
    detail = "today as set";
    moment = upperFirst(tg.name + "'s") + " internet time today is as set again";
  } else {
    return answerProblem(w, "kind is add, nolimit or clear");
  }
  // If the change gives time back, the mark goes too, so that running out a second time today is
  // told again.
  if (!allowanceOut(a->second, key, *usage, t)) usage->said.erase(key);
  if (Error err = saveUsage(s, ctx, *usage); !err.ok()) {
    return answerProblem(w, "Today's internet time could not be kept: " + err.message());
  }
  unlock();
  s.hhAudit(r, "core.household.allowance." + req.kind, key, detail, true, moment);
  s.rulesTick(ctx);
  answerProblem(w, "");
}

// Lifts today's limit for whatever allowance pauses this device now. Returns an empty text when
// done, else the problem to show.
std::string liftAllowance(Server& s, const Context& ctx, const std::string& user, const std::string& raw_mac) {
  const std::string mac = normMAC(raw_mac);
  const Time t = s.rulesNow();
  Server::rulesUnlock unlock = s.lockRules();
  Result<allowanceMap> m = loadAllowances(s, ctx);
  if (!m.ok()) return m.error().message();
  // A device can be paused by its own allowance or by its owner's. If the owners cannot be read,
  // its own key is still tried.
  std::vector<std::string> keys = {scheduleKey(0, mac)};
  if (Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx); owners.ok()) {
    if (auto o = owners->find(mac); o != owners->end()) keys.push_back(scheduleKey(o->second, ""));
  }
  Result<usageDay> usage = loadUsage(s, ctx, t);
  if (!usage.ok()) return usage.error().message();
  bool any = false;
  for (const std::string& key : keys) {
    auto a = m->find(key);
    // An allowance that still has time left is not touched and keeps its limit for the rest of the
    // day.
    if (a == m->end() || !allowanceOut(a->second, key, *usage, t)) continue;
    // On a person's key this lifts the limit for all of that person's devices, not just the one
    // asked about.
    usage->no_limit[key] = user;
    usage->said.erase(key);
    any = true;
  }
  if (!any) return "Its daily internet time does not pause it now.";
  if (Error err = saveUsage(s, ctx, *usage); !err.ok()) return err.message();
  unlock();
  s.rulesTick(ctx);
  return "";
}

}  // namespace zevra::api
