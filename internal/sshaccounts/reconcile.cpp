// Making the Linux accounts follow the zevra's: enabled administrators
// get a key-only login with sudo, everyone else of ours is locked.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::sshaccounts {

namespace {

Outcome failed(const std::string& name, const std::string& problem) { return {name, "error", problem}; }

}  // namespace

// Compares the account as last read with what an enabled administrator needs and runs a tool just
// for the differences, so a second run on an unchanged system returns false and runs nothing. An
// error stops it midway; the steps done stay, and a later run takes up the rest.
Result<bool> sshAccounts::grant(const Context& ctx, const linuxAccount& a, bool sudo) const {
  bool changed = false;
  if (a.Expired) {
    // An empty date takes the expiry away, undoing the "-e 1" that revoke sets.
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Usermod, "-e", "", "--", a.Name}));
    changed = true;
  }
  if (a.Groups.count(cfg_.Group) == 0) {
    ZEVRA_RETURN_IF_ERROR(ensureGroup(ctx));
    // Without -a, usermod would replace the account's supplementary groups by this one instead of
    // adding to them.
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Usermod, "-a", "-G", cfg_.Group, "--", a.Name}));
    changed = true;
  }
  if (sudo && a.Groups.count(cfg_.SudoGrp) == 0) {
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Usermod, "-a", "-G", cfg_.SudoGrp, "--", a.Name}));
    changed = true;
  }
  return changed;
}

// The counterpart of grant, again acting just on what differs. Expiry comes first, so logins are
// already shut if a later step fails. The SSH group membership stays, and the key file goes only
// when gone is set, so an administrator who is merely disabled has his keys again once enabled.
Result<bool> sshAccounts::revoke(const Context& ctx, const linuxAccount& a, bool gone) const {
  bool changed = false;
  if (!a.Expired) {
    // Day 1, 2 January 1970: no login of any kind.
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Usermod, "-e", "1", "--", a.Name}));
    changed = true;
  }
  if (a.Groups.count(cfg_.SudoGrp) > 0) {
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Gpasswd, "-d", a.Name, cfg_.SudoGrp}));
    changed = true;
  }
  if (a.PasswordSet) {
    // No password hashes to "!", so none matches afterwards. grant does not bring the old password
    // back.
    ZEVRA_RETURN_IF_ERROR(run(ctx, {cfg_.Usermod, "-p", "!", "--", a.Name}));
    changed = true;
  }
  if (gone) {
    const std::string keys = keysPath(a.Name);
    if (::unlink(keys.c_str()) == 0) {
      // A key file that is already missing is no error and no change.
      changed = true;
    } else if (errno != ENOENT) {
      return base::fs::PathError("remove", keys, errno);
    }
  }
  if (changed) {
    // A session still open would outlive the lock; ending it is all that
    // can be done, and a failure leaves only that session.
    (void)run(ctx, {cfg_.Loginctl, "terminate-user", a.Name});
    (void)run(ctx, {cfg_.Loginctl, "disable-linger", a.Name});
  }
  return changed;
}

// Asks sshd for its effective settings for this user and returns an empty string if nothing speaks
// against setting a password, otherwise the sentence saying why not. The checks run in order and
// the first objection is returned.
std::string sshAccounts::keyOnly(const Context& ctx, const std::string& name) const {
  struct stat st;
  // Without an sshd program there is nothing to ask, and the answer is the same as for a good
  // configuration.
  if (::stat(cfg_.Sshd.c_str(), &st) != 0) return "";
  base::exec::Command cmd;
  cmd.argv = {cfg_.Sshd, "-T", "-C", "user=" + name + ",host=localhost,addr=127.0.0.1"};
  cmd.stderr_to = base::exec::Stream::kDiscard;
  Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
  if (!out.ok() || !out->Err().ok()) return "sshd could not say how it would treat " + name + ", so no password was set";
  std::map<std::string, std::string> said;
  for (const std::string& line : conftext::Split(out->stdout_data, '\n')) {
    const std::string_view t = conftext::TrimSpace(line);
    if (t.empty()) continue;
    const size_t blank = t.find(' ');
    const std::string key = conftext::AsciiLower(t.substr(0, blank));
    // An option named twice keeps its last value, and one without a value is stored as empty.
    said[key] = blank == std::string_view::npos ? "" : std::string(conftext::TrimSpace(t.substr(blank + 1)));
  }
  auto value = [&said](const std::string& key) -> std::optional<std::string> {
    auto it = said.find(key);
    if (it == said.end()) return std::nullopt;
    return it->second;
  };
  // A missing option compares unequal to "no" as well, so silence counts as accepting passwords.
  if (value("passwordauthentication") != "no") {
    return "sshd would accept a password for " + name + " -- the zevra's settings are not " +
           "in effect (is there an Include line for sshd_config.d in /etc/ssh/sshd_config?) -- " +
           "so no password was set, and sudo cannot be used until that is fixed";
  }
  // Here a missing option is let through, unlike above; the name may be absent from the output.
  if (std::optional<std::string> kbd = value("kbdinteractiveauthentication"); kbd && *kbd != "no") {
    return "sshd would accept keyboard-interactive logins for " + name + ", so no password was set";
  }
  if (value("authorizedkeysfile").value_or("").find(cfg_.KeysDir) == std::string::npos) {
    return "sshd does not read " + cfg_.KeysDir + " for " + name + ", so keys set here will not work";
  }
  return "";
}

