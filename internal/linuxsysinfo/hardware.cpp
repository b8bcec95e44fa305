/*
 * Gathers memory size and kind, disks and network ports from the proc and sys trees, and asks the
 * kernel through ethtool which speeds a port supports. Sampler::Hardware is the way in: under
 * hwMu_ it returns the stored snapshot while that is less than 60 seconds old, and otherwise
 * builds a new one from memory, storage and ports. Callers share a pointer to const data, so a
 * refresh replaces the snapshot and leaves those already handed out unchanged. A part that cannot
 * be read stays empty without failing the whole.
 */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"
#include "internal/linuxsysinfo/util.h"

namespace zevra::linuxsysinfo {

using base::fs::Join;

namespace {

// Bits are numbered across the mask's 32-bit words, so bit 47 is bit 15 of the second word.
struct modeSpeed {
  int bit;
  int64_t mbps;
};

// The ethtool link-mode bits that name a speed; the others (the port
// types, pause, autonegotiation, and modes past bit 48) give none.
constexpr modeSpeed kLinkModeSpeeds[] = {
    {0, 10},       {1, 10},       {2, 100},      {3, 100},      {4, 1000},     {5, 1000},     {17, 1000},
    {41, 1000},    {15, 2500},    {47, 2500},    {48, 5000},    {12, 10000},   {18, 10000},   {19, 10000},
    {42, 10000},   {43, 10000},   {44, 10000},   {45, 10000},   {46, 10000},   {21, 20000},   {22, 20000},
    {31, 25000},   {32, 25000},   {33, 25000},   {23, 40000},   {24, 40000},   {25, 40000},   {26, 40000},
    {34, 50000},   {35, 50000},   {40, 50000},   {36, 100000},  {37, 100000},  {38, 100000},  {39, 100000},
};

struct boardRow {
  const char* prefix;
  const char* kind;
};
// The first matching prefix answers. Where a shorter prefix also begins a later row, it answers
// for both, which works as long as the two have the same kind.
constexpr boardRow kBoardMemory[] = {
    {"Raspberry Pi 5", "LPDDR4X-4267"},
    {"Raspberry Pi Compute Module 5", "LPDDR4X-4267"},
    {"Raspberry Pi 500", "LPDDR4X-4267"},
    {"Raspberry Pi 4", "LPDDR4-3200"},
    {"Raspberry Pi 400", "LPDDR4-3200"},
    {"Raspberry Pi Compute Module 4", "LPDDR4-3200"},
    {"Raspberry Pi 3", "LPDDR2"},
    {"Raspberry Pi Zero 2", "LPDDR2"},
    {"FriendlyElec NanoPi R5S", "LPDDR4X"},
    {"FriendlyElec NanoPi R5C", "LPDDR4X"},
    {"FriendlyElec NanoPi R6S", "LPDDR4X"},
    {"FriendlyElec NanoPi R6C", "LPDDR4X"},
    {"FriendlyElec NanoPi R4S", "LPDDR4"},
};

bool skipDisk(const std::string& name) {
  for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (hasPrefix(name, p)) return true;
  }
  // An eMMC's boot and rpmb areas appear as block devices of their own, such as mmcblk0boot0,
  // beside the disk they belong to.
  return name.find("boot") != std::string::npos ||
         (name.size() >= 4 && name.compare(name.size() - 4, 4, "rpmb") == 0);
}

std::string usbSpeed(const std::string& real) {
  // Climbs from the disk's resolved sysfs path to the nearest directory that has a speed and a
  // dash in its name, as USB devices like 2-1 do. A root hub such as usb2 also has a speed but no
  // dash, so it does not answer for the drive.
  for (std::string dir = real; dir != "/" && dir != "." && !dir.empty(); dir = base::fs::Dir(dir)) {
    std::string speed = readTrim(Join(dir, "speed"));
    if (speed.empty() || base::fs::Base(dir).find('-') == std::string::npos) continue;
    if (speed == "480") return "USB 2.0, 480 Mb/s";
    if (speed == "5000") return "USB 3, 5 Gb/s";
    if (speed == "10000") return "USB 3, 10 Gb/s";
    if (speed == "20000") return "USB 3, 20 Gb/s";
    return "USB, " + speed + " Mb/s";
  }
  return "";
}

std::string systemDisk(const std::string& proc_root, const std::string& sys_root) {
  Result<std::string> text = readText(Join(proc_root, "self/mounts"));
  if (!text.ok()) return "";
  for (std::string_view line : linesOf(*text)) {
    std::vector<std::string_view> f = fields(line);
    // A root that is not mounted from a device node, such as an overlay, does not match, and the
    // result stays empty unless another line does.
    if (f.size() < 2 || f[1] != "/" || !hasPrefix(f[0], "/dev/")) continue;
    std::string name(f[0].substr(5));
    std::string real = realPath(Join(sys_root, "class/block", name));
    if (real.empty()) return name;
    // A partition's directory lies inside its disk's: sda2 resolves to a path ending in sda/sda2,
    // whose parent names the disk. This spares parsing the differing suffixes of names like
    // nvme0n1p2.
    if (exists(Join(real, "partition"))) return base::fs::Base(base::fs::Dir(real));
    return base::fs::Base(real);
  }
  return "";
}

// The last element of a link's target; "" when it is no readable link.
std::string linkBase(const std::string& path) {
  char buf[4096];
  // readlink does not terminate what it writes, so the string is built from the returned length.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n <= 0 ? "" : base::fs::Base(std::string(buf, static_cast<size_t>(n)));
}

Error ethtoolIoctl(int fd, const std::string& iface, void* data) {
  struct ifreq ifr {};
  // The structure starts zeroed and the last byte is never written, so the name stays terminated;
  // a longer one is cut.
  std::memcpy(ifr.ifr_name, iface.data(), std::min(iface.size(), sizeof ifr.ifr_name - 1));
  ifr.ifr_data = static_cast<char*>(data);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) return base::fs::PathError("ethtool", iface, errno);
  return Error();
}

}  // namespace

