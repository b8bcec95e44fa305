// The household page: one answer for every member of the household with
// the status line, who is at home, the ad pause, the pauses and rules, the
// checks for those who may see them and the Wi-Fi card; and the household
// tick that ends an ad pause.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/value.h"
#include "internal/conftext/conftext.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Format;
using base::time::kSecond;
using json::kOmitEmpty;

namespace {

// Compared in atHome in whole Unix seconds: a device last seen exactly 600 seconds ago still
// counts as at home, one seen 601 seconds ago does not.
constexpr int64_t kAtHome = 600;  // seconds
// Appended to the whole file name, so "a.conf" becomes "a.conf.paused". That name no longer ends
// in ".conf", so a second pauseBlocklists passes it by.
constexpr const char* kPausedSuffix = ".paused";

// Both until and minutes_left stay zero, and so are left out of the answer, unless an ad pause is
// in force when the page is built.
struct adsView {
  bool available = false;
  int64_t until = 0;
  int64_t minutes_left = 0;
  void JsonFields(json::Fields& f) {
    f("available", available);
    f("until", until, kOmitEmpty);
    f("minutes_left", minutes_left, kOmitEmpty);
  }
};

struct wifiCard {
  std::string name;
  std::string password;
  json::Value join_code;
  bool on = false;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("password", password);
    f("join_code", join_code);
    f("on", on);
  }
};

// In checks, no value means the caller may not see them, which is different from an empty list. In
// wifi, no value means there is no card to show.
struct householdObject {
  std::string you;
  std::string tell;
  hhStatus status;
  std::vector<hhPerson> people;
  std::vector<hhDevice> house;
  adsView ads;
  pauseSection pause;
  int64_t checked = 0;
  std::optional<std::vector<healthCheck>> checks;
  std::optional<wifiCard> wifi;
  void JsonFields(json::Fields& f) {
    f("you", you);
    f("tell", tell);
    f("status", status);
    f("people", people);
    f("house", house);
    f("ads", ads);
    f("pause", pause);
    f("checked", checked);
    f("checks", checks);
    f("wifi", wifi);
  }
};

struct checksAnswer {
  std::vector<healthCheck> checks;
  void JsonFields(json::Fields& f) { f("checks", checks); }
};

// A missing key or a value of another type reads as "", so an unexpected module answer costs a
// field and not the whole page.
std::string text(const json::Object& o, const char* k) {
  return o.contains(k) && o.at(k).is_string() ? std::string(o.at(k).as_string()) : std::string();
}

bool boolean(const json::Object& o, const char* k) { return o.contains(k) && o.at(k).is_bool() && o.at(k).as_bool(); }

// The peer reads are started on a context that outlives the request, so a closed page does not cut
// them short. The verdict uses the times already recorded, and a failed read of the peer list
// counts as no peers.
std::vector<std::string> zevrasNotAnswering(Server& s, const Context& ctx, Time now) {
  std::vector<std::string> out;
  if (!s.startDuePeerReads(base::context::WithoutCancel(ctx))) return out;
  for (const store::Peer& p : s.cfg().Store->Peers(ctx).value_or(std::vector<store::Peer>{})) {
    if (peerNotAnswering(now, p.LastSeen, s.failedAt(p.Fingerprint))) out.push_back(p.Name);
  }
  return out;
}

// Two names give "A and B", three give "A, B and C"; a single name comes back as it is.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// There is no card when the module's answer fails, has no settings object or names no network. A
// network that is merely not running still gets its card, with on false.
std::optional<wifiCard> householdWiFi(Server& s, const Context& ctx) {
  json::Value v;
  if (!s.moduleGetAs(ctx, "wifi", "/overview", "wifi.access", &v).ok() || !v.is_object()) return std::nullopt;
  const json::Object& o = v.as_object();
  if (!o.contains("settings") || !o.at("settings").is_object()) return std::nullopt;
  const json::Object& settings = o.at("settings").as_object();
  wifiCard c;
  c.name = text(settings, "ssid");
  if (c.name.empty()) return std::nullopt;
  c.password = text(settings, "passphrase");
  if (o.contains("join_code")) c.join_code = o.at("join_code");
  c.on = boolean(o, "running");
  return c;
}

// The household page is open to callers without "sys.access", so the grant is tested here and not
// only at the route of the full checks.
std::optional<std::vector<healthCheck>> householdChecks(const Context& ctx, std::vector<healthCheck> health) {
  if (!httpx::Grants(ctx).Can("sys.access")) return std::nullopt;
  return health;
}

