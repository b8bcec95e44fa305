// The mirroring jobs: a NAS btrfs disk made a mirror of two, a missing
// member replaced, a member taken out, and the mirror's note. The quick
// part runs here; the copying is left to the kernel's balance or to a
// transient service that outlives the job and the daemon.
#include <sys/statfs.h>

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"
#include "internal/installer/mirror.h"
#include "internal/nas/checks.h"
#include "internal/nas/mirror.h"
#include "internal/nas/pool.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::format::Format;

// How often one piece of background work is started before it is given up. The start made by
// replaceDisk or unmirrorDisk counts as the first, which leaves retry two more.
constexpr int64_t kTries = 3;

// Lets a request name a disk as "/dev/sdb" or "sdb"; both become "sdb". A name shorter than the
// prefix is simply returned.
std::string withoutDev(const std::string& name) {
  constexpr std::string_view kDev = "/dev/";
  return name.compare(0, kDev.size(), kDev) == 0 ? name.substr(kDev.size()) : name;
}

// Turns the work code kept in the note into words for the user. An unknown code is returned as it
// is, so a new kind of work still gives a readable message.
std::string describeWork(const std::string& work) {
  if (work == "convert") return "Copying onto both disks";
  if (work == "remove") return "Copying onto the new disk";
  if (work == "unmirror") return "Taking the disk out";
  if (work == "resume") return "Going on with the paused copy";
  return work;
}

// What every mirroring job reads first.
struct common {
  std::vector<nas::Disk> disks;
  nas::Mounted disk;
  // The full path of the unit file, not just its name, because setOptions reads and rewrites that
  // file.
  std::string unit;
  nas::MirrorFacts facts;
  std::vector<nas::Mounted> zevra;
};

// Gathers the facts without judging them: it fails only when the disks cannot be read or no mount
// has this name. Whether the state allows the job is left to the nas checks that each job runs
// next.
base::errors::Result<common> commonStart(const DiskConfig& dc, const std::string& name) {
  common c;
  base::errors::Result<std::vector<nas::Disk>> disks = nas::Disks(dc.Roots);
  if (!disks.ok()) return disks.error();
  c.disks = std::move(*disks);
  auto [disk, unit, found] = zevraMount(dc, name);
  if (!found) return Errorf("the zevra does not mount a disk called %s", name);
  c.disk = disk;
  c.unit = unit;
  auto [pool, have] = nas::PoolOf(dc.Roots, disk.UUID);
  c.facts.pool = pool;
  // A file system with no pool found counts as not mounted, even if something is mounted at that
  // place.
  c.facts.mounted = have && nas::MountedAt(dc.Roots.Proc, disk.At);
  c.zevra = nas::ZevraMounts(dc.UnitDir);
  c.facts.used = dc.UsedOf ? dc.UsedOf(disk.At) : 0;
  return c;
}

}  // namespace

// Fills only what is empty, so tests and callers can put in their own programs, directories, clock
// or measure of used space.
void mirrorDefaults(DiskConfig& c) {
  auto set = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  set(c.Btrfs, "/usr/bin/btrfs");
  set(c.SystemdRun, "systemd-run");
  set(c.Mount, "mount");
  set(c.ScrubDir, "/var/db/zevra/nas/scrub");
  set(c.NoteDir, "/var/db/zevra/nas/mirrors");
  set(c.UdevRulesDir, "/run/udev/rules.d");
  if (!c.UsedOf) c.UsedOf = used;
  if (!c.Now) c.Now = [] { return base::time::SystemClock().Now(); };
}

int64_t used(const std::string& at) {
  struct statfs st {};
  if (::statfs(at.c_str(), &st) != 0) return 0;
  // Counts from f_bfree, so blocks reserved for root are not taken as used. With 1000 blocks, 400
  // of them free, of 4096 bytes each, the result is 600 * 4096 = 2457600. A failed statfs gives 0,
  // the same as an empty disk.
  return static_cast<int64_t>(st.f_blocks - st.f_bfree) * static_cast<int64_t>(st.f_bsize);
}

// Looks the name up among the mounts found in UnitDir, and the first match wins. The last value
// tells whether there was one; without it the other two are empty.
std::tuple<nas::Mounted, std::string, bool> zevraMount(const DiskConfig& dc, const std::string& name) {
  for (const nas::Mounted& m : nas::ZevraMounts(dc.UnitDir)) {
    if (m.Name == name) return {m, base::fs::Join(dc.UnitDir, nas::UnitName(name)), true};
  }
  return {nas::Mounted{}, "", false};
}

