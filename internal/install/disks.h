// What a machine that runs the live image can be installed onto: its block
// disks, the one it runs from (which is never chosen), whether it runs the
// live image at all, and whether a named disk may take an install. Only
// the kernel's views under /sys, /proc and /run are read; nothing is
// changed. The sizes in words and the partition paths serve the disk jobs
// too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/nas/disks.h"

namespace zevra::install {

// One whole block device.
struct Disk {
  std::string Name{};
  // "size" (512-byte sectors) times 512; 0 when unreadable.
  int64_t Bytes = 0;
  std::string Model{};
  bool Removable = false;
  bool ReadOnly = false;
  // Its partitions' names, sorted.
  std::vector<std::string> Partitions{};

  std::string Path() const { return "/dev/" + Name; }
};

struct Situation {
  bool Live = false;
  // The disk the machine runs from; "" when it cannot be told.
  std::string Protected{};
  // Protected names one of Disks.
  bool Marked = false;
  // Every eligible disk, sorted by name.
  std::vector<Disk> Disks{};
};

// Where the kernel's views are read from; tests point them at fixture
// trees.
struct Roots {
  std::string Proc{};
  std::string Sys{};
  std::string Run{};

  bool empty() const { return Proc.empty() && Sys.empty() && Run.empty(); }
  // The whole situation, or the error of listing the disks.
  base::errors::Result<Situation> Look() const;
  // The disk the live medium was read from, or "".
  std::string BootedFrom() const;
  // Whether the machine runs the live image.
  bool Live() const;
};

// The real views.
extern const Roots Machine;

// The smallest disk an install fits on.
inline constexpr int64_t kMinInstall = int64_t{4} << 30;

// Loop files, RAM disks, optical drives, device-mapper and RAID volumes,
// floppies and an eMMC chip's boot and replay-protected areas: devices
// that are no disk to install onto.
bool excluded(std::string_view name);

// The eligible disks under the device root, sorted by name; only listing
// "block" there fails.
base::errors::Result<std::vector<Disk>> Disks(const std::string& sys);

// The disk that holds the mounted root file system, or "".
std::string RootDisk(const std::string& proc, const std::string& sys);

// The disk named by typed, or the sentence shown to the administrator why
// it cannot take the install. No disk is ever picked for someone who named
// none: on a machine with one disk the wrong guess is total.
base::errors::Result<Disk> Choose(const std::vector<Disk>& disks, const std::string& typed, const std::string& booted);

// The file's text trimmed of white space; "" when unreadable.
std::string readTrim(const std::string& dir, const std::string& name);

// A size in words, in multiples of 1024: "0B", "1MB", "466GB", "1.8TB".
std::string human(int64_t n);

// The device path of partition n of a disk: the NAS disk jobs name
// partitions the same way.
using nas::PartName;

}  // namespace zevra::install
