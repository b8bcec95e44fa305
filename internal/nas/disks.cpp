/*
 * Gathers the machine's disks from sysfs, procfs and udev's database, and writes and reads back
 * the mount units of the zevra's own disks. Disks first reads three tables, of mounts, swaps and
 * mounted btrfs, then walks the block directory and fills each disk and its partitions from them.
 * The directories come from a Roots, so the same code can read a made-up tree. MountUnit and
 * ZevraMounts are two ends of one text format and must change together. Apart from the block
 * directory, what cannot be read counts as empty.
 */
#include "internal/nas/disks.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/common.h"

namespace zevra::nas {

namespace {

using base::fs::Join;

// Matched at the start of the name. Devices built on top of others, such as dm-0 or md0, are thus
// never listed as disks and appear only as holders of the disk below them.
constexpr std::array<std::string_view, 8> kExcludedPrefixes = {"loop", "ram", "zram", "sr", "dm-", "md", "fd", "nbd"};
// Folder names the apps use on a disk's side of /srv.
constexpr std::array<std::string_view, 3> kReservedNames = {"media", "sync", "disks"};

// One letter and up to 23 more characters make the limit of 24. With neither dash nor dot allowed,
// a name can stand in a path and a unit name without escaping.
const re2::RE2& diskNameRE() {
  static const re2::RE2 re("^[a-z][a-z0-9]{0,23}$");
  return re;
}
// Leaves out slashes, dots, spaces and line breaks, so a UUID read from a disk cannot change the
// path or the unit text it is put into.
const re2::RE2& uuidRE() {
  static const re2::RE2 re("^[A-Za-z0-9-]{1,64}$");
  return re;
}

constexpr size_t kUdevLine = 64 << 10;
constexpr size_t kMountLine = 1 << 20;

// The length is compared first because the subtraction would wrap around for a text shorter than
// the suffix.
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Sysfs counts in units of 512 bytes whatever the device's real block size, so callers multiply by
// 512. A size that cannot be read gives 0.
int64_t sectors(const std::string& dir) {
  auto n = conftext::ParseInt(read(dir, "size"));
  return n ? *n : 0;
}

std::vector<std::string> holders(const std::string& dir) { return listOrNothing(Join(dir, "holders")); }

// Calls each for every line of the file until it ends, cannot be read
// further or a line is longer than max_line.
template <class F>
void eachLine(const std::string& path, size_t max_line, F each) {
  auto text = base::fs::ReadFile(path);
  if (!text.ok()) return;
  auto lines = base::fs::LineReader::FromString(std::move(*text), max_line);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line.ok()) return;
    each(*line);
  }
}

using Facts = std::map<std::string, std::string, std::less<>>;

// Gives "" for a missing key, so callers cannot tell an absent fact from an empty one.
std::string fact(const Facts& facts, std::string_view key) {
  auto it = facts.find(key);
  return it == facts.end() ? "" : it->second;
}

// The device number names the record: "8:1" in dev leads to udev/data/b8:1. From
// "E:ID_FS_TYPE=ext4" the = is found at 12, so the key is the 10 characters from 2 on and the
// value all that follows. Only the first = splits, so a value may hold more of them.
Facts udev(const Roots& roots, const std::string& dir) {
  const std::string dev = read(dir, "dev");
  Facts facts;
  if (dev.empty()) return facts;
  eachLine(Join(roots.Run, "udev", "data", "b" + dev), kUdevLine, [&](const std::string& line) {
    if (!hasPrefix(line, "E:")) return;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    facts.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
  });
  return facts;
}

using MountTable = std::map<std::string, std::string, std::less<>>;

MountTable mountsBySource(const std::string& proc) {
  MountTable table;
  eachLine(Join(proc, "self", "mountinfo"), kMountLine, [&](const std::string& line) {
    const std::vector<std::string> f = conftext::Fields(line);
    // The number of optional fields before the lone dash varies, so type and source are counted
    // from the dash: in "25 1 8:2 / /srv rw shared:1 - ext4 /dev/sda2 rw" the source is two places
    // after it. The checks on the next line make both that field and f[4] certain to exist.
    const auto sep = std::find(f.begin(), f.end(), "-");
    if (sep == f.end() || f.end() - sep < 3 || f.size() < 5) return;
    const std::string at = unescape(f[4]);
    const std::string& source = *(sep + 2);
    if (hasPrefix(source, "/dev/")) table.emplace(source, at);
    const std::string& numbers = f[2];
    // Filesystems without a block device of their own (btrfs among them)
    // show "0:N", which would name no disk.
    if (hasPrefix(numbers, "0:")) return;
    // A second key by device number finds the disk when the source is given under another name,
    // such as a link or /dev/root. The # keeps these keys apart from the paths. As emplace never
    // overwrites, the first mount in the table stays.
    table.emplace("#" + numbers, at);
  });
  return table;
}

