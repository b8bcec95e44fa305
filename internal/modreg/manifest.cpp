/*
 * Finds the modules installed under a directory and works out which of them can stand together.
 * Discover lists the folders, and loadOne decodes each manifest, has Manifest::Validate check it
 * on its own terms and looks at the module's socket. The survivors are then checked against one
 * another through dropReason and requiresCycle until no more fall out, and are sorted for display.
 * A faulty module becomes an entry in Problems and does not stop the rest from loading.
 */
#include "internal/modreg/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/rbac/rbac.h"

namespace zevra::modreg {

using base::format::Errorf;

// Maps manifest names to Linux capability numbers. Validate accepts no name outside this table, so
// a new entry here also widens what manifests may ask for, and the error text there lists the
// names by hand.
const std::map<std::string, int, std::less<>> Capabilities = {
    {"net_admin", 12},  // CAP_NET_ADMIN
    {"net_raw", 13},    // CAP_NET_RAW
    {"kill", 5},        // CAP_KILL
};

namespace {

// Compiled once, on first use. Latin1 makes RE2 match byte by byte instead of decoding UTF-8.
const RE2& idPattern() {
  static const RE2 re(idRE, RE2::Latin1);
  return re;
}
const RE2& portPattern() {
  static const RE2 re(portRE, RE2::Latin1);
  return re;
}
const RE2& pkgPattern() {
  static const RE2 re(pkgRE, RE2::Latin1);
  return re;
}

bool validID(std::string_view s) { return RE2::FullMatch(s, idPattern()); }

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Makes an absent list and an empty one look the same to callers. The static vector gives the
// returned reference something to point at that outlives the call.
template <class T>
const std::vector<T>& items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// Knows ASCII spaces alone and does not depend on the locale, so the bytes of a multi-byte
// character do not count as space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool shortName(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  return s.find_first_of("\r\n\t\"\\") == std::string_view::npos;
}

constexpr size_t kMaxFindWords = 12;
constexpr size_t kMaxFindWord = 40;

}  // namespace

const std::vector<Permission>& Manifest::permissions() const { return items(Permissions); }
const std::vector<ChannelDef>& Manifest::channels() const { return items(Channels); }
const std::vector<std::string>& Manifest::verbs() const { return items(Verbs); }

