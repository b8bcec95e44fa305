/*
 * Keeps the on or off state of modules, admits work into those that are on, and switches them
 * together with what they require. Enter counts work in flight; switching off first marks a module
 * so that Enter refuses it, waits for the count to reach zero, runs the hooks and then saves the
 * new state. The lock op_ lets one switch or recording run at a time, while mu_ guards the shared
 * maps and the state in memory and is let go before hooks are called. Listeners hear of a change
 * after op_ is released.
 */
#include "internal/broker/modgate/gate.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::modgate {

namespace {

using base::format::Errorf;
using base::format::Format;
namespace json = base::json;

// setWith puts the options and the user's name into the context under these keys, so hooks get
// them through OptionsOf and UserOf without parameters of their own.
const base::context::Key<SetOptions> kOptionsKey("modgate.options");
const base::context::Key<std::string> kUserKey("modgate.user");

// The pause between two looks at the in-flight count in drain.
constexpr base::time::Duration kDrainPoll = 20 * base::time::kMillisecond;


Result declined(std::string problem) {
  Result r;
  r["ok"] = false;
  r["problem"] = json::Value(problem);
  return r;
}

// enabled is the state after the call; changed is false when the module was already in it.
Result done(bool enabled, bool changed) {
  Result r;
  r["ok"] = true;
  r["enabled"] = enabled;
  r["changed"] = changed;
  return r;
}

}  // namespace

// Null when the context does not come from a switch, so a hook that is also run by Rerun must
// expect that.
const SetOptions* OptionsOf(const Context& ctx) { return ctx.Value(kOptionsKey); }

std::string UserOf(const Context& ctx) {
  const std::string* u = ctx.Value(kUserKey);
  return u == nullptr ? std::string() : *u;
}

// A result without "ok", or with one that is not a boolean, counts as failed.
bool OK(const Result& r) {
  auto it = r.find("ok");
  return it != r.end() && it->second.is_bool() && it->second.as_bool();
}

// A successful result can carry a problem too: switchOn adds one when the module went on but its
// Enable hook complained.
std::string ProblemOf(const Result& r) {
  auto it = r.find("problem");
  if (it == r.end() || !it->second.is_string()) return "";
  return std::string(it->second.as_string());
}

json::Object StateObject(const ModuleState& s) {
  json::Object o;
  o["id"] = json::Value(s.id);
  o["name"] = json::Value(s.name);
  o["enabled"] = s.enabled;
  o["why"] = json::Value(s.why);
  o["base"] = s.base;
  o["forced_off"] = s.forced_off;
  json::Array pkgs;
  for (const PackageState& p : s.packages) {
    json::Object po;
    po["name"] = json::Value(p.name);
    po["installed"] = p.installed;
    // Zero stands for a size not known, or not asked for because the package is installed, so the
    // member is left out instead of showing 0.
    if (p.size != 0) po["size"] = p.size;
    pkgs.emplace_back(std::move(po));
  }
  o["packages"] = std::move(pkgs);
  // A module still on its default has no entry, and so no time of change to show.
  if (s.has_entry && !s.changed.IsZero()) o["changed"] = json::Value(s.changed.FormatRFC3339Nano());
  if (!s.by.empty()) o["by"] = json::Value(s.by);
  if (!s.effect.empty()) o["effect"] = json::Value(s.effect);
  if (!s.notice.empty()) o["notice"] = s.notice;
  if (!s.apps.empty()) {
    json::Array apps;
    for (const std::string& a : s.apps) apps.emplace_back(json::Value(a));
    o["apps"] = std::move(apps);
  }
  return o;
}

