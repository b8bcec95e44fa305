// Machines seen through peers: each paired peer tells which machines it
// sees, and this machine records them as seen through that peer, up to
// eight links away, each certificate checked against its fingerprint. When
// its own list changes, it tells every paired peer to ask again.
#include <algorithm>
#include <cctype>

#include "internal/api/fleet/fleet.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/net/addr.h"

namespace zevra::api {

namespace {

constexpr Duration kThroughEvery = 60 * base::time::kSecond;
// throughLoop waits this long after a kick, so that several changes close together are met by one
// round of asking.
constexpr Duration kKickDelay = base::time::kSecond;
constexpr Duration kAskWithin = 20 * base::time::kSecond;
constexpr Duration kAnnounceWithin = 10 * base::time::kSecond;
// Bounds the list both ways: telling cuts what it sends to this many, and checkThrough accepts no
// further fingerprints beyond it.
constexpr size_t kMostTold = 256;

// Kept apart from other failures because refreshThrough treats it as an empty list, whereas a peer
// that merely failed to answer keeps its recorded one.
const Error errNotTelling = base::errors::New("it does not tell which zevras it sees");

struct throughList {
  std::vector<throughIn> zevras;
  void JsonFields(base::json::Fields& f) { f("zevras", zevras); }
};

struct throughOut {
  std::vector<store::Through> zevras;
  void JsonFields(base::json::Fields& f) { f("zevras", zevras); }
};

std::string hexSha(const std::string& text) { return base::crypto::Sha256Hex(text); }

}  // namespace

void throughIn::JsonFields(base::json::Fields& f) {
  f("fingerprint", fingerprint);
  f("cert", cert);
  f("name", name);
  f("address", address, base::json::kOmitEmpty);
  f("hops", hops);
}

// Tells whether a host would lead a machine back to itself or to no single other machine. Names
// are judged by spelling and not resolved, so any name outside localhost gives false.
bool reachesOnlyHere(const std::string& host, const std::vector<base::net::IP>& own) {
  std::string name = host;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Trailing dots are gone by now, so "a.localhost." matches as well. The suffix has ten
  // characters, and the length test asks for something before it.
  if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0)) return true;
  std::optional<base::net::IP> ip = base::net::IP::Parse(host);
  if (!ip) return false;
  const base::net::IP plain = ip->Unmap();
  if (plain.IsLoopback() || plain.IsUnspecified() || plain.IsMulticast()) return true;
  return std::any_of(own.begin(), own.end(), [&](const base::net::IP& o) { return o.Unmap() == plain; });
}

std::vector<base::net::IP> ownAddresses() {
  std::vector<base::net::IP> own;
  Result<std::vector<base::net::Interface>> ifaces = base::net::Interfaces();
  // Without the interfaces the list is empty, and reachesOnlyHere then still refuses loopback,
  // unspecified and multicast addresses.
  if (!ifaces.ok()) return own;
  for (const base::net::Interface& i : *ifaces) {
    for (const base::net::Prefix& p : i.Addrs) own.push_back(p.addr());
  }
  return own;
}

bool toldDialable(fleetState& f, const std::string& address) {
  if (address.empty()) return false;
  Result<base::net::HostPort> hp = base::net::SplitHostPort(address);
  if (!hp.ok()) return address.rfind("relay:", 0) == 0;
  return !reachesOnlyHere(hp->host, f.own ? f.own() : ownAddresses());
}

