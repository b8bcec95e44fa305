// The six verbs through which zevra-api keeps its administrators' Linux
// accounts. Each checks its own arguments when it runs, and all of them
// serialise on the component's lock.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/sshaccounts/args.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::sshaccounts {

namespace {

using base::format::Format;
using broker::proto::Request;
using broker::server::VerbResult;

// Serves the SSH account verbs by turning each request's JSON into calls on one sshAccounts
// object, which registration builds and every handler shares. A handler that changes one account
// checks the name first, takes the lock, loads managed.json and makes sure the account is ours or
// may become so. Only then does it touch the system, and it saves a changed record last, so the
// record does not claim work that failed. Refusals that depend on the machine's state come back as
// declined answers with a reason, while malformed arguments give EBADARGS.
bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link still counts as present. Any failure
  // reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// Arguments that cannot be read count as empty ones.
template <class T>
T argsOf(const json::Raw& raw) {
  T a;
  // The reset drops whatever a failed decode may have left behind. An empty username then fails
  // linuxName, so the verbs that name one account refuse it.
  if (!json::Unmarshal(raw.view(), a).ok()) a = T{};
  return a;
}

Error badArgs(const char* text) { return broker::proto::Errorf(broker::proto::kEBADARGS, "%s", text); }

// A false changed is still a success: the wanted state was there already, or no account is kept
// here. The sentence added with Said goes to the audit line, not into this answer.
VerbResult okChanged(bool changed) {
  VerbResult::Map m;
  m["ok"] = true;
  m["changed"] = changed;
  return VerbResult::FromMap(std::move(m));
}

// Carries a list under "problems", where a declined answer has one string under "problem", so
// every faulty key can be named in one reply.
VerbResult problems(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& p : list) a.emplace_back(p);
  VerbResult::Map m;
  m["ok"] = false;
  m["problems"] = std::move(a);
  return VerbResult::FromMap(std::move(m));
}

struct stateArgs {
  std::vector<std::string> usernames;
  void JsonFields(json::Fields& f) { f("usernames", usernames); }
};

// The optional fields are left out when unset but written when set to false, so a name without a
// Linux account answers just linux and managed. own_keys is a plain bool, so its false is left out
// too.
struct accountView {
  bool linux = false;
  bool managed = false;
  std::optional<bool> system, expired, sudo, key_only, password_set;
  bool own_keys = false;
  std::optional<bool> adopted, password_synced;
  std::optional<std::vector<PublicKey>> keys;
  void JsonFields(json::Fields& f) {
    f("linux", linux);
    f("managed", managed);
    f("system", system, json::kOmitEmpty);
    f("expired", expired, json::kOmitEmpty);
    f("sudo", sudo, json::kOmitEmpty);
    f("key_only", key_only, json::kOmitEmpty);
    f("password_set", password_set, json::kOmitEmpty);
    f("own_keys", own_keys, json::kOmitEmpty);
    f("adopted", adopted, json::kOmitEmpty);
    f("password_synced", password_synced, json::kOmitEmpty);
    f("keys", keys, json::kOmitEmpty);
  }
};

struct machineView {
  bool sshd = false, sudo = false, dropin = false;
  void JsonFields(json::Fields& f) {
    f("sshd", sshd);
    f("sudo", sudo);
    f("dropin", dropin);
  }
};

struct stateAnswer {
  std::map<std::string, accountView> accounts;
  machineView machine;
  void JsonFields(json::Fields& f) {
    f("accounts", accounts);
    f("machine", machine);
  }
};

// Replaces the whole state answer when the record or an account cannot be read, so the caller can
// tell "unknown" from "no such account".
struct unavailableAnswer {
  std::string unavailable;
  void JsonFields(json::Fields& f) { f("unavailable", unavailable); }
};

struct reconcileArgs {
  std::vector<Wanted> accounts;
  void JsonFields(json::Fields& f) { f("accounts", accounts); }
};

// The defaults are already the right answer for an emptied list: ok is true and keys is an empty
// array.
struct keysAnswer {
  bool ok = true;
  std::vector<PublicKey> keys;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("keys", keys);
  }
};

