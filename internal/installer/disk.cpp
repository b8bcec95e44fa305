// The disk jobs: a new btrfs NAS disk made from a whole disk, an existing
// filesystem taken into use, and a NAS disk let go. A NAS disk is its
// mount unit "srv-<name>.mount", mounting it by UUID at /srv/<name>.
//
// The requests are checked on both sides: by the broker to refuse at once,
// by the daemon because anything may reach its socket. Each job checks the
// machine again before it changes anything, since it may have changed in
// between; once a format has begun wiping it is never undone or retried
// here, and its message names the step it stopped at.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"
#include "internal/nas/checks.h"
#include "internal/nas/common.h"
#include "internal/nas/pool.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::fs::Join;

// A kernel name or pool member that cannot reach outside /dev.
bool deviceArg(std::string_view v) {
  return !v.empty() && v.size() < 32 && v.find_first_of("/. ") == std::string_view::npos;
}

void setIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder with any entry in it; false when it is missing or unreadable.
bool hasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// What a disk mounted as name would hide or replace: none when its place
// and its unit's name are free.
Error placeFree(const DiskConfig& dc, const std::string& name) {
  const std::string at = Join(dc.MountRoot, name);
  const std::string file = Join(dc.UnitDir, nas::UnitName(name));
  if (nas::MountedAt(dc.Roots.Proc, at)) return Errorf("something is already mounted at %s", at);
  if (exists(file)) return Errorf("%s is already there and the zevra did not write it; nothing was changed", file);
  if (hasEntries(at)) return Errorf("%s already has files in it, and a disk mounted there would hide them", at);
  return Error();
}

}  // namespace

void DiskConfig::defaults() {
  if (Roots.Sys.empty()) Roots = nas::Roots{.Sys = "/sys", .Proc = "/proc", .Run = "/run"};
  setIfEmpty(Dev, "/dev");
  setIfEmpty(UnitDir, "/etc/systemd/system");
  setIfEmpty(MountRoot, "/srv");
  setIfEmpty(Wipefs, "wipefs");
  setIfEmpty(Sgdisk, "sgdisk");
  setIfEmpty(Partprobe, "partprobe");
  setIfEmpty(Udevadm, "udevadm");
  setIfEmpty(MkfsBtrfs, "mkfs.btrfs");
  setIfEmpty(Blkid, "blkid");
  setIfEmpty(Systemctl, "systemctl");
  setIfEmpty(Useradd, "useradd");
  setIfEmpty(Groupadd, "groupadd");
  setIfEmpty(SharesFile, "/var/db/zevra/nas/shares.json");
  if (Wait <= base::time::Duration()) Wait = 15 * base::time::kSecond;
  mirrorDefaults(*this);
}

bool DisksFromSettings(DiskConfig& c, const conf::Conf& settings) {
  nas::Roots roots{.Sys = "/sys", .Proc = "/proc", .Run = "/run"};
  const bool moved_roots =
      takeSettings(settings, {{&roots.Sys, "nas_sys"}, {&roots.Proc, "nas_proc"}, {&roots.Run, "nas_run"}});
  if (moved_roots) c.Roots = roots;
  const bool moved = takeSettings(settings, {{&c.UnitDir, "nas_units"},
                                             {&c.MountRoot, "nas_mount_root"},
                                             {&c.Systemctl, "nas_job_systemctl"},
                                             {&c.ShareAccount, "nas_share_account"},
                                             {&c.Dev, "nas_dev"}});
  // The files the NAS family keeps under its state folder, read here from
  // the same place: eject's share check, the mirror notes, the scrubs.
  bool moved_state = false;
  if (std::string state = settings.Str("nas_state_dir", ""); !state.empty()) {
    c.SharesFile = Join(state, "shares.json");
    c.NoteDir = Join(state, "mirrors");
    c.ScrubDir = Join(state, "scrub");
    moved_state = true;
  }
  // The mirrors' udev rules go under the run folder the pools are read in.
  if (moved_roots) c.UdevRulesDir = Join(c.Roots.Run, "udev/rules.d");
  return moved_roots || moved || moved_state;
}

Error DisksApart(const DiskConfig& dc) {
  // Disks read from a tree of their own are changed through that tree's
  // devices only: /dev beside them would name the machine's own disks.
  if (dc.Roots.Sys != "/sys" && dc.Dev == "/dev") {
    return Errorf("the disks are read from %s but would be changed through the machine's own /dev; nothing was done",
                  dc.Roots.Sys);
  }
  return Error();
}

Error Check(const DiskRequest& r) {
  if (r.Op == "folder") {
    if (!nas::SharePath(r.Path)) return Errorf("%q is not a folder that can be shared", r.Path);
    return Error();
  }
  if (r.Op == "tend") return Error();
  if (!nas::ValidName(r.Name)) return Errorf("%q is not a disk's name", r.Name);
  if (r.Op == "eject" || r.Op == "unhold" || r.Op == "tryagain") return Error();
  if (r.Op == "mount") return deviceArg(r.Part) ? Error() : Errorf("which partition?");
  if (r.Op == "format") return deviceArg(r.Disk) ? Error() : Errorf("which disk?");
  if (r.Op == "mirror" || r.Op == "replace") return deviceArg(r.Target) ? Error() : Errorf("which disk?");
  if (r.Op == "unmirror") {
    return r.Which == "missing" || deviceArg(r.Which) ? Error() : Errorf("which of its disks?");
  }
  return Errorf("a disk is not asked to %q here", r.Op);
}

