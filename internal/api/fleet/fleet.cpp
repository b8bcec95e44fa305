// The fleet's start-up and presence: the identity and name, the mDNS
// responder, where the fleet may speak and which requests come from the
// internet side, the ten-second presence loop, and the facts a machine
// tells its peers.
#include "internal/api/fleet/fleet.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/udp.h"
#include "internal/base/sync/sync.h"
#include "internal/base/tls/tls.h"

namespace zevra::api {

namespace {

// The beat of fleetLoop, whose longer intervals are multiples of it.
constexpr Duration kFleetEvery = 10 * base::time::kSecond;
// How soon a sign-in may read the ports again after it last did.
constexpr Duration kPortsAgain = 5 * base::time::kSecond;
// The longest statusLine waits for cards, and so roughly how long a facts answer can be held up by
// a slow module.
constexpr Duration kStatusWithin = 3 * base::time::kSecond;

// Interfaces the fleet never speaks on: tunnels, containers and links to
// other machines' namespaces.
constexpr std::string_view kSilentPrefixes[] = {"wg", "tun", "tap", "veth", "docker", "virbr", "ppp", "wwan"};

// The buffer is zeroed and its last byte never offered, so the name is terminated even if it was
// cut. Failure gives an empty string.
std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// The keys serve both writing and reading, here and in the types below. Peers exchange them and
// the store keeps them, so renaming one breaks the reading of records already stored.
void FactModule::JsonFields(base::json::Fields& f) {
  f("id", id);
  f("name", name);
}

void FactStatus::JsonFields(base::json::Fields& f) {
  f("level", level);
  f("title", title);
  f("problems", problems, base::json::kOmitEmpty);
}

void FactRelease::JsonFields(base::json::Fields& f) {
  f("version", version);
  f("arch", arch);
  f("size", size);
  f("sha256", sha256);
}

// The one list of fields behind the facts answer, the stored record and the comparison in
// sameFacts. A field added here takes part in all three.
void Facts::JsonFields(base::json::Fields& f) {
  f("v", v);
  f("name", name);
  f("fingerprint", fingerprint);
  f("version", version);
  f("modules", modules);
  f("status", status);
  f("uptime_sec", uptime_sec, base::json::kOmitEmpty);
  f("at", at);
  f("features", features, base::json::kOmitEmpty);
  f("release", release, base::json::kOmitEmpty);
}

// Tells the mDNS responder whether to use an interface. The silent prefixes are refused first, so
// "wg0" is out on any machine. Without the router module all others are allowed; with it, only the
// ports known to be LAN, and none until they have been read once.
bool speakOn(fleetState& f, const mdns::Interface& iface) {
  for (std::string_view p : kSilentPrefixes) {
    if (iface.Name.rfind(p, 0) == 0) return false;
  }
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.router) return true;
  return f.known && f.lan.count(iface.Name) > 0;
}

// The current fleet state, or null until startFleet has set it. Callers hold the returned pointer
// while they use the state, which keeps it alive.
std::shared_ptr<fleetState> Server::fleetReady() {
  std::lock_guard<std::mutex> lock(fleetMu_);
  return fleetS_;
}

// Carries no data, only the news that something changed; listeners have to fetch the state
// themselves.
void Server::fleetChanged() {
  if (cfg_.Hub != nullptr) (void)cfg_.Hub->Publish("core.fleet", "changed", base::json::Raw("{}"));
}

// The TXT record that announces this machine: name, fingerprint, version and the enabled modules
// as one list such as "net,router".
std::map<std::string, std::string> Server::fleetTXT(fleetState& f) {
  std::vector<std::string> ids;
  if (cfg_.Modules != nullptr) {
    for (const modreg::Module& m : cfg_.Modules->List()) {
      if (m.Enabled) ids.push_back(m.ID);
    }
  }
  // Sorted so that the same set of modules always gives the same text, whatever order the registry
  // lists them in.
  std::sort(ids.begin(), ids.end());
  std::string mods;
  for (const std::string& id : ids) mods += (mods.empty() ? "" : ",") + id;
  return {{"v", "1"}, {"name", f.name}, {"fp", f.id.Fingerprint}, {"ver", cfg_.Version}, {"mods", mods}};
}

// Loads the identity, builds the state, publishes it and starts the background tasks. An identity
// that cannot be loaded is the one error returned; later trouble, such as mDNS not running, is
// logged and the rest goes on.
Error Server::startFleet(const Context& ctx, const std::string& dir, int port) {
  ZEVRA_ASSIGN_OR_RETURN(fleet::Identity id, fleet::LoadOrCreate(dir));
  auto f = std::make_shared<fleetState>();
  f->id = std::move(id);
  f->life = ctx;
  f->name = fleet::MachineName(cfg_.HostName ? cfg_.HostName() : systemHostName());
  f->port = port;
  f->own = cfg_.OwnAddresses ? cfg_.OwnAddresses : ownAddresses;
  auto tls = std::make_shared<base::tls::ServerConfig>();
  tls->certificates = {f->id.Cert};
  // Any certificate gets through the handshake: the guards pin it to the
  // stored one afterwards.
  tls->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  tls->min_version = base::tls::Version::kTLS13;
  // With no tickets there is no resumption, so each connection presents its certificates anew.
  tls->session_tickets_disabled = true;
  tls->next_protos = {"http/1.1"};
  f->tls = tls;
  std::string inst = fleet::InstanceLabel(f->name, f->id.Fingerprint);
  // The state owns the mDNS object and that object owns this callback. A strong pointer would
  // close the circle and neither would ever be freed.
  std::weak_ptr<fleetState> weak = f;
  f->mdns = std::make_unique<mdns::MDNS>(
      mdns::Announce{inst, port, fleetTXT(*f)},
      [weak](const mdns::Interface& iface) {
        std::shared_ptr<fleetState> s = weak.lock();
        return s != nullptr && speakOn(*s, iface);
      },
      [this] { fleetChanged(); });
  // Replaced before Run is started below.
  if (cfg_.MDNSListen) f->mdns->listen = cfg_.MDNSListen;
  {
    // Published only once identity, TLS config and mDNS are in place, because fleetReady hands it
    // to requests from this point on.
    std::lock_guard<std::mutex> lock(fleetMu_);
    fleetS_ = f;
  }
  // Done before the responder starts, so that speakOn already knows the LAN ports when it is first
  // asked.
  refreshWAN(ctx, *f);
  tasks_.Go([this, f, ctx] {
    Error err = f->mdns->Run(ctx);
    if (!err.ok() && !ctx.Done()) {
      cfg_.Logger.Printf("fleet: mDNS is not running: %v; this zevra cannot find others or be found", err);
    }
  });
  // The task holds the shared pointer, which keeps the reference passed on valid for as long as
  // the loop runs.
  tasks_.Go([this, f, ctx] { fleetLoop(ctx, *f); });
  // The file shares' logins and their announcements go with the fleet's
  // responder.
  tasks_.Go([this, f, ctx] {
    auto announce = [f](const std::vector<mdnsService>& list) {
      std::vector<mdns::Service> out;
      for (const mdnsService& svc : list) {
        out.push_back({svc.type, svc.instance, svc.port, {svc.txt.begin(), svc.txt.end()}});
      }
      f->mdns->SetServices(std::move(out));
    };
    sharesLoop(ctx, shareFleet{announce, f->name});
  });
  tasks_.Go([this, f, ctx] { followReleases(*this, ctx, *f); });
  // The daily look at the download site runs from housekeeping, which
  // starts after the fleet.
  jobs_.siteTick = [this](const Context& c) { siteTick(*this, c); };
  tasks_.Go([this, f, ctx] { throughLoop(*this, ctx, *f); });
  startAccounts(*this, ctx, f);
  return Error();
}

// The router's LAN ports. No value means there is nothing to go by: no fleet, no router, or ports
// not read yet. An empty set is different: the ports were read and none is LAN.
std::optional<std::set<std::string>> Server::fleetLAN() {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return std::nullopt;
  std::lock_guard<std::mutex> lock(f->mu);
  if (f->router && f->known) return f->lan;
  return std::nullopt;
}

// Starts the reads without waiting for them. False means only that the fleet is not up.
bool Server::startDuePeerReads(const Context& ctx) {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return false;
  (void)startPeerReads(ctx, *f, false);
  return true;
}

namespace {

// Whether the module "router" is there and switched on.
bool routerOn(modreg::Registry* modules) {
  if (modules == nullptr) return false;
  std::optional<modreg::Module> m = modules->Get("router");
  return m.has_value() && m->Enabled;
}
bool routerOn(const Config& cfg) { return routerOn(cfg.Modules); }

}  // namespace

// The router question is passed as a function, so switching the module later is noticed. The
// registry must outlive the returned object.
std::shared_ptr<base::net::HomeNetworks> NewHomeNetworks(modreg::Registry* modules) {
  base::net::HomeNetworks::Options o;
  o.router = [modules] { return routerOn(modules); };
  return std::make_shared<base::net::HomeNetworks>(std::move(o));
}

// Learns which ports face the home and which the internet. With the router module on, it asks the
// net module; without it, there are no sides to tell apart. The answer is fetched before the lock
// is taken, so requests that need the state are not held up.
void Server::refreshWAN(const Context& ctx, fleetState& f) {
  const bool router = routerOn(cfg_);
  // Stays without a value if the read fails, which is not the same as a read that found no LAN
  // port.
  std::optional<std::set<std::string>> lan;
  std::set<std::string> wan;
  if (router) {
    auto [limited, cancel] = base::context::WithTimeout(ctx, 5 * base::time::kSecond);
    base::json::Value v;
    if (moduleGetAs(limited, "net", "/overview", "net.access", &v).ok()) {
      std::set<std::string> names;
      const base::json::Object* o = v.if_object();
      const base::json::Value* facts = o != nullptr ? o->if_contains("facts") : nullptr;
      if (facts != nullptr && facts->is_array()) {
        for (const base::json::Value& e : facts->get_array()) {
          const base::json::Object* row = e.if_object();
          if (row == nullptr) continue;
          const base::json::Value* itf = row->if_contains("interface");
          const base::json::Value* role = row->if_contains("role");
          // Rows with another role, or with a field missing or of the wrong type, are passed over.
          if (itf != nullptr && itf->is_string() && role != nullptr && role->is_string() && role->get_string() == "lan") {
            names.insert(std::string(itf->get_string()));
          }
        }
      }
      lan = std::move(names);
      wan = uplinksOf(v);
      atHome().SetNamedUplinks(wan);
    }
    cancel();
  }
  std::lock_guard<std::mutex> lock(f.mu);
  f.router = router;
  // Without the router the empty sets are the full truth, so known becomes true here.
  if (!router) {
    f.known = true;
    f.lan.clear();
    f.wan.clear();
  } else if (lan) {
    // If the read failed neither branch runs: the last known ports stay in force, and known stays
    // false if there never were any.
    f.known = true;
    f.lan = std::move(*lan);
    f.wan = std::move(wan);
  }
}

// Looks at the ports again after a network change, with one task at a time. A change that comes
// while a look is running only sets again, so a burst of changes costs one further look and not
// one each.
void Server::fleetNetChanged(const Context& ctx) {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->looking) {
      f->again = true;
      return;
    }
    f->looking = true;
  }
  tasks_.Go([this, f, ctx] {
    for (;;) {
      // Before Rejoin, because the responder's interface filter reads the port list this stores.
      refreshWAN(ctx, *f);
      f->mdns->Rejoin();
      // again is tested and looking cleared under one lock. Between two locks, a change could set
      // again just as the task leaves, and would be lost.
      std::lock_guard<std::mutex> lock(f->mu);
      if (f->again) {
        f->again = false;
        continue;
      }
      f->looking = false;
      return;
    }
  });
}