// Tries the name, then the number. If dev cannot be read the key is a bare "#", which no row of
// the table has.
std::string mountedOf(const MountTable& mounts, const std::string& name, const std::string& dir) {
  if (auto it = mounts.find("/dev/" + name); it != mounts.end()) return it->second;
  if (auto it = mounts.find("#" + read(dir, "dev")); it != mounts.end()) return it->second;
  return "";
}

std::set<std::string> swapsOf(const std::string& proc) {
  std::set<std::string> swaps;
  bool heading = true;
  eachLine(Join(proc, "swaps"), kMountLine, [&](const std::string& line) {
    // The first line of the swaps table holds column titles, not a swap.
    if (heading) {
      heading = false;
      return;
    }
    const std::vector<std::string> f = conftext::Fields(line);
    if (!f.empty()) swaps.insert(f[0]);
  });
  return swaps;
}

// The btrfs filesystems the kernel has mounted: each member device's
// name with its filesystem's UUID, and the UUIDs themselves.
struct mountedBtrfs {
  // Device name to filesystem UUID, as sdb1 to the UUID whose devices directory lists it.
  std::map<std::string, std::string> members;
  // Kept besides the members so that a disk the kernel lists under another name can still be
  // recognised by its UUID.
  std::set<std::string> uuids;
};

mountedBtrfs btrfsMounted(const Roots& roots) {
  mountedBtrfs out;
  const std::string fs = Join(roots.Sys, "fs", "btrfs");
  for (const std::string& uuid : listOrNothing(fs)) {
    if (!ValidUUID(uuid)) continue;
    out.uuids.insert(uuid);
    for (const std::string& dev : listOrNothing(Join(fs, uuid, "devices"))) out.members.emplace(dev, uuid);
  }
  return out;
}

bool excluded(std::string_view name) {
  for (std::string_view p : kExcludedPrefixes) {
    if (hasPrefix(name, p)) return true;
  }
  // An eMMC shows its boot and RPMB areas as block devices of their own, such as mmcblk0boot0. The
  // word stands inside the name there, so a prefix would not catch it.
  return name.find("boot") != std::string_view::npos || name.find("rpmb") != std::string_view::npos;
}

// The slash in "/boot/" and "/run/live/" takes in what is mounted below, such as /boot/efi, but
// not a neighbour like /bootleg. The root, /usr and /var count only as themselves.
bool systemMount(std::string_view at) {
  return at == "/" || at == "/usr" || at == "/var" || at == "/boot" || hasPrefix(at, "/boot/") ||
         at == "/run/live/medium" || hasPrefix(at, "/run/live/");
}

// Name must be set before the call, as it is the key into the btrfs members. Where the kernel
// lists the device, its type and UUID replace udev's, while the label and sub-UUID stay as udev
// gave them.
void fsFacts(Part& p, const Facts& facts, const mountedBtrfs& btrfs) {
  p.FSType = fact(facts, "ID_FS_TYPE");
  p.Label = fact(facts, "ID_FS_LABEL");
  p.UUID = fact(facts, "ID_FS_UUID");
  p.UUIDSub = fact(facts, "ID_FS_UUID_SUB");
  if (auto it = btrfs.members.find(p.Name); it != btrfs.members.end()) {
    p.FSType = "btrfs";
    p.UUID = it->second;
    p.InBtrfs = true;
  } else if (p.FSType == "btrfs" && btrfs.uuids.count(p.UUID) > 0) {
    // Not listed under this name, yet it carries the id of a btrfs that is
    // mounted: a member all the same, as far as erasing or mounting it goes.
    p.InBtrfs = true;
  }
}

std::string stripDev(std::string_view name) {
  if (hasPrefix(name, "/dev/")) name.remove_prefix(5);
  return std::string(name);
}

}  // namespace

// The names in a directory, sorted; an error only when it cannot be opened.
base::errors::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // errno is read at once, before another call can change it.
  if (d == nullptr) return base::fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the results the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listOrNothing(const std::string& dir) {
  auto names = listDir(dir);
  return names.ok() ? *names : std::vector<std::string>{};
}

std::string read(const std::string& dir, std::string_view name) {
  auto text = base::fs::ReadFile(Join(dir, name));
  if (!text.ok()) return "";
  // Sysfs ends its values with a newline, so without trimming a comparison such as the one with
  // "1" would fail.
  return std::string(conftext::TrimSpace(*text));
}

