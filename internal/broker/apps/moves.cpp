// Moves of an app's folder or own data to a disk the NAS module mounts,
// and back, and the dropping of the old copies they leave. The broker
// decides where the data goes and refuses what it can see will fail; the
// install daemon stops, copies, checks, switches and starts the app.
#include <sys/statvfs.h>

#include "internal/base/fs/path.h"
#include "internal/broker/apps/addons.h"
#include "internal/broker/proto/proto.h"
#include "internal/nas/disks.h"

namespace zevra::broker::apps {

using server::VerbResult;

namespace {

constexpr base::time::Duration kMoveLimit = 12 * base::time::kHour;
constexpr base::time::Duration kDropLimit = 2 * base::time::kHour;
const char* kNoInstaller = "the installer is not available";

// An empty folder means the app's own data, and an empty disk means back to the default place.
// apps.move does not read path; it sits here so that dropArgs inherits one JsonFields for both
// verbs.
struct moveArgs {
  std::string id;
  std::string folder;
  std::string disk;
  std::string path;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("folder", folder);
    f("disk", disk);
    f("path", path);
  }
  // Run and Detail in registerMove dereference Get(id) with no check of their own, so an unknown
  // id has to be refused here first.
  Error Problem() const {
    std::optional<App> app = zevra::apps::Get(id);
    if (!app) return proto::Errorf(proto::kEBADARGS, "there is no app called %q", id);
    if (!folder.empty() && !app->HasFolder(folder)) {
      return proto::Errorf(proto::kEBADARGS, "%s has no folder %q", app->Name, folder);
    }
    if (!disk.empty() && !zevra::nas::ValidName(disk)) {
      return proto::Errorf(proto::kEBADARGS, "%q is not a disk's name", disk);
    }
    return Error();
  }
};

// Problem hides the base's and does not override it, as neither is virtual: the check on path runs
// only where the verb is typed with dropArgs itself, as apps.drop is.
struct dropArgs : moveArgs {
  Error Problem() const {
    ZEVRA_RETURN_IF_ERROR(moveArgs::Problem());
    if (path.empty()) return proto::Errorf(proto::kEBADARGS, "which old copy?");
    return Error();
  }
};

// The path a folder has before any move: the machine's preferred one for
// its id, else the recipe's.
std::string defaultPath(const AppsConfig& cfg, const zevra::apps::Folder& f) {
  // An empty preference counts as none: a Folders entry of "" still gives the recipe's Default.
  auto pref = cfg.Folders.find(f.ID);
  return pref != cfg.Folders.end() && !pref->second.empty() ? pref->second : f.Default;
}

// The pointer goes into a.Folders, so it is good only while that App lives and its list is
// unchanged; null when no folder has the id.
const zevra::apps::Folder* folderOf(const App& a, const std::string& id) {
  for (const zevra::apps::Folder& f : a.Folders) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// The install daemon's app operation as the job's one step.
std::string daemonStep(install::runner& r, const Context& ctx, install::Installer* in,
                       const installer::AppRequest& req, modgate::ModuleGate* gate) {
  // Index 0 is the one label that moveTo or drop gives startJob. The text returned is the daemon's
  // error message, or "" when the operation succeeded.
  r.step(0, "running");
  auto [out, err] = in->ops().App(ctx, req, r.progressOf(0));
  // A move rewrites the unit whatever came of it: the firewall and the
  // catalogue follow what is there now.
  if (gate != nullptr) gate->tellChanged(ctx);
  if (!err.ok()) {
    r.step(0, "failed", err.message());
    return err.message();
  }
  r.step(0, "done", out);
  return "";
}

}  // namespace

void appDisk::JsonFields(json::Fields& f) {
  f("name", Name);
  f("at", At);
  f("fstype", FSType);
  f("writable", Writable);
  f("mounted", Mounted);
  f("free", Free, json::kOmitEmpty);
}

// A recorded Data path wins for an installed app; an empty one, or an app that is not installed,
// means DataRoot joined with the id. whereTo finds the source of own data by the same rule.
std::string appsModule::dataDir(const App& a) const {
  auto [is, in] = installed(a);
  if (is && !in.Data.empty()) return in.Data;
  return base::fs::Join(cfg_.DataRoot, a.ID);
}

std::vector<appDisk> appsModule::nasDisks() const {
  std::vector<appDisk> out;
  for (const zevra::nas::Mounted& d : zevra::nas::ZevraMounts(cfg_.DiskUnits)) {
    appDisk a;
    a.Name = d.Name;
    a.At = d.At;
    a.FSType = d.FSType;
    // Judged by the filesystem's type alone, not by how it is mounted; whereTo refuses other types
    // for data an app writes.
    a.Writable = d.FSType == "btrfs" || d.FSType == "ext4";
    a.Mounted = zevra::nas::MountedAt(cfg_.DiskProc, d.At);
    struct statvfs st;
    // Asked only of a mounted disk: on a bare mount point statvfs would answer for the filesystem
    // beneath it. If the call fails, Free is not set.
    if (a.Mounted && ::statvfs(d.At.c_str(), &st) == 0) {
      a.Free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<zevra::apps::OldCopy> appsModule::oldCopies(const std::string& id) const {
  std::vector<zevra::apps::OldCopy> out;
  for (zevra::apps::OldCopy& c : zevra::apps::OldCopies(cfg_.DataRoot)) {
    // An empty id lets the copies of every app through; drop passes one id, so another app's copy
    // does not match there.
    if (id.empty() || c.App == id) out.push_back(std::move(c));
  }
  return out;
}

// Works out source, label and target without changing anything. A non-empty problem means the move
// is refused, and target may then be unset, so the caller has to look at problem first.
moveTarget appsModule::whereTo(const std::string& folder, const std::string& disk, const App& a,
                               const Installed& in) const {
  moveTarget t;
  bool writable = true;
  const zevra::apps::Folder* f = nullptr;
  if (!folder.empty()) {
    f = folderOf(a, folder);
    if (f == nullptr) {
      t.problem = a.Name + " has no folder " + folder;
      return t;
    }
    auto now = in.Folders.find(folder);
    // The path recorded for the installed app comes first, since the folder may have been moved
    // before; without one it is taken to be at its default.
    t.source = now != in.Folders.end() && !now->second.empty() ? now->second : defaultPath(cfg_, *f);
    t.label = a.Name + "'s folder " + t.source;
    writable = f->Write;
  } else {
    t.source = in.Data.empty() ? base::fs::Join(cfg_.DataRoot, a.ID) : in.Data;
    t.label = a.Name + "'s own data";
  }
  if (!disk.empty()) {
    std::optional<appDisk> found;
    for (const appDisk& d : nasDisks()) {
      if (d.Name == disk) found = d;
    }
    if (!found) {
      t.problem = "there is no disk called " + disk;
      return t;
    }
    // Without this the target would be a directory under the bare mount point, on the disk beneath
    // it.
    if (!found->Mounted) {
      t.problem = "the disk " + disk + " is not mounted";
      return t;
    }
    // A folder the app just reads may go to a disk of any type; one it writes, like its own data,
    // needs Writable.
    if (writable && !found->Writable) {
      t.problem = disk + " is " + found->FSType +
                  ": apps read from such a disk and do not write to it (it keeps no owners or permissions), so " +
                  t.label + " needs a btrfs or ext4 disk";
      return t;
    }
    // A folder keeps its last name and own data goes by id: with a disk at /mnt/big, a folder at
    // /srv/media gets /mnt/big/media, and the data of an app with id notes gets
    // /mnt/big/zevra-apps/notes.
    t.target = f != nullptr ? base::fs::Join(found->At, base::fs::Base(t.source))
                            : base::fs::Join(found->At, "zevra-apps", a.ID);
  } else {
    t.target = f != nullptr ? defaultPath(cfg_, *f) : base::fs::Join(cfg_.DataRoot, a.ID);
  }
  // Covers both directions: moving back a folder that was not moved gives defaultPath on both
  // sides, and ends here before a job exists.
  if (t.target == t.source) t.problem = t.label + " is already there";
  return t;
}

install::Started appsModule::moveTo(const std::string& folder, const std::string& disk, const App& a,
                                    const proto::Actor& actor) {
  install::Installer* in = cfg_.Installer;
  if (in == nullptr) return {std::nullopt, kNoInstaller};
  auto [is, unit] = installed(a);
  if (!is) return {std::nullopt, a.Name + " is not installed"};
  // whereTo takes the folders from the present recipe and their paths from the installed unit, and
  // the request carries an id without a version; a unit of another Ref would mix the two.
  if (unit.Ref != a.Ref()) {
    return {std::nullopt, a.Name + " is " + unit.Version + "; update it to " + a.Version + " first, then move it"};
  }
  const moveTarget t = whereTo(folder, disk, a, unit);
  if (!t.problem.empty()) return {std::nullopt, t.problem};
  installer::AppRequest req;
  req.Op = "move";
  req.App = a.ID;
  req.Folder = folder;
  req.To = t.target;
  modgate::ModuleGate* gate = cfg_.Gate;
  return in->startJob("apps", a.ID, a.Name, "move", "", actor.User, {"Moving " + t.label + " to " + t.target},
                      [in, req, gate](install::runner& r) -> std::string {
                        base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kMoveLimit));
                        return daemonStep(r, limited, in, req, gate);
                      });
}

install::Started appsModule::drop(const std::string& path, const App& a, const proto::Actor& actor) {
  install::Installer* in = cfg_.Installer;
  if (in == nullptr) return {std::nullopt, kNoInstaller};
  bool listed = false;
  // The path comes from the caller, so it has to equal one that the listing finds now for this
  // app, or no request is made. Unlike moveTo, this does not ask whether the app is installed.
  for (const zevra::apps::OldCopy& c : oldCopies(a.ID)) listed = listed || c.Path == path;
  if (!listed) return {std::nullopt, path + " is not an old copy of " + a.Name + " the zevra kept"};
  installer::AppRequest req;
  req.Op = "drop";
  req.App = a.ID;
  req.Path = path;
  return in->startJob("apps", a.ID, a.Name, "drop", "", actor.User, {"Removing the old copy at " + path},
                      [in, req](install::runner& r) -> std::string {
                        base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kDropLimit));
                        // A drop changes no unit: the gate is not told.
                        return daemonStep(r, limited, in, req, nullptr);
                      });
}

