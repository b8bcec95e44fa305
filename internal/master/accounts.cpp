// The module group, the module accounts and the log files modules read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/master/master.h"

namespace zevra::master {

namespace exec = base::exec;
namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;

namespace {

// For error texts only: nothing is quoted, so an argument that holds blanks looks like several.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Puts account into the module group unless it is there or does not exist.
void ensureMember(const std::string& account, const std::string& group, gid_t gid, const accountTools& tools,
                  const Logger& logger) {
  // The ids from systemAccountTools include the primary group, so an account that has the module
  // group as its primary one is left as it is.
  auto [ids, found] = tools.groupsOf(account);
  if (!found || std::find(ids.begin(), ids.end(), gid) != ids.end()) return;
  // Without --append, usermod would replace the account's other supplementary groups by this one.
  if (Error err = tools.run({tools.usermod, "--append", "--groups", group, account}); !err.ok()) {
    logger.Printf("WARNING: %s could not be put in %s: %v", account, group, err);
    return;
  }
  logger.Printf("put %s in %s", account, group);
}

}  // namespace

accountTools systemAccountTools(const std::string& useradd, const std::string& groupadd, const std::string& usermod) {
  accountTools t;
  t.useradd = useradd;
  t.groupadd = groupadd;
  t.usermod = usermod;
  t.run = [](const std::vector<std::string>& args) -> Error {
    exec::Command cmd;
    cmd.argv = args;
    // The account tools explain their failures on stderr; sent to stdout, that text lands in
    // stdout_data and so in the error below.
    cmd.stderr_to = exec::Stream::kToStdout;
    Result<exec::Output> out = exec::Run(base::context::Background(), cmd);
    // Either Run itself failed, and there is no output to show, or the error comes from the result
    // of the finished command.
    Error err = out.ok() ? out->Err() : out.error();
    if (err.ok()) return Error();
    return Error::New(Format("%s: %v: %s", joined(args), err, trimmed(out.ok() ? out->stdout_data : "")));
  };
  t.groupsOf = [](const std::string& account) -> std::pair<std::vector<gid_t>, bool> {
    // A failed lookup of any kind counts as not found: ensureMember then does nothing, while
    // ensureAccounts goes on to useradd.
    Result<std::vector<gid_t>> ids = lookupGroups(account);
    if (!ids.ok()) return {{}, false};
    return {*ids, true};
  };
  t.gidOf = [](const std::string& group) -> std::pair<gid_t, bool> {
    Result<gid_t> gid = supervise::LookupGroup(group);
    if (!gid.ok()) return {0, false};
    return {*gid, true};
  };
  return t;
}

std::string moduleAccount(const std::string& id) { return "_zevra-" + id; }

// The group comes first, because useradd and usermod name it and the membership test needs its
// gid; without it the work ends. After that a failure is logged for its account alone and the
// others still get their turn.
void ensureAccounts(const std::vector<modreg::Module>& mods, const std::string& zevra_user,
                    const std::string& module_group, const accountTools& tools, const Logger& logger) {
  if (module_group.empty()) return;
  auto [gid, found] = tools.gidOf(module_group);
  if (!found) {
    if (Error err = tools.run({tools.groupadd, "--system", module_group}); !err.ok()) {
      logger.Printf("WARNING: the module group %s could not be made: %v", module_group, err);
      return;
    }
    // groupadd picks the number, so the group is looked up a second time to learn it.
    std::tie(gid, found) = tools.gidOf(module_group);
    if (!found) {
      logger.Printf("WARNING: the module group %s was made and cannot be found", module_group);
      return;
    }
    logger.Printf("made the group %s, for the module daemons to reach the broker", module_group);
  }

  for (const modreg::Module& m : mods) {
    if (m.Group || m.RunAs.empty()) continue;
    // Only the account derived from the id is made here: for the id "dns" that is "_zevra-dns".
    // Any other name but root is passed over, neither made nor put in the group.
    if (m.RunAs == moduleAccount(m.ID)) {
      if (tools.groupsOf(m.RunAs).second) {
        ensureMember(m.RunAs, module_group, gid, tools, logger);
        continue;
      }
      // --user-group makes a group with the account's own name, which ensureReadable later looks
      // up by RunAs and gives the log files to.
      Error err = tools.run({tools.useradd, "--system", "--user-group", "--no-create-home", "--home-dir",
                             "/nonexistent", "--shell", "/usr/sbin/nologin", "--comment", "zevra module " + m.ID,
                             "--groups", module_group, m.RunAs});
      if (!err.ok()) {
        logger.Printf("WARNING: the account %s could not be made, so module %s will not start: %v", m.RunAs, m.ID,
                      err);
      } else {
        logger.Printf("made the account %s, for module %s", m.RunAs, m.ID);
      }
    } else if (m.RunAs == "root") {
      logger.Printf("module %s runs as root; the zevra's own modules each have an account of their own", m.ID);
    }
  }
  // root passes the permission check on the broker's socket without being a member of its group.
  if (!zevra_user.empty() && zevra_user != "root") ensureMember(zevra_user, module_group, gid, tools, logger);
}

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A failed open may be wrapped as well: its -1 is skipped here.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the directory holding path, one element at a time from root,
// following no symbolic link on the way.
Result<int> openParentNoFollow(const std::string& root, const std::string& path) {
  // O_PATH is enough, since the descriptor serves only as the starting point of openat and
  // fstatat. The caller owns the one returned and has to close it.
  int dir = ::open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fs::PathError("open", root.empty() ? "/" : root, errno);
  std::string_view rest(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string walked;
  // Only names followed by a slash are opened, each relative to the one before. For
  // "/var/log/app/x.log" that is var, log and app; app is returned and x.log is left to the
  // caller.
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    walked += "/" + part;
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because the close that follows may overwrite errno.
    const int code = errno;
    ::close(dir);
    if (next < 0) {
      // With O_DIRECTORY and O_NOFOLLOW together a symbolic link also fails with ENOTDIR, so the
      // text has to name both cases.
      return Error::New(Format("%s: %s", walked, code == ENOTDIR ? "not a directory, or a symbolic link"
                                                                  : fs::ErrnoText(code)));
    }
    dir = next;
  }
  return dir;
}

}  // namespace

