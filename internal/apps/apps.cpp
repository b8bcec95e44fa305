/*
 * Turns carried JSON texts into lookup tables of app recipes and certification reports, and
 * answers from them what can be installed and where. On the first lookup catalogue() runs
 * loadFiles over the carried files: recipes are parsed and passed through Validate, reports are
 * parsed and matched to their file names, and the first error empties the tables. Get, All and
 * Certified then read that shared result without a lock, which holds only while nobody calls
 * LoadInstead at the same time. CheckLibrary serves twice, for a recipe's default folders and for
 * the folders handed to CheckFolders.
 */
#include "internal/apps/apps.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "internal/apps/unit.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"

namespace zevra::apps {

using base::format::Errorf;
using base::format::Format;

// The quoted keys here and in the JsonFields below are the file format. Recipes are parsed with
// unknown fields refused, so renaming or dropping a key of a recipe type makes a recipe that still
// uses it fail to load.
void Dir::JsonFields(json::Fields& f) {
  f("name", Name);
  f("at", At);
}

void Folder::JsonFields(json::Fields& f) {
  f("id", ID);
  f("label", Label);
  f("default", Default);
  f("at", At);
  f("write", Write, json::kOmitEmpty);
  f("hint", Hint, json::kOmitEmpty);
}

void Port::JsonFields(json::Fields& f) {
  f("name", Name);
  f("proto", Proto);
  f("port", Port);
  f("scope", Scope);
  f("web", Web, json::kOmitEmpty);
}

void ClosedPort::JsonFields(json::Fields& f) {
  f("name", Name);
  f("proto", Proto);
  f("port", Port);
}

void Env::JsonFields(json::Fields& f) {
  f("name", Name);
  f("value", Value);
}

void Health::JsonFields(json::Fields& f) {
  f("port", Port);
  f("path", Path);
}

void FirstFile::JsonFields(json::Fields& f) {
  f("dir", Dir);
  f("path", Path);
  f("content", Content);
}

void App::JsonFields(json::Fields& f) {
  f("id", ID);
  f("name", Name);
  f("version", Version);
  f("category", Category);
  f("summary", Summary);
  f("about", About);
  f("homepage", Homepage, json::kOmitEmpty);
  f("image", Image);
  f("digest", Digest, json::kOmitEmpty);
  f("tag", Tag, json::kOmitEmpty);
  f("sizes", Sizes);
  f("dirs", Dirs);
  f("folders", Folders);
  f("ports", Ports);
  f("env", Env, json::kOmitEmpty);
  f("health", Health);
  f("addon", Addon, json::kOmitEmpty);
  f("first_run", FirstRun, json::kOmitEmpty);
  f("memory_high", MemoryHigh, json::kOmitEmpty);
  f("workdir", Workdir, json::kOmitEmpty);
  f("command", Command, json::kOmitEmpty);
  f("entrypoint", Entrypoint, json::kOmitEmpty);
  f("web_path", WebPath, json::kOmitEmpty);
  f("first_files", FirstFiles, json::kOmitEmpty);
  f("first_env", FirstEnv, json::kOmitEmpty);
  f("gpu", GPU, json::kOmitEmpty);
  f("closed_ports", ClosedPorts, json::kOmitEmpty);
  f("no_multicast", NoMulticast, json::kOmitEmpty);
}

void Check::JsonFields(json::Fields& f) {
  f("name", Name);
  f("ok", OK);
  f("detail", Detail, json::kOmitEmpty);
}

void Report::JsonFields(json::Fields& f) {
  f("app", App);
  f("version", Version);
  f("digest", Digest);
  f("arch", Arch);
  f("image", Image);
  f("zevra", Zevra);
  f("podman", Podman);
  f("os", OS);
  f("at", At);
  f("passed", Passed);
  f("checks", Checks);
  f("placeholder", Placeholder, json::kOmitEmpty);
}

void OldCopy::JsonFields(json::Fields& f) {
  f("app", App);
  f("folder", Folder, json::kOmitEmpty);
  f("path", Path);
  f("moved_to", MovedTo);
  f("files", Files);
  f("bytes", Bytes);
  f("at", At);
}

// Returns the first port marked web. Validate admits at most one, so the order of Ports does not
// matter for a loaded recipe. 0 means the app has no web port, and Validate relies on that when it
// checks WebPath.
int App::WebPort() const {
  for (const apps::Port& p : Ports) {
    if (p.Web) return p.Port;
  }
  return 0;
}

bool App::HasFolder(const std::string& id) const {
  return std::any_of(Folders.begin(), Folders.end(), [&](const Folder& f) { return f.ID == id; });
}

std::optional<apps::Folder> App::FolderOf(const std::string& id) const {
  for (const Folder& f : Folders) {
    if (f.ID == id) return f;
  }
  return std::nullopt;
}

std::map<std::string, std::string> App::DefaultFolders() const {
  std::map<std::string, std::string> out;
  for (const Folder& f : Folders) out[f.ID] = f.Default;
  return out;
}

std::string App::DataDir(const UnitParams& p) const { return DataDir(p.DataRoot, p.Data); }

std::string App::DataDir(const std::string& data_root, const std::string& data) const {
  return data.empty() ? base::fs::Join(data_root, ID) : data;
}

std::string DataDirOn(const std::string& at, const std::string& id) { return base::fs::Join(at, "zevra-apps", id); }

// A recipe naming an add-on outside this set fails Validate, and with it the whole load, so a new
// add-on's name has to be added here together with its recipe.
bool KnownAddon(const std::string& name) {
  static const std::set<std::string> kAddons = {"jellyfin", "syncthing", "trek", "plex"};
  return kAddons.count(name) != 0;
}

// Any build that is not for aarch64 answers "amd64". The two words are also the keys Validate
// expects in Sizes and the arch part of a report's file name, so the spelling has to stay the same
// in all three places.
std::string BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

namespace {

// Each entry stands for itself and everything below it. Entries carry no trailing slash because
// CheckLibrary appends one, and /lib32, /lib64 and /libx32 need their own entries since "/lib/" is
// not a prefix of them.
const std::vector<std::string> kSystemDirs = {"/bin",  "/boot",   "/dev",  "/etc", "/lib", "/lib32",
                                              "/lib64", "/libx32", "/proc", "/root", "/run", "/sbin",
                                              "/sys",  "/tmp",    "/usr",  "/var", "/lost+found"};

// The recipe patterns; RE2's full match, so they mean what they say from
// the first byte to the last.
const RE2& idRE() {
  static const RE2 re("^[a-z][a-z0-9]{1,15}$");
  return re;
}
// At least one slash is required, so a bare "demo" fails. Neither ":" nor "@" can appear, which
// leaves App::Ref free to append the tag or the digest itself.
const RE2& imageRE() {
  static const RE2 re("^[a-z0-9.-]+(/[a-z0-9._-]+)+$");
  return re;
}
const RE2& digestRE() {
  static const RE2 re("^sha256:[0-9a-f]{64}$");
  return re;
}
const RE2& nameRE() {
  static const RE2 re("^[a-z][a-z0-9_-]{0,31}$");
  return re;
}
const RE2& envNameRE() {
  static const RE2 re("^[A-Z][A-Z0-9_]{0,63}$");
  return re;
}
// Admits "/", "//" and "/..", so the pattern alone does not settle a path. Mount points and
// Workdir are also put through isClean.
const RE2& pathRE() {
  static const RE2 re("^/[A-Za-z0-9/._-]*$");
  return re;
}
// Covers 1% to 99%: a leading zero, "0%" and "100%" all fail.
const RE2& memRE() {
  static const RE2 re("^[1-9][0-9]?%$");
  return re;
}
const RE2& argRE() {
  static const RE2 re("^[A-Za-z0-9/._=:-]{1,128}$");
  return re;
}
// An absolute path whose names may hold single spaces between words, as in "/opt/My App/run". A
// trailing slash fails because each slash needs a name after it, but ".." still matches and is
// left to isClean.
const RE2& entrypointRE() {
  static const RE2 re("^(/[A-Za-z0-9._-]+( [A-Za-z0-9._-]+)*)+$");
  return re;
}
// The relative counterpart of entrypointRE: no leading, trailing or doubled slash. "." and ".."
// match as names here, which is why Validate looks for them separately.
const RE2& firstPathRE() {
  static const RE2 re("^[A-Za-z0-9._-]+( [A-Za-z0-9._-]+)*(/[A-Za-z0-9._-]+( [A-Za-z0-9._-]+)*)*$");
  return re;
}

bool match(const std::string& s, const RE2& re) { return RE2::FullMatch(s, re); }

// True only when cleaning changes nothing, so "/config/" fails because it would become "/config".
// Comparing rather than correcting keeps a single spelling of each path, which the duplicate check
// on mount points depends on.
bool isClean(const std::string& p) { return base::fs::Clean(p) == p; }

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string PlusV(const Port& p) {
  return Format("{Name:%s Proto:%s Port:%d Scope:%s Web:%s}", p.Name, p.Proto, p.Port, p.Scope, boolText(p.Web));
}

std::string PlusV(const ClosedPort& p) { return Format("{Name:%s Proto:%s Port:%d}", p.Name, p.Proto, p.Port); }

std::string PlusV(const Health& h) { return Format("{Port:%d Path:%s}", h.Port, h.Path); }

// Stops at the first broken rule and returns its message, so the order of the checks decides which
// message is seen, and the tests pin both. Later blocks use sets filled by earlier ones: dirs for
// first files, tcp for the health port, opened for closed ports. Moving a block above the one that
// fills its set would refuse good recipes or let conflicts through.
Error Validate(const App& a) {
  if (!match(a.ID, idRE())) return Errorf("id %q", a.ID);
  // The limit counts bytes, not letters, so a name with accents reaches 40 sooner.
  if (a.Name.empty() || a.Name.size() > 40 || a.Name.find_first_of("\n%$\"\\") != std::string::npos) {
    return Errorf("name %q", a.Name);
  }
  if (a.Version.empty() || a.Version.find_first_of(" \n") != std::string::npos) {
    return Errorf("version %q", a.Version);
  }
  if (!match(a.Image, imageRE())) return Errorf("image %q", a.Image);
  if (!a.Digest.empty() && !match(a.Digest, digestRE())) return Errorf("digest %q", a.Digest);
  // Without a digest the tag has to match nameRE. An empty tag fails that too, so a recipe with
  // neither ends here, and App::Ref has something to append for each recipe that passes.
  if (a.Digest.empty() && !match(a.Tag, nameRE())) return Errorf("an image needs a digest");
  if (a.Summary.empty() || a.About.empty()) return Errorf("a summary and an about are needed");
  if (!a.Addon.empty() && !KnownAddon(a.Addon)) return Errorf("add-on %q is not one the zevra has", a.Addon);
  if (!a.MemoryHigh.empty() && !match(a.MemoryHigh, memRE())) return Errorf("memory_high %q", a.MemoryHigh);
  if (a.FirstRun && a.Addon.empty()) return Errorf("first_run needs an add-on to make the first account");
  if (std::find(Categories.begin(), Categories.end(), a.Category) == Categories.end()) {
    return Errorf("category %q", a.Category);
  }

  // Shared by the dirs and the folders below, so a folder cannot be mounted where a dir already
  // is: with a dir at /config, a folder at /config gives "mount point "/config" twice".
  std::set<std::string> mounts;
  auto mountPoint = [&mounts](const std::string& p) -> Error {
    if (!match(p, pathRE()) || !isClean(p) || p == "/") return Errorf("mount point %q", p);
    if (!mounts.insert(p).second) return Errorf("mount point %q twice", p);
    return Error();
  };
  std::set<std::string> dirs;
  for (const apps::Dir& d : a.Dirs) {
    if (!match(d.Name, nameRE()) || !dirs.insert(d.Name).second) return Errorf("dir %q", d.Name);
    ZEVRA_RETURN_IF_ERROR(mountPoint(d.At));
  }
  std::set<std::string> folders;
  for (const Folder& f : a.Folders) {
    if (!match(f.ID, nameRE()) || !folders.insert(f.ID).second || f.Label.empty()) return Errorf("folder %q", f.ID);
    // A default is held to the same rules as a folder passed to CheckFolders, so DefaultFolders on
    // a loaded recipe yields paths that CheckFolders accepts.
    if (Error err = CheckLibrary(f.Default); !err.ok()) return Errorf("folder %s's default: %v", f.ID, err);
    ZEVRA_RETURN_IF_ERROR(mountPoint(f.At));
  }

  // Only tcp ports are collected, because the health check at the end must name one of them. A
  // port opened for udp alone, such as 7359, does not count.
  std::set<int> tcp;
  // Keys have the form "udp/7359". The protocol is part of the key, so the same number may be
  // opened for tcp and closed for udp.
  std::set<std::string> opened;
  int webs = 0;
  for (const apps::Port& p : a.Ports) {
    if (p.Port < 1 || p.Port > 65535 || (p.Proto != "tcp" && p.Proto != "udp") || p.Name.empty()) {
      return Errorf("port %s", PlusV(p));
    }
    if (p.Scope != "local") return Errorf("port %d: only local ports, for now", p.Port);
    if (p.Web && p.Proto != "tcp") return Errorf("web port %d is not tcp", p.Port);
    if (p.Proto == "tcp") tcp.insert(p.Port);
    opened.insert(p.Proto + "/" + std::to_string(p.Port));
    if (p.Web) ++webs;
  }
  if (webs > 1) return Errorf("one web port at most");

  for (const ClosedPort& c : a.ClosedPorts) {
    if (c.Name.empty() || (c.Proto != "tcp" && c.Proto != "udp") || c.Port < 0 || c.Port > 65535) {
      return Errorf("closed port %s", PlusV(c));
    }
    // Port 0 stands for whatever port the kernel picks and is accepted for udp alone, while opened
    // ports above start at 1.
    if (c.Port == 0 && c.Proto != "udp") {
      return Errorf("closed port %s: any port the kernel picks is for udp only", PlusV(c));
    }
    const std::string key = c.Proto + "/" + std::to_string(c.Port);
    // Closed ports go into the same set as the opened ones, so a closed port listed twice is
    // refused as well, with this same message.
    if (!opened.insert(key).second) return Errorf("closed port %s is also one it opens", key);
  }

  for (const apps::Env& e : a.Env) {
    if (!match(e.Name, envNameRE()) || e.Value.find_first_of("\"'\\%$` \t\n") != std::string::npos) {
      return Errorf("setting %q", e.Name);
    }
  }
  // Unlike a mount point, "/" is allowed as the working directory: it matches pathRE and cleaning
  // leaves it as it is.
  if (!a.Workdir.empty() && (!match(a.Workdir, pathRE()) || !isClean(a.Workdir))) {
    return Errorf("workdir %q", a.Workdir);
  }
  if (!a.Entrypoint.empty() && (!match(a.Entrypoint, entrypointRE()) || !isClean(a.Entrypoint))) {
    return Errorf("entrypoint %q", a.Entrypoint);
  }
  for (const FirstFile& ff : a.FirstFiles) {
    // With a slash on both ends, "." and ".." can be found as whole names wherever they stand:
    // "a/./b" becomes "/a/./b/", which contains "/./". A name such as "a..b" still passes.
    const std::string wrapped = "/" + ff.Path + "/";
    if (!dirs.count(ff.Dir) || !match(ff.Path, firstPathRE()) || wrapped.find("/../") != std::string::npos ||
        wrapped.find("/./") != std::string::npos || ff.Content.size() > 8192) {
      return Errorf("first file %q in %q", ff.Path, ff.Dir);
    }
  }
  if (!a.WebPath.empty() && (!match(a.WebPath, pathRE()) || a.WebPort() == 0)) {
    return Errorf("web_path %q needs a web port", a.WebPath);
  }
  for (const std::string& arg : a.Command) {
    if (!match(arg, argRE())) return Errorf("command argument %q", arg);
  }
  for (const std::string& name : a.FirstEnv) {
    if (!match(name, envNameRE())) return Errorf("first-start setting %q", name);
  }
  if (!a.FirstEnv.empty() && a.Addon.empty()) return Errorf("first-start settings need an add-on to write them");
  if (!tcp.count(a.Health.Port) || !match(a.Health.Path, pathRE())) {
    return Errorf("health %s: a path on one of its tcp ports", PlusV(a.Health));
  }
  // Sizes are required only for an image pinned by digest, and then for both processor types, even
  // if the app is certified on just one. A recipe with only a tag may leave them out.
  if (!a.Digest.empty()) {
    for (const char* arch : {"amd64", "arm64"}) {
      auto it = a.Sizes.find(arch);
      if (it == a.Sizes.end() || it->second <= 0) return Errorf("no size for %s", arch);
    }
  }
  return Error();
}

Error CheckLibrary(const std::string& path) {
  if (path.empty()) return Errorf("choose a folder");
  if (path[0] != '/') return Errorf("the folder must be a full path, starting with /");
  if (!isClean(path)) return Errorf("write the folder without a trailing /, // or ..");
  if (path.size() > 200) return Errorf("that path is too long");
  // Read as unsigned so that the bytes of a UTF-8 letter, all above 127, are not taken for control
  // characters. A plain char may be signed, and "für" would then fail the test against 32.
  for (unsigned char c : path) {
    if (c < 32 || c == 127 || std::string_view(":\"'\\%$`").find(static_cast<char>(c)) != std::string_view::npos) {
      return Errorf("a folder with %q in its name cannot be used; rename it or choose another",
                    std::string(1, static_cast<char>(c)));
    }
  }
  // "/" passes every check above, since it is absolute and already in its shortest form, and it
  // lies under none of the system folders, so it needs a rule of its own.
  if (path == "/") return Errorf("the whole machine cannot be the folder; choose one");
  for (const std::string& root : kSystemDirs) {
    // The slash is added before the prefix test so that only whole names match: /var/lib is
    // refused through /var, while /variety is not.
    if (path == root || path.rfind(root + "/", 0) == 0) {
      return Errorf("%s is one of the system's own folders; choose one outside it, such as /srv or a disk", root);
    }
  }
  return Error();
}

Error CheckFolders(const App& a, const std::map<std::string, std::string>& folders) {
  // Equal counts, together with finding each recipe folder below, leave no room for an unknown id.
  // For one folder "media", {films: ...} passes the count and then fails with "no folder for" and
  // the label.
  if (folders.size() != a.Folders.size()) return Errorf("%s uses %d folder(s)", a.Name, a.Folders.size());
  for (const Folder& f : a.Folders) {
    auto it = folders.find(f.ID);
    if (it == folders.end()) return Errorf("no folder for %s", f.Label);
    if (Error err = CheckLibrary(it->second); !err.ok()) return Errorf("%s: %v", f.Label, err);
  }
  return Error();
}

namespace {

bool trusted(const std::string& id) {
  const char* env = std::getenv("ZEVRA_TEST_APPS_TRUST");
  if (env == nullptr) return false;
  std::string_view rest(env);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (!item.empty() && item == id) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct loaded {
  Tables tables;
  App jellyfin;
  Error err;
};

// On an error the tables are emptied, because loadFiles leaves in them whatever it had stored
// before it failed. The jellyfin copy stays a default App when the load fails or no such recipe
// exists, so Jellyfin() returns a reference either way.
const loaded* loadedFrom(const std::vector<File>& files) {
  auto* l = new loaded;
  l->err = loadFiles(files, l->tables);
  if (!l->err.ok()) {
    l->tables = Tables{};
  } else if (auto it = l->tables.apps.find("jellyfin"); it != l->tables.apps.end()) {
    l->jellyfin = it->second;
  }
  return l;
}

// Set by a test while no task reads the tables; never freed, as the
// carried tables are not.
const loaded* g_instead = nullptr;

const loaded& catalogue() {
  // Tested before the static below, so a replacement catalogue set early does not cause the
  // carried files to be parsed. Those are loaded at most once, and a failed load is kept too:
  // later calls return the same error.
  if (g_instead != nullptr) return *g_instead;
  static const loaded* kLoaded = loadedFrom(carriedFiles());
  return *kLoaded;
}

}  // namespace

Error loadFiles(const std::vector<File>& files, Tables& out) {
  // Pointers into files, which must not change until both loops are done.
  std::vector<const File*> recipes, reports;
  for (const File& f : files) {
    // The directory must match exactly, so a file in a deeper folder is skipped, as is one without
    // the .json ending, such as a README.
    if (base::fs::Dir(f.Path) == "catalogue" && hasSuffix(f.Path, ".json")) recipes.push_back(&f);
    if (base::fs::Dir(f.Path) == "certified" && hasSuffix(f.Path, ".json")) reports.push_back(&f);
  }
  // Sorting by path makes the first error the same whatever order the files come in.
  auto byPath = [](const File* a, const File* b) { return a->Path < b->Path; };
  std::sort(recipes.begin(), recipes.end(), byPath);
  std::sort(reports.begin(), reports.end(), byPath);
  for (const File* f : recipes) {
    App a;
    // Unknown keys are refused in recipes, so a misspelt optional key stops the load and does not
    // go unnoticed. Reports below are parsed without that option.
    if (Error err = json::Unmarshal(f->Text, a, {.disallow_unknown_fields = true}); !err.ok()) {
      return Errorf("apps: %s: %v", f->Path, err);
    }
    if (Error err = Validate(a); !err.ok()) return Errorf("apps: %s: %v", f->Path, err);
    // Tying the file name to the id keeps two differently named files from claiming one app, where
    // the later would replace the earlier in the map.
    if (base::fs::Base(f->Path) != a.ID + ".json") return Errorf("apps: %s holds %q", f->Path, a.ID);
    // The key is taken from a.ID before the assignment moves the contents of a away.
    out.apps[a.ID] = std::move(a);
  }
  for (const File* f : reports) {
    Report r;
    if (Error err = json::Unmarshal(f->Text, r); !err.ok()) return Errorf("apps: %s: %v", f->Path, err);
    if (base::fs::Base(f->Path) != r.App + "-" + r.Arch + ".json") {
      return Errorf("apps: %s is a report for %s on %s", f->Path, r.App, r.Arch);
    }
    // Keyed as "plex/amd64", the form in which Certified looks it up.
    out.reports[r.App + "/" + r.Arch] = std::move(r);
  }
  return Error();
}

Error Load() { return catalogue().err; }

Error LoadInstead(const std::vector<File>& files) {
  // A set that fails to load still takes the carried one's place, with empty tables, until the
  // next call. References obtained earlier keep pointing to the old tables, which are not freed.
  g_instead = files.empty() ? nullptr : loadedFrom(files);
  return catalogue().err;
}

// Hands out a copy, so a caller may alter the recipe without touching the shared table.
std::optional<App> Get(const std::string& id) {
  const auto& apps = catalogue().tables.apps;
  auto it = apps.find(id);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

std::vector<App> All() {
  std::vector<App> out;
  for (const auto& [id, a] : catalogue().tables.apps) out.push_back(a);
  // The map yields recipes by id, and the stable sort keeps that order for equal names, so the
  // list comes out the same each time.
  std::stable_sort(out.begin(), out.end(), [](const App& x, const App& y) { return x.Name < y.Name; });
  return out;
}

const App& Jellyfin() { return catalogue().jellyfin; }

std::pair<Report, bool> Certified(const App& a, const std::string& arch) {
  // An id listed in the environment variable gets a passing report made on the spot, before any
  // stored report is looked at. It has no version and no checks.
  if (trusted(a.ID)) {
    Report r;
    r.App = a.ID;
    r.Arch = arch;
    r.Digest = a.Digest;
    r.Passed = true;
    return {r, true};
  }
  const auto& reports = catalogue().tables.reports;
  auto it = reports.find(a.ID + "/" + arch);
  if (it == reports.end()) return {Report{}, false};
  const Report& r = it->second;
  // The report is returned even when it does not count, so NotOffered can tell a placeholder from
  // no match. Changing a recipe's digest or version ends its certification until a report for the
  // new values is carried.
  return {r, r.Passed && !r.Placeholder && r.Digest == a.Digest && r.Version == a.Version};
}

std::string NotOffered(const App& a, const std::string& arch) {
  auto [report, offered] = Certified(a, arch);
  if (offered) return "";
  // Also reached when no report exists: Certified then returns a default one, whose Placeholder is
  // false, and the sentence with name, version and arch is used.
  if (report.Placeholder) return kNoCertifiedImage;
  return a.Name + " " + a.Version + " has not been certified on this kind of machine (" + arch + ")";
}

std::string OldCopiesFile(const std::string& data_root) { return base::fs::Join(data_root, "old-copies.json"); }

std::vector<OldCopy> OldCopies(const std::string& data_root) {
  base::errors::Result<std::string> text = base::fs::ReadFile(OldCopiesFile(data_root));
  std::vector<OldCopy> out;
  // A missing, unreadable or malformed file counts as no old copies. A new empty list is returned
  // and not out, which a failed parse may have partly filled.
  if (!text.ok() || !json::Unmarshal(*text, out).ok()) return {};
  return out;
}

}  // namespace zevra::apps