ModuleGate::ModuleGate(ModulesConfig cfg) : cfg_(std::move(cfg)), log_(cfg_.Logger ? *cfg_.Logger : base::log::Logger()) {
  if (cfg_.DpkgStatus.empty()) cfg_.DpkgStatus = "/var/lib/dpkg/status";
  if (cfg_.AppUnitDir.empty()) cfg_.AppUnitDir = "/etc/systemd/system";
  // The methods below only read this table, which is why they use it without mu_. Of two modules
  // with the same ID the later one wins.
  for (const ModuleInfo& m : cfg_.Modules) known_[m.ID] = m;
  if (!cfg_.StatePath.empty()) {
    if (Error err = base::fs::MkdirAll(base::fs::Dir(cfg_.StatePath), 0750); !err.ok()) {
      log_.Printf("WARNING: module state directory: %v", err);
    }
    // A failed load is only a warning: the gate still starts, with whatever Load handed back.
    auto [f, err] = modstate::Load(cfg_.StatePath);
    if (!err.ok()) log_.Printf("WARNING: the module state could not be read, so every module is treated as enabled: %v", err);
    file_ = std::move(f);
  }
  for (const ModuleInfo& m : cfg_.Modules) {
    // Looks at the module's own setting alone, so a part that is off only because of its group is
    // not logged.
    if (!ownSetting(m)) log_.Printf("module %s is disabled (%s)", m.ID, whyOf(m));
  }
}

base::time::Time ModuleGate::now() const {
  base::time::Clock& c = cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock();
  return c.Now().UTC();
}

// A copy, so the caller can read it while a switch replaces the original.
modstate::File ModuleGate::file() const {
  std::shared_lock lock(mu_);
  return file_;
}

// Reads file_, so the caller must hold mu_, except in the constructor. Neither the group nor a
// switch-off in progress is considered here; enabledRule adds those.
bool ModuleGate::ownSetting(const ModuleInfo& m) const {
  return modstate::Resolve(m.ID, m.Base, m.ForcedOff, m.DefaultOff, file_).first;
}

modstate::Why ModuleGate::whyOf(const ModuleInfo& m) const {
  return modstate::Resolve(m.ID, m.Base, m.ForcedOff, m.DefaultOff, file_).second;
}

bool ModuleGate::enabledLocked(const std::string& id) const { return enabledRule(id, 0); }

// The order decides. An unknown id is on, a module being switched off is off, a part is off when
// its group is, and only then does its own setting count. So a part recorded as on still answers
// off while its group is off.
bool ModuleGate::enabledRule(const std::string& id, size_t depth) const {
  auto it = known_.find(id);
  if (it == known_.end()) return true;
  if (off_.count(id)) return false;
  const ModuleInfo& m = it->second;
  // Groups that name each other in a loop must not recurse without end: a
  // chain longer than the table counts as off.
  if (!m.PartOf.empty() && m.PartOf != id) {
    // With two modules that name each other, the depth runs 0, 1, 2, and the call at 3 answers
    // false, which every call above it passes on.
    if (depth > known_.size() || !enabledRule(m.PartOf, depth + 1)) return false;
  }
  return ownSetting(m);
}

bool ModuleGate::Enabled(std::string_view id) const {
  std::shared_lock lock(mu_);
  return enabledLocked(std::string(id));
}

// The check and the count happen under one exclusive lock. A switch-off therefore either marked
// the module first, and the work is refused, or marks it later and finds the work in the count.
// The caller must run the returned function when its work ends, or drain keeps waiting.
std::pair<bool, std::function<void()>> ModuleGate::Enter(std::string_view view) {
  std::string id(view);
  std::unique_lock lock(mu_);
  if (!enabledLocked(id)) return {false, [] {}};
  // An unknown id has no switch that would wait for it, so nothing is counted.
  if (!known_.count(id)) return {true, [] {}};
  ++inflight_[id];
  // Copies of the release function share this flag, so calling it twice, or from two copies,
  // lowers the count once.
  auto once = std::make_shared<std::once_flag>();
  return {true, [this, id, once] {
            std::call_once(*once, [&] {
              std::unique_lock l(mu_);
              if (--inflight_[id] <= 0) inflight_.erase(id);
            });
          }};
}

// The lock is let go between looks, because the release function needs it to lower the count. An
// idle module succeeds even if the context has already ended, since the count is looked at first.
Error ModuleGate::drain(const Context& ctx, const std::string& id) const {
  for (;;) {
    {
      std::shared_lock lock(mu_);
      auto it = inflight_.find(id);
      if (it == inflight_.end() || it->second <= 0) return Error();
    }
    if (ctx.Done() || ctx.WaitFor(kDrainPoll)) return ctx.Err();
  }
}

void ModuleGate::SetHooks(const std::string& id, ModuleHooks hooks) {
  std::unique_lock lock(mu_);
  hooks_[id] = std::move(hooks);
}

