/*
 * Reads sysfs and procfs to list whole disks and to find the one in use, then judges whether a
 * named disk can take an install. Look gathers the situation from the listing, the live medium
 * and, on an installed system, the root mount. Both searches for the disk in use resolve a sysfs
 * link to the real device directory and step from a partition up to its disk. Choose reads nothing
 * itself and works only on the list and names it is given. Apart from the listing of the block
 * directory, unreadable data turns into empty or zero values instead of errors.
 */
#include "internal/install/disks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"

namespace zevra::install {

namespace {

using base::format::Errorf;
using base::format::Format;

// Compared as prefixes, so "md" drops md127 and "sr" drops sr0; a new entry must not be the start
// of a real disk's name.
constexpr std::array<std::string_view, 7> excludedPrefixes = {"loop", "ram", "zram", "sr", "dm-", "md", "fd"};

const re2::RE2& emmcAreaRE() {
  // The digits after "boot" are required and the whole name has to match, so mmcblk0 stays
  // eligible while mmcblk0boot0 does not.
  static const re2::RE2 re("^mmcblk[0-9]+(boot[0-9]+|rpmb)$");
  return re;
}

std::string trim(std::string_view s) { return std::string(conftext::TrimSpace(s)); }

// lstat looks at the link itself, so a symbolic link counts even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory, sorted, without "." and ".."; an error only
// when it cannot be opened.
base::errors::Result<std::vector<std::string>> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The whole disk of a resolved device directory: the directory itself, or
// its parent when it is a partition.
std::string diskOf(const std::string& resolved) {
  // In sysfs a partition's directory holds a file called "partition" and lies inside its disk's
  // directory: .../sda/sda1 gives sda. This needs the resolved path, since the parent of an
  // unresolved link is not the disk.
  if (exists(base::fs::Join(resolved, "partition"))) return base::fs::Base(base::fs::Dir(resolved));
  return base::fs::Base(resolved);
}

// The link resolved, or "" when it cannot be.
std::string resolveLink(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// An unreadable file gives no lines, so the searches built on this simply find nothing.
std::vector<std::string> lines(const std::string& path) {
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok()) return {};
  return conftext::Split(*text, '\n');
}

}  // namespace

const Roots Machine{.Proc = "/proc", .Sys = "/sys", .Run = "/run"};

bool excluded(std::string_view name) {
  for (std::string_view p : excludedPrefixes) {
    // substr shortens itself to what is there, so a name shorter than the prefix just compares
    // unequal.
    if (name.substr(0, p.size()) == p) return true;
  }
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), emmcAreaRE());
}

std::string readTrim(const std::string& dir, const std::string& name) {
  return trim(base::fs::ReadFile(base::fs::Join(dir, name)).value_or(""));
}

base::errors::Result<std::vector<Disk>> Disks(const std::string& sys) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, entries(base::fs::Join(sys, "block")));
  std::vector<Disk> disks;
  for (const std::string& name : names) {
    if (excluded(name)) continue;
    const std::string dir = base::fs::Join(sys, "block", name);
    Disk d;
    d.Name = name;
    const std::optional<int64_t> sectors = conftext::ParseInt(readTrim(dir, "size"));
    // The upper bound keeps the multiplication from overflowing. 1000 sectors give 512000 bytes;
    // text that is no number, or a negative one, leaves 0, which Choose later refuses as too
    // small.
    if (sectors && *sectors >= 0 && *sectors <= INT64_MAX / 512) d.Bytes = *sectors * 512;
    for (const std::string& e : entries(dir).value_or(std::vector<std::string>{})) {
      // Partitions are subdirectories that extend the disk's name, as sda1 does under sda; other
      // entries such as "size" do not start with it. The order comes from the sorted listing.
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0) d.Partitions.push_back(e);
    }
    d.Model = readTrim(dir, "device/model");
    d.Removable = readTrim(dir, "removable") == "1";
    d.ReadOnly = readTrim(dir, "ro") == "1";
    disks.push_back(std::move(d));
  }
  return disks;
}

