/*
 * Turns periodic counter readings into rate series and serves them as JSON. The function from
 * readPulse gathers one reading, run calls it in a loop, and record compares it with the previous
 * reading and appends one point per series. view and clients answer from what record stored. The
 * mutex guards that stored state but isn't held while a reading is taken, so a slow reading
 * doesn't block view.
 */
#include "internal/netmod/pulse.h"

#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/base/sync/sync.h"
#include "internal/conntrack/conntrack.h"

namespace zevra::netmod {

namespace context = base::context;
namespace json = base::json;

namespace {

// -1 marks a point without a value: no interval, or a counter that was
// reset.
double rate(uint64_t now, uint64_t before, double dt) {
  // The subtraction is unsigned, so a counter that fell would wrap to a huge number without this
  // check. From 1000000 to 1500000 in 10 s gives 50000 bytes per second.
  if (dt <= 0 || now < before) return -1;
  return static_cast<double>(now - before) / dt;
}

}  // namespace

// The returned function keeps a reference to cards and the bare pointers acct and id, so what they
// point to must outlive it. Either pointer may be null. A source that can't be read leaves its
// part of the reading unset and its OK flag false instead of failing the whole reading.
pulseRead readPulse(homeCards& cards, std::string leases, accountant* acct, devid::Identifier* id,
                    base::log::Logger logger, IPRunner ip, std::string sys_net) {
  return [&cards, leases = std::move(leases), acct, id, logger = std::move(logger), ip = std::move(ip),
          sys_net = std::move(sys_net)](const context::Context& ctx) {
    pulseReading r;
    r.At = base::time::SystemClock().Now();
    r.Scope = "lan";
    const std::string wan = cards.lastWAN(ctx);
    // The name becomes part of a path under sys_net, so it must pass the name check first.
    if (!wan.empty() && validIfaceName(wan)) {
      if (auto c = ifaceCounters(wan, sys_net); c.ok()) {
        r.Iface = wan;
        r.In = c->first;
        r.Out = c->second;
        r.IfaceOK = true;
      }
    }
    // A limit of 0 counts as no reading, which record turns into a gap.
    if (auto c = conntrack::ReadCounts(); c.ok() && c->second > 0) {
      r.Conns = c->first;
      r.ConnsMax = c->second;
      r.ConnsOK = true;
    }
    Result<ClientList> list = readClients(ctx, leases, acct, logger, ip);
    // Without clients the line and connection figures already gathered are still returned, with no
    // devices and the scope left at lan.
    if (!list.ok()) return r;
    r.AcctRunning = acct != nullptr && acct->running();
    r.Clients = withDevices(list->clients, id);
    auto [nets, scope] = hostNetworks(list->facts);
    r.Scope = scope;
    std::vector<base::net::Prefix> networks;
    for (const std::string& n : nets) {
      if (auto p = base::net::Prefix::Parse(n)) networks.push_back(p->Masked());
    }
    std::vector<base::net::IP> own;
    for (const std::string& a : ownAddresses()) {
      if (auto p = base::net::IP::Parse(a)) own.push_back(*p);
    }
    // If the table can't be read, counts stays empty and the devices show 0 connections.
    std::map<std::string, int> counts;
    if (auto hosts = conntrack::ReadHostsKeep(conntrack::KeepOn(networks, own)); hosts.ok()) {
      for (const conntrack::Host& h : *hosts) counts[h.Addr] = h.Connections;
    }
    for (const clientView& v : r.Clients) {
      const linuxnetinfo::Client& c = v.client;
      // Devices is keyed by MAC, so a client without one gets no series.
      if (c.MAC.empty()) continue;
      devReading d;
      // A device's connections are summed over its addresses: 3 on its IPv4 address and 2 on an
      // IPv6 one make 5.
      for (const linuxnetinfo::ClientAddress& a : c.Addresses) {
        if (auto it = counts.find(a.Addr); it != counts.end()) d.Conns += it->second;
      }
      if (c.BytesIn && c.BytesOut) {
        d.In = *c.BytesIn;
        d.Out = *c.BytesOut;
        d.Counted = true;
      }
      r.Devices[c.MAC] = d;
    }
    return r;
  };
}

void pulse::run(const context::Context& ctx, const pulseRead& read, const base::log::Logger&,
                base::time::Clock& clock) {
  base::sync::Ticker ticker(10 * base::time::kSecond, clock);
  for (;;) {
    {
      // The limit equals the period, so a stuck reading is told to stop by the time the next one
      // is due. Whatever it returns is still recorded.
      auto [limited, cancel] = context::WithTimeout(ctx, 10 * base::time::kSecond);
      pulseReading r = read(limited);
      cancel();
      record(r);
    }
    if (!ticker.Wait(ctx)) return;
  }
}

// Drops the oldest point once the list exceeds keep_. With 360 points at 10 s each, a series
// covers one hour.
void pulse::push(series& s, double v) const {
  s.push_back(v);
  // A fresh list, so the dropped head is not held.
  if (s.size() > keep_) s = series(s.end() - static_cast<std::ptrdiff_t>(keep_), s.end());
}

void pulse::record(const pulseReading& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const double dt = havePrev_ ? r.At.Sub(prev_.At).Seconds() : 0;
  double down = -1, up = -1;
  // Counters of two different interfaces can't be compared, so a change of WAN port leaves a gap.
  if (havePrev_ && prev_.IfaceOK && r.IfaceOK && prev_.Iface == r.Iface) {
    down = rate(r.In, prev_.In, dt);
    up = rate(r.Out, prev_.Out, dt);
  }
  // Taken before the line's own push: a newcomer gets this many gaps and then its first point,
  // which matches the line's new length.
  const size_t before = down_.size();
  push(down_, down);
  push(up_, up);
  push(conns_, r.ConnsOK ? r.Conns : -1);
  for (const auto& [mac, d] : r.Devices) {
    auto it = devices_.find(mac);
    if (it == devices_.end()) {
      // A newcomer gets gaps for the points before it, so every series
      // has as many points as the line's.
      devSeries s;
      // One place is left for the point pushed below: with 360 kept, a newcomer to a full history
      // gets 359 gaps.
      const size_t n = std::min(keep_ - 1, before);
      s.down.assign(n, -1);
      s.up.assign(n, -1);
      it = devices_.emplace(mac, std::move(s)).first;
    }
    devSeries& s = it->second;
    double dd = -1, du = -1;
    // Both readings must be counted. An uncounted one holds 0, and a step from 0 to the real total
    // would show as a false burst. dt fits s.prev because a missed round clears havePrev.
    if (d.Counted && s.havePrev && s.prev.Counted && dt > 0) {
      dd = rate(d.In, s.prev.In, dt);
      du = rate(d.Out, s.prev.Out, dt);
    }
    push(s.down, dd);
    push(s.up, du);
    s.conns = d.Conns;
    s.prev = d;
    s.havePrev = true;
    s.lastSeen = r.At;
  }
  const double life = static_cast<double>(keep_) * 10;
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (r.Devices.count(it->first) != 0) {
      ++it;
      continue;
    }
    devSeries& s = it->second;
    // Strictly greater: with 360 kept, a device last seen 3600 s ago stays and one at 3601 s goes.
    if (r.At.Sub(s.lastSeen).Seconds() > life) {
      it = devices_.erase(it);
      continue;
    }
    push(s.down, -1);
    push(s.up, -1);
    s.conns = 0;
    s.havePrev = false;  // a device that comes back starts its rates afresh
    ++it;
  }
  // Stored even when the interface wasn't readable, so one such reading leaves two gaps in the
  // line's rates: its own and the next.
  prev_ = r;
  havePrev_ = true;
}