// Returns a copy, so the hooks can be called without mu_ and may call back into the gate.
ModuleHooks ModuleGate::hooksOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = hooks_.find(id);
  return it == hooks_.end() ? ModuleHooks{} : it->second;
}

void ModuleGate::OnChange(std::function<void(const Context&)> listener) {
  std::unique_lock lock(mu_);
  changed_.push_back(std::move(listener));
}

// Works from a copy of the list, so a listener may itself use the gate or add another listener;
// one added now is first called at the next change.
void ModuleGate::tellChanged(const Context& ctx) const {
  std::vector<std::function<void(const Context&)>> listeners;
  {
    std::shared_lock lock(mu_);
    listeners = changed_;
  }
  for (const auto& l : listeners) l(ctx);
}

std::vector<HostService> ModuleGate::PortsOf(const std::string& id) const {
  std::function<std::vector<HostService>()> ports;
  {
    std::shared_lock lock(mu_);
    // A module that is off has no ports, even with its hook set.
    if (!enabledLocked(id)) return {};
    auto it = hooks_.find(id);
    if (it == hooks_.end() || !it->second.Ports) return {};
    ports = it->second.Ports;
  }
  return ports();
}

// Lists modules with a Ports hook whether they are on or off; PortsOf is what leaves out those
// that are off.
std::vector<std::string> ModuleGate::PortModules() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, h] : hooks_) {
    if (h.Ports) ids.push_back(id);
  }
  return ids;  // the map keeps them sorted
}

std::vector<HostQuiet> ModuleGate::QuietAll() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, h] : hooks_) {
      if (h.Quiet) ids.push_back(id);
    }
  }
  std::vector<HostQuiet> out;
  for (const std::string& id : ids) {
    // Checked again one by one, since a module may have gone off or had its hooks replaced after
    // the ids were collected.
    if (!Enabled(id)) continue;
    ModuleHooks h = hooksOf(id);
    if (!h.Quiet) continue;
    std::vector<HostQuiet> q = h.Quiet();
    out.insert(out.end(), q.begin(), q.end());
  }
  return out;
}

void ModuleGate::SetSizeOf(std::function<int64_t(const std::string&)> f) {
  std::unique_lock lock(mu_);
  sizeOf_ = std::move(f);
}

void ModuleGate::SetBusy(std::function<std::string(const std::string&)> f) {
  std::unique_lock lock(mu_);
  busy_ = std::move(f);
}

// An empty answer means not busy, as does having no callback set.
std::string ModuleGate::busyWith(const std::string& id) const {
  std::function<std::string(const std::string&)> busy;
  {
    std::shared_lock lock(mu_);
    busy = busy_;
  }
  return busy ? busy(id) : std::string();
}

// Package status is read before the lock is taken and the callbacks run after it is let go; in
// between, the table is copied in one go so the states agree with each other.
std::vector<ModuleState> ModuleGate::states(const Context& ctx) const {
  auto [installed, dpkg_err] = dpkgInstalled(cfg_.DpkgStatus);
  (void)dpkg_err;  // unreadable: every package counts as not installed
  std::vector<ModuleState> out;
  // Both lists run parallel to out, with an empty function where a module has no hook, so the
  // index i fits all three.
  std::vector<std::function<std::string(const Context&)>> effects;
  std::vector<std::function<json::Object()>> notices;
  std::function<int64_t(const std::string&)> size_of;
  {
    std::shared_lock lock(mu_);
    size_of = sizeOf_;
    for (const auto& [id, m] : known_) {
      ModuleState s;
      s.id = id;
      s.name = m.Name;
      s.enabled = enabledLocked(id);
      s.why = whyOf(m);
      s.base = m.Base;
      s.forced_off = m.ForcedOff;
      for (const std::string& p : m.Packages) s.packages.push_back(PackageState{p, installed.count(p) != 0, 0});
      if (auto e = file_.Modules.find(id); e != file_.Modules.end()) {
        s.has_entry = true;
        s.changed = e->second.Changed;
        s.by = e->second.By;
      }
      auto h = hooks_.find(id);
      // An effect is asked for only while the module is on; a notice is shown in either state.
      effects.push_back(h != hooks_.end() && s.enabled ? h->second.Effect : nullptr);
      notices.push_back(h != hooks_.end() ? h->second.Notice : nullptr);
      out.push_back(std::move(s));
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].id == "apps" && cfg_.InstalledApps) out[i].apps = cfg_.InstalledApps();
    if (size_of) {
      for (PackageState& p : out[i].packages) {
        if (!p.installed) p.size = size_of(p.name);
      }
    }
    if (effects[i]) out[i].effect = effects[i](ctx);
    if (notices[i]) out[i].notice = notices[i]();
  }
  return out;
}

