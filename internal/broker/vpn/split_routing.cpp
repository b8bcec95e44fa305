// Split tunnelling's kernel side: the marking table, policy routing of the
// marked packets into the tunnel, loose reverse-path filtering while it is
// on, and the readers of the tunnel file it decides by.
//
// The policy rules and routes are IPv4 only, so only IPv4 devices and
// endpoints take part: an IPv6 device would be marked and never routed,
// and an IPv6 endpoint needs no route of its own to stay off the tunnel.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/net/ip.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/nftsplit/nftsplit.h"
#include "internal/durable/durable.h"

namespace zevra::broker::vpn {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::TrimSpace;

namespace {

// Commands here run under their caller's limit; at start and in the
// watcher, where there is none, this one still ends a hung tool.
constexpr Duration kSplitCmdLimit = 60 * base::time::kSecond;
// What the reverse-path switches held before split tunnelling loosened
// them, one "name value" line each ("all" or an interface), kept in the
// state folder until they are put back.
constexpr std::string_view kRPBeforeFile = "rp_filter.before";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The tunnel file's trimmed lines; none when it cannot be read.
std::vector<std::string> tunnelLines(const std::string& path) {
  // An empty path, an unreadable file and an empty file give the same empty list, so callers
  // cannot tell them apart.
  std::vector<std::string> out;
  if (path.empty()) return out;
  errors::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) return out;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) out.emplace_back(TrimSpace(line));
  return out;
}