Result<VerbResult> state(sshAccounts& s, const json::Raw& raw) {
  const stateArgs a = argsOf<stateArgs>(raw);
  const SSHAccountsConfig& c = s.config();
  // Held over the record, the lookups and the keys files, so no other verb changes them halfway
  // through the answer.
  std::lock_guard lock(s.mu);
  Result<managedFile> m = s.loadManaged();
  if (!m.ok()) return VerbResult::Of(unavailableAnswer{m.error().message()});
  stateAnswer out;
  for (const std::string& name : a.usernames) {
    // A name that fails here is left out of the answer without an error; it must not reach
    // readKeys, which builds a path from it.
    if (!linuxName(name)) continue;
    Result<std::optional<linuxAccount>> found = s.lookup(name);
    if (!found.ok()) return VerbResult::Of(unavailableAnswer{found.error().message()});
    const std::optional<linuxAccount>& acct = *found;
    accountView v;
    auto entry = m->Accounts.find(name);
    v.linux = acct.has_value();
    // The uid has to match as well as the name. With uid 1005 on record, an account of uid 1005 is
    // managed, while one recreated under the same name as 1009 is not. A recorded account that is
    // gone from Linux still counts as managed, with linux false.
    v.managed = entry != m->Accounts.end() && (!acct || acct->UID == entry->second.UID);
    if (acct) {
      v.system = !s.regular(*acct);
      v.expired = acct->Expired;
      v.sudo = acct->Groups.count(c.SudoGrp) > 0;
      v.key_only = acct->Groups.count(c.Group) > 0;
      v.password_set = acct->PasswordSet;
      // Both file names are ones sshd reads by default. Only their presence is reported, never
      // their content.
      v.own_keys = !acct->Home.empty() && (exists(base::fs::Join(acct->Home, ".ssh", "authorized_keys")) ||
                                           exists(base::fs::Join(acct->Home, ".ssh", "authorized_keys2")));
    }
    // managed is true only when the entry was found, which is what makes dereferencing the
    // iterator valid here.
    if (v.managed) {
      v.adopted = entry->second.Adopted;
      v.password_synced = entry->second.PwSynced;
      v.keys = s.readKeys(name);
    }
    out.accounts[name] = std::move(v);
  }
  struct stat st;
  out.machine.sshd = ::stat(c.Sshd.c_str(), &st) == 0;
  // The binary alone is not enough: administrators get sudo through membership of the group, so
  // that must exist too.
  out.machine.sudo = ::stat(c.SudoBin.c_str(), &st) == 0 && s.groupExists(c.SudoGrp);
  out.machine.dropin = ::stat(c.DropIn.c_str(), &st) == 0;
  return VerbResult::Of(out);
}

// Does not use argsOf, because an unreadable list taken as empty would look like a zevra without
// administrators. It must not lock s.mu either: reconcile takes that mutex itself, and a
// std::mutex cannot be locked twice by one thread.
Result<VerbResult> reconcileVerb(sshAccounts& s, const Context& ctx, const json::Raw& raw) {
  reconcileArgs a;
  if (!json::Unmarshal(raw.view(), a).ok()) return badArgs("args must list the zevra's accounts");
  auto [outcomes, problem] = s.reconcile(ctx, a.accounts);
  json::Array list;
  for (const Outcome& o : outcomes) {
    json::Object rec;
    rec["username"] = o.Username;
    rec["state"] = o.State;
    if (!o.Problem.empty()) rec["problem"] = o.Problem;
    list.emplace_back(std::move(rec));
  }
  VerbResult::Map m;
  // Only a problem of the whole machine makes ok false, and the outcomes are sent even then. A
  // problem of one account stays in its own entry.
  m["ok"] = problem.empty();
  m["accounts"] = std::move(list);
  if (!problem.empty()) m["problem"] = problem;
  return VerbResult::FromMap(std::move(m));
}

// Only writes the record and runs no account tool; group membership and sudo follow with the next
// reconcile.
Result<VerbResult> adopt(sshAccounts& s, const json::Raw& raw, const Request& req, const base::log::Logger& log) {
  const std::string name = argsOf<UsernameArgs>(raw).username;
  if (!linuxName(name)) return badArgs("not a username");
  std::lock_guard lock(s.mu);
  ZEVRA_ASSIGN_OR_RETURN(std::optional<linuxAccount> a, s.lookup(name));
  if (!a) return VerbResult::Declined("there is no Linux account named " + name);
  if (!s.regular(*a)) {
    return VerbResult::Declined(name + " is a system or service account; the zevra does not take those over");
  }
  // Comes before the check for an existing entry, so an expired account is declined even when it
  // is managed already.
  if (a->Expired) {
    return VerbResult::Declined(name + " is expired, which somebody did on purpose; the zevra will not " +
                                "reopen it. Unexpire it yourself first if it should be used");
  }
  ZEVRA_ASSIGN_OR_RETURN(managedFile m, s.loadManaged());
  auto entry = m.Accounts.find(name);
  // The same uid means it is ours already, and Since and Adopted keep their values. An entry with
  // another uid belongs to an earlier account of that name and is replaced below.
  if (entry != m.Accounts.end() && entry->second.UID == a->UID) return okChanged(false);
  m.Accounts[name] = managedEntry{.UID = a->UID, .Since = s.config().Now().UTC(), .Adopted = true, .PwSynced = false};
  ZEVRA_RETURN_IF_ERROR(s.saveManaged(m));
  log.Printf("ssh: the existing Linux account %s was taken over by %s", name, req.Actor.User);
  return okChanged(true);
}