bool Reserved(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

bool ValidUUID(std::string_view uuid) { return re2::RE2::FullMatch(uuid, uuidRE()); }

// Takes udev's name, so "ntfs" gives "ntfs3" and "vfat" gives "". Callers can use the empty result
// as the sign of a type that is not mounted.
std::string MountType(std::string_view fstype) {
  for (const auto& [udev_name, unit_name] : Mountable) {
    if (udev_name == fstype) return unit_name;
  }
  return "";
}

const Roots Machine{.Sys = "/sys", .Proc = "/proc", .Run = "/run"};

// Udev's name first, the unit's second. They differ only for NTFS, which ZevraMounts turns back
// when it reads a unit, so another differing pair would need the same there.
const std::vector<std::pair<std::string, std::string>> Mountable = {
    {"btrfs", "btrfs"}, {"ext4", "ext4"}, {"exfat", "exfat"}, {"ntfs", "ntfs3"}};

void Part::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("name", Name);
  f("bytes", Bytes);
  f("fstype", FSType, kOmitEmpty);
  f("label", Label, kOmitEmpty);
  f("uuid", UUID, kOmitEmpty);
  f("uuid_sub", UUIDSub, kOmitEmpty);
  f("in_btrfs", InBtrfs, kOmitEmpty);
  f("mounted", Mounted, kOmitEmpty);
  f("holders", Holders, kOmitEmpty);
}

void Disk::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("name", Name);
  f("bytes", Bytes);
  f("model", Model, kOmitEmpty);
  f("serial", Serial, kOmitEmpty);
  f("removable", Removable, kOmitEmpty);
  f("read_only", ReadOnly, kOmitEmpty);
  f("usb", USB, kOmitEmpty);
  f("system", System, kOmitEmpty);
  f("holders", Holders, kOmitEmpty);
  f("parts", Parts);
}

void Mounted::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("uuid", UUID);
  f("fstype", FSType);
  f("at", At);
}

// The disk's own holders come first, then those of its partitions in order: a disk held by md0
// whose partition is held by md1 gives md0, md1. Repeats are kept.
std::vector<std::string> Disk::held() const {
  std::vector<std::string> all = Holders;
  for (const Part& p : Parts) all.insert(all.end(), p.Holders.begin(), p.Holders.end());
  return all;
}

base::errors::Result<std::vector<Disk>> Disks(const Roots& roots) {
  const std::string block = Join(roots.Sys, "block");
  auto names = listDir(block);
  if (!names.ok()) return names.error();
  // The tables are read once, before the loop, so all disks are compared with the same reading
  // rather than one taken anew for each.
  const MountTable mounts = mountsBySource(roots.Proc);
  const std::set<std::string> swaps = swapsOf(roots.Proc);
  const mountedBtrfs btrfs = btrfsMounted(roots);
  // Swap in use makes a disk a system disk just as a system mount does, since the running machine
  // depends on it.
  auto isSystem = [&](const std::string& name, const std::string& at) {
    return (!at.empty() && systemMount(at)) || swaps.count("/dev/" + name) > 0;
  };

  std::vector<Disk> disks;
  for (const std::string& name : *names) {
    if (excluded(name)) continue;
    const std::string dir = Join(block, name);
    Disk d;
    d.Name = name;
    // For example, 2097152 sectors give 1073741824 bytes, exactly kMinDisk.
    d.Bytes = sectors(dir) * 512;
    d.Model = read(dir, "device/model");
    d.Removable = read(dir, "removable") == "1";
    d.ReadOnly = read(dir, "ro") == "1";
    d.Holders = holders(dir);
    const Facts facts = udev(roots, dir);
    d.Serial = fact(facts, "ID_SERIAL_SHORT");
    d.USB = fact(facts, "ID_BUS") == "usb";
    // Some devices have no model in sysfs. Udev writes its own with underscores for spaces, which
    // are put back here.
    if (d.Model.empty()) {
      d.Model = fact(facts, "ID_MODEL");
      std::replace(d.Model.begin(), d.Model.end(), '_', ' ');
    }
    for (const std::string& sub : listOrNothing(dir)) {
      // Partitions are the subdirectories that extend the disk's name: sda1 in sda, or nvme0n1p1
      // in nvme0n1. Others, such as queue and holders, are passed over.
      if (sub.size() <= name.size() || !hasPrefix(sub, name)) continue;
      const std::string part_dir = Join(dir, sub);
      Part p;
      p.Name = sub;
      p.Bytes = sectors(part_dir) * 512;
      fsFacts(p, udev(roots, part_dir), btrfs);
      p.Mounted = mountedOf(mounts, sub, part_dir);
      p.Holders = holders(part_dir);
      d.Parts.push_back(std::move(p));
    }
    const std::string disk_at = mountedOf(mounts, name, dir);
    // A filesystem written straight onto the disk becomes one part with the disk's name, so that
    // FindPart and the checks on parts see it too. Its Holders are left empty, as the disk already
    // has them and held() would name them twice.
    if (d.Parts.empty() && !fact(facts, "ID_FS_TYPE").empty()) {
      Part whole;
      whole.Name = name;
      whole.Bytes = d.Bytes;
      fsFacts(whole, facts, btrfs);
      whole.Mounted = disk_at;
      d.Parts.push_back(std::move(whole));
    }
    std::sort(d.Parts.begin(), d.Parts.end(), [](const Part& a, const Part& b) { return a.Name < b.Name; });
    // Must come after the parts are complete, because one partition in system use marks the whole
    // disk.
    d.System = isSystem(name, disk_at);
    for (const Part& p : d.Parts) d.System = d.System || isSystem(p.Name, p.Mounted);
    disks.push_back(std::move(d));
  }
  std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) { return a.Name < b.Name; });
  return disks;
}