// Returns the address unchanged if it can be used, otherwise an empty string. checkThrough still
// keeps a machine whose address is dropped.
std::string cleanAddress(const std::string& address, const std::vector<base::net::IP>& own) {
  if (address.size() > 300) return "";
  // Relay addresses are handled first, as their name is not a port and would fail the digit test
  // below. The name must come out of cleanText unaltered, so one that needs cleaning is refused,
  // not repaired.
  if (address.rfind("relay:", 0) == 0) {
    const std::string name = address.substr(6);
    return !name.empty() && cleanText(name, 64) == name ? address : "";
  }
  Result<base::net::HostPort> hp = base::net::SplitHostPort(address);
  if (!hp.ok() || hp->host.empty() || hp->port.empty() || hp->port.size() > 5) return "";
  if (!std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  if (reachesOnlyHere(hp->host, own)) return "";
  // At most five digits get here, so stoi cannot overflow: 99999 converts and then fails the
  // range.
  const int port = std::stoi(hp->port);
  return port >= 1 && port <= 65535 ? address : "";
}

std::vector<store::Through> checkThrough(const std::vector<throughIn>& told, const std::string& own) {
  return checkThrough(told, own, ownAddresses());
}

// Turns what a peer told into records, skipping bad entries one by one instead of refusing the
// list. The map keeps one record per fingerprint and gives the result in fingerprint order.
std::vector<store::Through> checkThrough(const std::vector<throughIn>& told, const std::string& own,
                                         const std::vector<base::net::IP>& here) {
  std::map<std::string, store::Through> held;
  for (const throughIn& t : told) {
    // Once 256 are held, a new fingerprint is passed over, but one already held may still be
    // replaced by a shorter way.
    if (held.size() >= kMostTold && held.count(t.fingerprint) == 0) continue;
    if (t.fingerprint == own || t.hops < 1 || t.hops > 7) continue;
    Result<std::string> der = base::crypto::Base64Decode(t.cert);
    if (!der.ok()) continue;
    Result<base::crypto::Certificate> cert = base::crypto::ParseCertificateDer(*der);
    // The fingerprint is worked out from the certificate itself, so an entry cannot pair one
    // machine's fingerprint with another's certificate.
    if (!cert.ok() || fleet::Fingerprint(*cert) != t.fingerprint) continue;
    store::Through out;
    out.Fingerprint = t.fingerprint;
    out.Cert = cert->Der();
    out.Name = cleanText(t.name, 63);
    if (out.Name.empty()) out.Name = "a zevra";
    out.Address = cleanAddress(t.address, here);
    out.Hops = t.hops;
    auto it = held.find(t.fingerprint);
    if (it == held.end()) {
      // The shortest way wins: told at 3 hops and then at 2, the record with 2 stays. On a tie the
      // first is kept.
      held.emplace(t.fingerprint, std::move(out));
    } else if (out.Hops < it->second.Hops) {
      it->second = std::move(out);
    }
  }
  std::vector<store::Through> list;
  for (auto& [fp, t] : held) list.push_back(std::move(t));
  return list;
}

// Sorted first, so the same machines in another order give the same digest. Only fingerprint and
// hops enter it; a new name or address alone does not lead to an announcement.
std::string throughDigest(const std::vector<store::Through>& list) {
  std::vector<std::string> items;
  for (const store::Through& t : list) items.push_back(t.Fingerprint + ":" + std::to_string(t.Hops));
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& i : items) joined += (joined.empty() ? "" : ",") + i;
  return hexSha(joined);
}

// Unlike throughDigest this includes the peer a machine is seen through, so a change of path with
// equal hops counts as a change. It is compared only within one refresh.
std::string seenDigest(Server& s, const Context& ctx) {
  Result<std::vector<store::Peer>> far = s.cfg().Store->ThroughPeers(ctx);
  if (!far.ok()) return "";
  std::vector<std::string> items;
  for (const store::Peer& p : *far) items.push_back(p.Fingerprint + "<" + p.Via + ":" + std::to_string(p.Hops));
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& i : items) joined += (joined.empty() ? "" : ",") + i;
  return joined;
}

// Lists what the asker may be told: direct peers at 1 hop, then machines seen through others.
Result<std::vector<store::Through>> telling(Server& s, const Context& ctx, const std::string& asker) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Peer> peers, s.cfg().Store->Peers(ctx));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Peer> far, s.cfg().Store->ThroughPeers(ctx));
  std::vector<store::Through> out;
  for (const store::Peer& p : peers) {
    if (p.Fingerprint == asker) continue;
    out.push_back({p.Fingerprint, p.Cert, p.Name, p.Address, 1});
  }
  for (const store::Peer& p : far) {
    // What came through the asker is not told back to it, or two peers could keep a departed
    // machine alive between them. Stopping at 8 hops ends longer chains.
    if (p.Fingerprint == asker || p.Via == asker || p.Hops >= 8) continue;
    out.push_back({p.Fingerprint, p.Cert, p.Name, p.Address, p.Hops});
  }
  // Direct peers come first, so the cut falls on the far ones: 200 direct and 100 far leave 56
  // far.
  if (out.size() > kMostTold) out.resize(kMostTold);
  return out;
}

Result<std::vector<store::Peer>> seenPeers(Server& s, const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Peer> seen, s.cfg().Store->Peers(ctx));
  Result<std::vector<store::Peer>> far = s.cfg().Store->ThroughPeers(ctx);
  // A failure to read the far machines leaves the direct peers, which are still worth returning.
  if (far.ok()) seen.insert(seen.end(), far->begin(), far->end());
  return seen;
}

Result<store::Peer> seenPeer(Server& s, const Context& ctx, const std::string& fp) {
  Result<store::Peer> p = s.cfg().Store->Peer(ctx, fp);
  if (p.ok()) return p;
  Result<store::Peer> far = s.cfg().Store->ThroughPeer(ctx, fp);
  // A direct pairing goes first. When neither is found, the error of the direct lookup is the one
  // returned.
  return far.ok() ? far : p;
}

// ---- the loop ----

void throughKick(fleetState& f) { f.through.kick.Signal(); }

