/*
 * Installs a release over the running programs and the share directory, and brings the saved
 * version back. Apply saves the current version under "previous", writes upgrade.json and only
 * then replaces files; while that state file exists, another Apply is refused. Confirm ends the
 * wait by deleting the state file, Revert by putting "previous" back first, and RollBack exchanges
 * the installed version with the saved one. New files are written under a ".new" name beside their
 * target and renamed into place, so a program's path does not show a half-written file.
 */
#include "internal/upgrade/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/clock.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::upgrade {

using base::format::Errorf;
namespace fs = base::fs;

// These keys are the format of upgrade.json, which is written by the program being replaced and
// outlives it. Changing one affects files already on disk.
void State::JsonFields(base::json::Fields& f) {
  f("version", Version);
  f("from", From);
  f("started_at", StartedAt);
  f("deadline", Deadline);
  f("window", Window, base::json::kOmitEmpty);
  f("confirmed", Confirmed);
  f("boots", Boots);
}

namespace {

std::string previousDir(const Config& cfg) { return fs::Join(cfg.WorkDir, "previous"); }
std::string stateFile(const Config& cfg) { return fs::Join(cfg.WorkDir, "upgrade.json"); }

// Uses lstat, so a symbolic link counts as present even when its target is gone.
Error lookUp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fs::PathError("lstat", path, errno);
  return Error();
}

// A rename replaces an existing file in one step but fails on a directory that has entries, which
// is why replaceTree and undoRollBack clear the way first.
Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Errorf("rename %s %s: %s", from, to, fs::ErrnoText(errno));
  }
  return Error();
}

// Copies the tree from into to: directories with their permission bits,
// regular files by copyFile, nothing else. Each directory is flushed once
// its entries are written, so a tree renamed in after a power cut is whole.
Error copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  // Follows a link, so the top directory may itself be one. The entries below are looked up with
  // lstat, and links among them are left out.
  if (::stat(from.c_str(), &st) != 0) return fs::PathError("lstat", from, errno);
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(to, st.st_mode & 0777));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, internal::readDirNames(from));
  for (const std::string& name : names) {
    const std::string src = fs::Join(from, name);
    const std::string dst = fs::Join(to, name);
    struct stat est;
    if (::lstat(src.c_str(), &est) != 0) return fs::PathError("lstat", src, errno);
    if (S_ISDIR(est.st_mode)) {
      // The subdirectory is filled and flushed before this directory is flushed below.
      ZEVRA_RETURN_IF_ERROR(copyTree(src, dst));
    } else if (S_ISREG(est.st_mode)) {
      ZEVRA_RETURN_IF_ERROR(internal::copyFile(src, dst));
    }
  }
  return durable::SyncDir(to);
}

// Puts the held copy back as "previous" after a failed rollback.
Error undoRollBack(const Config& cfg, const std::string& held, const Error& cause) {
  const std::string prev = previousDir(cfg);
  (void)internal::removeAll(prev);
  // The half-made "previous" had to be removed first, or this rename would fail on a directory
  // with entries.
  if (Error err = renamePath(held, prev); !err.ok()) {
    return Errorf("%w (and the saved version could not be put back at %s: %v)", cause, prev, err);
  }
  // The first failure is what the caller gets, even when putting the copy back worked.
  return cause;
}

}  // namespace

std::string PreviousZevractl(const Config& cfg) { return fs::Join(cfg.WorkDir, "previous", "bin", "zevractl"); }

namespace internal {

// Copies the bytes and permission bits of one file, creating the parent directories of to. An
// existing file is truncated and keeps its own mode, so replaceBinaries sets the mode itself
// afterwards.
Error copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fs::PathError("open", from, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // Kept before close, which may change errno.
    const int code = errno;
    ::close(in);
    return fs::PathError("stat", from, code);
  }
  if (Error err = fs::MkdirAll(fs::Dir(to), 0755); !err.ok()) {
    ::close(in);
    return err;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return fs::PathError("open", to, code);
  }
  char buf[64 << 10];
  Error err;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has moved no data and is simply repeated.
      if (errno == EINTR) continue;
      err = fs::PathError("read", from, errno);
      break;
    }
    err = fs::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), to);
    if (!err.ok()) break;
  }
  ::close(in);
  // Flushed before anyone renames it in: a power cut must not leave an
  // empty program where a working one was.
  if (err.ok() && ::fsync(out) != 0) err = fs::PathError("sync", to, errno);
  // Closed on every path, but a close failure is reported only if nothing failed earlier.
  if (::close(out) != 0 && err.ok()) err = fs::PathError("close", to, errno);
  return err;
}

