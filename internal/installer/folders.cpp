// The folder job: a folder on a NAS disk made ready to be shared.
#include "internal/installer/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/nas/share.h"

namespace zevra::installer {

namespace {

using base::errors::Error;
using base::format::Errorf;
using base::fs::PathError;

// Names both the account and its group; shareAccount makes whichever is missing.
constexpr const char* kShareAccount = "zevra-nas";
// Written into the account's comment field when it is made and looked for there on later runs.
// Changing this text would make shareAccount refuse the accounts it made before.
constexpr const char* kShareComment = "the zevra's shares";

// Closes a descriptor on every way out.
struct fdCloser {
  // A negative value means nothing is held and nothing is closed.
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
};

// The first size tried by the lookups below, which double it for as long as the answer does not
// fit (16384, then 32768 and so on).
std::vector<char> lookupBuffer() { return std::vector<char>(16384); }

// The account of that name, and whether there is one.
std::pair<account, bool> userNamed(const std::string& name) {
  // The strings in pw point into buf, so what is needed is copied into the account before buf
  // goes.
  std::vector<char> buf = lookupBuffer();
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) return {account{}, false};
  return {account{pw.pw_uid, pw.pw_gid, pw.pw_gecos != nullptr ? pw.pw_gecos : ""}, true};
}

bool groupExists(const std::string& name) {
  std::vector<char> buf = lookupBuffer();
  struct group gr;
  struct group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  return found != nullptr;
}

// The account name of a uid; "" when it has none.
std::string userName(uid_t uid) {
  std::vector<char> buf = lookupBuffer();
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  return found != nullptr ? pw.pw_name : "";
}

// The folder's entries, sorted bytewise, read from a copy of dirfd so the
// folder stays open for the caller.
base::errors::Result<std::vector<std::string>> names(int dirfd, const std::string& path) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate. A
  // duplicate shares its read position with dirfd, hence the rewind: walkShare lists its top
  // folder twice through one descriptor, and the second listing would otherwise start at the end
  // and find nothing.
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PathError("open", path, errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(copy);
    return PathError("open", path, e);
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error. Only errno tells the two apart, so it
  // has to be zero beforehand.
  errno = 0;
  for (struct dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return PathError("readdirent", path, e);
  std::sort(out.begin(), out.end());
  return out;
}

// Changes the open file itself, whatever path names by now; path serves only the error text. A
// call interrupted by a signal is tried again.
Error chownFd(int fd, const std::string& path, uid_t uid, gid_t gid) {
  for (;;) {
    if (::fchown(fd, uid, gid) == 0) return Error();
    if (errno != EINTR) return PathError("lchown", path, errno);
  }
}

// Group rwx and setgid on an open folder; a failure leaves it as it was.
void shareMode(int fd) {
  struct stat st;
  // Bits are only added: 0700 becomes 02770 and 0755 becomes 02775. With setgid on a folder,
  // entries made in it later take its group.
  if (::fstat(fd, &st) == 0) (void)::fchmod(fd, (st.st_mode & 07777) | 02070);
}

// The names of each file with more than one that a walk of the tree
// found, by device and inode.
using nameCounts = std::map<std::pair<dev_t, ino_t>, nlink_t>;

// Counts, in *counts, the names inside the tree of each file there with
// more than one, walking it as walkOpen does (never through a link).
Error countNames(const base::context::Context& ctx, int dirfd, const std::string& path, nameCounts* counts) {
  base::errors::Result<std::vector<std::string>> entries = names(dirfd, path);
  if (!entries.ok()) return entries.error();
  for (const std::string& name : *entries) {
    if (ctx.Done()) return ctx.Err();
    const std::string child = base::fs::Join(path, name);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", child, errno);
    if (!S_ISDIR(st.st_mode)) {
      // A file with a single link has only the name just seen and needs no count. For the others
      // each name met adds one, so a file with two names in the tree ends at 2, which giveEntry
      // compares with its link count.
      if (st.st_nlink > 1) ++(*counts)[{st.st_dev, st.st_ino}];
      continue;
    }
    // The entry may have been replaced since fstatat. A link or a file in its place fails this
    // open and ends the count, at which point no owner has been changed yet.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("open", child, errno);
    // Stays open during the recursion and closes at the end of this round, so the number of open
    // descriptors grows with the depth of the tree and not with its size.
    fdCloser close_fd{fd};
    if (Error err = countNames(ctx, fd, child, counts); !err.ok()) return err;
  }
  return Error();
}

// Gives one entry that is not a folder away, by a descriptor of the entry
// itself (a link is given away, not what it points to). An entry with
// more names than the walk found inside the tree (inside), judged on the
// file as opened, is noted in passed and left as it is: another of its
// names lies outside.
Error giveEntry(int dirfd, const std::string& name, const std::string& path, uid_t uid, gid_t gid,
                const nameCounts& inside, std::vector<std::string>* passed) {
  // O_PATH refers to the entry without opening its content, so a pipe cannot block here, and
  // together with O_NOFOLLOW it yields the link itself.
  const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  fdCloser close_fd{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("lstat", path, errno);
  // Swapped for a folder since it was looked at: not walked into now.
  if (S_ISDIR(st.st_mode)) return Error();
  if (st.st_nlink > 1) {
    auto found = inside.find({st.st_dev, st.st_ino});
    // With 3 links and 2 names counted inside, 2 < 3 and the file is left alone; with 3 of 3 it is
    // given away. A file absent from the map gained its other name after the count, or was put
    // here since, and is left alone too.
    if (found == inside.end() || found->second < st.st_nlink) {
      if (passed != nullptr) passed->push_back(path);
      return Error();
    }
  }
  for (;;) {
    // The empty name with AT_EMPTY_PATH means fd itself. Plain fchown does not accept a descriptor
    // opened with O_PATH.
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return Error();
    if (errno != EINTR) return PathError("lchown", path, errno);
  }
}

// Gives away what lies below dirfd; the folder behind dirfd is the caller's to change first. Each
// subfolder is changed before its own entries. The first error or a cancelled ctx ends the walk,
// and what was changed by then stays changed.
Error walkOpen(const base::context::Context& ctx, int dirfd, const std::string& path, uid_t uid, gid_t gid,
               const std::function<void(const std::string&)>& before, const nameCounts& inside,
               std::vector<std::string>* passed) {
  base::errors::Result<std::vector<std::string>> entries = names(dirfd, path);
  if (!entries.ok()) return entries.error();
  for (const std::string& name : *entries) {
    const std::string child = base::fs::Join(path, name);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", child, errno);
    // st was read before this call, so it only chooses the branch below. An entry swapped in the
    // meantime is met by the openat or by giveEntry, which go by what they opened themselves.
    if (before) before(child);
    if (ctx.Done()) return ctx.Err();
    if (!S_ISDIR(st.st_mode)) {
      if (Error err = giveEntry(dirfd, name, child, uid, gid, inside, passed); !err.ok()) return err;
      continue;
    }
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("open", child, errno);
    fdCloser close_fd{fd};
    if (Error err = chownFd(fd, child, uid, gid); !err.ok()) return err;
    shareMode(fd);
    if (Error err = walkOpen(ctx, fd, child, uid, gid, before, inside, passed); !err.ok()) return err;
  }
  return Error();
}

// The elements of path below base; base must be a folder at or above it.
std::vector<std::string> below(const std::string& base, const std::string& path) {
  // For base /srv/media and path /srv/media/new/deeper the rest is /new/deeper. Its leading slash
  // gives an empty first element, which is dropped, leaving "new" and "deeper".
  std::string rest = path.substr(base.size());
  std::vector<std::string> out;
  for (const std::string& e : conftext::Split(rest, '/')) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

// The broker's shares file.
struct sharesFile {
  std::vector<nas::Share> shares;
  void JsonFields(json::Fields& f) { f("shares", shares); }
};

}  // namespace

// Gives the name of the first share whose folder is dir or lies under it, and "" when there is
// none. A shares file that cannot be read or parsed is an error and not "", so a caller cannot
// mistake an unknown answer for "not shared".
base::errors::Result<std::string> shareIn(const std::string& shares_file, const std::string& dir) {
  base::errors::Result<std::string> text = base::fs::ReadFile(shares_file);
  // No file means that no share has been written yet, which is an ordinary answer.
  if (!text.ok() && base::fs::IsNotExist(text.error())) return std::string();
  sharesFile f;
  Error err = text.ok() ? json::Unmarshal(*text, f) : text.error();
  if (!err.ok()) {
    return base::format::Errorf("the shares cannot be read (%v), so whether one shows %s is not known", err, dir);
  }
  for (const nas::Share& s : f.shares) {
    if (nas::Under(s.Path, dir)) return s.Name;
  }
  return std::string();
}

// In a drop-in the empty ExecStart= clears the command of the unit itself; without it the second
// one would be added to the first instead of replacing it. wsddUnit compares the file on disk with
// this text byte for byte, so any change here leads to a rewrite and a reload on the next run.
const char* const kWsddDropIn =
    "# Written by the zevra's NAS module: Windows' discovery (WSD) only.\n"
    "[Service]\n"
    "ExecStart=\n"
    "ExecStart=/usr/sbin/wsdd2 -w\n";

// Goes over the tree twice: countNames only reads, then walkOpen changes owners by what was
// counted. The counts must be complete before the first change, because a file's other names may
// sit in folders the walk reaches later.
Error walkShare(const base::context::Context& ctx, const std::string& dir, uid_t uid, gid_t gid,
                const std::function<void(const std::string&)>& before, std::vector<std::string>* passed) {
  if (before) before(dir);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  fdCloser close_fd{fd};
  if (ctx.Done()) return ctx.Err();
  // The names inside, counted over the whole tree first: a file whose
  // every name lies inside it is the share's (a photo library's, a
  // hard-linked backup's) and is given away with the rest.
  nameCounts inside;
  // A failed or cancelled count returns here with the whole tree still as it was.
  if (Error err = countNames(ctx, fd, dir, &inside); !err.ok()) return err;
  if (Error err = chownFd(fd, dir, uid, gid); !err.ok()) return err;
  shareMode(fd);
  return walkOpen(ctx, fd, dir, uid, gid, before, inside, passed);
}

Error makeShareFolder(const std::string& base, const std::string& path, uid_t uid, gid_t gid) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", base, errno);
  std::string at = base;
  // Must not be empty: with path equal to base the loop would not run and base itself would be
  // given away. shareFolder refuses that case before it calls this.
  const std::vector<std::string> elems = below(base, path);
  for (size_t i = 0; i < elems.size(); ++i) {
    // Takes over the descriptor of the level above and closes it at the end of the round, also on
    // the early returns. The one opened below belongs to the next round, or to folder after the
    // last.
    fdCloser parent{fd};
    const bool last = i + 1 == elems.size();
    at = base::fs::Join(at, elems[i]);
    // A parent that exists already is used as it is, but the last folder has to be new: the caller
    // found it missing, and one that appeared since is not taken over.
    if (::mkdirat(parent.fd, elems[i].c_str(), last ? 0775 : 0755) != 0 && (last || errno != EEXIST)) {
      return PathError("mkdir", at, errno);
    }
    fd = ::openat(parent.fd, elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("open", at, errno);
  }
  fdCloser folder{fd};
  // The mode is set once more after this, since the umask may have cut the mode given to mkdirat
  // and 0775 lacks the setgid bit.
  if (Error err = chownFd(fd, path, uid, gid); !err.ok()) return err;
  (void)::fchmod(fd, 02775);
  return Error();
}

// Gives the uid and gid that own shared folders. A configured account has to exist and is not made
// here. Without one, the group and the account are made when missing, so a run that got only as
// far as the group is completed by the next.
std::pair<std::pair<int64_t, int64_t>, Error> Local::shareAccount(const Context& ctx, const DiskConfig& dc) {
  if (!dc.ShareAccount.empty()) {
    auto [a, found] = userNamed(dc.ShareAccount);
    if (!found) return {{0, 0}, Errorf("user: unknown user %s", dc.ShareAccount)};
    return {{a.uid, a.gid}, Error()};
  }
  // The group goes first, because useradd is given it by name with --gid.
  if (!groupExists(kShareAccount)) {
    if (auto [out, err] = run(ctx, dc.Groupadd, {"--system", kShareAccount}); !err.ok()) {
      return {{0, 0}, Errorf("making the group %s: %s", kShareAccount, firstLine(out, err))};
    }
  }
  auto [a, found] = userNamed(kShareAccount);
  if (!found) {
    auto [out, err] = run(ctx, dc.Useradd,
                          {"--system", "--gid", kShareAccount, "--home-dir", "/nonexistent", "--no-create-home",
                           "--shell", "/usr/sbin/nologin", "--comment", kShareComment, "--", kShareAccount});
    if (!err.ok()) return {{0, 0}, Errorf("making the account %s: %s", kShareAccount, firstLine(out, err))};
    // Looked up again to learn the ids that useradd chose.
    std::tie(a, found) = userNamed(kShareAccount);
    if (!found) return {{0, 0}, Errorf("user: unknown user %s", kShareAccount)};
  }
  // An account that merely has the right name is refused, as is one with uid or gid 0, which would
  // hand the shares to root's user or group. The check also runs on an account made just above.
  if (a.uid == 0 || a.gid == 0 || a.gecos.find(kShareComment) == std::string::npos) {
    return {{0, 0}, Errorf("an account named %s is there and the zevra did not make it", kShareAccount)};
  }
  return {{a.uid, a.gid}, Error()};
}

// Removes the zevra-wsdd unit if it is there and brings the wsdd2 drop-in to the wanted text.
// systemd is reloaded only when one of the two changed something.
Error Local::wsddUnit(const Context& ctx, const DiskConfig& dc) {
  const std::string unwanted = base::fs::Join(dc.UnitDir, "zevra-wsdd.service");
  bool removed = false;
  struct stat st;
  // The unit is stopped and disabled while its file still exists. The outcome is ignored, so a
  // unit that was not running does not hold up the removal.
  if (::lstat(unwanted.c_str(), &st) == 0) {
    (void)run(ctx, dc.Systemctl, {"disable", "--now", "zevra-wsdd.service"});
    if (::unlink(unwanted.c_str()) != 0 && errno != ENOENT) return PathError("remove", unwanted, errno);
    removed = true;
  }
  const std::string dropin = base::fs::Join(dc.UnitDir, "wsdd2.service.d", "zevra.conf");
  base::errors::Result<std::string> now = base::fs::ReadFile(dropin);
  // A drop-in that is missing, unreadable or different is handled the same way: it is written
  // anew.
  if (!now.ok() || *now != kWsddDropIn) {
    if (Error err = base::fs::MkdirAll(base::fs::Dir(dropin), 0755); !err.ok()) return err;
    if (Error err = durable::WriteFile(dropin, kWsddDropIn, 0644); !err.ok()) return err;
  } else if (!removed) {
    // Reached only with the right text in place and no unit removed; a removal alone still needs
    // the reload below, so that systemd forgets the unit.
    return Error();
  }
  if (auto [out, err] = run(ctx, dc.Systemctl, {"daemon-reload"}); !err.ok()) {
    return Errorf("systemd did not take %s: %s", "wsdd2.service.d/zevra.conf", firstLine(out, err));
  }
  return Error();
}

// Checks the folder, makes or gives it away where needed, and returns the name of the account that
// owns it. The name is "" for root's folder shared only for reading and for a folder on a disk
// type that has no owners of its own. The refusals before wsddUnit leave the machine untouched.
Local::Job Local::shareFolder(const Context& ctx, const Progress& progress, const DiskConfig& dc,
                              const DiskRequest& req) {
  const std::string& p = req.Path;
  if (!nas::SharePath(p)) return {"", Errorf("%q is not a folder that can be shared", p)};
  std::optional<nas::Mounted> disk;
  for (const nas::Mounted& m : nas::ZevraMounts(dc.UnitDir)) {
    if (nas::Under(p, m.At)) disk = m;
  }
  if (!disk) return {"", Errorf("%s is not on a disk the zevra mounts", p)};
  // A unit alone is not enough: with the disk absent, the folder would be made on the file system
  // beneath the mount point.
  if (!nas::MountedAt(dc.Roots.Proc, disk->At)) return {"", Errorf("the disk %s is not mounted", disk->Name)};
  if (p == disk->At) return {"", Errorf("%s is the disk %s itself; choose a folder on it", p, disk->Name)};
  const std::string apps = base::fs::Join(disk->At, "zevra-apps");
  if (nas::Under(p, apps) || nas::Under(apps, p)) {
    return {"", Errorf("%s is where apps keep their own data, or holds it; choose another folder", p)};
  }
  base::errors::Result<std::string> real = resolve(p);
  // Any link on the way makes the resolved path differ from p, as with /srv/media/link/x where
  // link points elsewhere.
  if (!real.ok() || *real != p) return {"", Errorf("%s leads somewhere else (a link is on its way)", p)};
  if (Error err = wsddUnit(ctx, dc); !err.ok()) return {"", err};
  // A file system mounted below p would be walked and given away along with the folder.
  if (std::vector<std::string> inside = nas::MountsUnder(dc.Roots.Proc, p); !inside.empty()) {
    return {"", Errorf("%s is mounted inside %s", inside.front(), p)};
  }
  if (disk->FSType != "btrfs" && disk->FSType != "ext4") {
    // These types take their files' owners from the mount options.
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {"", Error()};
    return {"", Errorf("there is no folder %s; on %s it is made on another computer", p, disk->FSType)};
  }
  auto [ids, account_err] = shareAccount(ctx, dc);
  if (!account_err.ok()) return {"", account_err};
  const uid_t uid = static_cast<uid_t>(ids.first);
  const gid_t gid = static_cast<gid_t>(ids.second);
  const std::string owner = dc.ShareAccount.empty() ? kShareAccount : dc.ShareAccount;
  auto say = [&progress](const std::string& s) {
    if (progress) progress(s);
  };

  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return {"", PathError("lstat", p, errno)};
    say("Making " + p);
    if (Error err = makeShareFolder(disk->At, p, uid, gid); !err.ok()) return {"", err};
    return {owner, Error()};
  }
  if (!S_ISDIR(st.st_mode)) return {"", Errorf("%s is a file, not a folder", p)};
  // A folder that belongs to another account, such as an app's, is left as it is even when
  // req.Write is set; its owner's name is returned instead.
  if (st.st_uid != 0) {
    const std::string name = userName(st.st_uid);
    if (name.empty()) return {"", Errorf("%s belongs to uid %d, which has no name here", p, st.st_uid)};
    return {name, Error()};
  }
  // Reading needs no change of owner, so root's tree is left alone.
  if (!req.Write) return {"", Error()};
  say("Making " + p + " the shares' to write");
  std::vector<std::string> passed;
  if (Error err = walkShare(ctx, p, uid, gid, {}, &passed); !err.ok()) {
    return {"", Errorf("making %s the shares': %w", p, err)};
  }
  if (!passed.empty()) {
    // The job's last line, which stays with its step.
    const size_t shown = std::min<size_t>(passed.size(), 3);
    std::string names = conftext::Join(std::vector<std::string>(passed.begin(), passed.begin() + shown), ", ");
    if (passed.size() > shown) names += base::format::Format(" and %d more", passed.size() - shown);
    const std::string note = base::format::Format(
        "%d %s kept %s owner, since each also has another name on the disk (a hard link) that sharing must not "
        "change: %s",
        passed.size(), passed.size() == 1 ? "file" : "files", passed.size() == 1 ? "its" : "their", names);
    log_.Printf("nas: %s: %s", p, note);
    say(note);
  }
  return {owner, Error()};
}

}  // namespace zevra::installer