std::vector<std::string> ModuleGate::partsOf(const std::string& group) const {
  std::vector<std::string> ids;
  for (const auto& [id, m] : known_) {
    // Direct parts only. A module that names itself as its group is not its own part, in line with
    // enabledRule.
    if (m.PartOf == group && id != group) ids.push_back(id);
  }
  return ids;
}

// Points into the table and needs no lock, but must not be used after the gate is gone.
const ModuleInfo* ModuleGate::info(const std::string& id) const {
  auto it = known_.find(id);
  return it == known_.end() ? nullptr : &it->second;
}

std::vector<std::string> ModuleGate::installedApps() const {
  return cfg_.InstalledApps ? cfg_.InstalledApps() : std::vector<std::string>{};
}

// An app is installed if its unit file can be read and ReadUnit accepts it. A directory set in the
// environment wins over the configured one.
std::pair<bool, apps::Installed> ModuleGate::AppInstalled(const apps::App& app) const {
  const char* test_dir = std::getenv("ZEVRA_TEST_APPS_UNIT_DIR");
  const std::string dir = test_dir != nullptr && *test_dir != 0 ? std::string(test_dir) : cfg_.AppUnitDir;
  base::errors::Result<std::string> text = base::fs::ReadFile(base::fs::Join(dir, app.Unit()));
  if (!text.ok()) return {false, apps::Installed{}};
  auto [in, ok] = apps::ReadUnit(*text);
  return {ok, ok ? std::move(in) : apps::Installed{}};
}

std::string ModuleGate::nameOf(const std::string& id) const {
  auto it = known_.find(id);
  if (it == known_.end() || it->second.Name.empty()) return id;
  return it->second.Name;
}

// Follows Requires from one module to see whether it leads back to target. A chain longer than the
// table must contain a loop and counts as reaching it, which makes switchOn refuse instead of
// recursing without end.
bool requiresReaches(const std::map<std::string, ModuleInfo>& known, const std::string& from,
                     const std::string& target, size_t depth) {
  if (depth > known.size()) return true;
  auto it = known.find(from);
  if (it == known.end()) return false;
  for (const std::string& r : it->second.Requires) {
    if (r == target || requiresReaches(known, r, target, depth + 1)) return true;
  }
  return false;
}

Result ModuleGate::setWith(const Context& ctx, const std::string& id, bool on, const proto::Actor& actor,
                           const SetOptions& opts) {
  Context sctx = base::context::WithValue(base::context::WithValue(ctx, kOptionsKey, opts), kUserKey, actor.User);
  bool tell = false;
  Result r = [&] {
    // Held for the whole switch, including required modules switched along the way; setLocked
    // relies on it and does not take it again.
    std::lock_guard op(op_);
    auto it = known_.find(id);
    if (it == known_.end()) return declined(Format("there is no module named %s on this device", id));
    // A part has no switch of its own: its group's switch records it too.
    if (!it->second.PartOf.empty()) {
      std::string g = nameOf(it->second.PartOf);
      return declined(Format("%s is part of %s; switch %s on or off instead", nameOf(id), g, g));
    }
    Result out = setLocked(sctx, id, on, actor);
    // Taken and reset even if the switch was declined. A required module may already have gone on
    // before the refusal, and the listeners need to hear of that.
    tell = std::exchange(tell_, false);
    return out;
  }();
  // The listeners run once the switch's lock is let go, still in this
  // task: they re-render the firewall through its commit manager, whose
  // undo of a pending change may in turn record a module here.
  if (tell) tellChanged(sctx);
  return r;
}

