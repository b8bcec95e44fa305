/*
 * Keeps the apps module's on/off records, finds out the state of installed apps and assembles the
 * catalogue from both. The catalogue runs one task per app, and each joins the recipe with what
 * the gate, systemd, the app's health address and its add-on report. The records live in
 * state.json under StateDir; a change reads the whole file, alters one entry and writes it back
 * while holding mu_. The configuration must have been through defaults() first, because the
 * systemctl command and the account lookup are used without being tested. The free functions at
 * the end explain listening ports and folder permissions as sentences for the user.
 */
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/broker/apps/apps.h"
#include "internal/broker/containers/containers.h"
#include "internal/broker/server/tools.h"
#include "internal/durable/durable.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"

namespace zevra::broker::apps {

using base::format::Errorf;
using base::format::Format;
namespace fs = base::fs;

void appAccount::JsonFields(json::Fields& f) {
  f("user", user);
  f("password", password);
}

// Returns the reason for a refusal, or an empty string when the account is acceptable. The name is
// looked at first, so with both wrong only the name is reported.
std::string appAccount::check() const {
  static const RE2 userRE("^[A-Za-z0-9._@-]{1,64}$");
  if (!RE2::FullMatch(user, userRE)) return "the name is letters, digits and . _ @ -, at most 64";
  // Both ends are allowed: lengths 10 and 256 pass, 9 and 257 do not. size() counts bytes, so a
  // letter outside ASCII counts for more than one in UTF-8.
  if (password.size() < 10 || password.size() > 256) return "the password is 10 to 256 characters";
  // The explicit length of 3 matters: the literal starts with a NUL, and without the length the
  // set would be built as an empty string and match nothing.
  if (password.find_first_of(std::string("\0\n\r", 3)) != std::string::npos) {
    return "the password cannot have a line break in it";
  }
  return "";
}

void appRecord::JsonFields(json::Fields& f) {
  f("on", on);
  f("changed", changed, json::kOmitEmpty);
  f("by", by, json::kOmitEmpty);
}

namespace {

// Gives the uid as decimal text, the form in which listener() compares it with the kernel's socket
// table. getpwnam_r with a buffer of its own is used because catalogue entries are built in
// parallel, and getpwnam shares one static result. A null result with rc 0 means there is no such
// user; a nonzero rc means the lookup itself failed.
Result<std::string> systemUID(const std::string& name) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (rc != 0) return Errorf("user: lookup username %s: %s", name, fs::ErrnoText(rc));
    return Errorf("user: unknown user %s", name);
  }
  return std::to_string(pw.pw_uid);
}

std::string trimSpace(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1);
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

constexpr base::time::Duration kSystemctlLimit = 180 * base::time::kSecond;
// entry() spends this limit and the next two one after another, so a single installed app can hold
// up the catalogue by about 5 + 2 + 3 = 10 seconds for these probes.
constexpr base::time::Duration kUnitStateLimit = 5 * base::time::kSecond;
constexpr base::time::Duration kHealthLimit = 2 * base::time::kSecond;
constexpr base::time::Duration kInfoLimit = 3 * base::time::kSecond;

}  // namespace

// Fills in only what was left unset, so it can be run on a partly filled configuration. For the
// two durations, zero and negative values count as unset.
void AppsConfig::defaults() {
  if (StateDir.empty()) StateDir = "/var/db/zevra/apps";
  if (MediaStateDir.empty()) MediaStateDir = "/var/db/zevra/media";
  if (DataRoot.empty()) DataRoot = "/var/lib/zevra/apps";
  if (Systemctl.empty()) Systemctl = {"systemctl"};
  if (ProcRoot.empty()) ProcRoot = "/proc";
  if (Arch.empty()) Arch = zevra::apps::BuildArch();
  if (!LookupUID) LookupUID = systemUID;
  if (!FindGPU) FindGPU = [] { return zevra::apps::FindGPU("/dev"); };
  if (GPUAfter <= base::time::Duration()) GPUAfter = 60 * base::time::kSecond;
  if (JobPoll <= base::time::Duration()) JobPoll = base::time::kSecond;
  if (DiskUnits.empty()) DiskUnits = "/etc/systemd/system";
  // Has to come after ProcRoot has its own default, since it copies that value: set earlier, it
  // would stay empty when neither was configured.
  if (DiskProc.empty()) DiskProc = ProcRoot;
  if (ResolvConf.empty()) ResolvConf = "/etc/resolv.conf";
}