// ports() calls through this variable, so assigning another function replaces the kernel query.
std::function<Result<std::vector<int64_t>>(const std::string&)> LinkModes = [](const std::string& iface) {
  return ethtoolSpeeds(iface);
};

std::vector<int64_t> speedsOf(const std::vector<uint32_t>& mask) {
  // Several modes share a speed; the set drops the duplicates and yields ascending order. A mask
  // of one word 0x28 has bits 3 and 5, which gives 100 and 1000.
  std::set<int64_t> speeds;
  for (const modeSpeed& m : kLinkModeSpeeds) {
    size_t word = static_cast<size_t>(m.bit) / 32;
    if (word < mask.size() && (mask[word] >> (m.bit % 32) & 1u) != 0) speeds.insert(m.mbps);
  }
  return {speeds.begin(), speeds.end()};
}

Result<std::vector<int64_t>> ethtoolSpeeds(const std::string& iface, bool legacy) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fs::PathError("socket", iface, errno);
  // Closes the socket on each way out below, including the return inside ZEVRA_RETURN_IF_ERROR.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};

  if (!legacy) {
    // The header, then room for the supported, advertised and partner
    // masks of the most words the kernel can ask for.
    constexpr size_t kMaxWords = 127;
    static_assert(sizeof(ethtool_link_settings) == 48);
    alignas(ethtool_link_settings) unsigned char buf[48 + 3 * kMaxWords * 4] = {};
    static_assert(sizeof buf == 1572);
    auto* req = reinterpret_cast<ethtool_link_settings*>(buf);
    req->cmd = ETHTOOL_GLINKSETTINGS;
    // The first request offers zero mask words, and the kernel answers with the count it wants,
    // negated: -3 means ask again with three. Anything else falls through to the older command.
    if (ethtoolIoctl(fd, iface, buf).ok() && req->link_mode_masks_nwords < 0 &&
        req->link_mode_masks_nwords >= -static_cast<int>(kMaxWords)) {
      int n = -req->link_mode_masks_nwords;
      // The first answer has overwritten the buffer, so the command and the count, now positive,
      // are set afresh.
      std::memset(buf, 0, sizeof buf);
      req->cmd = ETHTOOL_GLINKSETTINGS;
      req->link_mode_masks_nwords = static_cast<int8_t>(n);
      if (ethtoolIoctl(fd, iface, buf).ok()) {
        std::vector<uint32_t> supported(static_cast<size_t>(n));
        // The supported mask is the first of the three after the 48-byte header, so n words from
        // there are enough.
        std::memcpy(supported.data(), buf + 48, supported.size() * 4);
        return speedsOf(supported);
      }
    }
  }
  static_assert(sizeof(ethtool_cmd) == 44);
  ethtool_cmd old{};
  old.cmd = ETHTOOL_GSET;
  ZEVRA_RETURN_IF_ERROR(ethtoolIoctl(fd, iface, &old));
  // The older command has a single 32-bit mask, so speeds known only from bit 32 upwards cannot
  // appear.
  return speedsOf({old.supported});
}

std::string boardMemory(const std::string& model) {
  for (const boardRow& row : kBoardMemory) {
    if (hasPrefix(model, row.prefix)) return row.kind;
  }
  return "";
}

std::shared_ptr<const sysinfo::Hardware> Sampler::Hardware(const std::string& firmware_memory) {
  // The lock is held while a snapshot is built, so callers arriving together wait and then share
  // one result. firmware_memory matters only during a build; a stored snapshot is returned
  // whatever it says.
  std::lock_guard<std::mutex> lock(hwMu_);
  base::time::SteadyTime now = clock->Steady();
  if (hw_ && now - hwAt_ < std::chrono::seconds(60)) return hw_;
  auto hw = std::make_shared<sysinfo::Hardware>();
  if (sysinfo::Report r; memory(r).ok()) {
    std::string kind = firmware_memory;
    if (kind.empty()) {
      Result<std::string> model = readText(Join(procRoot_, "device-tree/model"));
      // Device-tree text ends in a zero byte, which the loop below removes before the lookup.
      std::string m = model.ok() ? *model : "";
      while (!m.empty() && m.back() == '\0') m.pop_back();
      kind = boardMemory(trim(m));
    }
    hw->Memory = sysinfo::HWMemory{r.Memory->TotalBytes, kind};
  }
  hw->Storage = storage();
  hw->Ports = ports();
  hw_ = std::move(hw);
  hwAt_ = now;
  return hw_;
}

