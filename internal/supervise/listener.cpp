/*
 * Binds the listening sockets that children inherit, and turns account and group names into the
 * ids that socket files and children get. Open creates the socket, has applyOwnership prepare a
 * Unix socket's file, and finally duplicates the descriptor into file_. IsOpen and fd() look at
 * file_ alone, so it is set last and Close resets it to -1. applyOwnership and credential share
 * the lookup functions, and a name that is looked up but not found ends in an error.
 */
#include "internal/supervise/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::supervise {

namespace fs = base::fs;
namespace net = base::net;
using base::format::Errorf;
using base::format::Format;

Listener::Listener(std::string name, std::string net, std::string addr, std::string owner, std::string group,
                   mode_t mode)
    : Name(std::move(name)),
      Net(std::move(net)),
      Addr(std::move(addr)),
      Owner(std::move(owner)),
      Group(std::move(group)),
      Mode(mode) {}

// The source's file_ becomes -1, so its destructor does not close the descriptor that now belongs
// to this object.
Listener::Listener(Listener&& o) noexcept
    : Name(std::move(o.Name)),
      Net(std::move(o.Net)),
      Addr(std::move(o.Addr)),
      Owner(std::move(o.Owner)),
      Group(std::move(o.Group)),
      Mode(o.Mode),
      ln_(std::move(o.ln_)),
      file_(std::exchange(o.file_, -1)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // Overwriting file_ without this would leak the descriptor held so far. The self-check above
    // keeps a self-move from closing its own socket.
    Close();
    Name = std::move(o.Name);
    Net = std::move(o.Net);
    Addr = std::move(o.Addr);
    Owner = std::move(o.Owner);
    Group = std::move(o.Group);
    Mode = o.Mode;
    ln_ = std::move(o.ln_);
    file_ = std::exchange(o.file_, -1);
  }
  return *this;
}

Listener::~Listener() { Close(); }

Error Listener::Open() {
  // Going on with an open listener would replace the live socket's file and lose the descriptor in
  // file_.
  if (IsOpen()) return Error();
  if (Net == "tcp") {
    // The socket layer's error already reads "listen tcp ADDR: bind: ...".
    ZEVRA_ASSIGN_OR_RETURN(ln_, net::Listen("tcp", Addr));
  } else if (Net == "unix") {
    ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(Addr), 0750));
    if (::unlink(Addr.c_str()) != 0 && errno != ENOENT) return fs::PathError("remove", Addr, errno);
    // The socket is bound under a name of its own, given its owner and
    // mode, and only then renamed into place: no client ever reaches it
    // with looser permissions. It also keeps the file when the listener is
    // closed, since the socket layer removes a socket file only under the
    // name it bound.
    const std::string fresh = Addr + ".new";
    ::unlink(fresh.c_str());
    Result<net::Listener> ln = net::ListenUnix(fresh, 0600);
    if (!ln.ok()) return Errorf("listen unix %s: %w", Addr, ln.error().Unwrap());
    if (Error err = applyOwnership(fresh); !err.ok()) {
      (void)ln->Close();
      ::unlink(fresh.c_str());
      return err;
    }
    if (::rename(fresh.c_str(), Addr.c_str()) != 0) {
      Error err = Errorf("listen unix %s: %w", Addr, fs::SyscallError("rename", errno));
      (void)ln->Close();
      ::unlink(fresh.c_str());
      return err;
    }
    ln_ = std::move(*ln);
  } else {
    return Error::New(Format("supervise: unknown network %q", Net));
  }
  // The copy gets the lowest free number from 3 up, so it never lands on stdin, stdout or stderr,
  // and close-on-exec keeps it from leaking into programs the master executes.
  file_ = ::fcntl(ln_.fd(), F_DUPFD_CLOEXEC, 3);
  if (file_ < 0) {
    Error err = Errorf("supervise: %s: %w", Name, fs::SyscallError("dup", errno));
    (void)ln_.Close();
    return err;
  }
  return Error();
}

void Listener::Close() {
  if (file_ >= 0) ::close(file_);
  // Makes a repeated Close harmless: the old number may already belong to another open file.
  file_ = -1;
  (void)ln_.Close();
}

Error Listener::applyOwnership(const std::string& path) const {
  // An id of -1 tells chown to leave that side unchanged: with Owner "root" and no Group the call
  // is chown(path, 0, -1).
  int uid = -1, gid = -1;
  if (!Owner.empty()) {
    Result<Account> a = LookupAccount(Owner);
    if (!a.ok()) return Errorf("socket owner %q: %w", Owner, a.error());
    uid = static_cast<int>(a->uid);
  }
  if (!Group.empty()) {
    Result<gid_t> g = LookupGroup(Group);
    if (!g.ok()) return Errorf("socket group %q: %w", Group, g.error());
    gid = static_cast<int>(*g);
  }
  if (uid >= 0 || gid >= 0) {
    int rc;
    do {
      rc = ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fs::PathError("chown", Addr, errno);
  }
  // Comes after chown, so the file is still 0600 while it changes hands. Unlike the mode at
  // creation, chmod ignores the umask.
  if (::chmod(path.c_str(), Mode == 0 ? 0660 : Mode) != 0) return fs::PathError("chmod", Addr, errno);
  return Error();
}

Result<Account> LookupAccount(const std::string& name) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found);
  // No entry with rc 0, ENOENT or ESRCH means the name is unknown; other codes, such as ERANGE for
  // an entry larger than buf, mean the lookup itself failed.
  if (found == nullptr) {
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      return Error::New(Format("user: lookup username %s: %s", name, fs::ErrnoText(rc)));
    }
    return Error::New("user: unknown user " + name);
  }
  return Account{pw.pw_uid, pw.pw_gid};
}

Result<gid_t> LookupGroup(const std::string& name) {
  struct group gr, *found = nullptr;
  char buf[16384];
  const int rc = ::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found);
  if (found == nullptr) {
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      return Error::New(Format("group: lookup groupname %s: %s", name, fs::ErrnoText(rc)));
    }
    return Error::New("group: unknown group " + name);
  }
  return gr.gr_gid;
}

std::vector<gid_t> SupplementaryGroups(const std::string& name, gid_t primary) {
  int n = 64;
  std::vector<gid_t> ids(static_cast<size_t>(n));
  // On failure n holds the count needed: with 70 groups the first call sets n to 70 and the second
  // fits. If n did not grow, a retry could not help, so the list is empty.
  while (::getgrouplist(name.c_str(), primary, ids.data(), &n) < 0) {
    if (n <= static_cast<int>(ids.size())) return {};
    ids.resize(static_cast<size_t>(n));
  }
  ids.resize(static_cast<size_t>(n));
  std::vector<gid_t> out;
  for (gid_t g : ids) {
    if (g != primary) out.push_back(g);
  }
  return out;
}

Result<std::optional<base::exec::Credential>> credential(const std::string& child, const std::string& account,
                                                         const base::log::Logger& logger) {
  if (account.empty()) return std::optional<base::exec::Credential>();
  // Checked before the lookup, so an unknown account is an error only when the master is root.
  if (::geteuid() != 0) {
    logger.Printf("WARNING: not root, so %q will run as the current account instead of %q", child, account);
    return std::optional<base::exec::Credential>();
  }
  Result<Account> a = LookupAccount(account);
  if (!a.ok()) return Errorf("account %q: %w", account, a.error());
  base::exec::Credential cred;
  cred.uid = a->uid;
  cred.gid = a->gid;
  cred.groups = SupplementaryGroups(account, a->gid);
  return std::optional<base::exec::Credential>(cred);
}

}  // namespace zevra::supervise
