/*
 * Turns the network's device lists into cards. Busy::Rows compares byte counters with those of the
 * call before and gives sorted rows, which Busiest then draws; the samples it keeps under mu_ are
 * the only state here. Clients counts devices online and known, and NotReporting makes the card
 * shown when a source fails. Hardware addresses are lowered before they serve as keys, so their
 * spelling does not split a device in two.
 */
#include "internal/homecards/devices.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace zevra::homecards {

namespace {

constexpr const char* kDot = " · ";

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string shownIP(const std::vector<Address>& addrs) {
  const Address* link_local = nullptr;
  for (const Address& a : addrs) {
    if (a.Family != "inet") continue;
    if (a.Addr.rfind("169.254.", 0) != 0) return a.Addr;
    if (link_local == nullptr) link_local = &a;
  }
  if (link_local != nullptr) return link_local->Addr;
  return addrs.empty() ? "" : addrs[0].Addr;
}

cards::Col rateCol(const std::optional<double>& rate, const char* cls) {
  // No rate yet shows a dash and a rate of zero shows a number; both are marked idle.
  if (!rate.has_value()) return cards::Col{"–", cls, true};
  return cards::Col{cards::Rate(*rate), cls, *rate == 0};
}

}  // namespace

std::pair<std::string, std::string> DeviceLabel(const std::optional<Device>& d) {
  if (!d.has_value()) return {"", ""};
  std::vector<std::string> parts;
  std::vector<std::string> why;
  if (!d->Kind.empty()) parts.push_back(d->Kind);
  std::string first = lower(d->Maker.substr(0, d->Maker.find(' ')));
  // The maker is dropped when the kind already has its first word: "acme printer" by "Acme Inc"
  // stays "acme printer". An empty maker must be ruled out, as an empty word is found in any text.
  bool names_maker = !d->Kind.empty() && !d->Maker.empty() && lower(d->Kind).find(first) != std::string::npos;
  if (!d->Maker.empty() && !names_maker) {
    parts.push_back(d->Maker);
  } else if (d->PrivateMAC) {
    parts.push_back("private address");
  }
  if (!d->Kind.empty()) why.push_back("Guessed from " + d->KindBasis + ".");
  if (!d->Maker.empty()) why.push_back("Maker from its hardware address.");
  if (d->PrivateMAC) why.push_back("It uses a random hardware address, which names no maker.");
  return {join(parts, kDot), join(why, " ")};
}

// Clients without a hardware address or without both counters get no row. The lock covers the
// whole call, because prev_ is read in the loop and replaced at the end.
std::vector<BusyRow> Busy::Rows(const std::vector<Client>& clients, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, seen> next;
  std::vector<BusyRow> rows;
  for (const Client& c : clients) {
    std::string mac = lower(c.MAC);
    if (mac.empty() || !c.BytesIn.has_value() || !c.BytesOut.has_value()) continue;
    const double in = *c.BytesIn;
    const double out = *c.BytesOut;
    // Goes into next and not prev_, so the rate below still sees the older sample.
    next[mac] = seen{in, out, now};
    BusyRow row;
    auto was = prev_.find(mac);
    // A rate needs an earlier sample, time passed (or it would divide by zero) and counters that
    // did not fall, as they do after a reset. 1000 bytes at 10 and 5000 at 12 give 4000 / 2 =
    // 2000.
    if (was != prev_.end() && now > was->second.at && in >= was->second.in && out >= was->second.out) {
      row.Down = (in - was->second.in) / (now - was->second.at);
      row.Up = (out - was->second.out) / (now - was->second.at);
    }
    row.Name = c.Name;
    std::tie(row.Kind, row.KindWhy) = DeviceLabel(c.Device);
    row.Total = in + out;
    row.IP = shownIP(c.Addresses);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const BusyRow& a, const BusyRow& b) {
    // A missing rate sorts as 0, so on the first call the totals alone decide; full ties keep the
    // clients' order.
    double ra = a.Down.value_or(0) + a.Up.value_or(0);
    double rb = b.Down.value_or(0) + b.Up.value_or(0);
    if (ra != rb) return ra > rb;
    return a.Total > b.Total;
  });
  // Replaces the old samples entirely: a device absent from this call starts without a rate when
  // it returns.
  prev_ = std::move(next);
  return rows;
}