// The value after the first "=" of lines whose lower-cased text starts
// with key.
std::vector<std::string> valuesOf(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (lower(line).rfind(key, 0) != 0) continue;
    size_t eq = line.find('=');
    // A line without "=" still adds an empty value. The callers drop it: it holds no list entry,
    // has no port to split off, and is not "off".
    out.emplace_back(eq == std::string::npos ? "" : TrimSpace(std::string_view(line).substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> allowedEntries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& v : valuesOf(lines, "allowedips")) {
    std::stringstream parts(v);
    for (std::string e; std::getline(parts, e, ',');) {
      std::string t(TrimSpace(e));
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

// IPv4 addresses of host as numeric text, or an empty list when the lookup fails. The datagram
// hint keeps an address from being listed once for each socket type.
std::vector<std::string> systemLookup(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST formats the address itself, so no reverse lookup is made.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// One ip run, output and errors together; the error carries the output.
combined ipRun(const Context& ctx, const std::string& ip, const Argv& args) {
  Argv argv = {ip};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCombined(ctx, argv, kSplitCmdLimit);
}

// Standard output of an ip run; empty with an error when it failed.
server::ToolRun ipShow(const Context& ctx, const std::string& ip, const Argv& args) {
  auto [c, cancel] = base::context::WithTimeout(ctx, kSplitCmdLimit);
  server::ToolRun r = server::runTool(c, ip, args);
  cancel();
  return r;
}

// Splits at runs of white space, so no word is empty, but a blank line gives an empty list.
// Callers must check the size before they index.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::stringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A switch that does not exist counts as written, because an interface that has gone has nothing
// to set. False means an existing switch could not be written, and err then names the path and the
// cause.
bool writeSwitch(const std::string& path, std::string_view value, errors::Error& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  if (errors::Error e = fs::WriteFile(path, value, 0644); !e.ok()) {
    err = Errorf("%s: %w", path, e);
    return false;
  }
  return true;
}

}  // namespace

std::string SplitConfig::ip() const { return IPPath.empty() ? "ip" : IPPath; }
std::string SplitConfig::nft() const { return NftPath.empty() ? "nft" : NftPath; }
base::log::Logger SplitConfig::log() const { return Logger ? *Logger : base::log::Logger("brokerd: "); }
// Takes rel without a leading slash. With no SysRoot, "proc/sys/net" becomes "/proc/sys/net"; with
// one, the same tree is looked for below that folder.
std::string SplitConfig::sysPath(std::string_view rel) const { return fs::Join(SysRoot.empty() ? "/" : SysRoot, rel); }

// True unless some Table line says "off", in any letter case, so a file without a Table line
// counts as managed by the tunnel tool. A missing or empty file gives false, as there is no tunnel
// to route.
bool SplitConfig::WgManagesRoutes() const {
  std::vector<std::string> lines = tunnelLines(WGConfPath);
  if (lines.empty()) return false;
  for (const std::string& v : valuesOf(lines, "table")) {
    if (lower(v) == "off") return false;
  }
  return true;
}

bool SplitConfig::CarriesEverything() const {
  for (const std::string& e : allowedEntries(tunnelLines(WGConfPath))) {
    std::optional<base::net::Prefix> p = base::net::Prefix::Parse(e);
    if (p && p->bits() == 0) return true;
  }
  return false;
}

// The entries as the tunnel file writes them, neither parsed nor normalised, so they suit messages
// better than comparisons.
std::vector<std::string> SplitConfig::Tunnelled() const { return allowedEntries(tunnelLines(WGConfPath)); }

std::vector<std::string> SplitConfig::Endpoints() const {
  std::vector<std::string> out;
  for (const std::string& v : valuesOf(tunnelLines(WGConfPath), "endpoint")) {
    errors::Result<std::pair<std::string, std::string>> hp = splitHostPort(v);
    if (!hp.ok() || hp->first.empty()) continue;
    if (std::optional<base::net::IP> addr = base::net::IP::Parse(hp->first)) {
      // Unmap turns an IPv4 address in its mapped IPv6 form into the plain one, which fits the /32
      // route made from it later. The continue also covers a literal IPv6 address, so it is not
      // looked up as a name.
      if (addr->Has4()) out.push_back(addr->Unmap().String());
      continue;
    }
    // LookupHost, when set, replaces the system resolver. Its answers are parsed again, so text
    // that is not an IPv4 address does not reach the routes.
    for (const std::string& a : LookupHost ? LookupHost(hp->first) : systemLookup(hp->first)) {
      std::optional<base::net::IP> addr = base::net::IP::Parse(a);
      if (addr && addr->Is4()) out.push_back(addr->String());
    }
  }
  return out;
}

// Splits at the last colon, so "[2001:db8::1]:51820" gives "2001:db8::1" and "51820". The host may
// come out empty and the port is not checked; both are left to the caller.
errors::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing port in address %q", text);
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::pair<std::string, std::string>(std::string(host), std::string(text.substr(colon + 1)));
}

// Can be run when nothing is set up: failures are ignored, since a rule that is not there is the
// wanted end state. The selectors must stay the same as those applySplitRouting adds, or its rules
// would no longer be found and deleted.
void clearSplitRouting(const Context& ctx, const std::string& ip) {
  const Argv rules[] = {
      {"rule", "del", "fwmark", std::string(kSplitMark), "table", std::string(kSplitTable), "priority", "10000"},
      {"rule", "del", "from", "all", "lookup", "main", "suppress_prefixlength", "0", "priority", "9999"},
  };
  for (const Argv& rule : rules) {
    // One "rule del" removes one rule, so it is repeated until it fails: two copies take three
    // runs. The limit of eight ends the loop even if the tool keeps reporting success.
    for (int i = 0; i < 8; ++i) {
      combined c = ipRun(ctx, ip, rule);
      if (!c.err.ok() || c.output.find("No such") != std::string::npos) break;
    }
  }
  // Only the table split tunnelling fills: the tunnel tool keeps its own
  // routes in tables of its own whenever it manages the tunnel's routing.
  (void)ipRun(ctx, ip, {"route", "flush", "table", std::string(kSplitTable)});
}

std::pair<std::string, std::string> defaultVia(const Context& ctx, const std::string& ip) {
  server::ToolRun r = ipShow(ctx, ip, {"route", "show", "default"});
  if (!r.err.ok()) return {"", ""};
  std::stringstream in(r.text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    std::string gw, dev;
    // Stopping one word early keeps f[i + 1] in range when a keyword ends the line.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "via" && gw.empty()) gw = f[i + 1];
      if (f[i] == "dev" && dev.empty()) dev = f[i + 1];
    }
    return {gw, dev};
  }
  return {"", ""};
}

// Starts from a clear, so repeated calls do not stack up rules. The table is filled before the
// rules that lead to it are added; the other way round, marked packets could meet a table without
// its endpoint routes.
errors::Error applySplitRouting(const Context& ctx, const std::string& ip, const std::string& iface,
                                const std::vector<std::string>& endpoints) {
  clearSplitRouting(ctx, ip);
  // Without an interface the call amounts to a clear and succeeds.
  if (iface.empty()) return errors::Error();
  const std::string table(kSplitTable);
  combined c = ipRun(ctx, ip, {"route", "replace", "default", "dev", iface, "table", table});
  if (!c.err.ok()) return Errorf("routing marked traffic out %s: %w: %s", iface, c.err, c.output);
  // The uplink is read once and used for the endpoints' /32 routes. They are more specific than
  // the table's default, so marked packets to an endpoint leave by the uplink instead of entering
  // the tunnel they are meant to carry.
  auto [gw, dev] = defaultVia(ctx, ip);
  for (const std::string& ep : endpoints) {
    if (ep.empty()) continue;
    Argv args = {"route", "replace", ep + "/32"};
    if (!gw.empty()) args.insert(args.end(), {"via", gw});
    if (!dev.empty()) args.insert(args.end(), {"dev", dev});
    args.insert(args.end(), {"table", table});
    c = ipRun(ctx, ip, args);
    if (!c.err.ok()) return Errorf("keeping %s off the tunnel: %w: %s", ep, c.err, c.output);
  }
  c = ipRun(ctx, ip, {"rule", "add", "from", "all", "lookup", "main", "suppress_prefixlength", "0", "priority", "9999"});
  if (!c.err.ok()) return Errorf("keeping local traffic local: %w: %s", c.err, c.output);
  // This rule switches the diversion on, so it comes after the table and the rule for local
  // traffic are in place.
  c = ipRun(ctx, ip, {"rule", "add", "fwmark", std::string(kSplitMark), "table", table, "priority", "10000"});
  if (!c.err.ok()) return Errorf("adding the policy rule: %w: %s", c.err, c.output);
  return errors::Error();
}

// Returns whether the marking rule is there and which device the split table's default route uses.
// The device is empty when there is no such route or the table cannot be read; unreadable rules
// give false and no device.
std::pair<bool, std::string> splitRoutingState(const Context& ctx, const std::string& ip) {
  server::ToolRun rules = ipShow(ctx, ip, {"rule", "show"});
  if (!rules.err.ok()) return {false, ""};
  const bool present = rules.text.find(kSplitMark) != std::string::npos &&
                       rules.text.find("lookup " + std::string(kSplitTable)) != std::string::npos;
  std::string dev;
  server::ToolRun routes = ipShow(ctx, ip, {"route", "show", "table", std::string(kSplitTable)});
  if (routes.err.ok()) {
    std::stringstream in(routes.text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("default", 0) != 0) continue;
      std::vector<std::string> f = fields(line);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "dev") {
          dev = f[i + 1];
          break;
        }
      }
      break;
    }
  }
  return {present, dev};
}

