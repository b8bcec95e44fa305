// A NAS disk that is a btrfs mirror: the kernel's view of the filesystem,
// the note the install daemon keeps between its looks, the result of the
// last full check, and the mount unit's options. All readers or pure
// functions; the install daemon writes what they read.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/nas/disks.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::nas {

struct Pool {
  std::string UUID{};
  // Member devices present, sorted.
  std::vector<std::string> Devices{};
  // Members the filesystem lacks, never below 0.
  int64_t Missing = 0;
  // Members it has, present or not.
  int64_t Members = 0;
  // The exclusive operation running ("balance paused" too); "" when none.
  std::string Op{};
  // Bytes in profiles that keep a copy on a second disk.
  int64_t Twice = 0;
  // Bytes in profiles that do not survive the loss of a disk.
  int64_t Once = 0;
  // Every error counter of every member, summed.
  int64_t Errors = 0;

  bool Mirrored() const { return Members >= 2 || Devices.size() >= 2; }
  bool operator==(const Pool&) const = default;
};

// The btrfs of that UUID as the kernel shows it, and whether the kernel
// knows it at all.
std::pair<Pool, bool> PoolOf(const Roots& roots, std::string_view uuid);

// What the install daemon knows of one NAS disk's mirror.
struct MirrorNote {
  // The sub-UUID of the one member the mirror runs on while the other is
  // missing.
  std::string AloneFrom{};
  base::time::Time AloneAt{};
  // A check of every file is owed because a member was missing.
  bool Recheck = false;
  // When the latest such check was started; zero while none was.
  base::time::Time RecheckAt{};
  // The member to take out: "missing" or "sub:" and its sub-UUID.
  std::string Unmirror{};
  // A new disk took a missing one's place; the missing one is still to go.
  bool Replace = false;
  // A member plugged in but not part of the running filesystem.
  std::string Back{};
  int64_t Tries = 0;
  // "convert", "remove", "unmirror", "resume" or "recheck".
  std::string Work{};
  // Why the work is no longer started, after its last try.
  std::string Stopped{};
  // Why the mirror is not mounted from the disk that is here.
  std::string Held{};

  // The partition an unfinished unmirror takes out: "missing", or the
  // kernel name of the member noted by its sub-UUID ("missing" when it is
  // not here).
  std::string UnmirrorPart(const std::vector<Disk>& disks) const;

  void JsonFields(base::json::Fields& f);
  bool operator==(const MirrorNote&) const = default;
};

std::string NotePath(std::string_view dir, std::string_view name);
// The note of the disk, or the empty note when there is none or it cannot
// be read; a member of the wrong type is left empty, the rest still read.
MirrorNote ReadNote(std::string_view dir, std::string_view name);

// The last full check of a disk.
struct Scrub {
  // When the result file was last written.
  base::time::Time At{};
  // "finished", "interrupted", "running" or "unreadable".
  std::string State{};
  int64_t Errors = 0;
  int64_t Corrected = 0;
  int64_t Uncorrectable = 0;

  void JsonFields(base::json::Fields& f);
  bool operator==(const Scrub&) const = default;
};

// The check's result file, and whether there is one.
std::pair<Scrub, bool> ScrubResult(const std::string& path, base::time::Time now);

struct Recheck {
  bool due = false;   // start the owed check now
  bool done = false;  // the owed check has finished
};
Recheck RecheckDue(const MirrorNote& note, const Scrub& scrub, bool have, base::time::Time now);

// The unit's options say "degraded": the disk is mounted as a mirror.
bool UnitMirrored(std::string_view unit);
// The unit with every Options= line saying options.
std::string WithOptions(std::string_view unit, std::string_view options);

// The unit of a disk's monthly check of every file.
std::string ScrubTimerUnit(std::string_view name);
// The disk names whose monthly check is enabled in the unit directory;
// none when its timers folder cannot be read.
std::set<std::string> ScrubTimers(const std::string& unit_dir);

// What is used fits on a disk of that size with a twentieth to spare.
bool Fits(int64_t bytes, int64_t used);
// A byte count for people: "0B", "1.5K", "10K", "1.8T".
std::string Size(int64_t n);

}  // namespace zevra::nas