bool waitFor(const Context& ctx, const std::string& path, base::time::Duration longest) {
  const base::time::SteadyTime deadline = std::chrono::steady_clock::now() + longest;
  while (!exists(path)) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return false;
    ctx.WaitFor(200 * base::time::kMillisecond);
  }
  return true;
}

std::pair<std::string, Error> Local::Disk(const Context& ctx, const DiskRequest& req, const Progress& progress) {
  std::lock_guard lock(mu_);
  if (Error err = Check(req); !err.ok()) return {"", err};
  const Progress say = progress ? progress : Progress([](const std::string&) {});
  const DiskConfig dc = cfg_.Disks;
  const bool erases = req.Op == "format" || req.Op == "mirror" || req.Op == "replace";
  if (Error err = erases ? DisksApart(dc) : Error(); !err.ok()) return {"", err};
  if (req.Op == "tend") return tendDisks(ctx, say, dc, req);
  if (req.Op == "mount") return mountPart(ctx, say, dc, req);
  if (req.Op == "mirror") return mirrorDisk(ctx, say, dc, req);
  if (req.Op == "unhold" || req.Op == "tryagain") return noteOp(ctx, dc, req);
  if (req.Op == "folder") return shareFolder(ctx, say, dc, req);
  if (req.Op == "format") return formatDisk(ctx, say, dc, req);
  if (req.Op == "replace") return replaceDisk(ctx, say, dc, req);
  if (req.Op == "unmirror") return unmirrorDisk(ctx, say, dc, req);
  return ejectDisk(ctx, say, dc, req);
}

Local::Job Local::formatDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req) {
  base::errors::Result<std::vector<nas::Disk>> disks = nas::Disks(dc.Roots);
  if (!disks.ok()) return {"", disks.error()};
  const std::vector<nas::Mounted> zevra = nas::ZevraMounts(dc.UnitDir);
  if (Error err = nas::CheckFormat(*disks, req.Disk, req.Typed, req.Name, zevra); !err.ok()) return {"", err};
  // Whatever would refuse the mount at the end refuses before the wipe.
  if (Error err = placeFree(dc, req.Name); !err.ok()) return {"", err};
  const nas::Disk disk = nas::Find(*disks, req.Disk).first;
  const std::string dev = Join(dc.Dev, disk.Name);

  progress("clearing " + dev);
  for (const nas::Part& p : disk.Parts) {
    if (p.Name == disk.Name) continue;
    auto [out, err] = run(ctx, dc.Wipefs, {"-a", Join(dc.Dev, p.Name)});
    if (!err.ok()) return {out, Errorf("clearing %s: %s", p.Name, firstLine(out, err))};
  }
  const std::vector<std::vector<std::string>> partitioning = {
      {dc.Wipefs, "-a", dev},
      {dc.Sgdisk, "--zap-all", dev},
      {dc.Sgdisk, "-n1:0:0", "-t1:8300", "-c1:" + req.Name, dev},
  };
  for (const std::vector<std::string>& argv : partitioning) {
    auto [out, err] = run(ctx, argv[0], {argv.begin() + 1, argv.end()});
    if (!err.ok()) return {out, Errorf("partitioning %s: %s", dev, firstLine(out, err))};
  }
  (void)run(ctx, dc.Partprobe, {dev});
  (void)run(ctx, dc.Udevadm, {"settle", "--timeout=10"});

  const std::string part = Join(dc.Dev, base::fs::Base(nas::PartName(disk.Name, 1)));
  if (!waitFor(ctx, part, dc.Wait)) return {"", Errorf("%s did not appear after partitioning %s", part, dev)};

  progress("making a btrfs filesystem on " + part);
  if (auto [out, err] = run(ctx, dc.MkfsBtrfs, {"-f", "-L", req.Name, part}); !err.ok()) {
    return {out, Errorf("formatting %s: %s", part, firstLine(out, err))};
  }
  (void)run(ctx, dc.Udevadm, {"settle", "--timeout=10"});
  auto [uuid, err] = run(ctx, dc.Blkid, {"-s", "UUID", "-o", "value", part});
  if (!err.ok() || uuid.empty()) {
    return {uuid, Errorf("the new filesystem on %s has no UUID: %s", part, firstLine(uuid, err))};
  }
  return mountUnit(ctx, req.Name, uuid, "btrfs", dc, progress);
}

Local::Job Local::mountPart(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req) {
  base::errors::Result<std::vector<nas::Disk>> disks = nas::Disks(dc.Roots);
  if (!disks.ok()) return {"", disks.error()};
  const std::vector<nas::Mounted> zevra = nas::ZevraMounts(dc.UnitDir);
  if (Error err = nas::CheckMount(*disks, req.Part, req.Name, zevra); !err.ok()) return {"", err};
  const nas::FoundPart found = nas::FindPart(*disks, req.Part);
  return mountUnit(ctx, req.Name, found.part.UUID, found.part.FSType, dc, progress);
}