namespace {

// The programs a step has written, by what they hold. The programs of a
// group are one file under several names (their processes then share one
// copy of its code), and a copy keeps them so: a program with the same
// bytes as one already written is a new name of that one.
class writtenPrograms {
 public:
  // The file written earlier with what src holds, or "".
  std::string same(const std::string& src, const struct stat& st) const {
    // The same device and inode prove the same file without reading it, so this is tried over all
    // entries before any bytes are compared.
    for (const entry& e : entries_) {
      if (e.dev == st.st_dev && e.ino == st.st_ino) return e.written;
    }
    for (const entry& e : entries_) {
      // Different sizes cannot hold the same bytes, which saves most full comparisons.
      if (e.size != st.st_size) continue;
      // A comparison that fails counts as different, which costs an extra copy and not a wrong
      // link.
      if (const Result<bool> same = sameFile(src, e.src); same.ok() && *same) return e.written;
    }
    return "";
  }
  // written must be the file's lasting name, since later programs are linked to it.
  void add(const std::string& src, const struct stat& st, const std::string& written) {
    entries_.push_back(entry{st.st_dev, st.st_ino, st.st_size, src, written});
  }

 private:
  struct entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::string src;
    std::string written;
  };
  std::vector<entry> entries_;
};

// Puts at to the program at from: a new name of the same program written
// before, or else a copy.
Error writeProgram(writtenPrograms& done, const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return fs::PathError("stat", from, errno);
  if (const std::string earlier = done.same(from, st); !earlier.empty()) {
    ::unlink(to.c_str());
    // link fails if the name exists, hence the unlink before it. If linking fails anyway, the copy
    // below takes over.
    if (::link(earlier.c_str(), to.c_str()) == 0) return Error();
  }
  ZEVRA_RETURN_IF_ERROR(copyFile(from, to));
  done.add(from, st, to);
  return Error();
}

}  // namespace

// Rebuilds "previous" from nothing, with the programs in "bin" and the web files in "share". The
// older saved version is gone after the first step, so RollBack moves it aside before calling
// this.
Error saveCurrent(const Config& cfg) {
  const std::string prev = previousDir(cfg);
  ZEVRA_RETURN_IF_ERROR(removeAll(prev));
  if (::mkdir(prev.c_str(), 0700) != 0) return fs::PathError("mkdir", prev, errno);
  const std::string bin = fs::Join(prev, "bin");
  if (::mkdir(bin.c_str(), 0700) != 0) return fs::PathError("mkdir", bin, errno);
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, readDirNames(cfg.SbinDir));
  writtenPrograms saved;
  for (const std::string& name : names) {
    // rfind with position 0 matches only at the start, so "zevractl" is saved and "my-zevra" is
    // not.
    if (name.rfind("zevra", 0) != 0) continue;
    ZEVRA_RETURN_IF_ERROR(writeProgram(saved, fs::Join(cfg.SbinDir, name), fs::Join(bin, name)));
  }
  // copyFile flushed the contents; this flushes the names, including those made by link.
  ZEVRA_RETURN_IF_ERROR(durable::SyncDir(bin));
  return copyTree(cfg.ShareDir, fs::Join(prev, "share"));
}

Error writeState(const Config& cfg, const State& st) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::json::MarshalIndent(st, "", "  "));
  return durable::WriteFile(stateFile(cfg), text + "\n", 0600);
}