// Takes the name with or without /dev/ and returns a copy, so the result outlives the list. When
// nothing matches, the disk is empty and the flag false.
std::pair<Disk, bool> Find(const std::vector<Disk>& disks, std::string_view name) {
  const std::string want = stripDev(name);
  for (const Disk& d : disks) {
    if (d.Name == want) return {d, true};
  }
  return {Disk{}, false};
}

// Searches parts only: a blank disk that Find knows is not found here, while one with a filesystem
// on the whole disk is found under its own name.
FoundPart FindPart(const std::vector<Disk>& disks, std::string_view name) {
  const std::string want = stripDev(name);
  for (const Disk& d : disks) {
    for (const Part& p : d.Parts) {
      if (p.Name == want) return {d, p, true};
    }
  }
  return {};
}

bool ValidName(std::string_view name) { return re2::RE2::FullMatch(name, diskNameRE()); }

// Keeps ASCII letters, and digits once a letter has come, so "2TB Backup" becomes "tbbackup". A
// result that is empty, taken or reserved, as "Media" would be, falls back to disk1, disk2 and so
// on; the loop ends because the taken names are finite.
std::string SuggestName(std::string_view label, const std::set<std::string>& taken) {
  std::string kept;
  for (char c : conftext::AsciiLower(label)) {
    if ((c >= 'a' && c <= 'z') || (!kept.empty() && c >= '0' && c <= '9')) kept += c;
  }
  kept = kept.substr(0, 24);
  if (ValidName(kept) && taken.count(kept) == 0 && !Reserved(kept)) return kept;
  for (int n = 1;; ++n) {
    std::string name = "disk" + std::to_string(n);
    if (taken.count(name) == 0) return name;
  }
}

std::string PartName(std::string_view disk, int n) {
  if (disk.substr(0, 5) == "/dev/") disk.remove_prefix(5);
  // A disk name ending in a digit needs a p before the number: nvme0n1 and 1 give /dev/nvme0n1p1,
  // while sda and 1 give /dev/sda1.
  const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return base::format::Format("/dev/%s%s%d", disk, digit ? "p" : "", n);
}

// Systemd requires a mount unit to be named after its path, so /srv/photos must be
// srv-photos.mount. A name that passes ValidName needs no escaping.
std::string UnitName(std::string_view name) { return "srv-" + std::string(name) + ".mount"; }

// Expects udev's type name, so "ntfs" and not "ntfs3". With nofail a missing disk does not hold up
// the boot. The masks of 0022 give exFAT and NTFS files and folders mode 0755, owned by root.
std::string Options(std::string_view fstype) {
  std::string o = "nofail,noatime";
  if (fstype == "btrfs") o += ",compress=zstd:1";
  if (fstype == "exfat" || fstype == "ntfs") o += ",uid=0,gid=0,fmask=0022,dmask=0022";
  return o;
}

