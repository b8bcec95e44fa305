// GET "/api/fleet": this machine, its paired machines, those seen through
// them, the machines heard nearby and whether a code is waiting. Built
// from stored records and what mDNS has heard only, so it never waits for
// the network; a look and a refresh of stale facts start behind it.
#include <algorithm>
#include <set>

#include "internal/api/fleet/fleet.h"

namespace zevra::api {

namespace {

// A stored peer counts as online while its last contact is less than this old: 89 seconds ago is
// online, exactly 90 is not.
constexpr Duration kOnline = 90 * base::time::kSecond;

// One shape serves the paired, seen and found lists. A list leaves what it does not know at its
// default, and kOmitEmpty then keeps that field out of the answer; online has no such flag, so
// false is still written.
struct zevraRow {
  std::string fingerprint;
  std::string short_;
  std::string name;
  std::string address;
  std::string version;
  std::optional<std::vector<FactModule>> modules;
  std::optional<std::vector<std::string>> module_ids;
  std::optional<FactStatus> status;
  bool online = false;
  std::optional<Time> last_seen;
  std::optional<Time> paired_at;
  std::string interface_;
  std::string share;
  bool can_share = false;
  bool can_manage = false;
  std::string via;
  int64_t hops = 0;
  // Set for machines seen through a peer that are also heard by mDNS or on the relay: where to
  // pair with them.
  std::string pair_address;
  int64_t uptime_sec = 0;
  std::optional<peerAccounts> accounts;

