// The machine's health: the readings one check pass works from, the checks
// it gives, and the words they are written in. evaluateHealth is pure, so
// every text can be tested without a module or a clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::api {

// The name the look-up probe asks for by default: a package mirror's, so
// that it answers wherever the machine can update itself.
inline constexpr const char* kProbeName = "deb.debian.org";

// One check result. Start and End are what the activity feed says when the
// problem begins and ends; they never leave the process.
struct healthCheck {
  std::string ID;
  std::string Area;
  std::string Name;
  bool OK = true;
  bool Known = false;
  std::string Figure;
  std::string Level;
  std::string Title;
  std::string Sub;
  std::string Short;
  std::string Start;
  std::string End;

  void JsonFields(base::json::Fields& f) {
    f("id", ID);
    f("area", Area);
    f("name", Name);
    f("ok", OK);
    f("known", Known);
    f("figure", Figure);
    f("level", Level, base::json::kOmitEmpty);
    f("title", Title, base::json::kOmitEmpty);
    f("sub", Sub, base::json::kOmitEmpty);
    f("short", Short, base::json::kOmitEmpty);
  }
};

// The network module's probe statistics.
struct lineTarget {
  std::string addr;
  std::string role;
  int64_t sent = 0;
  int64_t lost = 0;
  double loss_pct = 0;
  double avg_ms = 0;
  void JsonFields(base::json::Fields& f) {
    f("addr", addr);
    f("role", role);
    f("sent", sent);
    f("lost", lost);
    f("loss_pct", loss_pct);
    f("avg_ms", avg_ms);
  }
};

struct lineReport {
  std::vector<lineTarget> Targets;
  std::string Unavailable;
  void JsonFields(base::json::Fields& f) {
    f("targets", Targets);
    f("unavailable", Unavailable, base::json::kOmitEmpty);
  }
};

struct linkInfo {
  std::string name;
  std::string role;
  bool up = false;
  int64_t speed_mbps = 0;
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("role", role);
    f("up", up);
    f("speed_mbps", speed_mbps, base::json::kOmitEmpty);
  }
};

// The best speed seen on a link and when, in Unix seconds.
struct speedSeen {
  int64_t Max = 0;
  int64_t At = 0;
  void JsonFields(base::json::Fields& f) {
    f("max", Max);
    f("at", At);
  }
};

struct healthDNS {
  bool Known = false;
  int Fails = 0;
  double Ms = 0;
  std::string Server;
  std::string Err;
  std::string Name = kProbeName;  // the name that was looked up
};

// The system module's overview, as far as the checks read it.
struct sysThrottle {
  bool under_voltage = false;
  bool capped = false;
  bool throttled = false;
  bool soft_limit = false;
  std::string raw;
  void JsonFields(base::json::Fields& f) {
    f("under_voltage", under_voltage);
    f("capped", capped);
    f("throttled", throttled);
    f("soft_limit", soft_limit);
    f("raw", raw);
  }
};

struct sysSensors {
  std::optional<double> celsius;
  std::optional<sysThrottle> throttled;
  void JsonFields(base::json::Fields& f) {
    f("celsius", celsius, base::json::kOmitEmpty);
    f("throttled", throttled, base::json::kOmitEmpty);
  }
};

struct sysMemory {
  int64_t total_bytes = 0;
  double used_pct = 0;
  void JsonFields(base::json::Fields& f) {
    f("total_bytes", total_bytes);
    f("used_pct", used_pct);
  }
};

struct sysDisk {
  std::string mount_point;
  double used_pct = 0;
  bool read_only = false;
  int64_t errors = 0;
  int64_t last_error = 0;
  void JsonFields(base::json::Fields& f) {
    f("mount_point", mount_point);
    f("used_pct", used_pct);
    f("read_only", read_only, base::json::kOmitEmpty);
    f("errors", errors, base::json::kOmitEmpty);
    f("last_error", last_error, base::json::kOmitEmpty);
  }
};

struct sysHost {
  int64_t ncpu = 0;
  void JsonFields(base::json::Fields& f) { f("ncpu", ncpu); }
};

struct sysReport {
  sysHost host;
  std::vector<double> load;
  sysSensors sensors;
  std::optional<sysMemory> memory;
  std::vector<sysDisk> disks;
  void JsonFields(base::json::Fields& f) {
    f("host", host);
    f("load", load);
    f("sensors", sensors);
    f("memory", memory, base::json::kOmitEmpty);
    f("disks", disks);
  }
};

// The broker's audit log, as "core.audit.state" answers: whether its lines
// are being kept now, the failures so far and the last one's text.
struct brokerAudit {
  bool ok = true;
  int64_t failures = 0;
  std::string error;
  std::string since;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("failures", failures);
    f("error", error, base::json::kOmitEmpty);
    f("since", since, base::json::kOmitEmpty);
  }
};

// What one evaluation works from.
struct healthIn {
  base::time::Time Now;
  std::string Machine = "the machine";  // or "the router"
  std::optional<lineReport> Line;
  std::vector<linkInfo> Links;
  bool LinkKnow = false;
  std::map<std::string, speedSeen> Speeds;
  healthDNS DNS;
  std::optional<sysReport> Sys;
  std::optional<brokerAudit> Audit;
};

std::vector<healthCheck> evaluateHealth(const healthIn& in);

std::string speedWords(int64_t mbps);
std::string pctWords(double pct);
std::string whenWords(base::time::Time now, int64_t unix_seconds);

}  // namespace zevra::api
