/*
 * Takes a saved module plan from "apply" through "applying" to "applied", or from "undo" to
 * "undone". Run repeats Pass; a pass loads the plan, gives switchTo the map of wanted or former
 * states, and saves how it ended. switchTo first turns modules off, then on, sending those that
 * lack packages through install; a module that fails is noted in the plan's Problems while the
 * rest go on. A pass cut short by the end of its context leaves the state unfinished in the file,
 * so a later one takes it up again.
 */
#include "internal/broker/backup/switcher.h"

#include <utility>

#include "internal/base/format/format.h"
#include "internal/broker/modgate/views.h"

namespace zevra::broker::backup {

using base::format::Format;
using zevra::backup::ModulePlan;

namespace {

proto::Actor actorNamed(const std::string& user) {
  proto::Actor a;
  a.User = user;
  return a;
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + list[i];
  return out;
}

}  // namespace

std::string problemsOf(const std::map<std::string, std::string>& problems) {
  std::string out;
  for (const auto& [id, why] : problems) out += "; " + id + ": " + why;
  return out;
}

RestoreModules::RestoreModules(modgate::ModuleGate* gate, zevra::backup::RestoreConfig rc, base::log::Logger logger)
    : gate_(gate), rc_(std::move(rc)), log_(std::move(logger)) {}

void RestoreModules::SetInstaller(install::Installer* inst) {
  // install and waitIdle read inst_ under the lock Pass holds, so it cannot change halfway through
  // a pass.
  std::lock_guard lock(mu_);
  inst_ = inst;
}

void RestoreModules::Run(const Context& ctx, base::time::Duration first) {
  if (!base::context::Sleep(ctx, first)) return;
  while (true) {
    // The pass comes before the wait, so a plan left in the file by an earlier run needs no kick.
    Pass(ctx);
    if (!kick_.Wait(ctx)) return;
  }
}

void RestoreModules::Kick() { kick_.Signal(); }

bool RestoreModules::save(ModulePlan& plan) {
  if (base::errors::Error err = zevra::backup::SaveModulePlan(rc_, &plan); !err.ok()) {
    log_.Printf("WARNING: restore: could not record where switching the modules is: %v", err);
    return false;
  }
  return true;
}

void RestoreModules::Pass(const Context& ctx) {
  std::lock_guard lock(mu_);
  while (true) {
    base::errors::Result<std::optional<ModulePlan>> loaded = zevra::backup::LoadModulePlan(rc_);
    if (!loaded.ok()) {
      log_.Printf("WARNING: restore: %v", loaded.error());
      return;
    }
    if (!loaded->has_value()) return;
    ModulePlan plan = std::move(**loaded);
    if (plan.State == "undo") {
      plan.Problems.clear();
      switchTo(ctx, plan, plan.Before, actorNamed("undoing the restore"), {.LAN = "keep", .LanIface = "", .LanAddr = "", .Restore = true});
      // The file still says "undo", so a later pass starts the way back again; modules already
      // back are skipped.
      if (!ctx.Err().ok()) return;
      plan.State = "undone";
      save(plan);
      log_.Printf("restore undone: the modules are as they were before it%s", problemsOf(plan.Problems));
      return;
    }
    if (plan.State != "apply" && plan.State != "applying") return;
    plan.State = "applying";
    // "applying" has to be in the file before the first switch: planChanged takes another state
    // for an undo, so with "apply" still there switchTo would return at once and this loop would
    // go round again.
    if (!save(plan)) return;
    const modgate::SetOptions opts{.LAN = "keep", .LanIface = plan.LanIface, .LanAddr = plan.LanAddr, .Restore = true};
    // An undo made meanwhile: start over, and the plan now says to go back.
    if (switchTo(ctx, plan, plan.Want, actorNamed("the restore"), opts)) continue;
    if (!ctx.Err().ok()) return;
    plan.State = "applied";
    save(plan);
    log_.Printf("restore: the modules are as the backup has them%s", problemsOf(plan.Problems));
    return;
  }
}

bool RestoreModules::planChanged() const {
  base::errors::Result<std::optional<ModulePlan>> now = zevra::backup::LoadModulePlan(rc_);
  // A file that cannot be read, or is gone, counts as unchanged, and the switching goes on.
  return now.ok() && now->has_value() && (*now)->State != "applying";
}

void RestoreModules::problem(ModulePlan& plan, const std::string& id, const std::string& text) {
  plan.Problems[id] = text;
  log_.Printf("restore: %s: %s", id, text);
}

// Returns true only when the plan changed while applying; failures go into plan.Problems and still
// give false.
bool RestoreModules::switchTo(const Context& ctx, ModulePlan& plan, const std::map<std::string, bool>& target,
                              const proto::Actor& actor, const modgate::SetOptions& opts) {
  const bool applying = plan.State == "applying";
  std::vector<std::string> off, on;
  for (const auto& [id, want] : target) {
    const modgate::ModuleInfo* m = gate_ != nullptr ? gate_->info(id) : nullptr;
    if (m == nullptr || !modgate::switchable(*m) || gate_->Enabled(id) == want) continue;
    if (!want) {
      off.push_back(id);
    } else if (!m->ForcedOff) {
      on.push_back(id);
    }
  }
  // Sweeps: a module that another still needs waits for the next sweep,
  // so it goes off after the modules that need it.
  for (size_t sweep = 0; !off.empty() && sweep <= off.size(); ++sweep) {
    std::vector<std::string> later;
    for (const std::string& id : off) {
      if (applying && planChanged()) return true;
      if (!gate_->Enabled(id)) continue;
      modgate::Result r = gate_->setWith(ctx, id, false, actor, opts);
      if (modgate::OK(r)) {
        keep(ctx, id);
        plan.Problems.erase(id);
        continue;
      }
      const std::string why = modgate::ProblemOf(r);
      // The refusal is recognised by the gate's wording alone; if that text changes, a module that
      // another needs is recorded as a problem instead of waiting.
      if (why.find(" is needed by ") != std::string::npos && sweep < off.size()) {
        later.push_back(id);
      } else {
        problem(plan, id, "not switched: " + why);
      }
    }
    off = std::move(later);
  }
  for (const std::string& id : on) {
    if (applying && planChanged()) return true;
    // Asked again, since an earlier switch can have brought this one along: with app and lib both
    // listed, and app needing lib, turning app on turns lib on too.
    if (gate_->Enabled(id)) continue;
    if (std::vector<std::string> missing = missingFor(id); !missing.empty()) {
      // No setWith follows for this module: the install job turns it on itself.
      if (std::string why = install(ctx, id, missing, actor, opts); !why.empty()) problem(plan, id, "not switched: " + why);
      continue;
    }
    modgate::Result r = gate_->setWith(ctx, id, true, actor, opts);
    if (!modgate::OK(r)) {
      problem(plan, id, "not switched: " + modgate::ProblemOf(r));
      continue;
    }
    keep(ctx, id);
    // A switch that succeeded can still carry a remark, which is recorded as a problem though the
    // module is on.
    if (std::string remark = modgate::ProblemOf(r); !remark.empty()) problem(plan, id, "on, but " + remark);
  }
  return false;
}

void RestoreModules::keep(const Context& ctx, const std::string& id) {
  modgate::ModuleHooks h = gate_->hooksOf(id);
  if (!h.KeepSwitch) return;
  // Whatever the switch left waiting for confirmation is kept at once: the
  // administrator confirms the restore as a whole.
  if (base::errors::Error err = h.KeepSwitch(ctx); !err.ok()) {
    log_.Printf("WARNING: restore: %s was switched, and what it waits on could not be kept: %v", id, err);
  }
}

std::vector<std::string> RestoreModules::missingFor(const std::string& id) const {
  std::vector<std::string> out;
  // Turning a module on also turns on what it requires, so the packages those lack count as
  // missing here as well.
  std::vector<std::string> walk = modgate::requiresAll(gate_, id);
  walk.push_back(id);
  for (const std::string& m : walk) {
    for (std::string& p : gate_->Missing(m)) out.push_back(std::move(p));
  }
  return out;
}

// True once no job runs, including when there is none; false only if ctx ends during the sleep.
// inst_ must be set, which install checks first.
bool RestoreModules::waitIdle(const Context& ctx) {
  while (true) {
    std::optional<install::Job> cur = inst_->Current();
    if (!cur || cur->State != "running") return true;
    if (!base::context::Sleep(ctx, Wait)) return false;
  }
}

std::string RestoreModules::install(const Context& ctx, const std::string& id, const std::vector<std::string>& missing,
                                    const proto::Actor& actor, const modgate::SetOptions& opts) {
  if (inst_ == nullptr) return "its packages (" + join(missing) + ") cannot be installed from here";
  // If ctx ends, Pass returns before it saves, so this text reaches the log but not the plan.
  if (!waitIdle(ctx)) return "the zevra stopped";
  install::Started started = inst_->InstallWith(id, "internet", actor, {opts});
  if (!started.job) return started.refusal;
  log_.Printf("restore: installing %s for %s", join(missing), id);
  if (!waitIdle(ctx)) return "the zevra stopped";
  std::optional<install::Job> cur = inst_->Current();
  // Current may by now be another job, so the ids are compared before a failure is taken for this
  // one's.
  if (cur && cur->ID == started.job->ID && cur->State == "failed") {
    return cur->Problem + " (the Modules page has the steps, and Retry)";
  }
  keep(ctx, id);
  return "";
}

std::optional<json::Value> RestoreModules::State() const {
  base::errors::Result<std::optional<ModulePlan>> loaded = zevra::backup::LoadModulePlan(rc_);
  if (!loaded.ok()) return json::Value(json::Object{{"problem", loaded.error().message()}});
  if (!loaded->has_value()) return std::nullopt;
  const ModulePlan& plan = **loaded;
  const bool back = plan.State == "undo" || plan.State == "undone";
  const std::map<std::string, bool>& target = back ? plan.Before : plan.Want;
  const std::map<std::string, bool>& other = back ? plan.Want : plan.Before;
  auto name = [this](const std::string& id) { return gate_ != nullptr ? gate_->nameOf(id) : id; };
  json::Array on, off;
  for (const auto& [id, want] : target) {
    auto it = other.find(id);
    // Listed only where the two sides differ, with an id absent from the other side counted as
    // off: after an undo, app on in Before and absent from Want goes under on.
    if (want == (it != other.end() && it->second)) continue;
    (want ? on : off).emplace_back(name(id));
  }
  json::Object problems;
  for (const auto& [id, why] : plan.Problems) problems[name(id)] = why;
  json::Object out;
  out["state"] = plan.State;
  out["on"] = on.empty() ? json::Value(nullptr) : json::Value(std::move(on));
  out["off"] = off.empty() ? json::Value(nullptr) : json::Value(std::move(off));
  out["problems"] = std::move(problems);
  return json::Value(std::move(out));
}

}  // namespace zevra::broker::backup
