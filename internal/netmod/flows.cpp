/*
 * Turns the kernel's connection table into JSON rows seen from the household's side. flows() reads
 * the table, the home networks, the machine's own addresses and the clients, then hands them to
 * annotate(), which asks viewOf() for each row's direction and adds names, device data and rates.
 * viewOf() rests on sideOf(), which sorts an address into self, home, far or skip. Rates need two
 * calls, because annotate() compares byte counts with those the previous call stored. mu_ guards
 * that baseline, the cached networks and the listener's error, and is released during slow reads.
 */
#include "internal/netmod/flows.h"

#include <algorithm>

#include "internal/base/json/json.h"
#include "internal/netmod/checks.h"

namespace zevra::netmod {

namespace context = base::context;
namespace json = base::json;
using base::net::IP;
using base::net::Prefix;
using conntrack::Flow;

// Down, Up and Counted are written even when zero or false, so a reader can tell a flow without
// traffic from a missing key.
void flowView::JsonFields(json::Fields& f) {
  using json::kOmitEmpty;
  f("id", ID, kOmitEmpty);
  f("dir", Dir);
  f("proto", Proto);
  f("device", Device, kOmitEmpty);
  f("mac", MAC, kOmitEmpty);
  f("device_name", DeviceName, kOmitEmpty);
  f("kind", Kind, kOmitEmpty);
  f("local_port", LocalPort, kOmitEmpty);
  f("far", Far);
  f("far_port", FarPort, kOmitEmpty);
  f("name", Name, kOmitEmpty);
  f("down", Down);
  f("up", Up);
  f("counted", Counted);
  f("rate_down", RateDown, kOmitEmpty);
  f("rate_up", RateUp, kOmitEmpty);
  f("start", Start, kOmitEmpty);
  f("state", State, kOmitEmpty);
}

namespace {

bool isMulticast(const IP& ip) {
  // Unmap lets an IPv4-mapped IPv6 address be tested as IPv4. The mask keeps the top four bits, so
  // 224 to 239 match: 224 & 0xf0 is 0xe0.
  const IP u = ip.Unmap();
  if (u.Is4()) return (u.As4()[0] & 0xf0) == 0xe0;
  return u.As16()[0] == 0xff;
}

bool isBroadcast(const IP& ip) {
  const IP u = ip.Unmap();
  return u.Is4() && u.As4() == std::array<uint8_t, 4>{255, 255, 255, 255};
}

std::vector<IP> parseAll(const std::vector<std::string>& texts) {
  std::vector<IP> out;
  for (const std::string& t : texts) {
    // Text that does not parse is dropped, so the result can be shorter than the input.
    if (auto ip = IP::Parse(t)) out.push_back(*ip);
  }
  return out;
}

}  // namespace

std::string sideOf(const std::string& addr, const std::vector<Prefix>& nets, const std::vector<IP>& own) {
  std::optional<IP> ip = IP::Parse(addr);
  if (!ip || ip->IsLoopback() || ip->IsLinkLocalUnicast() || isMulticast(*ip) || ip->IsUnspecified() ||
      isBroadcast(*ip)) {
    return "skip";
  }
  // Own addresses are tested before the networks, because the machine's LAN address usually lies
  // inside a home network and would otherwise come out as "home".
  for (const IP& o : own) {
    if (o == *ip) return "self";
  }
  for (const Prefix& n : nets) {
    if (n.Contains(*ip)) return "home";
  }
  return "far";
}

std::optional<flowView> viewOf(const std::vector<Prefix>& nets, const std::vector<IP>& own, const Flow& f) {
  // TCP must be established; any other protocol has no such state here and counts as live once a
  // reply was seen.
  if (f.Proto == "tcp" ? f.State != "ESTABLISHED" : !f.Replied) return std::nullopt;
  flowView v;
  v.ID = f.ID;
  v.Proto = f.Proto;
  v.Counted = f.Counted;
  v.Start = f.Start;
  v.State = f.State;
  const std::string src = sideOf(f.Src, nets, own), dst = sideOf(f.Dst, nets, own),
                    rsrc = sideOf(f.RSrc, nets, own);
  // The household side began this one, so original bytes went up and reply bytes came down: 100
  // original and 900 reply bytes give Up 100 and Down 900.
  if ((src == "home" || src == "self") && dst == "far") {
    v.Dir = src == "self" ? "self" : "out";
    v.Device = src == "self" ? "" : f.Src;
    v.LocalPort = f.SPort;
    v.Far = f.Dst;
    v.FarPort = f.DPort;
    v.Down = f.BytesReply;
    v.Up = f.BytesOrig;
    return v;
  }
  if (src == "far" && dst == "self" && (rsrc == "home" || rsrc == "self")) {
    // A port the machine forwards to a device, or the machine's own
    // service: the household side is where the reply comes from.
    v.Dir = rsrc == "home" ? "in" : "self";
    v.Device = rsrc == "home" ? f.RSrc : "";
    v.LocalPort = f.RSPort;
    v.Far = f.Src;
    v.FarPort = f.SPort;
    v.Down = f.BytesOrig;
    v.Up = f.BytesReply;
    return v;
  }
  // Here the original destination is already the device, so its address and port come from Dst and
  // DPort, not from the reply side.
  if (src == "far" && dst == "home") {
    v.Dir = "in";
    v.Device = f.Dst;
    v.LocalPort = f.DPort;
    v.Far = f.Src;
    v.FarPort = f.SPort;
    v.Down = f.BytesOrig;
    v.Up = f.BytesReply;
    return v;
  }
  // What is left, such as home to home, far to far or a skipped address, gets no row.
  return std::nullopt;
}

flowWatch::flowWatch(std::shared_ptr<dnswatch::Names> names, IPRunner ip, base::time::Clock& clock)
    : names_(std::move(names)), ip_(std::move(ip)), clock_(clock) {}

void flowWatch::listen(const context::Context& ctx, const base::log::Logger& logger, const Listener& run) {
  // run blocks while the listener works, so the lock is taken only after it returns; holding it
  // earlier would stall flows().
  Error err = run(ctx, *names_);
  if (err.ok()) return;
  logger.Printf("names for connections: %v", err);
  std::lock_guard<std::mutex> lock(mu_);
  namesErr_ = err.message();
}

std::vector<Prefix> flowWatch::networks(const context::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty list is not reused, so after a failed read the next call tries again instead of
    // waiting out the 30 s.
    if (!nets_.empty() && netsAt_ && clock_.Steady() - *netsAt_ < std::chrono::seconds(30)) return nets_;
  }
  std::vector<Prefix> nets;
  if (Result<Overview> o = overview(ctx, ip_); o.ok()) {
    for (const std::string& n : hostNetworks(o->facts).first) {
      if (auto p = Prefix::Parse(n)) nets.push_back(p->Masked());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  nets_ = nets;
  netsAt_ = clock_.Steady();
  return nets;
}

std::vector<flowView> flowWatch::annotate(const std::vector<Flow>& flows, const std::vector<Prefix>& nets,
                                          const std::vector<IP>& own, const std::vector<clientView>& clients,
                                          base::time::Time now) {
  // The pointers lead into clients, which must stay unchanged until the rows are built. If two
  // clients list one address, the later one supplies MAC and name.
  std::unordered_map<std::string, const clientView*> byAddr;
  std::unordered_map<std::string, std::string> kinds;
  for (const clientView& c : clients) {
    for (const linuxnetinfo::ClientAddress& a : c.client.Addresses) {
      byAddr[a.Addr] = &c;
      if (c.device) kinds[a.Addr] = c.device->Kind;
    }
  }
  std::unordered_map<uint32_t, prevCount> old;
  double elapsed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap takes the old baseline without copying it; the new one is stored after the loop.
    old.swap(prev_);
    if (prevAt_) elapsed = now.Sub(*prevAt_).Seconds();
  }
  std::unordered_map<uint32_t, prevCount> fresh;
  fresh.reserve(flows.size());
  std::vector<flowView> rows;
  for (const Flow& f : flows) {
    std::optional<flowView> v = viewOf(nets, own, f);
    if (!v) continue;
    if (!v->Device.empty()) {
      if (auto it = byAddr.find(v->Device); it != byAddr.end()) {
        v->MAC = it->second->client.MAC;
        v->DeviceName = it->second->client.Name;
      }
      if (auto it = kinds.find(v->Device); it != kinds.end()) v->Kind = it->second;
    }
    if (auto far = IP::Parse(v->Far)) v->Name = names_->Lookup(*far, now).value_or("");
    // Without counters there is nothing to compare, and ID 0 cannot tell one flow from another
    // between views.
    if (f.Counted && f.ID != 0) {
      fresh[f.ID] = prevCount{f.BytesOrig, f.BytesReply};
      auto it = old.find(f.ID);
      // A rate needs a gap above 0 and below 60 s. A counter lower than before means the ID now
      // belongs to another flow, and the unsigned subtraction would wrap to a huge number. Going
      // from 900 to 1900 bytes in 10 s gives 100 bytes per second.
      if (it != old.end() && elapsed > 0 && elapsed < 60 && f.BytesOrig >= it->second.orig &&
          f.BytesReply >= it->second.reply) {
        const double orig = static_cast<double>(f.BytesOrig - it->second.orig) / elapsed;
        const double reply = static_cast<double>(f.BytesReply - it->second.reply) / elapsed;
        // Orig runs towards the household when the far end began it.
        if (v->Dir == "in" || (v->Dir == "self" && v->Far == f.Src)) {
          v->RateDown = orig;
          v->RateUp = reply;
        } else {
          v->RateDown = reply;
          v->RateUp = orig;
        }
      }
    }
    rows.push_back(std::move(*v));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // fresh holds only flows from this table, so ended connections leave the baseline by
    // themselves.
    prev_ = std::move(fresh);
    prevAt_ = now;
  }
  // Largest total first, then the earlier start; full ties keep the table's order.
  std::stable_sort(rows.begin(), rows.end(), [](const flowView& a, const flowView& b) {
    if (a.Down + a.Up != b.Down + b.Up) return a.Down + a.Up > b.Down + b.Up;
    return a.Start < b.Start;
  });
  return rows;
}

namespace {

struct flowsAnswer {
  std::vector<flowView> flows;
  bool counting = false;
  bool starts = false;
  std::string names;
  int named = 0;
  int64_t at = 0;
  void JsonFields(json::Fields& f) {
    f("flows", flows);
    f("counting", counting);
    f("starts", starts);
    f("names", names);
    f("named", named);
    f("at", at);
  }
};

struct flowsUnavailable {
  std::string unavailable;
  std::string names;
  void JsonFields(json::Fields& f) {
    f("unavailable", unavailable);
    f("names", names);
  }
};

}  // namespace

std::string flowWatch::flows(const context::Context& ctx, pulse* p, base::time::Time now) {
  auto [counting, starts] = conntrack::Accounting();
  if (!counting || !starts) {
    (void)conntrack::EnsureAccounting();
    // The settings are read again after the attempt to switch them on, so the answer reports what
    // is in force even if the attempt failed.
    std::tie(counting, starts) = conntrack::Accounting();
  }
  std::string namesState;
  {
    std::lock_guard<std::mutex> lock(mu_);
    namesState = namesErr_.empty() ? "on" : namesErr_;
  }
  Result<std::vector<Flow>> table = conntrack::ReadFlows();
  if (!table.ok()) return json::Marshal(flowsUnavailable{table.error().message(), namesState}).value();
  std::vector<clientView> clients = p != nullptr ? p->clients() : std::vector<clientView>{};
  flowsAnswer a;
  a.flows = annotate(*table, networks(ctx), parseAll(ownAddresses()), clients, now);
  a.counting = counting;
  a.starts = starts;
  a.names = namesState;
  a.named = names_->Len();
  a.at = now.Unix();
  return json::Marshal(a).value();
}

std::map<std::string, std::vector<std::string>> flowWatch::addrsOf(const std::vector<std::string>& names,
                                                                   base::time::Time now) {
  std::map<std::string, std::vector<std::string>> out;
  // The limit counts entries asked for, so empty and repeated names use it up too.
  for (size_t i = 0; i < names.size() && i < 256; ++i) {
    std::string n = names[i];
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // One trailing dot goes, so "Printer.Home." is looked up as "printer.home" and "." becomes
    // empty and is skipped. Spellings of the same name end up under one key.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty()) continue;
    std::vector<std::string> addrs;
    for (const IP& ip : names_->AddrsOf(n, now)) addrs.push_back(ip.String());
    out[n] = std::move(addrs);
  }
  return out;
}

void handleFlows(base::http::ResponseWriter& w, base::http::Request& r, flowWatch& fw, pulse* p) {
  if (!allowed(r, kReadPermission)) return deny(w, kReadPermission);
  // flows() already returns JSON text, hence the raw writer. An unreadable table is still answered
  // with 200, with the reason in the body.
  writeRawJSON(w, 200, fw.flows(r.ctx(), p, base::time::SystemClock().Now()));
}

namespace {

struct namesAnswer {
  std::map<std::string, std::vector<std::string>> names;
  void JsonFields(json::Fields& f) { f("names", names); }
};

}  // namespace

void handleNames(base::http::ResponseWriter& w, base::http::Request& r, flowWatch& fw) {
  if (!allowed(r, kReadPermission)) return deny(w, kReadPermission);
  const base::http::Values q = r.url.Query();
  writeJSON(w, 200, namesAnswer{fw.addrsOf(q.All("name"), base::time::SystemClock().Now())});
}

}  // namespace zevra::netmod