appsModule::appsModule(AppsConfig cfg)
    : cfg_(std::move(cfg)), log_(cfg_.Logger ? *cfg_.Logger : base::log::Logger()) {
  // health() calls with a tighter 2-second context from entry(), so this timeout matters to calls
  // that bring no shorter deadline.
  http_ = std::make_shared<base::http::Client>();
  http_->timeout = 3 * base::time::kSecond;
}

// A missing, unreadable or malformed file gives an empty map and no error, which isOn() then reads
// as every app being on. It takes no lock itself; the callers here hold mu_.
std::map<std::string, appRecord> appsModule::load() const {
  struct appsState {
    std::map<std::string, appRecord> apps;
    void JsonFields(json::Fields& f) { f("apps", apps); }
  } st;
  Result<std::string> text = fs::ReadFileNoFollow(fs::Join(cfg_.StateDir, "state.json"));
  if (!text.ok() || !json::Unmarshal(*text, st).ok()) return {};
  return st.apps;
}

// Writes the complete set, so the map must come from a load() made under the same hold of mu_. Its
// JSON shape has to match the struct in load().
Error appsModule::save(const std::map<std::string, appRecord>& apps) const {
  struct appsState {
    std::map<std::string, appRecord> apps;
    void JsonFields(json::Fields& f) { f("apps", apps); }
  } st{apps};
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(st, "", "  "));
  return durable::WriteFile(fs::Join(cfg_.StateDir, "state.json"), text, 0600);
}

bool appsModule::isOn(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, appRecord> apps = load();
  auto it = apps.find(id);
  // An app without a record counts as on; only an explicit record can say off.
  return it == apps.end() || it->second.on;
}

Error appsModule::record(const std::string& id, bool on, const std::string& by) {
  // The lock spans the load and the save. Were it released between them, two verbs could start
  // from the same file and the later save would lose the earlier one's entry.
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, appRecord> apps = load();
  apps[id] = appRecord{on, base::time::SystemClock().Now().UTC(), by};
  return save(apps);
}

Error appsModule::forget(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, appRecord> apps = load();
  // Forgetting an app that has no record succeeds without touching the file, so a removal does not
  // fail for want of one.
  if (apps.erase(id) == 0) return Error();
  return save(apps);
}

std::pair<bool, Installed> appsModule::installed(const App& a) const {
  // Without a gate no app counts as installed, so start, stop, update and folders decline in that
  // case.
  if (cfg_.Gate == nullptr) return {false, Installed{}};
  return cfg_.Gate->AppInstalled(a);
}

std::vector<App> appsModule::installedApps() const {
  std::vector<App> out;
  for (const App& a : zevra::apps::All()) {
    if (installed(a).first) out.push_back(a);
  }
  return out;
}

