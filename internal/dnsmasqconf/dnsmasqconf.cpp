/*
 * Turns a household's DHCP and DNS settings into the text of a dnsmasq configuration, and judges
 * those settings first. SettingsProblems covers the values that make Render refuse to write
 * anything, while EntryFindings covers the entries of three lists, which Render passes over or
 * merges one by one. Validate, PassedOver and ValidateChange draw on the same functions, so what
 * is reported and what is left out stay in step. Findings name entries by index, so the lists must
 * keep their order between check and rendering.
 */
#include "internal/dnsmasqconf/dnsmasqconf.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/conftext/conftext.h"

namespace zevra::dnsmasqconf {
namespace {

using base::format::Format;
using conftext::AsciiLower;

// Every value that reaches the file passes one of these (anchored at both
// ends, "$" being the end of the text) or parses as an address, so no value
// can carry a line feed or a second directive into the file.
const RE2& ifaceRE() {
  // One character and up to fourteen more make fifteen at most. The first must be a letter or
  // digit, so a name cannot start with a dash or a dot.
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._@-]{0,14}$");
  return re;
}
const RE2& macRE() {
  // Six pairs of hex digits in either case, with colons only. Callers lower the case themselves
  // before comparing or writing an address.
  static const RE2 re("^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}$");
  return re;
}
const RE2& scriptRE() {
  // Used for the directory, the blocklist file and the log as well as the script. A slash alone
  // does not match, and neither do spaces or commas, which would end or split a value in the file.
  static const RE2 re("^/[A-Za-z0-9._/-]{1,200}$");
  return re;
}
const RE2& scriptUserRE() {
  static const RE2 re("^[a-z_][a-z0-9_-]{0,31}$");
  return re;
}
const RE2& nameRE() {
  // One character, up to 61 in the middle and one at the end give a DNS label's limit of 63. A
  // hyphen can stand only in the middle, and an underscore nowhere.
  static const RE2 re("^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$");
  return re;
}

const std::vector<std::string>& DefaultUpstreams() {
  static const std::vector<std::string> list = {"1.1.1.1", "9.9.9.9"};
  return list;
}

std::optional<base::net::IP> IP(const std::string& s) { return base::net::IP::Parse(s); }

// Orders two addresses: by their four bytes when both are IPv4, else by
// their sixteen-byte forms.
int compareIP(const base::net::IP& a, const base::net::IP& b) {
  if (a.Has4() && b.Has4()) {
    auto x = a.As4(), y = b.As4();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  auto x = a.As16(), y = b.As16();
  return x < y ? -1 : x > y ? 1 : 0;
}

std::string WithoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// The top-level domains in public use that a device could be named after:
// the original generic ones, the newer ones seen most, and every country
// code. A local name of one of these would answer for a name of the
// internet rather than for a device of the house.
bool PublicTopLevel(const std::string& label) {
  // Built once, on the first call, and only read afterwards. The entries are in lower case, which
  // is why the look-up lowers the label first.
  static const std::set<std::string, std::less<>> kTLDs = [] {
    std::set<std::string, std::less<>> out;
    const char* const generic =
        "com net org edu gov mil int arpa info biz name pro mobi aero asia cat coop jobs museum tel travel post xxx "
        "app dev page blog cloud shop store online site website xyz top club tech live news art fun space icu vip win "
        "link click email agency design media network digital services support systems zone world today life love "
        "one global google amazon apple microsoft youtube gmail android chrome mail local localhost onion";
    const char* const country =
        "ac ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bm bn bo br bs bt bw by "
        "bz ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg er es et eu fi "
        "fj fk fm fo fr ga gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in "
        "io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md "
        "me mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe "
        "pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sk sl sm sn so sr ss st "
        "su sv sx sy sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug uk us uy uz va vc ve vg vi vn vu "
        "wf ws ye yt za zm zw";
    for (const char* list : {generic, country}) {
      for (const std::string& tld : conftext::Split(list, ' ')) out.insert(tld);
    }
    return out;
  }();
  return kTLDs.count(AsciiLower(label)) > 0;
}

// Judges the labels only. A limit on the whole length, where one applies, is tested by the caller,
// as for the home domain and RebindOK with 200.
bool LabelsValid(const std::string& name) {
  for (const auto& label : conftext::Split(name, '.')) {
    if (!ValidName(label)) return false;
  }
  return true;
}

}  // namespace

bool ValidName(std::string_view s) { return RE2::FullMatch(s, nameRE()); }

Config Default(const std::string& iface, const std::string& lan_addr) {
  Config c;
  c.Version = 1;
  c.Interface = iface;
  c.LeaseHours = 12;
  c.Upstreams = DefaultUpstreams();
  c.CacheSize = 1000;
  c.LogFacility = "/var/log/dnsmasq.log";
  c.BlocklistDir = "/var/db/zevra/blocklists";
  c.BlocklistFile = "/etc/dnsmasq.d/.zevra-blocked.servers";
  // An address that is not IPv4 leaves the router, the DNS server and the range unset, for the
  // caller to fill in before Render.
  if (auto ip = IP(lan_addr); ip && ip->Has4()) {
    auto b = ip->As4();
    std::string net = Format("%d.%d.%d.", b[0], b[1], b[2]);
    c.Router = lan_addr;
    c.DNSServer = lan_addr;
    c.DHCPFrom = net + "100";
    c.DHCPTo = net + "200";
  }
  return c;
}

std::string Config::HomeDomain() const {
  // Absent and empty differ: an absent Domain means home.arpa, while one present but empty means
  // no home domain, and Render then leaves out the lines that need one. " Home.Example. " becomes
  // "home.example".
  if (!Domain) return "home.arpa";
  return AsciiLower(WithoutTrailingDot(conftext::TrimSpace(*Domain)));
}

// Absent counts as yes, so only an explicit false opens the resolver to networks that are not
// directly attached.
bool Config::AnswersLocallyOnly() const { return !LocalOnly || *LocalOnly; }

// Absent gives 60 seconds. A stored 0 is returned as 0, and Render then writes no min-cache-ttl
// line.
int Config::MinCacheTTLSeconds() const { return MinCacheTTL ? *MinCacheTTL : 60; }

std::vector<std::string> Config::Fallback() const { return Upstreams.empty() ? DefaultUpstreams() : Upstreams; }

namespace {

// One finding about an entry of the model's lists. A finding that is not
// `merged` has the rendering pass the entry over.
struct Finding {
  enum Kind { kLocalName, kLease, kRebind } kind;
  size_t index;
  // The earlier entry it clashes with, when the finding is a clash.
  std::optional<size_t> other;
  // Rendered after all, on one line with `other` and under its name.
  bool merged = false;
  // Empty for a merge of entries of one name, which is no problem.
  Problem problem;
};

// A hardware address no single device has: all ones (the broadcast), all
// zeros, or one with the group bit set (multicast).
bool SharedMAC(const std::string& mac) {
  const std::string lower = AsciiLower(mac);
  if (lower == "ff:ff:ff:ff:ff:ff" || lower == "00:00:00:00:00:00") return true;
  // Needs an address that already matched macRE, since the first two characters are read as hex.
  // The lowest bit of the first byte marks a group: 01 has it set and is refused, 02 does not and
  // passes.
  const int first = std::stoi(lower.substr(0, 2), nullptr, 16);
  return (first & 1) != 0;
}

// The named devices' lines: each device's hardware address tags it, each
// name they hold tags whoever asks for it, and a device asking for a held
// name without being named itself has its name ignored. Entries that are
// not a device's own address or one DNS label are left out.
template <typename Line>
void renderNamed(const std::vector<NamedDevice>& named, Line& line) {
  // Sets drop duplicates and sort, so the lines do not depend on the order of the devices.
  std::set<std::string> macs, names;
  for (const NamedDevice& n : named) {
    if (!RE2::FullMatch(n.MAC, macRE()) || SharedMAC(n.MAC)) continue;
    // Taken before the name is looked at: a device whose name is no valid label still counts as
    // named and gets the tag.
    macs.insert(AsciiLower(n.MAC));
    if (ValidName(n.Name)) names.insert(AsciiLower(n.Name));
  }
  // A name is added only after an address, so names without addresses cannot occur. Addresses
  // without names leave nothing to hold, and the whole section is dropped.
  if (macs.empty() || names.empty()) return;
  line("# Names the household's named devices hold: a device it has not named");
  line("# does not take one by asking for it.");
  for (const std::string& m : macs) line(Format("dhcp-mac=set:zevra_named,%s", m));
  for (const std::string& n : names) line(Format("dhcp-name-match=set:zevra_held,%s", n));
  // Both conditions must hold: the name asked for is held, and the asking device is not a named
  // one. A named device carries both tags, so its name is kept.
  line("dhcp-ignore-names=tag:zevra_held,tag:!zevra_named");
  line("");
}

// The problems of the settings as a whole, which no rendering passes over.
std::vector<Problem> SettingsProblems(const Config& c) {
  std::vector<Problem> out;
  auto add = [&](std::string field, std::string reason) { out.push_back({std::move(field), std::move(reason)}); };
  // An empty path passes, because empty means the setting is off and Render leaves its line out.
  auto badPath = [](const std::string& p) { return !p.empty() && !RE2::FullMatch(p, scriptRE()); };

  if (!RE2::FullMatch(c.Interface, ifaceRE())) add("interface", "must be an interface name");
  if (badPath(c.DeviceScript)) add("device_script", "must be an absolute path");
  if (badPath(c.BlocklistDir)) add("blocklist_dir", "must be an absolute path");
  if (badPath(c.BlocklistFile)) add("blocklist_file", "must be an absolute path");
  // Encrypted mode writes the proxy as the only server in the main file, so the plain servers have
  // no place to go without the blocklist file.
  if (c.Encrypted && c.BlocklistFile.empty()) {
    add("encrypted", "needs the blocked names' file, where the plain servers go while it does not answer");
  }
  if (badPath(c.LogFacility)) add("log_facility", "must be an absolute path");
  if (!c.DeviceScriptUser.empty() && !RE2::FullMatch(c.DeviceScriptUser, scriptUserRE())) {
    add("device_script_user", "must be an account name");
  }
  for (size_t i = 0; i < c.SelfNames.size(); ++i) {
    if (!ValidName(c.SelfNames[i])) add(Format("self_names[%d]", i), "must be a single DNS label");
  }
  auto from = IP(c.DHCPFrom), to = IP(c.DHCPTo);
  if (!from) add("dhcp_from", "must be an IP address");
  if (!to) add("dhcp_to", "must be an IP address");
  // Compared only when both ends parsed, so one bad address gives one problem and not a second
  // about the order. Equal ends are allowed: a range of one address.
  if (from && to && compareIP(*from, *to) > 0) add("dhcp_to", "the end of the range is before the start");
  if (c.LeaseHours < 1) add("lease_hours", "must be at least an hour");
  if (!c.Router.empty() && !IP(c.Router)) add("router", "must be an IP address");
  if (!c.DNSServer.empty() && !IP(c.DNSServer)) add("dns_server", "must be an IP address");
  for (size_t i = 0; i < c.Upstreams.size(); ++i) {
    const std::string& u = c.Upstreams[i];
    std::string host = u;
    if (size_t hash = u.rfind('#'); hash != std::string::npos) {
      if (!base::net::ParsePort(std::string_view(u).substr(hash + 1))) {
        add(Format("upstreams[%d]", i), "the port after # is not a port");
      }
      host = u.substr(0, hash);
    }
    if (!IP(host)) add(Format("upstreams[%d]", i), "must be an IP address, optionally with #port");
  }
  if (c.CacheSize < 0) add("cache_size", "cannot be negative");
  // An empty domain passes, as it means none. The value is tested after trimming and lowering, in
  // the form Render will write.
  if (std::string d = c.HomeDomain(); !d.empty() && (d.size() > 200 || !LabelsValid(d))) {
    add("domain", "must be a domain name, like home.arpa, or empty for none");
  }
  if (c.MinCacheTTL && (*c.MinCacheTTL < 0 || *c.MinCacheTTL > 3600)) {
    add("min_cache_ttl", Format("must be 0 (off) to %d seconds", 3600));
  }
  return out;
}

// The findings about each entry, local names first, then reservations,
// then the domains allowed to answer inside, each list in its order.
std::vector<Finding> EntryFindings(const Config& c) {
  std::vector<Finding> out;
  const std::string d = c.HomeDomain();
  // With a self name "router" and the domain home.arpa, both "router" and "router.home.arpa" are
  // taken. The argument must already be in lower case.
  auto OwnName = [&](const std::string& lower) {
    for (const std::string& self : c.SelfNames) {
      const std::string s = AsciiLower(self);
      if (lower == s || (!d.empty() && lower == s + "." + d)) return true;
    }
    return false;
  };
  // A name no entry may give a device: the machine's own, or the one every
  // device keeps for itself.
  auto ReservedName = [&](const std::string& lower) -> std::string {
    if (OwnName(lower)) return "is this machine's own name, which always answers with its LAN address";
    if (lower == "localhost" || (!d.empty() && lower == "localhost." + d)) {
      return "is the name every device keeps for itself; give the device a name of its own";
    }
    return "";
  };

  // Holds one key per entry, refused ones included, so that a position in it is also an index into
  // LocalNames. Skipping bad entries here would make `other` point at the wrong one.
  std::vector<std::string> seen_names;
  for (size_t i = 0; i < c.LocalNames.size(); ++i) {
    const LocalName& ln = c.LocalNames[i];
    const std::string field = Format("local_names[%d]", i);
    auto add = [&](std::string f, std::string reason, std::optional<size_t> other = std::nullopt) {
      out.push_back({Finding::kLocalName, i, other, false, {std::move(f), std::move(reason)}});
    };
    std::string n = WithoutTrailingDot(ln.Name);
    if (n.empty()) {
      add(field + ".name", "must be a name");
    } else if (!LabelsValid(n)) {
      add(field + ".name", "each part must be a hostname label");
    }
    std::string key = AsciiLower(n);
    // A name that is empty or malformed has its own finding already and is not also tested against
    // the reserved ones.
    if (!n.empty() && LabelsValid(n)) {
      if (std::string why = ReservedName(key); !why.empty()) add(field + ".name", why);
    }
    if (!IP(ln.Address)) add(field + ".address", "must be an IP address");
    // The search stops at the first match, so the third of three equal names clashes with the
    // first. "NAS." and "nas" share one key, as the dot and the capitals are gone.
    if (auto it = std::find(seen_names.begin(), seen_names.end(), key); it != seen_names.end()) {
      add(field + ".name", "this name already has an address", size_t(it - seen_names.begin()));
    }
    seen_names.push_back(std::move(key));
  }

  // The LAN's network, when the caller told it; the machine's own
  // addresses are the router's and the DNS server's besides.
  std::optional<base::net::Prefix> lan = c.LANNetwork.empty() ? std::nullopt : base::net::Prefix::Parse(c.LANNetwork);
  std::vector<base::net::IP> own;
  for (const std::string& a : {c.Router, c.DNSServer}) {
    if (auto ip = IP(a)) own.push_back(ip->Unmap());
  }
  if (lan) own.push_back(lan->addr().Unmap());
  auto UnusableLeaseAddress = [&](const base::net::IP& given, const std::optional<base::net::Prefix>& net) {
    const base::net::IP ip = given.Unmap();
    // Must come before the arithmetic further down, which takes the address apart as four bytes.
    if (!ip.Is4()) return std::string("must be an IPv4 address: devices are given IPv6 addresses another way");
    if (ip.IsUnspecified()) return std::string("is not an address a device can have");
    if (std::find(own.begin(), own.end(), ip) != own.end()) return std::string("is this machine's own address");
    if (!net) return std::string();
    const base::net::Prefix n = net->Unmap().Masked();
    if (!n.Contains(ip)) return Format("is outside the LAN's network, %s", n.String());
    if (n.bits() <= 30) {
      std::array<uint8_t, 4> b = ip.As4(), first = n.addr().As4();
      uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      uint32_t base = (uint32_t(first[0]) << 24) | (uint32_t(first[1]) << 16) | (uint32_t(first[2]) << 8) | first[3];
      if (v == base) return Format("is the address of the LAN's network, %s", n.String());
      if (v == (base | (0xffffffffu >> n.bits()))) return std::string("is the LAN's broadcast address");
    }
    return std::string();
  };
  // Each address pinned so far, with the first entry that pins it.
  std::vector<std::pair<base::net::IP, size_t>> seen_addrs;
  // Like seen_names, one key per entry whatever its state, so positions stay equal to indexes.
  std::vector<std::string> seen_macs;
  for (size_t i = 0; i < c.StaticLeases.size(); ++i) {
    const StaticLease& sl = c.StaticLeases[i];
    const std::string field = Format("static_leases[%d]", i);
    auto add = [&](std::string f, std::string reason, std::optional<size_t> other = std::nullopt,
                   bool merged = false) {
      out.push_back({Finding::kLease, i, other, merged, {std::move(f), std::move(reason)}});
    };
    // Any finding added after this point means the entry is refused, and it then takes no part in
    // sharing an address.
    const size_t before = out.size();
    if (!RE2::FullMatch(sl.MAC, macRE())) {
      add(field + ".mac", "must be a hardware address");
    } else if (SharedMAC(sl.MAC)) {
      add(field + ".mac", "is not one device's own hardware address (it is all ones, all zeros or multicast)");
    }
    std::optional<base::net::IP> ip = IP(sl.Address);
    if (!ip) {
      add(field + ".address", "must be an IP address");
    } else if (std::string why = UnusableLeaseAddress(*ip, lan); !why.empty()) {
      add(field + ".address", why);
      ip.reset();
    }
    if (!sl.Name.empty() && !ValidName(sl.Name)) {
      add(field + ".name", "must be a hostname label");
    } else if (std::string why = ReservedName(AsciiLower(sl.Name)); !sl.Name.empty() && !why.empty()) {
      add(field + ".name", why);
    }
    std::string key = AsciiLower(sl.MAC);
    // Not a merge: a repeated hardware address has the later entry passed over, even with the same
    // address and name.
    if (auto it = std::find(seen_macs.begin(), seen_macs.end(), key); it != seen_macs.end()) {
      add(field + ".mac", "this hardware address already has a static lease", size_t(it - seen_macs.begin()));
    }
    seen_macs.push_back(std::move(key));
    // One address for several entries: a laptop's wired and Wi-Fi cards,
    // served as one device on one line, under the first entry's name.
    if (!ip || out.size() != before) continue;
    auto first = std::find_if(seen_addrs.begin(), seen_addrs.end(),
                              [&](const auto& seen) { return seen.first == ip->Unmap(); });
    if (first == seen_addrs.end()) {
      seen_addrs.emplace_back(ip->Unmap(), i);
    } else if (conftext::EqualFoldAscii(c.StaticLeases[first->second].Name, sl.Name)) {
      // The names agree, so there is nothing to tell the user. The empty Problem keeps the finding
      // out of the reports, while Render still learns of the merge.
      out.push_back({Finding::kLease, i, first->second, true, {}});
    } else {
      const std::string& name = c.StaticLeases[first->second].Name;
      // Reported and served nonetheless: the last argument marks it merged, so this card joins the
      // first entry's line and its own name is not used.
      add(field + ".address",
          Format("is pinned to static_leases[%d] already, under %s; one address is one device, served under the "
                 "first entry's name",
                 first->second, name.empty() ? std::string("no name") : "the name " + name),
          first->second, true);
    }
  }

  for (size_t i = 0; i < c.RebindOK.size(); ++i) {
    const std::string n = WithoutTrailingDot(conftext::TrimSpace(c.RebindOK[i]));
    if (n.empty() || n.size() > 200 || !LabelsValid(n)) {
      out.push_back({Finding::kRebind, i, std::nullopt, false,
                     {Format("rebind_ok[%d]", i), "must be a domain name, like nas.example.org"}});
    }
  }
  return out;
}

std::vector<Problem> ProblemsOf(const std::vector<Finding>& findings) {
  std::vector<Problem> out;
  for (const Finding& f : findings) {
    // An empty field marks a silent merge; see Finding.
    if (!f.problem.Field.empty()) out.push_back(f.problem);
  }
  return out;
}

}  // namespace

std::vector<Problem> Config::Validate() const {
  std::vector<Problem> out = SettingsProblems(*this);
  for (Problem& p : ProblemsOf(EntryFindings(*this))) out.push_back(std::move(p));
  return out;
}

// Includes entries merged under another entry's name: they are served, but their own name is not.
std::vector<Problem> Config::PassedOver() const { return ProblemsOf(EntryFindings(*this)); }

std::vector<Problem> Config::ValidateChange(const Config& stored) const {
  // Compares whole entries by value and not by position, so moving an old entry does not make it
  // new, while changing one of its compared fields does.
  auto kept = [&](Finding::Kind kind, size_t i) {
    auto holds = [](const auto& list, const auto& entry) {
      return std::find(list.begin(), list.end(), entry) != list.end();
    };
    switch (kind) {
      case Finding::kLocalName:
        return holds(stored.LocalNames, LocalNames[i]);
      case Finding::kLease:
        return holds(stored.StaticLeases, StaticLeases[i]);
      case Finding::kRebind:
        return holds(stored.RebindOK, RebindOK[i]);
    }
    return false;
  };
  // Problems of the settings as a whole are reported even when the stored configuration has them
  // too, since Render would refuse the file.
  std::vector<Problem> out = SettingsProblems(*this);
  for (const Finding& f : EntryFindings(*this)) {
    // An old problem does not block an unrelated change. A clash is forgiven only when both
    // entries were stored: a new lease for a hardware address already held is reported, though the
    // earlier entry is old.
    if (f.problem.Field.empty() || (kept(f.kind, f.index) && (!f.other || kept(f.kind, *f.other)))) continue;
    out.push_back(f.problem);
  }
  return out;
}

base::errors::Result<std::string> Config::Render(const base::time::Time& now) const {
  // Only these stop the rendering. A bad list entry costs its own line and not the household's
  // whole DNS.
  if (auto problems = SettingsProblems(*this); !problems.empty()) {
    return conftext::InvalidConfiguration("dnsmasq", problems);
  }
  // The entries a check refuses are passed over; those pinning one address
  // are served together.
  std::vector<bool> skip_name(LocalNames.size()), skip_lease(StaticLeases.size()), skip_rebind(RebindOK.size());
  std::vector<std::optional<size_t>> merged_into(StaticLeases.size());
  for (const Finding& f : EntryFindings(*this)) {
    if (f.kind == Finding::kLocalName) skip_name[f.index] = true;
    if (f.kind == Finding::kRebind) skip_rebind[f.index] = true;
    // A merged finding is the only one its entry has, because EntryFindings shares an address only
    // for entries without others. An entry is therefore never both skipped and merged.
    if (f.kind == Finding::kLease && f.merged) merged_into[f.index] = f.other;
    if (f.kind == Finding::kLease && !f.merged) skip_lease[f.index] = true;
  }
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  const std::string d = HomeDomain();

  // The time makes two renderings of the same settings differ in this line, which matters to
  // whoever compares the texts for a change.
  line(Format("# generated by the zevra, version %d, %s", 1, now.UTC().FormatRFC3339()));
  line("#");
  line("# Written by the zevra. Edits here are replaced the next time it");
  line("# writes this file -- change the settings in the zevra instead.");
  line("");
  line(Format("interface=%s", Interface));
  line("bind-dynamic");
  line("");

  line("# DHCP for the network behind this appliance.");
  line(Format("dhcp-range=%s,%s,%dh", DHCPFrom, DHCPTo, LeaseHours));
  if (!Router.empty()) line(Format("dhcp-option=option:router,%s", Router));
  if (!DNSServer.empty()) line(Format("dhcp-option=option:dns-server,%s", DNSServer));
  line("# Names no device may take for itself: other devices look for their web");
  line("# proxy settings (wpad) and their IPv6 tunnel (isatap) under them, and");
  line("# each keeps localhost for itself.");
  line("dhcp-name-match=set:zevra_reserved_name,wpad");
  line("dhcp-name-match=set:zevra_reserved_name,isatap");
  line("dhcp-name-match=set:zevra_reserved_name,localhost");
  line("dhcp-ignore-names=tag:zevra_reserved_name");
  line("");
  renderNamed(Named, line);

  if (!d.empty()) {
    line("# The home's own domain: every device searches it, and it stays here.");
    line(Format("domain=%s", d));
    line(Format("dhcp-option=option:domain-search,%s", d));
    // Names under the domain are answered from local data alone; an unknown one gets a negative
    // answer and is not forwarded.
    line(Format("local=/%s/", d));
    line("");
  }

  // One line per address: the first entry's name and address, and the
  // hardware addresses of every entry pinning it, in the list's order.
  struct pinned {
    std::vector<std::string> macs;
    std::string address, name;
  };
  std::vector<pinned> pins;
  // Maps an index in StaticLeases to one in pins, as skipped and merged entries leave the two out
  // of step. The slot of such an entry stays 0 and is not read.
  std::vector<size_t> pin_of(StaticLeases.size());
  for (size_t i = 0; i < StaticLeases.size(); ++i) {
    if (skip_lease[i]) continue;
    const StaticLease& l = StaticLeases[i];
    if (merged_into[i]) {
      // The target comes earlier in the list and was not skipped, so its pin exists by now. With
      // entry 1 refused and entry 2 sharing entry 0's address, entry 2's hardware address is added
      // to pins[0].
      pins[pin_of[*merged_into[i]]].macs.push_back(AsciiLower(l.MAC));
      continue;
    }
    pin_of[i] = pins.size();
    pins.push_back({{AsciiLower(l.MAC)}, l.Address, l.Name});
  }
  if (!pins.empty()) {
    line("# Devices pinned to an address.");
    // Sorting has to wait until the merging is done, since it makes the indexes in pin_of stale.
    // It keeps the file the same when the list is reordered, except within a merged line, whose
    // first entry gives the name.
    std::stable_sort(pins.begin(), pins.end(), [](const pinned& a, const pinned& b) { return a.macs < b.macs; });
    for (const pinned& p : pins) {
      const std::string macs = conftext::Join(p.macs, ",");
      if (!p.name.empty()) {
        line(Format("dhcp-host=%s,%s,%s", macs, p.address, p.name));
      } else {
        line(Format("dhcp-host=%s,%s", macs, p.address));
      }
    }
    line("");
  }

  line("# Where this resolver asks.");
  // Takes precedence over Upstreams, which are then not written here at all.
  if (Encrypted) {
    line("# Encrypted DNS: dnscrypt-proxy, over HTTPS to Cloudflare and Quad9.");
    line("# While it does not answer, the zevra adds the plain servers to the");
    line("# blocked names' file and takes them away again when it does.");
    line("no-resolv");
    line(Format("server=%s", kEncryptedProxy));
  } else if (!Upstreams.empty()) {
    line("no-resolv");
    for (const auto& u : Upstreams) line(Format("server=%s", u));
  } else {
    line("# None configured, so dnsmasq uses /etc/resolv.conf -- whatever");
    line("# the uplink supplied.");
  }
  line("");

  // The domains whose answers from outside may point inside the house: the
  // home's own, the local names that keep the names below them here (the
  // others sit under a domain of the internet, whose names are the
  // internet's), and those the household allows.
  std::vector<std::string> inside;
  // Drops empty names and repeats, so calling it with no home domain is harmless, and a domain
  // named in two lists appears once.
  auto allow = [&](const std::string& domain) {
    const std::string lower = AsciiLower(domain);
    if (!lower.empty() && std::find(inside.begin(), inside.end(), lower) == inside.end()) inside.push_back(lower);
  };
  allow(d);
  for (size_t i = 0; i < LocalNames.size(); ++i) {
    if (skip_name[i]) continue;
    const std::string n = WithoutTrailingDot(LocalNames[i].Name);
    const size_t dot = n.rfind('.');
    // A name without a dot is its own last label. "nas" and "nas.lan" are allowed, while
    // "files.example.com" ends in com and is not, or answers for names below it could point inside
    // the house.
    if (!PublicTopLevel(dot == std::string::npos ? n : n.substr(dot + 1))) allow(n);
  }
  for (size_t i = 0; i < RebindOK.size(); ++i) {
    if (!skip_rebind[i]) allow(WithoutTrailingDot(conftext::TrimSpace(RebindOK[i])));
  }
  line("# An answer from outside that points inside the house (a private or a");
  line("# loopback address) is dropped, but for the house's own domains: the");
  line("# way a web page reaches the router, the printer and the NAS.");
  line("stop-dns-rebind");
  if (!inside.empty()) line("rebind-domain-ok=/" + conftext::Join(inside, "/") + "/");
  line("# Names without a dot, and look-ups of the house's own addresses, are");
  line("# answered here or not at all: they never leave the house.");
  line("domain-needed");
  line("bogus-priv");
  line("");

  // Copied before sorting, because skip_name goes by the positions in LocalNames.
  std::vector<LocalName> names;
  for (size_t i = 0; i < LocalNames.size(); ++i) {
    if (!skip_name[i]) names.push_back(LocalNames[i]);
  }
  if (!names.empty()) {
    line("# Names this resolver answers for itself: each name alone, never with");
    line("# its address for the names below it.");
    std::stable_sort(names.begin(), names.end(),
                     [](const LocalName& a, const LocalName& b) { return AsciiLower(a.Name) < AsciiLower(b.Name); });
    for (const auto& ln : names) {
      std::string n = WithoutTrailingDot(ln.Name);
      // A bare name is given twice, alone and under the home's domain:
      // host-record=nas,nas.home.arpa,192.168.1.5. A name with a dot is taken as complete.
      if (!d.empty() && n.find('.') == std::string::npos) {
        line(Format("host-record=%s,%s.%s,%s", n, n, d, ln.Address));
      } else {
        line(Format("host-record=%s,%s", n, ln.Address));
      }
      // Its other types of record, and the names below it, are answered
      // here with nothing, so the upstream never hears of the house's
      // names; but below a name of an internet domain the names are the
      // internet's, and are left to it.
      const size_t dot = n.rfind('.');
      if (!PublicTopLevel(dot == std::string::npos ? n : n.substr(dot + 1))) line(Format("local=/%s/", n));
    }
    line("");
  }

  if (AnswersLocallyOnly()) {
    line("# Answer only the networks this machine is directly attached to.");
    line("local-service");
    line("");
  }

  line("# Caching, which is most of why clients are pointed here.");
  if (CacheSize >= 1) {
    line(Format("cache-size=%d", CacheSize));
  } else {
    line("# cache-size unset, so dnsmasq's own default applies. Note that");
    line("# cache-size=0 would disable the cache, which is why zero here");
    line("# means \"default\" rather than being written out.");
  }
  if (FastRetry) {
    line("# An upstream answer not back within this many milliseconds is");
    line("# asked for again by dnsmasq itself, not left to the device.");
    line(Format("fast-dns-retry=%d", kFastRetryMillis));
  }
  if (CacheRR) {
    line("# HTTPS and SVCB lookups cached as well: asked beside nearly every");
    line("# address by Apple's systems and Chrome.");
    line("cache-rr=SVCB,HTTPS");
  }
  // The lifetime comes through the accessor, so an absent setting writes 60 here and an explicit 0
  // writes no line.
  if (int ttl = MinCacheTTLSeconds(); ttl > 0) {
    line("# Answers kept at least this long, whatever lifetime the site gave.");
    line(Format("min-cache-ttl=%d", ttl));
  }
  line("");

  if (!BlocklistFile.empty()) {
    line("# Blocked names, every enabled list, put together by the zevra and");
    line("# re-read when it signals (SIGHUP). See BlocklistFile.");
    line(Format("servers-file=%s", BlocklistFile));
    line("");
  }

  if (!SelfNames.empty()) {
    line("# This machine, by name, at whatever address the LAN interface has.");
    for (const auto& s : SelfNames) {
      // Bound to the interface and not to an address, so the name stays right when the LAN address
      // changes without the file being written again.
      line(Format("interface-name=%s,%s", s, Interface));
      if (!d.empty()) line(Format("interface-name=%s.%s,%s", s, d, Interface));
      line(Format("local=/%s/", s));
    }
    line("");
  }

  if (!DeviceScript.empty()) {
    line("# What each device says about itself when it asks for an");
    line("# address, for the zevra's device list. Renewals too, so a device");
    line("# that already had a lease is recognised without reconnecting.");
    line(Format("dhcp-script=%s", DeviceScript));
    // Written only along with a script, since the account has no meaning without one.
    if (!DeviceScriptUser.empty()) line(Format("dhcp-scriptuser=%s", DeviceScriptUser));
    line("script-on-renewal");
    line("");
  }

  if (!LogFacility.empty()) {
    line("# The zevra reads its statistics back out of this file, after");
    line("# sending SIGUSR1 -- see internal/dnsmasqstats.");
    line(Format("log-facility=%s", LogFacility));
  }

  if (LogQueries) {
    line("");
    line("# A line per lookup. This is the only way to count blocked");
    line("# queries -- dnsmasq's own statistics put them in the same");
    line("# bucket as cache hits -- and it is expensive: one to three");
    line("# lines per query, and a record of every name every device");
    line("# asked for.");
    line("log-queries");
  }
  return out;
}

}  // namespace zevra::dnsmasqconf

