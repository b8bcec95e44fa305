// The tender: one look at every NAS btrfs disk, asked for by the broker
// about once a minute. It keeps each disk's monthly check set up and moves
// each mirror along, from what it finds on the machine and in the mirror's
// note alone; nothing is kept between looks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"
#include "internal/installer/mirror.h"
#include "internal/nas/mirror.h"
#include "internal/nas/pool.h"

namespace zevra::installer {

namespace {

using base::format::Format;

// How many times the check after a missing disk is started before tendMirror gives up and records
// why.
constexpr int64_t kChecks = 3;

}  // namespace

// One look: the monthly checks first, then each btrfs mount in turn. An error from tendChecks ends
// the look before any mirror is touched; trouble with a single mirror is only said. The messages
// reach progress as they happen and are returned joined by "; ".
Local::Job Local::tendDisks(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest&) {
  std::vector<std::string> said;
  const Progress say = [&said, &progress](const std::string& s) {
    said.push_back(s);
    if (progress) progress(s);
  };
  const std::vector<nas::Mounted> zevra = nas::ZevraMounts(dc.UnitDir);
  base::errors::Result<std::vector<nas::Disk>> disks = nas::Disks(dc.Roots);
  // Without a disk list the look still goes on. An unmounted mirror then has no members to find
  // and is left as it is.
  const std::vector<nas::Disk> machine = disks.ok() ? *disks : std::vector<nas::Disk>{};
  if (Error err = tendChecks(ctx, dc, zevra, say); !err.ok()) return {"", err};
  for (const nas::Mounted& m : zevra) {
    if (m.FSType == "btrfs") tendMirror(ctx, dc, m, machine, say);
  }
  std::string out;
  for (const std::string& s : said) out += (out.empty() ? "" : "; ") + s;
  return {out, Error()};
}

// Compares the btrfs mounts with the scrub timers present in the unit folder and changes only the
// difference, so a look that finds them equal enables and disables nothing.
Error Local::tendChecks(const Context& ctx, const DiskConfig& dc, const std::vector<nas::Mounted>& zevra,
                        const Progress& say) {
  std::set<std::string> wanted;
  for (const nas::Mounted& m : zevra) {
    if (m.FSType == "btrfs") wanted.insert(m.Name);
  }
  if (!wanted.empty()) {
    (void)base::fs::MkdirAll(dc.ScrubDir, 0755);
    bool written = false;
    const std::pair<std::string, std::string> templates[] = {
        {"zevra-scrub@.service", nas::ScrubService(dc.Btrfs, dc.MountRoot, dc.ScrubDir)},
        {"zevra-scrub@.timer", nas::ScrubTimer()},
    };
    for (const auto& [file, text] : templates) {
      const std::string path = base::fs::Join(dc.UnitDir, file);
      base::errors::Result<std::string> now = base::fs::ReadFile(path);
      // An unchanged template is left alone, which spares systemd a reload at each look.
      if (now.ok() && *now == text) continue;
      if (Error err = durable::WriteFile(path, text, 0644); !err.ok()) return err;
      written = true;
    }
    // Must come before the enable below, which needs systemd to know the new templates.
    if (written) (void)run(ctx, dc.Systemctl, {"daemon-reload"});
  }
  const std::set<std::string> present = nas::ScrubTimers(dc.UnitDir);
  for (const std::string& name : wanted) {
    if (present.count(name) != 0) continue;
    // A failure is said and not returned: the other disks still get their turn, and this one is
    // tried again for as long as its timer is not listed as present.
    auto [out, err] = run(ctx, dc.Systemctl, {"enable", "--now", nas::ScrubTimerUnit(name)});
    if (!err.ok()) {
      say("the monthly check of " + name + " was not set up: " + firstLine(out, err));
    } else {
      say("the monthly check of " + name + " is set up");
    }
  }
  // Also runs when no btrfs mount is left, so the last disk's timer is removed too.
  for (const std::string& name : present) {
    if (wanted.count(name) != 0) continue;
    (void)run(ctx, dc.Systemctl, {"disable", "--now", nas::ScrubTimerUnit(name)});
    say("the monthly check of " + name + ", which the zevra no longer mounts, is gone");
  }
  return Error();
}

// Takes the first state that fits and mostly returns from it, leaving the next step to a later
// look. What has to survive until then goes into the note. The states are: not mounted (B),
// mounted with a member missing (D), and mounted with all members present (C).
void Local::tendMirror(const Context& ctx, const DiskConfig& dc, const nas::Mounted& m,
                       const std::vector<nas::Disk>& disks, const Progress& say) {
  const std::string& name = m.Name;
  const std::string unit = base::fs::Join(dc.UnitDir, nas::UnitName(name));
  base::errors::Result<std::string> unit_text = base::fs::ReadFile(unit);
  const bool mirror_unit = unit_text.ok() && nas::UnitMirrored(*unit_text);
  nas::MirrorNote note = nas::ReadNote(dc.NoteDir, name);
  // Saved on every way out, only when the look changed it.
  struct saver {
    const DiskConfig& dc;
    const std::string& name;
    // A copy, while note below is a reference, so the destructor compares the state before the
    // look with the state after it.
    const nas::MirrorNote as_read;
    nas::MirrorNote& note;
    ~saver() {
      if (note != as_read) saveNote(dc, name, note);
    }
  } save_on_return{dc, name, note, note};
  const std::string rule = base::fs::Join(dc.UdevRulesDir, nas::DegradedRuleName(m.UUID));
  const base::time::Time now = dc.Now().UTC();

  if (!nas::MountedAt(dc.Roots.Proc, m.At)) {
    if (!mirror_unit) return;
    // B: a mirror unit that is not mounted.
    std::vector<nas::Part> members;
    for (const nas::Disk& d : disks) {
      for (const nas::Part& p : d.Parts) {
        if (p.UUID == m.UUID && p.FSType == "btrfs") members.push_back(p);
      }
    }
    if (members.empty()) return;
    // systemd is still working on this mount, so the look leaves it alone.
    if (auto [out, err] = run(ctx, dc.Systemctl, {"is-active", nas::UnitName(name)}); out == "activating") return;
    const nas::Part* member = nullptr;
    for (const nas::Part& p : members) {
      // Once the mirror has been written from one disk alone, only that disk may be mounted alone
      // again. If AloneFrom names the first disk and just the second is plugged in, nothing
      // matches, member stays null and the reason goes into Held.
      if (!p.UUIDSub.empty() && (note.AloneFrom.empty() || p.UUIDSub == note.AloneFrom)) {
        member = &p;
        break;
      }
    }
    if (member == nullptr) {
      note.Held = !note.AloneFrom.empty()
                      ? "it was last used from its other disk alone, and is not mounted from this one: what was "
                        "written there meanwhile would be lost. Plug that disk in again"
                      : "the disk here could not be told apart from the other (udev has no ID_FS_UUID_SUB for it)";
      say(name + ": " + note.Held);
      return;
    }
    const std::string device = base::fs::Join(dc.Dev, member->Name);
    (void)base::fs::MkdirAll(dc.UdevRulesDir, 0755);
    // The order matters: the rule is written, udev reloads its rules, a change event applies them
    // to the device, and settle waits up to 10 seconds for that before systemd is asked to mount.
    if (Error err = durable::WriteFile(rule, nas::DegradedRule(m.UUID, member->UUIDSub), 0644); !err.ok()) {
      say(name + ": the rule to mount it with a disk missing was not written: " + err.message());
      return;
    }
    (void)run(ctx, dc.Udevadm, {"control", "--reload"});
    (void)run(ctx, dc.Udevadm, {"trigger", "--action=change", device});
    (void)run(ctx, dc.Udevadm, {"settle", "--timeout=10"});
    if (auto [out, err] = run(ctx, dc.Systemctl, {"start", nas::UnitName(name)}); !err.ok()) {
      say(name + " could not be mounted from " + device + " alone: " + firstLine(out, err));
      return;
    }
    // A successful start is not taken as proof; the mount table decides.
    if (!nas::MountedAt(dc.Roots.Proc, m.At)) {
      say(name + " could not be mounted from " + device + " alone: systemd started it and it is not mounted");
      return;
    }
    note.Held.clear();
    // Set the first time only, so AloneAt keeps the moment the mirror began to run on one disk.
    if (note.AloneFrom.empty()) {
      note.AloneFrom = member->UUIDSub;
      note.AloneAt = now;
    }
    // What is written from now on lands on one disk only. The zero time marks that no check has
    // been started since.
    note.Recheck = true;
    note.RecheckAt = base::time::Time();
    say(name + " is mounted from " + device + ", with its other disk missing");
    return;
  }

  // A: mounted.
  auto [pool, have] = nas::PoolOf(dc.Roots, m.UUID);
  if (!have) return;
  const bool running = bgActive(ctx, dc, name);
  // A paused balance with no job running is resumed before anything else, even with a member
  // missing.
  if (pool.Op == "balance paused" && !running) {
    retry(ctx, dc, name, note, "resume", {dc.Btrfs, "balance", "resume", m.At}, say);
    return;
  }
  // Neither the file system nor a background job is busy; the steps below that start work wait for
  // this.
  const bool idle = pool.Op.empty() && !running;

  if (pool.Missing > 0) {
    // D: a member missing.
    if (!note.Recheck || !note.RecheckAt.IsZero()) {
      note.Recheck = true;
      note.RecheckAt = base::time::Time();
    }
    note.Back.clear();
    for (const nas::Disk& d : disks) {
      for (const nas::Part& p : d.Parts) {
        // Covers a disk lost while mounted, where the branch above never ran: the single device
        // still in use is recorded as the one holding the newest data.
        if (note.AloneFrom.empty() && pool.Devices.size() == 1 && p.Name == pool.Devices[0] && !p.UUIDSub.empty()) {
          note.AloneFrom = p.UUIDSub;
          note.AloneAt = now;
        }
        const bool in_use = std::find(pool.Devices.begin(), pool.Devices.end(), p.Name) != pool.Devices.end();
        // A partition with the pool's UUID that the pool does not use is the missing disk plugged
        // in again. It is not noted while a replacement is under way.
        if (p.UUID == m.UUID && p.FSType == "btrfs" && !in_use && !note.Replace) note.Back = p.Name;
      }
    }
    if (!idle) return;
    // Removing the missing member makes btrfs write the lost copies anew, and raid1 needs two
    // devices for that, so this waits until two are in use.
    if (note.Replace && pool.Devices.size() >= 2) {
      retry(ctx, dc, name, note, "remove", {dc.Btrfs, "device", "remove", "missing", m.At}, say);
    } else if (note.Unmirror == "missing") {
      retry(ctx, dc, name, note, "unmirror", unmirrorArgv(dc, m.At, "missing"), say);
    }
    return;
  }

  // C: every member present.
  struct stat st;
  // The rule is only for mounting short of a disk. Testing for it first avoids reloading udev at
  // each look.
  if (::lstat(rule.c_str(), &st) == 0) {
    (void)::unlink(rule.c_str());
    (void)run(ctx, dc.Udevadm, {"control", "--reload"});
  }
  // The notes about a missing disk end here, even while the pool is busy. Recheck stays, because
  // what was written to one disk still has to be checked.
  note.AloneFrom.clear();
  note.AloneAt = base::time::Time();
  note.Held.clear();
  note.Replace = false;
  note.Back.clear();
  if (!idle) return;
  const bool mirrored = pool.Mirrored();
  // Spans several looks: while the pool is still mirrored the work is started or retried, and the
  // first idle look that finds it unmirrored clears the note and changes the unit.
  if (!note.Unmirror.empty()) {
    if (mirrored) {
      retry(ctx, dc, name, note, "unmirror", unmirrorArgv(dc, m.At, note.UnmirrorPart(disks)), say);
      return;
    }
    note.Unmirror.clear();
    note.Work.clear();
    note.Tries = 0;
    note.Stopped.clear();
    // On one disk there is no second copy to repair from, so the pending check is dropped.
    note.Recheck = false;
    note.RecheckAt = base::time::Time();
    (void)setOptions(ctx, dc, unit, nas::Options("btrfs"));
    say(name + " is on one disk now");
    return;
  }
  // The unit follows what the pool really is, in both directions.
  if (mirrored && !mirror_unit) {
    (void)setOptions(ctx, dc, unit, nas::MirrorOptions());
    say(name + "'s unit now mounts it as a mirror");
  } else if (!mirrored && mirror_unit) {
    (void)setOptions(ctx, dc, unit, nas::Options("btrfs"));
    say(name + " is on one disk again; its unit says so");
  }
  // With soft, chunks that are already raid1 are skipped, so a repeated run only takes up what is
  // left. btrfs asks for -f when system chunks are converted by name. This comes before the
  // recheck.
  if (mirrored && pool.Once > 0) {
    retry(ctx, dc, name, note, "convert",
          {dc.Btrfs, "balance", "start", "-dconvert=raid1,soft", "-mconvert=raid1,soft", "-sconvert=raid1,soft", "-f",
           m.At},
          say);
    return;
  }
  auto [scrub, have_scrub] = nas::ScrubResult(base::fs::Join(dc.ScrubDir, name + ".txt"), now);
  const nas::Recheck check = nas::RecheckDue(note, scrub, have_scrub, now);
  if (check.done) {
    note.Recheck = false;
    note.RecheckAt = base::time::Time();
    if (note.Work == "recheck") {
      note.Work.clear();
      note.Tries = 0;
      note.Stopped.clear();
    }
    say(name + ": every file was checked after a disk was missing");
    return;
  }
  if (check.due && mirrored) {
    // Tries and Stopped are shared by the kinds of work, so they start afresh when the recheck
    // takes over.
    if (note.Work != "recheck") {
      note.Work = "recheck";
      note.Tries = 0;
      note.Stopped.clear();
    }
    // Checks start with Tries at 0, 1 and 2. When one is due with Tries at 3, Stopped is filled
    // and said once; later looks find it set and stay quiet. A start that fails is not counted.
    if (note.Tries < kChecks) {
      auto [out, err] = run(ctx, dc.Systemctl, {"start", "--no-block", "zevra-scrub@" + name + ".service"});
      if (!err.ok()) {
        say(name + ": the check after a disk was missing did not start: " + firstLine(out, err));
      } else {
        ++note.Tries;
        note.RecheckAt = now;
        say(name + ": checking every file, to copy onto both disks what was written while one was missing");
      }
    } else if (note.Stopped.empty()) {
      note.Stopped = Format(
          "The check after a disk was missing did not finish after %d tries; `journalctl -u zevra-scrub@%s` says why",
          kChecks, name);
      say(name + ": " + note.Stopped);
    }
    return;
  }
  // No work is left to do, so its name and count go. A stopped one is kept, so that its reason
  // stays in the note.
  if (!note.Recheck && !note.Work.empty() && note.Stopped.empty()) {
    note.Work.clear();
    note.Tries = 0;
  }
}

}  // namespace zevra::installer