// Whether a request came in from the internet side, judged by the local address it arrived at and
// not by the sender's. With the router on, whatever cannot be determined counts as the internet
// side.
bool Server::onWAN(fleetState& f, const http::Request& r) {
  // Through the relay: a visitor from the internet is, another machine
  // joined to the relay is not, whatever the router's view.
  if (r.local_addr.network == "relay") return r.local_addr.address != relay::Addr{"site", "", true}.String();
  std::set<std::string> lan;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    // A machine that is not the router has no internet side of its own.
    if (!f.router) return false;
    if (!f.known) return true;
    // Copied so that the lock is not held while the system's interfaces are listed.
    lan = f.lan;
  }
  Result<base::net::HostPort> hp = base::net::SplitHostPort(r.local_addr.address);
  if (!hp.ok()) return true;
  std::optional<base::net::IP> at = base::net::IP::ParseWithZone(hp->host);
  if (!at) return true;
  Result<std::vector<base::net::Interface>> ifs = base::net::Interfaces();
  if (!ifs.ok()) return true;
  for (const base::net::Interface& itf : *ifs) {
    if (lan.count(itf.Name) == 0) continue;
    for (const base::net::Prefix& p : itf.Addrs) {
      if (p.addr().Unmap() == at->Unmap()) return false;
    }
  }
  return true;
}