// False only when a route other than the default names a different gateway. Routes without a
// gateway pass, and a failed read gives true, so a tool error is not taken for a moved uplink.
bool endpointRoutesVia(const Context& ctx, const std::string& ip, const std::string& gateway) {
  server::ToolRun r = ipShow(ctx, ip, {"route", "show", "table", std::string(kSplitTable)});
  if (!r.err.ok()) return true;
  std::stringstream in(r.text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("default", 0) == 0 || TrimSpace(line).empty()) continue;
    if (line.find(" via ") != std::string::npos && line.find(" via " + gateway + " ") == std::string::npos) {
      return false;
    }
  }
  return true;
}

namespace {

// The name becomes a folder in the path, so "wg0" leads to conf/wg0/rp_filter below the system
// root.
std::string rpPath(const SplitConfig& cfg, const std::string& name) {
  return cfg.sysPath("proc/sys/net/ipv4/conf/" + name + "/rp_filter");
}

// The switches' values as they were before split tunnelling first
// loosened them; an empty list when it has nothing to put back.
std::vector<std::pair<std::string, std::string>> rpBefore(const std::string& record) {
  std::vector<std::pair<std::string, std::string>> out;
  errors::Result<std::string> text = fs::ReadFile(record);
  if (!text.ok()) return out;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = fields(line);
    // The name ends up in a path that is written to, so a slash or a dot name, which would lead
    // out of the interface's folder, drops the line. The values kept are the kernel's three: 0
    // off, 1 strict, 2 loose.
    if (f.size() != 2 || f[0].find('/') != std::string::npos || f[0] == "." || f[0] == "..") continue;
    if (f[1] != "0" && f[1] != "1" && f[1] != "2") continue;
    out.emplace_back(f[0], f[1]);
  }
  return out;
}

}  // namespace

