/*
 * Builds a report on the machine from the kernel's text files under a proc root and a sys root,
 * both given by the caller, with host names and file system sizes taken from system calls. Full
 * and Brief both go through sample, which asks for the parts in turn; one that fails leaves its
 * message in Unavailable while the others go on. Processor shares are differences between two
 * readings, so a Sampler keeps the last reading under mu_. It also keeps the throttle files' paths
 * under throttleMu_ for a minute. Filesystems, DiskErrors, ThrottleFiles and Sensors hold no state
 * between calls.
 */
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"
#include "internal/linuxsysinfo/util.h"

namespace zevra::linuxsysinfo {

using base::format::Errorf;
using base::fs::Join;

namespace {

// A value of os-release, from /etc on the real /proc, else beside the
// other files under the test's root.
std::string osReleaseField(const std::string& root, const std::string& key) {
  Result<std::string> text = readText(root == "/proc" ? "/etc/os-release" : Join(root, "os-release"));
  // An unreadable file and a missing key both give an empty string, on which names falls back to
  // uname's system name.
  if (!text.ok()) return "";
  for (std::string_view line : linesOf(*text)) {
    // The "=" belongs to the prefix, so a longer key that begins with the same letters does not
    // match.
    if (!hasPrefix(line, key + "=")) continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

// The processors counted in cpuinfo's text.
int64_t ncpu(std::string_view cpuinfo) {
  int64_t n = 0;
  // hasPrefix yields a bool, so a matching line adds 1 and another line adds 0.
  for (std::string_view line : linesOf(cpuinfo)) n += hasPrefix(line, "processor");
  return n;
}

// The processors a list of the kernel's CPU numbers names ("0-3,6");
// nothing for a text that is not such a list.
std::optional<int64_t> cpusListed(std::string_view list) {
  // For a text of white space alone find_last_not_of gives npos, and npos + 1 wraps to 0, which
  // leaves rest empty.
  std::string_view rest = list.substr(0, list.find_last_not_of(" \t\r\n\v\f") + 1);
  if (rest.empty()) return std::nullopt;
  int64_t n = 0;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    // Drops the item and its comma; min covers the last item, which has no comma after it. "0-3,6"
    // leaves "6", then nothing.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const size_t dash = item.find('-');
    Result<uint64_t> first = parseUint(item.substr(0, dash));
    // A number without a dash is a range from itself to itself.
    Result<uint64_t> last = dash == std::string_view::npos ? first : parseUint(item.substr(dash + 1));
    if (!first.ok() || !last.ok() || *last < *first) return std::nullopt;
    // Both ends count: "0-3" adds 4 and "6" adds 1, so "0-3,6" gives 5.
    n += static_cast<int64_t>(*last - *first + 1);
  }
  return n;
}

// The processor's model name in cpuinfo's text.
std::string cpuModel(std::string_view cpuinfo) {
  for (std::string_view line : linesOf(cpuinfo)) {
    // The capital in "Model" matters: x86 has a line "model" with a bare number, which neither
    // prefix matches. The first line that fits wins, and its value is what follows the first
    // colon.
    if ((hasPrefix(line, "model name") || hasPrefix(line, "Model")) && line.find(':') != std::string_view::npos) {
      return trim(line.substr(line.find(':') + 1));
    }
  }
  return "";
}

// Takes the first field, seconds with a fraction, so "1234.5 100.0" gives 1234.5 s. An empty file
// leaves an empty field, which parseFloat refuses.
Result<Duration> uptime(const std::string& root) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readText(Join(root, "uptime")));
  std::vector<std::string_view> f = fields(text);
  std::string_view first = f.empty() ? std::string_view() : f[0];
  Result<double> secs = parseFloat(first);
  if (!secs.ok()) return Errorf("uptime: %q: %w", first, secs.error());
  return Duration::FromNanoseconds(static_cast<int64_t>(*secs * 1e9));
}

// Copies up to the first NUL or n bytes, whichever comes first, so a field filled to its end is
// not read past.
std::string cut0(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// Reads the line that sums all processors. The values go into cpuTimes by position, so its members
// must keep the order of the kernel's columns. Columns the line lacks stay 0, and those after the
// eighth are left out.
Result<cpuTimes> readCPUTimes(const std::string& root) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readText(Join(root, "stat")));
  for (std::string_view line : linesOf(text)) {
    // The space after "cpu" keeps out the lines of single processors, such as "cpu0".
    if (!hasPrefix(line, "cpu ")) continue;
    std::vector<std::string_view> f = fields(line);
    uint64_t v[8] = {};
    size_t n = 0;
    for (size_t i = 1; i < f.size() && n < 8; ++i, ++n) {
      Result<uint64_t> x = parseUint(f[i]);
      if (!x.ok()) return Errorf("stat: %q: %w", f[i], x.error());
      v[n] = *x;
    }
    // User, nice, system and idle are the least a share can be worked out from; n is the count of
    // numbers read.
    if (n < 4) return Errorf("stat: expected at least 4 cpu fields, got %d", n);
    return cpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  }
  return base::errors::New("stat: no aggregate cpu line");
}

