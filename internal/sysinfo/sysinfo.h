// The system report: one snapshot of the machine as the system module
// serves it on GET /overview. Its JSON form is read by other programs
// (zevra-api's health checks, zevra-brokerd's app verbs), so the keys, their
// order and what is left out when empty are a contract; change nothing here
// without them.
//
// Byte counts are unsigned, shares are per cent, times are RFC 3339 in UTC
// with the fraction of the second trimmed of its zeros.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/time.h"

namespace zevra::sysinfo {

namespace json = base::json;
using base::time::Time;

struct Host {
  std::string Hostname;
  std::string OS;
  std::string Release;
  std::string Machine;
  std::string Model;
  int64_t NCPU = 0;
  std::optional<Time> BootTime;  // absent when the uptime is unreadable
  int64_t UptimeSec = 0;
  void JsonFields(json::Fields& f) {
    f("hostname", Hostname);
    f("os", OS);
    f("release", Release);
    f("machine", Machine);
    f("model", Model, json::kOmitEmpty);
    f("ncpu", NCPU);
    f("boot_time", BootTime, json::kOmitEmpty);
    f("uptime_sec", UptimeSec, json::kOmitEmpty);
  }
};

// Shares of all processor time between two samples. Stolen time counts in
// the whole but has no key, so the first six need not add up to 100.
struct CPU {
  double User = 0;
  double Nice = 0;
  double Sys = 0;
  double Spin = 0;  // hard interrupts
  double Intr = 0;  // soft interrupts
  double Idle = 0;  // idle and waiting for I/O
  double Busy = 0;
  void JsonFields(json::Fields& f) {
    f("user", User);
    f("nice", Nice);
    f("sys", Sys);
    f("spin", Spin);
    f("intr", Intr);
    f("idle", Idle);
    f("busy", Busy);
  }
};

struct Memory {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t ActiveBytes = 0;
  uint64_t UsedBytes = 0;
  double UsedPct = 0;
  void JsonFields(json::Fields& f) {
    f("total_bytes", TotalBytes);
    f("free_bytes", FreeBytes);
    f("active_bytes", ActiveBytes);
    f("used_bytes", UsedBytes);
    f("used_pct", UsedPct);
  }
};

struct Swap {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  double UsedPct = 0;
  void JsonFields(json::Fields& f) {
    f("total_bytes", TotalBytes);
    f("used_bytes", UsedBytes);
    f("used_pct", UsedPct);
  }
};

struct Disk {
  std::string Filesystem;  // the device field of the mounts line, as written
  std::string MountPoint;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t AvailBytes = 0;  // available to unprivileged users
  double UsedPct = 0;
  bool ReadOnly = false;
  int64_t Errors = 0;     // ext4's error count
  int64_t LastError = 0;  // ext4's time of the last error, seconds since 1970
  void JsonFields(json::Fields& f) {
    f("filesystem", Filesystem);
    f("mount_point", MountPoint);
    f("total_bytes", TotalBytes);
    f("used_bytes", UsedBytes);
    f("avail_bytes", AvailBytes);
    f("used_pct", UsedPct);
    f("read_only", ReadOnly, json::kOmitEmpty);
    f("errors", Errors, json::kOmitEmpty);
    f("last_error", LastError, json::kOmitEmpty);
  }
};

// The firmware's throttle word (boards that have one).
struct Throttled {
  bool UnderVoltage = false;  // bit 0
  bool Capped = false;        // bit 1: frequency capped
  bool IsThrottled = false;   // bit 2
  bool SoftLimit = false;     // bit 3: soft temperature limit active
  std::string Raw;            // the word as read and trimmed, "0x" and all
  void JsonFields(json::Fields& f) {
    f("under_voltage", UnderVoltage);
    f("capped", Capped);
    f("throttled", IsThrottled);
    f("soft_limit", SoftLimit);
    f("raw", Raw);
  }
};

struct Sensors {
  std::optional<double> Celsius;
  std::string Zone;  // the thermal zone's type
  std::optional<sysinfo::Throttled> Throttled;
  void JsonFields(json::Fields& f) {
    f("celsius", Celsius, json::kOmitEmpty);
    f("zone", Zone, json::kOmitEmpty);
    f("throttled", Throttled, json::kOmitEmpty);
  }
};

struct HWMemory {
  uint64_t TotalBytes = 0;
  std::string Kind;
  void JsonFields(json::Fields& f) {
    f("total_bytes", TotalBytes);
    f("kind", Kind, json::kOmitEmpty);
  }
};

struct HWStorage {
  std::string Name;  // the kernel's block device name
  std::string Kind;
  uint64_t SizeBytes = 0;
  std::string Model;
  std::string Link;
  bool System = false;
  void JsonFields(json::Fields& f) {
    f("name", Name);
    f("kind", Kind);
    f("size_bytes", SizeBytes);
    f("model", Model, json::kOmitEmpty);
    f("link", Link, json::kOmitEmpty);
    f("system", System, json::kOmitEmpty);
  }
};

struct HWPort {
  std::string Name;
  std::string Kind;  // "Ethernet" or "Wi-Fi"
  std::string Driver;
  std::string Bus;  // "USB" or empty
  bool Up = false;
  int64_t SpeedMbps = 0;
  std::vector<int64_t> Supported;  // Mb/s
  void JsonFields(json::Fields& f) {
    f("name", Name);
    f("kind", Kind);
    f("driver", Driver, json::kOmitEmpty);
    f("bus", Bus, json::kOmitEmpty);
    f("up", Up);
    f("speed_mbps", SpeedMbps, json::kOmitEmpty);
    f("supported", Supported, json::kOmitEmpty);
  }
};

struct Hardware {
  std::optional<HWMemory> Memory;
  std::vector<HWStorage> Storage;
  std::vector<HWPort> Ports;
  void JsonFields(json::Fields& f) {
    f("memory", Memory, json::kOmitEmpty);
    f("storage", Storage, json::kOmitEmpty);
    f("ports", Ports, json::kOmitEmpty);
  }
};

struct Report {
  sysinfo::Host Host;
  std::optional<sysinfo::CPU> CPU;
  std::optional<sysinfo::Memory> Memory;
  std::optional<sysinfo::Swap> Swap;
  std::vector<Disk> Disks;
  std::vector<double> Load;  // the 1, 5 and 15 minute averages
  std::optional<sysinfo::Sensors> Sensors;
  std::optional<sysinfo::Hardware> Hardware;
  Time TS;
  // The part's name ("host", "cpu", ...) to why it is missing.
  std::map<std::string, std::string> Unavailable;
  void JsonFields(json::Fields& f) {
    f("host", Host);
    f("cpu", CPU, json::kOmitEmpty);
    f("memory", Memory, json::kOmitEmpty);
    f("swap", Swap, json::kOmitEmpty);
    f("disks", Disks, json::kOmitEmpty);
    f("load", Load, json::kOmitEmpty);
    f("sensors", Sensors, json::kOmitEmpty);
    f("hardware", Hardware, json::kOmitEmpty);
    f("ts", TS);
    f("unavailable", Unavailable, json::kOmitEmpty);
  }
};

}  // namespace zevra::sysinfo