// The names are gathered before the callers rename anything, so the directory is not changed while
// it is walked. A name that is nothing but the suffix is left out, and an error ends the walk with
// what was found so far.
std::vector<std::string> filesEnding(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

void hhStatus::JsonFields(json::Fields& f) {
  f("state", State);
  f("title", Title);
  f("sub", Sub);
  f("offer", Offer, kOmitEmpty);
}

void hhDevice::JsonFields(json::Fields& f) {
  f("mac", MAC);
  f("label", Label);
}

void hhPerson::JsonFields(json::Fields& f) {
  f("id", ID);
  f("name", Name);
  f("colour", Colour);
  f("you", You, kOmitEmpty);
  f("devices", Devices);
}

// Picks one headline, the first case that matches, so the order of the tests is the order of
// importance. The check pointers point into in.Health and are used only during the call.
hhStatus householdStatus(const hhIn& in) {
  std::vector<const healthCheck*> problems;
  for (const healthCheck& c : in.Health) {
    if (!c.OK && c.Level == "bad") problems.push_back(&c);
  }
  // A second pass puts the milder problems after the bad ones while each group keeps the order of
  // in.Health.
  for (const healthCheck& c : in.Health) {
    if (!c.OK && c.Level != "bad") problems.push_back(&c);
  }
  const healthCheck* cable = nullptr;
  const healthCheck* bad = nullptr;
  const healthCheck* warning = nullptr;
  for (const healthCheck* c : problems) {
    if (cable == nullptr && c->Area == "cables" && c->Level == "bad") cable = c;
  }
  for (const healthCheck* c : problems) {
    // The cable check is skipped because it has its own, earlier answer; a second bad cable check
    // can still land here.
    if (bad == nullptr && c->Level == "bad" && c != cable) bad = c;
    if (warning == nullptr && c->Level != "bad") warning = c;
  }
  const size_t n = problems.size();
  std::string more;
  // One problem is the headline itself, so only the rest are counted: three problems give "2 more
  // things need a look."
  if (n == 2) more = " One more thing needs a look.";
  if (n >= 3) more = Format(" %d more things need a look.", n - 1);
  const bool rebooted = !in.RebootAt.IsZero() && in.Now.Sub(in.RebootAt) < 240 * kSecond;
  const bool reconnected = !in.ConnAt.IsZero() && in.Now.Sub(in.ConnAt) < 900 * kSecond;

  // Tested before the cables and before InternetKnown, because in the first 240 seconds after a
  // restart a missing connection is expected and should not be reported as a breakdown.
  if (rebooted && !in.Reachable) {
    return {"restarting", "The router has just restarted", "The internet should be back in a moment.", ""};
  }
  if (cable != nullptr) return {"down", cable->Title, cable->Sub + more, ""};
  // Every later answer relies on Reachable, which means nothing if the network module gave no
  // answer. A bad cable is reported before this, as it does not depend on that.
  if (!in.InternetKnown) {
    return {"unknown", "The internet can't be checked right now",
            "The router is answering, but cannot tell whether the internet is.", ""};
  }
  // Within 900 seconds of a connection restart, offering the same step again would be pointless,
  // so the offer moves on from "connection" to "router".
  if (!in.Reachable && reconnected) {
    return {"retry", "The internet still isn't working", "Restarting the connection didn't help.", "router"};
  }
  if (!in.Reachable) {
    return {"down", "The internet isn't working", "Everything at home is fine, but your provider isn't answering.",
            "connection"};
  }
  if (bad != nullptr && reconnected) {
    return {"retry", bad->Title, bad->Sub + " Restarting the connection didn't help." + more, "router"};
  }
  if (bad != nullptr) return {"down", bad->Title, bad->Sub + more, "connection"};
  if (warning != nullptr) return {"warn", warning->Title, warning->Sub + more, ""};
  // Reached only when no health check has failed and the internet answers, so the sentence may say
  // that the internet is fine.
  if (!in.Offline.empty()) {
    return {"warn", "Almost everything is working",
            "The internet is fine; " + joinNames(in.Offline) +
                (in.Offline.size() == 1 ? " isn't answering." : " aren't answering."),
            ""};
  }
  return {"well", "Everything at home is working", "Checked a moment ago", ""};
}

// Gathers what householdStatus judges, leaving that function free of the store and the modules.
hhStatus statusNow(Server& s, const Context& ctx, Time now) {
  hhIn in;
  in.Now = now;
  in.ConnAt = hhTime(s, ctx, "conn_restart_at");
  in.RebootAt = hhTime(s, ctx, "reboot_at");
  json::Value reach;
  // A failed request leaves InternetKnown unset, which leads to the "unknown" state. An object
  // without a true "reachable" counts as known and not reachable.
  if (s.moduleGetAs(ctx, "net", "/reachability", "net.access", &reach).ok() && reach.is_object()) {
    in.InternetKnown = true;
    in.Reachable = boolean(reach.as_object(), "reachable");
  }
  in.Offline = zevrasNotAnswering(s, ctx, now);
  in.Health = s.healthNow();
  return householdStatus(in);
}

// Sorts the recently seen devices under their owners, and the rest under house. The labels and
// owners are looked up by the MAC exactly as the sighting holds it, so the maps must use the same
// spelling.
atHomeResult atHome(Time now, const std::vector<store::DeviceSeen>& seen, const std::map<std::string, int64_t>& owners,
                    const std::map<std::string, std::string>& labels, const std::vector<store::Person>& people,
                    const std::string& username) {
  std::vector<hhPerson> all;
  // Holds positions and not pointers, since all may move its elements as it grows.
  std::map<int64_t, size_t> index;
  for (const store::Person& p : people) {
    hhPerson hp;
    hp.ID = p.ID;
    hp.Name = p.Name;
    hp.Colour = p.Colour;
    // The empty test keeps a person without an account from matching a caller without a user, for
    // whom handleHousehold passes an empty username.
    hp.You = !p.Username.empty() && p.Username == username;
    index[p.ID] = all.size();
    all.push_back(std::move(hp));
  }
  atHomeResult out;
  for (const store::DeviceSeen& d : seen) {
    if (d.LastSeen.IsZero() || now.Unix() - d.LastSeen.Unix() > kAtHome) continue;
    hhDevice dev;
    dev.MAC = d.MAC;
    auto l = labels.find(d.MAC);
    // The label from the network module wins, then the name stored with the sighting, then "a
    // device".
    dev.Label = l != labels.end() && !l->second.empty() ? l->second : d.Name;
    if (dev.Label.empty()) dev.Label = "a device";
    auto o = owners.find(d.MAC);
    // A device whose owner is not among people is treated like one with no owner and goes to
    // house.
    auto i = o != owners.end() ? index.find(o->second) : index.end();
    if (i != index.end()) {
      all[i->second].Devices.push_back(std::move(dev));
    } else {
      out.house.push_back(std::move(dev));
    }
  }
  auto byLabel = [](const hhDevice& a, const hhDevice& b) { return a.Label < b.Label; };
  for (hhPerson& p : all) {
    // A person with no device at home is left out altogether; the others keep the order of people.
    if (p.Devices.empty()) continue;
    std::stable_sort(p.Devices.begin(), p.Devices.end(), byLabel);
    out.people.push_back(std::move(p));
  }
  std::stable_sort(out.house.begin(), out.house.end(), byLabel);
  return out;
}

// Needs a fresh failure as well as a long silence. With now at 1000, last_seen at 880 and failed
// at 950, the silence is 120 seconds and the failure 50 seconds old, so the result is true. A
// failure older than the last sighting does not count, and a peer never seen is not reported.
bool peerNotAnswering(Time now, Time last_seen, Time failed) {
  return !last_seen.IsZero() && now.Sub(last_seen) > 90 * kSecond && !failed.IsZero() && failed.After(last_seen) &&
         now.Sub(failed) < 120 * kSecond;
}

// A read error, text that is no number and a value of zero or less all give the zero time, which
// callers take as "not set".
Time hhTime(Server& s, const Context& ctx, const std::string& key) {
  Result<std::string> v = s.cfg().Store->HouseholdGet(ctx, key);
  const std::optional<int64_t> sec = v.ok() ? conftext::ParseInt(*v) : std::nullopt;
  if (!sec || *sec <= 0) return Time();
  return base::time::Unix(*sec);
}

// Keeps whole seconds only. The write goes on even if the request is cancelled, and a failure is
// both logged here and returned, so callers need not log it again.
Error hhSetTime(Server& s, const Context& ctx, const std::string& key, Time t) {
  const std::string v = t.IsZero() ? "" : itoa(t.Unix());
  Error err = s.cfg().Store->HouseholdSet(base::context::WithoutCancel(ctx), key, v);
  if (!err.ok()) s.cfg().Logger.Printf("household: %s: %v", key, err);
  return err;
}

// Pausing ads makes sense only with the "dns" module on and at least one list enabled; a failed
// read of the lists counts as not available.
bool adsAvailable(Server& s, const Context& ctx) {
  if (s.cfg().Modules == nullptr) return false;
  std::optional<modreg::Module> dns = s.cfg().Modules->Get("dns");
  if (!dns.has_value() || !dns->Enabled) return false;
  Result<std::vector<store::Blocklist>> lists = s.cfg().Store->Blocklists(ctx);
  if (!lists.ok()) return false;
  return std::any_of(lists->begin(), lists->end(), [](const store::Blocklist& b) { return b.Enabled; });
}

// The end itself is no longer part of the pause, the same boundary householdTick uses.
bool adsPaused(Server& s, const Context& ctx) {
  Time until = hhTime(s, ctx, "ads_until");
  return !until.IsZero() && s.now().Before(until);
}

// Stops at the first failed rename and does not undo the earlier ones. With no pause in force, the
// next householdTick finds those files and puts them back. The resolver is not reloaded here.
Error pauseBlocklists(Server& s) {
  const std::string& dir = s.cfg().BlocklistDir;
  for (const std::string& name : filesEnding(dir, ".conf")) {
    const std::string from = base::fs::Join(dir, name);
    if (std::rename(from.c_str(), (from + kPausedSuffix).c_str()) != 0) {
      return base::format::Errorf("rename %s: %s", from, std::strerror(errno));
    }
  }
  return Error();
}

// The result tells whether any file was found aside, not whether each went back, so householdTick
// asks for a reload in either case.
bool resumeBlocklists(Server& s) {
  const std::string& dir = s.cfg().BlocklistDir;
  const std::vector<std::string> paused = filesEnding(dir, std::string(".conf") + kPausedSuffix);
  for (const std::string& name : paused) {
    const std::string from = base::fs::Join(dir, name);
    const std::string live = from.substr(0, from.size() - std::string(kPausedSuffix).size());
    if (exists(live)) {
      // A newer list was written while the pause held the old one back.
      (void)std::remove(from.c_str());
      continue;
    }
    // A file that cannot be renamed keeps its paused name, so a later call finds it and tries
    // again.
    if (std::rename(from.c_str(), live.c_str()) != 0) {
      s.cfg().Logger.Printf("household: could not put %s back: %v", base::fs::Base(live), std::strerror(errno));
    }
  }
  return !paused.empty();
}

// Works in two locked steps with the resolver's reload between them, so adPauseMu_ is not held
// while the reload runs. Because the lock is let go, the second step must read the end time again
// before clearing it.
void Server::householdTick(const Context& ctx) {
  bool swept = false;
  Time until;
  {
    std::lock_guard<std::mutex> lock(adPauseMu_);
    until = hhTime(*this, ctx, "ads_until");
    if (!until.IsZero() && now().Before(until)) return;
    // No ad pause is in force: files left aside by a pause whose end could
    // not be recorded, or by a stop half way, go back too.
    swept = resumeBlocklists(*this);
  }
  // The pause has ended only once the resolver serves the lists again: its
  // end stays recorded (and past) until a reload took, so the next tick, or
  // the first one after a restart, asks again.
  if (swept || !until.IsZero()) {
    // Without a resolver to serve the lists there is nothing to wait for.
    if (cfg_.Broker != nullptr && !reloadResolver(ctx).empty() && adsAvailable(*this, ctx)) return;
  }
  // Files were swept up without a recorded pause, so there is no end to clear and no moment to
  // tell.
  if (until.IsZero()) return;
  {
    std::lock_guard<std::mutex> lock(adPauseMu_);
    // A new pause made while the resolver reloaded is left alone.
    if (hhTime(*this, ctx, "ads_until") != until) return;
    // If the end cannot be cleared, no moment is added; the next tick finds it still recorded and
    // repeats the work, so the feed is not told twice.
    if (!hhSetTime(*this, ctx, "ads_until", Time()).ok()) return;
  }
  store::Moment m;
  m.Source = "core";
  m.Kind = "household";
  m.Level = "good";
  m.Text = "Ads are blocked again";
  m.Link = "household";
  addMoment(ctx, std::move(m));
}

// Gives the labels for atHome, keyed by the MAC as normMAC returns it. Any failure gives an empty
// or shorter map, and atHome then falls back to the stored names.
std::map<std::string, std::string> pulseLabels(Server& s, const Context& ctx) {
  std::map<std::string, std::string> labels;
  json::Value pulse;
  if (!s.moduleGetAs(ctx, "net", "/pulse", "net.access", &pulse).ok() || !pulse.is_object()) return labels;
  const json::Object& o = pulse.as_object();
  if (!o.contains("devices") || !o.at("devices").is_array()) return labels;
  for (const json::Value& d : o.at("devices").as_array()) {
    if (!d.is_object()) continue;
    const json::Object& dev = d.as_object();
    const std::string mac = normMAC(text(dev, "mac"));
    if (mac.empty()) continue;
    std::string kind;
    if (dev.contains("device") && dev.at("device").is_object()) kind = text(dev.at("device").as_object(), "kind");
    // The recognised kind is preferred to the device's name; a device with neither gets no entry.
    if (!kind.empty()) {
      labels[mac] = kind;
    } else if (std::string name = text(dev, "name"); !name.empty()) {
      labels[mac] = name;
    }
  }
  return labels;
}

// One reading of the clock serves the status, the sightings and the ad pause, so they agree with
// each other. Failed store reads become empty lists, so the page still answers with what is left.
void handleHousehold(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  const Time now = s.now();
  std::shared_ptr<const store::User> user = httpx::User(ctx);
  householdObject h;
  h.you = whoName(user.get());
  h.tell = adminName(s, ctx);
  h.status = statusNow(s, ctx, now);
  std::map<std::string, std::string> labels = pulseLabels(s, ctx);
  atHomeResult home = atHome(now, s.cfg().Store->DevicesSeen(ctx).value_or(std::vector<store::DeviceSeen>{}),
                             s.cfg().Store->DeviceOwners(ctx).value_or(std::map<std::string, int64_t>{}), labels,
                             s.cfg().Store->People(ctx).value_or(std::vector<store::Person>{}),
                             user ? user->Username : "");
  h.people = std::move(home.people);
  h.house = std::move(home.house);
  h.ads.available = adsAvailable(s, ctx);
  if (Time until = hhTime(s, ctx, "ads_until"); !until.IsZero() && until.After(now)) {
    h.ads.until = until.Unix();
    // Rounds up to whole minutes: 61 seconds left give (61 + 59) / 60 = 2, and 60 seconds give 119
    // / 60 = 1.
    h.ads.minutes_left = (until.Sub(now) + 59 * kSecond) / base::time::kMinute;
  }
  h.pause = householdPauses(s, ctx);
  h.checked = now.Unix();
  h.checks = householdChecks(ctx, s.healthNow());
  h.wifi = householdWiFi(s, ctx);
  httpx::JSON(w, http::kStatusOK, h);
}

// Needs no grant test of its own, because its route already asks for "sys.access".
void handleChecks(Server& s, http::ResponseWriter& w, http::Request&) {
  httpx::JSON(w, http::kStatusOK, checksAnswer{s.healthNow()});
}

void householdPageRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/checks", s.authed("sys.access", on(s, handleChecks)));
  mux.Handle("GET /api/household", s.authed("core.household.read", on(s, handleHousehold)));
  mux.Handle("POST /api/household/{action}", s.authed("core.household.act", on(s, handleHouseholdAction)));
  mux.Handle("GET /api/device-pause", s.authed("core.device.pause", on(s, handleDevicePauses)));
  mux.Handle("POST /api/device-pause", s.authed("core.device.pause", on(s, handleDevicePause)));
  // Either grant will do for reading the people, so household members can see them without user
  // administration; changing them takes "core.user.write".
  mux.Handle("GET /api/people", s.authedAny({"core.user.read", "core.household.read"}, on(s, handlePeople)));
  mux.Handle("POST /api/people", s.authed("core.user.write", on(s, handleAddPerson)));
  mux.Handle("POST /api/people/{id}", s.authed("core.user.write", on(s, handlePersonAction)));
  mux.Handle("POST /api/device-owner", s.authed("core.user.write", on(s, handleDeviceOwner)));
}

}  // namespace zevra::api
