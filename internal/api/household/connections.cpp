// The connections view: what each device talks to right now, from the
// network module's live connections, with what only this side knows (the
// device's name and owner, the far address's network, a guess of what it
// is for, the far end's given name and its blocks), the naming of far ends
// and the refresh of the network-owner table.
#include <set>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/api/household/pauses.h"
#include "internal/base/format/format.h"
#include "internal/purpose/purpose.h"

namespace zevra::api {

namespace json = base::json;
using json::kOmitEmpty;

namespace {

// One flow as the network module sends it. The rates are optional so that an absent rate stays
// distinct from a rate of zero all the way to the page.
struct flowIn {
  uint32_t id = 0;
  std::string dir;
  std::string proto;
  std::string device;
  std::string mac;
  std::string device_name;
  std::string kind;
  uint16_t local_port = 0;
  std::string far;
  uint16_t far_port = 0;
  std::string name;
  uint64_t down = 0;
  uint64_t up = 0;
  bool counted = false;
  std::optional<double> rate_down;
  std::optional<double> rate_up;
  int64_t start = 0;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("dir", dir);
    f("proto", proto);
    f("device", device);
    f("mac", mac);
    f("device_name", device_name);
    f("kind", kind);
    f("local_port", local_port);
    f("far", far);
    f("far_port", far_port);
    f("name", name);
    f("down", down);
    f("up", up);
    f("counted", counted);
    f("rate_down", rate_down);
    f("rate_up", rate_up);
    f("start", start);
  }
};

// A list that is not given is later read as empty. A filled unavailable means the module did
// answer but has no flows to show, which is handled apart from a failed call.
struct flowsIn {
  std::optional<std::vector<flowIn>> flows;
  bool counting = false;
  bool starts = false;
  std::string names;
  int64_t named = 0;
  std::string unavailable;
  void JsonFields(json::Fields& f) {
    f("flows", flows);
    f("counting", counting);
    f("starts", starts);
    f("names", names);
    f("named", named);
    f("unavailable", unavailable);
  }
};

// One connection as the page gets it. Fields marked kOmitEmpty disappear when empty, so an absent
// blocked means false. The byte counts are sent even at zero, and the guess is spread over five
// fields of its own.
struct connView {
  uint32_t ID = 0;
  std::string Dir;
  std::string Proto;
  std::string Device;
  std::string MAC;
  std::string DeviceName;
  std::string Kind;
  std::string Person;
  uint16_t LocalPort = 0;
  std::string Far;
  uint16_t FarPort = 0;
  std::string Name;
  std::string Owner;
  uint32_t ASN = 0;
  std::string Country;
  std::string Key;
  std::string Given;
  purpose::Guess Guess;
  uint64_t Down = 0;
  uint64_t Up = 0;
  bool Counted = false;
  std::optional<double> RateDown;
  std::optional<double> RateUp;
  int64_t Start = 0;
  bool Blocked = false;
  void JsonFields(json::Fields& f) {
    f("id", ID, kOmitEmpty);
    f("dir", Dir);
    f("proto", Proto);
    f("device", Device, kOmitEmpty);
    f("mac", MAC, kOmitEmpty);
    f("device_name", DeviceName);
    f("kind", Kind, kOmitEmpty);
    f("person", Person, kOmitEmpty);
    f("local_port", LocalPort, kOmitEmpty);
    f("far", Far);
    f("far_port", FarPort, kOmitEmpty);
    f("name", Name, kOmitEmpty);
    f("owner", Owner, kOmitEmpty);
    f("asn", ASN, kOmitEmpty);
    f("country", Country, kOmitEmpty);
    f("key", Key);
    f("given", Given, kOmitEmpty);
    f("group", Guess.Group);
    f("service", Guess.Service);
    f("doing", Guess.Doing);
    f("basis", Guess.Basis);
    f("known", Guess.Known);
    f("down", Down);
    f("up", Up);
    f("counted", Counted);
    f("rate_down", RateDown, kOmitEmpty);
    f("rate_up", RateUp, kOmitEmpty);
    f("start", Start, kOmitEmpty);
    f("blocked", Blocked, kOmitEmpty);
  }
};

struct groupView {
  std::string id;
  std::string title;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("title", title);
  }
};

// With a table in use, problem is set even when there is no error and goes out as an empty text.
// Without one the optionals stay unset and the JSON is just {"on":false}.
struct ownersView {
  bool on = false;
  std::optional<int64_t> ranges;
  std::optional<std::string> problem;
  std::optional<int64_t> fetched;
  void JsonFields(json::Fields& f) {
    f("on", on);
    f("ranges", ranges, kOmitEmpty);
    f("problem", problem, kOmitEmpty);
    f("fetched", fetched, kOmitEmpty);
  }
};