// Values of meminfo by name, held in bytes although the map is called kb. get gives 0 for a
// missing name, so where a real 0 must be told from an absent line, has is asked first.
struct memInfo {
  std::map<std::string, uint64_t> kb;
  uint64_t get(const char* k) const {
    auto it = kb.find(k);
    return it == kb.end() ? 0 : it->second;
  }
  bool has(const char* k) const { return kb.count(k) != 0; }
};

// Lines without a colon or a leading number are skipped. A missing or zero MemTotal is an error,
// and memory relies on that when it divides by the total.
Result<memInfo> readMemInfo(const std::string& root) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readText(Join(root, "meminfo")));
  memInfo m;
  for (std::string_view line : linesOf(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> f = fields(line.substr(colon + 1));
    if (f.empty()) continue;
    if (Result<uint64_t> v = parseUint(f[0]); v.ok()) m.kb[std::string(line.substr(0, colon))] = *v * 1024;
  }
  if (m.get("MemTotal") == 0) return base::errors::New("meminfo: no MemTotal");
  return m;
}

// Returns the first three fields, the averages over 1, 5 and 15 minutes; one that does not parse
// fails the whole part.
Result<std::vector<double>> load(const std::string& root) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readText(Join(root, "loadavg")));
  std::vector<std::string_view> f = fields(text);
  if (f.size() < 3) return Errorf("loadavg: expected at least 3 fields, got %d", f.size());
  std::vector<double> out;
  for (size_t i = 0; i < 3; ++i) {
    Result<double> v = parseFloat(f[i]);
    if (!v.ok()) return Errorf("loadavg: %q: %w", f[i], v.error());
    out.push_back(*v);
  }
  return out;
}

// File system types that Filesystems lists. The set holds types that store data on a device, so
// tmpfs, overlay and the kernel's own trees are left out.
const std::set<std::string>& kept() {
  static const std::set<std::string> k = {"xfs",  "zfs",  "jfs",   "ufs",  "f2fs",  "vfat",    "ntfs",  "ntfs3",
                                          "ext2", "ext3", "ext4",  "apfs", "btrfs", "exfat",   "hfsplus", "reiserfs"};
  return k;
}

}  // namespace

// The system call behind the StatFS signature that Filesystems takes. On failure it returns false
// and leaves out untouched.
bool statFS(const std::string& mount_point, FSStats* out) {
  struct statfs st {};
  if (::statfs(mount_point.c_str(), &st) != 0) return false;
  *out = FSStats{static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_frsize), st.f_blocks, st.f_bfree,
                 st.f_bavail};
  return true;
}

Sampler::Sampler(std::string proc_root, std::string sys_root)
    : procRoot_(std::move(proc_root)), sysRoot_(std::move(sys_root)) {}

