// Bringing the machine in line with the shares: the share accounts and
// their group, Samba's three files and its services.
#include <algorithm>
#include <set>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/broker/nas/nas.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/nas/common.h"

namespace zevra::broker::nas {

namespace {

using base::format::Errorf;
using base::fs::Join;
using base::time::kSecond;

// Each share account gets this as its group. apply makes it only once some account needs it.
constexpr const char* kGroup = "zevra-nas";
// Three limits by kind of call: commands that may change the machine, yes-or-no questions to
// systemctl, and smbstatus, whose output is read.
constexpr base::time::Duration kRunLimit = 120 * kSecond;
constexpr base::time::Duration kQueryLimit = 10 * kSecond;
constexpr base::time::Duration kStatusLimit = 20 * kSecond;

// The comment that marks a share account as this system's own.
std::string marker(const std::string& account) { return account + ", the zevra's shares"; }

// The shape of shares.json: an object with the single field "shares", not a bare list.
struct sharesState {
  std::vector<lib::Share> shares;
  void JsonFields(json::Fields& f) { f("shares", shares); }
};

// Standard output (and standard error with it when asked) of argv run
// outside the confinement under limit.
base::errors::Result<base::exec::Output> runOutside(const Context& ctx, const std::vector<std::string>& argv,
                                                    base::time::Duration limit, bool with_stderr) {
  // Callers that parse the output leave standard error out, so a warning cannot end up inside the
  // JSON or the table; run takes both, because there the text becomes the error message.
  base::exec::Command cmd;
  cmd.argv = server::outside(argv);
  cmd.stderr_to = with_stderr ? base::exec::Stream::kToStdout : base::exec::Stream::kDiscard;
  base::context::Scoped limited(base::context::WithTimeout(ctx, limit));
  return base::exec::Run(limited, cmd);
}

// argv is taken by value, so the configured command it is called with stays as it was.
std::vector<std::string> with(std::vector<std::string> argv, std::initializer_list<std::string> more) {
  argv.insert(argv.end(), more);
  return argv;
}

}  // namespace

void loginsState::JsonFields(json::Fields& f) {
  f("accounts", accounts);
  f("disabled", disabled, json::kOmitEmpty);
  f("share_only", share_only, json::kOmitEmpty);
  f("logins", logins);
}

// A file that is absent or does not parse reads as no shares. apply and ports both start from this
// list.
std::vector<lib::Share> nasModule::load() const {
  sharesState st;
  auto text = base::fs::ReadFile(Join(cfg_.StateDir, "shares.json"));
  if (!text.ok() || !json::Unmarshal(*text, st).ok()) return {};
  return st.shares;
}

// Only records the shares. Accounts, Samba's files and the services follow when apply runs.
Error nasModule::save(const std::vector<lib::Share>& shares) const {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(sharesState{shares}));
  return durable::WriteFile(Join(cfg_.StateDir, "shares.json"), text + "\n", 0600);
}

loginsState nasModule::logins() const {
  loginsState st;
  auto text = base::fs::ReadFile(Join(cfg_.StateDir, "logins.json"));
  if (!text.ok() || !json::Unmarshal(*text, st).ok()) return {};
  return st;
}

// Reads name, uid and comment from lines of exactly seven fields and skips the rest.
// "nas-old:x:1501:100:old, the zevra's shares:/nonexistent:/usr/sbin/nologin" gives nas-old the
// uid 1501 and the comment "old, the zevra's shares". A uid that does not parse becomes 0, which
// apply refuses.
std::map<std::string, passwdEntry> nasModule::passwd() const {
  std::map<std::string, passwdEntry> out;
  auto text = base::fs::ReadFile(cfg_.Passwd);
  if (!text.ok()) return out;
  for (const std::string& line : conftext::Split(*text, '\n')) {
    const std::vector<std::string> f = conftext::Split(line, ':');
    if (f.size() != 7) continue;
    auto uid = conftext::ParseInt(f[2]);
    out[f[0]] = {uid ? *uid : 0, f[4]};
  }
  return out;
}

// Looks in the group file beside the configured passwd. The colon in the prefix keeps a longer
// name that begins the same from matching.
bool nasModule::groupExists(const std::string& group) const {
  auto text = base::fs::ReadFile(Join(base::fs::Dir(cfg_.Passwd), "group"));
  if (!text.ok()) return false;
  for (const std::string& line : conftext::Split(*text, '\n')) {
    if (lib::hasPrefix(line, group + ":")) return true;
  }
  return false;
}

// Goes by the units, so a path whose disk is not mounted right now is still found; the second
// value says whether it is mounted.
mountFound nasModule::mountOf(const std::string& path) const {
  for (const lib::Mounted& m : lib::ZevraMounts(cfg_.UnitDir)) {
    if (lib::Under(path, m.At)) return {m, lib::MountedAt(cfg_.Roots.Proc, m.At), true};
  }
  return {};
}

