/*
 * Turns one snapshot of measurements into a list of checks, each with a figure to show and, when
 * something is wrong, a level and the texts that explain it. evaluateHealth does this in a single
 * pass: it sums up the line targets first, since loss and delay both draw on them, then goes
 * through names, cables, the change record and the system report. It works from its input alone,
 * taking even the time from there, and keeps nothing between calls. The small word functions above
 * it turn speeds, percentages and times into the phrases used throughout.
 */
#include "internal/api/health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zevra::api {

namespace {

constexpr int64_t kWeek = 7 * 24 * 3600;

// printf's rounding: exact halves go to the even neighbour, as the texts
// have always been written.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Only a plain ASCII letter is changed. It makes the machine's name fit to begin a sentence, while
// the name as given is used in the middle of one.
std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Storage that the system itself lives on: read-only there stops saving
// and upgrades. Compared up to a "/", so "/var/db/zevra2" is not "/var/db/zevra".
bool systemMount(const std::string& mount) {
  // The root needs its own answer, because adding a slash would make "//", which begins none of
  // the paths below. Otherwise a mount counts when it is one of these directories or a parent of
  // one: "/var" becomes "/var/", which begins "/var/db/zevra/". A mount deeper inside them does
  // not count.
  if (mount == "/") return true;
  std::string with = mount + "/";
  for (const char* p : {"/usr/local/sbin/", "/var/db/zevra/", "/etc/"}) {
    if (std::string_view(p).substr(0, with.size()) == with) return true;
  }
  return false;
}

healthCheck check(std::string id, std::string area, std::string name) {
  healthCheck c;
  c.ID = std::move(id);
  c.Area = std::move(area);
  c.Name = std::move(name);
  return c;
}

// Marks a check as failing and fills in its texts. Figure, Short and Known stay as they are, so
// the caller sets those itself.
void notOK(healthCheck& c, std::string level, std::string title, std::string sub, std::string start,
           std::string end) {
  c.OK = false;
  c.Level = std::move(level);
  c.Title = std::move(title);
  c.Sub = std::move(sub);
  c.Start = std::move(start);
  c.End = std::move(end);
}

}  // namespace

// Whole thousands lose the decimal: 1000 gives "1 Gb/s", 2500 gives "2.5 Gb/s" and 100 gives "100
// Mb/s". An exact half goes to the even digit, so 1250 gives "1.2 Gb/s".
std::string speedWords(int64_t mbps) {
  if (mbps >= 1000 && mbps % 1000 == 0) return std::to_string(mbps / 1000) + " Gb/s";
  if (mbps >= 1000) return fixed(static_cast<double>(mbps) / 1000, 1) + " Gb/s";
  return std::to_string(mbps) + " Mb/s";
}

// A small share is not shown as 0%, so 0.4 gives "under 1%" and only a true zero gives "0%".
// Rounding first sends halves away from zero: 2.5 gives "3%", where fixed alone would give "2".
std::string pctWords(double pct) {
  if (pct > 0 && pct < 1) return "under 1%";
  return fixed(std::round(pct), 0) + "%";
}

// Days and hours are those of the process's local time zone. Zero and negative times count as not
// recorded.
std::string whenWords(base::time::Time now, int64_t unix_seconds) {
  if (unix_seconds <= 0) return "at a time not recorded";
  time_t t = static_cast<time_t>(unix_seconds);
  time_t n = static_cast<time_t>(now.Unix());
  struct tm at {};
  struct tm today {};
  localtime_r(&t, &at);
  localtime_r(&n, &today);
  char buf[64];
  // The day of the year alone would match the same day in another year, so both are compared.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    std::snprintf(buf, sizeof buf, "today at %02d:%02d", at.tm_hour, at.tm_min);
    return buf;
  }
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "on %d %s %d", at.tm_mday, kMonths[at.tm_mon], at.tm_year + 1900);
  return buf;
}