std::vector<std::string> unmirrorArgv(const DiskConfig& dc, const std::string& at, const std::string& part) {
  // "missing" is btrfs's own word for an absent member and must not become a path under Dev.
  const std::string device = part == "missing" ? part : base::fs::Join(dc.Dev, part);
  // The values are the script's positional arguments, never its text.
  return {"/bin/sh",
          "-c",
          "\"$1\" balance start -f -dconvert=single,soft -mconvert=dup,soft -sconvert=dup,soft \"$2\" && "
          "\"$1\" device remove \"$3\" \"$2\"",
          "sh",
          dc.Btrfs,
          at,
          device};
}

// An empty note means there is nothing to remember, so its file is removed. The rest is best
// effort: no failure to write is reported, and a job goes on without its note.
void saveNote(const DiskConfig& dc, const std::string& name, const nas::MirrorNote& note) {
  const std::string path = nas::NotePath(dc.NoteDir, name);
  if (note == nas::MirrorNote{}) {
    (void)::unlink(path.c_str());
    return;
  }
  (void)base::fs::MkdirAll(dc.NoteDir, 0755);
  base::errors::Result<std::string> text = json::MarshalIndent(note, "", "  ");
  if (!text.ok()) return;
  (void)durable::WriteFile(path, *text + "\n", 0644);
}

// Erases the whole disk and leaves one partition across it, then returns that partition's path
// once its device node exists. It does not ask whether the disk is in use, so the caller's check
// must come first. The first failing command ends it, with the disk possibly half cleared.
base::errors::Result<std::string> Local::partitionWhole(const Context& ctx, const DiskConfig& dc,
                                                        const nas::Disk& disk, const std::string& label,
                                                        const Progress& progress) {
  const std::string device = base::fs::Join(dc.Dev, disk.Name);
  progress("clearing " + device);
  // Old signatures go while the partitions still have device nodes. Once the table is gone they
  // could not be reached, and a new partition starting at the same place would show the old file
  // system again.
  for (const nas::Part& p : disk.Parts) {
    // A listed part with the disk's own name is the disk itself, which the first step below
    // clears.
    if (p.Name == disk.Name) continue;
    if (auto [out, err] = run(ctx, dc.Wipefs, {"-a", base::fs::Join(dc.Dev, p.Name)}); !err.ok()) {
      return Errorf("clearing %s: %s", p.Name, firstLine(out, err));
    }
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {dc.Wipefs, {"-a", device}},
      {dc.Sgdisk, {"--zap-all", device}},
      {dc.Sgdisk, {"-n1:0:0", "-t1:8300", "-c1:" + label, device}},
  };
  for (const auto& [program, args] : steps) {
    if (auto [out, err] = run(ctx, program, args); !err.ok()) {
      return Errorf("partitioning %s: %s", device, firstLine(out, err));
    }
  }
  (void)run(ctx, dc.Partprobe, {device});
  (void)run(ctx, dc.Udevadm, {"settle", "--timeout=10"});
  // The kernel and udev create the node some time after sgdisk returns, so the path is handed on
  // only when it is there. Failures of partprobe and settle are ignored because this wait decides.
  const std::string part = base::fs::Join(dc.Dev, base::fs::Base(nas::PartName(disk.Name, 1)));
  if (waitFor(ctx, part, dc.Wait)) return part;
  return Errorf("%s did not appear after partitioning %s", part, device);
}

// Has udev look at the partition again now that btrfs has written to it, and waits for that to
// finish. Both results are dropped, so a failure here does not stop a job.
void Local::settleBtrfs(const Context& ctx, const DiskConfig& dc, const std::string& part) {
  (void)run(ctx, dc.Udevadm, {"trigger", "--action=change", part});
  (void)run(ctx, dc.Udevadm, {"settle", "--timeout=10"});
}

Error Local::setOptions(const Context& ctx, const DiskConfig& dc, const std::string& unit,
                        const std::string& options) {
  base::errors::Result<std::string> text = base::fs::ReadFile(unit);
  if (!text.ok()) return text.error();
  const std::string changed = nas::WithOptions(*text, options);
  // Options already right mean no write and no daemon-reload, so calling this again costs nothing.
  // After a real change the reload is needed, because systemd goes on using the unit it has
  // already read.
  if (changed == *text) return Error();
  if (Error err = durable::WriteFile(unit, changed, 0644); !err.ok()) return err;
  (void)run(ctx, dc.Systemctl, {"daemon-reload"});
  return Error();
}

