/*
 * Turns rounds of echo probes into loss and round-trip figures, and picks the uplink and LAN ports
 * out of the machine's interfaces. Round probes its targets in parallel, then files the results
 * per address under mu_; Report works the figures out of those samples under the same lock. A
 * probe that the machine itself refuses leaves a message instead of a sample, so it does not count
 * as a loss. Links and privateV4 share none of this state and work on their arguments alone.
 */
#include "internal/netprobe/netprobe.h"

#include <algorithm>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/base/sync/sync.h"

namespace zevra::netprobe {

namespace json = base::json;

const Error ErrUnavailable = Error::New("echoes cannot be sent from here");

void Target::JsonFields(json::Fields& f) {
  f("addr", Addr);
  f("role", Role);
}

void Stats::JsonFields(json::Fields& f) {
  f("addr", Addr);
  f("role", Role);
  f("sent", Sent);
  f("lost", Lost);
  f("loss_pct", LossPct);
  f("avg_ms", AvgMs);
}

void Report::JsonFields(json::Fields& f) {
  f("targets", Targets);
  f("unavailable", Unavailable, json::kOmitEmpty);
}

void Link::JsonFields(json::Fields& f) {
  f("name", Name);
  f("role", Role);
  f("up", Up);
  f("speed_mbps", SpeedMbps, json::kOmitEmpty);
}

void Prober::Round(const base::context::Context& ctx, const std::vector<Target>& targets, Time now) {
  const Duration timeout = Timeout > Duration::zero() ? Timeout : std::chrono::seconds(2);
  struct got {
    Target t;
    Duration rtt{0};
    Error err;
  };
  // Holds one result per target, so TrySend finds room for each probe although nothing is received
  // until all of them are done.
  base::sync::Channel<got> results(targets.size());
  {
    base::sync::TaskGroup probes;
    for (const Target& t : targets) {
      // The target is copied into the task; the other captures are references, which hold because
      // Wait returns before they go out of scope.
      probes.Go([&, t] {
        auto [child, cancel] = base::context::WithTimeout(ctx, timeout);
        Result<Duration> rtt = pinger_->Ping(child, t.Addr);
        got g{t, rtt.ok() ? *rtt : Duration{0}, rtt.ok() ? Error() : rtt.error()};
        (void)results.TrySend(std::move(g));
        cancel();
      });
    }
    probes.Wait();
  }
  std::vector<got> arrived;
  while (auto g = results.TryRecv()) arrived.push_back(std::move(*g));

  // Taken only after the probes are finished, so a slow target does not hold up Report.
  std::lock_guard<std::mutex> lock(mu_);
  // The message speaks of the latest round only; a round without a refusal leaves it empty.
  unavailable_.clear();
  std::unordered_map<std::string, bool> seen;
  for (const got& g : arrived) {
    // Marked before the check for a refusal, so that a refused address still belongs to the round
    // and keeps its older samples.
    seen[g.t.Addr] = true;
    roles_[g.t.Addr] = g.t.Role;
    if (!g.err.ok() && base::errors::Is(g.err, ErrUnavailable)) {
      unavailable_ = g.err.message();
      continue;
    }
    samples_[g.t.Addr].push_back(sample{now, g.err.ok(), g.rtt});
  }
  const Duration window = Window > Duration::zero() ? Window : std::chrono::minutes(5);
  const Time cutoff = now - window;
  for (auto it = samples_.begin(); it != samples_.end();) {
    if (seen.count(it->first) == 0) {
      roles_.erase(it->first);
      it = samples_.erase(it);
      continue;
    }
    auto& list = it->second;
    // Samples are appended round by round, so with rising times the first one at or after the
    // cutoff begins the part to keep. With a five-minute window and now at 12:05:00, a sample of
    // 12:00:00 stays and one of 11:59:59 goes.
    list.erase(list.begin(), std::find_if(list.begin(), list.end(), [&](const sample& s) { return s.at >= cutoff; }));
    ++it;
  }
  // An address whose probes were all unavailable has a role but no list
  // yet; it gets a row only once it has had a sample.
  for (auto it = roles_.begin(); it != roles_.end();) {
    it = seen.count(it->first) == 0 ? roles_.erase(it) : std::next(it);
  }
}

Report Prober::Report() {
  std::lock_guard<std::mutex> lock(mu_);
  netprobe::Report r;
  for (const auto& [addr, list] : samples_) {
    Stats s;
    s.Addr = addr;
    s.Role = roles_[addr];
    s.Sent = static_cast<int>(list.size());
    int64_t sum_ns = 0;
    int answered = 0;
    for (const sample& x : list) {
      if (x.ok) {
        sum_ns += x.rtt.count();
        ++answered;
      } else {
        ++s.Lost;
      }
    }
    // The list may be empty, when refusals lasted until the older samples aged out; both guards
    // then prevent a division by zero and leave the figures at 0.
    if (s.Sent > 0) s.LossPct = static_cast<double>(s.Lost) * 100 / s.Sent;
    // Only answered probes enter the average. The sum is first cut to whole microseconds, so 1,999
    // ns over one answer gives 0.001 ms.
    if (answered > 0) s.AvgMs = static_cast<double>(sum_ns / 1000) / 1000 / answered;
    r.Targets.push_back(std::move(s));
  }
  std::sort(r.Targets.begin(), r.Targets.end(), [](const Stats& a, const Stats& b) {
    if ((a.Role == "gateway") != (b.Role == "gateway")) return a.Role == "gateway";
    return a.Addr < b.Addr;
  });
  r.Unavailable = unavailable_;
  return r;
}

bool privateV4(const linuxnetinfo::Interface& i) {
  for (const linuxnetinfo::Address& a : i.Addresses) {
    if (a.Family != "inet") continue;
    const std::string& s = a.Addr;
    if (s.rfind("10.", 0) == 0 || s.rfind("192.168.", 0) == 0) return true;
    if (s.rfind("172.", 0) == 0) {
      int v = 0;
      size_t n = 0;
      // Reads the second octet, of which 16 to 31 are private. Stopping after nine digits keeps v
      // within an int.
      for (size_t k = 4; k < s.size() && s[k] >= '0' && s[k] <= '9' && n < 9; ++k, ++n) v = v * 10 + (s[k] - '0');
      if (n > 0 && v >= 16 && v <= 31) return true;
    }
  }
  return false;
}

// A role comes from a fact first, then from being a bridge with a private address, then from being
// the uplink while no fact names a wan. Interfaces without a role are left out and the rest keep
// their input order.
std::vector<Link> Links(const std::vector<linuxnetinfo::Interface>& ifaces, const std::vector<linuxnetinfo::Fact>& facts,
                        const std::string& uplink, const std::function<int64_t(const std::string&)>& speed) {
  std::unordered_map<std::string, std::string> roles;
  bool any_wan = false;
  for (const linuxnetinfo::Fact& f : facts) {
    if (f.Role == "wan" || f.Role == "lan") roles[f.Interface] = f.Role;
    any_wan = any_wan || f.Role == "wan";
  }
  std::vector<Link> out;
  for (const linuxnetinfo::Interface& i : ifaces) {
    std::string role = roles.count(i.Name) ? roles[i.Name] : "";
    if (role.empty() && i.Kind == "bridge" && privateV4(i)) role = "lan";
    if (role.empty() && !any_wan && !uplink.empty() && uplink == i.Name) role = "wan";
    if (role.empty()) continue;
    // UNKNOWN counts as up, since some drivers never report an operational state. SpeedMbps stays
    // 0 for a link that is down or whose speed is not positive.
    Link l{i.Name, role, i.OperState == "UP" || i.OperState == "UNKNOWN", 0};
    if (l.Up && speed) {
      int64_t s = speed(i.Name);
      if (s > 0) l.SpeedMbps = s;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace zevra::netprobe