std::string pulse::view() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!havePrev_) return R"({"unavailable":"the first reading has not been taken yet"})";
  auto list = [](const series& s) { return json::Marshal(s).value(); };
  std::string out = "{\"every\":10,\"at\":" + std::to_string(prev_.At.Unix()) +
                    ",\"scope\":" + json::Marshal(prev_.Scope).value() +
                    ",\"accounting\":" + (prev_.AcctRunning ? "true" : "false") +
                    ",\"line\":{\"iface\":" + json::Marshal(prev_.Iface).value() + ",\"down\":" + list(down_) +
                    ",\"up\":" + list(up_) + ",\"connections\":" + list(conns_) +
                    ",\"connections_max\":" + std::to_string(prev_.ConnsMax) + "},\"devices\":[";
  bool first = true;
  // Only clients of the last reading are listed. A device that is away keeps its series in
  // devices_ but isn't shown.
  for (const clientView& v : prev_.Clients) {
    std::string d = marshalClientView(v);
    d.pop_back();  // the device's members join the client's
    // A client without a stored series, such as one without a MAC, gets empty lists and 0
    // connections.
    auto it = devices_.find(v.client.MAC);
    const series empty;
    const devSeries* s = it == devices_.end() ? nullptr : &it->second;
    d += ",\"online\":true,\"down\":" + list(s ? s->down : empty) + ",\"up\":" + list(s ? s->up : empty) +
         ",\"connections\":" + std::to_string(s ? s->conns : 0) + "}";
    out += (first ? "" : ",") + d;
    first = false;
  }
  return out + "]}";
}

std::vector<clientView> pulse::clients() {
  std::lock_guard<std::mutex> lock(mu_);
  return havePrev_ ? prev_.Clients : std::vector<clientView>{};
}

}  // namespace zevra::netmod