// Stops at the first problem; an empty Error means the manifest is good. dir is the folder's bare
// name, not its path. What depends on other modules, such as whether a required one exists, is
// left to dropReason.
Error Manifest::Validate(std::string_view dir) const {
  if (!validID(ID)) return Errorf("id %q must match %s", ID, idRE);
  if (ID == "core") return Errorf("id \"core\" is reserved");
  // Tying the id to the folder name also keeps ids unique within one scan, which the table in
  // Discover, keyed by id, depends on.
  if (ID != dir) return Errorf("id %q does not match its directory %q", ID, dir);
  if (APIVersion != kAPIVersion) return Errorf("api_version %d, core implements %d", APIVersion, kAPIVersion);
  if (Name.empty()) return Errorf("name is required");

  // With these fields required empty, loadOne can call a group available without looking for a
  // socket.
  if (Group) {
    if (!Socket.empty() || !Exec.empty() || !RunAs.empty() || !UI.empty() || !permissions().empty() ||
        !channels().empty() || !verbs().empty() || !Provides.empty()) {
      return Errorf("a group has no daemon, page, permissions, channels, verbs or ports of its own");
    }
    if (Base || !PartOf.empty()) return Errorf("a group cannot be base or part of another group");
  } else if (!startsWith(Socket, "/")) {
    return Errorf("socket %q must be an absolute path", Socket);
  }

  if (Hidden && (Base || Group || !PartOf.empty())) {
    return Errorf("a hidden module is switched by what requires it: it cannot be base, a group or part of one");
  }
  if (!PartOf.empty()) {
    if (!validID(PartOf) || PartOf == ID) return Errorf("part_of %q is not another module", PartOf);
    if (Base) return Errorf("a module that is part of a group cannot be base; the group decides");
  }
  // Checks just the form and that a module does not require itself; longer loops are found by
  // requiresCycle.
  for (const std::string& r : Requires) {
    if (!validID(r) || r == ID) return Errorf("requires %q is not another module", r);
  }

  if (!Nav.Find.empty()) {
    if (Group || Hidden) return Errorf("nav.find: a group or a hidden module has no page to find");
    if (Nav.Find.size() > kMaxFindWords) return Errorf("nav.find: %d words, at most %d", Nav.Find.size(), kMaxFindWords);
    for (const std::string& w : Nav.Find) {
      if (w.empty() || w.size() > kMaxFindWord || isSpace(w.front()) || isSpace(w.back())) {
        return Errorf("nav.find: %q must be 1 to %d characters, without spaces around it", w, kMaxFindWord);
      }
    }
  }

  // The dot is part of the prefix, so the module "net" cannot claim "network.view".
  const std::string ns = ID + ".";
  std::set<std::string> declared;
  for (const Permission& p : permissions()) {
    if (!startsWith(p.Name, ns)) return Errorf("permission %q is not namespaced under %q", p.Name, ID);
    if (!rbac::Valid(p.Name)) return Errorf("permission %q is not a valid pattern", p.Name);
    // Collected here for the card checks below, which need the exact permission names.
    declared.insert(p.Name);
  }
  for (const ChannelDef& c : channels()) {
    if (!startsWith(c.Name, ns)) return Errorf("channel %q is not namespaced under %q", c.Name, ID);
    if (!startsWith(c.Perm, ns)) return Errorf("channel %q requires permission %q outside its namespace", c.Name, c.Perm);
  }
  for (const std::string& v : verbs()) {
    if (!startsWith(v, ns)) return Errorf("verb %q is not namespaced under %q", v, ID);
  }

  std::set<std::string> cardIDs;
  for (const cards::Decl& c : Cards) {
    if (Group) return Errorf("a group has no cards of its own");
    ZEVRA_RETURN_IF_ERROR(c.Validate());
    if (!startsWith(c.Perm, ns)) return Errorf("card %q needs permission %q outside its namespace", c.ID, c.Perm);
    // Being inside the namespace is not enough for a card: its permission must be one of those
    // listed in this manifest.
    if (declared.count(c.Perm) == 0) {
      return Errorf("card %q needs permission %q, which the module does not declare", c.ID, c.Perm);
    }
    if (!cardIDs.insert(c.ID).second) return Errorf("card %q is declared twice", c.ID);
  }

  // Refuses ".." anywhere in the text, not just as a path element, so "a..b.html" is turned down
  // too.
  if (!UI.empty() && (startsWith(UI, "/") || UI.find("..") != std::string::npos)) {
    return Errorf("ui %q must be a relative path inside the module directory", UI);
  }
  if (!Exec.empty() && !startsWith(Exec, "/")) return Errorf("exec %q must be an absolute path", Exec);

  for (const Service& s : Provides) {
    if (s.Proto != "tcp" && s.Proto != "udp") return Errorf("provides %q: protocol must be tcp or udp", s.Name);
    if (!RE2::FullMatch(s.Port, portPattern())) return Errorf("provides %q: %q is not a port", s.Name, s.Port);
    if (!shortName(s.Name)) return Errorf("provides: %q is not a short name", s.Name);
    if (s.Scope != "local" && s.Scope != "anywhere") {
      return Errorf("provides %q: scope must be local or anywhere, not %q", s.Name, s.Scope);
    }
  }

  for (const std::string& p : Packages) {
    if (!RE2::FullMatch(p, pkgPattern())) return Errorf("packages: %q is not a Debian package name", p);
  }
  if (Base && !Packages.empty()) return Errorf("a base module cannot declare packages; the install provides them");

  for (const std::string& c : Capabilities) {
    // The modreg:: prefix is needed: inside this method plain Capabilities means the manifest's
    // own list, not the table.
    if (modreg::Capabilities.count(c) == 0) {
      return Errorf("capabilities: %q is not one the master can hand on (net_admin, net_raw, kill)", c);
    }
  }
  for (const std::string& r : Reads) {
    // The path must already be in its cleaned form, because "/var/log/../x" has the right prefix
    // and yet leads out of the directory.
    if (!startsWith(r, "/") || base::fs::Clean(r) != r || r.size() < 9 || !startsWith(r, "/var/log/")) {
      return Errorf("reads: %q is not a file under /var/log", r);
    }
  }
  if (Group && (!Capabilities.empty() || !Reads.empty())) {
    return Errorf("a group has no daemon to give capabilities or files to");
  }
  for (const std::string& a : Args) {
    if (a.find_first_of("\r\n") != std::string::npos) return Errorf("args may not span lines");
  }
  return Error();
}

std::string Module::ManifestPath() const { return base::fs::Join(Dir, "module.json"); }

namespace {

// The names of dir's entries in byte order, and for each whether it is a
// directory itself (a symbolic link is not followed).
struct entry {
  std::string name;
  bool dir = false;
};

base::errors::Result<std::vector<entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fs::PathError("open", dir, errno);
  std::vector<entry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // has to be 0 before each call.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    // Some file systems do not report an entry's type. Then it is looked up without following
    // links, and an entry that cannot be examined counts as no directory.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(entry{std::move(name), is_dir});
    // The work above may have left a value in errno that would look like a failed readdir.
    errno = 0;
  }
  // Saved at once because closedir may overwrite errno.
  const int code = errno;
  ::closedir(d);
  if (code != 0) return base::fs::PathError("readdirent", dir, code);
  // readdir gives no fixed order; sorting makes the order of loading, and so of the reported
  // problems, repeatable.
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

