/*
 * Gathers a machine's settings into one JSON record and puts into words what restoring such a
 * record would change. Collect fills the record and notes in it the items it could not read;
 * Payload and Parse turn it into text and back through one shared field list. Compare then sets
 * the parsed record against the present machine and appends findings group by group, leaving the
 * modules to compareModules. The LAN interface and address are worked out from the stored
 * configuration text and DHCP model, not from fields of their own. Nothing is kept between calls.
 */
#include "internal/backup/contents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/clock.h"

namespace zevra::backup {

using base::format::Errorf;
using base::format::Format;

// The one list serves both writing in Payload and reading in Parse, so a name changed here also
// stops older backups from giving up that field. The first three are written even when empty; the
// others are left out then.
void Contents::JsonFields(json::Fields& f) {
  f("taken_at", TakenAt);
  f("zevra", Zevra);
  f("host", Host);
  f("zevra_conf", ZevraConf, json::kOmitEmpty);
  f("firewall_model", FirewallModel, json::kOmitEmpty);
  f("dhcp_model", DHCPModel, json::kOmitEmpty);
  f("wireguard_conf", WireGuardConf, json::kOmitEmpty);
  f("tls_cert", TLSCert, json::kOmitEmpty);
  f("tls_key", TLSKey, json::kOmitEmpty);
  f("blocklists", Blocklists, json::kOmitEmpty);
  f("accounts", Accounts, json::kOmitEmpty);
  f("modules", Modules, json::kOmitEmpty);
  f("missing", Missing, json::kOmitEmpty);
}

// Of the findings made here, only the one for an absent LAN interface sets needs_choice and
// options, so the others go out without them.
void Difference::JsonFields(json::Fields& f) {
  f("kind", Kind);
  f("what", What);
  f("detail", Detail);
  f("needs_choice", NeedsChoice, json::kOmitEmpty);
  f("options", Options, json::kOmitEmpty);
}

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text of nothing but blanks has no first character to start from, and substr with npos would
  // throw. For two blanks, "a b" and a blank, b is 2 and e is 4, so 3 characters are kept.
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

const char* isAre(size_t n) { return n == 1 ? "is" : "are"; }

// The names of the non-directories in dir, sorted.
Result<std::vector<std::string>> fileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fs::PathError("open", dir, errno);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report an entry's type, and lstat has to settle it. It does not
    // follow links, so a link to a directory is listed, just as when the type is reported. An
    // entry that lstat cannot read is listed too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the same directory give the same list in each backup.
  std::sort(out.begin(), out.end());
  return out;
}

// Picks out the username of each record and ignores the other members. Accounts that do not parse
// give an empty list, which Compare then reports as a backup with no accounts.
std::vector<std::string> usernamesOf(const json::Raw& accounts) {
  struct account {
    std::string username;
    void JsonFields(json::Fields& f) { f("username", username); }
  };
  std::vector<account> list;
  std::vector<std::string> out;
  if (!json::Unmarshal(accounts.view(), list).ok()) return out;
  for (const account& a : list) {
    if (!a.username.empty()) out.push_back(a.username);
  }
  return out;
}

// Gives nothing for text that is no address or has no IPv4 form. LanAddrOf cuts the result at its
// last dot, so it has to print in dotted form.
std::optional<base::net::IP> ipv4(const std::string& text) {
  std::optional<base::net::IP> ip = base::net::IP::Parse(text);
  if (!ip || !ip->Has4()) return std::nullopt;
  return ip->Unmap();
}