// Only a failed names makes this return an error, so without full it returns a Host even when
// files are missing. A count, model or uptime that cannot be read keeps its default.
Result<sysinfo::Host> Sampler::host(Time now, bool full) {
  sysinfo::Host h;
  if (full) {
    if (Error err = names(h); !err.ok()) return err;
  }
  // cpuinfo shows the processors online, as does the kernel's short list
  // of their numbers, which serves when the model is not wanted: cpuinfo is
  // made afresh, for every processor, at each read. One read of it gives
  // both the count and the model.
  std::optional<int64_t> online;
  if (!full && !sysRoot_.empty()) {
    if (Result<std::string> list = readText(Join(sysRoot_, "devices/system/cpu/online")); list.ok()) {
      online = cpusListed(*list);
    }
  }
  if (online.has_value()) {
    h.NCPU = *online;
  } else if (Result<std::string> cpuinfo = readText(Join(procRoot_, "cpuinfo")); cpuinfo.ok()) {
    h.NCPU = ncpu(*cpuinfo);
    if (full) h.Model = cpuModel(*cpuinfo);
  }
  if (Result<Duration> up = uptime(procRoot_); up.ok()) {
    // Whole seconds, the fraction dropped: 1234.5 s gives 1234. BootTime keeps the fraction.
    h.UptimeSec = *up / base::time::kSecond;
    h.BootTime = now.Add(-*up).UTC();
  }
  return h;
}

// Fills in what Brief leaves out. A failed gethostname is an error; a failed uname just leaves its
// fields empty.
Error Sampler::names(sysinfo::Host& h) {
  char name[256] = {};
  // The last byte is withheld from the call and stays 0, so name ends in a NUL even if the host
  // name was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return Errorf("hostname: %w", base::errors::New(std::strerror(errno)));
  }
  h.Hostname = name;
  struct utsname u {};
  std::string sysname;
  if (::uname(&u) == 0) {
    sysname = cut0(u.sysname, sizeof u.sysname);
    h.Release = cut0(u.release, sizeof u.release);
    h.Machine = cut0(u.machine, sizeof u.machine);
  }
  h.OS = osReleaseField(procRoot_, "PRETTY_NAME");
  if (h.OS.empty()) h.OS = sysname;
  return Error();
}

// Gives the shares of processor time since the previous successful reading, whichever of Full and
// Brief made it. From "100 0 50 1000" to "200 0 100 1100" 250 ticks pass: 100 for user is 40%, 50
// for system 20%, 100 idle 40%, so Busy is 60.
Result<sysinfo::CPU> Sampler::cpu() {
  ZEVRA_ASSIGN_OR_RETURN(cpuTimes now, readCPUTimes(procRoot_));
  cpuTimes prev;
  bool had = false;
  {
    // Taking the old reading and storing the new one is one step under the lock, so two concurrent
    // calls do not measure from the same reading. The file is read before it, and a failed read
    // leaves the stored one as it was.
    std::lock_guard<std::mutex> lock(mu_);
    prev = prev_;
    had = prevOK_;
    prev_ = now;
    prevOK_ = true;
  }
  if (!had) return base::errors::New("no previous sample yet; a percentage needs two");
  // Differences as signed numbers: a counter that went backwards (a
  // concurrent sample stored after a newer one) must not wrap.
  auto d = [](uint64_t a, uint64_t b) { return static_cast<double>(static_cast<int64_t>(a - b)); };
  double total = d(now.total(), prev.total());
  // Two reads with no tick between them would divide by zero. The new reading has been stored by
  // then all the same.
  if (total <= 0) return base::errors::New("no elapsed processor time between samples");
  sysinfo::CPU c;
  c.Idle = d(now.idleAll(), prev.idleAll()) / total * 100;
  c.User = d(now.user, prev.user) / total * 100;
  c.Nice = d(now.nice, prev.nice) / total * 100;
  c.Sys = d(now.system, prev.system) / total * 100;
  c.Spin = d(now.irq, prev.irq) / total * 100;
  c.Intr = d(now.softirq, prev.softirq) / total * 100;
  c.Busy = 100 - c.Idle;
  return c;
}

Error Sampler::memory(sysinfo::Report& r) {
  ZEVRA_ASSIGN_OR_RETURN(memInfo m, readMemInfo(procRoot_));
  uint64_t total = m.get("MemTotal");
  // Kernels without MemAvailable get an estimate: free, buffers and cache of 100, 50 and 250 kB
  // make 400 kB available.
  uint64_t avail = m.has("MemAvailable") ? m.get("MemAvailable") : m.get("MemFree") + m.get("Buffers") + m.get("Cached");
  sysinfo::Memory mem;
  mem.TotalBytes = total;
  mem.FreeBytes = m.get("MemFree");
  mem.ActiveBytes = m.get("Active");
  mem.UsedBytes = total - avail;
  mem.UsedPct = static_cast<double>(static_cast<int64_t>(total - avail)) / static_cast<double>(total) * 100;
  r.Memory = mem;
  // Without swap space r.Swap stays unset, which also avoids a division by zero.
  if (uint64_t st = m.get("SwapTotal"); st != 0) {
    uint64_t used = st - m.get("SwapFree");
    r.Swap = sysinfo::Swap{st, used, static_cast<double>(static_cast<int64_t>(used)) / static_cast<double>(st) * 100};
  }
  return Error();
}