Result<VerbResult> password(sshAccounts& s, const Context& ctx, const json::Raw& raw, const base::log::Logger& log) {
  const PasswordArgs a = argsOf<PasswordArgs>(raw);
  if (!linuxName(a.username)) return badArgs("not a username");
  // chpasswd reads one "name:password" pair per line, so a line break inside the password would
  // cut it short and turn the rest into another entry. The length 3 is given because the literal
  // would otherwise end at its NUL.
  if (a.password.empty() || a.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return VerbResult::Declined("that password cannot be used for a Linux account");
  }
  if (a.password == s.config().FirstPassword) return VerbResult::Declined("the published password is not copied");
  std::lock_guard lock(s.mu);
  ZEVRA_ASSIGN_OR_RETURN(managedFile m, s.loadManaged());
  // No entry is a success that did nothing, unlike an entry that no longer fits its account, which
  // owned explains and the next check declines.
  if (m.Accounts.count(a.username) == 0) {
    return okChanged(false).Said("no Linux account of " + a.username + " is kept here; nothing was set");
  }
  const ownedAccount o = s.owned(m, a.username);
  if (!o.why.empty()) return VerbResult::Declined(o.why);
  // Both conditions are needed: PwSynced says what was once copied, PasswordSet what the shadow
  // file holds now. If the field was blanked since, the password is set again.
  if (a.only_if_unsynced && o.entry.PwSynced && o.account->PasswordSet) {
    return okChanged(false).Said("the Linux password of " + a.username + " is the zevra's already; nothing was set");
  }
  if (o.account->Expired) return VerbResult::Declined("the account is locked");
  // A password must never open SSH logins: only set one sshd would not
  // accept over SSH.
  if (const std::string why = s.keyOnly(ctx, a.username); !why.empty()) {
    log.Printf("WARNING: ssh: %s", why);
    return VerbResult::Declined(why);
  }
  // The password goes in through standard input, as "alice:secret" and a newline, so it never
  // appears among the tool's arguments.
  if (Error err = s.run(ctx, {s.config().Chpasswd}, a.username + ":" + a.password + "\n"); !err.ok()) {
    return VerbResult::Declined(err.message());
  }
  // Set only after chpasswd succeeded; earlier, a failure would leave later calls with
  // only_if_unsynced believing the copy was made.
  m.Accounts[a.username].PwSynced = true;
  ZEVRA_RETURN_IF_ERROR(s.saveManaged(m));
  return okChanged(true).Said("set the Linux password of " + a.username + " from the zevra's");
}

// The Linux password of an account whose password here changed without it
// (it came from a paired machine or a restore, or the broker missed the
// change): the old one must stop opening sudo until a sign-in here brings
// the new one. "!" matches no password; key logins do not read it.
Result<VerbResult> lockPassword(sshAccounts& s, const Context& ctx, const json::Raw& raw,
                                const base::log::Logger& log) {
  const std::string name = argsOf<UsernameArgs>(raw).username;
  if (!linuxName(name)) return badArgs("not a username");
  std::lock_guard lock(s.mu);
  ZEVRA_ASSIGN_OR_RETURN(managedFile m, s.loadManaged());
  if (m.Accounts.count(name) == 0) {
    return okChanged(false).Said("no Linux account of " + name + " is kept here; nothing was locked");
  }
  const ownedAccount o = s.owned(m, name);
  if (!o.why.empty()) return VerbResult::Declined(o.why);
  // "--" ends the options, so the name is taken as an operand. The field changes before the
  // record: should the save fail, PwSynced may stay true, but the "!" counts as no password set,
  // so the next sign-in still sets one.
  ZEVRA_RETURN_IF_ERROR(s.run(ctx, {s.config().Usermod, "-p", "!", "--", name}));
  m.Accounts[name].PwSynced = false;
  ZEVRA_RETURN_IF_ERROR(s.saveManaged(m));
  log.Printf("ssh: the Linux password of %s is locked until a sign-in on the zevra brings the new one", name);
  return okChanged(true).Said("locked the Linux password of " + name +
                              " until its next sign-in on the zevra; key logins still work");
}