// Sorts the backup's modules into groups by their state there and here, then adds at most one
// finding for each group. A module that exists here but is not named in the backup gets no
// finding.
void compareModules(const Contents& c, const Machine& m, std::vector<Difference>& out) {
  if (m.Modules.empty()) return;
  // Payload leaves out an empty map, so a backup that held an empty module list also arrives here
  // after Parse.
  if (!c.Modules) {
    out.push_back({.Kind = "modules",
                   .What = "which modules are on is not in the backup",
                   .Detail = "it was made before the zevra kept that (1.146.0), so the modules stay as they are on "
                             "this machine."});
    return;
  }
  // The map points into m.Modules, which must stay unchanged while it is used. If an ID came
  // twice, the later entry would win.
  std::map<std::string, const ModuleNow*> here;
  for (const ModuleNow& mn : m.Modules) here[mn.ID] = &mn;
  std::vector<std::string> on, off, forced, absent, packages;
  bool router = false;
  for (const auto& [id, want] : *c.Modules) {
    auto it = here.find(id);
    if (it == here.end()) {
      // A module unknown here matters only if the backup had it on; one that was off needs nothing
      // done.
      if (want) absent.push_back(id);
      continue;
    }
    const ModuleNow& mn = *it->second;
    // Equal states need no finding, so a module that is forced off here and off in the backup is
    // not mentioned. After this line the two states differ, and want alone tells the direction.
    if (want == mn.On) continue;
    if (!want) {
      off.push_back(mn.Name);
    } else if (mn.ForcedOff) {
      forced.push_back(mn.Name);
    } else {
      on.push_back(mn.Name);
      for (const std::string& p : mn.Missing) {
        // Several modules may need the same package, so each is listed once, in the order first
        // met. Only modules that really would be switched on get here; those forced off add no
        // packages.
        if (std::find(packages.begin(), packages.end(), p) == packages.end()) packages.push_back(p);
      }
      if (id == "router") router = true;
    }
  }
  if (!on.empty()) {
    std::string detail = names(on) + " " + isAre(on.size()) +
                         " on in the backup and off here. They are "
                         "switched on after the restart, before you keep the restore, so you can see them work.";
    if (router) {
      // An interface chosen for this restore goes before the one in the backed-up configuration.
      // The sentence is added only when both interface and address are known.
      const std::string iface = !m.LanChoice.empty() ? m.LanChoice : lanIfaceOf(c.ZevraConf);
      const std::string addr = LanAddrOf(&c);
      if (!iface.empty() && !addr.empty()) {
        detail += Format(" Router's LAN port is %s, at %s, as in the backup.", iface, addr);
      }
    }
    out.push_back({.Kind = "modules", .What = "modules would be switched on", .Detail = detail});
  }
  if (!packages.empty()) {
    out.push_back({.Kind = "modules",
                   .What = "packages would be installed",
                   .Detail = join(packages, ", ") +
                             ", from the internet, for the modules switched on. "
                             "Undoing the restore switches those modules off and leaves the packages; the "
                             "Modules page can remove them."});
  }
  if (!off.empty()) {
    out.push_back({.Kind = "modules",
                   .What = "modules would be switched off",
                   .Detail = names(off) + " " + isAre(off.size()) +
                             " off in the backup and on here. Their "
                             "settings and data stay, as switching off on the Modules page leaves them."});
  }
  if (!forced.empty()) {
    out.push_back({.Kind = "modules",
                   .What = "modules stay off",
                   .Detail = names(forced) + " " + isAre(forced.size()) +
                             " on in the backup and turned off by "
                             "modules_disabled in this machine's zevra.conf, which wins."});
  }
  if (!absent.empty()) {
    out.push_back({.Kind = "modules",
                   .What = "modules this zevra does not have",
                   .Detail = join(absent, ", ") + " " + isAre(absent.size()) +
                             " on in the backup and not "
                             "part of this zevra, so nothing is done for " +
                             (absent.size() == 1 ? "it" : "them") + "."});
  }
}

}  // namespace

Result<Contents> Collect(const std::string& version, const std::string& host, const json::Raw& accounts,
                         const Sources& src) {
  Contents c;
  c.TakenAt = base::time::SystemClock().Now().Local();
  c.Zevra = version;
  c.Host = host;
  c.Accounts = accounts;
  // Reasons are collected by item name and moved into the record only if there are some, so a
  // complete backup has no missing member at all.
  std::map<std::string, std::string> missing;
  // An unset path and a failed read both leave a reason and return nothing, so the caller skips
  // the item and the rest is still collected. An empty file counts as read.
  auto read = [&](std::string_view item, const std::string& path) -> std::optional<std::string> {
    if (path.empty()) {
      missing[std::string(item)] = "no path is configured for it";
      return std::nullopt;
    }
    Result<std::string> text = base::fs::ReadFile(path);
    if (!text.ok()) {
      missing[std::string(item)] = text.error().message();
      return std::nullopt;
    }
    return std::move(*text);
  };
  // The model is embedded in the payload as it stands, so text that is not JSON would make the
  // whole payload unreadable. It is checked first, and the field stays empty if it fails.
  auto model = [&](std::string_view item, const std::string& path, json::Raw& into) {
    std::optional<std::string> text = read(item, path);
    if (!text) return;
    if (!json::Valid(*text)) {
      missing[std::string(item)] = "the stored model is not valid JSON";
      return;
    }
    into = json::Raw(std::move(*text));
  };
  if (std::optional<std::string> t = read(kItemConf, src.ZevraConf)) c.ZevraConf = std::move(*t);
  model(kItemFirewall, src.FirewallModel, c.FirewallModel);
  model(kItemDHCP, src.DHCPModel, c.DHCPModel);
  if (std::optional<std::string> t = read(kItemWireGuard, src.WireGuardConf)) c.WireGuardConf = std::move(*t);
  if (std::optional<std::string> t = read(kItemCert, src.TLSCert)) c.TLSCert = std::move(*t);
  if (std::optional<std::string> t = read(kItemKey, src.TLSKey)) c.TLSKey = std::move(*t);
  // Only the names of the lists are kept, not their contents. An unset directory is passed over
  // without a note, unlike an unset path above.
  if (!src.BlocklistDir.empty()) {
    Result<std::vector<std::string>> list = fileNames(src.BlocklistDir);
    if (list.ok()) {
      c.Blocklists = std::move(*list);
    } else {
      missing[std::string(kItemBlocklists)] = list.error().message();
    }
  }
  // The certificate, the key and the blocklist names alone are no backup.
  if (c.ZevraConf.empty() && c.FirewallModel.empty() && c.DHCPModel.empty() && c.WireGuardConf.empty() &&
      c.Accounts.empty()) {
    // The accounts come from the caller, so with them the call succeeds even if every file failed,
    // and the reasons travel in Missing. Without them the reasons go into this error, as in
    // "map[TLS key:no path is configured for it]".
    return Errorf("nothing could be read for the backup: %s", mapText(missing));
  }
  if (!missing.empty()) c.Missing = std::move(missing);
  return c;
}