// Switching on keeps the old values, then loosens the switches, then writes the drop-in; switching
// off puts the values back, then removes both files. Both "all" and the interface are handled,
// because the kernel applies the higher of the two values.
errors::Error relaxReversePathFilter(const SplitConfig& cfg, const std::string& iface, bool on) {
  std::vector<std::string> names = {"all"};
  if (!iface.empty()) names.push_back(iface);
  const std::string dir = cfg.SysctlDir.empty() ? "/etc/sysctl.d" : cfg.SysctlDir;
  const std::string dropin = fs::Join(dir, kSplitDropIn);
  const std::string record = cfg.StateDir.empty() ? "" : fs::Join(cfg.StateDir, kRPBeforeFile);
  errors::Error err;
  if (!on) {
    // Only what split tunnelling changed goes back, to what it was. A
    // drop-in of an earlier run that kept no record means the switches
    // were loosened then, and strict filtering is put back.
    struct stat st {};
    std::vector<std::pair<std::string, std::string>> before;
    if (!record.empty() && ::stat(record.c_str(), &st) == 0) {
      before = rpBefore(record);
    } else if (::stat(dropin.c_str(), &st) == 0) {
      for (const std::string& n : names) before.emplace_back(n, "1");
    }
    // A failed write returns before the files are removed, so the record survives and a later
    // switch-off can try again. With neither record nor drop-in the list is empty and no switch is
    // touched.
    for (const auto& [name, value] : before) {
      if (!writeSwitch(rpPath(cfg, name), value + "\n", err)) return err;
    }
    // With the record gone, the next switch-on notes the values found then.
    if (!record.empty()) (void)::unlink(record.c_str());
    (void)::unlink(dropin.c_str());
    return errors::Error();
  }
  struct stat st {};
  // An existing record is left alone. A second switch-on would read back the 2 written by the
  // first, and the original value would be lost.
  if (!record.empty() && ::stat(record.c_str(), &st) != 0) {
    // A drop-in of an earlier run without a record: the switches are
    // already loosened, and strict filtering is what was there before.
    const bool loosened = ::stat(dropin.c_str(), &st) == 0;
    std::string kept;
    for (const std::string& n : names) {
      errors::Result<std::string> v = fs::ReadFile(rpPath(cfg, n));
      // A switch that is missing or blank gets no line and so is not written on the way back. With
      // both switches at 0 the record is "all 0" and "wg0 0" on two lines.
      if (v.ok() && !TrimSpace(*v).empty()) kept += n + " " + (loosened ? "1" : std::string(TrimSpace(*v))) + "\n";
    }
    if (errors::Error e = fs::MkdirAll(cfg.StateDir, 0700); !e.ok()) return e;
    // The record is stored before any switch changes; if that fails, the function returns with the
    // switches as they were.
    if (errors::Error e = durable::WriteFile(record, kept, 0600); !e.ok()) return e;
  }
  for (const std::string& n : names) {
    if (!writeSwitch(rpPath(cfg, n), "2\n", err)) return err;
  }
  std::string text =
      "# Written by the zevra. Replies to split-tunnelled clients arrive\n"
      "# on the tunnel while the route to their source leaves by the uplink,\n"
      "# which strict reverse-path filtering discards.\n"
      "net.ipv4.conf.all.rp_filter = 2\n";
  if (!iface.empty()) text += "net.ipv4.conf." + iface + ".rp_filter = 2\n";
  // A failure here is not reported: the running switches are already loose, and the drop-in serves
  // to set them again at boot. It also marks the switches as loosened when there is no record.
  if (fs::MkdirAll(dir, 0755).ok()) (void)durable::WriteFile(dropin, text, 0644);
  return errors::Error();
}