sysinfo::Report Sampler::Full() { return sample(true); }

sysinfo::Report Sampler::Brief() { return sample(false); }

sysinfo::Report Sampler::sample(bool full) {
  sysinfo::Report r;
  // One clock reading serves both the report's time and the boot time, so their difference is
  // exactly the uptime.
  Time now = base::time::SystemClock().Now();
  r.TS = now.UTC();
  if (Result<sysinfo::Host> h = host(now, full); h.ok()) {
    r.Host = std::move(*h);
  } else {
    r.Unavailable["host"] = h.error().message();
  }
  if (Result<sysinfo::CPU> c = cpu(); c.ok()) {
    r.CPU = *c;
  } else {
    r.Unavailable["cpu"] = c.error().message();
  }
  if (Error err = memory(r); !err.ok()) r.Unavailable["memory"] = err.message();
  if (full) {
    if (Result<std::vector<double>> l = load(procRoot_); l.ok()) {
      r.Load = std::move(*l);
    } else {
      r.Unavailable["load"] = l.error().message();
    }
  }
  // statfs here is the Sampler's member, which a test can replace, not the system call.
  if (Result<std::vector<sysinfo::Disk>> d = Filesystems(procRoot_, statfs); d.ok()) {
    r.Disks = std::move(*d);
    if (full) {
      for (sysinfo::Disk& disk : r.Disks) std::tie(disk.Errors, disk.LastError) = DiskErrors(sysRoot_, disk.MountPoint);
    }
  } else {
    r.Unavailable["disks"] = d.error().message();
  }
  // Without a sys root the sensors are left out and nothing is noted in Unavailable.
  if (full && !sysRoot_.empty()) r.Sensors = Sensors(sysRoot_, throttleFiles());
  return r;
}

// Searches for the throttle files at the first call and again once 60 s have passed on the steady
// clock. An empty result is kept too, so a file that appears later is noticed at the next search.
// The caller gets a copy, made under the lock.
std::vector<std::string> Sampler::throttleFiles() {
  std::lock_guard<std::mutex> lock(throttleMu_);
  const base::time::SteadyTime now = clock->Steady();
  if (!throttle_ || now - throttleAt_ >= std::chrono::seconds(60)) {
    throttle_ = ThrottleFiles(sysRoot_);
    throttleAt_ = now;
  }
  return *throttle_;
}

