/*
 * Turns configured caller entries and account or group names into numeric ids, and builds the
 * function that asks the master who a peer is. parseCallers splits an entry and hands its user
 * part to lookupUID, which tries the text as a number before it consults the account database;
 * lookupGID works the same way for groups. groupOfModule goes the other way, from a parsed
 * caller's uid back to its account's primary group. whoIs is independent of these and depends on
 * what the process inherited.
 */
#include "internal/broker/server/callers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/inherit/inherit.h"
#include "internal/whois/client.h"

namespace zevra::broker::server {

namespace {

using base::format::Errorf;
using base::format::Format;

// Digits only, optionally after a sign when signed, fitting in [min, max].
bool parseDecimal(const std::string& s, bool allow_sign, int64_t min, int64_t max, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Refuses the empty string and a lone sign, so both go on to be looked up as names.
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int d = s[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580 a digit 7 still passes and gives INT64_MAX, while an 8 lowers the bound
    // to 922337203685477579 and is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) v = -v;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

std::vector<char> lookupBuffer(int which) {
  // sysconf answers -1 when the system sets no limit. The size is only a first try either way: the
  // lookups double the buffer for as long as they get ERANGE.
  long n = ::sysconf(which);
  return std::vector<char>(n > 0 ? static_cast<size_t>(n) : 16384);
}

}  // namespace

errors::Result<uint32_t> lookupUID(const std::string& text) {
  int64_t n = 0;
  if (parseDecimal(text, false, 0, UINT32_MAX, &n)) return static_cast<uint32_t>(n);
  std::vector<char> buf = lookupBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwnam_r returns its error code instead of setting errno. A null found with rc 0 means the
  // search worked and there is no such account; any other rc is a failed search and is reported as
  // a system error.
  if (found == nullptr) {
    errors::Error cause = rc == 0 ? errors::Error::New("user: unknown user " + text)
                                  : base::fs::SyscallError("user: lookup username " + text, rc);
    return Errorf("no such user %q: %w", text, cause);
  }
  return static_cast<uint32_t>(found->pw_uid);
}

errors::Result<int64_t> lookupGID(const std::string& text) {
  int64_t n = 0;
  // The digits are gathered as a positive number and negated at the end, so -INT64_MAX, which is
  // INT64_MIN + 1, is the lowest value that can come out.
  if (parseDecimal(text, true, INT64_MIN + 1, INT64_MAX, &n)) return n;
  std::vector<char> buf = lookupBuffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr;
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) {
    errors::Error cause = rc == 0 ? errors::Error::New("group: unknown group " + text)
                                  : base::fs::SyscallError("user: lookup groupname " + text, rc);
    return Errorf("no such group %q: %w", text, cause);
  }
  return static_cast<int64_t>(found->gr_gid);
}

errors::Result<parsedCallers> parseCallers(const std::vector<std::string>& entries) {
  if (entries.empty()) return errors::Error::New("broker_callers is empty; nobody would be able to reach the broker");
  parsedCallers out;
  for (const std::string& entry : entries) {
    const size_t first = entry.find(':');
    if (first == std::string::npos || first == 0 || first + 1 == entry.size()) {
      return errors::Error::New(Format("broker_callers: %q should look like \"user:module\"", entry));
    }
    const std::string user = entry.substr(0, first);
    const std::string rest = entry.substr(first + 1);
    // Only the first two colons separate, so a program path may hold colons itself:
    // "0:vpn:/x/mod:helper" gives module "vpn" and program "/x/mod:helper". In "root::/bin/sh" the
    // second colon is at 0 of rest, which leaves the module empty.
    const size_t second = rest.find(':');
    const std::string module = rest.substr(0, second);
    const std::string program = second == std::string::npos ? std::string() : rest.substr(second + 1);
    if (module.empty()) return errors::Error::New(Format("broker_callers: %q names no module", entry));

    errors::Result<uint32_t> uid = lookupUID(user);
    if (!uid.ok()) {
      // An unknown user ends the whole reading for "core" but costs any other module just its own
      // entry. A skipped entry's program is not checked, since the loop moves on before the stat.
      if (module == "core") return uid.error();
      out.skipped.push_back(Format("module %s cannot reach the broker: %v", module, uid.error()));
      continue;
    }
    if (!program.empty()) {
      struct stat st;
      if (::stat(program.c_str(), &st) != 0) {
        return Errorf("broker_callers: %q names a binary that is not there: %w", entry,
                      base::fs::PathError("stat", program, errno));
      }
    }
    out.callers.push_back(Caller{*uid, module, program});
  }
  return out;
}

gid_t groupOfModule(const std::vector<Caller>& callers, const std::string& module) {
  auto it = std::find_if(callers.begin(), callers.end(), [&](const Caller& c) { return c.Module == module; });
  // Entries with a numeric user were accepted without an account lookup, so the uid found here may
  // have no account; the last line covers that case.
  if (it == callers.end()) return 0;
  std::vector<char> buf = lookupBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(it->UID, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  return found == nullptr ? 0 : found->pw_gid;
}

WhoIsFunc whoIs(const base::log::Logger& logger) {
  const std::vector<std::string> names = inherit::Names();
  // Looking for the name first separates a start without a master, which is an ordinary log line,
  // from a line that was handed down but cannot be used, which is a warning.
  if (std::find(names.begin(), names.end(), "whois") == names.end()) {
    logger.Print("callers: identified by their binaries (no master to ask)");
    return nullptr;
  }
  errors::Result<base::net::Conn> conn = inherit::Conn("whois");
  if (!conn.ok()) {
    logger.Warnf("callers: the master's line is not usable (%v); identified by their binaries", conn.error());
    return nullptr;
  }
  // std::function needs a callable that can be copied. The shared pointer lets copies of the
  // function use one client and keeps it, with its connection, alive until the last copy is gone.
  auto client = std::make_shared<whois::Client>(std::move(*conn));
  logger.Print("callers: identified by the master");
  return [client](int32_t pid) { return client->Who(pid); };
}

}  // namespace zevra::broker::server
