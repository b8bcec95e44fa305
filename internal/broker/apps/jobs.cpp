// The apps module's verbs: the catalogue, the four jobs and start/stop.
#include <memory>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/broker/apps/apps.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::apps {

using base::format::Errorf;
using base::format::Format;
using install::jobResult;
using server::VerbResult;

namespace {

// This budget covers a whole job, not one step. In apps.install the setup, the unit's start and
// the add-on's step share one deadline, so a setup that takes 40 minutes leaves 5 for the rest.
// apps.update runs under it too.
constexpr base::time::Duration kInstallLimit = 45 * base::time::kMinute;
// apps.folders borrows this limit as well, through setupBody.
constexpr base::time::Duration kRemoveLimit = 15 * base::time::kMinute;

using Folders = std::map<std::string, std::string>;

// The checks every app verb's arguments pass first.
Error checkArgs(const std::string& id, const Folders& folders) {
  // The handlers and Detail functions below dereference Get(a.id) without testing it, so an
  // unknown id has to be turned away here before they run.
  std::optional<App> app = zevra::apps::Get(id);
  if (!app) return proto::Errorf(proto::kEBADARGS, "there is no app called %q", id);
  // Paths are judged one at a time here, and an empty map passes. Whether the complete set suits
  // the app is asked later with CheckFolders, once the request has been merged over the defaults.
  for (const auto& [folder, path] : folders) {
    if (!app->HasFolder(folder)) return proto::Errorf(proto::kEBADARGS, "%s has no folder %q", app->Name, folder);
    if (Error err = zevra::apps::CheckLibrary(path); !err.ok()) {
      return proto::Errorf(proto::kEBADARGS, "%s", err.message());
    }
  }
  return Error();
}

// The account is optional at this level. Whether an app needs one is for its add-on's installStep
// to say, which receives it as given, absent or not.
struct installArgs {
  std::string id;
  Folders folders;
  std::optional<appAccount> account;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("folders", folders);
    f("account", account);
  }
  Error Problem() const {
    ZEVRA_RETURN_IF_ERROR(checkArgs(id, folders));
    if (account) {
      // check() answers with a reason, and an empty string means the account is acceptable.
      if (std::string why = account->check(); !why.empty()) return proto::Errorf(proto::kEBADARGS, "%s", why);
    }
    return Error();
  }
};

// One shape serves remove, update, folders, start and stop. Only apps.remove reads purge and
// confirm, and only apps.folders uses the folders, yet Problem() checks the folders for all five:
// apps.start with an unknown folder id is refused although it would have ignored it.
struct idArgs {
  std::string id;
  bool purge = false;
  std::string confirm;
  Folders folders;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("purge", purge);
    f("confirm", confirm);
    f("folders", folders);
  }
  Error Problem() const { return checkArgs(id, folders); }
};

// The install daemon's "setup" or "remove" as one step of a job: the
// daemon's lines become the step's detail, its answer the outcome.
std::string daemonStep(install::runner& r, size_t index, const Context& ctx, install::Installer* in,
                       const installer::AppRequest& req) {
  // An empty return means success and anything else is the failure text. The step is already
  // marked when this returns, so a caller has only to clean up and pass the text on.
  r.step(index, "running");
  auto [out, err] = in->ops().App(ctx, req, r.progressOf(index));
  if (!err.ok()) {
    r.step(index, "failed", err.message());
    return err.message();
  }
  r.step(index, "done", out);
  return "";
}

}  // namespace

// Builds the body of a job with exactly one step, index 0, so the caller's step list must have one
// entry. The captures are copies because the body can run after the caller's arguments are gone,
// such as the temporary empty map apps.update passes. The installer is held as a bare pointer and
// has to outlive the job.
install::Body setupBody(install::Installer* in, const std::string& id, const Folders& folders, bool keep,
                        base::time::Duration limit) {
  return [in, id, folders, keep, limit](install::runner& r) -> std::string {
    base::context::Scoped limited(base::context::WithTimeout(r.ctx(), limit));
    installer::AppRequest req;
    req.Op = "setup";
    req.App = id;
    req.Folders = folders;
    req.Keep = keep;
    return daemonStep(r, 0, limited, in, req);
  };
}

