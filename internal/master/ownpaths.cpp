// The master's own files and the directories the other programs rely on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/format/format.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/fleet/fleet.h"
#include "internal/master/master.h"
#include "internal/selfcert/selfcert.h"

namespace zevra::master {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;

namespace {

Error errnoText(int code) { return Error::New(fs::ErrnoText(code)); }

}  // namespace

std::string modeString(mode_t perm) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int i = 8; i >= 0; --i) s += (perm & (1u << i)) ? letters[(8 - i) % 3] : '-';
  return s;
}

void fixOne(const pathRule& rule, int uid, int gid, const Logger& logger) {
  struct stat st;
  if (::lstat(rule.path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    logger.Printf("WARNING: %s (%s) is a directory and was left alone", rule.what, rule.path);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    logger.Printf("WARNING: %s (%s) is a symlink and was left alone", rule.what, rule.path);
    return;
  }
  // The database's directory belongs to the API's account, which could put
  // a link or a second name of another file there: the owner and mode are
  // changed only through a descriptor of the file looked at, and only while
  // it has no other name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    logger.Printf("WARNING: %s (%s) is %s and was left alone", rule.what, rule.path,
                  S_ISREG(st.st_mode) ? "a file with other names" : "not a regular file");
    return;
  }
  const int fd = ::open(rule.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat now;
  if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    if (fd >= 0) ::close(fd);
    logger.Printf("WARNING: %s (%s) changed while being looked at and was left alone", rule.what, rule.path);
    return;
  }
  const int want_uid = rule.owner == "zevra" ? uid : 0;
  const int want_gid = gid;
  const int have_uid = static_cast<int>(now.st_uid), have_gid = static_cast<int>(now.st_gid);
  if (have_uid != want_uid || have_gid != want_gid) {
    int rc;
    do {
      rc = ::fchown(fd, static_cast<uid_t>(want_uid), static_cast<gid_t>(want_gid));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      logger.Printf("WARNING: %s (%s) is owned %d:%d and should be %d:%d, and could not be changed: %v", rule.what,
                    rule.path, have_uid, have_gid, want_uid, want_gid, errnoText(errno));
      ::close(fd);
      return;
    }
    logger.Printf("fixed the owner of %s (%s): %d:%d -> %d:%d", rule.what, rule.path, have_uid, have_gid, want_uid,
                  want_gid);
  }
  const mode_t have = now.st_mode & 0777;
  const mode_t want = have & rule.mode;
  if (want != have) {
    if (::fchmod(fd, want) != 0) {
      logger.Printf("WARNING: %s (%s) is %s, wanted no more than %s, and could not be changed: %v", rule.what,
                    rule.path, modeString(have), modeString(rule.mode), errnoText(errno));
    } else {
      logger.Printf("tightened the mode of %s (%s): %s -> %s", rule.what, rule.path, modeString(have),
                    modeString(want));
    }
  }
  ::close(fd);
}

void ensureOwnPaths(const conf::Conf& cfg, const std::string& zevra_user, const std::string& zevra_group,
                    const Logger& logger) {
  if (::geteuid() != 0) return;
  Result<std::pair<int, int>> ids = zevraIDs(zevra_user, zevra_group);
  if (!ids.ok()) {
    logger.Printf("WARNING: cannot check the zevra's own files: %v", ids.error());
    return;
  }
  const std::string db = cfg.Str("db", "/var/db/zevra/zevra.db");
  const std::vector<pathRule> rules = {
      {cfg.path(), "root", 0640, "the configuration"},
      {db, "zevra", 0640, "the database"},
      {db + "-wal", "zevra", 0640, "the database write-ahead log"},
      {db + "-shm", "zevra", 0640, "the database index"},
  };
  for (const pathRule& r : rules) fixOne(r, ids->first, ids->second, logger);
}

// The group's id: an account's own group when there is an account of that
// name, else the group itself; -1 for none.
int groupID(const std::string& group) {
  if (group.empty()) return -1;
  if (Result<supervise::Account> a = supervise::LookupAccount(group); a.ok()) return static_cast<int>(a->gid);
  if (Result<gid_t> g = supervise::LookupGroup(group); g.ok()) return static_cast<int>(*g);
  return -1;
}

Error makeOwned(const std::string& dir, const std::string& owner, const std::string& group, mode_t mode) {
  ZEVRA_ASSIGN_OR_RETURN(auto ids, lookupIDs(owner));
  // Walked from the root without following what another account may have
  // put in the way: these directories lie in directories the accounts
  // they are given to may write. Missing parents are made open to walk
  // through: those accounts must reach them.
  fs::DirFor want;
  want.uid = ids.first;
  want.gid = groupID(group);
  want.mode = mode;
  return fs::PrepareDir(dir, want);
}