std::string Roots::BootedFrom() const {
  std::string source;
  for (const std::string& line : lines(base::fs::Join(Proc, "mounts"))) {
    const std::vector<std::string> f = conftext::Fields(line);
    // In a mounts line the first field is the source and the second the mount point; the first
    // line that matches decides.
    if (f.size() >= 2 && (f[1] == "/run/live/medium" || f[1] == "/lib/live/mount/medium")) {
      source = f[0];
      break;
    }
  }
  // A source that is no device path, or no match at all, names no disk.
  if (source.compare(0, 5, "/dev/") != 0) return "";
  const std::string name = source.substr(5);
  const std::string resolved = resolveLink(base::fs::Join(Sys, "class", "block", name));
  // The bare name is still returned when sysfs has no such device. Live relies on this, as a known
  // medium means a live system even if its disk cannot be traced.
  if (resolved.empty()) return name;
  return diskOf(resolved);
}

bool Roots::Live() const { return exists(base::fs::Join(Run, "live")) || !BootedFrom().empty(); }

std::string RootDisk(const std::string& proc, const std::string& sys) {
  std::string dev;
  for (const std::string& line : lines(base::fs::Join(proc, "self", "mountinfo"))) {
    const std::vector<std::string> f = conftext::Fields(line);
    // Field 4 is the mount point and field 2 the device as major:minor. The search goes on to the
    // end because a later mount on "/" covers an earlier one.
    if (f.size() > 4 && f[4] == "/") dev = f[2];
  }
  if (dev.empty()) return "";
  // For example 8:1 is looked up as dev/block/8:1, which resolves to the directory of sda1, and
  // diskOf turns that into sda.
  const std::string resolved = resolveLink(base::fs::Join(sys, "dev", "block", dev));
  if (resolved.empty()) return "";
  return diskOf(resolved);
}

base::errors::Result<Situation> Roots::Look() const {
  Situation s;
  ZEVRA_ASSIGN_OR_RETURN(s.Disks, Disks(Sys));
  s.Protected = BootedFrom();
  s.Live = Live();
  // The root mount is asked only on an installed system. A live system whose medium is unknown
  // keeps an empty Protected, since its root says nothing about the medium.
  if (s.Protected.empty() && !s.Live) s.Protected = RootDisk(Proc, Sys);
  // Protected can name a device the listing leaves out, such as sr0 or dm-0; Marked is then false.
  s.Marked = std::any_of(s.Disks.begin(), s.Disks.end(), [&](const Disk& d) { return d.Name == s.Protected; });
  return s;
}

base::errors::Result<Disk> Choose(const std::vector<Disk>& disks, const std::string& typed, const std::string& booted) {
  // Brings "sda" and " /dev/sda " to the same form. A lone "/dev/" becomes empty and so counts as
  // naming no disk.
  auto bare = [](const std::string& s) {
    std::string t = trim(s);
    if (t.compare(0, 5, "/dev/") == 0) t.erase(0, 5);
    return t;
  };
  const std::string name = bare(typed);
  const std::string boot = bare(booted);
  if (name.empty()) {
    return base::errors::Error::New(
        "no disk named: say which one, as it is listed above. Nothing is chosen for you, because on a machine with "
        "one disk the wrong guess is total");
  }
  auto it = std::find_if(disks.begin(), disks.end(), [&](const Disk& d) { return d.Name == name; });
  if (it == disks.end()) return Errorf("there is no disk called %q here", typed);
  const Disk& d = *it;
  // Tested before the read-only flag and the size, so a boot disk that fails those too is reported
  // for the reason that matters more.
  if (!boot.empty() && boot == d.Name) {
    return Errorf(
        "%s is the device this machine booted from. Installing onto it would destroy the installer part way through "
        "and leave nothing that boots",
        d.Path());
  }
  if (d.ReadOnly) return Errorf("%s is read-only", d.Path());
  // A disk whose size could not be read has 0 bytes and is refused here as well.
  if (d.Bytes < kMinInstall) {
    return Errorf("%s is %s, and an install needs at least %s", d.Path(), human(d.Bytes), human(kMinInstall));
  }
  return d;
}

std::string human(int64_t n) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30, kTiB = int64_t{1} << 40;
  if (n >= kTiB) return Format("%.1fTB", static_cast<double>(n) / static_cast<double>(kTiB));
  // The unit is chosen before rounding, so one byte less than 1 GiB falls through to the last line
  // and prints as "1024MB".
  if (n >= kGiB) return Format("%.0fGB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return Format("%dB", n);
  return Format("%.0fMB", static_cast<double>(n) / static_cast<double>(kMiB));
}

}  // namespace zevra::install