std::vector<sysinfo::HWStorage> Sampler::storage() {
  std::vector<sysinfo::HWStorage> out;
  std::optional<std::vector<std::string>> names = listDir(Join(sysRoot_, "block"));
  if (!names) return out;
  std::string sys_disk = systemDisk(procRoot_, sysRoot_);
  for (const std::string& name : *names) {
    if (skipDisk(name)) continue;
    std::string p = Join(sysRoot_, "block", name);
    Result<uint64_t> sectors = parseUint(readTrim(Join(p, "size")));
    // A drive without a medium, such as an empty card reader, reports size 0 and is left out.
    if (!sectors.ok() || *sectors == 0) continue;
    sysinfo::HWStorage s;
    s.Name = name;
    // sysfs gives the size in units of 512 bytes whatever the disk's own sector size: 2097152
    // means 1 GiB.
    s.SizeBytes = *sectors * 512;
    s.System = !sys_disk.empty() && name == sys_disk;
    std::string real = realPath(p);
    bool rotational = readTrim(Join(p, "queue/rotational")) == "1";
    if (hasPrefix(name, "mmcblk")) {
      std::string type = readTrim(Join(p, "device/type"));
      s.Kind = type == "SD" ? "SD card" : type == "MMC" ? "eMMC" : "memory card";
      s.Model = readTrim(Join(p, "device/name"));
    } else if (hasPrefix(name, "nvme")) {
      s.Kind = "NVMe SSD";
      s.Model = readTrim(Join(p, "device/model"));
      std::string d = Join(p, "device/device");
      std::string speed = readTrim(Join(d, "current_link_speed"));
      if (!speed.empty()) {
        // Some kernels write "8.0 GT/s PCIe"; dropping the five-character ending avoids naming
        // PCIe twice, so with a width of 4 the link reads "PCIe 8.0 GT/s x4".
        if (speed.size() >= 5 && speed.compare(speed.size() - 5, 5, " PCIe") == 0) speed.resize(speed.size() - 5);
        s.Link = "PCIe " + speed;
      }
      if (std::string width = readTrim(Join(d, "current_link_width")); !width.empty()) s.Link += " x" + width;
    } else {
      s.Model = trim(readTrim(Join(p, "device/vendor")) + " " + readTrim(Join(p, "device/model")));
      // The bus shows only in the resolved path, since the entry under block is itself a link.
      if (real.find("/usb") != std::string::npos) {
        s.Kind = "USB drive";
        s.Link = usbSpeed(real);
      } else if (real.find("/virtio") != std::string::npos || hasPrefix(name, "vd")) {
        s.Kind = "virtual disk";
        s.Model.clear();
      } else {
        s.Kind = rotational ? "hard disk" : "SSD";
      }
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const sysinfo::HWStorage& a, const sysinfo::HWStorage& b) {
    // Puts the system disk first and orders the others by name.
    if (a.System != b.System) return a.System;
    return a.Name < b.Name;
  });
  return out;
}

std::vector<sysinfo::HWPort> Sampler::ports() {
  std::vector<sysinfo::HWPort> out;
  std::optional<std::vector<std::string>> names = listDir(Join(sysRoot_, "class/net"));
  if (!names) return out;
  for (const std::string& name : *names) {
    std::string p = Join(sysRoot_, "class/net", name);
    // Interfaces made in software, such as bridges, VLANs and loopback, have no device entry and
    // are skipped.
    if (!exists(Join(p, "device"))) continue;
    sysinfo::HWPort port;
    port.Name = name;
    port.Kind = exists(Join(p, "wireless")) || exists(Join(p, "phy80211")) ? "Wi-Fi" : "Ethernet";
    port.Driver = linkBase(Join(p, "device/driver"));
    if (realPath(p).find("/usb") != std::string::npos) port.Bus = "USB";
    port.Up = readTrim(Join(p, "operstate")) == "up";
    // Without a link the kernel reports -1 or refuses the read, so a speed is kept only when
    // positive and the port is up.
    if (Result<int64_t> speed = parseInt(readTrim(Join(p, "speed"))); speed.ok() && *speed > 0 && port.Up) {
      port.SpeedMbps = *speed;
    }
    if (port.Kind == "Ethernet") {
      // A failed query leaves Supported empty and keeps the port in the list.
      if (Result<std::vector<int64_t>> s = LinkModes(name); s.ok()) port.Supported = std::move(*s);
    }
    out.push_back(std::move(port));
  }
  return out;
}

}  // namespace zevra::linuxsysinfo