// Each file is handled alone: check the path, open the parent, make the file when it is missing,
// examine it, open it, and change group and mode through the descriptor. A failure skips to the
// next file. The owner stays as it was.
void ensureReadable(const modreg::Module& mod, const accountTools& tools, const Logger& logger,
                    const std::string& root) {
  if (mod.Reads.empty() || mod.RunAs != moduleAccount(mod.ID)) return;
  // The group bears the account's name. On a new system ensureAccounts has to run first, or there
  // is no group to give the files to.
  auto [gid, found] = tools.gidOf(mod.RunAs);
  if (!found) return;

  // Clean turns "/var/log/../x" into "/var/x", so that path is refused although it has the right
  // prefix. The length test refuses "/var/log/" itself, which is nine characters long.
  for (const std::string& path : mod.Reads) {
    // The master gives these files away as root: only plain paths under
    // /var/log are taken, and no symbolic link or second name of a file is
    // followed, so neither a manifest nor a link planted in a log directory
    // can hand the module another file.
    if (fs::Clean(path) != path || path.rfind("/var/log/", 0) != 0 || path.size() <= 9) {
      logger.Printf("WARNING: module %s reads %s: not a file under /var/log; left alone", mod.ID, path);
      continue;
    }
    Result<int> parent = openParentNoFollow(root, path);
    if (!parent.ok()) {
      logger.Printf("WARNING: module %s reads %s: %v", mod.ID, path, parent.error());
      continue;
    }
    Fd dir(*parent);
    const std::string name = fs::Base(path);
    struct stat st;
    // Only a missing file is made. Any other error comes up again at the second fstatat, which
    // logs it.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // O_EXCL makes this fail when the name has appeared since the look above. The umask may take
      // the group's read bit from 0640; the fchmod at the end puts it back.
      const int made = ::openat(dir.fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0640);
      if (made < 0) {
        logger.Printf("WARNING: module %s reads %s, which could not be made: %v", mod.ID, path,
                      fs::PathError("open", path, errno));
        continue;
      }
      ::close(made);
    }
    // Looked at again so that st also describes a file made just now.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logger.Printf("WARNING: module %s reads %s: %v", mod.ID, path, fs::PathError("lstat", path, errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      logger.Printf("WARNING: module %s reads %s: a symbolic link; left alone", mod.ID, path);
      continue;
    }
    // A second hard link is the same inode under another name, so changing the group here would
    // change it there too.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      logger.Printf("WARNING: module %s reads %s: %s; left alone", mod.ID, path,
                    S_ISREG(st.st_mode) ? "the file has other names" : "not a regular file");
      continue;
    }
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
    // check.
    Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    // Device and inode together identify a file, so a match shows that the descriptor is the file
    // examined above. The changes below go through the descriptor, and a later swap of the name
    // cannot redirect them.
    if (file.fd < 0 || ::fstat(file.fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      logger.Printf("WARNING: module %s reads %s: %s", mod.ID, path, "it changed while being looked at; left alone");
      continue;
    }
    if (::fchown(file.fd, static_cast<uid_t>(-1), gid) != 0) {
      logger.Printf("WARNING: module %s reads %s, which could not be given to %s: %v", mod.ID, path, mod.RunAs,
                    fs::PathError("chown", path, errno));
      continue;
    }
    if (now.st_mode & S_IRGRP) continue;
    // Adds the one bit and keeps the rest: 0600 becomes 0640.
    if (::fchmod(file.fd, (now.st_mode & 07777) | S_IRGRP) != 0) {
      logger.Printf("WARNING: module %s reads %s, which its group could not be let read: %v", mod.ID, path,
                    fs::PathError("chmod", path, errno));
    }
  }
}

}  // namespace zevra::master