Error registerMove(server::Registry& reg, const std::shared_ptr<appsModule>& m,
                   const std::vector<server::UnveilPath>& needs) {
  // The lambdas hold m as a shared pointer, so the module lives as long as they do. If this verb
  // cannot be added, apps.drop is not tried.
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<moveArgs>(
      {
          .Name = "apps.move",
          .Module = "apps",
          .Summary = "Move an app's folder, or its own data, to a disk the NAS module mounts, or back: stopped, "
                     "copied, checked, switched and started again; the old copy is kept.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const moveArgs& a, const proto::Request& req) -> Result<VerbResult> {
            return install::jobResult(m->moveTo(a.folder, a.disk, *zevra::apps::Get(a.id), req.Actor));
          },
          .Detail =
              [](const moveArgs& a) {
                const App app = *zevra::apps::Get(a.id);
                const std::string what =
                    a.folder.empty() ? app.Name + "'s own data" : app.Name + "'s folder " + a.folder;
                return "moving " + what + (a.disk.empty() ? " back to this machine" : " to " + a.disk);
              },
          .BadArgs = "args must name an app",
      })));
  return reg.Add(server::TypedVerb<dropArgs>(
      {
          .Name = "apps.drop",
          .Module = "apps",
          .Summary = "Remove an old copy a move left of an app's folder or data.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [m](const Context&, const dropArgs& a, const proto::Request& req) -> Result<VerbResult> {
            return install::jobResult(m->drop(a.path, *zevra::apps::Get(a.id), req.Actor));
          },
          .Detail =
              [](const dropArgs& a) {
                return "removing " + zevra::apps::Get(a.id)->Name + "'s old copy at " + a.path;
              },
          .BadArgs = "args must name an app",
      }));
}

}  // namespace zevra::broker::apps
