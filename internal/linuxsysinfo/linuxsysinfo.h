// The system report read from the kernel's /proc and /sys, the hardware
// inventory, and the processes grouped by the service they run in.
//
// Every path is reached through a root (procRoot, sysRoot, Procs::Root), so
// tests read a tree of their own; the one exception is os-release, which a
// Sampler on the real /proc reads from /etc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/sysinfo/sysinfo.h"

namespace zevra::linuxsysinfo {

using base::errors::Error;
using base::errors::Result;
using base::time::Duration;
using base::time::Time;

// The processor tick counters of /proc/stat's aggregate line.
struct cpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t idleAll() const { return idle + iowait; }
  uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

// The statistics of one mounted file system, as statfs gives them.
struct FSStats {
  uint64_t bsize = 0;   // the block size the sizes are counted in
  uint64_t frsize = 0;  // the fragment size, which is not
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
};
using StatFS = std::function<bool(const std::string& mount_point, FSStats* out)>;
// The kernel's statfs.
bool statFS(const std::string& mount_point, FSStats* out);

class Sampler {
 public:
  explicit Sampler(std::string proc_root = "/proc", std::string sys_root = "/sys");

  // One report without hardware; never fails: each part that cannot be
  // read is left out and named in unavailable. The processor share is
  // measured from the previous Full or Brief, whoever called it, so the
  // first has none.
  sysinfo::Report Full();
  // The parts of Full a summary shows, read as Full reads them: the
  // processor count (from the kernel's list of the processors online, the
  // ones cpuinfo shows, when there is one) and uptime, the processor share
  // (measured from the previous Full or Brief, and the base of the next),
  // memory and the file systems; not the host's names, the load, the file
  // systems' error counts or the sensors.
  sysinfo::Report Brief();

  // The inventory, rebuilt at most once a minute; firmware_memory is the
  // memory's kind as the master read it from the firmware (may be empty).
  // Callers share the record, which never changes once built.
  std::shared_ptr<const sysinfo::Hardware> Hardware(const std::string& firmware_memory);

  // The clock of the inventory's cache.
  base::time::Clock* clock = &base::time::SystemClock();
  StatFS statfs = statFS;

 private:
  // Full's report, or Brief's.
  sysinfo::Report sample(bool full);
  Result<sysinfo::Host> host(Time now, bool full);
  // The host's names: hostname, kernel and system.
  Error names(sysinfo::Host& h);
  Result<sysinfo::CPU> cpu();
  Error memory(sysinfo::Report& r);
  std::vector<sysinfo::HWStorage> storage();
  std::vector<sysinfo::HWPort> ports();

  std::mutex mu_;  // guards prev_ and prevOK_
  cpuTimes prev_;
  bool prevOK_ = false;
  const std::string procRoot_;
  const std::string sysRoot_;

  // The throttle word's files, looked for at most once a minute: the
  // search walks the platform devices, which do not come and go.
  std::vector<std::string> throttleFiles();

  std::mutex throttleMu_;  // guards throttle_ and throttleAt_
  std::optional<std::vector<std::string>> throttle_;  // none until looked for
  base::time::SteadyTime throttleAt_;