// The caller holds op_. switchOn and switchOff call back in here for required modules, so the
// refusals and checks below apply to those as well.
Result ModuleGate::setLocked(const Context& ctx, const std::string& id, bool on, const proto::Actor& actor) {
  const ModuleInfo& m = known_.at(id);
  const std::string n = nameOf(id);
  if (!on && m.Base) return declined(Format("%s is part of the base system and cannot be disabled", n));
  if (on && m.ForcedOff) {
    return declined(Format(
        "%s is turned off by modules_disabled in zevra.conf, which wins over this page; it can be enabled here "
        "once it is removed from that line",
        n));
  }
  // Nothing is recorded and no hook runs when the state already fits, so repeating a request is
  // harmless to the recorded time and user.
  if (Enabled(id) == on) return done(on, false);
  // The module comes first, then its parts, and all are recorded in a single save.
  std::vector<std::string> ids{id};
  for (const std::string& p : partsOf(id)) ids.push_back(p);
  ModuleHooks h = hooksOf(id);
  return on ? switchOn(ctx, m, ids, h, actor) : switchOff(ctx, m, ids, h, actor);
}

Result ModuleGate::switchOn(const Context& ctx, const ModuleInfo& m, const std::vector<std::string>& ids,
                            const ModuleHooks& h, const proto::Actor& actor) {
  const std::string n = nameOf(m.ID);
  auto [installed, dpkg_err] = dpkgInstalled(cfg_.DpkgStatus);
  // Unreadable package status matters only to a module that has packages; one without any can
  // still go on.
  if (!dpkg_err.ok() && !m.Packages.empty()) {
    return declined(Format("could not tell whether %s is installed: %v", conftext::Join(m.Packages, ", "), dpkg_err));
  }
  std::vector<std::string> missing;
  for (const std::string& p : m.Packages) {
    if (!installed.count(p)) missing.push_back(p);
  }
  if (!missing.empty()) {
    return declined(Format("%s needs %s, which %s not installed on this device", n, conftext::Join(missing, ", "),
                           missing.size() == 1 ? "is" : "are"));
  }
  for (const std::string& r : m.Requires) {
    auto rk = known_.find(r);
    if (rk == known_.end() || Enabled(r)) continue;
    // A required part cannot be switched alone, and a requirement that leads back to this module
    // would never finish. If a requires b and b requires a, switching a on stops here.
    if (!rk->second.PartOf.empty() || requiresReaches(known_, r, m.ID, 0)) {
      return declined(Format("%s needs %s, which cannot be switched on from here", n, nameOf(r)));
    }
    Result rr = setLocked(ctx, r, true, actor);
    if (!OK(rr)) {
      return declined(Format("%s needs %s, which could not be enabled: %s", n, nameOf(r), ProblemOf(rr)));
    }
  }
  // Runs before anything is recorded and can still refuse. If the save then fails, UndoEnableFirst
  // gets the chance to take its work back.
  if (h.EnableFirst) {
    if (Error err = h.EnableFirst(ctx, actor); !err.ok()) return declined(err.message());
  }
  if (Error err = record(ids, true, actor.User); !err.ok()) {
    if (h.UndoEnableFirst) h.UndoEnableFirst(ctx);
    return declined(Format("could not record the change: %v", err));
  }
  log_.Printf("module %s enabled by %s", m.ID, actor.User);
  Result r = done(true, true);
  // By now the module is recorded as on, so a complaint from Enable does not turn it off again; it
  // travels as a problem in a successful result.
  if (h.Enable) {
    if (std::string s = h.Enable(ctx); !s.empty()) {
      log_.Printf("module %s: enabled, but %s", m.ID, s);
      r["problem"] = json::Value(s);
    }
  }
  tell_ = true;
  return r;
}