Result<std::string> Payload(const Contents* c) {
  if (c == nullptr) return Error::New("there is nothing to write");
  // Works on a copy, because the two resets below must not show in the caller's record.
  Contents out = *c;
  // An empty map is left out, as for one that was never filled.
  if (out.Modules && out.Modules->empty()) out.Modules.reset();
  if (out.Missing && out.Missing->empty()) out.Missing.reset();
  return json::Marshal(out);
}

Result<Contents> Parse(std::string_view text) {
  Contents c;
  // Contents cut off at the decompression limit are caught here, as the JSON then ends too early.
  // The cause is wrapped, so it stays part of the message.
  if (Error err = json::Unmarshal(text, c); !err.ok()) return Errorf("the backup's contents could not be read: %w", err);
  return c;
}

std::vector<Difference> Compare(const Contents* c, const Machine& m) {
  std::vector<Difference> out;
  if (c == nullptr) {
    out.push_back({.Kind = "unreadable", .What = "the backup", .Detail = "its contents could not be read"});
    return out;
  }
  // An empty name on either side means it is not known, and then nothing is claimed; the version
  // check below follows the same rule.
  if (!c->Host.empty() && !m.Host.empty() && c->Host != m.Host) {
    out.push_back({.Kind = "host",
                   .What = "this is a different machine",
                   .Detail = Format("the backup was taken on %s and this is %s. Anything below that mentions an "
                                    "interface is worth reading twice.",
                                    c->Host, m.Host)});
  }
  if (!c->Zevra.empty() && !m.Zevra.empty() && c->Zevra != m.Zevra) {
    out.push_back({.Kind = "version",
                   .What = "a different zevra version",
                   .Detail = Format("the backup is from %s and this zevra is %s. Settings the newer version added "
                                    "are not in the backup, and the zevra completes those from its defaults at "
                                    "startup the same way it does after an upgrade.",
                                    c->Zevra, m.Zevra)});
  }
  if (const std::string lan = lanIfaceOf(c->ZevraConf); !lan.empty()) {
    // An empty interface list is taken as not known, so the interface counts as present. Otherwise
    // the finding would ask for a choice and offer no options.
    const bool here = m.Interfaces.empty() ||
                      std::find(m.Interfaces.begin(), m.Interfaces.end(), lan) != m.Interfaces.end();
    if (!here) {
      out.push_back({.Kind = "interface",
                     .What = "the LAN interface in the backup does not exist here",
                     .Detail = Format("the backup serves its network on %s, and this machine has no interface by "
                                      "that name. Choose which one is the LAN, or the appliance will hand out no "
                                      "addresses and forward nothing.",
                                      lan),
                     .NeedsChoice = true,
                     .Options = m.Interfaces});
    } else if (!m.LanIface.empty() && m.LanIface != lan) {
      out.push_back({.Kind = "interface",
                     .What = "the LAN interface would change",
                     .Detail = Format("this machine currently serves %s and the backup says %s. Both exist here, so "
                                      "this is a change rather than a problem -- but it moves DHCP and DNS onto a "
                                      "different network.",
                                      m.LanIface, lan)});
    }
  }
  if (!c->Accounts.empty()) {
    const std::vector<std::string> theirs = usernamesOf(c->Accounts);
    const std::set<std::string> in_backup(theirs.begin(), theirs.end());
    std::vector<std::string> replaced, removed;
    // Each local account goes into one of the two lists, matched by exact name. With ana and bo
    // here and only ana in the backup, ana is replaced and bo removed. Accounts found only in the
    // backup get no finding.
    for (const std::string& name : m.Accounts) (in_backup.count(name) ? replaced : removed).push_back(name);
    if (!replaced.empty()) {
      out.push_back({.Kind = "accounts",
                     .What = "accounts would be replaced",
                     .Detail = join(replaced, ", ") +
                               " exist here and in the "
                               "backup. Their passwords and second factors become the "
                               "ones in the backup, which may not be the ones in use now."});
    }
    if (!removed.empty()) {
      out.push_back({.Kind = "accounts",
                     .What = "accounts would be removed",
                     .Detail = join(removed, ", ") +
                               " exist here and are not "
                               "in the backup. A restore replaces the accounts as a set, "
                               "so they would no longer be able to sign in."});
    }
    // Reached when the backup has an accounts member that yields no usernames; without the member
    // the whole block is skipped. The local accounts have then all been listed as removed as well.
    if (theirs.empty()) {
      out.push_back({.Kind = "accounts",
                     .What = "the backup contains no accounts",
                     .Detail = "restoring it would leave this appliance with no way to sign in."});
    }
  }
  compareModules(*c, m, out);
  if (c->Missing) {
    // The map is ordered, so these findings follow the byte order of the item names and not the
    // order in which Collect read them.
    for (const auto& [item, why] : *c->Missing) {
      out.push_back({.Kind = "incomplete",
                     .What = item + " is not in the backup",
                     .Detail = "it could not be read when the backup was made: " + why +
                               ". Restoring will leave this machine's copy as it is."});
    }
  }
  return out;
}