// The ports that lead to the internet: those with the role "wan", plus those marked as egress that
// are not tunnels. If ppp0 is "wan", wg0 is "tunnel" and both eth0 and wg0 have egress, the result
// is eth0 and ppp0.
std::set<std::string> uplinksOf(const base::json::Value& overview) {
  std::set<std::string> out;
  std::set<std::string> tunnels;
  const base::json::Object* o = overview.if_object();
  if (o == nullptr) return out;
  // Gives an empty string for a missing or non-text field, which the final erase removes from the
  // result.
  auto text = [](const base::json::Object& row, const char* key) {
    const base::json::Value* v = row.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  if (const base::json::Value* facts = o->if_contains("facts"); facts != nullptr && facts->is_array()) {
    for (const base::json::Value& e : facts->get_array()) {
      const base::json::Object* row = e.if_object();
      if (row == nullptr) continue;
      const std::string role = text(*row, "role");
      if (role == "wan") out.insert(text(*row, "interface"));
      if (role == "tunnel") tunnels.insert(text(*row, "interface"));
    }
  }
  // The port holding the default route is the uplink, whatever kind of
  // link it is, unless that route goes into a tunnel.
  if (const base::json::Value* ifaces = o->if_contains("interfaces"); ifaces != nullptr && ifaces->is_array()) {
    for (const base::json::Value& e : ifaces->get_array()) {
      const base::json::Object* row = e.if_object();
      if (row == nullptr) continue;
      const base::json::Value* egress = row->if_contains("egress");
      const std::string name = text(*row, "name");
      if (egress != nullptr && egress->is_bool() && egress->get_bool() && tunnels.count(name) == 0) out.insert(name);
    }
  }
  out.erase("");
  return out;
}

// Whether to treat a request as coming from outside the home. The internet side is settled first,
// then the relay, then callers without an IP address, and only then is the client's address held
// against the home networks.
bool Server::lockFromOutside(const http::Request& r) {
  if (fromOutside(r)) return true;
  // Another machine joined to the relay speaks for a visitor of its own.
  if (r.local_addr.network == "relay") return false;
  const std::string client = clientIP(r);
  std::optional<base::net::IP> ip = base::net::IP::ParseWithZone(client);
  // The client may be given as a bare address or with a port; the bare form is tried first.
  if (!ip) {
    Result<base::net::HostPort> hp = base::net::SplitHostPort(client);
    if (hp.ok()) ip = base::net::IP::ParseWithZone(hp->host);
  }
  // Not a network peer: a local socket's.
  if (!ip) return false;
  if (std::shared_ptr<fleetState> f = fleetReady()) {
    const bool router = routerOn(cfg_);
    // Router was switched since the ports were last looked at, or they
    // could not be read: they are read now, at most once every few
    // seconds, rather than at the fleet's next look.
    bool stale = false;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      const Time at = now();
      // Asked at 12:00:00, the ports are not read again at 12:00:04 but may be at 12:00:05.
      stale = (router != f->router || (router && !f->known)) && !at.Before(f->portsAsked.Add(kPortsAgain));
      // Stamped before the read, still under the lock, so requests arriving together start only
      // one.
      if (stale) f->portsAsked = at;
    }
    // Outside the lock, since refreshWAN takes the same mutex itself.
    if (stale) refreshWAN(r.ctx(), *f);
  }
  return !atHome().Contains(*ip);
}