Result<std::vector<store::Through>> askThrough(Server& s, const Context& ctx, fleetState& f, const store::Peer& p) {
  auto [limited, cancel] = base::context::WithTimeout(ctx, kAskWithin);
  std::string body;
  Error err = askPeer(s, limited, f, p, "GET", "/fleet/v1/zevras", std::nullopt, &body);
  cancel();
  // Only the answer's status says the route is missing; an error's text
  // may name a port that holds "404".
  if (!err.ok()) return answeredStatus(err) == http::kStatusNotFound ? errNotTelling : err;
  throughList list;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(body, list));
  return checkThrough(list.zevras, f.id.Fingerprint, f.own ? f.own() : ownAddresses());
}

// Asks all peers at once, stores their answers, and announces to them if this machine's own list
// has changed. The direct peers are read once, so asking and announcing use the same set.
void refreshThrough(Server& s, const Context& ctx, fleetState& f) {
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(ctx);
  if (!peers.ok()) return;
  const std::string before = seenDigest(s, ctx);
  {
    base::sync::TaskGroup asks;
    for (const store::Peer& p : *peers) {
      asks.Go([&s, &f, ctx, p] {
        Result<std::vector<store::Through>> told = askThrough(s, ctx, f, p);
        // Any other failure leaves the stored list alone, so a peer that is briefly away does not
        // make its machines vanish.
        if (!told.ok() && !base::errors::Is(told.error(), errNotTelling)) return;
        (void)s.cfg().Store->SetThrough(base::context::Background(), p.Fingerprint,
                                        told.ok() ? *told : std::vector<store::Through>{});
      });
    }
    // The tasks refer to this function's arguments, and the comparison below needs every answer
    // stored, so all must finish first.
    asks.Wait();
  }
  if (seenDigest(s, ctx) != before) {
    s.fleetChanged();
    endUnseenStreams(s, ctx, f);
  }
  Result<std::vector<store::Through>> mine = telling(s, ctx, "");
  if (!mine.ok()) return;
  const std::string digest = throughDigest(*mine);
  {
    std::lock_guard<std::mutex> lock(f.through.mu);
    if (digest == f.through.told) return;
    // Recorded before the announcements go out, so one that fails is not sent again for the same
    // list; the periodic asking makes up for it.
    f.through.told = digest;
  }
  // The announcements run on after this function returns; each task copies the shared pointer,
  // which keeps the state it uses alive.
  std::shared_ptr<fleetState> keep = s.fleetReady();
  for (const store::Peer& p : *peers) {
    s.tasks().Go([&s, keep, p] {
      auto [limited, cancel] = base::context::WithTimeout(base::context::Background(), kAnnounceWithin);
      (void)askPeerJSON(s, limited, *keep, p, "POST", "/fleet/v1/zevras/changed", okAnswer{},
                        static_cast<okAnswer*>(nullptr));
      cancel();
    });
  }
}

// Refreshes at once, then every minute or soon after a kick, until ctx ends. A kick does not move
// the regular times: kicked at second 30, it refreshes at about 31 and again at 60.
void throughLoop(Server& s, const Context& ctx, fleetState& f) {
  base::time::Clock& clock = s.clock();
  base::time::SteadyTime next = clock.Steady() + kThroughEvery;
  for (;;) {
    refreshThrough(s, ctx, f);
    const base::time::SteadyTime now = clock.Steady();
    while (next <= now) next = next + kThroughEvery;
    auto [until, cancel] = base::context::WithTimeout(ctx, Duration(next - now), clock);
    const bool kicked = f.through.kick.Wait(until);
    cancel();
    // The wait also ends when ctx does, so this is checked before the result is taken for a kick
    // or a passed minute.
    if (ctx.Done()) return;
    if (kicked) {
      auto [second, cancel_second] = base::context::WithTimeout(ctx, kKickDelay, clock);
      second.Wait();
      cancel_second();
      if (ctx.Done()) return;
    }
  }
}

// ---- the two routes ----

void handleFleetZevras(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The asker is taken from the authenticated request's peer, and telling leaves out that machine
  // and all it supplied.
  Result<std::vector<store::Through>> list = telling(s, r.ctx(), peerOf(r)->Fingerprint);
  if (!list.ok()) return writeFleetErr(w, http::kStatusInternalServerError, "store", "The zevras could not be read.");
  writeJSONOK(w, throughOut{*list});
}

void handleFleetZevrasChanged(Server& s, http::ResponseWriter& w, http::Request&) {
  // Only wakes the loop, so the peer gets its answer without waiting for a round of asking. With
  // no fleet state there is nothing to wake, and the answer is the same.
  if (std::shared_ptr<fleetState> f = s.fleetReady()) throughKick(*f);
  writeJSONOK(w, okAnswer{});
}

}  // namespace zevra::api
