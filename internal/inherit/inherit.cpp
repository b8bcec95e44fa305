/*
 * Turns a name into a descriptor number by its position in an environment list, builds a listener
 * or connection from that number, then closes the number whether or not the build worked. Nothing
 * is remembered between calls: the list is parsed again for each lookup, so the process's
 * descriptor table is the only record of what has been taken. EndWithParent stands apart from this
 * and ties the life of the process to that of its parent.
 */
#include "internal/inherit/inherit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"

namespace zevra::inherit {

namespace {

using base::format::Errorf;
using base::format::Format;

constexpr int kFirstFd = 3;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(space) - b + 1));
}

// The names as a list is printed: "[broker whois]", "[]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

Result<int> fdOf(std::string_view name) {
  const std::vector<std::string> names = Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return kFirstFd + static_cast<int>(i);
  }
  return Error::New(Format("inherit: no descriptor named %q was passed (got %s)", name, listText(names)));
}

// Closes an inherited number; the error reads like closing a file of that
// label.
Error closeInherited(int fd, const std::string& label) {
  // Linux has already released the number when close reports EINTR, so that counts as closed; a
  // retry could hit a descriptor opened since.
  if (::close(fd) != 0 && errno != EINTR) return base::fs::PathError("close", label, errno);
  return Error();
}

}  // namespace

std::vector<std::string> Names() {
  std::vector<std::string> names;
  const char* v = std::getenv("ZEVRA_LISTEN_FDS");
  // Without this test a variable set to nothing would yield one empty name instead of none.
  if (v == nullptr || *v == '\0') return names;
  std::string_view rest = v;
  for (;;) {
    const size_t comma = rest.find(',');
    names.push_back(trimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

Result<base::net::Listener> ListenerAt(int fd, std::string_view name) {
  if (fd < 0) return Error::New(Format("inherit: descriptor %d is not open", fd));
  const std::string label = "listener:" + std::string(name);
  Result<base::net::Listener> ln = base::net::ListenerFromFd(fd);
  Error closed = closeInherited(fd, label);
  if (!ln.ok()) return Errorf("inherit: descriptor %d (%s) is not a listening socket: %w", fd, name, ln.error());
  // The listener was built but the old number did not close cleanly, so the new one is given up
  // and the caller gets only the error.
  if (!closed.ok()) {
    (void)ln->Close();
    return closed;
  }
  return ln;
}

Result<base::net::Listener> Listener(std::string_view name) {
  ZEVRA_ASSIGN_OR_RETURN(int fd, fdOf(name));
  return ListenerAt(fd, name);
}

Result<base::net::Conn> Conn(std::string_view name) {
  ZEVRA_ASSIGN_OR_RETURN(int fd, fdOf(name));
  Result<base::net::Conn> c = base::net::ConnFromFd(fd);
  (void)closeInherited(fd, "conn:" + std::string(name));
  if (!c.ok()) return Errorf("inherit: descriptor %d (%s) is not a socket: %w", fd, name, c.error());
  // The kind is checked on the finished connection, which has to be closed here because the caller
  // receives just an error.
  if (c->network() != "unix") {
    (void)c->Close();
    return Error::New(Format("inherit: descriptor %d (%s) is not a unix socket", fd, name));
  }
  return c;
}

Result<std::vector<base::net::Listener>> All() {
  const std::vector<std::string> names = Names();
  std::vector<base::net::Listener> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Goes by position instead of looking the name up, so two equal names still lead to two
    // different descriptors.
    Result<base::net::Listener> ln = ListenerAt(kFirstFd + static_cast<int>(i), names[i]);
    if (!ln.ok()) {
      for (auto& l : out) (void)l.Close();
      return ln.error();
    }
    out.push_back(std::move(*ln));
  }
  return out;
}

void EndWithParent() {
  const char* v = std::getenv(kEndWithVariable);
  if (v == nullptr) return;
  char* end = nullptr;
  const long pid = std::strtol(v, &end, 10);
  // "812:15" parses as pid 812 and signal 15; a value of another shape is ignored and stays in the
  // environment.
  if (end == v || *end != ':') return;
  const char* sig_at = end + 1;
  const long sig = std::strtol(sig_at, &end, 10);
  if (end == sig_at || *end != '\0' || pid <= 0 || sig <= 0 || sig >= NSIG) return;
  // Not for the programs this one starts in turn.
  ::unsetenv(kEndWithVariable);
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0, 0, 0) != 0) return;
  // Has to come after prctl: a parent that died before that call would never trigger the signal,
  // and the changed parent pid gives such a death away.
  if (::getppid() != static_cast<pid_t>(pid)) ::raise(static_cast<int>(sig));
}

}  // namespace zevra::inherit
