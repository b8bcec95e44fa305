// Mirror tending: once a period the module looks at every btrfs disk Zevra
// mounts and asks the install daemon to tend them only when it finds work
// the daemon has not noted yet. The rules below are the daemon's own
// lifecycle seen from outside; once the daemon has done the work and noted
// it, they find nothing, so a healthy machine never wakes the daemon.
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/nas/nas.h"
#include "internal/nas/common.h"
#include "internal/nas/pool.h"

namespace zevra::broker::nas {

namespace {

using base::fs::Join;
using base::time::Time;

// Used when the config gives no positive wait of its own.
constexpr base::time::Duration kDefaultHalfWait = 180 * base::time::kSecond;
constexpr base::time::Duration kTendLimit = 300 * base::time::kSecond;

// Any failure of stat, not only a missing file, counts as not there.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One rule file per filesystem. Found beside a complete mirror, it tells mirrorNeeds that
// something is left over from the time a disk was missing.
std::string udevRule(const std::string& dir, const std::string& uuid) {
  return Join(dir, "65-zevra-mirror-" + uuid + ".rules");
}

bool listed(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string scrubPath(const NASConfig& c, const std::string& name) { return Join(c.StateDir, "scrub", name + ".txt"); }

}  // namespace

base::time::Time nasModule::now() const { return cfg_.Clock != nullptr ? cfg_.Clock->Now() : base::time::SystemClock().Now(); }

// Remembers when a disk was first seen unmounted; later calls return that same time, and a call
// with false forgets it. The times are held in memory, so a restart begins the wait again.
Time nasModule::unmountedSince(const std::string& name, bool unmounted) {
  std::lock_guard l(seenMu_);
  if (!unmounted) {
    unmounted_.erase(name);
    return Time();
  }
  auto [it, added] = unmounted_.try_emplace(name, Time());
  if (added) it->second = now();
  return it->second;
}

// Gives the first reason the daemon is needed for this disk, or an empty string. Three cases are
// taken in turn: not mounted, mounted with all its disks, and mounted with one missing. The order
// of the tests decides which reason wins.
std::string nasModule::mirrorNeeds(const lib::Mounted& m, const std::vector<lib::Disk>& disks) {
  const std::string& name = m.Name;
  const bool mirror = unitMirrored(name);
  const lib::MirrorNote note = lib::ReadNote(cfg_.NoteDir, name);
  std::vector<lib::Part> here;
  for (const lib::Disk& d : disks) {
    for (const lib::Part& p : d.Parts) {
      // The halves of a btrfs mirror share one UUID, so this finds every half that is plugged in;
      // UUIDSub is what tells them apart.
      if (p.UUID == m.UUID && p.FSType == "btrfs") here.push_back(p);
    }
  }
  auto [pool, known] = lib::PoolOf(cfg_.Roots, m.UUID);
  const bool up = known && lib::MountedAt(cfg_.Roots.Proc, m.At);

  if (!up) {
    const Time since = unmountedSince(name, true);
    const base::time::Duration wait = cfg_.HalfWait > base::time::Duration() ? cfg_.HalfWait : kDefaultHalfWait;
    // Gives a slow second disk time to appear. With the default, a mirror first seen unmounted is
    // left alone for 180 seconds. A disk that is not a mirror is never reported from here.
    if (!mirror || here.empty() || now().Sub(since) < wait) return "";
    for (const lib::Part& p : here) {
      if (p.UUIDSub.empty()) continue;
      // Once a mirror has been used from one disk alone, the other half is out of date, so only
      // the noted half counts as one to mount from.
      if (note.AloneFrom.empty() || note.AloneFrom == p.UUIDSub) {
        return name + " is a mirror not mounted, and " + p.Name + " is here";
      }
    }
    // Reported until the daemon notes that it is held, then quiet.
    if (note.Held.empty()) return name + " is a mirror not mounted, and only a disk it must not be mounted from is here";
    return "";
  }
  unmountedSince(name, false);

  // A stop keeps back the reasons that would start that work again. Leftovers to clear, and a unit
  // that disagrees with the pool, are still reported.
  const bool stopped = !note.Stopped.empty();
  if (pool.Op == "balance paused" && !stopped) return name + "'s copy is paused";
  // With all disks back, any trace of the missing time is reported first, even while an operation
  // is running.
  if (pool.Missing == 0) {
    if (exists(udevRule(cfg_.UdevRulesDir, m.UUID)) || !note.AloneFrom.empty() || !note.Held.empty() ||
        note.Replace || !note.Back.empty()) {
      return name + " has both its disks again";
    }
    if (!pool.Op.empty()) return "";
    if (!note.Unmirror.empty() && !stopped) return name + " is being taken off a disk";
    if (mirror != pool.Mirrored()) return name + "'s unit does not say what it is";
    // A mirrored pool can still hold data with a single copy, such as what was written while one
    // disk was away.
    if (pool.Mirrored() && pool.Once > 0 && !stopped) return name + " holds some data once";
    auto [scrub, have] = lib::ScrubResult(scrubPath(cfg_, name), now());
    const lib::Recheck due = lib::RecheckDue(note, scrub, have, now());
    if (due.done) return name + "'s check after a disk was missing is done";
    // A stop holds this back only if the check itself was what was stopped.
    if (due.due && pool.Mirrored() && !(stopped && note.Work == "recheck")) return name + " wants every file checked";
    if (!note.Recheck && !note.Work.empty() && !stopped) return name + "'s work is done";
    return "";
  }

  // Finds a partition of this filesystem that the pool is not using, meaning the lost disk is
  // plugged in again. During a replace it is not looked for.
  std::string back;
  if (!note.Replace) {
    for (const lib::Part& p : here) {
      if (!listed(pool.Devices, p.Name)) back = p.Name;
    }
  }
  // True only when the pool is down to one device and that device has an id the daemon can note.
  bool alone = false;
  if (pool.Devices.size() == 1) {
    for (const lib::Part& p : here) {
      if (p.Name == pool.Devices[0]) alone = !p.UUIDSub.empty();
    }
  }
  // While a disk is missing, the note must ask for a recheck that has no time set yet.
  if (!(note.Recheck && note.RecheckAt.IsZero())) return name + " is used with a disk missing";
  // Compared with the note, so plugging in and pulling out are each reported until the daemon has
  // noted them.
  if (back != note.Back) return name + "'s missing disk is plugged in, or out, again";
  if (note.AloneFrom.empty() && alone) return name + " is used from one disk, not yet noted";
  if (!pool.Op.empty() || stopped) return "";
  // No operation is running and nothing was stopped, so a replace or removal still in the note
  // ended before it was done.
  if ((note.Replace && pool.Devices.size() >= 2) || note.Unmirror == "missing") {
    return name + "'s work in the background stopped";
  }
  return "";
}

// One reason is enough, because the tend request names no disk. Timers are compared both ways: a
// disk without one, and one without a disk.
std::string nasModule::needTend() {
  auto listed_disks = lib::Disks(cfg_.Roots);
  // If the disks cannot be listed, an unmounted mirror finds no half here and gives no reason.
  const std::vector<lib::Disk> disks = listed_disks.ok() ? *listed_disks : std::vector<lib::Disk>{};
  const std::set<std::string> timers = lib::ScrubTimers(cfg_.UnitDir);
  std::set<std::string> seen;
  for (const lib::Mounted& m : lib::ZevraMounts(cfg_.UnitDir)) {
    if (m.FSType != "btrfs") continue;
    seen.insert(m.Name);
    if (!timers.contains(m.Name)) return m.Name + " has no monthly check";
    if (std::string why = mirrorNeeds(m, disks); !why.empty()) return why;
  }
  for (const std::string& name : timers) {
    if (!seen.contains(name)) return "a monthly check is left of " + name;
  }
  return "";
}

void nasModule::tendOnce(const Context& ctx) {
  if (cfg_.Installer == nullptr) return;
  if (cfg_.Gate != nullptr && !cfg_.Gate->Enabled("nas")) return;
  // A running job is left alone; the next period looks again.
  if (std::optional<install::Job> job = cfg_.Installer->Current(); job && job->State == "running") return;
  if (std::string apart = jobsApart(); !apart.empty()) {
    // The flag is not cleared here, so the reason is logged once and not every period.
    if (!apartSaid_.exchange(true)) log_.Printf("nas: the disks are not tended: %s", apart);
    return;
  }
  const std::string why = needTend();
  if (why.empty()) return;
  base::context::Scoped limited(base::context::WithTimeout(ctx, kTendLimit));
  installer::DiskRequest req;
  req.Op = "tend";
  // The reason is not sent to the daemon; it appears only in the log line of a failure.
  auto [answer, err] = cfg_.Installer->ops().Disk(limited.ctx(), req, nullptr);
  if (!err.ok()) {
    log_.Printf("nas: tending the disks (%s): %v", why, err);
  } else if (!answer.empty()) {
    log_.Printf("nas: %s", answer);
  }
}

// Sleeps before it looks, so the first tending comes one period after the start. It ends when the
// sleep reports that it was cut short.
void nasModule::tendLoop(const Context& ctx, base::time::Duration period) {
  base::time::Clock& clock = cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock();
  while (base::context::Sleep(ctx, period, clock)) tendOnce(ctx);
}

void nasModule::mirrorState(json::Object& out, const lib::Mounted& m, const std::vector<lib::Disk>& disks,
                            const std::vector<lib::Mounted>& zevra, int64_t used) const {
  if (m.FSType != "btrfs") return;
  const lib::MirrorNote note = lib::ReadNote(cfg_.NoteDir, m.Name);
  if (auto [scrub, have] = lib::ScrubResult(scrubPath(cfg_, m.Name), now()); have) {
    out["scrub"] = valueOf(scrub);
  }
  auto [pool, known] = lib::PoolOf(cfg_.Roots, m.UUID);
  // The pool is not known to the system, so what can be told comes from the unit and the note, and
  // the answer ends there.
  if (!known) {
    out["mirror"] = unitMirrored(m.Name);
    out["held"] = note.Held;
    out["stopped"] = note.Stopped;
    out["held_other"] = !note.Held.empty() && !note.AloneFrom.empty();
    return;
  }
  out["mirror"] = pool.Mirrored();
  json::Array devices;
  for (const std::string& dev : pool.Devices) {
    json::Object d;
    d["part"] = dev;
    // Device names carry the prefix and the disk list does not: "/dev/sda1" is looked up as
    // "sda1".
    const std::string_view bare = lib::hasPrefix(dev, "/dev/") ? std::string_view(dev).substr(5) : std::string_view(dev);
    if (lib::FoundPart f = lib::FindPart(disks, bare); f.found) {
      d["disk"] = f.disk.Name;
      d["model"] = f.disk.Model;
      d["usb"] = f.disk.USB;
      d["serial"] = f.disk.Serial;
      d["bytes"] = f.part.Bytes;
    }
    devices.emplace_back(std::move(d));
  }
  out["devices"] = std::move(devices);
  out["missing"] = pool.Missing;
  out["op"] = pool.Op;
  // The share of data held twice, in percent: 300 twice and 100 once gives 75. An empty pool
  // counts as 100, which also avoids dividing by zero.
  out["copied"] = pool.Twice + pool.Once == 0 ? int64_t{100} : pool.Twice * 100 / (pool.Twice + pool.Once);
  out["errors"] = pool.Errors;

  // Only the disks the mirror's own checks take.
  json::Array targets;
  for (const lib::Disk& d : disks) {
    if (!lib::TargetProblem(d, zevra).ok()) continue;
    json::Object t;
    t["disk"] = d.Name;
    t["model"] = d.Model;
    t["usb"] = d.USB;
    t["bytes"] = d.Bytes;
    t["fits"] = lib::Fits(d.Bytes, used);
    targets.emplace_back(std::move(t));
  }
  out["targets"] = std::move(targets);

  // The note names a disk by its id, but the page needs a partition: "sub:" and the id become,
  // say, "sda1". If no plugged-in partition has that id, it is reported as "missing".
  std::string unmirror = note.Unmirror;
  if (!unmirror.empty() && unmirror != "missing") {
    const std::string sub = lib::hasPrefix(unmirror, "sub:") ? unmirror.substr(4) : unmirror;
    unmirror = "missing";
    bool found = false;
    for (const lib::Disk& d : disks) {
      for (const lib::Part& p : d.Parts) {
        if (!found && !sub.empty() && p.UUIDSub == sub) {
          unmirror = p.Name;
          found = true;
        }
      }
    }
  }
  out["unmirror"] = unmirror;
  out["stopped"] = note.Stopped;
  out["held"] = note.Held;
  out["recheck"] = note.Recheck;
  out["back"] = note.Back;
  if (note.Work == "recheck") out["recheckStopped"] = !note.Stopped.empty();
}

}  // namespace zevra::broker::nas