Result ModuleGate::switchOff(const Context& ctx, const ModuleInfo& m, const std::vector<std::string>& ids,
                             const ModuleHooks& h, const proto::Actor& actor) {
  const std::string n = nameOf(m.ID);
  // Only modules that are on and name this one directly hold it back; those that are off do not
  // count.
  std::vector<std::string> needers;
  for (const auto& [kid, k] : known_) {
    if (std::find(k.Requires.begin(), k.Requires.end(), m.ID) != k.Requires.end() && Enabled(kid)) {
      needers.push_back(nameOf(kid));
    }
  }
  if (!needers.empty()) {
    std::sort(needers.begin(), needers.end());
    std::string names = conftext::Join(needers, " and ");
    return declined(Format("%s is needed by %s; switch %s off first", n, names, names));
  }
  {
    std::unique_lock lock(mu_);
    // From here Enter refuses new work and Enabled answers false, though the saved state still
    // says on. Without the marks, new work could keep the drain below from ever finishing.
    for (const std::string& id : ids) off_.insert(id);
  }
  // The marks go on every way out, as the very last action.
  struct unmark {
    ModuleGate* g;
    const std::vector<std::string>& ids;
    ~unmark() {
      std::unique_lock lock(g->mu_);
      for (const std::string& id : ids) g->off_.erase(id);
    }
  } unmarker{this, ids};
  // A refusal here or further down lifts the marks on return, so the module answers as on again.
  for (const std::string& id : ids) {
    if (!drain(ctx, id).ok()) return declined(Format("%s is busy with another change; try again when it finishes", n));
  }
  // Asked only after the drain, so no admitted work is changing things while the hook looks.
  if (h.CheckDisable) {
    if (std::string s = h.CheckDisable(ctx, actor); !s.empty()) return declined(s);
  }
  if (h.Disable) {
    if (Error err = h.Disable(ctx); !err.ok()) {
      return declined(Format("%s was left enabled, because stopping it failed: %v", n, err));
    }
  }
  if (Error err = record(ids, false, actor.User); !err.ok()) {
    // Disable has already run while the saved state still says on, so Enable is called to bring
    // the two back together.
    if (h.Enable) (void)h.Enable(ctx);
    return declined(Format("could not record the change, so %s was put back: %v", n, err));
  }
  log_.Printf("module %s disabled by %s", m.ID, actor.User);
  // Hidden modules were switched on for others and go off with them. This module no longer counts
  // as a needer, but another one that is on makes switchOff decline, and the hidden module stays
  // on; that is only logged.
  for (const std::string& r : m.Requires) {
    auto rk = known_.find(r);
    if (rk == known_.end() || !rk->second.Hidden || !Enabled(r)) continue;
    Result rr = setLocked(ctx, r, false, actor);
    if (!OK(rr)) log_.Printf("module %s: left on after %s went off: %v", r, m.ID, ProblemOf(rr));
  }
  tell_ = true;
  return done(false, true);
}

// Takes mu_ exclusively, so a caller must have let go of it first.
Error ModuleGate::record(const std::vector<std::string>& ids, bool on, const std::string& by) {
  std::unique_lock lock(mu_);
  return recordLocked(ids, on, by);
}

// The change is made in a copy and saved before it replaces file_, so after a failed save the
// state in memory still matches the old one. All ids of one call get the same time.
Error ModuleGate::recordLocked(const std::vector<std::string>& ids, bool on, const std::string& by) {
  modstate::File next;
  next.Modules = file_.Modules;
  const base::time::Time at = now();
  for (const std::string& id : ids) next.Modules[id] = modstate::Entry{on, at, by};
  // Never into a directory of another account's the start refused.
  if (std::string why = server::StateDirRefused(base::fs::Dir(cfg_.StatePath)); !why.empty()) {
    return Error::New(why);
  }
  ZEVRA_RETURN_IF_ERROR(modstate::Save(cfg_.StatePath, next));
  file_ = std::move(next);
  return Error();
}

void ModuleGate::SeedOnce(const std::vector<std::string>& ids, bool on, const std::string& by) {
  if (ids.empty()) return;
  std::lock_guard op(op_);
  std::vector<std::string> fresh;
  {
    std::shared_lock lock(mu_);
    // The first id stands for the whole set: once it has an entry, nothing is seeded. Otherwise
    // each known id without an entry is recorded, so with a new and b already recorded only a is
    // written. No hooks run.
    if (file_.Modules.count(ids.front())) return;
    for (const std::string& id : ids) {
      if (known_.count(id) && !file_.Modules.count(id)) fresh.push_back(id);
    }
  }
  if (fresh.empty()) return;
  if (Error err = record(fresh, on, by); !err.ok()) {
    log_.Printf("WARNING: could not record the modules' first state: %v", err);
    return;
  }
  log_.Printf("modules %s recorded as %s (%s)", conftext::Join(fresh, ", "), on ? "enabled" : "disabled", by);
}

