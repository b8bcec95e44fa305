// Device presence: every device ever seen on the home network, sampled
// from the network module's clients every 30 s and soon after it reports
// new neighbours or leases, with a moment for each new device, except in
// the first minutes on a new network, which give one summary instead.
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/api/household/pauses.h"
#include "internal/homecards/devices.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// A setting left at zero, or below it, takes the fallback.
Duration orDefault(Duration d, Duration fallback) { return d > Duration() ? d : fallback; }

struct clientAddr {
  std::string addr;
  std::string family;
  std::string iface;
  void JsonFields(json::Fields& f) {
    f("addr", addr);
    f("family", family);
    f("interface", iface);
  }
};

struct netClient {
  std::string mac;
  std::string name;
  std::vector<clientAddr> addresses;
  std::optional<homecards::Device> device;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("name", name);
    f("addresses", addresses);
    f("device", device);
  }
};

struct clientsAnswer {
  std::vector<netClient> clients;
  void JsonFields(json::Fields& f) { f("clients", clients); }
};

struct devicesAnswer {
  std::vector<store::DeviceSeen> devices;
  void JsonFields(json::Fields& f) { f("devices", devices); }
};

// A missing key and an empty value look the same to callers, which is what lets newDeviceMoments
// fall through from name to label to MAC.
std::string found(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it != m.end() ? it->second : "";
}

// What one request for the clients gave: the answer, or the log line.
std::pair<std::optional<clientsAnswer>, std::string> askClients(const Context& ctx, const std::string& socket) {
  Result<moduleReply> got = housekeepingGet(ctx, socket, "/clients");
  if (!got.ok()) return {std::nullopt, base::format::Format("device presence: %v", got.error())};
  if (got->status != http::kStatusOK) {
    return {std::nullopt, base::format::Format("device presence: net clients returned %d", got->status)};
  }
  clientsAnswer a;
  // A body that broke off while being read arrives in got->err beside a good status; decoding is
  // then skipped and the read error takes the "decode" line.
  Error err = got->err;
  if (err.ok()) {
    json::DecodeOptions opts;
    opts.first_value_only = true;
    err = json::Unmarshal(got->body, a, opts);
  }
  if (!err.ok()) return {std::nullopt, base::format::Format("device presence: decode: %v", err)};
  return {std::move(a), ""};
}

}  // namespace

// An error result means no response came at all. Once there is a status the result is a reply, and
// a failure while reading the body goes into its err, so callers must look at both.
Result<moduleReply> housekeepingGet(const Context& ctx, const std::string& socket, const std::string& path) {
  http::Client c;
  c.dial = http::UnixDialer(socket);
  c.timeout = 5 * base::time::kSecond;
  Result<http::Request> req = http::NewRequest(ctx, "GET", "http://module" + path);
  if (!req.ok()) return req.error();
  req->header.Set("X-Zevra-User", "housekeeping");
  req->header.Set("X-Zevra-User-Id", "0");
  req->header.Set("X-Zevra-Grants", "net.access");
  Result<http::Response> resp = c.Do(*req);
  if (!resp.ok()) return resp.error();
  moduleReply out;
  out.status = resp->status_code;
  Result<std::string> body = resp->body.ReadAll(8 << 20);
  (void)resp->body.Close();
  if (body.ok()) {
    out.body = std::move(*body);
  } else {
    out.err = body.error();
  }
  return out;
}

// With summary set, only count matters and one moment comes out; otherwise there is one per MAC in
// the order given, and count is ignored.
std::vector<store::Moment> newDeviceMoments(const std::vector<std::string>& macs, bool summary, int64_t count,
                                            const presenceMaps& maps) {
  std::vector<store::Moment> out;
  auto moment = [&out](std::string text, std::string detail) {
    store::Moment m;
    m.Source = "core";
    m.Kind = "device";
    m.Level = "good";
    m.Text = std::move(text);
    m.Detail = std::move(detail);
    out.push_back(std::move(m));
  };
  if (summary) {
    moment(count == 1 ? "Found 1 device on the network" : "Found " + itoa(count) + " devices on the network",
           "The zevra's first minutes on this network: from here on, each new device is named.");
    return out;
  }
  for (const std::string& mac : macs) {
    // A client named "phone" with label "Tablet" and an address on lan0 gives "New device: phone",
    // with the label, the address "on lan0" and the MAC as detail. Without a name the label moves
    // into the title, and with neither the MAC does; whatever is in the title is left out of the
    // detail.
    const std::string label = found(maps.labels, mac);
    std::string shown = found(maps.names, mac);
    if (shown.empty()) shown = label;
    if (shown.empty()) shown = mac;
    std::vector<std::string> parts;
    if (!label.empty() && label != shown) parts.push_back(label);
    if (const std::string addr = found(maps.addrs, mac); !addr.empty()) {
      const std::string iface = found(maps.ifaces, mac);
      parts.push_back(iface.empty() ? addr : addr + " on " + iface);
    }
    if (shown != mac) parts.push_back(mac);
    std::string detail;
    for (const std::string& p : parts) detail += (detail.empty() ? "" : " · ") + p;
    moment("New device: " + shown, detail);
  }
  return out;
}