std::string appsModule::url(const App& a) const {
  auto it = cfg_.URLs.find(a.ID);
  if (it != cfg_.URLs.end() && !it->second.empty()) {
    std::string u = it->second;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  return "http://127.0.0.1:" + std::to_string(a.Health.Port);
}

std::shared_ptr<appAddon> appsModule::addonOf(const App& a) const {
  // Null means either that the app names no add-on or that none is registered under that name, so
  // callers have to test the result.
  if (a.Addon.empty()) return nullptr;
  auto it = addons_.find(a.Addon);
  return it == addons_.end() ? nullptr : it->second;
}

// The configured command may be several words, and the arguments follow it. The error text names
// the arguments alone, as in "systemctl enable --now photos.service: ...", whatever the configured
// prefix is.
Error appsModule::systemctl(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = cfg_.Systemctl;
  argv.insert(argv.end(), args.begin(), args.end());
  containers::Output out = containers::runOutput(ctx, server::outside(argv), kSystemctlLimit);
  if (out.err.ok()) return Error();
  return Errorf("systemctl %s: %s", joinWords(args), containers::firstLine(out.text, out.err.message()));
}

std::string appsModule::unitState(const Context& ctx, const App& a) const {
  base::context::Scoped limited(base::context::WithTimeout(ctx, kUnitStateLimit));
  base::exec::Command cmd;
  cmd.argv = cfg_.Systemctl;
  cmd.argv.insert(cmd.argv.end(), {"is-active", a.Unit()});
  cmd.stderr_to = base::exec::Stream::kDiscard;
  Result<base::exec::Output> out = base::exec::Run(limited, cmd);
  // The printed word is the answer, and the exit status is not consulted: systemctl is-active
  // exits nonzero for an inactive unit while still printing its state. A command that could not be
  // run, or that printed nothing, becomes "unknown".
  const std::string state = out.ok() ? trimSpace(out->stdout_data) : "";
  return state.empty() ? "unknown" : state;
}

json::Value appsModule::catalogue(const Context& ctx) {
  const std::vector<App> all = zevra::apps::All();
  // Sized before the tasks start, so no element moves while they write. Because the slots are
  // filled by index, the list keeps the order of All() whichever task ends first.
  std::vector<json::Value> entries(all.size());
  {
    // One task per app, each writing only its own slot.
    base::sync::TaskGroup tasks;
    for (size_t i = 0; i < all.size(); ++i) {
      tasks.Go([this, &ctx, &all, &entries, i] { entries[i] = entry(ctx, all[i]); });
    }
    // The tasks hold references to ctx, all and entries, so they must have finished before the
    // results are read or these locals go.
    tasks.Wait();
  }
  json::Object out;
  out["arch"] = json::Value(cfg_.Arch);
  json::Array list;
  for (json::Value& e : entries) list.emplace_back(std::move(e));
  out["apps"] = std::move(list);
  Result<std::vector<sysinfo::Disk>> mounted = linuxsysinfo::Filesystems(cfg_.ProcRoot);
  if (!mounted.ok()) {
    // Null says the mounts could not be read; an empty array says they were read and none
    // qualified.
    out["disks"] = nullptr;
  } else {
    json::Array disks;
    for (const sysinfo::Disk& d : *mounted) {
      // The root is listed even if CheckLibrary would refuse it as a library. Other mounts appear
      // only when it accepts them.
      if (d.MountPoint != "/" && !zevra::apps::CheckLibrary(d.MountPoint).ok()) continue;
      json::Object o;
      o["mount"] = json::Value(d.MountPoint);
      o["device"] = json::Value(d.Filesystem);
      o["total"] = d.TotalBytes;
      o["avail"] = d.AvailBytes;
      disks.emplace_back(std::move(o));
    }
    out["disks"] = std::move(disks);
  }
  out["categories"] = toValue(zevra::apps::Categories);
  out["nas_disks"] = toValue(nasDisks());
  out["old_copies"] = toValue(oldCopies(""));
  if (cfg_.Installer != nullptr) {
    std::optional<install::Job> job = cfg_.Installer->Current();
    // The installer's current job may not concern an app, in which case App is empty and the "job"
    // key is left out.
    if (job && !job->App.empty()) out["job"] = toValue(*job);
  }
  return out;
}

// The recipe's facts come first and are present for each app. Everything after the early return
// exists only for an installed one, so a reader must check "installed" before relying on those
// keys.
json::Value appsModule::entry(const Context& ctx, const App& a) {
  json::Object e;
  e["id"] = json::Value(a.ID);
  e["name"] = json::Value(a.Name);
  e["version"] = json::Value(a.Version);
  e["category"] = json::Value(a.Category);
  e["summary"] = json::Value(a.Summary);
  e["about"] = json::Value(a.About);
  e["homepage"] = json::Value(a.Homepage);
  auto size = a.Sizes.find(cfg_.Arch);
  e["size"] = size == a.Sizes.end() ? int64_t{0} : size->second;
  e["ports"] = toValue(a.Ports);
  e["folders"] = toValue(a.Folders);
  e["user"] = json::Value(a.User());
  e["web_port"] = a.WebPort();
  e["web_path"] = json::Value(a.WebPath);
  e["first_run"] = a.FirstRun;
  e["addon"] = json::Value(a.Addon);
  json::Object defaults;
  for (const zevra::apps::Folder& f : a.Folders) {
    auto pref = cfg_.Folders.find(f.ID);
    defaults[f.ID] = json::Value(pref != cfg_.Folders.end() && !pref->second.empty() ? pref->second : f.Default);
  }
  e["defaults"] = std::move(defaults);
  auto [report, offered] = zevra::apps::Certified(a, cfg_.Arch);
  e["offered"] = offered;
  if (!offered) e["not_offered"] = json::Value(zevra::apps::NotOffered(a, cfg_.Arch));
  if (offered) {
    json::Object c;
    c["at"] = json::Value(report.At);
    c["os"] = json::Value(report.OS);
    c["zevra"] = json::Value(report.Zevra);
    e["certified"] = std::move(c);
  }
  auto [is, in] = installed(a);
  e["installed"] = is;
  if (!is) return e;

  e["installed_version"] = json::Value(in.Version);
  // An app that is installed but not certified for this architecture shows no update, even when
  // the references differ. apps.update would decline it for the same reason.
  e["update"] = offered && in.Ref != a.Ref();
  e["folders_now"] = toValue(in.Folders);
  const std::string home = cfg_.DataRoot + "/" + a.ID;
  // The unit's own data path wins, and an empty one means the standard home. Both are sent, so a
  // reader can tell whether the data has been moved.
  e["data_now"] = json::Value(in.Data.empty() ? home : in.Data);
  e["data_home"] = json::Value(home);
  json::Object problems;
  for (const zevra::apps::Folder& f : a.Folders) {
    auto path = in.Folders.find(f.ID);
    if (path == in.Folders.end()) continue;
    const std::string p = folderProblem(path->second, a, f, cfg_.LookupUID);
    if (!p.empty()) problems[f.ID] = json::Value(p);
  }
  if (!problems.empty()) e["folder_problems"] = std::move(problems);
  e["on"] = isOn(a.ID);
  e["unit"] = json::Value(unitState(ctx, a));
  {
    // Each probe gets its own deadline taken from ctx, so a slow health answer does not eat into
    // the add-on's time.
    base::context::Scoped limited(base::context::WithTimeout(ctx, kHealthLimit));
    e["answering"] = health(limited, a);
  }
  std::shared_ptr<appAddon> addon = addonOf(a);
  if (addon) {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kInfoLimit));
    e["addon_state"] = toValue(addon->info(limited));
  }
  // Without a first-run step an app counts as set up at once. With one, its add-on's ready()
  // decides; if it has no add-on, nothing here can tell, and the value stays false.
  e["set_up"] = addon ? (a.FirstRun ? addon->ready() : true) : !a.FirstRun;
  return e;
}