// Puts its arguments in unescaped, so name and UUID must have passed ValidName and ValidUUID, and
// the type must be in Mountable or Type= stays blank. The marker has to be the very first line for
// ZevraMounts to accept the file. Being wanted by the device unit too, the mount is started when
// the disk is plugged in later.
std::string MountUnit(std::string_view name, std::string_view at, std::string_view uuid, std::string_view fstype) {
  const std::string type = MountType(fstype);
  const std::string n(name), a(at), u(uuid);
  return "# zevra-nas: " + n + "\n" +
         "# Written by the zevra's NAS module; removed when the disk is ejected there.\n"
         "[Unit]\n"
         "Description=zevra: the disk " +
         n + "\n\n[Mount]\nWhat=/dev/disk/by-uuid/" + u + "\nWhere=" + a + "\nType=" + type +
         "\nOptions=" + Options(fstype) + "\n\n[Install]\nWantedBy=local-fs.target " +
         DeviceUnit("/dev/disk/by-uuid/" + u) + "\n";
}

// Follows systemd's escaping of paths: slashes become dashes, so a real dash must be written as
// its hex code. /dev/disk/by-uuid/AB12 becomes dev-disk-by\x2duuid-AB12.device. A dot is escaped
// only at the very start.
std::string DeviceUnit(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Unsigned, so that a byte above 127 gives an index from 0 to 15 into kHex rather than a
    // negative one.
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '/') {
      out += '-';
    } else if (alnum || c == '_' || c == ':' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".device";
}

std::vector<Mounted> ZevraMounts(const std::string& dir) {
  constexpr std::string_view kMarker = "# zevra-nas: ", kWhat = "What=/dev/disk/by-uuid/";
  std::vector<Mounted> out;
  for (const std::string& file : listOrNothing(dir)) {
    if (!hasPrefix(file, "srv-") || !hasSuffix(file, ".mount")) continue;
    auto text = base::fs::ReadFile(Join(dir, file));
    // A unit that does not begin with the marker was not written by MountUnit and is left alone,
    // whatever its name.
    if (!text.ok() || !hasPrefix(*text, kMarker)) continue;
    Mounted m;
    for (const std::string& line : conftext::Split(*text, '\n')) {
      if (hasPrefix(line, kMarker)) {
        m.Name = std::string(conftext::TrimSpace(std::string_view(line).substr(kMarker.size())));
      } else if (hasPrefix(line, kWhat)) {
        m.UUID = line.substr(kWhat.size());
      } else if (hasPrefix(line, "Where=")) {
        m.At = line.substr(6);
      } else if (hasPrefix(line, "Type=")) {
        // Back to udev's name, which is what the parts from Disks carry and Options expects.
        m.FSType = line.substr(5) == "ntfs3" ? "ntfs" : line.substr(5);
      }
    }
    // The file must bear the name that its marker calls for, so a unit copied or renamed by hand
    // is ignored.
    if (ValidName(m.Name) && !m.UUID.empty() && file == UnitName(m.Name)) out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Mounted& a, const Mounted& b) { return a.Name < b.Name; });
  return out;
}

namespace {

// The unescaped mount point of every mountinfo line with five fields, read
// whole, in table order; nothing when the table cannot be read.
std::vector<std::string> mountPoints(const std::string& proc) {
  std::vector<std::string> out;
  auto text = base::fs::ReadFile(Join(proc, "self", "mountinfo"));
  if (!text.ok()) return out;
  for (const std::string& line : conftext::Split(*text, '\n')) {
    const std::vector<std::string> f = conftext::Fields(line);
    if (f.size() >= 5) out.push_back(unescape(f[4]));
  }
  return out;
}

}  // namespace

// Compares the exact text, so the path needs to be written as the kernel shows it, without a
// trailing slash. An unreadable table gives false.
bool MountedAt(const std::string& proc, std::string_view path) {
  const std::vector<std::string> all = mountPoints(proc);
  return std::find(all.begin(), all.end(), path) != all.end();
}

// The added slash keeps /srv/photos2 from counting as under /srv/photos. Only path is cleaned, so
// at must come without a trailing slash.
bool Under(std::string_view path, std::string_view at) {
  const std::string clean = base::fs::Clean(path);
  return clean == at || hasPrefix(clean, std::string(at) + "/");
}

std::vector<std::string> MountsUnder(const std::string& proc, std::string_view path) {
  std::vector<std::string> out;
  for (std::string& at : mountPoints(proc)) {
    // The mount at path itself is left out; only those nested below it are returned, in table
    // order.
    if (at != path && Under(at, path)) out.push_back(std::move(at));
  }
  return out;
}

// Mountinfo writes a space in a path as \040, and 4 * 8 + 0 gives 32, the space. A backslash
// without three octal digits after it, or with a value above 255 such as \400, is copied as it
// stands.
std::string unescape(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      if (octal && v <= 255) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace zevra::nas
