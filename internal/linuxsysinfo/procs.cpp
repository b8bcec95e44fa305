/*
 * Turns the process directories under Root into a short list of groups, one for each systemd unit,
 * with processor share and memory. The kernel gives only running tick totals, so Procs::Read
 * compares two readings: the totals kept in last_ from the call before, or a fresh baseline taken
 * half a second earlier. Each reading goes through parseStat for the counters and unitOf for the
 * group, and groupName then picks the label to show. UserNames is a separate lookup with its own
 * lock and cache, and shares no state with Procs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/fs/path.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"
#include "internal/linuxsysinfo/util.h"

namespace zevra::linuxsysinfo {

using base::fs::Join;

namespace {

struct knownUnit {
  const char* unit;
  const char* name;
};
// Matched by the whole unit name, after the caller's own Name and before the prefixes in
// groupName.
constexpr knownUnit kKnownUnits[] = {
    {"zevra.service", "The zevra"},
    {"smbd.service", "Shares (Samba)"},
    {"nmbd.service", "Shares, names (Samba)"},
    {"wsdd2.service", "Found by Windows (wsdd2)"},
    {"dnsmasq.service", "DNS and DHCP (dnsmasq)"},
    {"ssh.service", "SSH"},
    {"systemd-journald.service", "The system's log (journald)"},
    {"systemd-udevd.service", "Devices (udev)"},
    {"systemd-logind.service", "Sign-ins (logind)"},
    {"systemd-timesyncd.service", "The clock (timesyncd)"},
    {"dbus.service", "The system bus (dbus)"},
    {"cron.service", "Scheduled jobs (cron)"},
    {"hostapd.service", "Wi-Fi (hostapd)"},
    {"init.scope", "systemd"},
};

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// x to one decimal, halves up.
double oneDecimal(double x) { return static_cast<double>(static_cast<int64_t>(x * 10 + 0.5)) / 10; }

}  // namespace

bool parseStat(const std::string& text, int64_t page_size, std::string* comm, uint64_t* ticks, std::string* start,
               int64_t* rss) {
  // The command name may itself hold spaces and parentheses, so it runs from the first "(" to the
  // last ")": "12 (a b) c) S" gives "a b) c".
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = text.substr(open + 1, close - open - 1);
  // The split starts after the name, so f[0] is field 3 of the line and f[n] is field n + 3: 11
  // and 12 are utime and stime, 19 the start time, 21 the resident pages. The last of these sets
  // the minimum of 22.
  std::vector<std::string_view> f = fields(std::string_view(text).substr(close + 1));
  if (f.size() < 22) return false;
  auto num = [](std::string_view s) {
    Result<uint64_t> v = parseUint(s);
    return v.ok() ? *v : 0;
  };
  *ticks = num(f[11]) + num(f[12]);
  *start = std::string(f[19]);
  Result<int64_t> pages = parseInt(f[21]);
  *rss = (pages.ok() ? *pages : 0) * page_size;
  return true;
}

std::string unitOf(const std::string& cgroup) {
  for (std::string_view line : linesOf(cgroup)) {
    // Only the line of the unified hierarchy counts; lines of numbered version 1 hierarchies are
    // passed over.
    if (!hasPrefix(line, "0::")) continue;
    std::string_view path = line.substr(3);
    if (path.empty() || path == "/") return "";
    // Has to come before the search for a unit: a path such as
    // /user.slice/user-1000.slice/session-3.scope would otherwise give each sign-in a group of its
    // own.
    if (hasPrefix(path, "/user.slice")) return "session";
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view part = path.substr(i, j - i);
      // The outermost unit wins, so /system.slice/zevra.service/sub counts towards zevra.service.
      if (endsWith(part, ".service") || endsWith(part, ".scope")) return std::string(part);
      i = j + 1;
    }
    return "other";
  }
  return "";
}

// Fills in only what the caller left unset. Name stays empty if it was, since groupName tests for
// that.
void Procs::defaults() {
  if (Root.empty()) Root = "/proc";
  if (!User) User = [](uint32_t uid) { return std::to_string(uid); };
  if (NCPU <= 0) NCPU = 1;
  if (Hz <= 0) Hz = 100;
  if (!now) now = [] { return base::time::SystemClock().Now(); };
  if (!sleep) sleep = [](Duration d) { std::this_thread::sleep_for(d.Chrono()); };
}

std::vector<procRead> Procs::read() {
  std::vector<procRead> out;
  std::optional<std::vector<std::string>> names = listDir(Root);
  if (!names) return out;
  // Listed in name order; the numeric order of the kernel's own listing is
  // no promise either, and the groups are sorted afterwards anyway.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  for (const std::string& name : *names) {
    Result<int64_t> pid = parseInt(name);
    // The sign test turns away names that parse as a number but are not written as a plain pid.
    if (!pid.ok() || *pid <= 0 || name[0] == '+' || name[0] == '-') continue;
    std::string d = Join(Root, name);
    Result<std::string> stat = readText(Join(d, "stat"));
    // A process can end between the listing and this read; it is then left out, not treated as an
    // error.
    if (!stat.ok()) continue;
    procRead p;
    std::string start;
    if (!parseStat(*stat, page, &p.comm, &p.ticks, &start, &p.rss)) continue;
    p.pid = *pid;
    p.key = name + ":" + start;
    // The owner of the process's directory stands for its user; if stat fails, the uid stays 0.
    if (struct stat st {}; ::stat(d.c_str(), &st) == 0) p.uid = st.st_uid;
    Result<std::string> cgroup = readText(Join(d, "cgroup"));
    p.unit = unitOf(cgroup.ok() ? *cgroup : "");
    // Kernel threads have no unit and an empty command line. If the command line can't be read at
    // all, the process goes to "other".
    if (p.unit.empty()) {
      Result<std::string> cmdline = readText(Join(d, "cmdline"));
      p.unit = cmdline.ok() && cmdline->empty() ? "kernel" : "other";
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string Procs::groupName(const std::string& unit) const {
  if (unit == "kernel") return "The kernel";
  if (unit == "session") return "People signed in (SSH)";
  if (unit == "other") return "Other";
  // The three markers above are settled first, so the caller is asked only about real units, and
  // an empty answer falls through to the built-in names.
  if (Name) {
    if (std::string n = Name(unit); !n.empty()) return n;
  }
  for (const knownUnit& k : kKnownUnits) {
    if (unit == k.unit) return k.name;
  }
  if (hasPrefix(unit, "zevra-scrub@")) return "A disk's monthly check";
  if (hasPrefix(unit, "zevra-nas-")) return "A disk's mirror work";
  if (hasPrefix(unit, "wg-quick@")) return "The VPN tunnel";
  if (hasPrefix(unit, "ifup@")) return "A network port (ifup)";
  return endsWith(unit, ".service") ? unit.substr(0, unit.size() - 8) : unit;
}

std::vector<Group> Procs::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  defaults();
  Time t = now();
  if (!last_ || t.Sub(lastT_) > 60 * base::time::kSecond) {
    std::map<std::string, uint64_t> base;
    // Keyed by pid and start time, so a pid that is reused during the pause doesn't inherit the
    // old process's ticks.
    for (const procRead& p : read()) base[p.key] = p.ticks;
    last_ = std::move(base);
    lastT_ = t;
    sleep(500 * base::time::kMillisecond);
    // The time has to be read again after the pause, or the gap would be zero and no process would
    // get a share.
    t = now();
  }
  std::vector<procRead> procs = read();
  // The ticks all processors could have spent in the gap: half a second at 100 Hz on one processor
  // is 50, so 5 ticks are 10 percent.
  double b = t.Sub(lastT_).Seconds() * Hz * static_cast<double>(NCPU);
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  std::map<std::string, uint64_t> next;
  for (const procRead& p : procs) {
    // The index holds positions, not pointers, because groups may move its elements as it grows.
    auto [it, made] = index.try_emplace(p.unit, groups.size());
    if (made) groups.push_back(Group{groupName(p.unit), p.unit, 0, 0, 0, {}});
    Group& g = groups[it->second];
    double share = 0;
    // A process without an earlier reading gets no share, and neither does one whose count went
    // down, as the unsigned difference would wrap.
    if (auto was = last_->find(p.key); was != last_->end() && p.ticks >= was->second && b > 0) {
      share = static_cast<double>(p.ticks - was->second) / b * 100;
    }
    // Sums the unrounded shares and rounds once at the end: three processes at 0.04 make 0.1,
    // where rounding each first would make 0.
    g.cpu += share;
    g.mem += p.rss;
    g.count += 1;
    g.procs.push_back(Proc{p.pid, p.comm, User(p.uid), oneDecimal(share), p.rss});
    next[p.key] = p.ticks;
  }
  // Built from this reading alone, so processes that ended drop out of the baseline.
  last_ = std::move(next);
  lastT_ = t;
  for (Group& g : groups) {
    g.cpu = oneDecimal(g.cpu);
    std::stable_sort(g.procs.begin(), g.procs.end(), [](const Proc& a, const Proc& b) {
      if (a.cpu != b.cpu) return a.cpu > b.cpu;
      return a.mem > b.mem;
    });
    // Cut only after sorting; the group's count, share and memory still cover all its processes.
    if (g.procs.size() > 20) g.procs.resize(20);
    // The markers served to group and name; the caller gets an empty unit for these three.
    if (g.unit == "kernel" || g.unit == "session" || g.unit == "other") g.unit.clear();
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.cpu != b.cpu) return a.cpu > b.cpu;
    if (a.mem != b.mem) return a.mem > b.mem;
    return a.name < b.name;
  });
  if (groups.size() > 30) groups.resize(30);
  return groups;
}

std::string UserNames::operator()(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  base::time::SteadyTime t = now();
  if (!names_ || t - loaded_ > std::chrono::seconds(60)) {
    // The old names go before the file is read. If that fails, uids answer as numbers until the
    // next reload, which is again a minute away.
    names_.emplace();
    loaded_ = t;
    Result<std::string> text = readText(path_);
    std::string_view rest = text.ok() ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::vector<std::string_view> f;
      for (size_t i = 0;;) {
        size_t c = line.find(':', i);
        f.push_back(line.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
        if (c == std::string_view::npos) break;
        i = c + 1;
      }
      if (f.size() < 3) continue;
      Result<uint64_t> id = parseUint(f[2]);
      // The range is checked before narrowing: 4294967296 would otherwise become 0 and rename
      // root. A later line for the same uid replaces the earlier one.
      if (id.ok() && *id <= UINT32_MAX) (*names_)[static_cast<uint32_t>(*id)] = std::string(f[0]);
    }
  }
  auto it = names_->find(uid);
  return it == names_->end() ? std::to_string(uid) : it->second;
}

}  // namespace zevra::linuxsysinfo