// Works from the group file alone, for when the record cannot be read. Members not in allowed are
// looked up and revoked with their key files kept; system accounts and names that cannot be looked
// up are passed over. An outcome is added only where revoke succeeds.
std::vector<Outcome> sshAccounts::lockDown(const Context& ctx, const std::set<std::string>& allowed) {
  std::vector<Outcome> out;
  auto [rows, err] = readColonFile(cfg_.GroupPath);
  if (!err.ok()) return out;
  for (const std::vector<std::string>& row : rows) {
    // A row is name, password, gid and members; the fourth field is the comma-separated list split
    // below.
    if (row.size() < 4 || row[0] != cfg_.Group) continue;
    for (const std::string& member : conftext::Split(row[3], ',')) {
      if (member.empty() || allowed.count(member) > 0) continue;
      Result<std::optional<linuxAccount>> a = lookup(member);
      if (!a.ok() || !a->has_value() || !regular(**a)) continue;
      if (revoke(ctx, **a, false).ok()) out.push_back({member, "locked", ""});
    }
  }
  return out;
}

// Brings the Linux accounts in line with list in two passes: first the listed names, then recorded
// accounts that are no longer listed. Returns the outcomes and a general problem, empty if there
// is none. A failure on one account becomes its "error" outcome, and the others are still handled.
// The lock is held from loading the record to saving it.
std::pair<std::vector<Outcome>, std::string> sshAccounts::reconcile(const Context& ctx,
                                                                    const std::vector<Wanted>& list) {
  std::lock_guard lock(mu);
  // Built before the record is loaded, because lockDown needs it when loading fails.
  std::set<std::string> allowed;
  for (const Wanted& w : list) {
    if (linuxName(w.Username) && w.Admin && w.Enabled) allowed.insert(w.Username);
  }

  Result<managedFile> loaded = loadManaged();
  if (!loaded.ok()) {
    // Without the record nothing can be told ours; what may log in is
    // known all the same: the SSH group's members the list does not allow
    // are locked, and nobody is let in.
    log_.Warnf("ssh: %v; locking every %s member the zevra does not list as an enabled administrator, and granting nothing",
               loaded.error(), cfg_.Group);
    return {lockDown(ctx, allowed), loaded.error().message()};
  }
  managedFile m = std::move(*loaded);
  std::string problem;
  // With no administrator and an empty record sshd's settings are left alone. Recorded accounts
  // keep the settings in place even when nobody is allowed in.
  if (!allowed.empty() || !m.Accounts.empty()) {
    if (Error err = ensureDropIn(ctx); !err.ok()) {
      log_.Warnf("ssh: %v", err);
      problem = err.message();
    }
  }
  const bool sudo = groupExists(cfg_.SudoGrp);

  std::vector<Outcome> out;
  std::set<std::string> listed;
  bool changed = false;
  for (const Wanted& w : list) {
    const std::string& name = w.Username;
    if (!linuxName(name)) continue;
    // Noted before the lookup, so an account whose lookup fails is not taken for a gone one below
    // and does not lose its keys.
    listed.insert(name);
    Result<std::optional<linuxAccount>> found = lookup(name);
    if (!found.ok()) {
      out.push_back(failed(name, found.error().message()));
      continue;
    }
    const std::optional<linuxAccount>& a = *found;
    auto entry = m.Accounts.find(name);
    // The uid tells a remade account from ours: with 1500 recorded and 1000 found, the entry is
    // dropped and the name is then treated as one we did not make.
    if (entry != m.Accounts.end() && (!a || a->UID != entry->second.UID)) {
      // Deleted, or deleted and made again by hand: not ours any more.
      m.Accounts.erase(entry);
      entry = m.Accounts.end();
      changed = true;
    }
    const bool managed = entry != m.Accounts.end();
    const bool allow = allowed.count(name) > 0;
    // Comes before the branches that run tools, so a system account is neither granted nor
    // revoked; it is reported only if the list would let it in.
    if (a && !regular(*a)) {
      if (allow) out.push_back({name, "system", "a system account of this name exists; the zevra does not touch system accounts"});
      continue;
    }
    if (!a) {
      if (!allow) continue;
      // useradd refuses a -G group that does not exist, so the group has to be there first.
      if (Error err = ensureGroup(ctx); !err.ok()) {
        out.push_back(failed(name, err.message()));
        continue;
      }
      const std::string groups = sudo ? cfg_.Group + "," + cfg_.SudoGrp : cfg_.Group;
      if (Error err = run(ctx, {cfg_.Useradd, "-m", "-U", "-s", "/bin/bash", "-c", gecos(w.Display), "-G", groups,
                                "--", name});
          !err.ok()) {
        out.push_back(failed(name, err.message()));
        continue;
      }
      // useradd picks the uid, and the record needs it to recognise the account later, so it is
      // read back.
      Result<std::optional<linuxAccount>> made = lookup(name);
      if (!made.ok() || !made->has_value()) {
        out.push_back(failed(name, "useradd reported success and made no account"));
        continue;
      }
      m.Accounts[name] = managedEntry{.UID = (*made)->UID, .Since = now().UTC(), .Adopted = false, .PwSynced = false};
      changed = true;
      log_.Printf("ssh: created the Linux account %s (uid %d) for a zevra administrator", name, (*made)->UID);
      out.push_back({name, "created", ""});
      continue;
    }
    // An account that is neither recorded nor allowed matches no branch here and gets no outcome.
    if (!managed && allow) {
      out.push_back({name, "takeover", "a Linux account named " + name + " already exists and was not made by the zevra"});
    } else if (managed && allow) {
      Result<bool> g = grant(ctx, *a, sudo);
      if (!g.ok()) {
        out.push_back(failed(name, g.error().message()));
      } else if (*g) {
        log_.Printf("ssh: %s may log in over SSH", name);
        out.push_back({name, "enabled", ""});
      } else {
        out.push_back({name, "unchanged", ""});
      }
    } else if (managed) {
      Result<bool> r = revoke(ctx, *a, false);
      if (!r.ok()) {
        out.push_back(failed(name, r.error().message()));
        continue;
      }
      // revoke has blanked the password by now, so the record must not go on calling it synced.
      if (entry->second.PwSynced) {
        entry->second.PwSynced = false;
        changed = true;
      }
      if (*r) log_.Printf("ssh: %s is no longer an enabled administrator; the Linux account is locked", name);
      out.push_back({name, "locked", ""});
    }
  }

  // The names are collected first because the next loop erases entries, which must not happen to
  // the map being iterated.
  std::vector<std::string> gone;
  for (const auto& [name, entry] : m.Accounts) {
    if (listed.count(name) == 0) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    Result<std::optional<linuxAccount>> found = lookup(name);
    if (!found.ok()) continue;
    managedEntry& entry = m.Accounts[name];
    const std::optional<linuxAccount>& a = *found;
    // Erasing ends the life of what entry refers to, so this branch has to leave the loop turn at
    // once.
    if (!a || a->UID != entry.UID || !regular(*a)) {
      m.Accounts.erase(name);
      changed = true;
      continue;
    }
    // The entry stays in the record afterwards, so if the name is listed again as an enabled
    // administrator it is unlocked through grant instead of being reported as a takeover.
    Result<bool> r = revoke(ctx, *a, true);
    if (!r.ok()) {
      out.push_back(failed(name, r.error().message()));
      continue;
    }
    if (entry.PwSynced) {
      entry.PwSynced = false;
      changed = true;
    }
    // Reported just on the run that changed something; otherwise a gone account would turn up
    // again on each later run.
    if (*r) {
      log_.Printf("ssh: the zevra account %s is gone; the Linux account is locked and its keys removed (its home is kept)",
                  name);
      out.push_back({name, "locked", ""});
    }
  }

  if (changed) {
    if (Error err = saveManaged(m); !err.ok()) problem = err.message();
  }
  return {out, problem};
}

}  // namespace zevra::sshaccounts
