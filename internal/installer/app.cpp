// The app jobs: set-up, removal, data moves and the removal of old copies,
// each one AppRequest run under the job lock. Everything they leave is on
// disk: the units, the data note "data-at.json" and the list of old copies.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"
#include "internal/installer/tree.h"
#include "internal/nas/common.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::fs::Join;

// An empty string counts as not set, so defaults() may run before or after the settings are taken,
// and running it twice changes nothing.
void setIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// The separator goes in only when something is already in out, so an empty part at the front adds
// none: {"", "a"} gives "a", while {"a", ""} gives "a" with a separator after it. An empty list
// gives "", which callers test on the list itself before they join.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The form the request check asks of a path: absolute and clean.
bool cleanAbs(const std::string& p) { return !p.empty() && p[0] == '/' && base::fs::Clean(p) == p; }

}  // namespace

// Fills in what is still unset. Account is left alone on purpose of meaning: an empty Account
// tells account() to use the app's own account and make it if needed, while a name there means an
// account that has to exist already. FirstEnvDir is not given a value here either.
void AppConfig::defaults() {
  setIfEmpty(UnitDir, "/etc/systemd/system");
  setIfEmpty(DataRoot, "/var/lib/zevra/apps");
  setIfEmpty(Podman, "podman");
  setIfEmpty(Systemctl, "systemctl");
  setIfEmpty(Useradd, "useradd");
  setIfEmpty(Userdel, "userdel");
  setIfEmpty(Passwd, "/etc/passwd");
  setIfEmpty(DevRoot, "/dev");
  // The three functions are fields so that a caller can put its own in, such as a copy that fails
  // or a disk with little room; only an unset one is replaced by the real one.
  if (!Lookup) Lookup = apps::Get;
  if (!CopyFileFn) CopyFileFn = copyFile;
  if (!FreeAt) FreeAt = freeAt;
}

// Writes each setting that has a value over its field and returns whether at least one did. A
// missing key and a key with an empty value come to the same: the field keeps what it had.
bool takeSettings(const conf::Conf& settings, std::initializer_list<std::pair<std::string*, const char*>> fields) {
  bool any = false;
  for (auto [field, key] : fields) {
    if (std::string v = settings.Str(key, ""); !v.empty()) {
      *field = std::move(v);
      any = true;
    }
  }
  return any;
}

// Useradd, Userdel, Passwd and DevRoot are not read from the settings here, so they stay as the
// caller or defaults() set them.
bool AppsFromSettings(AppConfig& c, const conf::Conf& settings) {
  return takeSettings(settings, {{&c.UnitDir, "apps_unit_dir"},
                                 {&c.DataRoot, "apps_data_dir"},
                                 {&c.Podman, "apps_podman"},
                                 {&c.Systemctl, "apps_job_systemctl"},
                                 {&c.Account, "apps_account"}});
}

// Judges a request before it is run; an ok Error means it may go ahead. It asks the catalogue
// through apps::Get, while Local::App asks the configured Lookup. What depends on the units, the
// data note or the list of old copies is left to the job.
Error Check(const AppRequest& r) {
  std::optional<apps::App> app = apps::Get(r.App);
  if (!app) return Errorf("there is no application called %q", r.App);
  if (r.Op == "setup") {
    // Only the paths are judged here, not the ids; setupApp later hands the whole map, defaults
    // included, to CheckFolders.
    for (const auto& [id, path] : r.Folders) {
      if (Error err = apps::CheckLibrary(path); !err.ok()) return err;
    }
    return Error();
  }
  if (r.Op == "remove") return Error();
  // A move that names a folder moves that one folder of the app; a move without one moves the
  // app's own data and falls to the next branch.
  if (r.Op == "move" && !r.Folder.empty()) {
    if (!app->HasFolder(r.Folder)) return Errorf("%s has no folder %q", r.App, r.Folder);
    return apps::CheckLibrary(r.To);
  }
  if (r.Op == "move") {
    // The last part of the path has to be the app's ID. For syncthing,
    // "/srv/big/zevra-apps/syncthing" passes, the same with a trailing slash differs from its
    // clean form and fails, and "/srv/big/zevra-apps/other" fails on the last part.
    if (!cleanAbs(r.To) || base::fs::Base(r.To) != r.App) return Errorf("%q is not where %s's data goes", r.To, r.App);
    return Error();
  }
  if (r.Op == "drop") {
    // "/" is absolute and clean, so cleanAbs alone would let it through. Whether the path really
    // is a kept copy of this app is found out by dropOld, from the list.
    if (!cleanAbs(r.Path) || r.Path == "/") return Errorf("%q is not an old copy", r.Path);
    return Error();
  }
  return Errorf("an application is not asked to %q here", r.Op);
}