void Server::sampleDevicePresence(const Context& ctx) {
  eventsState& st = events();
  // Held through the request, the store and the noting, so two samples never overlap; it also
  // guards presenceLogged here. noteNewDevices takes st.mu inside it, so code holding st.mu must
  // not wait for this one.
  std::lock_guard<std::mutex> sample(st.presenceMu);
  std::optional<modreg::Module> m;
  if (cfg_.Modules != nullptr) m = cfg_.Modules->Get("net");
  if (!m.has_value() || !m->Available) return;
  // The network module answers the same failure every 30 s while it is
  // off or down: one line until a sample succeeds or the failure changes.
  auto fail = [&](const std::string& line) {
    if (line == st.presenceLogged) return;
    st.presenceLogged = line;
    cfg_.Logger.Print(line);
  };
  auto [answer, problem] = askClients(ctx, m->Socket);
  if (!answer) {
    fail(problem);
    return;
  }
  // An empty list still counts as a success, so the next failure is logged again. It returns
  // before the store is touched, so it cannot open the first-look window.
  if (answer->clients.empty()) {
    st.presenceLogged.clear();
    return;
  }
  std::vector<std::string> macs;
  presenceMaps maps;
  for (const netClient& c : answer->clients) {
    if (c.mac.empty()) continue;
    const std::string key = normMAC(c.mac);
    if (!c.name.empty()) maps.names[key] = c.name;
    macs.push_back(key);
    const clientAddr* chosen = nullptr;
    // The first IPv4 entry wins wherever it stands in the list; without one, the first entry with
    // a non-empty address is used, so an IPv6-only device still shows one.
    for (const clientAddr& a : c.addresses) {
      if (a.family == "inet") {
        chosen = &a;
        break;
      }
    }
    if (chosen == nullptr) {
      for (const clientAddr& a : c.addresses) {
        if (!a.addr.empty()) {
          chosen = &a;
          break;
        }
      }
    }
    if (chosen != nullptr) {
      maps.addrs[key] = chosen->addr;
      maps.ifaces[key] = chosen->iface;
    }
    maps.labels[key] = homecards::DeviceLabel(c.device).first;
  }
  Result<store::Sighted> seen = cfg_.Store->RecordDevicesSeen(ctx, macs, maps.addrs, maps.ifaces, maps.names);
  if (!seen.ok()) {
    fail(base::format::Format("device presence: record: %v", seen.error()));
    return;
  }
  st.presenceLogged.clear();
  noteNewDevices(ctx, seen->added, seen->wasEmpty, maps);
}

// Devices found while the first-look window is open are counted for one summary; outside it each
// gets its own moment. If an empty history meets 5 devices and 2 more appear within the window,
// the summary says 7.
void Server::noteNewDevices(const Context& ctx, const std::vector<std::string>& added, bool was_empty,
                            const presenceMaps& maps) {
  eventsState& st = events();
  const Duration grace = orDefault(cfg_.Watch.FirstLook, 10 * base::time::kMinute);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    const base::time::SteadyTime now = clock().Steady();
    if (was_empty && !added.empty()) {
      st.graceUntil = now + grace;
      st.graceCount = 0;
      // The task holds this and st by pointer and reference, so both must live until it ends; ctx
      // is copied.
      tasks_.Go([this, ctx, grace, &st] {
        const bool slept = base::context::Sleep(ctx, grace, clock());
        int64_t count = 0;
        {
          std::lock_guard<std::mutex> g(st.mu);
          count = st.graceCount;
          st.graceCount = 0;
        }
        // A cancelled wait drops the count without a moment.
        if (!slept || ctx.Done() || count == 0) return;
        for (store::Moment& m : newDeviceMoments({}, true, count, presenceMaps{})) addMoment(ctx, std::move(m));
      });
    }
    // Not an else: the batch that has just opened the window is counted here too.
    if (st.graceUntil && now < *st.graceUntil) {
      st.graceCount += static_cast<int64_t>(added.size());
      return;
    }
  }
  for (store::Moment& m : newDeviceMoments(added, false, 0, maps)) addMoment(ctx, std::move(m));
}

// Many reports close together give one sample: while presenceTimer is set, further calls return at
// once.
void Server::presenceSoon(const Context& ctx) {
  eventsState& st = events();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.presenceTimer) return;
    st.presenceTimer = true;
  }
  const Duration after = orDefault(cfg_.Watch.PresenceSoon, base::time::kSecond);
  tasks_.Go([this, ctx, after, &st] {
    const bool slept = base::context::Sleep(ctx, after, clock());
    {
      std::lock_guard<std::mutex> lock(st.mu);
      // Reset before the sample starts, so a report that comes in during it schedules another
      // rather than being lost.
      st.presenceTimer = false;
    }
    if (slept && !ctx.Done()) sampleDevicePresence(ctx);
  });
}

// Reads the stored history alone, so it can answer while the network module is down.
void handleNetDevices(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::DeviceSeen>> seen = s.cfg().Store->DevicesSeen(r.ctx());
  if (!seen.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "devices_failed", "Could not read the device history.");
    return;
  }
  devicesAnswer a;
  a.devices = std::move(*seen);
  httpx::JSON(w, http::kStatusOK, a);
}

}  // namespace zevra::api