cards::Card Busiest(const std::vector<Client>& clients, const std::vector<BusyRow>& rows) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  c.List->Columns = {"Device", "Down", "Up", "Total"};
  if (rows.empty()) {
    c.List->Empty = clients.empty() ? "no devices seen yet" : "per-device accounting is not running";
    return c;
  }
  // Takes the first five as they come, so rows must already be sorted.
  for (size_t i = 0; i < rows.size() && i < 5; ++i) {
    const BusyRow& b = rows[i];
    cards::Row r;
    r.Name = !b.Name.empty() ? b.Name : !b.Kind.empty() ? b.Kind : !b.IP.empty() ? b.IP : "unknown";
    r.Cols = {rateCol(b.Down, "down"), rateCol(b.Up, "up"), cards::Col{cards::Bytes(b.Total), "total", false}};
    // The hint explains a guess, so it is given only where the kind stands in for the name.
    if (b.Name.empty() && !b.Kind.empty()) r.Hint = b.KindWhy;
    if (!b.IP.empty() && b.IP != r.Name) r.Detail = b.IP;
    c.List->Rows.push_back(std::move(r));
  }
  return c;
}

// With a and b online and sightings of a, c (3 days ago) and d (30 days ago), 4 are known, the
// ring is at 50 percent and the week counts a, c and b: 3. week and joined count sightings, not
// distinct addresses, so they rely on one sighting per device.
cards::Card Clients(const std::vector<Client>& present, const std::vector<Seen>& sightings, base::time::Time now) {
  std::set<std::string> online;
  for (const Client& c : present) {
    std::string mac = lower(c.MAC);
    if (!mac.empty()) online.insert(mac);
  }
  std::set<std::string> known = online;
  std::set<std::string> sighted;
  for (const Seen& s : sightings) {
    known.insert(lower(s.MAC));
    sighted.insert(lower(s.MAC));
  }
  const base::time::Time week_ago = now.Add(-7 * 24 * base::time::kHour);
  const base::time::Time hour_ago = now.Add(-base::time::kHour);
  int64_t week = 0;
  int64_t joined = 0;
  for (const Seen& s : sightings) {
    if (online.count(lower(s.MAC)) > 0 || !s.LastSeen.Before(week_ago)) ++week;
    // A zero FirstSeen means no known time and does not count as joined.
    if (!s.FirstSeen.IsZero() && !s.FirstSeen.Before(hour_ago)) ++joined;
  }
  for (const std::string& mac : online) {
    // Online devices without a sighting were missed by the loop above; the others must not be
    // counted twice.
    if (sighted.count(mac) == 0) ++week;
  }
  const int64_t n_online = static_cast<int64_t>(online.size());
  const int64_t n_known = static_cast<int64_t>(known.size());
  cards::Card c;
  c.Type = "gauge";
  c.Level = "good";
  c.Note = cards::Count(n_known) + " known";
  cards::Ring ring;
  ring.Pct = n_known == 0 ? 0 : static_cast<double>(n_online) / static_cast<double>(n_known) * 100;
  ring.Center = cards::Count(n_online);
  ring.Label = "online";
  ring.Keys = {{"on", "Online", cards::Count(n_online)},
               {"off", "Offline", cards::Count(std::max<int64_t>(0, n_known - n_online))},
               {"none", "Seen in the last 7 days", cards::Count(week)}};
  c.Gauge = cards::Gauge{};
  c.Gauge->Ring = ring;
  c.Gauge->Figures = {{"Joined in the last hour", cards::Count(joined)}, {"Known devices", cards::Count(n_known)}};
  return c;
}

// Reuses the last card if its type matches, so old figures stay visible; otherwise it builds a
// bare one. The bool is false for a type it has no bare card for.
std::pair<cards::Card, bool> NotReporting(const std::string& type, const std::string& message,
                                          const std::optional<cards::Card>& last, int fails) {
  cards::Card c;
  if (last.has_value() && last->Type == type) {
    c = *last;
  } else {
    c.Type = type;
    c.Level = "good";
    if (type == "list") {
      c.List = cards::List{};
      c.List->Empty = "not reporting";
    } else if (type == "gauge") {
      c.Gauge = cards::Gauge{};
    } else if (type == "number") {
      c.Number = cards::Number{};
      c.Number->Caption = "not reporting";
    } else if (type == "status") {
      c.Status = cards::Status{};
      c.Status->Text = "not reporting";
    } else {
      return {cards::Card{}, false};
    }
  }
  // A single failure only changes the note; from the second on the card turns bad and carries the
  // message.
  if (fails > 1) {
    c.Level = "bad";
    c.Msg = message;
  }
  c.Note = "not reporting";
  return {c, true};
}

}  // namespace zevra::homecards