namespace {

void tell(const AppsConfig& cfg, const Context& ctx) {
  // Without a gate there is nobody to tell, and that is not an error. installed() makes the same
  // allowance.
  if (cfg.Gate != nullptr) cfg.Gate->tellChanged(ctx);
}

// The folders a recipe starts from: its defaults, with the machine's
// preferred paths over them.
Folders startingFolders(const AppsConfig& cfg, const App& app) {
  // An empty preference counts as none. With a default of /srv/media, a preference of /tank/media
  // gives /tank/media, and a preference of "" gives /srv/media. entry() works out the catalogue's
  // "defaults" by the same rule, so a change here belongs there too, or the folders shown will
  // differ from those installed.
  Folders out;
  for (const zevra::apps::Folder& f : app.Folders) {
    auto pref = cfg.Folders.find(f.ID);
    out[f.ID] = pref != cfg.Folders.end() && !pref->second.empty() ? pref->second : f.Default;
  }
  return out;
}

const char* kNoInstaller = "the installer is not available";

}  // namespace

// The first Add that fails ends the registration, and the verbs after it are not added. The
// handlers capture the shared pointer, so the module stays alive for as long as a handler or a job
// body made from it does.
Error registerJobVerbs(server::Registry& reg, const std::shared_ptr<appsModule>& m,
                       const std::vector<server::UnveilPath>& needs) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<json::Raw>(
      {
          .Name = "apps.catalogue",
          .Module = "apps",
          .Summary = "The apps on offer on this machine and those installed: running or not, their folders, and "
                     "the job running for one.",
          .HighVolume = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context& ctx, const json::Raw&, const proto::Request&) -> Result<VerbResult> {
            return VerbResult::Of(m->catalogue(ctx));
          },
          .EmptyIsDefault = true,
          .NullIsEmpty = true,
      })));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<installArgs>(
      {
          .Name = "apps.install",
          .Module = "apps",
          .Summary = "Install an app from the catalogue: download its image, make its account and folders, start it.",
          .Mutates = true,
          .Sensitive = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const installArgs& a, const proto::Request& req) -> Result<VerbResult> {
            const AppsConfig& cfg = m->cfg();
            const App app = *zevra::apps::Get(a.id);
            // The refusals come before anything is prepared. Up to the call to installStep a
            // refusal can simply return, because there is nothing yet to undo.
            if (cfg.Installer == nullptr) return VerbResult::Declined(kNoInstaller);
            if (!zevra::apps::Certified(app, cfg.Arch).second) {
              return VerbResult::Declined(app.Name + " " + app.Version +
                                          " has not been certified on this kind of machine (" + cfg.Arch +
                                          "), so it is not offered here");
            }
            if (m->installed(app).first) return VerbResult::Declined(app.Name + " is already installed");
            // Three layers, the later ones winning: the recipe's default, the machine's
            // preference, then the path in the request. The merged map is checked as a whole,
            // because checkArgs saw only the request's own paths and not how they sit beside the
            // defaults.
            Folders folders = startingFolders(cfg, app);
            for (const auto& [id, path] : a.folders) folders[id] = path;
            if (Error err = zevra::apps::CheckFolders(app, folders); !err.ok()) {
              return VerbResult::Declined(err.message());
            }
            std::optional<appStep> extra;
            // The cast gives null both for an app without an add-on and for an add-on that has no
            // install step, and either way the job has two steps. The bare pointer stays good
            // after the temporary shared pointer goes, since the module's addons_ holds its own
            // reference.
            if (auto* stepper = dynamic_cast<installStepper*>(m->addonOf(app).get())) {
              // Asked last among the checks because it may leave something behind. From here on, a
              // path that gives up on the step has to call dropped, if the add-on set one.
              auto [step, problem] = stepper->installStep(a.account, req.Actor.User);
              if (!problem.empty()) return VerbResult::Declined(problem);
              extra = std::move(step);
            }
            // The job body refers to these steps by number: 0 is the setup, 1 the start, and 2 the
            // add-on's step, which exists only when extra is set. Reordering the list means
            // changing the numbers below.
            std::vector<std::string> steps = {"Downloading and setting up " + app.Name + " " + app.Version,
                                              "Starting " + app.Name};
            if (extra) steps.push_back(extra->text);
            const std::string by = req.Actor.User;
            install::Installer* in = cfg.Installer;
            // The body captures copies of the app, the folders, the step and the user's name,
            // since the request they came from belongs to this call. The module is captured as a
            // shared pointer and its configuration is fetched again inside.
            install::Started started = in->startJob(
                "apps", app.ID, app.Name, "install", "", by, steps,
                [m, in, app, folders, extra, by](install::runner& r) -> std::string {
                  const AppsConfig& cfg = m->cfg();
                  base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kInstallLimit));
                  installer::AppRequest req;
                  req.Op = "setup";
                  req.App = app.ID;
                  req.Folders = folders;
                  // What asking for the add-on's step left behind goes when
                  // the step will not run.
                  auto drop = [&extra] {
                    if (extra && extra->dropped) extra->dropped();
                  };
                  // daemonStep has already marked step 0 as failed, so what remains is to release
                  // what the add-on prepared. Nothing has been recorded at this point.
                  if (std::string p = daemonStep(r, 0, limited, in, req); !p.empty()) {
                    drop();
                    return p;
                  }
                  r.step(1, "running");
                  // The wish to have the app on is recorded before the unit is touched. It
                  // therefore stands when Self-hosted is off and the start is put off, and also
                  // when the start below fails.
                  if (Error err = m->record(app.ID, true, by); !err.ok()) {
                    r.step(1, "failed", err.message());
                    drop();
                    return err.message();
                  }
                  // The empty return makes this a successful install with the start skipped.
                  // dropped is not called, because the add-on's step is postponed until the app
                  // has started and not given up.
                  if (!modgate::Enabled(cfg.Gate, "apps")) {
                    r.step(1, "skipped", "Self-hosted is off; " + app.Name + " starts when Self-hosted is switched on");
                    if (extra) r.step(2, "skipped", "when it has started");
                    return "";
                  }
                  // The firewall keeps the account off multicast before
                  // the app first runs.
                  if (app.NoMulticast) tell(cfg, limited);
                  // A failed start does not undo the setup: the app stays installed and recorded
                  // as on, and the message says both halves. The add-on's step is dropped, since
                  // it needs a started app.
                  if (Error err = m->systemctl(limited, {"enable", "--now", app.Unit()}); !err.ok()) {
                    r.step(1, "failed", err.message());
                    drop();
                    return app.Name + " is installed and did not start: " + err.message();
                  }
                  r.step(1, "done");
                  tell(cfg, limited);
                  if (extra) {
                    r.step(2, "running");
                    // Once the step has run, dropped is no longer called, even if it failed. The
                    // job then ends as failed while the app remains installed and started.
                    auto [detail, problem] = extra->run(limited);
                    if (!problem.empty()) {
                      r.step(2, "failed", problem);
                      return problem;
                    }
                    r.step(2, "done", detail);
                    tell(cfg, limited);
                  }
                  return "";
                });
            // With no job the body will not run, so its own clean-up cannot happen and has to be
            // done here.
            if (!started.job && extra && extra->dropped) extra->dropped();
            return jobResult(started);
          },
          .Detail =
              [](const installArgs& a) {
                const App app = *zevra::apps::Get(a.id);
                // folderWords begins with a space when it has something to say, hence no separator
                // here. It names just the folders in the request, not the merged set: "installing
                // Photos 2.1 /tank/photos", or "installing Photos 2.1" when none were given.
                return "installing " + app.Name + " " + app.Version + folderWords(a.folders);
              },
          .BadArgs = "args must name an app",
      })));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<idArgs>(
      {
          .Name = "apps.remove",
          .Module = "apps",
          .Summary = "Remove an app: stop it, and remove its unit and image; with purge its data, its account and "
                     "what the zevra keeps of it too.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const idArgs& a, const proto::Request& req) -> Result<VerbResult> {
            const AppsConfig& cfg = m->cfg();
            const App app = *zevra::apps::Get(a.id);
            // The comparison is exact and against the ID, not the display name: for an app with ID
            // "photos" and name "Photos", only "photos" is accepted. There is no test for being
            // installed, so a removal can be asked for again after one that stopped halfway.
            if (a.confirm != app.ID) return VerbResult::Declined("type the app's name (" + app.ID + ") to remove it");
            if (cfg.Installer == nullptr) return VerbResult::Declined(kNoInstaller);
            // The add-on is fetched only for a purge, so a null pointer stands both for a plain
            // removal and for an app without one. The job captures this shared pointer and keeps
            // the add-on alive until it ends.
            std::shared_ptr<appAddon> addon = a.purge ? m->addonOf(app) : nullptr;
            std::vector<std::string> steps;
            // This optional first entry shifts the numbering: with an add-on to purge, the removal
            // is step 1, otherwise step 0. The body's index follows the same condition, and the
            // two must agree.
            if (addon) steps.push_back("Forgetting what the zevra keeps of " + app.Name);
            steps.push_back("Stopping and removing " + app.Name);
            install::Installer* in = cfg.Installer;
            const bool purge = a.purge;
            return jobResult(in->startJob(
                "apps", app.ID, app.Name, "remove", "", req.Actor.User, steps,
                [m, in, app, addon, purge](install::runner& r) -> std::string {
                  base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kRemoveLimit));
                  size_t index = 0;
                  if (addon) {
                    r.step(0, "running");
                    // The add-on forgets first, before the daemon is asked to stop the app. If it
                    // fails, the job ends with the app still installed and its record kept.
                    auto [said, err] = addon->purge(limited);
                    if (!err.ok()) {
                      r.step(0, "failed", err.message());
                      return err.message();
                    }
                    r.step(0, "done", said);
                    index = 1;
                  }
                  r.step(index, "running");
                  installer::AppRequest req;
                  req.Op = "remove";
                  req.App = app.ID;
                  req.Purge = purge;
                  auto [out, err] = in->ops().App(limited, req, r.progressOf(index));
                  // Whatever the daemon said, the record and the firewall
                  // follow what is really left.
                  std::string problem;
                  // installed() is asked afresh instead of trusting the daemon's answer. If the
                  // daemon failed after the unit was gone, the record still goes; if it failed
                  // earlier, the record stays and keeps the app's on or off.
                  if (!m->installed(app).first) {
                    if (Error f = m->forget(app.ID); !f.ok()) problem = f.message();
                  }
                  tell(m->cfg(), limited);
                  // The daemon's error takes precedence over a failure to forget the record, so
                  // when both happen only the daemon's is shown. Both are looked at after tell(),
                  // which therefore runs whatever the outcome.
                  if (!err.ok()) {
                    r.step(index, "failed", err.message());
                    return err.message();
                  }
                  if (!problem.empty()) {
                    r.step(index, "failed", problem);
                    return problem;
                  }
                  r.step(index, "done", out);
                  return "";
                }));
          },
          .Detail =
              [](const idArgs& a) {
                return "removing " + zevra::apps::Get(a.id)->Name + (a.purge ? " and its data" : "");
              },
          .BadArgs = "args must name an app",
      })));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<idArgs>(
      {
          .Name = "apps.update",
          .Module = "apps",
          .Summary = "Move an installed app to the release this zevra carries: download it, rewrite its unit, "
                     "restart it.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const idArgs& a, const proto::Request& req) -> Result<VerbResult> {
            const AppsConfig& cfg = m->cfg();
            const App app = *zevra::apps::Get(a.id);
            if (cfg.Installer == nullptr) return VerbResult::Declined(kNoInstaller);
            auto [is, in_unit] = m->installed(app);
            if (!is) return VerbResult::Declined(app.Name + " is not installed");
            // The references decide, not the version strings: a recipe whose Ref changed under the
            // same version still counts as an update. entry() sets the catalogue's "update" flag
            // with the same comparison.
            if (in_unit.Ref == app.Ref()) return VerbResult::Declined(app.Name + " is already " + app.Version);
            if (!zevra::apps::Certified(app, cfg.Arch).second) {
              return VerbResult::Declined(app.Name + " " + app.Version +
                                          " has not been certified on this kind of machine (" + cfg.Arch + ")");
            }
            install::Installer* in = cfg.Installer;
            // The update sends no folders and sets Keep, whereas apps.folders sends the complete
            // map with Keep off.
            return jobResult(in->startJob("apps", app.ID, app.Name, "update", "", req.Actor.User,
                                          {"Downloading " + app.Name + " " + app.Version + " and moving to it"},
                                          setupBody(in, app.ID, {}, true, kInstallLimit)));
          },
          .Detail =
              [](const idArgs& a) {
                const App app = *zevra::apps::Get(a.id);
                return "updating " + app.Name + " to " + app.Version;
              },
          .BadArgs = "args must name an app",
      })));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<idArgs>(
      {
          .Name = "apps.folders",
          .Module = "apps",
          .Summary = "Change the folders an installed app uses: the installer rewrites its unit and restarts it.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const idArgs& a, const proto::Request& req) -> Result<VerbResult> {
            const AppsConfig& cfg = m->cfg();
            const App app = *zevra::apps::Get(a.id);
            if (cfg.Installer == nullptr) return VerbResult::Declined(kNoInstaller);
            auto [is, in_unit] = m->installed(app);
            if (!is) return VerbResult::Declined(app.Name + " is not installed");
            if (a.folders.empty()) return VerbResult::Declined("say which folder to change");
            // Starting folders are overlaid by the unit's and then by the request's, so a folder
            // the request leaves out keeps its present path. If the default is /srv/media and the
            // unit says /tank/media, asking for /data/media gives /data/media, and asking about
            // another folder leaves /tank/media.
            Folders folders = startingFolders(cfg, app);
            for (const auto& [id, path] : in_unit.Folders) {
              // The unit may name a folder the present recipe does not have, and such an entry is
              // left behind.
              if (app.HasFolder(id)) folders[id] = path;
            }
            for (const auto& [id, path] : a.folders) folders[id] = path;
            if (Error err = zevra::apps::CheckFolders(app, folders); !err.ok()) {
              return VerbResult::Declined(err.message());
            }
            // The setup request carries an app id and folders but no version, so it cannot ask for
            // the older release to be kept. An app on another reference has to be updated first,
            // or changing a folder would be mixed up with changing the release.
            if (in_unit.Ref != app.Ref()) {
              return VerbResult::Declined(app.Name + " is " + in_unit.Version + "; update it to " + app.Version +
                                          " first, then change its folders");
            }
            install::Installer* in = cfg.Installer;
            return jobResult(in->startJob("apps", app.ID, app.Name, "folders", "", req.Actor.User,
                                          {"Moving " + app.Name + " to" + folderWords(a.folders)},
                                          setupBody(in, app.ID, folders, false, kRemoveLimit)));
          },
          .Detail =
              [](const idArgs& a) { return "moving " + zevra::apps::Get(a.id)->Name + " to" + folderWords(a.folders); },
          .BadArgs = "args must name an app",
      })));

  // Answered at once: the unit is switched within the call, and the
  // catalogue's `unit` shows how the start went afterwards.
  auto switchApp = [m](bool on) {
    return [m, on](const Context& ctx, const idArgs& a, const proto::Request& req) -> Result<VerbResult> {
      const AppsConfig& cfg = m->cfg();
      const App app = *zevra::apps::Get(a.id);
      if (!m->installed(app).first) return VerbResult::Declined(app.Name + " is not installed");
      // Start and stop need no installer, so its absence is not a refusal here. When there is one,
      // a job under way for this app blocks the switch, which would otherwise change the unit in
      // the middle of that job's work.
      if (cfg.Installer != nullptr) {
        if (std::string busy = cfg.Installer->appBusy(app.ID); !busy.empty()) {
          return VerbResult::Declined(busy + "; wait for it to finish");
        }
      }
      // With --now one call changes both the present and the next boot: enable also starts the
      // unit, and disable also stops it.
      if (Error err = m->systemctl(ctx, {on ? "enable" : "disable", "--now", app.Unit()}); !err.ok()) {
        return VerbResult::Declined(err.message());
      }
      // Recorded after the switch, the reverse of apps.install, so a systemctl failure leaves the
      // old record in place. If the recording itself fails the unit stays switched, which is why
      // the message says so.
      if (Error err = m->record(app.ID, on, req.Actor.User); !err.ok()) {
        return VerbResult::Declined("it was switched, and could not be recorded: " + err.message());
      }
      m->log().Printf("apps: %s %s, by %s", app.Name, on ? "started" : "stopped", req.Actor.User);
      tell(cfg, ctx);
      VerbResult::Map ok;
      ok["ok"] = true;
      return VerbResult::FromMap(std::move(ok));
    };
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<idArgs>(
      {
          .Name = "apps.start",
          .Module = "apps",
          .Summary = "Start an installed app, and have it start with the machine.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = switchApp(true),
          .Detail = [](const idArgs& a) { return "starting " + zevra::apps::Get(a.id)->Name; },
          .BadArgs = "args must name an app",
      })));
  return reg.Add(server::TypedVerb<idArgs>(
      {
          .Name = "apps.stop",
          .Module = "apps",
          .Summary = "Stop an installed app, and have it stay stopped.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = switchApp(false),
          .Detail = [](const idArgs& a) { return "stopping " + zevra::apps::Get(a.id)->Name; },
          .BadArgs = "args must name an app",
      }));
}

}  // namespace zevra::broker::apps