// Brings the recorded setting of each part in line with its group's state. Without this, a part
// recorded differently would show its own setting wherever the group is not considered.
void ModuleGate::AlignParts(const std::string& by) {
  std::lock_guard op(op_);
  for (const auto& [id, p] : known_) {
    if (p.PartOf.empty()) continue;
    bool group_on = false;
    bool own = false;
    {
      std::shared_lock lock(mu_);
      group_on = enabledLocked(p.PartOf);
      // The own setting is compared, not Enabled, which would already answer off for any part of a
      // group that is off and hide the difference.
      own = ownSetting(p);
    }
    if (group_on == own) continue;
    if (Error err = record({id}, group_on, by); !err.ok()) {
      log_.Printf("WARNING: could not record %s as its group is: %v", id, err);
      continue;
    }
    log_.Printf("module %s recorded %s, as %s is", id, group_on ? "on" : "off", nameOf(p.PartOf));
  }
}

// Only records the state: no hooks run and no listeners are told. Parts follow in both directions,
// while direct requirements are added only for on, because others may still need them when this
// goes off.
void ModuleGate::Restore(const std::string& id, bool on, const std::string& by) {
  std::lock_guard op(op_);
  std::vector<std::string> ids{id};
  for (const std::string& p : partsOf(id)) ids.push_back(p);
  if (on) {
    if (auto it = known_.find(id); it != known_.end()) ids.insert(ids.end(), it->second.Requires.begin(), it->second.Requires.end());
  }
  if (Error err = record(ids, on, by); !err.ok()) log_.Printf("WARNING: could not record %s as %s: %v", id, on ? "on" : "off", err);
}

// Restore waits for op_, which a running switch holds. Handing it to a task of its own lets code
// called from within that switch ask for it without waiting on itself.
void ModuleGate::RestoreLater(const std::string& id, bool on, const std::string& by) {
  later_.Go([this, id, on, by] { Restore(id, on, by); });
}

// Runs the Enable hook again without a new record or a word to the listeners. A module that is off
// gives an empty answer, the same as a hook with no complaint.
std::string ModuleGate::Rerun(const Context& ctx, const std::string& id) const {
  if (!Enabled(id)) return "";
  ModuleHooks h = hooksOf(id);
  return h.Enable ? h.Enable(ctx) : std::string();
}

std::vector<std::string> ModuleGate::Missing(const std::string& id) const {
  auto it = known_.find(id);
  if (it == known_.end()) return {};
  auto [installed, err] = dpkgInstalled(cfg_.DpkgStatus);
  // Unreadable package status gives an empty list here, so callers do not set out to install
  // everything; states, by contrast, shows all packages as not installed.
  if (!err.ok()) return {};
  std::vector<std::string> out;
  for (const std::string& p : it->second.Packages) {
    if (!installed.count(p)) out.push_back(p);
  }
  return out;
}

// Without a gate nothing is switched off: this and the functions below then answer on, or with an
// empty result.
bool Enabled(const ModuleGate* g, std::string_view id) { return g == nullptr || g->Enabled(id); }

std::pair<bool, std::function<void()>> Enter(ModuleGate* g, std::string_view id) {
  if (g == nullptr) return {true, [] {}};
  return g->Enter(id);
}

std::vector<HostService> PortsOf(const ModuleGate* g, const std::string& id) {
  return g == nullptr ? std::vector<HostService>{} : g->PortsOf(id);
}

std::vector<std::string> PortModules(const ModuleGate* g) {
  return g == nullptr ? std::vector<std::string>{} : g->PortModules();
}

std::vector<HostQuiet> QuietAll(const ModuleGate* g) {
  return g == nullptr ? std::vector<HostQuiet>{} : g->QuietAll();
}

std::string Rerun(const ModuleGate* g, const Context& ctx, const std::string& id) {
  return g == nullptr ? std::string() : g->Rerun(ctx, id);
}

std::vector<std::string> Missing(const ModuleGate* g, const std::string& id) {
  return g == nullptr ? std::vector<std::string>{} : g->Missing(id);
}

// Without a gate the returned function is itself empty, so the caller must test it before calling.
// Otherwise it keeps the bare pointer, and the gate must outlive it.
std::function<server::Admission(std::string_view)> EnterSeam(ModuleGate* g) {
  if (g == nullptr) return nullptr;
  return [g](std::string_view module) {
    auto [ok, release] = g->Enter(module);
    return server::Admission{ok, std::move(release)};
  };
}

}  // namespace zevra::broker::modgate