// Starts the command as a transient service and returns once it is started, so an error here
// concerns the start and not the copying. For a disk called media the service is zevra-nas-media.
std::pair<std::string, Error> Local::background(const Context& ctx, const DiskConfig& dc, const std::string& name,
                                                const std::vector<std::string>& command) {
  // --collect drops the unit even after a failure; otherwise a failed one would keep the name and
  // block the next try. The low CPU and disk priority leaves room for normal use, and "--" keeps
  // the command's own options from being read by systemd-run.
  std::vector<std::string> args = {"--unit=zevra-nas-" + name,
                                   "--collect",
                                   "--quiet",
                                   "--description=zevra: the disk " + name + ", copying",
                                   "-p",
                                   "Nice=10",
                                   "-p",
                                   "IOSchedulingClass=idle",
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  return run(ctx, dc.SystemdRun, args);
}

bool Local::bgActive(const Context& ctx, const DiskConfig& dc, const std::string& name) {
  // Must ask for the same name that background gives the service.
  auto [out, err] = run(ctx, dc.Systemctl, {"is-active", "zevra-nas-" + name + ".service"});
  if (!err.ok()) return false;
  return out == "active" || out == "activating";
}

// Starts the work again until its tries are used up, then records why it stopped. It changes the
// note in memory only, so the caller has to save it, or the count is lost.
void Local::retry(const Context& ctx, const DiskConfig& dc, const std::string& name, nas::MirrorNote& note,
                  const std::string& work, const std::vector<std::string>& command, const Progress& say) {
  // Different work begins with a fresh count and no old stop message. The same work keeps its
  // count, which is why the jobs must store exactly the word used here.
  if (note.Work != work) {
    note.Work = work;
    note.Tries = 0;
    note.Stopped.clear();
  }
  if (note.Tries < kTries) {
    // Counted before the start, so a start that fails uses up a try as well. From a count of 0,
    // three calls start the work, the fourth writes the stop message and later ones stay silent.
    ++note.Tries;
    auto [out, err] = background(ctx, dc, name, command);
    if (!err.ok()) {
      say(name + ": " + work + " did not start: " + firstLine(out, err));
    } else {
      say(name + ": " + work + " started in the background (try " + std::to_string(note.Tries) + ")");
    }
    return;
  }
  if (note.Stopped.empty()) {
    note.Stopped = Format("%s did not finish after %d tries; `journalctl -u zevra-nas-%s` says why",
                          describeWork(work), kTries, name);
    say(name + ": " + note.Stopped);
  }
}

// Erases the target, makes its partition and adds it to the mounted file system. Callers run their
// nas check before this, as nothing here can be undone. The partition's path is stored before the
// add, so it is set even when the add fails.
Local::Job Local::addDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req,
                          const std::vector<nas::Disk>& disks, const std::string& at, std::string* part) {
  auto [target, found] = nas::Find(disks, withoutDev(req.Target));
  if (!found) return {"", Errorf("there is no disk %s here", req.Target)};
  base::errors::Result<std::string> made = partitionWhole(ctx, dc, target, req.Name + "-mirror", progress);
  if (!made.ok()) return {"", made.error()};
  *part = *made;
  progress("adding " + *part + " to " + req.Name);
  if (auto [out, err] = run(ctx, dc.Btrfs, {"device", "add", "-f", *part, at}); !err.ok()) {
    return {out, Errorf("adding %s to %s: %s", *part, req.Name, firstLine(out, err))};
  }
  settleBtrfs(ctx, dc, *part);
  return {"", Error()};
}

// The check stands before the first write to the new disk. After that come the disk, the mount
// options and the balance, and success means only that the balance has started.
Local::Job Local::mirrorDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc,
                             const DiskRequest& req) {
  base::errors::Result<common> c = commonStart(dc, req.Name);
  if (!c.ok()) return {"", c.error()};
  if (Error err = nas::CheckMirror(c->disks, req.Name, req.Target, req.Typed, c->zevra, c->facts); !err.ok()) {
    return {"", err};
  }
  std::string part;
  if (Job added = addDisk(ctx, progress, dc, req, c->disks, c->disk.At, &part); !added.second.ok()) return added;
  if (Error err = setOptions(ctx, dc, c->unit, nas::MirrorOptions()); !err.ok()) return {"", err};
  // Removes the note of any earlier work, so that its tries and stop message are not taken for
  // this mirror's.
  saveNote(dc, req.Name, nas::MirrorNote{});
  progress("copying everything onto both disks, in the background");
  // Disk add alone puts no second copy on the new member; existing data is duplicated only by this
  // conversion. --bg returns at once and leaves the kernel to do it.
  if (auto [out, err] =
          run(ctx, dc.Btrfs, {"balance", "start", "--bg", "-dconvert=raid1", "-mconvert=raid1", c->disk.At});
      !err.ok()) {
    return {out, Errorf("the copying did not start: %s", firstLine(out, err))};
  }
  return {"both disks are in; the copying goes on in the background", Error()};
}