// Brings the kernel in line with the model. An inactive model takes everything down without
// reporting errors, as the table or rules may never have been there; an active one returns the
// first error it meets.
errors::Error applySplit(const Context& ctx, const splitModel& m, const SplitConfig& cfg) {
  if (!m.active()) {
    (void)runCombined(ctx, {cfg.nft(), "delete", "table", "inet", "zevra_split"}, kSplitCmdLimit);
    clearSplitRouting(ctx, cfg.ip());
    (void)relaxReversePathFilter(cfg, cfg.TunnelIface, false);
    return errors::Error();
  }
  // Rendering comes first because it can fail, and at this point nothing in the kernel has
  // changed.
  ZEVRA_ASSIGN_OR_RETURN(std::string table,
                         nftsplit::Render(m.addresses, m.router, cfg.Endpoints(), base::time::SystemClock().Now()));
  ZEVRA_RETURN_IF_ERROR(relaxReversePathFilter(cfg, cfg.TunnelIface, true));
  ZEVRA_RETURN_IF_ERROR(applySplitRouting(ctx, cfg.ip(), cfg.TunnelIface, cfg.Endpoints()));
  // The marking table is loaded last, through standard input. Packets are marked only once the
  // filter is loose and the routes exist, so replies are not dropped and marked packets have
  // somewhere to go.
  combined loaded = runCombined(ctx, {cfg.nft(), "-f", "-"}, kSplitCmdLimit, table);
  if (!loaded.err.ok()) {
    // Without the marking table the policy routing has nothing to act on, so it is taken down
    // again before the error is returned.
    clearSplitRouting(ctx, cfg.ip());
    return proto::Errorf(proto::kEFAILED, "loading the marking rules: %s", loaded.output);
  }
  return errors::Error();
}

// Rewrites the tunnel file so that either split tunnelling (wanted) or the tunnel tool looks after
// the routes. No path, no Apply function or an unreadable file counts as nothing to do, but a file
// that does not parse is an error.
errors::Error setTunnelRouting(const Context& ctx, bool wanted, const SplitConfig& cfg) {
  if (cfg.WGConfPath.empty() || !cfg.Apply) return errors::Error();
  errors::Result<std::string> text = fs::ReadFile(cfg.WGConfPath);
  if (!text.ok()) return errors::Error();
  wgconf::Parsed parsed;
  if (!wgconf::Parse(*text, &parsed).ok()) return errors::Error::New("the tunnel configuration could not be read");
  wgconf::Config m = parsed.Config;
  // A file that already says what is wanted is not applied again, which spares the tunnel a
  // needless restart.
  if (m.ZevraRoutes == wanted) return errors::Error();
  m.Interface = cfg.TunnelIface;
  m.ZevraRoutes = wanted;
  ZEVRA_ASSIGN_OR_RETURN(std::string rendered, m.Render(base::time::SystemClock().Now()));
  return cfg.Apply(ctx, rendered);
}

}  // namespace zevra::broker::vpn
