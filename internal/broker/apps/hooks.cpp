// The module gate's hooks for "apps", the unit follow-up and the building
// of the module.
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/apps/addons.h"

namespace zevra::broker::apps {

using base::format::Errorf;
using base::format::Format;

Error registerJobVerbs(server::Registry& reg, const std::shared_ptr<appsModule>& m,
                       const std::vector<server::UnveilPath>& needs);
Error registerMove(server::Registry& reg, const std::shared_ptr<appsModule>& m,
                   const std::vector<server::UnveilPath>& needs);
// A job body of one step: the install daemon's "setup" of the app.
install::Body setupBody(install::Installer* in, const std::string& id, const std::map<std::string, std::string>& folders,
                        bool keep, base::time::Duration limit);

namespace {
// One budget for the whole of effect(): every add-on asked shares these two seconds, so a slow one
// leaves less for those after it.
constexpr base::time::Duration kEffectLimit = 2 * base::time::kSecond;
constexpr base::time::Duration kFollowLimit = 10 * base::time::kMinute;

// An empty out marks the first item, so {"a", "b"} with "; " gives "a; b" and an empty list gives
// "".
std::string joinWith(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}
}  // namespace

// Builds the sentence on what turning the module off would stop; "" means no installed app is on.
// With only Jellyfin on and one film playing it reads "Jellyfin stops; its settings and your
// folders are kept, and something playing on Jellyfin stops with it".
std::string appsModule::effect(const Context& ctx) {
  base::context::Scoped limited(base::context::WithTimeout(ctx, kEffectLimit));
  std::vector<std::string> names, clauses;
  for (const App& a : installedApps()) {
    if (!isOn(a.ID)) continue;
    names.push_back(a.Name);
    if (std::shared_ptr<appAddon> addon = addonOf(a)) {
      if (std::string c = addon->effect(limited); !c.empty()) clauses.push_back(c);
    }
  }
  if (names.empty()) return "";
  std::string out = names.size() == 1 ? names[0] + " stops; its settings and your folders are kept"
                                      : joinAnd(names) + " stop; their settings and your folders are kept";
  if (!clauses.empty()) out += ", and " + joinWith(clauses, "; ");
  return out;
}

// Goes through every installed app, on or not, and ends at the first failure, so apps later in the
// list are then left as they were. The on/off record is not touched here, and enable() reads it to
// know which apps to bring back.
Error appsModule::disable(const Context& ctx) {
  for (const App& a : installedApps()) ZEVRA_RETURN_IF_ERROR(systemctl(ctx, {"disable", "--now", a.Unit()}));
  return Error();
}

// Unlike disable(), one app's failure does not hold back the others: the messages are gathered and
// joined, and "" means every app that is on was started.
std::string appsModule::enable(const Context& ctx) {
  std::vector<std::string> failures;
  for (const App& a : installedApps()) {
    if (!isOn(a.ID)) continue;
    if (Error err = systemctl(ctx, {"enable", "--now", a.Unit()}); !err.ok()) failures.push_back(err.message());
  }
  return joinWith(failures, "; ");
}

std::string appsModule::canRemove() const {
  std::vector<std::string> names;
  for (const App& a : installedApps()) names.push_back(a.Name);
  if (names.empty()) return "";
  return joinAnd(names) + " is installed; remove it on the Self-hosted page first";
}

// Even with an error the first half of the pair lists what was already removed, so the caller can
// report a purge that ended halfway.
std::pair<std::string, Error> appsModule::purge(const Context& ctx) {
  std::vector<std::string> said;
  for (const char* name : {"jellyfin", "syncthing"}) {
    auto it = addons_.find(name);
    if (it == addons_.end()) continue;
    auto [phrase, err] = it->second->purge(ctx);
    if (!phrase.empty()) said.push_back(phrase);
    if (!err.ok()) return {joinWith(said, "; "), err};
  }
  const std::string state = base::fs::Join(cfg_.StateDir, "state.json");
  // A state file that does not exist counts as removed, so a purge can be run again after an
  // earlier one failed partway.
  if (::unlink(state.c_str()) != 0 && errno != ENOENT) {
    return {joinWith(said, "; "), base::fs::PathError("remove", state, errno)};
  }
  said.push_back("which apps were on");
  return {joinWith(said, "; "), Error()};
}

std::vector<modgate::HostService> appsModule::ports() {
  std::vector<modgate::HostService> out;
  for (const App& a : installedApps()) {
    if (!isOn(a.ID)) continue;
    if (a.FirstRun) {
      // Its page opens to the network only once the first account is made.
      std::shared_ptr<appAddon> addon = addonOf(a);
      // A first-run app without an add-on counts as not ready and its ports are left out. For
      // Jellyfin, ready() reads the saved SetUp flag, which markSetUp() changes before it tells
      // the gate.
      if (!addon || !addon->ready()) continue;
    }
    for (const zevra::apps::Port& p : a.Ports) {
      out.push_back({a.Name + " " + p.Name, p.Proto, std::to_string(p.Port), p.Scope, "apps"});
    }
  }
  return out;
}

// Covers installed apps whether they are on or not. An account that cannot be looked up drops only
// its own app from the list, with a log line.
std::vector<modgate::HostQuiet> appsModule::quiet() const {
  std::vector<modgate::HostQuiet> out;
  for (const App& a : installedApps()) {
    if (!a.NoMulticast) continue;
    Result<std::string> uid = cfg_.LookupUID(a.User());
    if (!uid.ok()) {
      log_.Printf("apps: %s's account %s could not be found, so the firewall cannot keep it off the network's "
                  "multicast: %v",
                  a.Name, a.User(), uid.error());
      continue;
    }
    out.push_back({"apps", a.Name, *uid});
  }
  return out;
}

// Compares each app's install record with what this broker would write now. An app gets at most
// one entry: the first difference found, in the order chip, health check, name-server wait, gives
// the job its title and step.
std::vector<behindApp> appsModule::unitsBehind() const {
  std::optional<zevra::apps::GPUDevice> gpu = cfg_.FindGPU();
  const std::string node = gpu ? gpu->Path : "";
  std::vector<behindApp> out;
  for (const App& a : zevra::apps::All()) {
    auto [is, in] = installed(a);
    // An app due an update is left to the update.
    if (!is || in.Ref != a.Ref()) continue;
    // An empty node means no chip was found, so an app recorded without one matches it. A record
    // of "" against a node of "/dev/dri/renderD128" differs and gives the "gpu" step.
    if (a.GPU && in.GPU != node) {
      out.push_back({a, "Giving " + a.Name + " the graphics chip", "gpu"});
    } else if (!in.NoImageHealth) {
      out.push_back({a, "Running " + a.Name + " without its image's own health check", "unit"});
    } else if (!in.DNSWait) {
      out.push_back({a, "Having " + a.Name + " wait for the network's name servers at its start", "unit"});
    }
  }
  return out;
}

void appsModule::followUnits(const Context& ctx) {
  install::Installer* in = cfg_.Installer;
  if (in == nullptr) return;
  for (const behindApp& b : unitsBehind()) {
    if (ctx.Done()) return;
    install::Job desc;
    desc.Module = "apps";
    desc.App = b.app.ID;
    desc.Name = b.app.Name;
    desc.Action = b.action;
    desc.By = "the zevra";
    install::Started s = in->startJobOf(desc, {b.step}, setupBody(in, b.app.ID, {}, true, kFollowLimit));
    // No job means the installer refused it. The app is passed over for this run, and the loop
    // goes on to the next one.
    if (!s.job) {
      log_.Printf("apps: %s's unit waits for the next start: %s", b.app.Name, s.refusal);
      continue;
    }
    // One job at a time: the next starts only once this one has ended.
    const std::string job_id = s.job->ID;
    while (!ctx.Done()) {
      std::optional<install::Job> now = in->Current();
      // The wait ends when no job is current, when another job has taken its place, or when this
      // one's state is no longer "running".
      if (!now || now->ID != job_id || now->State != "running") break;
      ctx.WaitFor(cfg_.JobPoll);
    }
    // The wait may have been cut short by the broker's end, with the job still running, so nothing
    // is logged about it.
    if (ctx.Done()) return;
    log_.Printf("apps: %s's unit is as this zevra writes it now", b.app.Name);
  }
}

Error RegisterAppsVerbs(server::Registry& reg, const AppsConfig& given) {
  AppsConfig cfg = given;
  cfg.defaults();
  const base::log::Logger log = cfg.Logger ? *cfg.Logger : base::log::Logger();
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{cfg.StateDir, 0700}, {cfg.MediaStateDir, 0700},
                                  {cfg.DataRoot, 0755}}) {
    // A folder that cannot be made is only logged; registration goes on, and the verbs and hooks
    // are still there.
    if (Error err = base::fs::MkdirAll(dir, mode); !err.ok()) log.Printf("WARNING: apps: %v", err);
  }
  // The hooks and later tasks below each capture a copy of this pointer, which keeps the module
  // alive after this function returns.
  auto m = std::make_shared<appsModule>(cfg);
  if (cfg.Installer != nullptr && cfg.Later) {
    const base::time::Duration after = cfg.GPUAfter;
    cfg.Later([m, after](const Context& ctx) {
      // The wait also ends when the broker stops, hence the check of Done() before any job is
      // started.
      ctx.WaitFor(after);
      if (!ctx.Done()) m->followUnits(ctx);
    });
  }
  // A DNSEvery of zero or less turns the name-server follower off.
  if (cfg.DNSEvery > base::time::Duration() && cfg.Later) {
    cfg.Later([m](const Context& ctx) { m->runFollowDNS(ctx); });
  }
  if (cfg.onModule) cfg.onModule(*m);
  Addons addons = cfg.MakeAddons ? cfg.MakeAddons(*m) : makeAddons(*m);
  // The module gets its add-ons before the hooks are set, because effect(), ports() and purge()
  // look them up.
  m->setAddons(addons);

  const std::vector<server::UnveilPath> needs = {
      {cfg.StateDir, "rwc"}, {cfg.MediaStateDir, "rwc"}, {cfg.DataRoot, "r"}, {"/srv", "r"}};

  if (cfg.Gate != nullptr) {
    modgate::ModuleHooks h;
    h.Effect = [m](const Context& ctx) { return m->effect(ctx); };
    h.Disable = [m](const Context& ctx) { return m->disable(ctx); };
    h.Ports = [m] { return m->ports(); };
    h.Quiet = [m] { return m->quiet(); };
    h.CanRemove = [m] { return m->canRemove(); };
    h.Enable = [m](const Context& ctx) { return m->enable(ctx); };
    h.Purge = [m](const Context& ctx) { return m->purge(ctx); };
    cfg.Gate->SetHooks("apps", std::move(h));
    cfg.Gate->SetInstalledApps([m] {
      std::vector<std::string> ids;
      for (const App& a : m->installedApps()) ids.push_back(a.ID);
      return ids;
    });
  }
  ZEVRA_RETURN_IF_ERROR(registerJobVerbs(reg, m, needs));
  ZEVRA_RETURN_IF_ERROR(registerMove(reg, m, needs));
  for (const char* name : {"jellyfin", "syncthing", "plex"}) {
    auto it = addons.find(name);
    if (it == addons.end()) continue;
    // Only add-ons that also implement verbRegistrar bring verbs of their own; the cast gives null
    // for the others and they are passed over.
    if (auto* r = dynamic_cast<verbRegistrar*>(it->second.get())) ZEVRA_RETURN_IF_ERROR(r->registerVerbs(reg, needs));
  }
  return Error();
}

}  // namespace zevra::broker::apps