// Splits at the first equals sign and trims both sides, so " lan_iface = eth0 " gives eth0. A line
// that sets the key to nothing returns an empty value, which is not the same as no value.
std::optional<std::string> lanIfaceLine(std::string_view line) {
  const std::string t = trim(line);
  if (t.empty() || t[0] == '#') return std::nullopt;
  const size_t eq = t.find('=');
  if (eq == std::string::npos || trim(std::string_view(t).substr(0, eq)) != "lan_iface") return std::nullopt;
  return trim(std::string_view(t).substr(eq + 1));
}

// The first line that sets the key decides, even with an empty value; later ones are not looked
// at.
std::string lanIfaceOf(std::string_view conf) {
  size_t start = 0;
  // The start may equal the size, after a final newline or for an empty text. That last empty
  // piece is still a valid substr, and the step past it ends the loop.
  while (start <= conf.size()) {
    size_t end = conf.find('\n', start);
    if (end == std::string_view::npos) end = conf.size();
    if (std::optional<std::string> v = lanIfaceLine(conf.substr(start, end - start))) return *v;
    start = end + 1;
  }
  return "";
}

// A router address in the model is preferred, and the start of the DHCP range is used only when
// that is no IPv4 address. A model that does not parse gives no address.
std::string LanAddrOf(const Contents* c) {
  if (c == nullptr || c->DHCPModel.empty()) return "";
  struct model {
    std::string router;
    std::string dhcp_from;
    void JsonFields(json::Fields& f) {
      f("router", router);
      f("dhcp_from", dhcp_from);
    }
  } m;
  if (!json::Unmarshal(c->DHCPModel.view(), m).ok()) return "";
  if (std::optional<base::net::IP> ip = ipv4(m.router)) return ip->String();
  if (std::optional<base::net::IP> ip = ipv4(m.dhcp_from)) {
    const std::string dotted = ip->String();
    return dotted.substr(0, dotted.rfind('.')) + ".1";
  }
  return "";
}

std::string names(const std::vector<std::string>& list) {
  // Short lists return early, because end() - 1 below needs at least one element, and a single
  // name takes no "and".
  if (list.size() <= 1) return list.empty() ? "" : list[0];
  std::vector<std::string> head(list.begin(), list.end() - 1);
  return join(head, ", ") + " and " + list.back();
}

// Item names and reasons contain blanks themselves, so the result is for reading and cannot be
// split back into its pairs. An empty map gives "map[]".
std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace zevra::backup
