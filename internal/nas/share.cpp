/*
 * Checks share records and logins, renders them into Samba's configuration, user map and password
 * file, and reads Samba's report of connected clients. CheckShare applies the name, path, comment
 * and access rules in turn and returns the first one broken. Render checks logins again but writes
 * a share's name, path and comment as they stand, so shares must have passed CheckShare before.
 * Accounts carry the prefix "nas-" in Samba's files and lose it again in ParseSessions.
 */
#include "internal/nas/share.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/common.h"

namespace zevra::nas {

namespace {

// One leading character and up to 31 more make the limit of 32. A trailing space still matches, so
// CheckShareName tests for it apart. The static is compiled once, on the first call.
const re2::RE2& shareNameRE() {
  static const re2::RE2 re("^[A-Za-z0-9][A-Za-z0-9 _.-]{0,31}$");
  return re;
}
const re2::RE2& userRE() {
  // Colons, spaces and equals signs are kept out, because a name becomes a field of a password
  // line, a word in an account list and one side of a user map line.
  static const re2::RE2 re("^[a-z_][a-z0-9_-]{1,31}$");
  return re;
}
const re2::RE2& ntHashRE() {
  static const re2::RE2 re("^[0-9A-F]{32}$");
  return re;
}

// Kept in lower case, since the name is lowered before it is looked up.
constexpr std::array<std::string_view, 5> reservedShares = {"global", "homes", "printers", "print$", "ipc$"};

constexpr size_t kMaxComment = 80;

bool validUser(std::string_view name) {
  // The pattern alone would take 32 characters. The cap of 28 leaves room for "nas-", so the full
  // account name stays within 32.
  return name.size() <= static_cast<size_t>(kMaxLogin) && re2::RE2::FullMatch(name, userRE());
}

enum class PathFault { kNone, kSpace, kOther };

// Why a folder may not be shared. A component with blanks around it is
// told apart: it is the one fault a person typing a path cannot see.
PathFault pathFault(std::string_view path) {
  // A path that Clean would change is refused: a trailing slash, a doubled slash or a "..". The
  // test for empty comes first, which makes path[0] valid.
  if (path.empty() || path[0] != '/' || base::fs::Clean(path) != path || path == "/") return PathFault::kOther;
  // A line break would end the "path =" line and start another one in smb.conf, and Samba replaces
  // % sequences in values.
  if (path.find_first_of("\n\r\t\"\\%") != std::string_view::npos) return PathFault::kOther;
  // The leading slash is cut off first, as it would otherwise give an empty first part.
  for (const std::string& part : conftext::Split(path.substr(1), '/')) {
    if (conftext::TrimSpace(part) != part) return PathFault::kSpace;
  }
  return PathFault::kNone;
}

}  // namespace

void Share::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("name", Name);
  f("path", Path);
  f("comment", Comment, kOmitEmpty);
  f("access", Access);
  f("owner", Owner, kOmitEmpty);
}

void Login::JsonFields(base::json::Fields& f) {
  f("username", Username);
  f("nt_hash", NTHash);
}

void Session::JsonFields(base::json::Fields& f) {
  f("user", User);
  f("machine", Machine);
  f("shares", Shares);
  f("since", Since);
}

Error CheckShareName(std::string_view name) {
  // The pattern is tried before the reserved names, so "IPC$" is refused for its "$" and "Homes"
  // as reserved.
  if (!re2::RE2::FullMatch(name, shareNameRE()) || conftext::TrimSpace(name) != name) {
    return errorf(
        "a share's name is letters, digits, spaces, dots, dashes and underscores, starting with a letter or digit, up "
        "to 32: %q is not",
        name);
  }
  const std::string lower = conftext::AsciiLower(name);
  if (std::find(reservedShares.begin(), reservedShares.end(), lower) != reservedShares.end()) {
    return errorf("%s is a name Samba keeps for itself", name);
  }
  return Error();
}

bool ValidLogin(const Login& login) {
  return validUser(login.Username) && re2::RE2::FullMatch(login.NTHash, ntHashRE());
}

bool SharePath(std::string_view path) { return pathFault(path) == PathFault::kNone; }