// Installs the programs at the top level of from, one rename each. Programs in SbinDir that from
// does not contain stay as they are. A process already running keeps the old file, because its
// bytes are not overwritten.
Error replaceBinaries(const Config& cfg, const std::string& from) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, readDirNames(from));
  writtenPrograms installed;
  for (const std::string& name : names) {
    const std::string src = fs::Join(from, name);
    struct stat st;
    if (::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    const std::string target = fs::Join(cfg.SbinDir, name);
    const std::string fresh = target + ".new";
    if (const std::string earlier = installed.same(src, st); !earlier.empty()) {
      // A new name of the program just put in place, its mode already set.
      ::unlink(fresh.c_str());
      // Linked under the ".new" name and not directly to target, because link cannot replace an
      // existing name.
      if (::link(earlier.c_str(), fresh.c_str()) != 0) return fs::PathError("link", fresh, errno);
    } else {
      ZEVRA_RETURN_IF_ERROR(copyFile(src, fresh));
      // Set before the rename, so the program can be executed from the moment it appears under its
      // real name. The mode given to open is cut by the umask; chmod is not.
      if (::chmod(fresh.c_str(), 0755) != 0) {
        const Error err = fs::PathError("chmod", fresh, errno);
        ::unlink(fresh.c_str());
        return err;
      }
    }
    if (Error err = renamePath(fresh, target); !err.ok()) {
      ::unlink(fresh.c_str());
      return err;
    }
    // Records target and not fresh, because the ".new" name no longer exists after the rename.
    installed.add(src, st, target);
  }
  // One flush after the loop makes all the renames last through a power cut.
  return durable::SyncDir(cfg.SbinDir);
}

// Builds the new tree completely beside the old one, so a failed copy leaves target untouched. The
// old tree then moves to ".old", since a rename cannot replace a directory with entries, and is
// deleted once the new one is in place.
Error replaceTree(const std::string& from, const std::string& target) {
  const std::string fresh = target + ".new";
  const std::string old = target + ".old";
  // A ".new" tree left by an interrupted run would otherwise mix its files into this one.
  ZEVRA_RETURN_IF_ERROR(removeAll(fresh));
  if (Error err = copyTree(from, fresh); !err.ok()) {
    (void)removeAll(fresh);
    return err;
  }
  (void)removeAll(old);
  // With no target yet there is nothing to move aside.
  if (lookUp(target).ok()) {
    if (Error err = renamePath(target, old); !err.ok()) {
      (void)removeAll(fresh);
      return err;
    }
  }
  // If the new tree cannot take the name, the old one is moved back before the error is returned.
  if (Error err = renamePath(fresh, target); !err.ok()) {
    (void)renamePath(old, target);
    return err;
  }
  (void)removeAll(old);
  // Both renames changed the parent directory, so that is the one to flush.
  return durable::SyncDir(fs::Dir(target));
}

}  // namespace internal

Result<State> Apply(const Config& cfg, const Release& rel, base::time::Duration window) {
  ZEVRA_RETURN_IF_ERROR(Writable(cfg));
  // A second install before the first is kept or put back would save the
  // unconfirmed version as "previous", and the one that worked could no
  // longer be brought back.
  Result<std::optional<State>> pending = ReadState(cfg);
  // A state that cannot be read also refuses the install, since an upgrade may be waiting behind
  // it. A damaged state file comes back as version "unknown" and has the same effect.
  if (!pending.ok() || pending->has_value()) {
    return Error::New(
        "an earlier upgrade is still waiting: keep it or put the earlier version back before installing another");
  }
  if (Error err = internal::saveCurrent(cfg); !err.ok()) {
    return Errorf("keeping a copy of the running version: %w", err);
  }
  State st;
  st.Version = rel.Version;
  st.From = cfg.Version;
  st.StartedAt = base::time::SystemClock().Now();
  st.Window = window;
  // Written after the copy is complete and before the first program changes. If a later step
  // fails, the state file is there and "previous" is whole, so Revert can put the earlier version
  // back.
  ZEVRA_RETURN_IF_ERROR(internal::writeState(cfg, st));
  if (Error err = internal::replaceBinaries(cfg, fs::Join(rel.Root, "bin")); !err.ok()) {
    return Errorf("installing binaries: %w", err);
  }
  if (Error err = internal::replaceTree(fs::Join(rel.Root, "share"), cfg.ShareDir); !err.ok()) {
    return Errorf("installing the web interface: %w", err);
  }
  (void)internal::removeAll(fs::Join(cfg.WorkDir, "staged"));
  return st;
}

// Removes only the staged release; the installed programs, "previous" and the state file are not
// touched.
Error Discard(const Config& cfg) { return internal::removeAll(fs::Join(cfg.WorkDir, "staged")); }

