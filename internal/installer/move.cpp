// Moving an app's own data, or one of its folders, to another place: the
// tree is copied beside the target under a temporary name, checked,
// renamed into place, and the unit rewritten to point there. The source is
// never touched; it stays as an old copy until the administrator removes
// it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/clock.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/local.h"
#include "internal/installer/tree.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::fs::Join;

// Room kept free beside a copy.
constexpr int64_t kSpare = int64_t{64} << 20;

// What a folder holds: -1 when it is missing, else its entry count (up to
// one); an error when it cannot be listed for another reason.
base::errors::Result<int> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder is an answer here and not a failure, because the target of a move need not
    // exist yet. Other errors are passed on, so that an unreadable folder is not taken for an
    // empty one.
    if (errno == ENOENT) return -1;
    return base::fs::PathError("open", dir, errno);
  }
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      n = 1;
      break;
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace

// The checks that can refuse the move come before the app is stopped. After that, failures up to
// the rename go through giveUp, which drops the copy and starts the app again; a failed switch is
// put back by hand further down. An error can come with a summary: then the move itself is done
// and just the start failed.
std::pair<std::string, Error> Local::moveApp(const Context& ctx, const apps::App& app, const std::string& folder,
                                             const std::string& to, const Progress& progress) {
  const AppConfig& ac = cfg_.Apps;
  const Progress quiet = [](const std::string&) {};

  // A. The app and the paths.
  auto [unit, ours] = unitOf(app);
  if (!ours) return {"", Errorf("%s is not installed", app.Name)};
  // setupApp below is given app and not the installed unit, so with differing versions a move
  // would change the version as well.
  if (unit.Ref != app.Ref()) {
    return {"", Errorf("%s is %s; update it to %s first, then move it", app.Name, unit.Version, app.Version)};
  }
  // The defaults, overlaid with what the unit has. A folder the unit names but the app no longer
  // knows is dropped.
  std::map<std::string, std::string> folders = app.DefaultFolders();
  for (const auto& [id, path] : unit.Folders) {
    if (app.HasFolder(id)) folders[id] = path;
  }
  const std::map<std::string, std::string> old_folders = folders;
  const std::string home = Join(ac.DataRoot, app.ID);
  const std::string current = app.DataDir(ac.DataRoot, unit.Data);
  std::string from, what;
  bool write = true;
  if (!folder.empty()) {
    std::optional<apps::Folder> f = app.FolderOf(folder);
    if (!f) return {"", Errorf("%s has no folder %q", app.Name, folder)};
    if (Error err = apps::CheckLibrary(to); !err.ok()) return {"", err};
    from = folders[folder];
    what = app.Name + "'s folder " + from;
    write = f->Write;
  } else {
    what = app.Name + "'s own data";
    // An app's own data has two kinds of place: its home under the data root, or the one fixed
    // folder for it on a disk. Any other path is refused.
    if (to != home) {
      auto [disk, under, mounted] = diskAt(to);
      if (!under || to != apps::DataDirOn(disk.At, app.ID)) {
        return {"", Errorf("%s goes to a disk's zevra-apps/%s, or back to %s", what, app.ID, home)};
      }
    }
    from = current;
  }

  // B. The target.
  if (to == from) return {"", Errorf("%s is already at %s", what, to)};
  // Overlap counts in both directions, whether the target lies in the source or the source in the
  // target.
  if (overlaps(to, from)) return {"", Errorf("%s cannot move into itself, or around itself", what)};
  for (const auto& [id, path] : folders) {
    if (id == folder) continue;
    if (overlaps(to, path)) return {"", Errorf("%s is %s's folder %s, or in it", to, app.Name, path)};
  }
  // When the own data moves, current is the source and was compared above, so this is for folders
  // alone.
  if (!folder.empty() && overlaps(to, current)) {
    return {"", Errorf("%s is where %s keeps its own data", to, app.Name)};
  }
  // The checks around this one compare paths as text, which holds only if no link on the way leads
  // elsewhere. The path therefore has to resolve to itself.
  if (base::errors::Result<std::string> real = resolve(to); !real.ok() || *real != to) {
    return {"", Errorf("%s leads somewhere else (a link is on its way); nothing was changed", to)};
  }
  if (std::string user = usedBy(to); !user.empty()) {
    return {"", Errorf("%s uses %s, or something in it; choose another place", user, to)};
  }
  // A folder with a mount inside can be neither removed nor replaced by a rename, and what is
  // mounted there is another filesystem.
  for (const std::string& p : {from, to}) {
    if (std::vector<std::string> inside = nas::MountsUnder(cfg_.Disks.Roots.Proc, p); !inside.empty()) {
      return {"", Errorf("%s is mounted inside %s; unmount it first", inside.front(), p)};
    }
  }
  // With the disk unmounted, the copy would land on the filesystem below its mount point. The
  // mount point itself is refused because the staging folder beside it would be off the disk, and
  // a rename does not cross filesystems.
  if (auto [disk, under, mounted] = diskAt(to); under) {
    if (!mounted) return {"", Errorf("the disk %s is not mounted", disk.Name)};
    if (to == disk.At) return {"", Errorf("%s is the disk %s itself; a folder on it is chosen", to, disk.Name)};
    // A folder the app just reads needs no place it can write to.
    if (write) {
      if (Error err = writableAt(to); !err.ok()) return {"", err};
    }
  }
  bool on_old = false;
  base::errors::Result<int> held = entries(to);
  if (!held.ok()) return {"", held.error()};
  // Files at the target are accepted in one case: they are the recorded old copy of this very app
  // and folder. After a move from A to B, moving back finds the old copy at A and may replace it.
  if (*held > 0) {
    for (const apps::OldCopy& c : apps::OldCopies(ac.DataRoot)) {
      if (c.App == app.ID && c.Folder == folder && c.Path == to) on_old = true;
    }
    if (!on_old) {
      return {"", Errorf("%s already has files in it; choose an empty place, or move them away first", to)};
    }
    // The old copy there is replaced: a share still showing it would lose
    // what it holds.
    if (base::errors::Result<std::string> share = shareIn(cfg_.Disks.SharesFile, to); !share.ok()) {
      return {"", share.error()};
    } else if (!share->empty()) {
      return {"", Errorf("the share %s is in %s; remove it first", *share, to)};
    }
  }
  // lstat does not follow a link, so a link in the source's place is refused and not copied
  // through.
  if (struct stat st{}; ::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return {"", Errorf("there is nothing at %s to move", from)};
  }
  base::errors::Result<TreeCount> before = treeSize(from);
  if (!before.ok()) return {"", Errorf("reading %s: %w", from, before.error())};
  // For 1 GiB of files, 1088 MiB must be free. An old copy at the target does not count as room,
  // since it stays until the new copy is checked. If the free space is unknown, the check is left
  // out.
  if (auto [free, known] = ac.FreeAt(to); known && free < before->bytes + kSpare) {
    return {"", Errorf("%s needs %s and %s has %s free", what, human(before->bytes), base::fs::Dir(to), human(free))};
  }

  // C. Stopping the app.
  const std::string staging = Join(base::fs::Dir(to), "." + base::fs::Base(to) + ".zevra-moving");
  (void)removeTree(staging);
  if (Error err = base::fs::MkdirAll(base::fs::Dir(to), 0755); !err.ok()) return {"", err};
  // Asked before the stop, so that an app that was not running stays stopped afterwards. is-active
  // can exit with an error while an app is still starting, so the word it prints is read too.
  auto [state, active_err] = run(ctx, ac.Systemctl, {"is-active", app.Unit()});
  const std::string st(conftext::TrimSpace(state));
  const bool was_running = active_err.ok() || st == "activating" || st == "reloading";
  progress("Stopping " + app.Name);
  if (auto [out, err] = run(ctx, ac.Systemctl, {"stop", app.Unit()}); !err.ok()) {
    return {"", Errorf("stopping %s: %s", app.Name, firstLine(out, err))};
  }

  // The app comes back on every way out, also when the job was cancelled.
  const Context keep = base::context::WithoutCancel(ctx);
  auto startAgain = [&]() -> Error {
    if (!was_running) return Error();
    progress("Starting " + app.Name + " again");
    if (auto [out, err] = run(keep, ac.Systemctl, {"start", app.Unit()}); !err.ok()) {
      return Errorf("starting %s: %s", app.Name, firstLine(out, err));
    }
    return Error();
  };
  // For failures before the copy is in place: the unit still points to the source, so dropping the
  // staging folder and starting the app is enough. If the start fails too, both errors are told.
  auto giveUp = [&](const Error& first) -> std::pair<std::string, Error> {
    (void)removeTree(staging);
    if (Error start = startAgain(); !start.ok()) return {"", Errorf("%v; and %v", first, start)};
    return {"", first};
  };

  // D. Copying.
  base::errors::Result<TreeCount> counted = treeSize(from);
  if (!counted.ok()) return giveUp(Errorf("reading %s: %w", from, counted.error()));
  const TreeCount total = *counted;
  progress(Errorf("Copying %d files, %s, to %s", total.files, human(total.bytes), to).message());
  bool owners = true;
  // On a disk with another filesystem than these two, the copy is made without asking for owners;
  // a target that is on no such disk keeps them.
  if (auto [disk, under, mounted] = diskAt(to); under && disk.FSType != "btrfs" && disk.FSType != "ext4") {
    owners = false;
  }
  auto last = std::chrono::steady_clock::now();
  auto [copied, cerr] = copyTree(
      ctx, from, staging, owners,
      [&](const TreeCount& done) {
        const auto now = std::chrono::steady_clock::now();
        // At most one line about every two seconds, however many files go by.
        if (now - last <= std::chrono::seconds(2)) return;
        last = now;
        progress(Errorf("Copied %d of %d files, %s of %s", done.files, total.files, human(done.bytes), human(total.bytes))
                     .message());
      },
      ac.CopyFileFn);
  if (!cerr.ok()) return giveUp(Errorf("copying %s to %s: %w", from, to, cerr));

  // E. Checking the copy.
  progress("Checking the copy");
  ::sync();
  base::errors::Result<TreeCount> there = treeSize(staging);
  // Two counts have to equal the total: what copyTree says it copied, and what is found on reading
  // the staging folder again. Files and bytes are compared. If the folder cannot be read, the
  // message shows zeros for it.
  if (!there.ok() || copied != total || *there != total) {
    const TreeCount shown = there.ok() ? *there : TreeCount{};
    return giveUp(
        Errorf("the copy at %s does not match %s (%d files, %s there; %d files, %s here); nothing was switched", to,
               from, shown.files, human(shown.bytes), total.files, human(total.bytes)));
  }

  // F. Switching.
  if (on_old) {
    // The old copy goes only now that the new one has passed its check. Otherwise rmdir clears an
    // empty target; if files have appeared there meanwhile it fails, and so does the rename, which
    // ends in giveUp.
    if (Error err = removeTree(to); !err.ok()) return giveUp(Errorf("removing the old copy at %s: %w", to, err));
    forgetOld(app.ID, to);
  } else {
    (void)::rmdir(to.c_str());
  }
  if (::rename(staging.c_str(), to.c_str()) != 0) return giveUp(base::fs::PathError("rename", staging, errno));
  std::map<std::string, std::string> new_folders = folders;
  std::string data = unit.Data;
  if (!folder.empty()) {
    new_folders[folder] = to;
  } else {
    // An empty path in the unit stands for the home under the data root.
    data = to == home ? "" : to;
  }
  // The way back uses keep, so a cancelled job can still restore the unit. The copy is removed
  // only once the old settings are in place again; if that fails it is kept, because the unit may
  // already point to it.
  if (auto [out, err] = setupApp(ctx, app, new_folders, data, quiet); !err.ok()) {
    auto [bout, berr] = setupApp(keep, app, old_folders, unit.Data, quiet);
    if (!berr.ok()) {
      return {"", Errorf("switching %s to %s: %v; and putting it back: %v -- the copy at %s is kept, and %s is stopped",
                         app.Name, to, err, berr, to, app.Name)};
    }
    (void)removeTree(to);
    if (Error start = startAgain(); !start.ok()) {
      return {"", Errorf("switching %s to %s: %v; and %v", app.Name, to, err, start)};
    }
    return {"", Errorf("switching %s to %s: %w; it is where it was", app.Name, to, err)};
  }

  // G. Finishing.
  recordOld(apps::OldCopy{.App = app.ID,
                          .Folder = folder,
                          .Path = from,
                          .MovedTo = to,
                          .Files = total.files,
                          .Bytes = total.bytes,
                          .At = base::time::SystemClock().Now().Local().FormatRFC3339Nano()});
  const std::string summary = Errorf("moved %d files, %s, to %s; the old copy is kept at %s until it is removed",
                                     total.files, human(total.bytes), to, from)
                                  .message();
  // The move stands even if the app does not start: the old copy is already recorded, and the
  // summary is returned along with the error.
  if (Error start = startAgain(); !start.ok()) return {summary, Errorf("%s, and %v", summary, start)};
  return {summary, Error()};
}

}  // namespace zevra::installer