  std::mutex hwMu_;  // held for a whole Hardware, rebuild included
  std::shared_ptr<const sysinfo::Hardware> hw_;
  base::time::SteadyTime hwAt_;
};

// The file systems of the mounts file under procRoot, without error counts.
Result<std::vector<sysinfo::Disk>> Filesystems(const std::string& proc_root, const StatFS& stat = statFS);
// ext4's error count and time of the last error for the file system at
// mount; 0 and 0 when either cannot be read (every other file system).
std::pair<int64_t, int64_t> DiskErrors(const std::string& sys_root, const std::string& mount);
// The files that may hold the firmware's throttle word, in the order they
// are tried: the first match of each place the firmware puts it.
std::vector<std::string> ThrottleFiles(const std::string& sys_root);
// The temperature and the throttle word, the word from the first of
// throttle_files that holds one; none when neither was found.
std::optional<sysinfo::Sensors> Sensors(const std::string& sys_root, const std::vector<std::string>& throttle_files);
// The same, with the files looked for afresh.
std::optional<sysinfo::Sensors> Sensors(const std::string& sys_root);

// Supported port speeds in Mb/s, sorted and distinct. Replaceable, since
// only real network ports answer; ethtoolSpeeds by default.
extern std::function<Result<std::vector<int64_t>>(const std::string& iface)> LinkModes;
// The kernel's answer through the ethtool ioctl: the link-settings request,
// or with legacy (and whenever that request fails) the old settings one.
Result<std::vector<int64_t>> ethtoolSpeeds(const std::string& iface, bool legacy = false);
// The speeds of the link-mode bits set in mask.
std::vector<int64_t> speedsOf(const std::vector<uint32_t>& mask);
// The memory kind of a board by its device-tree model; "" when unknown.
std::string boardMemory(const std::string& model);

// ---- Processes by service ----

struct Proc {
  int64_t pid = 0;
  std::string command;
  std::string user;
  double cpu = 0;
  int64_t mem = 0;
  void JsonFields(base::json::Fields& f) {
    f("pid", pid);
    f("command", command);
    f("user", user);
    f("cpu", cpu);
    f("mem", mem);
  }
};

struct Group {
  std::string name;
  std::string unit;  // empty for the kernel, sign-ins and the rest
  double cpu = 0;
  int64_t mem = 0;
  int64_t count = 0;
  std::vector<Proc> procs;  // the busiest, at most 20
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("unit", unit, base::json::kOmitEmpty);
    f("cpu", cpu);
    f("mem", mem);
    f("count", count);
    f("procs", procs);
  }
};

// One process as read.
struct procRead {
  int64_t pid = 0;
  std::string key;  // pid ":" start time: a reused pid gets a new key
  std::string comm;
  uint32_t uid = 0;
  uint64_t ticks = 0;
  int64_t rss = 0;
  std::string unit;
};

// Parses a process's stat line: the command name and the fields after it.
bool parseStat(const std::string& text, int64_t page_size, std::string* comm, uint64_t* ticks,
               std::string* start, int64_t* rss);
// The systemd unit of a process from its cgroup file; "session" for a
// signed-in user, "other" for a path without one, "" for none at all.
std::string unitOf(const std::string& cgroup);

class Procs {
 public:
  std::string Root;  // "/proc" when empty
  // A caller's display name of a unit; "" means none.
  std::function<std::string(const std::string& unit)> Name;
  // The user name of a uid; the uid in decimal when unset.
  std::function<std::string(uint32_t uid)> User;
  int64_t NCPU = 0;  // 1 when 0 or less
  double Hz = 0;     // 100 when 0 or less
  // The clock and the baseline's pause: tests never sleep.
  std::function<Time()> now;
  std::function<void(Duration)> sleep;

  // The 30 busiest groups. A baseline older than a minute (or none) is
  // taken afresh first and measured over half a second.
  std::vector<Group> Read();

 private:
  void defaults();
  std::vector<procRead> read();
  std::string groupName(const std::string& unit) const;

  std::mutex mu_;  // held for a whole Read, pause included
  std::optional<std::map<std::string, uint64_t>> last_;
  Time lastT_;
};

// User names by uid from a password file, read again at most once a
// minute; a uid the file does not name answers as decimal text.
class UserNames {
 public:
  explicit UserNames(std::string path = "/etc/passwd") : path_(std::move(path)) {}
  std::string operator()(uint32_t uid);
  // The reload's clock.
  std::function<base::time::SteadyTime()> now = [] { return base::time::SystemClock().Steady(); };

 private:
  const std::string path_;
  std::mutex mu_;
  std::optional<std::map<uint32_t, std::string>> names_;
  base::time::SteadyTime loaded_;
};

}  // namespace zevra::linuxsysinfo