// On failure the first line the command printed becomes the message, after the program's name:
// "useradd: ...". A command that printed nothing, or could not be run, gives the plain error
// instead.
Error nasModule::run(const Context& ctx, const std::vector<std::string>& argv) const {
  auto out = runOutside(ctx, argv, kRunLimit, true);
  Error err = out.ok() ? out->Err() : out.error();
  if (err.ok()) return Error();
  const std::string text(conftext::TrimSpace(out.ok() ? out->stdout_data : ""));
  if (text.empty()) return err;
  return Errorf("%s: %s", base::fs::Base(argv[0]), text.substr(0, text.find('\n')));
}

Error nasModule::systemctl(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = cfg_.Systemctl;
  argv.insert(argv.end(), args.begin(), args.end());
  if (Error err = run(ctx, argv); !err.ok()) return Errorf("systemctl %s: %v", conftext::Join(args, " "), err);
  return Error();
}

// The answer is the exit status alone. A systemctl that cannot be run or runs out of time counts
// as no.
bool nasModule::quietly(const Context& ctx, const std::string& verb, const std::string& unit) const {
  auto out = runOutside(ctx, with(cfg_.Systemctl, {verb, "--quiet", unit}), kQueryLimit, false);
  return out.ok() && out->exit.Success();
}

bool nasModule::enabled(const Context& ctx, const std::string& unit) const { return quietly(ctx, "is-enabled", unit); }
bool nasModule::active(const Context& ctx, const std::string& unit) const { return quietly(ctx, "is-active", unit); }

// Works from the saved shares and logins each time and changes only what differs, so it can be
// repeated. Accounts come first because the files need their uids, and the files come before the
// services that read them. The string holds notes for the user, the error what kept the files or
// services from being brought in line; dirty_ is set when another apply should try again.
std::pair<std::string, Error> nasModule::apply(const Context& ctx) {
  const std::vector<lib::Share> shares = load();
  std::map<std::string, lib::Login> valid;
  for (const lib::Login& l : logins().logins) {
    if (lib::ValidLogin(l)) valid[l.Username] = l;
  }
  // Only accounts that a share names and that have a valid login. The set makes an account once
  // even when several shares name it.
  std::set<std::string> used;
  for (const lib::Share& s : shares) {
    for (const auto& [account, access] : s.Access) {
      if (valid.count(account) > 0) used.insert(account);
    }
  }
  // useradd is given this group by name, so it has to exist first. Without it no account could be
  // made, which is why a failure here ends the apply.
  if (!used.empty() && !groupExists(kGroup)) {
    if (Error err = run(ctx, {cfg_.Groupadd, "--system", kGroup}); !err.ok()) {
      dirty_ = true;
      return {"", Errorf("making the group %s: %v", kGroup, err)};
    }
  }
  std::vector<std::string> notes;
  bool retry = false;
  std::map<std::string, passwdEntry> accounts = passwd();
  for (const std::string& a : used) {
    const std::string linux_name = "nas-" + a;
    // Being there is enough to skip useradd; whose account it is gets checked below, by its
    // comment.
    if (accounts.count(linux_name) > 0) continue;
    Error err = run(ctx, {cfg_.Useradd, "--system", "--gid", kGroup, "--home-dir", "/nonexistent", "--no-create-home",
                          "--shell", "/usr/sbin/nologin", "--comment", marker(a), "--", linux_name});
    // One failure does not hold up the others. The account simply has no uid when the files are
    // rendered, and the next apply tries it again.
    if (!err.ok()) {
      notes.push_back("making " + linux_name + ": " + err.message());
      retry = true;
    }
  }
  // Read again, because useradd picked the uids of the new accounts.
  accounts = passwd();
  std::map<std::string, int64_t> uids;
  for (const std::string& a : used) {
    auto it = accounts.find("nas-" + a);
    if (it == accounts.end()) continue;
    // The comment must be exactly the marker for this name, so somebody's own nas-dora with
    // another comment is left alone and gets no uid here. This is a note without a retry, as
    // trying again would change nothing.
    if (it->second.comment != marker(a) || it->second.uid == 0) {
      notes.push_back(it->first + " is there and the zevra did not make it, so " + a + " cannot use shares");
      continue;
    }
    uids[a] = it->second.uid;
  }
  for (const auto& [name, entry] : accounts) {
    if (!lib::hasPrefix(name, "nas-")) continue;
    const std::string rest = name.substr(4);
    // Removed only when no share uses it and its comment carries the marker for its own name;
    // other accounts that happen to start with nas- stay.
    if (used.count(rest) > 0 || entry.comment != marker(rest)) continue;
    if (Error err = run(ctx, {cfg_.Userdel, "--", name}); !err.ok()) {
      notes.push_back("removing " + name + ": " + err.message());
      retry = true;
    }
  }
  std::map<std::string, bool> writable;
  for (const lib::Share& s : shares) {
    const mountFound m = mountOf(s.Path);
    // Goes by the filesystem the unit names. On exfat, for instance, the share is not writable,
    // and an account with write access is listed as a reader.
    writable[s.Name] = m.found && (m.mount.FSType == "btrfs" || m.mount.FSType == "ext4");
  }
  // Taken from the map, so in order of username; the order in logins.json cannot make the files
  // look changed.
  std::vector<lib::Login> rendered_logins;
  for (const auto& [user, l] : valid) rendered_logins.push_back(l);
  const std::string map_path = Join(cfg_.StateDir, "usermap"), passwd_path = Join(cfg_.StateDir, "smbpasswd");
  const lib::Files files = lib::Render(shares, rendered_logins, uids, writable, map_path, passwd_path);
  bool wrote = false;
  const struct {
    std::string path;
    const std::string& text;
    mode_t mode;
  } outputs[] = {{map_path, files.UserMap, 0600}, {passwd_path, files.Passwd, 0600}, {cfg_.SmbConf, files.Conf, 0644}};
  for (const auto& o : outputs) {
    auto now = base::fs::ReadFile(o.path);
    // Unchanged text is not written, which keeps wrote false and spares smbd a reload.
    if (now.ok() && *now == o.text) continue;
    // Samba keeps on with what it has; nothing more is done until the
    // files can be written.
    if (Error err = durable::WriteFile(o.path, o.text, o.mode); !err.ok()) {
      dirty_ = true;
      return {"", err};
    }
    wrote = true;
  }
  // Units that must not run beside the shares' services. A failure here is only a note and does
  // not ask for another apply.
  for (const std::string& unit : *cfg_.Off) {
    if (!enabled(ctx, unit) && !active(ctx, unit)) continue;
    if (Error err = systemctl(ctx, {"disable", "--now", unit}); !err.ok()) notes.push_back(err.message());
  }
  std::vector<std::string> errs;
  if (!shares.empty()) {
    for (const std::string& unit : *cfg_.Services) {
      Error err;
      // A unit that is started now reads the new files by itself, so only an smbd already running
      // needs the reload, and only when a file was written.
      if (!active(ctx, unit)) {
        err = systemctl(ctx, {"enable", "--now", unit});
      } else if (wrote && unit == "smbd") {
        err = systemctl(ctx, {"reload", "smbd"});
      }
      if (!err.ok()) errs.push_back(err.message());
    }
  } else if (Error err = stop(ctx); !err.ok()) {
    errs.push_back(err.message());
  }
  // Notes alone do not set this: a foreign account leaves it false, a failed useradd, userdel or
  // service sets it.
  dirty_ = !errs.empty() || retry;
  return {conftext::Join(notes, "; "),
          errs.empty() ? Error() : base::errors::New(conftext::Join(errs, "; "))};
}