// Loss, delay and DNS are in the result even when nothing is known about them; the other checks
// appear only when the input has something to say. The order is fixed, with disks sorted by mount
// point.
std::vector<healthCheck> evaluateHealth(const healthIn& in) {
  const std::string& machine = in.Machine;
  const std::string M = upperFirst(machine);
  std::vector<healthCheck> out;

  // The line statistics shared by loss and delay.
  const lineTarget* gateway = nullptr;
  std::vector<const lineTarget*> pub;
  if (in.Line.has_value()) {
    for (const lineTarget& t : in.Line->Targets) {
      // Too few probes make a percentage jumpy: at six, the fewest accepted, a single loss is
      // already about 17%. A target left out here counts for neither loss nor delay.
      if (t.sent <= 5) continue;
      if (t.role == "gateway") {
        gateway = &t;
      } else {
        pub.push_back(&t);
      }
    }
  }
  std::string parts;
  double best_loss = 0;
  std::optional<double> best_delay;
  // Stays true when there are no public targets, so it means something only after pub has been
  // found not empty.
  bool all_lost = true;
  for (size_t i = 0; i < pub.size(); ++i) {
    const lineTarget& t = *pub[i];
    if (!parts.empty()) parts += ", ";
    parts += t.addr + " " + pctWords(t.loss_pct);
    // The best target speaks for the line, so one bad host does not raise a warning: losses of 20%
    // and 0% give 0. The first target has to set the value, as nothing could be lower than the
    // initial 0.
    if (i == 0 || t.loss_pct < best_loss) best_loss = t.loss_pct;
    // A target that lost everything has no answer to take a delay from, so it is kept out of the
    // best delay.
    if (t.lost < t.sent) {
      all_lost = false;
      if (!best_delay.has_value() || t.avg_ms < *best_delay) best_delay = t.avg_ms;
    }
  }
  if (gateway != nullptr) {
    if (!parts.empty()) parts += ", ";
    parts += "gateway " + pctWords(gateway->loss_pct);
  }
  bool gateway_answered = gateway != nullptr && gateway->lost < gateway->sent;
  bool unavailable = in.Line.has_value() && !in.Line->Unavailable.empty();

  healthCheck loss = check("loss", "internet", "Packet loss");
  if (unavailable) {
    loss.Figure = "cannot be measured here: " + in.Line->Unavailable;
  } else if (!pub.empty()) {
    loss.Known = true;
    loss.Figure = parts + " lost, over 5 minutes";
    loss.Short = pctWords(best_loss) + " lost";
    // Total loss is tested before the 5% limit, which it would also pass. Whether the gateway
    // answered then tells a fault beyond the provider's equipment from one where nothing answers.
    if (all_lost) {
      if (gateway_answered) {
        notOK(loss, "bad", "The internet isn't working", "Your provider's equipment answers, but nothing beyond it does.",
              "The internet stopped answering beyond the provider", "The internet answers again");
      } else {
        notOK(loss, "bad", "The internet isn't working", "Nothing outside answers.", "The internet stopped answering",
              "The internet answers again");
      }
    } else if (best_loss >= 5) {
      std::string sub = "Some of what is sent is lost (" + pctWords(best_loss) +
                        "). Video calls and games may stutter.";
      if (gateway != nullptr && gateway->loss_pct >= 5) sub += " It is lost on the way to your provider already.";
      notOK(loss, "warn", "The internet is unstable", sub,
            "The internet is losing packets (" + pctWords(best_loss) + ")", "The internet is steady again");
    }
  }
  out.push_back(loss);

  healthCheck delay = check("delay", "internet", "Delay");
  if (unavailable) {
    delay.Figure = "cannot be measured here";
  } else if (best_delay.has_value()) {
    double d = *best_delay;
    delay.Known = true;
    delay.Figure = fixed(d, 0) + " ms";
    // Taken before the gateway's delay is added, to keep it short.
    delay.Short = delay.Figure;
    if (gateway_answered) delay.Figure += " (gateway " + fixed(gateway->avg_ms, 0) + " ms)";
    // The measured value is compared, not the rounded one: 149.6 is shown as "150 ms" and still
    // passes.
    if (d >= 150) {
      notOK(delay, "warn", "The internet is slow to answer", "Answers take " + fixed(d, 0) + " ms; pages and calls may lag.",
            "The internet is slow to answer (" + fixed(d, 0) + " ms)", "The internet answers quickly again");
    }
  }
  out.push_back(delay);

  healthCheck dns = check("dns", "internet", "DNS");
  dns.Known = in.DNS.Known;
  if (dns.Known) {
    if (in.DNS.Fails > 0) {
      std::string times = in.DNS.Fails == 1 ? "once" : std::to_string(in.DNS.Fails) + " times in a row";
      dns.Figure = in.DNS.Err + ", " + times + ", asking " + in.DNS.Server;
    } else {
      dns.Figure = in.DNS.Name + " answered in " + fixed(in.DNS.Ms, 0) + " ms (" + in.DNS.Server + ")";
    }
    // A single failed lookup shows in the figure but raises nothing; it takes two in a row.
    if (in.DNS.Fails > 1) {
      notOK(dns, "bad", "Websites may not open", M + " cannot look names up right now.", "DNS isn't answering",
            "DNS answers again");
    }
  }
  out.push_back(dns);

  for (const linkInfo& l : in.Links) {
    healthCheck c = check("link:" + l.name, "cables",
                  l.role == "wan" ? "Uplink cable (" + l.name + ")" : "Home network cable (" + l.name + ")");
    c.Known = in.LinkKnow;
    if (l.up && l.speed_mbps > 0) {
      c.Figure = "connected at " + speedWords(l.speed_mbps);
      auto seen = in.Speeds.find(l.name);
      // The remembered top speed counts for less than a week after it was seen. With 1000
      // remembered and 100 now, the link is called slower than its "1 Gb/s before"; once the week
      // is over the lower speed passes as normal.
      if (seen != in.Speeds.end() && seen->second.Max > l.speed_mbps && in.Now.Unix() - seen->second.At < kWeek) {
        const int64_t max = seen->second.Max;
        std::string w = l.role == "lan" ? "The home network" : "The uplink";
        // Begins with a space because it is joined to either the role's words or the link's name.
        std::string slower = " connected at " + speedWords(l.speed_mbps) + ", slower than its " + speedWords(max) +
                             " before";
        c.Figure += ", " + speedWords(max) + " before";
        notOK(c, "warn", "A cable is running slowly", w + slower + ". Try another cable.", l.name + slower,
              l.name + " is back at " + speedWords(max));
      }
    } else if (l.up) {
      // A link that is up without a positive speed is simply connected; there is nothing to
      // compare.
      c.Figure = "connected";
    } else {
      c.Figure = "no carrier";
      if (l.role == "wan") {
        notOK(c, "bad", "The internet cable is out", "The cable between " + machine + " and the modem isn't connected.",
              "", "");
      } else {
        notOK(c, "warn", "A cable at " + machine + " is out", "The home network's cable (" + l.name + ") isn't connected.",
              "", "");
      }
    }
    out.push_back(c);
  }

  if (in.Audit.has_value()) {
    const brokerAudit& a = *in.Audit;
    healthCheck c = check("audit", "machine", "Record of changes");
    c.Known = true;
    const std::string times = a.failures == 1 ? "1 time" : std::to_string(a.failures) + " times";
    // Past failures stay in the figure once writing works again, but only a record that fails now
    // is reported as bad.
    c.Figure = a.ok && a.failures == 0 ? "every change recorded"
               : a.ok                  ? "recorded; it could not be written " + times + " before"
                                       : "not being recorded";
    if (!a.ok) {
      notOK(c, "bad", M + " cannot record its changes",
            "Its record of every change could not be written (" + a.error +
                "), so changes made now are answered as failed although they were made. The storage is full or "
                "failing: make room on it, or restart " +
                machine + ".",
            M + " cannot record its changes", M + " records its changes again");
    }
    out.push_back(c);
  }

  // Everything from here on reads the system report. Without one, the checks gathered so far are
  // still returned.
  if (!in.Sys.has_value()) return out;
  const sysReport& sys = *in.Sys;

  if (sys.load.size() == 3 && sys.host.ncpu > 0) {
    healthCheck c = check("load", "machine", "Load");
    c.Known = true;
    double l15 = sys.load[2];
    c.Figure = fixed(l15, 2) + " over 15 minutes, " + std::to_string(sys.host.ncpu) + " cores";
    // Load has to exceed the core count: on 4 cores 4.00 passes and 4.01 does not. The 15 minute
    // average keeps short bursts out.
    if (l15 > static_cast<double>(sys.host.ncpu)) {
      notOK(c, "warn", M + " is very busy", "It has had more work than it can do for a while; things may be slow.",
            M + " is overloaded (load " + fixed(l15, 1) + " on " + std::to_string(sys.host.ncpu) + " cores)",
            M + "'s load is normal again");
    }
    out.push_back(c);
  }

  const std::optional<sysThrottle>& thr = sys.sensors.throttled;
  if (sys.sensors.celsius.has_value() || thr.has_value()) {
    healthCheck c = check("heat", "machine", "Temperature");
    c.Known = true;
    std::string heat;
    if (sys.sensors.celsius.has_value()) {
      double t = *sys.sensors.celsius;
      c.Figure = fixed(t, 0) + " °C";
      c.Short = c.Figure;
      // The limit is on the unrounded reading, so 79.6 is shown as "80 °C" without a warning.
      if (t >= 80) heat = "It is at " + fixed(t, 0) + " °C";
    }
    if (thr.has_value() && (thr->throttled || thr->soft_limit || thr->capped)) {
      c.Figure += ", slowed down by its firmware";
      // Without a temperature the figure was empty and now starts with the joining comma, which is
      // cut off.
      if (c.Figure.rfind(", ", 0) == 0) c.Figure = c.Figure.substr(2);
      // A high temperature has already given the reason, and it goes before the firmware's.
      if (heat.empty()) heat = "Its firmware is slowing it down to keep it cool";
    }
    if (!heat.empty()) {
      notOK(c, "warn", M + " is running hot", heat + "; give it some air.", M + " is running hot (" + c.Figure + ")",
            M + " has cooled down");
    }
    out.push_back(c);
  }

  if (thr.has_value()) {
    healthCheck c = check("power", "machine", "Power");
    c.Known = true;
    c.Figure = "steady";
    if (thr->under_voltage) {
      c.Figure = "under-voltage (" + thr->raw + ")";
      notOK(c, "warn", M + "'s power supply is too weak", "It is getting too little power; use the supply made for it.",
            "Under-voltage: " + machine + "'s power supply is too weak", "The power is steady again");
    }
    out.push_back(c);
  }

  if (sys.memory.has_value() && sys.memory->total_bytes != 0) {
    healthCheck c = check("memory", "machine", "Memory");
    c.Known = true;
    double free = 100 - sys.memory->used_pct;
    c.Figure = pctWords(free) + " free";
    // The free share is compared before rounding: 95.5% used leaves 4.5, which warns although the
    // text says "5%".
    if (free < 5) {
      notOK(c, "warn", M + " is almost out of memory", "Only " + pctWords(free) + " is free; things may stop working.",
            M + " is almost out of memory (" + pctWords(free) + " free)", M + " has memory to spare again");
    }
    out.push_back(c);
  }

  // A sorted copy, as the input is const. The checks then keep the same order however the report
  // lists the disks.
  std::vector<sysDisk> disks = sys.disks;
  std::stable_sort(disks.begin(), disks.end(),
                   [](const sysDisk& a, const sysDisk& b) { return a.mount_point < b.mount_point; });
  for (const sysDisk& d : disks) {
    const std::string& mp = d.mount_point;
    healthCheck c = check("disk:" + mp, "machine", "Storage " + mp);
    c.Known = true;
    std::string noun = d.errors == 1 ? "error" : "errors";
    c.Figure = pctWords(d.used_pct) + " full";
    if (d.read_only) c.Figure += ", read-only";
    if (d.errors > 0) c.Figure += ", " + std::to_string(d.errors) + " " + noun;
    // A disk gets one verdict, the gravest that fits, while its figure names all that was found.
    // One that is read-only and 95% full shows both but is reported as read-only. Only storage the
    // system lives on makes that bad rather than a warning.
    if (d.read_only && systemMount(mp)) {
      notOK(c, "bad", M + "'s storage has gone read-only",
            "Nothing can be saved and no upgrade can be put in. This is usually a failing SD card or disk: restart " +
                machine + ", and if it happens again, replace the card and restore a backup.",
            M + "'s storage went read-only (" + mp + ")", mp + " can be written to again");
    } else if (d.read_only) {
      notOK(c, "warn", mp + " is read-only", "Nothing can be saved on it.", mp + " went read-only",
            mp + " can be written to again");
    } else if (d.errors > 0) {
      notOK(c, "warn", M + "'s storage has had errors",
            "The file system on " + mp + " has counted " + std::to_string(d.errors) + " " + noun + ", the last " +
                whenWords(in.Now, d.last_error) +
                ". A failing SD card or disk does this: take a backup, and replace it before it goes read-only.",
            "Errors on " + mp + " (" + std::to_string(d.errors) + ")", mp + " has no errors now");
    } else if (d.used_pct >= 90) {
      notOK(c, "warn", M + "'s storage is almost full", mp + " is " + pctWords(d.used_pct) + " full.",
            mp + " is " + pctWords(d.used_pct) + " full", mp + " has room again");
    }
    out.push_back(c);
  }

  return out;
}

}  // namespace zevra::api