Error Confirm(const Config& cfg) {
  ZEVRA_ASSIGN_OR_RETURN(std::optional<State> st, ReadState(cfg));
  if (!st) return Error::New("no upgrade is waiting to be confirmed");
  // Deleting the file is the whole confirmation. "previous" stays, so RollBack can still return to
  // it later.
  if (::unlink(stateFile(cfg).c_str()) != 0) return fs::PathError("remove", stateFile(cfg), errno);
  return Error();
}

Error Revert(const Config& cfg) {
  const std::string prev = previousDir(cfg);
  if (Error err = lookUp(prev); !err.ok()) return Errorf("there is no saved version to go back to: %w", err);
  // Reads from "previous" without moving it, so a Revert that fails part way can be run again.
  ZEVRA_RETURN_IF_ERROR(internal::replaceBinaries(cfg, fs::Join(prev, "bin")));
  ZEVRA_RETURN_IF_ERROR(internal::replaceTree(fs::Join(prev, "share"), cfg.ShareDir));
  // Removed last, so the upgrade counts as waiting until both parts are back. A file that is
  // already gone is no error.
  if (::unlink(stateFile(cfg).c_str()) != 0 && errno != ENOENT) {
    return fs::PathError("remove", stateFile(cfg), errno);
  }
  return Error();
}

Result<std::string> RollBack(const Config& cfg) {
  ZEVRA_RETURN_IF_ERROR(Writable(cfg));
  const std::string prev = previousDir(cfg);
  if (Error err = lookUp(prev); !err.ok()) return Errorf("there is no saved version to go back to: %w", err);
  // Asked before the rename below, because the tool that answers lies inside "previous".
  const std::string version = PreviousVersion(cfg);
  const std::string held = prev + ".rollback";
  ZEVRA_RETURN_IF_ERROR(internal::removeAll(held));
  // saveCurrent starts by deleting "previous", so the version to be installed must be out of its
  // way first.
  ZEVRA_RETURN_IF_ERROR(renamePath(prev, held));
  if (Error err = internal::saveCurrent(cfg); !err.ok()) {
    return undoRollBack(cfg, held, Errorf("keeping a copy of the running version: %w", err));
  }
  if (Error err = internal::replaceBinaries(cfg, fs::Join(held, "bin")); !err.ok()) {
    return undoRollBack(cfg, held, Errorf("installing the saved binaries: %w", err));
  }
  if (Error err = internal::replaceTree(fs::Join(held, "share"), cfg.ShareDir); !err.ok()) {
    return undoRollBack(cfg, held, Errorf("installing the saved web interface: %w", err));
  }
  (void)internal::removeAll(held);
  return version;
}

// Runs the saved zevractl to learn its version. The answer is "" when no tool is saved and
// "unknown" when it cannot be run, fails or exceeds the time limit.
std::string PreviousVersion(const Config& cfg) {
  const std::string tool = PreviousZevractl(cfg);
  if (!lookUp(tool).ok()) return "";
  // The state verb asks often; a saved tool that hangs must not hang it.
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(),
                                                  cfg.ToolTimeoutMs * base::time::kMillisecond);
  base::exec::Command cmd;
  cmd.argv = {tool, "-version"};
  cmd.stderr_to = base::exec::Stream::kDiscard;
  Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
  cancel();
  if (!out.ok() || !out->Err().ok()) return "unknown";
  return std::string(conftext::TrimSpace(out->stdout_data));
}

// An empty optional means no upgrade is waiting, which is the case when the file does not exist.
// Any other read failure is returned as an error.
Result<std::optional<State>> ReadState(const Config& cfg) {
  Result<std::string> text = fs::ReadFile(stateFile(cfg));
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return std::optional<State>();
    return text.error();
  }
  State st;
  if (!base::json::Unmarshal(*text, st).ok()) {
    State unknown;
    // A file that does not parse still means an upgrade is waiting. Returning a state instead of
    // an error lets Confirm remove it, while Apply keeps refusing.
    unknown.Version = "unknown";
    return std::optional<State>(unknown);
  }
  return std::optional<State>(st);
}

}  // namespace zevra::upgrade