// The new disk is added before the missing one is removed, because a mirror of two needs two
// members to hold its copies. Removing "missing" then rebuilds the lost copies on the new disk.
Local::Job Local::replaceDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc,
                              const DiskRequest& req) {
  base::errors::Result<common> c = commonStart(dc, req.Name);
  if (!c.ok()) return {"", c.error()};
  if (Error err = nas::CheckReplace(c->disks, req.Name, req.Target, req.Typed, c->zevra, c->facts); !err.ok()) {
    return {"", err};
  }
  std::string part;
  if (Job added = addDisk(ctx, progress, dc, req, c->disks, c->disk.At, &part); !added.second.ok()) return added;
  (void)setOptions(ctx, dc, c->unit, nas::MirrorOptions());
  nas::MirrorNote note = nas::ReadNote(dc.NoteDir, req.Name);
  note.Replace = true;
  note.Recheck = true;
  // Saved before the start, so the work is on record even if the start fails or the daemon ends.
  // It counts as the first try, and a later retry of "remove" goes on from there.
  note.Work = "remove";
  note.Tries = 1;
  note.Stopped.clear();
  saveNote(dc, req.Name, note);
  progress("copying onto it what had one copy left, in the background");
  if (auto [out, err] = background(ctx, dc, req.Name, {dc.Btrfs, "device", "remove", "missing", c->disk.At});
      !err.ok()) {
    return {out, Errorf("the copying did not start: %s", firstLine(out, err))};
  }
  return {"the new disk is in; the copying goes on in the background", Error()};
}

Local::Job Local::unmirrorDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc,
                               const DiskRequest& req) {
  base::errors::Result<common> c = commonStart(dc, req.Name);
  if (!c.ok()) return {"", c.error()};
  // The size of the partition that stays, for the check that everything fits on it. With members
  // sdb1 and sdc1 and sdc1 going, it is the size of sdb1; it stays 0 if that partition is not
  // found.
  int64_t keep = 0;
  for (const std::string& device : c->facts.pool.Devices) {
    if (device == req.Which) continue;
    nas::FoundPart found = nas::FindPart(c->disks, withoutDev(device));
    if (found.found) keep = found.part.Bytes;
  }
  if (Error err = nas::CheckUnmirror(req.Name, req.Which, req.Typed, c->zevra, c->facts, keep); !err.ok()) {
    return {"", err};
  }
  const std::string wording = req.Which == "missing" ? "the missing disk" : base::fs::Join(dc.Dev, req.Which);
  nas::MirrorNote note = nas::ReadNote(dc.NoteDir, req.Name);
  if (req.Which == "missing") {
    note.Unmirror = "missing";
  } else {
    nas::FoundPart found = nas::FindPart(c->disks, req.Which);
    // Device names can change between boots, so the note keeps the member's own btrfs id. Without
    // one the job ends here, before the note is saved or anything is started.
    if (found.part.UUIDSub.empty()) {
      return {"", Errorf("%s cannot be told apart from the other disk (udev has no ID_FS_UUID_SUB for it)",
                         req.Which)};
    }
    // The prefix sets an id apart from the plain word "missing": the id ab12 is stored as
    // "sub:ab12".
    note.Unmirror = "sub:" + found.part.UUIDSub;
  }
  note.Work = "unmirror";
  note.Tries = 1;
  note.Stopped.clear();
  saveNote(dc, req.Name, note);
  progress("putting everything on one disk, and then taking " + wording + " out, in the background");
  if (auto [out, err] = background(ctx, dc, req.Name, unmirrorArgv(dc, c->disk.At, req.Which)); !err.ok()) {
    return {out, Errorf("it did not start: %s", firstLine(out, err))};
  }
  return {"it goes on in the background; " + req.Name + " stays where it is, on one disk", Error()};
}

// Only edits the note and runs no command, which is why the context goes unused. The change takes
// effect at the next look at the disk.
Local::Job Local::noteOp(const Context&, const DiskConfig& dc, const DiskRequest& req) {
  if (!std::get<2>(zevraMount(dc, req.Name))) return {"", Errorf("the zevra does not mount a disk called %s", req.Name)};
  nas::MirrorNote note = nas::ReadNote(dc.NoteDir, req.Name);
  if (req.Op == "unhold") {
    // The name must be typed to confirm; blanks around it are ignored, but case is not.
    if (conftext::TrimSpace(req.Typed) != req.Name) {
      return {"", Errorf("that does not match %s, so nothing was done", req.Name)};
    }
    note.AloneFrom.clear();
    note.AloneAt = base::time::Time();
    note.Held.clear();
    saveNote(dc, req.Name, note);
    return {"it is mounted from the disk here at the next look, within a minute", Error()};
  }
  // Any operation other than unhold ends up here. Work is kept, so the next retry sees the same
  // work with a count of 0 and has all three tries again.
  note.Tries = 0;
  note.Stopped.clear();
  saveNote(dc, req.Name, note);
  return {"it is tried again within a minute", Error()};
}

}  // namespace zevra::installer