namespace zevra::dnsmasqconf {

using base::json::kOmitEmpty;

void NamedDevice::JsonFields(base::json::Fields& f) {
  f("mac", MAC);
  f("name", Name, kOmitEmpty);
}

void StaticLease::JsonFields(base::json::Fields& f) {
  f("mac", MAC);
  f("address", Address);
  f("name", Name, kOmitEmpty);
}

void LocalName::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("address", Address);
}

// LANNetwork, Named, FastRetry and CacheRR steer the checks and the rendering above but have no
// key here, so the caller has to set them on the Config itself.
void Config::JsonFields(base::json::Fields& f) {
  f("version", Version);
  f("interface", Interface);
  f("dhcp_from", DHCPFrom);
  f("dhcp_to", DHCPTo);
  f("lease_hours", LeaseHours);
  f("router", Router, kOmitEmpty);
  f("dns_server", DNSServer, kOmitEmpty);
  f("upstreams", Upstreams, kOmitEmpty);
  f("encrypted", Encrypted, kOmitEmpty);
  // Leaving out a zero loses nothing, as Render treats zero as dnsmasq's own default.
  f("cache_size", CacheSize, kOmitEmpty);
  // Optional values: absent is left out, a present zero is written.
  f("min_cache_ttl", MinCacheTTL, kOmitEmpty);
  f("static_leases", StaticLeases, kOmitEmpty);
  f("local_names", LocalNames, kOmitEmpty);
  f("local_only", LocalOnly, kOmitEmpty);
  f("blocklist_dir", BlocklistDir, kOmitEmpty);
  f("blocklist_file", BlocklistFile, kOmitEmpty);
  f("log_facility", LogFacility, kOmitEmpty);
  f("log_queries", LogQueries, kOmitEmpty);
  f("log_queries_today", LogQueriesToday, kOmitEmpty);
  f("device_script", DeviceScript, kOmitEmpty);
  f("device_script_user", DeviceScriptUser, kOmitEmpty);
  f("self_names", SelfNames, kOmitEmpty);
  // Optional for a reason: a present empty text means no home domain, while a missing key means
  // home.arpa.
  f("domain", Domain, kOmitEmpty);
  f("rebind_ok", RebindOK, kOmitEmpty);
}

}  // namespace zevra::dnsmasqconf
