// The disks the NAS module and the install daemon work with: which block
// disks the machine has and what is on them, the mount units Zevra writes
// for its own disks (and reads back), and where things are mounted. Pure
// readers over the kernel's views under a root that a test can replace;
// nothing here changes the machine and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::nas {

// Where the kernel's views are read from.
struct Roots {
  std::string Sys{};
  std::string Proc{};
  std::string Run{};
};

// The running machine's own views.
extern const Roots Machine;

// One partition, or a filesystem written on the whole disk.
struct Part {
  std::string Name{};
  int64_t Bytes = 0;
  std::string FSType{};
  std::string Label{};
  // For a btrfs member, the UUID of the whole btrfs.
  std::string UUID{};
  // Tells the disks of one btrfs apart.
  std::string UUIDSub{};
  // A member of a mounted btrfs: listed among its devices, or a btrfs
  // carrying its UUID.
  bool InBtrfs = false;
  // The first mount point of the device.
  std::string Mounted{};
  std::vector<std::string> Holders{};

  std::string Path() const { return "/dev/" + Name; }
  void JsonFields(base::json::Fields& f);
  bool operator==(const Part&) const = default;
};

struct Disk {
  std::string Name{};
  // The "size" file's sector count times 512, whatever the disk's own
  // sector size.
  int64_t Bytes = 0;
  std::string Model{};
  std::string Serial{};
  bool Removable = false;
  bool ReadOnly = false;
  bool USB = false;
  // The machine runs from it: something on it is mounted at a system
  // mount point or used as swap.
  bool System = false;
  // Volumes (device-mapper, RAID) built on the whole disk.
  std::vector<std::string> Holders{};
  std::vector<Part> Parts{};

  std::string Path() const { return "/dev/" + Name; }
  // The disk's own holders, then those of each part in part order.
  std::vector<std::string> held() const;
  void JsonFields(base::json::Fields& f);
  bool operator==(const Disk&) const = default;
};

// A disk Zevra mounts, as its mount unit describes it.
struct Mounted {
  std::string Name{};
  std::string UUID{};
  // "btrfs", "ext4", "exfat" or "ntfs".
  std::string FSType{};
  std::string At{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const Mounted&) const = default;
};

// The filesystems Zevra mounts, each with the type its mount unit names.
extern const std::vector<std::pair<std::string, std::string>> Mountable;

// The block disks, sorted by name. Fails only when Sys/block cannot be
// listed, with the system's error as it stands; any other unreadable file
// leaves its field empty.
base::errors::Result<std::vector<Disk>> Disks(const Roots& roots);

// The disk of that name ("/dev/" in front is allowed).
std::pair<Disk, bool> Find(const std::vector<Disk>& disks, std::string_view name);

struct FoundPart {
  Disk disk{};
  Part part{};
  bool found = false;
};
// The partition of that name with the disk that holds it.
FoundPart FindPart(const std::vector<Disk>& disks, std::string_view name);

bool ValidName(std::string_view name);
// A disk name made from a filesystem label, or the first free "diskN".
std::string SuggestName(std::string_view label, const std::set<std::string>& taken);

// The device path of partition n of a disk given by name or by path:
// sda and 1 give /dev/sda1, nvme0n1 and 1 give /dev/nvme0n1p1.
std::string PartName(std::string_view disk, int n);

std::string UnitName(std::string_view name);
// The Options= line of a disk's mount unit, for a type as udev names it.
std::string Options(std::string_view fstype);
std::string MountUnit(std::string_view name, std::string_view at, std::string_view uuid, std::string_view fstype);
// The init system's device unit for an absolute device path, as
// systemd-escape --path --suffix=device names it.
std::string DeviceUnit(std::string_view path);
// Zevra's disks read back from the mount units in dir, sorted by name;
// foreign and unreadable files are skipped.
std::vector<Mounted> ZevraMounts(const std::string& dir);

// Some mount has exactly path as its mount point.
bool MountedAt(const std::string& proc, std::string_view path);
// The path (cleaned) is the mount point at or lies below it.
bool Under(std::string_view path, std::string_view at);
// The mount points strictly below path, in mount-table order.
std::vector<std::string> MountsUnder(const std::string& proc, std::string_view path);

// The kernel's octal escapes (\040 for a blank) undone.
std::string unescape(std::string_view s);

}  // namespace zevra::nas
