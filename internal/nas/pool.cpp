/*
 * Reads the state of a mounted btrfs and of its checks from files and works out what follows from
 * it. PoolOf sums up the kernel's view, ReadNote loads the note kept for a disk and ScrubResult
 * reads what a check printed; RecheckDue then weighs note and result against each other. The other
 * functions deal with unit files and sizes. Nothing is written here, and what cannot be read gives
 * empty values or false in place of an error.
 */
#include "internal/nas/pool.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include <re2/re2.h>

#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/common.h"

namespace zevra::nas {

namespace {

using base::fs::Join;

// Takes a line such as "csum_errors: 3" apart into name and number. It is compiled on first use
// and then shared by later calls.
const re2::RE2& scrubCounterRE() {
  static const re2::RE2 re(R"(^\s*([a-z_]+):\s+(\d+)\s*$)");
  return re;
}

constexpr size_t kScrubLine = 64 << 10;

// Text that is no number counts as 0, so an unreadable counter looks the same as a real zero.
int64_t number(std::string_view s) {
  auto n = conftext::ParseInt(conftext::TrimSpace(s));
  return n ? *n : 0;
}

}  // namespace

std::pair<Pool, bool> PoolOf(const Roots& roots, std::string_view uuid) {
  // The UUID becomes part of a path below, so it is checked first.
  if (!ValidUUID(uuid)) return {Pool{}, false};
  const std::string dir = Join(roots.Sys, "fs", "btrfs", uuid);
  struct stat st;
  // The kernel shows this directory only for a mounted btrfs, so false also covers one that is
  // merely not mounted.
  if (::stat(dir.c_str(), &st) != 0) return {Pool{}, false};
  Pool p;
  p.UUID = std::string(uuid);
  p.Devices = listOrNothing(Join(dir, "devices"));
  int64_t flagged = 0;
  for (const std::string& slot : listOrNothing(Join(dir, "devinfo"))) {
    const std::string slot_dir = Join(dir, "devinfo", slot);
    ++p.Members;
    if (read(slot_dir, "missing") == "1") ++flagged;
    auto stats = base::fs::ReadFile(Join(slot_dir, "error_stats"));
    if (!stats.ok()) continue;
    for (const std::string& line : conftext::Split(*stats, '\n')) {
      const std::vector<std::string> f = conftext::Fields(line);
      // The error counters of all members are added up into one number.
      if (f.size() == 2) p.Errors += number(f[1]);
    }
  }
  // A lost disk can show as a device too few, as a flagged slot or as both. Taking the larger
  // number counts it once: 2 members, 1 device and 1 flag give 1. The 0 covers a missing devinfo
  // directory, where the difference would be negative.
  p.Missing = std::max<int64_t>({p.Members - static_cast<int64_t>(p.Devices.size()), flagged, 0});
  p.Op = read(dir, "exclusive_operation");
  if (p.Op == "none") p.Op.clear();
  for (const char* kind : {"data", "metadata", "system"}) {
    const std::string kind_dir = Join(dir, "allocation", kind);
    for (const std::string& profile : listOrNothing(kind_dir)) {
      const int64_t used = number(read(Join(kind_dir, profile), "used_bytes"));
      // Profiles in neither list, such as raid0, are left out of both sums.
      if (profile == "raid1" || profile == "raid10" || profile == "raid1c3" || profile == "raid1c4") {
        p.Twice += used;
      } else if (profile == "single" || profile == "dup") {
        // Two copies on one disk do not survive that disk's loss.
        p.Once += used;
      }
    }
  }
  return {p, true};
}

void MirrorNote::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("alone_from", AloneFrom, kOmitEmpty);
  f("alone_at", AloneAt);
  f("recheck", Recheck, kOmitEmpty);
  f("recheck_at", RecheckAt);
  f("unmirror", Unmirror, kOmitEmpty);
  f("replace", Replace, kOmitEmpty);
  f("back", Back, kOmitEmpty);
  f("tries", Tries, kOmitEmpty);
  f("work", Work, kOmitEmpty);
  f("stopped", Stopped, kOmitEmpty);
  f("held", Held, kOmitEmpty);
}

void Scrub::JsonFields(base::json::Fields& f) {
  f("at", At);
  f("state", State);
  f("errors", Errors);
  f("corrected", Corrected);
  f("uncorrectable", Uncorrectable);
}

std::string NotePath(std::string_view dir, std::string_view name) { return Join(dir, std::string(name) + ".json"); }

// A missing file, broken JSON and anything but an object all give an empty note.
MirrorNote ReadNote(std::string_view dir, std::string_view name) {
  MirrorNote note;
  auto text = base::fs::ReadFile(NotePath(dir, name));
  if (!text.ok()) return note;
  auto doc = base::json::Parse(*text);
  if (!doc.ok() || !doc->is_object()) return note;
  // One member at a time, so that one of the wrong type costs only itself.
  for (const auto& member : doc->as_object()) {
    base::json::Object one;
    one.emplace(member.key(), member.value());
    auto encoded = base::json::Marshal(base::json::Value(std::move(one)));
    if (!encoded.ok()) continue;
    MirrorNote field;
    // Tried on a scratch note first, so that a member that does not fit leaves the real one
    // untouched. Decoding piece by piece relies on members absent from the text keeping their
    // values.
    if (base::json::Unmarshal(*encoded, field).ok()) (void)base::json::Unmarshal(*encoded, note);
  }
  return note;
}