struct connectionsAnswer {
  std::vector<connView> connections;
  std::vector<groupView> groups;
  bool counting = false;
  bool starts = false;
  std::string names;
  int64_t named = 0;
  ownersView owners;
  bool can_block = false;
  void JsonFields(json::Fields& f) {
    f("connections", connections);
    f("groups", groups);
    f("counting", counting);
    f("starts", starts);
    f("names", names);
    f("named", named);
    f("owners", owners);
    f("can_block", can_block);
  }
};

// Replaces the whole answer when there are no flows. The names field is left out when the module
// could not be asked, since its value is then unknown.
struct unavailableAnswer {
  std::string unavailable;
  std::optional<std::string> names;
  void JsonFields(json::Fields& f) {
    f("unavailable", unavailable);
    f("names", names, kOmitEmpty);
  }
};

// Both fields must be present, even to remove a name: that is done by sending a blank one, not by
// leaving it out.
struct farNameBody {
  std::string key;
  std::string name;
  void JsonFields(json::Fields& f) {
    f("key", key, json::kRequired);
    f("name", name, json::kRequired);
  }
};

// What the view knows beside the flows, read once per answer.
struct viewFacts {
  std::map<std::string, store::DeviceSeen> seen;
  std::map<std::string, std::string> whose;
  std::map<std::string, store::FarName> given;
  owners::Keeper* table = nullptr;
};

// Turns one flow into its row: copies the module's values, picks a device name, adds person and
// owner, guesses the purpose, then lets a given name override the guess. Blocked is left false
// here, and handleConnections sets it afterwards.
connView viewOf(const flowIn& fl, const viewFacts& facts) {
  connView c;
  c.ID = fl.id;
  c.Dir = fl.dir;
  c.Proto = fl.proto;
  c.Device = fl.device;
  c.MAC = fl.mac;
  c.Kind = fl.kind;
  c.LocalPort = fl.local_port;
  c.Far = fl.far;
  c.FarPort = fl.far_port;
  c.Name = fl.name;
  c.Down = fl.down;
  c.Up = fl.up;
  c.Counted = fl.counted;
  c.RateDown = fl.rate_down;
  c.RateUp = fl.rate_up;
  c.Start = fl.start;
  // Normalised for the look-ups only. The row keeps the MAC as the module spelled it.
  const std::string mac = normMAC(fl.mac);
  // The device name falls through a fixed order: an empty device is this machine itself, then the
  // name from the sighting, the module's name, the kind, and last the device address. A sighting
  // named "Telly" thus wins over the module's "tv".
  if (fl.device.empty()) {
    c.DeviceName = "This zevra";
  } else if (auto s = facts.seen.find(mac); s != facts.seen.end() && !s->second.Name.empty()) {
    c.DeviceName = s->second.Name;
  } else if (!fl.device_name.empty()) {
    c.DeviceName = fl.device_name;
  } else if (!fl.kind.empty()) {
    c.DeviceName = fl.kind;
  } else {
    c.DeviceName = fl.device;
  }
  if (auto p = facts.whose.find(mac); p != facts.whose.end()) c.Person = p->second;
  purpose::In in{fl.name, "", fl.proto, fl.far_port, fl.dir, fl.local_port};
  bool guessed = false;
  if (facts.table != nullptr) {
    // A far address that cannot be parsed, or that lies in no known range, leaves the owner fields
    // empty and falls through to the guess without an owner.
    if (std::optional<base::net::IP> ip = base::net::IP::Parse(fl.far)) {
      if (std::optional<owners::Owner> o = facts.table->Lookup(*ip)) {
        c.Owner = owners::Short(*o);
        c.ASN = o->ASN;
        c.Country = o->Country;
        in.Owner = o->Name;
        // Classified inside this block because o, the source of the owner's name, ends with it.
        c.Guess = purpose::Classify(in);
        guessed = true;
      }
    }
  }
  if (!guessed) c.Guess = purpose::Classify(in);
  // This key ties together given names, blocks and the page, so its form must stay the same in all
  // of them. A name wins over the address and is normalised: "Media.Example.TEST" becomes
  // "name:media.example.test". A flow without a name is keyed by its far address as sent.
  c.Key = fl.name.empty() ? "addr:" + fl.far : "name:" + normMAC(fl.name);
  // What people here called the far end outranks the guess: it replaces service, doing and basis
  // and marks it known. The guessed group is kept unless it was "unknown", which becomes
  // "browsing". The network owner is not touched.
  if (auto g = facts.given.find(c.Key); g != facts.given.end()) {
    const store::FarName& n = g->second;
    c.Given = n.Name;
    c.Guess.Service = n.Name;
    c.Guess.Doing = n.Name;
    c.Guess.Known = true;
    if (c.Guess.Group == "unknown") c.Guess.Group = "browsing";
    c.Guess.Basis = "Called " + n.Name + " here" + (n.SetBy.empty() ? "" : ", by " + n.SetBy) + ".";
  }
  return c;
}

}  // namespace