// Runs one job from start to end with mu_ held, because the jobs read the note, the units and the
// list of old copies and write them back later; two jobs mixed together would lose each other's
// changes. The helpers called from here run with the lock already taken.
std::pair<std::string, Error> Local::App(const Context& ctx, const AppRequest& req, const Progress& progress) {
  std::lock_guard lock(mu_);
  // The op is checked here as well as in Check, so a caller that skipped Check cannot reach the
  // set-up below with an unknown op: whatever is not drop, move or remove falls through to it.
  if (req.Op != "drop" && req.Op != "move" && req.Op != "remove" && req.Op != "setup") {
    return {"", Errorf("an application is not asked to %q here", req.Op)};
  }
  std::optional<apps::App> app = cfg_.Apps.Lookup(req.App);
  if (!app) return {"", Errorf("there is no application called %q", req.App)};
  // A missing progress function is replaced by one that does nothing, so the helpers can call it
  // without a test.
  const Progress say = progress ? progress : Progress([](const std::string&) {});
  if (req.Op == "drop") return dropOld(ctx, *app, req.Path, say);
  if (req.Op == "move") return moveApp(ctx, *app, req.Folder, req.To, say);
  if (req.Op == "remove") return removeApp(ctx, *app, req.Purge, say);

  // The folders are laid over each other and the later one wins: the app's defaults, then the
  // request's, then, with Keep, those of the installed unit. With Keep an installed path therefore
  // beats one in the request too.
  std::map<std::string, std::string> folders = app->DefaultFolders();
  for (const auto& [id, path] : req.Folders) folders[id] = path;
  auto [unit, ours] = unitOf(*app);
  std::string data = unit.Data;
  // Without a unit of ours the note left by an earlier removal says where the data is; no entry
  // means the app's place under DataRoot. With a unit, its Data counts even when empty, and the
  // note is not looked at.
  if (!ours) {
    const std::map<std::string, std::string> note = dataAt();
    auto it = note.find(app->ID);
    data = it == note.end() ? "" : it->second;
  }
  if (req.Keep) {
    for (const auto& [id, path] : unit.Folders) {
      // Only ids already in the map are taken over, so a folder the unit still names but the app
      // has given up does not come back.
      if (folders.count(id) != 0) folders[id] = path;
    }
  }
  auto [out, err] = setupApp(ctx, *app, folders, data, say);
  // After a failed set-up the note stays, so the next try still finds the data. A note that cannot
  // be cleared is only logged, since the set-up itself worked.
  if (err.ok() && !ours) {
    // The unit now says where the data is; a note left over is never read
    // while it is there.
    if (Error forget = noteDataAt(app->ID, ""); !forget.ok()) log_.Printf("apps: %v", forget);
  }
  return {out, err};
}

// Gives app IDs with the path of their data. A file that is missing, unreadable or not valid JSON
// counts as no notes, so the next noteDataAt writes a new file in its place.
std::map<std::string, std::string> Local::dataAt() {
  std::map<std::string, std::string> note;
  base::errors::Result<std::string> text = base::fs::ReadFile(Join(cfg_.Apps.DataRoot, "data-at.json"));
  if (!text.ok() || !json::Unmarshal(*text, note).ok()) return {};
  return note;
}

// Sets the entry of one app, or takes it out when path is empty. The whole file is read and
// written again, which keeps the other apps' entries, and so needs the job lock while more than
// one job may run.
Error Local::noteDataAt(const std::string& id, const std::string& path) {
  std::map<std::string, std::string> note = dataAt();
  if (path.empty()) {
    // Nothing to forget means nothing to write, so no file or data root comes into being just for
    // this.
    if (note.erase(id) == 0) return Error();
  } else {
    note[id] = path;
  }
  base::errors::Result<std::string> text = json::MarshalIndent(note);
  Error err = text.ok() ? Error() : text.error();
  // The result of making the data root is dropped because the write after it fails, and is
  // reported, if the folder is not there.
  if (err.ok()) {
    (void)base::fs::MkdirAll(cfg_.Apps.DataRoot, 0755);
    err = durable::WriteFile(Join(cfg_.Apps.DataRoot, "data-at.json"), *text + "\n", 0644);
  }
  if (!err.ok()) return Errorf("where %s's data is could not be noted: %w", id, err);
  return Error();
}

// The second value is true only for a unit ReadUnit knows as the zevra's. A unit that cannot be
// read looks the same here as none at all; setupApp tells the two apart with its own lstat and
// refuses the first.
std::pair<apps::Installed, bool> Local::unitOf(const apps::App& app) {
  base::errors::Result<std::string> text = base::fs::ReadFile(Join(cfg_.Apps.UnitDir, app.Unit()));
  if (!text.ok()) return {apps::Installed{}, false};
  return apps::ReadUnit(*text);
}

// ---- accounts

