// The household page's one change route: its dispatch table, and the four
// actions of its own (the ad pause, telling the administrator, restarting
// the router or the internet connection). Each throttle's test and its
// write are one step, so two taps at once do one restart.
#include <string>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/base/json/value.h"

namespace zevra::api {

namespace json = base::json;
using base::time::kMinute;
using base::time::kSecond;
using json::kOmitEmpty;

namespace {

constexpr Duration kAdPause = 15 * kMinute;
// A little above the broker's own limit on the uplink's restart (100 s).
constexpr Duration kUplinkRestartLimit = 110 * base::time::kSecond;

struct adsAnswer {
  bool ok = true;
  int64_t until = 0;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("until", until, kOmitEmpty);
    f("problem", problem, kOmitEmpty);
  }
};

struct alreadyAnswer {
  bool ok = true;
  bool already = true;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("already", already);
  }
};

struct rebootAnswer {
  bool ok = true;
  int64_t back_in_seconds = 120;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("back_in_seconds", back_in_seconds);
  }
};

std::string name(const http::Request& r) { return whoName(httpx::User(r.ctx()).get()); }

// Tests the throttle of key and, when it lets the action through, writes
// now as its time, in one step.
bool throttled(Server& s, const Context& ctx, const std::string& key, Duration gap, Time now) {
  std::lock_guard<std::mutex> lock(s.throttleMu());
  const Time last = hhTime(s, ctx, key);
  if (!last.IsZero() && now.Sub(last) < gap) return true;
  (void)hhSetTime(s, ctx, key, now);
  return false;
}

void actionAds(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  bool pause = false;
  if (Result<std::string> raw = r.body.ReadAll(httpx::kMaxBody); raw.ok()) {
    Result<json::Value> doc = json::Parse(*raw);
    if (doc.ok() && doc->is_object() && doc->as_object().contains("pause") &&
        doc->as_object().at("pause").is_bool()) {
      pause = doc->as_object().at("pause").as_bool();
    }
  }
  const Time now = s.now();
  adsAnswer a;
  if (pause) {
    if (!adsAvailable(s, ctx)) return answerProblem(w, "Nothing is being blocked here.");
    const Time end = now.Add(kAdPause);
    bool moved = false;
    Error failed;
    {
      std::lock_guard<std::mutex> lock(s.adPauseMu());
      if (!adsPaused(s, ctx)) {
        failed = pauseBlocklists(s);
        if (!failed.ok()) (void)resumeBlocklists(s);
        moved = true;
      }
      // The end is what the tick ends the pause by: a pause whose end
      // cannot be written is not made, and the lists go back.
      if (failed.ok()) failed = hhSetTime(s, ctx, "ads_until", end);
      if (failed.ok()) {
        Error err = s.cfg().Store->HouseholdSet(base::context::WithoutCancel(ctx), "ads_by", name(r));
        if (!err.ok()) s.cfg().Logger.Printf("household: %s: %v", "ads_by", err);
      } else if (moved) {
        (void)resumeBlocklists(s);
      }
    }
    // The reload is a broker call, so never under the lock.
    if (!failed.ok()) {
      if (moved) (void)s.reloadResolver(ctx);
      return answerProblem(w, "Ads could not be let through: " + failed.message());
    }
    if (moved) a.problem = s.reloadResolver(ctx);
    s.hhAudit(r, "core.household.ads", "", "until " + end.Local().Format("15:04"), true,
              name(r) + " let ads through for 15 minutes");
    a.until = end.Unix();
    httpx::JSON(w, http::kStatusOK, a);
    return;
  }
  bool swept = false;
  {
    std::lock_guard<std::mutex> lock(s.adPauseMu());
    // The end goes first: while it cannot be deleted, the pause stays
    // whole (lists aside, end recorded) and the answer says so.
    if (Error err = hhSetTime(s, ctx, "ads_until", Time()); !err.ok()) {
      return answerProblem(w, "Ads could not be blocked again: " + err.message());
    }
    // Whether or not a pause is recorded as running: files set aside by one
    // whose end was never recorded come back too.
    swept = resumeBlocklists(s);
  }
  if (swept) a.problem = s.reloadResolver(ctx);
  if (!a.problem.empty()) {
    // The resolver still lets the ads through: a pause that ended now makes
    // the household tick ask it again until it has reloaded the lists.
    std::lock_guard<std::mutex> lock(s.adPauseMu());
    if (hhTime(s, ctx, "ads_until").IsZero()) (void)hhSetTime(s, ctx, "ads_until", now);
  }
  s.hhAudit(r, "core.household.ads", "", "blocked again", true, name(r) + " blocked ads again");
  httpx::JSON(w, http::kStatusOK, a);
}