Error CheckShare(const Share& share) {
  ZEVRA_RETURN_IF_ERROR(CheckShareName(share.Name));
  switch (pathFault(share.Path)) {
    case PathFault::kNone:
      break;
    case PathFault::kSpace:
      return errorf("%q is not a folder that can be shared: no part of it may start or end with a space", share.Path);
    case PathFault::kOther:
      return errorf("%q is not a folder that can be shared", share.Path);
  }
  // Samba reads the line up to a control character as the whole comment
  // (a NUL ends it), so none is written.
  const bool control = std::any_of(share.Comment.begin(), share.Comment.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  // The length is in bytes: 41 two-byte letters make 82 and are refused. A backslash at the end of
  // a line would join the next line to it, and % starts a replacement.
  if (control || share.Comment.find_first_of("\\%") != std::string::npos || share.Comment.size() > kMaxComment) {
    return errorf("the comment is one line, up to 80 characters");
  }
  if (share.Access.empty()) return errorf("give at least one account access to %s", share.Name);
  // The map is walked in byte order, so with several bad accounts the lowest name is the one
  // reported.
  for (const auto& [user, access] : share.Access) {
    if (!validUser(user)) return errorf("%q cannot use shares: a name of up to %d letters is needed", user, kMaxLogin);
    if (access != "read" && access != "write") return errorf("%s's access is read or write, not %q", user, access);
  }
  return Error();
}

Files Render(std::vector<Share> shares, std::vector<Login> logins, const std::map<std::string, int64_t>& uids,
             const std::map<std::string, bool>& writable, std::string_view mapPath, std::string_view passwdPath) {
  Files out;
  std::sort(logins.begin(), logins.end(), [](const Login& a, const Login& b) { return a.Username < b.Username; });
  // The accounts that got a password line. The share sections below name no others, so a list
  // cannot mention an account Samba has no password for.
  std::set<std::string> rendered;
  for (const Login& l : logins) {
    auto uid = uids.find(l.Username);
    if (uid == uids.end() || !ValidLogin(l)) continue;
    rendered.insert(l.Username);
    // The 32 X's fill the field of the old LAN Manager hash, so only the NT hash can be used. The
    // last field is a fixed text, which keeps the output the same for the same input.
    out.Passwd += "nas-" + l.Username + ":" + std::to_string(uid->second) + ":" + std::string(32, 'X') + ":" +
                  l.NTHash + ":[UX         ]:LCT-60000000:\n";
    // The Linux account stands on the left and the name a client types on the right: "anna" logs
    // in as "nas-anna".
    out.UserMap += "nas-" + l.Username + " = " + l.Username + "\n";
  }

  // The passdb backend and username map lines point at the files made above, so the caller has to
  // store Passwd and UserMap under these same paths.
  const std::string settings[] = {
      "server string = %h",
      "server role = standalone server",
      "workgroup = WORKGROUP",
      "security = user",
      "passdb backend = smbpasswd:" + std::string(passwdPath),
      "username map = " + std::string(mapPath),
      "map to guest = never",
      "restrict anonymous = 2",
      "server min protocol = SMB2_10",
      "disable netbios = yes",
      "smb ports = 445",
      "load printers = no",
      "printing = bsd",
      "printcap name = /dev/null",
      "disable spoolss = yes",
      "unix password sync = no",
      "obey pam restrictions = no",
      "wide links = no",
      "log file = /var/log/samba/log.%m",
      "max log size = 1000",
      "logging = file",
      "fruit:metadata = stream",
      "fruit:model = MacSamba",
      "fruit:posix_rename = yes",
      "fruit:veto_appledouble = no",
      "fruit:nfs_aces = no",
      "fruit:wipe_intentionally_left_blank_rfork = yes",
      "fruit:delete_empty_adfiles = yes",
  };
  std::string& conf = out.Conf;
  conf =
      "# Written by the zevra's NAS module; changes made here are lost.\n"
      "# Shares are made on the NAS page.\n"
      "[global]\n";
  auto line = [&](const std::string& text) { conf += "   " + text + "\n"; };
  for (const std::string& s : settings) line(s);

  // Case is ignored, so "closed" comes before "Films". Names that differ only in case keep the
  // order they came in.
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
    return conftext::AsciiLower(a.Name) < conftext::AsciiLower(b.Name);
  });
  for (const Share& share : shares) {
    auto w = writable.find(share.Name);
    // A share not found in writable is treated as read-only.
    const bool is_writable = w != writable.end() && w->second;
    // On a share that is not writable, an account with "write" goes into the read list; it keeps
    // its access but cannot change files.
    std::vector<std::string> valid, read, write;
    // std::map keeps the account names in byte order already.
    for (const auto& [user, access] : share.Access) {
      if (rendered.count(user) == 0) continue;
      const std::string account = "nas-" + user;
      valid.push_back(account);
      (access == "write" && is_writable ? write : read).push_back(account);
    }
    conf += "\n[" + share.Name + "]\n";
    line("path = " + share.Path);
    if (!share.Comment.empty()) line("comment = " + share.Comment);
    line("browseable = yes");
    // Read-only is the base for the share, and the write list below lifts it for the accounts it
    // names.
    line("read only = yes");
    if (!valid.empty()) line("valid users = " + conftext::Join(valid, " "));
    if (!read.empty()) line("read list = " + conftext::Join(read, " "));
    if (!write.empty()) line("write list = " + conftext::Join(write, " "));
    if (!valid.empty() && is_writable) {
      // fruit has to stand before streams_xattr, which stores the streams that fruit hands on.
      line("vfs objects = catia fruit streams_xattr");
      if (!share.Owner.empty()) line("force user = " + share.Owner);
      line("force group = zevra-nas");
      // With the forced group, these masks keep the group's write bit, so files made by one
      // account stay writable for the others.
      line("create mask = 0664");
      line("directory mask = 0775");
    }
    // Samba takes a missing "valid users" line as no restriction, so a share left without accounts
    // must be closed outright.
    if (valid.empty()) line("available = no");
  }
  return out;
}