// Returns the uid of each listening socket on the port, from the IPv4 and IPv6 tables together, so
// one account may appear twice. In a row, field 1 is the local address, field 3 the state and
// field 7 the uid. A local address of 0100007F:1F90 has port 0x1F90, which is 8080.
std::vector<std::string> listenOwners(const std::string& proc_root, int port) {
  std::vector<std::string> uids;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fs::Join(proc_root, "net", table));
    // A table that cannot be opened is passed over, as tcp6 is on a machine without IPv6.
    if (!in) continue;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> fields;
      for (std::string w; words >> w;) fields.push_back(w);
      // 0A is the kernel's code for a listening socket; established connections on the same port
      // are not counted.
      if (fields.size() < 8 || fields[3] != "0A") continue;
      const size_t colon = fields[1].find(':');
      if (colon == std::string::npos) continue;
      const std::string hex = fields[1].substr(colon + 1);
      char* end = nullptr;
      const long n = std::strtol(hex.c_str(), &end, 16);
      if (hex.empty() || *end != 0 || n != port) continue;
      uids.push_back(fields[7]);
    }
  }
  return uids;
}

// An empty answer means there is no objection to sending to the port, and it is also the answer
// when CheckListener is off. Otherwise the text says why nothing should be sent.
std::string appsModule::listener(int port, const App& a) const {
  if (!cfg_.CheckListener) return "";
  Result<std::string> uid = cfg_.LookupUID(a.User());
  if (!uid.ok()) return a.Name + "'s account, " + a.User() + ", could not be found: " + uid.error().message();
  const std::vector<std::string> owners = listenOwners(cfg_.ProcRoot, port);
  if (owners.empty()) return a.Name + " is not listening yet; it may still be starting";
  // One foreign owner is enough to refuse, even if the app holds the port too: the app might have
  // it on IPv4 while another account listens on IPv6.
  for (const std::string& owner : owners) {
    if (owner != *uid) {
      return Format("port %d is held by another account (uid %s), not %s; nothing was sent to it", port, owner,
                    a.User());
    }
  }
  return "";
}