// Lists the mounts of kept types in the order of the mounts file, one per device. It fails only if
// that file cannot be read.
Result<std::vector<sysinfo::Disk>> Filesystems(const std::string& proc_root, const StatFS& stat) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readText(Join(proc_root, "mounts")));
  std::vector<sysinfo::Disk> out;
  std::set<std::string> taken;
  for (std::string_view line : linesOf(text)) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 3) continue;
    std::string dev(f[0]), mount(f[1]);
    if (kept().count(std::string(f[2])) == 0 || taken.count(dev) != 0) continue;
    FSStats st;
    if (!stat(mount, &st) || st.blocks == 0) continue;
    // The device is marked only after its sizes were read, so if the first mount point fails, a
    // later one of the same device can still be listed.
    taken.insert(dev);
    sysinfo::Disk d;
    d.Filesystem = dev;
    d.MountPoint = mount;
    d.TotalBytes = st.bsize * st.blocks;
    d.UsedBytes = st.bsize * (st.blocks - st.bfree);
    d.AvailBytes = st.bsize * st.bavail;
    double sum = static_cast<double>(d.UsedBytes) + static_cast<double>(d.AvailBytes);
    // The share is of what ordinary users can fill, leaving out blocks reserved for root: 60 used
    // and 30 available give 66.7%, though the total is 100.
    d.UsedPct = sum == 0 ? 0 : static_cast<double>(d.UsedBytes) / sum * 100;
    if (f.size() > 3) {
      std::string_view opts = f[3];
      size_t i = 0;
      while (i <= opts.size()) {
        size_t c = opts.find(',', i);
        if (c == std::string_view::npos) c = opts.size();
        // Compares whole options, so "errors=remount-ro" does not mark the mount read-only.
        if (opts.substr(i, c - i) == "ro") d.ReadOnly = true;
        i = c + 1;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Returns ext4's error count and the time of the last error, or zeros when a step fails. The
// mount's device number leads to a link under dev/block; the last part of its target, such as
// "sda1", names the directory under fs/ext4.
std::pair<int64_t, int64_t> DiskErrors(const std::string& sys_root, const std::string& mount) {
  struct stat st {};
  if (::stat(mount.c_str(), &st) != 0) return {0, 0};
  std::string link = Join(sys_root, "dev/block", std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {0, 0};
  std::string name = base::fs::Base(std::string(buf, static_cast<size_t>(n)));
  std::string dir = Join(sys_root, "fs/ext4", name);
  Result<int64_t> count = parseInt(readTrim(Join(dir, "errors_count")));
  if (!count.ok() || *count <= 0) return {0, 0};
  Result<int64_t> last = parseInt(readTrim(Join(dir, "last_error_time")));
  return {*count, last.ok() ? *last : 0};
}

// Gives at most one path per pattern, in the order in which Sensors tries them. The first
// pattern's file also fits the second, so a path can be listed twice.
std::vector<std::string> ThrottleFiles(const std::string& sys_root) {
  std::vector<std::string> out;
  for (const char* pattern : {"devices/platform/soc/soc:firmware/get_throttled",
                              "devices/platform/*/*firmware*/get_throttled", "devices/platform/*firmware*/get_throttled",
                              "devices/platform/*/*/*firmware*/get_throttled"}) {
    std::vector<std::string> found = globSorted(Join(sys_root, pattern));
    if (!found.empty()) out.push_back(std::move(found[0]));
  }
  return out;
}

std::optional<sysinfo::Sensors> Sensors(const std::string& sys_root) { return Sensors(sys_root, ThrottleFiles(sys_root)); }

// Picks one temperature and the first readable throttle word; nullopt means neither was found.
std::optional<sysinfo::Sensors> Sensors(const std::string& sys_root, const std::vector<std::string>& throttle_files) {
  sysinfo::Sensors s;
  double best = -1000;
  bool chosen_cpu = false, any = false;
  for (const std::string& zone : globSorted(Join(sys_root, "class/thermal/thermal_zone*"))) {
    Result<int64_t> milli = parseInt(readTrim(Join(zone, "temp")));
    // The kernel gives thousandths of a degree; values outside -49.999 to 150 °C are taken for no
    // reading.
    if (!milli.ok() || *milli < -49999 || *milli > 150000) continue;
    double c = static_cast<double>(*milli) / 1000;
    std::string type = readTrim(Join(zone, "type"));
    std::string lower = type;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool is_cpu = lower.find("cpu") != std::string::npos || type.find("x86_pkg_temp") != std::string::npos ||
                  type.find("soc") != std::string::npos;
    // A processor zone beats any other, however hot; within the same class the hotter wins and a
    // tie keeps the earlier. With acpitz at 45 and x86_pkg_temp at 40 the result is 40, in either
    // order.
    bool take = !any || (is_cpu && !chosen_cpu) || (is_cpu == chosen_cpu && c > best);
    if (take) {
      best = c;
      chosen_cpu = is_cpu;
      any = true;
      s.Celsius = c;
      s.Zone = type;
    }
  }
  for (const std::string& file : throttle_files) {
    Result<std::string> text = readText(file);
    if (!text.ok()) continue;
    std::string raw = trim(*text);
    std::string_view hex = raw;
    if (hasPrefix(hex, "0x")) hex.remove_prefix(2);
    // Eight hex digits fill 32 bits, so after this check stoul cannot throw and the cast loses
    // nothing.
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      continue;
    }
    uint32_t w = static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    // Just the low four bits are decoded; the whole word is kept as text in raw.
    s.Throttled = sysinfo::Throttled{(w & 1) != 0, (w & 2) != 0, (w & 4) != 0, (w & 8) != 0, raw};
    break;
  }
  if (!s.Celsius && !s.Throttled) return std::nullopt;
  return s;
}

}  // namespace zevra::linuxsysinfo