namespace {

// The members of smbstatus's report that are read; the rest is Samba's.
struct smbSession {
  std::string username;
  std::string remote_machine;
  void JsonFields(base::json::Fields& f) {
    f("username", username);
    f("remote_machine", remote_machine);
  }
};

struct smbTcon {
  std::string service;
  std::string session_id;
  std::string connected_at;
  void JsonFields(base::json::Fields& f) {
    f("service", service);
    f("session_id", session_id);
    f("connected_at", connected_at);
  }
};

// Both maps are keyed by Samba's ids; a tcon's session_id is a key of sessions, and ParseSessions
// joins the two by it.
struct smbStatus {
  std::map<std::string, smbSession> sessions;
  std::map<std::string, smbTcon> tcons;
  void JsonFields(base::json::Fields& f) {
    f("sessions", sessions);
    f("tcons", tcons);
  }
};

}  // namespace

base::errors::Result<std::vector<Session>> ParseSessions(std::string_view report) {
  smbStatus status;
  if (Error err = base::json::Unmarshal(report, status); !err.ok()) return errorf("smbstatus: %s", err.message());
  using Pair = std::pair<std::string, std::string>;
  // One entry for each user and machine, however many sessions they hold. of_session leads from a
  // session id to its entry.
  std::map<Pair, Session> pairs;
  std::map<std::string, Pair> of_session;
  for (const auto& [id, s] : status.sessions) {
    std::string user = s.username;
    if (hasPrefix(user, "nas-")) user = user.substr(4);
    const Pair key{user, s.remote_machine};
    // Entered before the connections are read, so an account with no share open is still listed. A
    // second session of the same pair changes nothing.
    pairs.try_emplace(key, Session{.User = user, .Machine = s.remote_machine});
    of_session[id] = key;
  }
  for (const auto& [id, t] : status.tcons) {
    auto pair = of_session.find(t.session_id);
    // A connection whose session is not in the report has no user to go to and is dropped. IPC$ is
    // skipped in any case of letters.
    if (pair == of_session.end() || conftext::EqualFoldAscii(t.service, "IPC$")) continue;
    // The key is present already, because the loop above filled both maps together.
    Session& s = pairs[pair->second];
    if (std::find(s.Shares.begin(), s.Shares.end(), t.service) == s.Shares.end()) s.Shares.push_back(t.service);
    auto at = base::time::ParseRFC3339(t.connected_at);
    // A time that does not parse leaves Since alone, while the share itself stays listed. Times
    // are compared as instants and stored in UTC, so 10:05+01:00 counts as 09:05.
    if (at.ok() && (s.Since.IsZero() || *at < s.Since)) s.Since = at->UTC();
  }
  // The map's order is by user, then machine, byte by byte.
  std::vector<Session> out;
  for (auto& [key, s] : pairs) {
    std::sort(s.Shares.begin(), s.Shares.end());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zevra::nas