  void JsonFields(base::json::Fields& f) {
    using base::json::kOmitEmpty;
    f("fingerprint", fingerprint);
    f("short", short_);
    f("name", name);
    f("address", address);
    f("version", version, kOmitEmpty);
    f("modules", modules, kOmitEmpty);
    f("module_ids", module_ids, kOmitEmpty);
    f("status", status, kOmitEmpty);
    f("online", online);
    f("last_seen", last_seen, kOmitEmpty);
    f("paired_at", paired_at, kOmitEmpty);
    f("interface", interface_, kOmitEmpty);
    f("share", share, kOmitEmpty);
    f("can_share", can_share, kOmitEmpty);
    f("can_manage", can_manage, kOmitEmpty);
    f("via", via, kOmitEmpty);
    f("hops", hops, kOmitEmpty);
    f("pair_address", pair_address, kOmitEmpty);
    f("uptime_sec", uptime_sec, kOmitEmpty);
    f("accounts", accounts, kOmitEmpty);
  }
};

// The code itself is left out: the page learns that one is waiting, until when and for whom.
struct codeRow {
  bool waiting = true;
  Time expires;
  std::string for_;
  void JsonFields(base::json::Fields& f) {
    f("waiting", waiting);
    f("expires", expires);
    f("for", for_, base::json::kOmitEmpty);
  }
};

struct selfRow {
  std::string name;
  std::string fingerprint;
  std::string short_;
  std::string version;
  base::json::Raw certificate;
  // These three stay unset unless the request asks for facts.
  std::optional<FactStatus> status;
  std::optional<int64_t> uptime_sec;
  std::optional<std::vector<FactModule>> modules;
  void JsonFields(base::json::Fields& f) {
    using base::json::kOmitEmpty;
    f("name", name);
    f("fingerprint", fingerprint);
    f("short", short_);
    f("version", version);
    f("certificate", certificate);
    f("status", status, kOmitEmpty);
    f("uptime_sec", uptime_sec, kOmitEmpty);
    f("modules", modules, kOmitEmpty);
  }
};

struct fleetPage {
  std::optional<codeRow> code;
  std::vector<zevraRow> found;
  std::vector<zevraRow> paired;
  std::vector<zevraRow> seen;
  selfRow self;
  void JsonFields(base::json::Fields& f) {
    f("code", code);
    f("found", found);
    f("paired", paired);
    f("seen", seen);
    f("self", self);
  }
};

// Fills what paired and seen rows have in common; handleFleet adds the rest. Without readable
// facts the version, modules, status and uptime stay empty and both can_ flags stay false.
zevraRow storedRow(const store::Peer& p, Time now) {
  zevraRow row;
  row.fingerprint = p.Fingerprint;
  row.short_ = fleet::Short(p.Fingerprint);
  row.name = p.Name;
  row.address = p.Address;
  row.online = !p.LastSeen.IsZero() && now.Sub(p.LastSeen) < kOnline;
  if (!p.LastSeen.IsZero()) row.last_seen = p.LastSeen;
  Facts facts;
  // Facts kept before they were cleaned on arrival are cleaned here.
  if (!p.Facts.empty() && parseFacts(p.Facts, facts)) {
    row.version = facts.version;
    row.modules = facts.modules;
    row.status = facts.status;
    row.uptime_sec = facts.uptime_sec;
    auto has = [&](const char* feature) {
      return std::find(facts.features.begin(), facts.features.end(), feature) != facts.features.end();
    };
    row.can_share = has("accounts");
    row.can_manage = has("manage");
  }
  return row;
}

}  // namespace

// The fingerprint goes out as given, but Short gets it without colons, so AB:CD:12 is shortened
// from ABCD12. An empty fingerprint or a failed encoding gives an empty Raw.
base::json::Raw certificateRow(const std::string& fingerprint) {
  if (fingerprint.empty()) return base::json::Raw();
  std::string bare;
  for (char c : fingerprint) {
    if (c != ':') bare += c;
  }
  struct row {
    std::string sha256, short_;
    void JsonFields(base::json::Fields& f) {
      f("sha256", sha256);
      f("short", short_);
    }
  };
  Result<std::string> text = base::json::Marshal(row{fingerprint, fleet::Short(bare)});
  return text.ok() ? base::json::Raw(*text) : base::json::Raw();
}

// A missing fleet state or an unreadable list of pairings fails the page. Trouble reading the
// through peers or the waiting code just leaves that part out.
void handleFleet(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) {
    return httpx::FailHint(w, http::kStatusServiceUnavailable, "no_fleet", "This zevra has no fleet identity.",
                           "The log says why.");
  }
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(r.ctx());
  if (!peers.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "fleet_failed", "The paired zevras could not be read.");
  }
  const Time now = s.now();
  fleetPage page;
  std::set<std::string> paired;
  for (const store::Peer& p : *peers) {
    zevraRow row = storedRow(p, now);
    row.paired_at = p.PairedAt;
    row.share = p.Share.empty() ? "see" : p.Share;
    if (row.share == "accounts") row.accounts = accountsRow(*f, p);
    page.paired.push_back(std::move(row));
    paired.insert(p.Fingerprint);
  }
  // Maps a fingerprint to its row's index in page.seen. An index stays right when push_back moves
  // the rows; a pointer would not.
  std::map<std::string, size_t> seen;
  Result<std::vector<store::Peer>> through = s.cfg().Store->ThroughPeers(r.ctx());
  if (through.ok()) {
    for (const store::Peer& p : *through) {
      zevraRow row = storedRow(p, now);
      row.share = "see";
      row.via = p.ViaName;
      row.hops = p.Hops;
      // storedRow may have set these from the machine's facts, but one known through another
      // machine is offered neither.
      row.can_share = row.can_manage = false;
      seen[p.Fingerprint] = page.seen.size();
      page.seen.push_back(std::move(row));
    }
  }
  for (const mdns::Found& found : f->mdns->Found()) {
    // A paired machine already has its row, and one seen through a peer gains at most an address
    // to pair at, so neither is repeated under found.
    if (paired.count(found.Fingerprint) != 0) continue;
    if (auto it = seen.find(found.Fingerprint); it != seen.end()) {
      // The first address wins, and mDNS is read before the relay, so a direct address is
      // preferred to a relayed one.
      if (page.seen[it->second].pair_address.empty()) page.seen[it->second].pair_address = found.Addr;
      continue;
    }
    zevraRow row;
    row.fingerprint = found.Fingerprint;
    row.short_ = fleet::Short(found.Fingerprint);
    // These texts come from an announcement, not from a paired machine, so name, version and
    // module ids are cleaned and cut to length before they are shown.
    row.name = cleanText(found.Name, 63);
    if (row.name.empty()) row.name = "a zevra";
    row.address = found.Addr;
    row.version = cleanText(found.Version, kPeerText);
    row.module_ids = found.Modules;
    if (row.module_ids) {
      for (std::string& id : *row.module_ids) id = cleanText(id, kPeerText);
    }
    row.online = true;
    row.interface_ = found.Iface;
    page.found.push_back(std::move(row));
  }
  for (const relay::Peer& z : s.relayZevras()) {
    // The relay lists this machine too; it is not one to pair with.
    if (z.fingerprint == f->id.Fingerprint) continue;
    // The form handleFleetPairWith takes for a machine reached through the relay.
    const std::string at = "relay:" + z.name;
    if (auto it = seen.find(z.fingerprint); it != seen.end()) {
      if (page.seen[it->second].pair_address.empty()) page.seen[it->second].pair_address = at;
      continue;
    }
    if (paired.count(z.fingerprint) != 0) continue;
    // page.found grows inside this loop, so this drops a machine the relay lists twice as well as
    // one mDNS already found.
    if (std::any_of(page.found.begin(), page.found.end(),
                    [&](const zevraRow& row) { return row.fingerprint == z.fingerprint; })) {
      continue;
    }
    zevraRow row;
    row.fingerprint = z.fingerprint;
    row.short_ = fleet::Short(z.fingerprint);
    row.name = z.name;
    row.address = at;
    row.online = true;
    row.interface_ = "the relay";
    page.found.push_back(std::move(row));
  }
  Result<std::optional<store::PairingCode>> code = s.cfg().Store->CurrentCode(r.ctx(), now);
  if (code.ok() && code->has_value()) {
    codeRow c;
    c.expires = (*code)->Expires.UTC();
    std::string purpose = s.cfg().Store->CodePurpose(r.ctx(), (*code)->Code);
    // handleFleetCode stores a share code's purpose as "share:" and the peer's fingerprint, so
    // substr(6) is the fingerprint. If that peer is no longer paired, for_ stays empty.
    if (purpose.rfind("share:", 0) == 0) {
      for (const store::Peer& p : *peers) {
        if (p.Fingerprint == purpose.substr(6)) c.for_ = p.Name;
      }
    }
    page.code = c;
  }
  // The task may outlive the request, so it holds f by shared pointer and uses the Background
  // context instead of the request's. The page does not wait for it; what it learns can show on a
  // later load.
  s.tasks().Go([&s, f] {
    f->mdns->Query();
    s.readPeers(base::context::Background(), *f, false);
  });
  page.self.name = f->name;
  page.self.fingerprint = f->id.Fingerprint;
  page.self.short_ = fleet::Short(f->id.Fingerprint);
  page.self.version = s.cfg().Version;
  page.self.certificate = certificateRow(s.cfg().CertFingerprint);
  if (r.url.Query().Get("facts") == "1") {
    auto [status, uptime] = s.statusLine(r.ctx());
    page.self.status = status;
    page.self.uptime_sec = uptime;
    page.self.modules = s.myModules();
  }
  httpx::JSON(w, http::kStatusOK, page);
}

}  // namespace zevra::api