// All or nothing: every key is parsed before the lock is taken, and one fault means the file is
// not touched. The accepted list replaces the old file as a whole.
Result<VerbResult> keys(sshAccounts& s, const json::Raw& raw, const Request& req, const base::log::Logger& log) {
  KeysArgs a;
  if (!json::Unmarshal(raw.view(), a).ok() || !linuxName(a.username)) {
    return badArgs("args must name an account and its keys");
  }
  std::vector<std::string> faults;
  std::vector<PublicKey> kept;
  std::set<std::string> seen;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    // Blank entries are skipped but keep their place in the count, so "key 2" is the second entry
    // as sent.
    if (conftext::TrimSpace(a.keys[i]).empty()) continue;
    Result<PublicKey> k = parsePublicKey(a.keys[i]);
    if (!k.ok()) {
      faults.push_back(Format("key %d: %v", i + 1, k.error()));
      continue;
    }
    // insert reports true only for a fingerprint not seen before, so the first copy of a repeated
    // key wins, comment included.
    if (seen.insert(k->Fingerprint).second) kept.push_back(std::move(*k));
  }
  if (!faults.empty()) return problems(faults);

  std::lock_guard lock(s.mu);
  ZEVRA_ASSIGN_OR_RETURN(managedFile m, s.loadManaged());
  const ownedAccount o = s.owned(m, a.username);
  if (!o.why.empty()) return problems({o.why});
  const std::string file = s.keysPath(a.username);
  if (kept.empty()) {
    // A file that is already gone is fine, which lets the same empty list be sent twice.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::fs::PathError("remove", file, errno);
    return VerbResult::Of(keysAnswer{});
  }
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(s.config().KeysDir, 0755));
  std::string text = "# Written by the zevra for " + a.username + ". Edit on its Accounts page.\n";
  for (const PublicKey& k : kept) text += k.Line + "\n";
  // The file and its directory are readable by everyone because sshd opens the keys file under the
  // uid of the account logging in.
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(file, text, 0644));
  log.Printf("ssh: %d key(s) set for %s by %s", kept.size(), a.username, req.Actor.User);
  return VerbResult::Of(keysAnswer{true, kept});
}

}  // namespace

Error RegisterSSHAccountVerbs(broker::server::Registry& reg, SSHAccountsConfig cfg) {
  // Has to run before the next two lines: the component expects a completed config, and cfg.Logger
  // is dereferenced.
  cfg.defaults();
  // Each closure holds this pointer, so the component lives as long as a verb that uses it, and
  // the handlers lock the same mutex.
  auto s = std::make_shared<sshAccounts>(cfg);
  const base::log::Logger log = *cfg.Logger;
  // The account files are only read from here. The drop-in is listed by its directory, since the
  // file itself may not exist yet.
  const std::vector<broker::server::UnveilPath> needs = {
      {cfg.StateDir, "rwc"}, {cfg.KeysDir, "rwc"}, {base::fs::Dir(cfg.DropIn), "rwc"},
      {cfg.PasswdPath, "r"}, {cfg.GroupPath, "r"}, {cfg.ShadowPath, "r"},
  };

  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.ssh.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Whether zevra administrators can log in over SSH, per account.",
      .Needs = needs,
      .Run = [s](const Context&, const Request& req) { return state(*s, req.Args); },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.ssh.reconcile",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Make the Linux accounts of zevra administrators match the zevra.",
      .Mutates = true,
      .Needs = needs,
      .Run = [s](const Context& ctx, const Request& req) { return reconcileVerb(*s, ctx, req.Args); },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.ssh.adopt",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Take over an existing Linux account for a zevra administrator of the same name.",
      .Mutates = true,
      .Needs = needs,
      .Run = [s, log](const Context&, const Request& req) { return adopt(*s, req.Args, req, log); },
      .Detail = [](const json::Raw& raw) { return "took over the Linux account " + argsOf<UsernameArgs>(raw).username; },
  }));
  // Detail is a fixed sentence that ignores the arguments, so the password cannot reach the audit
  // line through it.
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.ssh.password",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Set a zevra administrator's Linux password (what sudo asks for) from the zevra's.",
      .Mutates = true,
      .Sensitive = true,
      .Needs = needs,
      .Run = [s, log](const Context& ctx, const Request& req) { return password(*s, ctx, req.Args, log); },
      .Detail = [](const json::Raw&) -> std::string { return "set the Linux password from the zevra's"; },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.ssh.password.lock",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Lock a zevra administrator's Linux password until the zevra's new one reaches it; key logins stay.",
      .Mutates = true,
      .Needs = needs,
      .Run = [s, log](const Context& ctx, const Request& req) { return lockPassword(*s, ctx, req.Args, log); },
  }));
  return reg.Add({
      .Name = "core.ssh.keys",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Set the public keys a zevra administrator logs in over SSH with.",
      .Mutates = true,
      .Needs = needs,
      .Run = [s, log](const Context&, const Request& req) { return keys(*s, req.Args, req, log); },
      .Detail =
          [](const json::Raw& raw) {
            const KeysArgs a = argsOf<KeysArgs>(raw);
            // Counts the entries as sent, blanks and repeats included, so it can exceed the number
            // in the log line, which counts the keys kept.
            return Format("set %d SSH key(s) for %s", a.keys.size(), a.username);
          },
  });
}

}  // namespace zevra::sshaccounts
