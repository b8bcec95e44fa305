/*
 * Judges requests to format, mount, mirror, replace or unmirror a disk from facts the caller has
 * already gathered, without touching the disks. Each check tests its rules in order and returns
 * the first refusal, so the order decides which sentence the administrator reads. CheckFormat and
 * CheckMount end with the rules for the new name; CheckMirror and CheckReplace first judge the
 * state of the existing disk, then the target through checkTarget, then whether the data fits.
 */
#include "internal/nas/checks.h"

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/common.h"

namespace zevra::nas {

namespace {

std::set<std::string> names(const std::vector<Mounted>& zevra) {
  std::set<std::string> out;
  for (const Mounted& m : zevra) out.insert(m.Name);
  return out;
}

const Mounted* zevraFor(const std::vector<Mounted>& zevra, std::string_view uuid) {
  // A filesystem without a UUID matches nothing; otherwise it would be taken for any listed disk
  // whose UUID is empty too. The pointer returned leads into the caller's vector.
  if (uuid.empty()) return nullptr;
  for (const Mounted& m : zevra) {
    if (m.UUID == uuid) return &m;
  }
  return nullptr;
}

std::string orUnknown(std::string_view s) { return s.empty() ? "a filesystem it does not recognise" : std::string(s); }

// Lets the confirmation be typed as the kernel name or the device path: " /dev/sdb " and "sdb"
// both give "sdb". substr is harmless on text shorter than five characters, as it just returns
// what there is.
std::string typedName(std::string_view typed) {
  std::string_view t = conftext::TrimSpace(typed);
  if (t.substr(0, 5) == "/dev/") t.remove_prefix(5);
  return std::string(t);
}

}  // namespace

// The form is tested before the reserved and taken names, so those two messages only ever show a
// well-formed name. taken is matched exactly.
Error checkName(std::string_view name, const std::set<std::string>& taken) {
  if (!ValidName(name)) {
    return errorf("a disk's name is letters and digits, starting with a letter, up to 24: %q is not", name);
  }
  if (Reserved(name)) return errorf("%s is a folder the apps use; choose another name", name);
  if (taken.count(std::string(name)) > 0) return errorf("a disk is already called %s", name);
  return Error();
}

// The disk is judged before the confirmation and the name, so an unusable disk is refused whatever
// was typed. Most disk rules are repeated in TargetProblem with other wording; a rule changed here
// usually has to change there too.
Error CheckFormat(const std::vector<Disk>& disks, std::string_view disk, std::string_view typed, std::string_view name,
                  const std::vector<Mounted>& zevra) {
  auto [d, found] = Find(disks, disk);
  if (!found) return errorf("there is no disk %s here", disk);
  if (d.System) return errorf("%s is the disk this machine runs from, and is never formatted here", d.Path());
  if (auto held = d.held(); !held.empty()) {
    return errorf("%s is in use by %s (an encrypted, LVM or RAID volume); nothing was done", d.Path(),
                  conftext::Join(held, ", "));
  }
  if (d.ReadOnly) return errorf("%s is read-only", d.Path());
  if (d.Bytes < kMinDisk) return errorf("%s is too small to hold anything worth sharing", d.Path());
  // One partition in use refuses the whole disk, since formatting erases all of them.
  for (const Part& p : d.Parts) {
    if (!p.Mounted.empty()) return errorf("%s is in use (mounted at %s); eject it first", p.Path(), p.Mounted);
    // The other member of a multi-device btrfs shows no mount point of its
    // own, yet erasing it destroys the filesystem that is mounted.
    if (p.InBtrfs) return errorf("%s is a disk of a btrfs in use", p.Path());
    if (const Mounted* z = zevraFor(zevra, p.UUID)) {
      return errorf("%s is the zevra's disk %s; eject it first", p.Path(), z->Name);
    }
  }
  // Compared with the name of the disk that was found, not with the request's own text, so a
  // "/dev/" in either one does not matter.
  if (typedName(typed) != d.Name) return errorf("that does not match %s, so nothing was done", d.Name);
  return checkName(name, names(zevra));
}

// Nothing is erased here, so no typed confirmation is asked for. The name is judged only once the
// partition itself is acceptable.
Error CheckMount(const std::vector<Disk>& disks, std::string_view part, std::string_view name,
                 const std::vector<Mounted>& zevra) {
  FoundPart f = FindPart(disks, part);
  if (!f.found) return errorf("there is no partition %s here", part);
  ZEVRA_RETURN_IF_ERROR(CheckMountable(f.disk, f.part, zevra));
  return checkName(name, names(zevra));
}

Error CheckMountable(const Disk& disk, const Part& p, const std::vector<Mounted>& zevra) {
  if (disk.System) return errorf("%s is on the disk this machine runs from", p.Path());
  // A partition held by another volume is in use even though it shows no mount point of its own.
  if (!p.Holders.empty()) {
    return errorf("%s is in use by %s (an encrypted, LVM or RAID volume)", p.Path(), conftext::Join(p.Holders, ", "));
  }
  if (!p.Mounted.empty()) return errorf("%s is already mounted at %s", p.Path(), p.Mounted);
  // An empty UUID is refused before ValidUUID sees it, so that the administrator is told to format
  // the disk instead of reading about an odd UUID.
  if (p.UUID.empty()) return errorf("%s has no filesystem the zevra can read; format the disk to use it", p.Path());
  if (!ValidUUID(p.UUID)) return errorf("%s has a filesystem UUID the zevra does not use (%q)", p.Path(), p.UUID);
  // Tested before the btrfs rule below, so a disk already in the list is refused by its name
  // there.
  if (const Mounted* z = zevraFor(zevra, p.UUID)) return errorf("%s is already the zevra's disk %s", p.Path(), z->Name);
  // Mounted through another of its disks: a second mount would give the
  // same files a second place, and the shares' owners to all of them.
  if (p.InBtrfs) return errorf("%s is a disk of a btrfs in use", p.Path());
  // An empty answer from MountType means a filesystem that is not mounted here. orUnknown fills
  // the sentence when even the type is unknown.
  if (MountType(p.FSType).empty()) {
    return errorf("%s is %s, which the zevra does not mount; it uses btrfs, ext4, exFAT and NTFS", p.Path(),
                  orUnknown(p.FSType));
  }
  return Error();
}

namespace {

// Looks up by the NAS disk's name, where zevraFor looks up by UUID; null when no listed disk has
// it.
const Mounted* find(const std::vector<Mounted>& zevra, std::string_view name) {
  for (const Mounted& m : zevra) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

Error notFound(std::string_view name) { return errorf("the zevra does not mount a disk called %s", name); }

Error busy(std::string_view name, const Pool& pool) {
  return errorf("%s is busy (%s); wait for it to finish", name, pool.Op);
}

// Both sizes are shown, so that the administrator can see how much larger the target would have to
// be.
Error doesNotFit(std::string_view name, int64_t used, const Disk& target) {
  return errorf("%s holds %s and %s has %s: what is on it does not fit", name, Size(used), target.Path(),
                Size(target.Bytes));
}

}  // namespace

// Takes no confirmation, so it can also be used to decide which disks to offer before anything is
// typed.
Error TargetProblem(const Disk& d, const std::vector<Mounted>& zevra) {
  if (d.System) return errorf("%s is the disk this machine runs from, and is never used for anything here", d.Path());
  if (auto held = d.held(); !held.empty()) {
    return errorf("%s is in use by %s (an encrypted, LVM or RAID volume)", d.Path(), conftext::Join(held, ", "));
  }
  if (d.ReadOnly) return errorf("%s is read-only", d.Path());
  if (d.Bytes < kMinDisk) return errorf("%s is too small to hold anything worth keeping", d.Path());
  for (const Part& p : d.Parts) {
    if (!p.Mounted.empty()) return errorf("%s is in use (mounted at %s); eject it first", p.Path(), p.Mounted);
    if (p.InBtrfs) return errorf("%s is a disk of a btrfs in use", p.Path());
    if (const Mounted* z = zevraFor(zevra, p.UUID))
      return errorf("%s is the zevra's disk %s already", p.Path(), z->Name);
  }
  return Error();
}

std::pair<Disk, Error> checkTarget(const std::vector<Disk>& disks, std::string_view target, std::string_view typed,
                                   const std::vector<Mounted>& zevra) {
  auto [d, found] = Find(disks, target);
  if (!found) return {d, errorf("there is no disk %s here", target)};
  // The target's own problem comes before the confirmation: retyping the name would not help with
  // a disk that cannot be used.
  if (Error err = TargetProblem(d, zevra); !err.ok()) return {d, err};
  if (typedName(typed) != d.Name) return {d, errorf("that does not match %s, so nothing was done", d.Name)};
  return {d, Error()};
}

// Mirroring keeps the disk's data and erases only the target. The existing disk must be a mounted
// btrfs, not yet a mirror and with no operation running.
Error CheckMirror(const std::vector<Disk>& disks, std::string_view name, std::string_view target,
                  std::string_view typed, const std::vector<Mounted>& zevra, const MirrorFacts& facts) {
  const Mounted* m = find(zevra, name);
  if (m == nullptr) return notFound(name);
  if (m->FSType != "btrfs") {
    return errorf("%s is %s; only a btrfs disk can be mirrored -- format one, or move what is on it", name, m->FSType);
  }
  // Tested before pool and used are read: in facts never filled in, used is 0 and would say
  // nothing of the real data.
  if (!facts.mounted) return errorf("%s is not plugged in", name);
  if (facts.pool.Mirrored()) return errorf("%s is a mirror already", name);
  if (!facts.pool.Op.empty()) return busy(name, facts.pool);
  auto [d, err] = checkTarget(disks, target, typed, zevra);
  if (!err.ok()) return err;
  // The whole target is measured against the bytes in use, not against the size of the present
  // disk, so a smaller target can pass.
  if (!Fits(d.Bytes, facts.used)) return doesNotFit(name, facts.used, d);
  return Error();
}

// Differs from CheckMirror in needing a missing member and at least one remaining disk to copy
// from. The target is judged by the same rules, confirmation included.
Error CheckReplace(const std::vector<Disk>& disks, std::string_view name, std::string_view target,
                   std::string_view typed, const std::vector<Mounted>& zevra, const MirrorFacts& facts) {
  if (find(zevra, name) == nullptr) return notFound(name);
  if (!facts.mounted) return errorf("%s is not mounted", name);
  if (facts.pool.Missing == 0) return errorf("no disk of %s is missing", name);
  if (facts.pool.Devices.empty()) return errorf("%s has no disk left to copy from", name);
  if (!facts.pool.Op.empty()) return busy(name, facts.pool);
  auto [d, err] = checkTarget(disks, target, typed, zevra);
  if (!err.ok()) return err;
  if (!Fits(d.Bytes, facts.used)) return doesNotFit(name, facts.used, d);
  return Error();
}

// The confirmation here is the NAS disk's name, not a kernel name, so only surrounding spaces are
// dropped and no "/dev/" is.
Error CheckUnmirror(std::string_view name, std::string_view which, std::string_view typed,
                    const std::vector<Mounted>& zevra, const MirrorFacts& facts, int64_t keep) {
  const Pool& pool = facts.pool;
  if (find(zevra, name) == nullptr) return notFound(name);
  if (!facts.mounted) return errorf("%s is not mounted", name);
  if (!pool.Mirrored()) return errorf("%s is not a mirror", name);
  if (!pool.Op.empty()) return busy(name, pool);
  if (conftext::TrimSpace(typed) != name) return errorf("that does not match %s, so nothing was done", name);
  // Any value but "missing" names a present member. With members sda and sdb, "sdb" goes on to the
  // size test and "sdc" is refused.
  if (which != "missing") {
    // While a member is missing, taking out a present one would remove a copy the mirror may still
    // depend on.
    if (pool.Missing > 0) return errorf("a disk of %s is missing: only that one can be taken out now", name);
    if (std::find(pool.Devices.begin(), pool.Devices.end(), which) == pool.Devices.end()) {
      return errorf("%s is not a disk of %s", which, name);
    }
    // The data must fit on the one member that stays, whose size is keep.
    if (!Fits(keep, facts.used)) {
      return errorf("%s holds %s, which does not fit on the disk that would stay", name, Size(facts.used));
    }
    return Error();
  }
  // Taking out a missing member needs no size test, so keep is not read on this path.
  if (pool.Missing == 0) return errorf("no disk of %s is missing", name);
  return Error();
}

}  // namespace zevra::nas