void actionTell(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  const Time now = s.now();
  if (throttled(s, ctx, "tell_at", 120 * kSecond, now)) {
    httpx::JSON(w, http::kStatusOK, alreadyAnswer{});
    return;
  }
  hhStatus st = statusNow(s, ctx, now);
  std::string detail = st.Title;
  if (!st.Sub.empty() && st.Sub != "Checked a moment ago") detail += ". " + st.Sub;
  s.hhAudit(r, "core.household.tell", "", detail, true, "");
  store::Moment m;
  m.Source = "core";
  m.Kind = "household";
  m.Level = "warn";
  m.Link = "household";
  m.Text = name(r) + " says something isn't working";
  m.Detail = "The page showed: " + detail;
  s.addMoment(ctx, std::move(m));
  answerProblem(w, "");
}

void actionRouter(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  if (throttled(s, ctx, "reboot_at", 600 * kSecond, s.now())) {
    return answerProblem(w,
                         "The router was restarted a few minutes ago. If the internet is still away, the problem is "
                         "at your provider.");
  }
  s.hhAudit(r, "core.system.reboot", "", "", true, name(r) + " restarted the router");
  std::string text;
  bool ok = false;
  if (s.cfg().Broker == nullptr) {
    text = "the broker is not answering";
  } else {
    json::Value result;
    Error err = s.cfg().Broker->Call(ctx, "core.system.reboot", json::Raw("{}"), &result, s.actorOf(r));
    if (!err.ok()) {
      text = err.message();
    } else if (result.is_object()) {
      const json::Object& o = result.as_object();
      ok = o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool();
      if (!ok && o.contains("problem") && o.at("problem").is_string()) text = std::string(o.at("problem").as_string());
    }
  }
  if (!ok) {
    (void)hhSetTime(s, ctx, "reboot_at", Time());
    s.hhAudit(r, "core.system.reboot", "", text, false, "");
    return answerProblem(w, "The router could not be restarted: " + text);
  }
  httpx::JSON(w, http::kStatusOK, rebootAnswer{});
}

void actionConnection(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  {
    std::lock_guard<std::mutex> lock(s.throttleMu());
    const Time now = s.now();
    const Time last = hhTime(s, ctx, "conn_restart_at");
    if (!last.IsZero() && now.Sub(last) < 60 * kSecond) {
      return answerProblem(w, "The connection was restarted a moment ago; give it a minute.");
    }
    (void)hhSetTime(s, ctx, "conn_restart_at", now);
    if (Error err = s.cfg().Store->HouseholdSet(base::context::WithoutCancel(ctx), "conn_restart_by", name(r));
        !err.ok()) {
      s.cfg().Logger.Printf("household: %s: %v", "conn_restart_by", err);
    }
  }
  bool ok = false;
  std::string iface, problem;
  if (s.cfg().Broker == nullptr) {
    problem = "the broker is not answering";
  } else {
    json::Value result;
    // The restart waits for the uplink's new lease, longer than a call's
    // usual limit; the broker's own limit on it ends it first.
    Error err = s.cfg().Broker->Call(broker::WithTimeout(ctx, kUplinkRestartLimit), "core.uplink.restart",
                                     json::Raw("{}"), &result, s.actorOf(r));
    if (!err.ok()) {
      problem = err.message();
    } else if (result.is_object()) {
      const json::Object& o = result.as_object();
      ok = o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool();
      if (o.contains("iface") && o.at("iface").is_string()) iface = std::string(o.at("iface").as_string());
      if (o.contains("problem") && o.at("problem").is_string()) problem = std::string(o.at("problem").as_string());
    }
  }
  s.hhAudit(r, "core.uplink.restart", iface, problem, ok, name(r) + " restarted the internet connection");
  if (!ok) return answerProblem(w, "The connection could not be restarted: " + problem);
  answerProblem(w, "");
}

}  // namespace

void handleHouseholdAction(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string action = r.PathValue("action");
  if (action == "ads") return actionAds(s, w, r);
  if (action == "tell") return actionTell(s, w, r);
  if (action == "pause") return householdPause(s, w, r);
  if (action == "router") return actionRouter(s, w, r);
  if (action == "schedule") return householdSchedule(s, w, r);
  if (action == "allowance") return householdAllowance(s, w, r);
  if (action == "connection") return actionConnection(s, w, r);
  if (action == "allowance-extra") return householdAllowanceExtra(s, w, r);
  if (action == "schedule-except") return householdScheduleExcept(s, w, r);
  httpx::Fail(w, http::kStatusNotFound, "not_found", "No such action.");
}

}  // namespace zevra::api