Error certDir(const std::string& dir, const std::string& group) {
  fs::DirFor want;
  want.uid = 0;
  if (!group.empty()) {
    Result<gid_t> gid = supervise::LookupGroup(group);
    if (!gid.ok()) return Errorf("group %q: %w", group, gid.error());
    want.gid = static_cast<int>(*gid);
  }
  want.mode = 02750;
  return fs::PrepareDir(dir, want);
}

Error prepareRuntimeDirs(const std::string& broker_socket, const std::string& module_group,
                         const std::string& zevra_group, const Logger& logger) {
  const std::string runtime = fs::Dir(broker_socket);
  const std::pair<std::string, std::string> dirs[] = {{runtime, module_group}, {fs::Join(runtime, "mod"), zevra_group}};
  for (const auto& [dir, group] : dirs) {
    fs::DirFor want;
    want.uid = 0;
    if (Result<gid_t> gid = supervise::LookupGroup(group); gid.ok()) {
      want.gid = static_cast<int>(*gid);
    } else if (!group.empty()) {
      logger.Printf("WARNING: group %q: %v", group, gid.error());
    }
    // The broker's socket and the modules' go there: one that cannot be
    // made, or someone else's in the way, stops the start.
    fs::WalkOptions walk;
    walk.mode = want.mode;
    ZEVRA_RETURN_IF_ERROR(fs::OpenDirNoFollow(dir, walk).error());
    if (Error err = fs::PrepareDir(dir, want); !err.ok()) logger.Printf("WARNING: %v", err);
  }
  return Error();
}

std::vector<std::string> certificateHosts(const std::string& fleet_dir, int uid, int gid, const Logger& logger) {
  std::vector<std::string> hosts = selfcert::LocalHosts();
  if (fleet_dir.empty()) return hosts;
  // The fleet announces the machine by mDNS under a name its identity
  // carries; the identity is made here when missing, for the API's account,
  // so that the first certificate already covers that name.
  // Through the directory as opened: the API's account owns it and could
  // swap its name for a link meanwhile, which the files written here must
  // not follow.
  fs::WalkOptions walk;
  walk.mode = 0700;
  walk.owner = uid;
  Result<fs::DirFd> opened = fs::OpenDirNoFollow(fleet_dir, walk);
  Result<fleet::Identity> id = opened.ok() ? fleet::LoadOrCreate(Format("/proc/self/fd/%d", opened->get()), uid, gid)
                                           : Result<fleet::Identity>(opened.error());
  if (!id.ok()) {
    logger.Printf("WARNING: the fleet identity: %v -- the certificate leaves out the machine's .local name", id.error());
    return hosts;
  }
  char name[HOST_NAME_MAX + 1] = {};
  const std::string hostname = ::gethostname(name, sizeof name - 1) == 0 ? name : "";
  // After the first name, which becomes the certificate's common name.
  hosts.insert(hosts.empty() ? hosts.end() : hosts.begin() + 1,
               fleet::LocalName(fleet::MachineName(hostname), id->Fingerprint));
  return hosts;
}

Error ensureCertificate(const conf::Conf& cfg, const std::string& zevra_user, const std::string& fleet_dir,
                        const Logger& logger) {
  if (!cfg.Bool("tls_self_signed", false)) return Error();
  auto [cert, key] = selfcert::Resolve(cfg.Str("tls_cert", ""), cfg.Str("tls_key", ""), true);
  if (cert.empty() || key.empty()) {
    return Error::New("tls_self_signed is set but no certificate path could be determined");
  }
  ZEVRA_ASSIGN_OR_RETURN(auto ids, lookupIDs(zevra_user));
  selfcert::Options opts;
  opts.Hosts = certificateHosts(fleet_dir, ids.first, ids.second, logger);
  Result<selfcert::Result> made = selfcert::Ensure(cert, key, opts, ids.first, ids.second);
  if (!made.ok()) return Errorf("self-signed certificate: %w", made.error());
  ZEVRA_ASSIGN_OR_RETURN(std::vector<gid_t> gids, lookupGroups(zevra_user));
  if (Error err = selfcert::Readable(key, gids); !err.ok()) {
    return Errorf(
        "%s could not be read by %s: %w\n  put the key somewhere that account can reach, or name paths\n  explicitly "
        "with tls_cert and tls_key",
        key, zevra_user, err);
  }
  if (made->Generated) {
    std::string hosts;
    for (const std::string& h : made->Hosts) hosts += (hosts.empty() ? "" : ", ") + h;
    logger.Printf("issued a self-signed certificate for %s", hosts);
    logger.Printf("valid until %s", made->NotAfter.Format("2006-01-02"));
    logger.Print("SHA-256 fingerprint, to check against the browser on first connection:");
    logger.Printf("    %s", made->Fingerprint);
  } else {
    logger.Printf("certificate fingerprint %s", made->Fingerprint);
  }
  return Error();
}

}  // namespace zevra::master