bool appsModule::health(const Context& ctx, const App& a) {
  // An app with no health path reports as not answering, the same as one that fails; only a status
  // from 200 to 299 counts as answering.
  if (a.Health.Path.empty()) return false;
  Result<base::http::Response> resp = http_->Get(ctx, url(a) + a.Health.Path);
  if (!resp.ok()) return false;
  (void)resp->body.Close();
  return resp->status_code >= 200 && resp->status_code <= 299;
}

// One name gives "a", two give "a and b", and three give "a, b and c".
std::string joinAnd(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  return out + " and " + names.back();
}

std::string folderWords(const std::map<std::string, std::string>& folders) {
  std::vector<std::string> paths;
  for (const auto& [id, path] : folders) paths.push_back(path);
  if (paths.empty()) return "";
  // The map is ordered by folder id, so the paths are sorted again to read in path order. The
  // result starts with a space, and is empty for no folders, so callers can append it directly.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return " " + out;
}

// Returns a sentence with the remedy, or an empty string when nothing is wrong or it cannot be
// told. It reasons from owner and mode bits alone and treats the app as "others" unless it owns a
// folder it writes to.
std::string folderProblem(const std::string& path, const App& a, const zevra::apps::Folder& f,
                          const std::function<Result<std::string>(const std::string&)>& lookup_uid) {
  struct stat st;
  // Only a missing path is reported. Other failures, such as a refused permission, say nothing
  // certain about the app's own access, so they pass in silence.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? path + " does not exist" : "";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  // Climbs from the parent to just below the root: /srv/media/films checks /srv/media and then
  // /srv. The nearest closed folder is the one reported, so after that is fixed another may show
  // up higher.
  for (std::string up = fs::Dir(path); up != "/" && up != "."; up = fs::Dir(up)) {
    struct stat ust;
    if (::stat(up.c_str(), &ust) != 0) continue;
    if ((ust.st_mode & S_IXOTH) == 0) {
      return Format("%s, above the folder, cannot be entered by others; %s runs as %s, so it cannot reach the folder "
                    "-- allow it (chmod o+x %s)",
                    up, a.Name, a.User(), up);
    }
  }
  if (f.Write) {
    Result<std::string> uid = lookup_uid(a.User());
    if (!uid.ok() || *uid == std::to_string(st.st_uid)) return "";
    // Others need read, write and enter together: mode 0777 passes, while 0755 gives others only 5
    // of 7 and is reported.
    if ((st.st_mode & S_IRWXO) != S_IRWXO) {
      return Format("%s is not %s's: it runs as %s, so it cannot change what is there -- make it theirs (chown -R %s: %s)",
                    path, a.Name, a.User(), a.User(), path);
    }
    return "";
  }
  // Reading needs both bits, one to list the folder and one to enter it: 0755 passes, while 0750
  // and 0711 are reported.
  if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
    return Format("%s can only be read by its owner and group; %s runs as %s, so it sees nothing there -- make it "
                  "readable by everyone (chmod o+rx)",
                  path, a.Name, a.User());
  }
  return "";
}

}  // namespace zevra::broker::apps