// Reads and checks one folder's manifest. Nothing and no problem for a
// folder without one.
std::optional<Module> loadOne(const std::string& dir, const std::string& name, std::vector<Error>& problems) {
  const std::string folder = base::fs::Join(dir, name);
  const std::string path = base::fs::Join(folder, "module.json");
  base::errors::Result<std::string> data = base::fs::ReadFile(path);
  if (!data.ok()) {
    if (!base::fs::IsNotExist(data.error())) problems.push_back(Errorf("%s: %w", path, data.error()));
    return std::nullopt;
  }
  Module m;
  base::json::DecodeOptions opts;
  // A misspelt key is reported as a problem instead of being silently ignored.
  opts.disallow_unknown_fields = true;
  opts.first_value_only = true;
  // Decodes into the Manifest part alone, so a file cannot set Dir, Enabled, Available or Problem,
  // which are filled in below.
  if (Error err = base::json::Unmarshal(*data, static_cast<Manifest&>(m), opts); !err.ok()) {
    problems.push_back(Errorf("%s: %w", path, err));
    return std::nullopt;
  }
  if (Error err = m.Validate(name); !err.ok()) {
    problems.push_back(Errorf("%s: %w", path, err));
    return std::nullopt;
  }
  m.Dir = folder;
  m.Enabled = !m.DefaultOff;
  if (m.Group) {
    m.Available = true;
  } else {
    struct stat st {};
    // A missing or wrong socket does not discard the module: it is returned with Problem set, so
    // it can still be listed. stat follows links, so a link to a socket will do.
    if (::stat(m.Socket.c_str(), &st) != 0) {
      m.Problem = kNotRunning;
    } else if (!S_ISSOCK(st.st_mode)) {
      m.Problem = kNotASocket;
    } else {
      m.Available = true;
    }
  }
  return m;
}

// Why a module cannot stay, given the modules still standing; "" when it can.
std::string dropReason(const Module& m, const std::map<std::string, const Module*>& table) {
  std::string reason;
  if (!m.PartOf.empty()) {
    auto g = table.find(m.PartOf);
    if (g == table.end() || !g->second->Group) reason = Errorf("part_of %q is not an installed group", m.PartOf).message();
  }
  for (const std::string& r : m.Requires) {
    auto it = table.find(r);
    if (it == table.end()) {
      reason = Errorf("requires %q, which is not installed", r).message();
    } else if (!it->second->PartOf.empty()) {
      reason = Errorf("requires %q, which is part of %s; require that instead", r, it->second->PartOf).message();
    }
  }
  if (reason.empty() && requiresCycle(table, m.ID, m.ID, 0)) reason = "its requirements lead back to it";
  return reason;
}

}  // namespace

// Follows Requires from id, depth first, looking for target. With a requiring b and b requiring a,
// the search from a reaches b, finds a there and returns true.
bool requiresCycle(const std::map<std::string, const Module*>& table, const std::string& id,
                   const std::string& target, size_t depth) {
  // A chain longer than the table must have visited some module twice. This ends the search in
  // loops that do not contain target: if c requires a, and a and b require each other, the search
  // from c would otherwise circle between a and b.
  if (depth > table.size()) return true;
  auto it = table.find(id);
  // A missing module ends this branch without a cycle; dropReason reports it separately.
  if (it == table.end()) return false;
  for (const std::string& r : it->second->Requires) {
    if (r == target || requiresCycle(table, r, target, depth + 1)) return true;
  }
  return false;
}

Discovered Discover(std::string_view dir_view) {
  const std::string dir(dir_view);
  Discovered out;
  base::errors::Result<std::vector<entry>> entries = listDir(dir);
  if (!entries.ok()) {
    // A directory that does not exist means no modules and is no problem; other failures to list
    // it are reported.
    if (!base::fs::IsNotExist(entries.error())) out.Problems.push_back(entries.error());
    return out;
  }

  std::vector<Module> list;
  for (const entry& e : *entries) {
    if (!e.dir) continue;
    if (std::optional<Module> m = loadOne(dir, e.name, out.Problems)) list.push_back(std::move(*m));
  }

  // Drop modules whose group or requirements are gone, pass after pass,
  // until a pass drops nothing: a drop can take away what a module earlier
  // in the list needed.
  std::map<std::string, const Module*> table;
  // The table points into list, so list must not grow or be moved from while the table is in use.
  for (const Module& m : list) table[m.ID] = &m;
  std::vector<bool> dropped(list.size(), false);
  // Ends because each further pass needs a drop in the one before. If b requires c and c requires
  // something absent, the first pass keeps b and drops c, the second drops b, and the third finds
  // nothing.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (dropped[i]) continue;
      std::string reason = dropReason(list[i], table);
      if (reason.empty()) continue;
      out.Problems.push_back(Errorf("%s: %s", list[i].ManifestPath(), reason));
      // Taken out at once, so modules later in this same pass already see it as gone.
      table.erase(list[i].ID);
      dropped[i] = true;
      again = true;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // Moving waits until the passes are over, because they read the modules through the table's
    // pointers.
    if (!dropped[i]) out.Modules.push_back(std::move(list[i]));
  }
  // Ids are unique here, so equal Nav.Order values still give one definite order.
  std::stable_sort(out.Modules.begin(), out.Modules.end(), [](const Module& a, const Module& b) {
    if (a.Nav.Order != b.Nav.Order) return a.Nav.Order < b.Nav.Order;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace zevra::modreg