// Goes on after a failure, so one unit that will not stop does not keep the others running. Units
// already off are not touched.
Error nasModule::stop(const Context& ctx) {
  std::vector<std::string> errs;
  for (const std::string& unit : *cfg_.Services) {
    if (!active(ctx, unit) && !enabled(ctx, unit)) continue;
    if (Error err = systemctl(ctx, {"disable", "--now", unit}); !err.ok()) errs.push_back(err.message());
  }
  return errs.empty() ? Error() : base::errors::New(conftext::Join(errs, "; "));
}

// Follows the saved shares, not whether Samba runs: the ports are listed as soon as a share is
// saved, before any apply.
std::vector<modgate::HostService> nasModule::ports() const {
  if (load().empty()) return {};
  return {{"Shares (SMB)", "tcp", "445", "local", "nas"},
          {"Shares, found by Windows", "udp", "3702", "local", "nas"},
          {"Shares, found by Windows", "tcp", "3702", "local", "nas"}};
}

std::vector<lib::Session> nasModule::sessions(const Context& ctx) const {
  auto out = runOutside(ctx, with(cfg_.Smbstatus, {"--json"}), kStatusLimit, false);
  if (!out.ok() || !out->exit.Success()) return {};
  auto parsed = lib::ParseSessions(out->stdout_data);
  if (!parsed.ok()) {
    log_.Printf("nas: %v", parsed.error());
    return {};
  }
  return *parsed;
}

void nasModule::endSessions(const Context& ctx, const std::vector<std::string>& accounts) const {
  if (accounts.empty()) return;
  auto out = runOutside(ctx, with(cfg_.Smbstatus, {"-b"}), kStatusLimit, false);
  if (!out.ok() || !out->exit.Success()) return;
  const std::set<std::string> named(accounts.begin(), accounts.end());
  for (const std::string& line : conftext::Split(out->stdout_data, '\n')) {
    const std::vector<std::string> f = conftext::Fields(line);
    if (f.size() < 2 || !lib::hasPrefix(f[1], "nas-") || named.count(f[1].substr(4)) == 0) continue;
    // smbcontrol also takes names such as "all" or "smbd" as its target, so only a number gets
    // through; headings and odd lines drop out here or above.
    if (f[0].empty() || !std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (Error err = run(ctx, with(cfg_.Smbcontrol, {f[0], "shutdown"})); !err.ok()) {
      log_.Printf("nas: ending %s's connection to the shares: %v", f[1], err);
    }
  }
}

}  // namespace zevra::broker::nas