namespace {

// A value to compare errors with: findAccount wraps it in a message that has the name, and
// account() uses Is to tell "no such user" from a database that could not be read.
inline const Error ErrUnknownAccount = base::errors::New("user: unknown user");

// The first line of the account database with seven fields whose name is
// name; the database is a setting so that tests read their own.
base::errors::Result<std::vector<std::string>> findAccount(const std::string& passwd, const std::string& name) {
  // A read failure goes back as it is and not as an unknown account, or account() would run
  // useradd just because the file was unreadable.
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::fs::ReadFile(passwd));
  for (const std::string& line : conftext::Split(text, '\n')) {
    std::vector<std::string> f = conftext::Split(line, ':');
    if (f.size() == 7 && f[0] == name) return f;
  }
  return Error::Wrap("user: unknown user " + name, ErrUnknownAccount);
}

// Takes plain decimal digits only; an empty field, a sign or more than 18 digits gives 0, which
// account() refuses like root's. Eighteen digits fit in an int64_t, whose largest value has
// nineteen, so stoll does not throw.
int64_t number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return 0;
  return std::stoll(s);
}

}  // namespace

// Returns the uid, the gid, whether this call made the account, and an error. A configured Account
// is used as it is and never made; otherwise the app's own user is looked up, made when missing,
// and accepted when found only if ownAccount knows it. The third value tells setupApp whether a
// failure later on has to delete the account.
std::tuple<int, int, bool, Error> Local::account(const Context& ctx, const apps::App& app) {
  const AppConfig& ac = cfg_.Apps;
  const std::string name = ac.Account.empty() ? app.User() : ac.Account;
  bool made = false;
  base::errors::Result<std::vector<std::string>> found = findAccount(ac.Passwd, name);
  if (!found.ok()) {
    // Only the app's own user, and only when it is really missing, goes on to useradd. A
    // configured name that does not exist ends here.
    if (!base::errors::Is(found.error(), ErrUnknownAccount) || !ac.Account.empty()) {
      return {0, 0, false, Errorf("looking up %s: %w", name, found.error())};
    }
    // The comment and the nologin shell are the marks ownAccount looks for later, so the two
    // places have to change together. The "--" ends the options, so the name after it cannot be
    // read as one.
    auto [out, err] = run(ctx, ac.Useradd,
                          {"--system", "--user-group", "--home-dir", "/nonexistent", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", "--comment", app.Name + ", for the zevra", "--", name});
    if (!err.ok()) return {0, 0, false, Errorf("making the account %s: %s", name, firstLine(out, err))};
    // useradd picks the numbers itself, so the database is read again to learn them.
    found = findAccount(ac.Passwd, name);
    if (!found.ok())
      return {0, 0, false, Errorf("the account %s was made and cannot be found: %w", name, found.error())};
    made = true;
  }
  const int uid = static_cast<int>(number((*found)[2]));
  const int gid = static_cast<int>(number((*found)[3]));
  // A zero may be root's real number or a field number() could not read; both are refused, for the
  // group as well as the user.
  if (uid == 0 || gid == 0) return {0, 0, false, Errorf("%s is root; the application does not run as root", name)};
  // An account made just now or named in the configuration needs no mark. One found under the
  // app's own name has to carry it, or it belongs to someone else.
  if (made || !ac.Account.empty()) return {uid, gid, made, Error()};
  if (ownAccount(app)) return {uid, gid, false, Error()};
  return {0, 0, false,
          Errorf("an account named %s is already there and the zevra did not make it; nothing was changed", name)};
}

// Looks for the two marks useradd was given: the comment field, and a shell that ends in
// "nologin", so "/sbin/nologin" passes as well as "/usr/sbin/nologin". The first line of the name
// with seven fields decides, even if a later one would fit. It looks at app.User(), not at a
// configured Account.
bool Local::ownAccount(const apps::App& app) {
  base::errors::Result<std::string> text = base::fs::ReadFile(cfg_.Apps.Passwd);
  if (!text.ok()) return false;
  for (const std::string& line : conftext::Split(*text, '\n')) {
    std::vector<std::string> f = conftext::Split(line, ':');
    if (f.size() != 7 || f[0] != app.User()) continue;
    const std::string& shell = f[6];
    // The length is tested first because shell.size() - 7 would wrap round for a shorter shell,
    // and compare would throw on such a position.
    return f[4] == app.Name + ", for the zevra" && shell.size() >= 7 &&
           shell.compare(shell.size() - 7, 7, "nologin") == 0;
  }
  return false;
}

// ---- disks under app data

std::tuple<nas::Mounted, bool, bool> Local::diskAt(const std::string& path) {
  // Returns the first zevra disk whose mount point holds the path, whether there is one, and
  // whether it is mounted now. The disks come from their unit files, so one that is unplugged is
  // still found; that is how callers tell a path on a missing disk from a plain folder.
  for (const nas::Mounted& m : nas::ZevraMounts(cfg_.Disks.UnitDir)) {
    if (nas::Under(path, m.At)) return {m, true, nas::MountedAt(cfg_.Disks.Roots.Proc, m.At)};
  }
  return {nas::Mounted{}, false, false};
}

// A path on none of the zevra's disks is accepted without a further test. An unmounted disk is
// refused, since what is written there would land in the empty mount point on the disk below.
Error Local::writableAt(const std::string& path) {
  auto [disk, under, mounted] = diskAt(path);
  if (!under) return Error();
  if (!mounted) return Errorf("%s is on the disk %s, which is not mounted", path, disk.Name);
  if (disk.FSType == "btrfs" || disk.FSType == "ext4") return Error();
  return Errorf(
      "%s is on the disk %s, which is %s: apps read from such a disk and do not write to it (it keeps no "
      "owners or permissions); use a btrfs or ext4 disk",
      path, disk.Name, disk.FSType);
}

// ---- set-up

std::pair<std::string, Error> Local::pull(const Context& ctx, const std::string& ref, const Progress& progress) {
  // Each line is passed on as it arrives, blank ones left out, and all are collected in out,
  // because setupApp takes the last line of it for its error message. The text gentle returns is
  // not used.
  command cmd;
  cmd.argv = {cfg_.Apps.Podman, "pull", ref};
  std::string out;
  cmd.lines = [&](const std::string& line) {
    const std::string t(conftext::TrimSpace(line));
    out += t + "\n";
    if (!t.empty()) progress(t);
  };
  auto [ignored, err] = gentle(ctx, cmd);
  return {out, err};
}

std::pair<std::string, Error> Local::setupApp(const Context& ctx, const apps::App& app,
                                              const std::map<std::string, std::string>& folders,
                                              const std::string& data, const Progress& progress) {
  // Works in two halves. Up to the look at the folders it only reads and refuses, so a return
  // there needs no clearing up; from the image on, each thing made puts its removal into undo and
  // errors go through failed(). An empty data means the app's usual place under the data root.
  const AppConfig& ac = cfg_.Apps;
  if (Error err = apps::CheckFolders(app, folders); !err.ok()) return {"", err};
  if (!data.empty()) {
    if (Error err = apps::CheckLibrary(data); !err.ok()) return {"", Errorf("its data: %w", err)};
    // The path has to be its own resolved form. With alias a link to real, "alias/tube" resolves
    // to "real/tube" and is refused, so what the unit says is where the data really lies.
    base::errors::Result<std::string> real = resolve(data);
    if (!real.ok() || *real != data) {
      return {"", Errorf("its data, %s, leads somewhere else; nothing was changed", data)};
    }
    if (Error err = writableAt(data); !err.ok()) return {"", err};
  }
  // Only folders the app writes to need a disk that keeps owners; a read-only one may lie on an
  // exFAT stick. at() throws for a missing id, so the map has to name each of the app's folders.
  for (const apps::Folder& f : app.Folders) {
    if (!f.Write) continue;
    if (Error err = writableAt(folders.at(f.ID)); !err.ok()) return {"", err};
  }
  std::map<std::string, std::string> real;
  // A folder may be reached through a link, but the place it leads to is judged like a chosen one:
  // a link to /etc is refused. From here on the resolved path is used, and it is what goes into
  // the unit.
  for (const auto& [id, path] : folders) {
    base::errors::Result<std::string> r = resolve(path);
    if (!r.ok()) return {"", Errorf("the folder %s: %w", path, r.error())};
    if (*r != path) {
      if (Error err = apps::CheckLibrary(*r); !err.ok()) return {"", Errorf("%s leads to %s: %w", path, *r, err)};
    }
    real[id] = *r;
  }
  const std::string unit_file = Join(ac.UnitDir, app.Unit());
  apps::Installed old;
  std::optional<std::string> old_text;
  // lstat sees the name itself, so even a dangling link counts as something there; it cannot be
  // read, ours stays false and the set-up is refused.
  if (struct stat st{}; ::lstat(unit_file.c_str(), &st) == 0) {
    base::errors::Result<std::string> text = base::fs::ReadFile(unit_file);
    bool ours = false;
    if (text.ok()) {
      std::tie(old, ours) = apps::ReadUnit(*text);
      // The former text is kept whole, so that undo can write back exactly what was there.
      old_text = *text;
    }
    if (!ours) return {"", Errorf("%s is there and the zevra did not write it; nothing was changed", unit_file)};
  }
  for (const apps::Folder& f : app.Folders) {
    const std::string& p = real.at(f.ID);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A folder that does not exist yet is fine, as it is made below; any other failure stops the
      // set-up while nothing has been changed.
      if (errno != ENOENT) return {"", base::fs::PathError("lstat", p, errno)};
    } else if (!S_ISDIR(st.st_mode)) {
      return {"", Errorf("%s is a file, not a folder", p)};
    }
  }

  // What this set-up made, taken away again, newest first, when a later
  // step fails: a failed install leaves nothing of its own behind. The
  // clearing up runs also when the job itself was given up.
  const Context tidy = base::context::Background();
  // The entries hold references to tidy and ac, locals of this call, so the list must not outlive
  // it.
  std::vector<std::function<void()>> undo;
  auto failed = [&undo](Error err) -> std::pair<std::string, Error> {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return {"", std::move(err)};
  };
  std::vector<std::string> summary;

  // The image first: nothing is made for an app whose image cannot be had.
  if (auto [out, err] = run(ctx, ac.Podman, {"image", "exists", app.Ref()}); !err.ok()) {
    progress("Downloading " + app.Name + " " + app.Version);
    auto [pout, perr] = pull(ctx, app.Ref(), progress);
    if (!perr.ok()) return failed(Errorf("downloading %s: %s", app.Name, lastLineOf(pout, perr)));
    summary.push_back("downloaded " + app.Name + " " + app.Version);
    // Queued only after a download in this run; an image that was already there stays when a later
    // step fails.
    undo.push_back([this, &tidy, &ac, ref = app.Ref()] { (void)run(tidy, ac.Podman, {"rmi", ref}); });
  }

  progress("Making the account " + app.User());
  auto [uid, gid, made, aerr] = account(ctx, app);
  if (!aerr.ok()) return failed(aerr);
  if (made) {
    summary.push_back("made the account " + app.User());
    undo.push_back([this, &tidy, &ac, name = app.User()] { (void)run(tidy, ac.Userdel, {"--", name}); });
  }

  if (Error err = base::fs::MkdirAll(ac.DataRoot, 0755); !err.ok()) return failed(err);
  const std::string dir = app.DataDir(ac.DataRoot, data);
  // ownFolder is given the parent and the name below it separately, so the two are split here.
  const std::string parent = base::fs::Dir(dir), own = base::fs::Base(dir);
  if (Error err = base::fs::MkdirAll(parent, 0755); !err.ok()) return failed(err);
  auto isThere = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto madeTree = [&undo](const std::string& p) { undo.push_back([p] { (void)removeTree(p); }); };
  // Root's, with the app's group, so the app cannot swap its own folders
  // for links; each folder is opened without following one before its
  // owner and mode are set.
  if (!isThere(dir)) madeTree(dir);
  if (Error err = ownFolder(parent, own, 0750, 0, static_cast<gid_t>(gid)); !err.ok()) return failed(err);
  for (const apps::Dir& d : app.Dirs) {
    if (!isThere(Join(dir, d.Name))) madeTree(Join(dir, d.Name));
    Error err = ownFolder(parent, own + "/" + d.Name, 0750, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    if (!err.ok()) return failed(err);
  }
  std::vector<std::string> first_paths;
  // The missing files are listed before the write and looked for after it, even when the write
  // failed. That way undo deletes just those that came into being here, and no settings the user
  // already had.
  for (const apps::FirstFile& f : app.FirstFiles) {
    if (const std::string p = Join(Join(dir, f.Dir), f.Path); !isThere(p)) first_paths.push_back(p);
  }
  auto [written, ferr] = apps::WriteFirstFiles(app, dir, uid, gid);
  for (const std::string& p : first_paths) {
    if (isThere(p)) undo.push_back([p] { (void)::unlink(p.c_str()); });
  }
  if (!ferr.ok()) return failed(Errorf("its first settings: %w", ferr));
  if (!written.empty()) summary.push_back("wrote its first settings (" + join(written, ", ") + ")");

  for (const apps::Folder& f : app.Folders) {
    const std::string& p = real.at(f.ID);
    // A folder that is already there keeps its owner and mode. Of those made here, one the app
    // writes to is given to the app; a read-only one stays root's.
    if (isThere(p)) continue;
    if (Error err = base::fs::MkdirAll(p, 0755); !err.ok()) return failed(Errorf("making %s: %w", p, err));
    // rmdir takes only an empty folder, so files put there in the meantime survive an undo.
    undo.push_back([p] { (void)::rmdir(p.c_str()); });
    if (f.Write && ::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return failed(base::fs::PathError("lchown", p, errno));
    }
    summary.push_back("made " + p);
  }

  progress("Writing " + app.Unit());
  // A name with a slash is used as given, a bare one is searched for in PATH. The unit gets the
  // full path, as it does not run in this process's working directory: "bin/podman" found while in
  // /opt becomes "/opt/bin/podman".
  base::errors::Result<std::string> podman = ac.Podman.find('/') != std::string::npos
                                                 ? base::errors::Result<std::string>(ac.Podman)
                                                 : base::exec::LookPath(ac.Podman);
  if (!podman.ok()) return failed(Errorf("podman: %w", podman.error()));
  std::string podman_abs = *podman;
  if (!base::fs::IsAbs(podman_abs)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return failed(base::fs::SyscallError("getwd", errno));
    podman_abs = Join(cwd, podman_abs);
  }
  std::optional<apps::GPUDevice> gpu;
  // Finding no chip is no error: gpu stays empty and the app is set up without one.
  if (app.GPU) {
    gpu = apps::FindGPU(ac.DevRoot);
    if (gpu) summary.push_back("given the graphics chip, " + gpu->Path);
  }
  base::errors::Result<std::string> text = apps::UnitFile(app, apps::UnitParams{.Podman = podman_abs,
                                                                                .DataRoot = ac.DataRoot,
                                                                                .Folders = real,
                                                                                .Data = data,
                                                                                .UID = uid,
                                                                                .GID = gid,
                                                                                .FirstEnvDir = ac.FirstEnvDir,
                                                                                .GPU = gpu});
  if (!text.ok()) return failed(text.error());
  if (Error err = durable::WriteFile(unit_file, *text, 0644); !err.ok()) return failed(err);
  // Being the newest entry, this runs first on a failure: the unit goes back to its old text or
  // disappears and systemd is told, before the account and the image it names are removed.
  undo.push_back([this, &tidy, &ac, unit_file, old_text] {
    if (old_text) {
      (void)durable::WriteFile(unit_file, *old_text, 0644);
    } else {
      (void)::unlink(unit_file.c_str());
    }
    (void)run(tidy, ac.Systemctl, {"daemon-reload"});
  });
  if (auto [out, err] = run(ctx, ac.Systemctl, {"daemon-reload"}); !err.ok()) {
    return failed(Errorf("systemctl daemon-reload: %s", firstLine(out, err)));
  }
  // is-active succeeds only for a running unit. One that is stopped is not started here; a move
  // does its own start after the switch.
  if (auto [out, err] = run(ctx, ac.Systemctl, {"is-active", "--quiet", app.Unit()}); err.ok()) {
    progress("Restarting " + app.Name);
    if (auto [rout, rerr] = run(ctx, ac.Systemctl, {"restart", app.Unit()}); !rerr.ok()) {
      // Nothing is undone from here on: a restart that fails is reported, and the new unit, the
      // account and the folders stay.
      return {"", Errorf("restarting %s: %s", app.Name, firstLine(rout, rerr))};
    }
    summary.push_back("restarted it");
  }
  // The former image goes last, because until the restart a container could still be running from
  // it. On a first install old.Ref is empty. If the removal fails it is just left out of the
  // summary.
  if (!old.Ref.empty() && old.Ref != app.Ref()) {
    if (auto [out, err] = run(ctx, ac.Podman, {"rmi", old.Ref}); err.ok()) {
      summary.push_back("removed " + app.Name + " " + old.Version);
    }
  }
  if (summary.empty()) return {"already set up", Error()};
  return {join(summary, "; "), Error()};
}

// ---- removal

std::pair<std::string, Error> Local::removeApp(const Context& ctx, const apps::App& app, bool purge,
                                               const Progress& progress) {
  // Goes on after most failures and gathers them, so the text and the error returned can both be
  // filled. Only a foreign unit, or a data note that cannot be written, stops it before anything
  // is removed.
  const AppConfig& ac = cfg_.Apps;
  const std::string unit_file = Join(ac.UnitDir, app.Unit());
  std::vector<std::string> summary, problems;
  std::vector<std::pair<std::string, std::string>> images;
  std::string data;
  base::errors::Result<std::string> text = base::fs::ReadFile(unit_file);
  if (text.ok()) {
    auto [unit, ours] = apps::ReadUnit(*text);
    if (!ours) return {"", Errorf("%s is there and the zevra did not write it; nothing was removed", unit_file)};
    data = unit.Data;
    // The unit is the only other record of where kept data is: the note is
    // written before the unit goes, and without it nothing goes.
    if (!purge && !data.empty()) {
      if (Error err = noteDataAt(app.ID, data); !err.ok()) {
        return {"", Errorf("%w; nothing was removed", err)};
      }
    }
    // The installed image is listed only when it differs from the catalogue's, which is added
    // further down. With 1.0 installed and 2.0 in the catalogue both are tried, the older first;
    // with equal versions there is one entry.
    if (!unit.Ref.empty() && unit.Ref != app.Ref()) images.emplace_back(unit.Ref, unit.Version);
    progress("Stopping " + app.Name);
    (void)run(ctx, ac.Systemctl, {"disable", "--now", app.Unit()});
    if (::unlink(unit_file.c_str()) != 0) {
      problems.push_back(base::fs::PathError("remove", unit_file, errno).message());
    } else {
      summary.push_back("removed " + app.Unit());
    }
    if (auto [out, err] = run(ctx, ac.Systemctl, {"daemon-reload"}); !err.ok()) {
      problems.push_back("systemctl daemon-reload: " + firstLine(out, err));
    }
  } else if (base::fs::IsNotExist(text.error())) {
    // The unit may have gone in an earlier removal that kept the data; the note from then still
    // tells a purge where that data is.
    const std::map<std::string, std::string> note = dataAt();
    if (auto it = note.find(app.ID); it != note.end()) data = it->second;
  } else {
    problems.push_back(text.error().message());
  }
  images.emplace_back(app.Ref(), app.Version);

  (void)run(ctx, ac.Podman, {"rm", "-f", "--ignore", "-t", "10", app.Container()});
  for (const auto& [ref, version] : images) {
    if (auto [out, err] = run(ctx, ac.Podman, {"image", "exists", ref}); !err.ok()) continue;
    progress("Removing " + app.Name + "'s image");
    if (auto [out, err] = run(ctx, ac.Podman, {"rmi", ref}); !err.ok()) {
      problems.push_back("podman rmi: " + firstLine(out, err));
    } else {
      summary.push_back("removed " + app.Name + " " + version);
    }
  }

  if (purge) {
    // The first entry is the app's current data, the rest are old copies of it. Old copies of its
    // folders, which have Folder set, are not deleted by a purge.
    std::vector<std::string> doomed = {app.DataDir(ac.DataRoot, data)};
    for (const apps::OldCopy& c : apps::OldCopies(ac.DataRoot)) {
      if (c.App == app.ID && c.Folder.empty()) doomed.push_back(c.Path);
    }
    for (size_t i = 0; i < doomed.size(); ++i) {
      const std::string& dir = doomed[i];
      // Deleting would go on into the files of whatever is mounted there, so this folder is left
      // and the next one tried.
      if (std::vector<std::string> inside = nas::MountsUnder(cfg_.Disks.Roots.Proc, dir); !inside.empty()) {
        problems.push_back(inside.front() + " is mounted inside " + dir + "; it was not deleted");
        continue;
      }
      // A share list that cannot be read keeps the folder just as a share in it does, since it
      // might name one.
      if (base::errors::Result<std::string> share = shareIn(cfg_.Disks.SharesFile, dir); !share.ok() || !share->empty()) {
        problems.push_back((share.ok() ? "the share " + *share + " is in " + dir : share.error().message()) +
                           "; it was not deleted");
        continue;
      }
      if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0) {
        if (Error err = removeTree(dir); !err.ok()) {
          problems.push_back(err.message());
          continue;
        }
        summary.push_back("deleted " + dir);
      }
      // Index 0 is the current data, which is not on the list. An old copy that was already gone
      // reaches this line too and is forgotten.
      if (i > 0) forgetOld(app.ID, dir);
    }
    if (Error err = noteDataAt(app.ID, ""); !err.ok()) problems.push_back(err.message());
    // A configured account is never deleted, nor one under the app's name without the zevra's
    // marks.
    if (ac.Account.empty() && ownAccount(app) && findAccount(ac.Passwd, app.User()).ok()) {
      if (auto [out, err] = run(ctx, ac.Userdel, {"--", app.User()}); !err.ok()) {
        problems.push_back("userdel: " + firstLine(out, err));
      } else {
        summary.push_back("removed the account " + app.User());
      }
    }
  }
  if (!problems.empty()) return {join(summary, "; "), base::errors::New(join(problems, "; "))};
  if (summary.empty()) return {"nothing of it was left", Error()};
  return {join(summary, "; "), Error()};
}

// ---- old copies

std::vector<apps::Installed> appUnits(const std::string& dir) {
  // Returns what the units the zevra wrote in dir say; files that cannot be read or that ReadUnit
  // does not know are passed over without a word.
  std::vector<apps::Installed> out;
  for (const std::string& name : nas::listOrNothing(dir)) {
    // ".service" has eight characters, and the length is tested before the subtraction because
    // size() - 8 would wrap round for a shorter name.
    if (!nas::hasPrefix(name, "zevra-") || name.size() < 8 || name.substr(name.size() - 8) != ".service") continue;
    base::errors::Result<std::string> text = base::fs::ReadFile(Join(dir, name));
    if (!text.ok()) continue;
    if (auto [unit, ours] = apps::ReadUnit(*text); ours) out.push_back(std::move(unit));
  }
  return out;
}

// Returns the name of an installed app whose data or folders overlap path, or "" when there is
// none. A unit without Data keeps its data at DataRoot plus its ID. An app the catalogue does not
// have is named by its ID, so its files are still protected.
std::string Local::usedBy(const std::string& path) {
  const AppConfig& ac = cfg_.Apps;
  for (const apps::Installed& unit : appUnits(ac.UnitDir)) {
    std::vector<std::string> paths = {unit.Data.empty() ? Join(ac.DataRoot, unit.ID) : unit.Data};
    for (const auto& [id, p] : unit.Folders) paths.push_back(p);
    for (const std::string& p : paths) {
      if (!overlaps(p, path)) continue;
      std::optional<apps::App> app = ac.Lookup(unit.ID);
      return app ? app->Name : unit.ID;
    }
  }
  return "";
}

// Replaces the whole list. A failure is only logged, because the copying or deleting it tells of
// has already happened.
void Local::writeOld(const std::vector<apps::OldCopy>& list) {
  base::errors::Result<std::string> text = json::MarshalIndent(list);
  Error err = text.ok() ? Error() : text.error();
  if (err.ok()) {
    (void)base::fs::MkdirAll(cfg_.Apps.DataRoot, 0755);
    err = durable::WriteFile(apps::OldCopiesFile(cfg_.Apps.DataRoot), *text + "\n", 0644);
  }
  if (!err.ok()) log_.Printf("apps: the list of old copies could not be written: %v", err);
}

// App and path together are the key: a second record for the same pair replaces the first and goes
// to the end, while another app may have an entry with the same path.
void Local::recordOld(const apps::OldCopy& entry) {
  std::vector<apps::OldCopy> list = apps::OldCopies(cfg_.Apps.DataRoot);
  std::erase_if(list, [&](const apps::OldCopy& c) { return c.App == entry.App && c.Path == entry.Path; });
  list.push_back(entry);
  writeOld(list);
}

// An entry that is not there is no error; the list is then written back as it was.
void Local::forgetOld(const std::string& app, const std::string& path) {
  std::vector<apps::OldCopy> list = apps::OldCopies(cfg_.Apps.DataRoot);
  std::erase_if(list, [&](const apps::OldCopy& c) { return c.App == app && c.Path == path; });
  writeOld(list);
}

std::pair<std::string, Error> Local::dropOld(const Context&, const apps::App& app, const std::string& path,
                                             const Progress& progress) {
  // A chain of refusals comes before the one deletion, since being on the list does not prove the
  // path may still go: a disk, a share or an app can have come to use it since it was recorded.
  const AppConfig& ac = cfg_.Apps;
  std::optional<apps::OldCopy> entry;
  for (const apps::OldCopy& c : apps::OldCopies(ac.DataRoot)) {
    if (c.App == app.ID && c.Path == path) entry = c;
  }
  if (!entry) return {"", Errorf("%s is not an old copy of %s the zevra kept", path, app.Name)};
  // The list is a file on disk, so these two paths are refused even when it names them.
  if (path == base::fs::Clean(ac.DataRoot) || path == "/") return {"", Errorf("%s is not removed", path)};
  for (const nas::Mounted& m : nas::ZevraMounts(cfg_.Disks.UnitDir)) {
    // The mount point is tested against the path, not the other way round, so it catches both the
    // disk's own folder, such as /srv/big, and one that holds it, such as /srv.
    if (nas::Under(m.At, path)) return {"", Errorf("%s is the disk %s, or holds it", path, m.Name)};
  }
  // Without this an unplugged disk would look like a copy already gone: lstat would find nothing,
  // and the entry would be forgotten with the files still on the disk.
  if (auto [disk, under, mounted] = diskAt(path); under && !mounted) {
    return {"", Errorf("%s is on the disk %s, which is not mounted; plug it in to remove it", path, disk.Name)};
  }
  if (std::vector<std::string> inside = nas::MountsUnder(cfg_.Disks.Roots.Proc, path); !inside.empty()) {
    return {"", Errorf("%s is mounted inside %s; unmount it first", inside.front(), path)};
  }
  if (std::string user = usedBy(path); !user.empty()) {
    return {"", Errorf("%s uses %s; it is not an old copy any more", user, path)};
  }
  if (base::errors::Result<std::string> share = shareIn(cfg_.Disks.SharesFile, path); !share.ok()) {
    return {"", share.error()};
  } else if (!share->empty()) {
    return {"", Errorf("the share %s is in %s; remove it first", *share, path)};
  }
  // A tree that is already gone is no error. If removeTree fails the entry stays on the list, so
  // the drop can be asked for again.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
    progress("Removing " + path);
    if (Error err = removeTree(path); !err.ok()) return {"", Errorf("removing %s: %w", path, err)};
  }
  forgetOld(app.ID, path);
  // The size is the one recorded in the entry, not measured now, and Errorf serves only to format
  // the text.
  return {Errorf("removed the old copy at %s (%s)", path, human(entry->Bytes)).message(), Error()};
}

}  // namespace zevra::installer