// Gathers the view: the flows first, as nothing can be shown without them, then what the store,
// the owner table and the broker add. A failure in one of those additions drops its details but
// not the answer.
void handleConnections(Server& s, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.ctx();
  json::Value v;
  flowsIn in;
  Error err = s.moduleGetAs(ctx, "net", "/flows", "net.access", &v);
  // A failed call and an answer that does not decode share the one error path below.
  if (err.ok()) err = fromValue(v, in);
  if (!err.ok()) {
    httpx::JSON(w, http::kStatusOK, unavailableAnswer{"The network module is not answering: " + err.message(), {}});
    return;
  }
  if (!in.unavailable.empty()) {
    httpx::JSON(w, http::kStatusOK, unavailableAnswer{in.unavailable, in.names});
    return;
  }
  viewFacts facts;
  if (Result<std::vector<store::DeviceSeen>> seen = s.cfg().Store->DevicesSeen(ctx); seen.ok()) {
    // std::move is just a cast here. The move itself happens in the assignment, after the key has
    // been made from d.MAC.
    for (store::DeviceSeen& d : *seen) facts.seen[normMAC(d.MAC)] = std::move(d);
  }
  facts.whose = deviceWhose(s, ctx);
  facts.given = s.cfg().Store->FarNames(ctx).value_or(std::map<std::string, store::FarName>{});
  facts.table = s.owners();
  connectionsAnswer a;
  if (facts.table != nullptr) {
    owners::State st = facts.table->Now();
    a.owners.on = true;
    a.owners.ranges = st.Ranges;
    a.owners.problem = st.LastError;
    // Left out until a download has succeeded, so a table that was merely read from disk shows
    // ranges without a fetch time.
    if (!st.LastOK.IsZero()) a.owners.fetched = st.LastOK.Unix();
  }
  for (const flowIn& fl : in.flows.value_or(std::vector<flowIn>{})) a.connections.push_back(viewOf(fl, facts));
  for (const purpose::Group& g : purpose::Groups()) a.groups.push_back({g.ID, g.Title});
  a.counting = in.counting;
  a.starts = in.starts;
  a.names = in.names;
  a.named = in.named;
  // Without a state from the broker can_block stays false and no row is marked.
  if (std::optional<blockState> st = blocks(s, ctx)) {
    a.can_block = st->available;
    std::set<std::string> blocked;
    // MAC and key are joined into one text because a block holds for one device and one far end
    // together. The other devices' rows for the same far end stay unmarked.
    for (const blockEntry& e : st->blocked) blocked.insert(e.mac + " " + e.key);
    for (connView& c : a.connections) {
      // A flow without a MAC cannot be tied to a blocked device, so it is skipped.
      if (!c.MAC.empty()) c.Blocked = blocked.count(normMAC(c.MAC) + " " + c.Key) > 0;
    }
  }
  httpx::JSON(w, http::kStatusOK, a);
}

// Stores or removes the name of a far end for the whole household. It is audited only after the
// store has accepted it, so refusals and store failures leave no entry.
void handleFarName(Server& s, http::ResponseWriter& w, http::Request& r) {
  farNameBody body;
  if (!httpx::DecodeJSON(w, r, body)) return;
  const std::string user = userNameOf(r.ctx());
  Error err = s.cfg().Store->SetFarName(r.ctx(), body.key, body.name, user, s.now());
  if (base::errors::Is(err, store::ErrFarName)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_name", "A name is 1 to 40 characters on one line.");
    return;
  }
  if (!err.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "The name could not be kept.");
    return;
  }
  // The same blank test tells removal from naming: a name of spaces is audited as unname, with no
  // detail.
  const bool unname = base::format::TrimSpace(body.name).empty();
  store::AuditEntry e = s.entryOf(r, unname ? "core.connections.unname" : "core.connections.name", "ok");
  e.Target = body.key;
  if (!unname) e.Detail = body.name;
  s.audit(r.ctx(), std::move(e));
  answerProblem(w, "");
}

// Downloads the owner table when one is due. Calls may overlap, and the flag lets a single one
// through at a time.
void Server::refreshOwners(const Context& ctx) {
  if (owners_ == nullptr || !owners_->Due(now())) return;
  // exchange sets the flag and returns its old value, so a caller that finds it set leaves at
  // once. The guard is created after this line, which keeps such a caller from clearing the flag
  // of the one still downloading.
  if (ownersBusy_.exchange(true)) return;
  struct clear {
    std::atomic<bool>& busy;
    // Runs on both ways out below. If the flag stayed set after a failed download, later refreshes
    // would all return early.
    ~clear() { busy = false; }
  } done{ownersBusy_};
  if (Error err = owners_->Fetch(ctx, now()); !err.ok()) {
    cfg_.Logger.Printf("owners: %v", err);
    return;
  }
  cfg_.Logger.Printf("owners: %d ranges", owners_->Now().Ranges);
}

}  // namespace zevra::api