// Wakes every 10 seconds until ctx ends. The TXT record is renewed on each pass and the ports
// every 30 seconds; peers are read every 30 seconds and mDNS queried every 90, but those two only
// while someone listens to "core.fleet".
void Server::fleetLoop(const Context& ctx, fleetState& f) {
  base::sync::Ticker every(kFleetEvery);
  // Counting from 1 puts the first port look at 30 seconds; startFleet has already done one.
  for (int64_t pass = 1; every.Wait(ctx); ++pass) {
    f.mdns->SetTXT(fleetTXT(f));
    if (pass % 3 == 0) refreshWAN(ctx, f);
    if (cfg_.Hub == nullptr || cfg_.Hub->Listeners("core.fleet") == 0) continue;
    // Waits for the wave to finish, so slow peers delay the next pass.
    if (pass % 3 == 0) readPeers(ctx, f, false);
    if (pass % 9 == 0) f.mdns->Query();
  }
}

// Sums up the machine's state from its home cards: asks for them in parallel groups, keeps those
// that arrive in time and are valid, and counts the bad ones. Also returns the uptime found among
// the cards' facts, or 0.
std::pair<FactStatus, int64_t> Server::statusLine(const Context& ctx) {
  const std::vector<homeEntry> catalog = homeCatalog();
  std::map<std::string, std::vector<homeEntry>> groups;
  for (const homeEntry& e : catalog) {
    // These two are asked for together in one call; the others are grouped by their own key.
    bool devices = e.Module == "core" && (e.Decl.ID == "clients" || e.Decl.ID == "busiest");
    groups[devices ? "core/devices" : e.Key].push_back(e);
  }
  std::mutex mu;
  std::map<std::string, cards::Card> kept;
  {
    auto [limited, cancel] = base::context::WithTimeout(ctx, kStatusWithin);
    base::sync::TaskGroup asks;
    for (auto& [key, entries] : groups) {
      // The entries and the context are copied into the task, while mu and kept are shared by
      // reference; that holds because Wait below comes before either goes away.
      asks.Go([&, entries = entries, limited = limited] {
        std::optional<std::map<std::string, cards::Card>> got = askCards(limited, entries);
        // An answer that comes after the limit is dropped whole.
        if (!got || limited.Done()) return;
        std::lock_guard<std::mutex> lock(mu);
        for (const homeEntry& e : entries) {
          auto it = got->find(e.Decl.ID);
          // A card that is missing, of another type than declared or not valid is ignored, as if
          // its module had not answered.
          if (it == got->end() || it->second.Type != e.Decl.Type || !it->second.Validate().ok()) continue;
          kept[e.Key] = it->second;
        }
      });
    }
    // After this no task is running, so kept is read below without the lock.
    asks.Wait();
    cancel();
  }
  FactStatus st{"good", "Everything is working", {}};
  int64_t uptime = 0;
  int answered = 0;
  // Goes by the catalog and not by kept, so that problems are listed in catalog order.
  for (const homeEntry& e : catalog) {
    auto it = kept.find(e.Key);
    if (it == kept.end()) continue;
    const cards::Card& c = it->second;
    auto up = c.Facts.find("uptime_sec");
    if (up != c.Facts.end() && up->second > 0) uptime = static_cast<int64_t>(up->second);
    if (c.Level == "bad") st.problems.push_back(c.Msg.empty() ? e.Decl.Title : c.Msg);
    answered++;
  }
  if (st.problems.size() == 1) {
    st = {"bad", "One thing needs attention", st.problems};
  } else if (st.problems.size() > 1) {
    st = {"bad", std::to_string(st.problems.size()) + " things need attention", st.problems};
  } else if (!catalog.empty() && answered == 0) {
    // Cards were asked for and none came back. An empty catalog stays "good", since nothing was
    // asked.
    st = {"unknown", "Not reporting", {}};
  }
  return {st, uptime};
}

// The enabled modules with their names, in the registry's order. It is empty without a registry.
std::vector<FactModule> Server::myModules() {
  std::vector<FactModule> out;
  if (cfg_.Modules == nullptr) return out;
  for (const modreg::Module& m : cfg_.Modules->List()) {
    if (m.Enabled) out.push_back({m.ID, m.Name});
  }
  return out;
}

// Puts together what handleFleetFacts sends to peers.
Facts Server::myFacts(const Context& ctx, fleetState& f) {
  Facts facts;
  auto [status, uptime] = statusLine(ctx);
  facts.status = std::move(status);
  facts.uptime_sec = uptime;
  // Taken after statusLine, which can wait for seconds, so the stamp fits the answer and not the
  // question.
  facts.at = now().UTC();
  facts.modules = myModules();
  facts.name = f.name;
  facts.fingerprint = f.id.Fingerprint;
  facts.version = cfg_.Version;
  facts.features = {"accounts", "manage"};
  facts.release = offeredRelease(*this, ctx);
  return facts;
}

}  // namespace zevra::api