Local::Job Local::mountUnit(const Context& ctx, const std::string& name, const std::string& uuid,
                            const std::string& fstype, const DiskConfig& dc, const Progress& progress) {
  const std::string at = Join(dc.MountRoot, name);
  const std::string unit = nas::UnitName(name);
  const std::string file = Join(dc.UnitDir, unit);
  if (!nas::ValidUUID(uuid)) return {"", Errorf("the filesystem's UUID %q is not one the zevra puts in a unit", uuid)};
  if (Error err = placeFree(dc, name); !err.ok()) return {"", err};
  if (Error err = base::fs::MkdirAll(at, 0755); !err.ok()) return {"", err};
  progress("mounting it at " + at);
  if (Error err = durable::WriteFile(file, nas::MountUnit(name, at, uuid, fstype), 0644); !err.ok()) return {"", err};

  // The undo runs to its end even when the job was cancelled: a unit left
  // behind would mount the disk at the next start.
  auto undo = [&] {
    const Context keep = base::context::WithoutCancel(ctx);
    (void)run(keep, dc.Systemctl, {"disable", "--now", unit});
    (void)::unlink(file.c_str());
    (void)run(keep, dc.Systemctl, {"daemon-reload"});
  };
  if (auto [out, err] = run(ctx, dc.Systemctl, {"daemon-reload"}); !err.ok()) {
    undo();
    return {out, Errorf("systemd did not take the unit: %s", firstLine(out, err))};
  }
  if (auto [out, err] = run(ctx, dc.Systemctl, {"enable", "--now", unit}); !err.ok()) {
    undo();
    return {out, Errorf("it did not mount: %s", firstLine(out, err))};
  }
  if (!nas::MountedAt(dc.Roots.Proc, at)) {
    undo();
    return {"", Errorf("it did not mount at %s", at)};
  }
  // The filesystem's own root starts as root's 0700 on some; the shares
  // and apps below need to pass through it.
  if (fstype == "btrfs" || fstype == "ext4") (void)::chmod(at.c_str(), 0755);
  return {"mounted at " + at, Error()};
}

Local::Job Local::ejectDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req) {
  nas::Mounted disk;
  bool found = false;
  for (const nas::Mounted& m : nas::ZevraMounts(dc.UnitDir)) {
    if (m.Name == req.Name) {
      disk = m;
      found = true;
      break;
    }
  }
  if (!found) return {"", Errorf("the zevra does not mount a disk called %s", req.Name)};
  if (std::string app = appsUsing(disk.At); !app.empty()) {
    return {"", Errorf("%s keeps its data on %s; move it off first", app, disk.Name)};
  }
  if (base::errors::Result<std::string> share = shareIn(dc.SharesFile, disk.At); !share.ok()) {
    return {"", share.error()};
  } else if (!share->empty()) {
    return {"", Errorf("the share %s is on %s; remove it first", *share, disk.Name)};
  }
  if (auto [pool, known] = nas::PoolOf(dc.Roots, disk.UUID); known && !pool.Op.empty()) {
    return {"", Errorf("%s is busy (%s); wait for it to finish", disk.Name, pool.Op)};
  }
  const std::string unit = nas::UnitName(disk.Name);
  progress("unmounting " + disk.At);
  if (auto [out, err] = run(ctx, dc.Systemctl, {"disable", "--now", unit}); !err.ok()) {
    return {out, Errorf("it could not be unmounted -- is something using it? %s", firstLine(out, err))};
  }
  if (nas::MountedAt(dc.Roots.Proc, disk.At))
    return {"", Errorf("%s is still mounted; something is using it", disk.At)};

  (void)::unlink(Join(dc.UnitDir, unit).c_str());
  (void)run(ctx, dc.Systemctl, {"daemon-reload"});
  (void)::unlink(nas::NotePath(dc.NoteDir, disk.Name).c_str());
  const std::string rule = Join(dc.UdevRulesDir, "65-zevra-mirror-" + disk.UUID + ".rules");
  if (exists(rule)) {
    (void)::unlink(rule.c_str());
    (void)run(ctx, dc.Udevadm, {"control", "--reload"});
  }
  return {"ejected; it can be unplugged", Error()};
}

std::string Local::appsUsing(const std::string& at) {
  for (const apps::Installed& unit : appUnits(cfg_.Apps.UnitDir)) {
    std::vector<std::string> paths = {unit.Data};
    for (const auto& [id, path] : unit.Folders) paths.push_back(path);
    for (const std::string& p : paths) {
      if (p.empty() || !nas::Under(p, at)) continue;
      std::optional<apps::App> app = cfg_.Apps.Lookup ? cfg_.Apps.Lookup(unit.ID) : std::nullopt;
      return app ? app->Name : unit.ID;
    }
  }
  return "";
}

}  // namespace zevra::installer