std::pair<Scrub, bool> ScrubResult(const std::string& path, base::time::Time now) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {Scrub{}, false};
  Scrub s;
  s.At = base::time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The service empties the file at the start and the counters come at the end, so an empty file
  // means a check under way. After more than 24 hours it is taken as broken off.
  if (st.st_size == 0) {
    s.State = now.Sub(s.At) > 24 * base::time::kHour ? "interrupted" : "running";
    return {s, true};
  }
  auto text = base::fs::ReadFile(path);
  if (!text.ok()) return {Scrub{}, false};
  std::map<std::string, int64_t> counters;
  std::string status;
  auto lines = base::fs::LineReader::FromString(std::move(*text), kScrubLine);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line.ok()) break;
    std::string key, value;
    if (re2::RE2::FullMatch(*line, scrubCounterRE(), &key, &value)) {
      // Added up, so that a counter printed more than once is summed and not overwritten.
      counters[key] += number(value);
      continue;
    }
    const std::string_view trimmed = conftext::TrimSpace(*line);
    const size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    if (conftext::EqualFoldAscii(conftext::TrimSpace(trimmed.substr(0, colon)), "status")) {
      status = conftext::AsciiLower(conftext::TrimSpace(trimmed.substr(colon + 1)));
    }
  }
  // Text without a single counter, such as an error message, says nothing about the disk.
  if (counters.empty()) {
    s.State = "unreadable";
    return {s, true};
  }
  // A counter that was not printed is created here as 0.
  s.Errors = counters["read_errors"] + counters["csum_errors"] + counters["verify_errors"] + counters["super_errors"];
  s.Corrected = counters["corrected_errors"];
  s.Uncorrectable = counters["uncorrectable_errors"];
  // The status line is optional: counters without one count as finished.
  s.State = !status.empty() && status != "finished" ? "interrupted" : "finished";
  return {s, true};
}

Recheck RecheckDue(const MirrorNote& note, const Scrub& scrub, bool have, base::time::Time now) {
  if (!note.Recheck) return {};
  if (note.RecheckAt.IsZero()) return {.due = true};
  // A result from before RecheckAt proves nothing about this recheck. Of the newer ones, a running
  // check is waited for, a finished one settles it, and an interrupted or unreadable one calls for
  // another.
  if (have && scrub.At > note.RecheckAt) {
    if (scrub.State == "running") return {};
    if (scrub.State == "finished") return {.done = true};
    return {.due = true};
  }
  // A check that left no newer result within two days is taken as lost.
  return {.due = now.Sub(note.RecheckAt) > 48 * base::time::kHour};
}

std::string ScrubTimerUnit(std::string_view name) { return "zevra-scrub@" + std::string(name) + ".timer"; }

// Reads the links that enabling a timer leaves in timers.target.wants, so the names are those of
// enabled timers, running or not.
std::set<std::string> ScrubTimers(const std::string& unit_dir) {
  constexpr std::string_view kPrefix = "zevra-scrub@", kSuffix = ".timer";
  std::set<std::string> names;
  for (const std::string& entry : listOrNothing(Join(unit_dir, "timers.target.wants"))) {
    // The length test keeps prefix and suffix from overlapping. The bare zevra-scrub@.timer passes
    // it with an empty name, which ValidName then refuses.
    if (!hasPrefix(entry, kPrefix) || entry.size() < kPrefix.size() + kSuffix.size() ||
        std::string_view(entry).substr(entry.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    std::string name = entry.substr(kPrefix.size(), entry.size() - kPrefix.size() - kSuffix.size());
    if (ValidName(name)) names.insert(std::move(name));
  }
  return names;
}

bool UnitMirrored(std::string_view unit) {
  for (const std::string& line : conftext::Split(unit, '\n')) {
    if (!hasPrefix(line, "Options=")) continue;
    for (const std::string& item : conftext::Split(std::string_view(line).substr(8), ',')) {
      // Whole items are compared, so an option that merely contains the word does not count.
      if (item == "degraded") return true;
    }
  }
  return false;
}

// A unit without an Options= line gets none added.
std::string WithOptions(std::string_view unit, std::string_view options) {
  std::vector<std::string> lines = conftext::Split(unit, '\n');
  for (std::string& line : lines) {
    if (hasPrefix(line, "Options=")) line = "Options=" + std::string(options);
  }
  return conftext::Join(lines, "\n");
}

// Keeps a twentieth free: 1000 bytes take at most 950. Dividing before subtracting cannot overflow
// for large disks.
bool Fits(int64_t bytes, int64_t used) { return used <= bytes - bytes / 20; }

std::string Size(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "K", "M", "G", "T", "P"};
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  // One decimal is shown only for scaled values below 10: 1536 gives 1.5K, 10240 gives 10K and 5
  // gives 5B.
  std::snprintf(buf, sizeof buf, v < 10 && unit > 0 ? "%.1f%s" : "%.0f%s", v, kUnits[unit]);
  return buf;
}

}  // namespace zevra::nas
