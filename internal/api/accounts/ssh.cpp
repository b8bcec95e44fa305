// The accounts' Linux logins: every administrator of the zevra may also
// have a Linux account for SSH and sudo, which the broker creates, locks and
// adjusts. This side tells it which accounts exist, copies administrators'
// passwords and keys, and shows one account's state.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/sshaccounts/args.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr Duration kReconcileLimit = 30 * base::time::kSecond;
constexpr Duration kPasswordLimit = 15 * base::time::kSecond;
constexpr const char* kSSHOffWhy = "SSH accounts are turned off on this machine (ssh_accounts = false in zevra.conf).";

// One account as the broker is told of it. Every account is sent, administrator or not, so that
// the broker also learns who has stopped being one; enabled is the reverse of the store's
// Disabled.
struct sshAccount {
  std::string username;
  std::string display;
  bool admin = false;
  bool enabled = false;
  void JsonFields(json::Fields& f) {
    f("username", username);
    f("display", display);
    f("admin", admin);
    f("enabled", enabled);
  }
};

struct reconcileArgs {
  std::vector<sshAccount> accounts;
  void JsonFields(json::Fields& f) { f("accounts", accounts); }
};

struct reconcileAnswer {
  std::vector<json::Raw> accounts;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("accounts", accounts);
    f("problem", problem);
  }
};

// The members of an outcome record this side reads; the rest passes through.
struct outcomeHead {
  std::string username;
  std::string state;
  void JsonFields(json::Fields& f) {
    f("username", username);
    f("state", state);
  }
};

struct stateArgs {
  std::vector<std::string> usernames;
  void JsonFields(json::Fields& f) { f("usernames", usernames); }
};

struct keyLine {
  std::string line;
  void JsonFields(json::Fields& f) { f("line", line); }
};

struct keysOf {
  std::vector<keyLine> keys;
  void JsonFields(json::Fields& f) { f("keys", keys); }
};

// A call can succeed and still carry a text in unavailable. The state then counts as unread:
// handleUserSSH answers 502 and noteSSHKeys records nothing.
struct stateAnswer {
  std::map<std::string, json::Raw> accounts;
  json::Raw machine;
  std::string unavailable;
  void JsonFields(json::Fields& f) {
    f("accounts", accounts);
    f("machine", machine);
    f("unavailable", unavailable);
  }
};

// A verb's answer: ok only when it says so.
struct verbOK {
  bool ok = false;
  void JsonFields(json::Fields& f) { f("ok", ok); }
};

struct sshKeysRequest {
  std::vector<std::string> keys;
  void JsonFields(json::Fields& f) { f("keys", keys, json::kRequired); }
};

// account and machine are always written, as null when there is nothing to show, while outcome is
// left out until a reconcile has recorded one for this account.
struct sshOnReply {
  bool admin = false;
  bool available = true;
  json::Raw account;
  json::Raw machine;
  json::Raw outcome;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("admin", admin);
    f("available", available);
    f("account", account);
    f("machine", machine);
    f("outcome", outcome, json::kOmitEmpty);
    f("problem", problem);
  }
};

struct sshOffReply {
  bool admin = false;
  bool available = false;
  std::string why = kSSHOffWhy;
  void JsonFields(json::Fields& f) {
    f("admin", admin);
    f("available", available);
    f("why", why);
  }
};

// True when the broker does not know the verb. Callers take that to mean that this machine keeps
// no Linux logins, not that something failed.
bool noVerb(const Error& err) {
  const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(err);
  return pe != nullptr && pe->Code == broker::proto::kENOVERB;
}

// The broker's answer as an object, or an answer 502 written.
std::optional<json::Raw> brokerObject(http::ResponseWriter& w, const Error& err, const json::Raw& result) {
  if (!err.ok()) {
    failCall(w, err);
    return std::nullopt;
  }
  // Turns an absent result into an empty object, so the client still gets an object and verbOK
  // keeps its false: nothing is then audited or stored.
  if (result.empty() || result.IsNull()) return json::Raw("{}");
  return result;
}

// Asks the broker for the live state and adds what the last reconcile left in s.ssh(). If SSH
// accounts are off, or the broker turns out not to know the verb, it answers with sshOffReply
// instead of an error.
void handleUserSSH(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  const bool admin = isAdmin(*u);
  if (!s.sshAccountsOff()) {
    json::Raw raw;
    Error err = s.cfg().Broker->Call(r.ctx(), "core.ssh.state", stateArgs{{u->Username}}, &raw, s.actorOf(r));
    stateAnswer st;
    // An answer that cannot be read becomes an error here and is reported like a failed call.
    if (err.ok() && !raw.empty()) err = json::Unmarshal(raw.view(), st);
    if (noVerb(err)) {
      std::lock_guard<std::mutex> lock(s.ssh().mu);
      // The mark stays set, as nothing here clears it: later requests skip the broker and go
      // straight to the reply below.
      s.ssh().off = true;
    } else if (!err.ok()) {
      failCall(w, err);
      return;
    } else if (!st.unavailable.empty()) {
      httpx::Fail(w, http::kStatusBadGateway, "broker", st.unavailable);
      return;
    } else {
      sshOnReply reply;
      reply.admin = admin;
      auto found = st.accounts.find(u->Username);
      reply.account = found == st.accounts.end() ? json::Raw("null") : found->second;
      reply.machine = st.machine.empty() ? json::Raw("null") : st.machine;
      {
        // Held only while copying, and taken after the broker has answered, so a slow call does
        // not keep others from the shared state.
        std::lock_guard<std::mutex> lock(s.ssh().mu);
        auto o = s.ssh().outcomes.find(u->Username);
        if (o != s.ssh().outcomes.end()) reply.outcome = o->second;
        reply.problem = s.ssh().problem;
      }
      httpx::JSON(w, http::kStatusOK, reply);
      return;
    }
  }
  sshOffReply off;
  off.admin = admin;
  httpx::JSON(w, http::kStatusOK, off);
}

void handleUserSSHKeys(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  sshKeysRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (!isAdmin(*u)) {
    httpx::Fail(w, http::kStatusConflict, "not_admin", "Only administrators have SSH access.");
    return;
  }
  std::shared_ptr<const store::User> me = httpx::User(r.ctx());
  // Being an administrator is not enough to set a colleague's keys: the signed-in user must be the
  // account itself, and a request without a user is refused too.
  if (me == nullptr || me->ID != u->ID) {
    httpx::Fail(w, http::kStatusForbidden, "not_yours", "Only " + u->Username + " can set their own SSH keys.");
    return;
  }
  json::Raw raw;
  Error err =
      s.cfg().Broker->Call(r.ctx(), "core.ssh.keys", sshaccounts::KeysArgs{u->Username, req.keys}, &raw, s.actorOf(r));
  std::optional<json::Raw> answer = brokerObject(w, err, raw);
  if (!answer) return;
  verbOK ok;
  keysOf accepted;
  // Only an explicit ok is audited and recorded. An answer without it still goes to the client
  // unchanged, as a 200.
  if (json::Unmarshal(answer->view(), ok).ok() && ok.ok) {
    auditAdmin(s, r, "core.user.ssh_keys", u->Username, "ok", "SSH keys set");
    (void)json::Unmarshal(answer->view(), accepted);
    std::vector<std::string> lines;
    // What is recorded are the lines the broker reports back, not those of the request, so the
    // store follows what was really set.
    for (const keyLine& k : accepted.keys) {
      if (!k.line.empty()) lines.push_back(k.line);
    }
    // By now the broker has set the keys, so a store failure is logged and the client still hears
    // of the success.
    if (Error stored = s.cfg().Store->SetSSHKeys(r.ctx(), u->ID, lines); !stored.ok()) {
      s.cfg().Logger.Printf("accounts: the SSH keys of %s were set, and not recorded: %v", u->Username, stored);
    }
  }
  httpx::JSON(w, http::kStatusOK, *answer);
}

void handleUserSSHAdopt(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (!isAdmin(*u) || u->Disabled) {
    httpx::Fail(w, http::kStatusConflict, "not_admin",
                "Only an enabled administrator's Linux account can be taken over.");
    return;
  }
  json::Raw raw;
  Error err =
      s.cfg().Broker->Call(r.ctx(), "core.ssh.adopt", sshaccounts::UsernameArgs{u->Username}, &raw, s.actorOf(r));
  std::optional<json::Raw> answer = brokerObject(w, err, raw);
  if (!answer) return;
  verbOK ok;
  if (json::Unmarshal(answer->view(), ok).ok() && ok.ok) {
    auditAdmin(s, r, "core.user.ssh_adopt", u->Username, "ok", "took over the existing Linux account");
    // Brings the stored outcomes up to date with the account just taken over. The result is not
    // needed here: a failed run leaves the dirty mark, and sshHousekeeping tries again.
    s.sshReconcile(r.ctx());
  }
  httpx::JSON(w, http::kStatusOK, *answer);
}

}  // namespace

// True also without a broker, so code that has passed this check may use cfg_.Broker. It takes
// ssh_.mu itself and would deadlock if called with that lock held.
bool Server::sshAccountsOff() {
  // A server made without a broker (some tests' machines) has no Linux
  // logins to keep.
  if (cfg_.Broker == nullptr) return true;
  std::lock_guard<std::mutex> lock(ssh_.mu);
  return ssh_.off;
}

bool Server::sshDirty() {
  std::lock_guard<std::mutex> lock(ssh_.mu);
  return ssh_.dirty;
}

// One full run: the accounts, then the old passwords, then the keys the store lacks. True means
// that nothing is left to retry, which includes SSH accounts being off. Locks are taken in the
// order reconciling, passwords, mu; keep to it to avoid a deadlock.
bool Server::sshReconcile(const Context& ctx) {
  if (sshAccountsOff()) return true;
  // Held for the whole run. A second caller waits and then reads the users afresh, so an older
  // list cannot reach the broker after a newer one.
  std::lock_guard<std::mutex> whole(ssh_.reconciling);
  bool answered = false;
  // Two results: ok says whether all went well, answered whether the broker replied readably. A
  // run with one account in error is answered but not ok, and old passwords are still locked after
  // it.
  bool ok = sshReconcileLocked(ctx, &answered);
  // The old Linux passwords are locked once the broker has answered, after
  // the Linux accounts were brought in line (a new administrator's made
  // first), whatever one account's or the machine's problem.
  if (answered && !sshAccountsOff()) ok = sshLockOld(ctx) && ok;
  {
    std::lock_guard<std::mutex> lock(ssh_.mu);
    ssh_.dirty = !ok;
  }
  if (ok) noteSSHKeys(ctx);
  return ok;
}

bool Server::sshReconcileLocked(const Context& ctx, bool* answered) {
  Result<std::vector<store::User>> users = cfg_.Store->ListUsers(ctx);
  // Returns before the shared state is touched, so the outcomes and problem of the run before stay
  // visible.
  if (!users.ok()) return false;
  reconcileArgs args;
  for (const store::User& u : *users) args.accounts.push_back({u.Username, u.DisplayName, isAdmin(u), !u.Disabled});
  json::Raw raw;
  Error err =
      cfg_.Broker->Call(broker::WithTimeout(ctx, kReconcileLimit), "core.ssh.reconcile", args, &raw, systemActor());
  reconcileAnswer answer;
  if (err.ok() && !raw.empty()) err = json::Unmarshal(raw.view(), answer);

  // Taken only after the call, which may last 30 seconds; pages that show the state would
  // otherwise wait as long.
  std::lock_guard<std::mutex> lock(ssh_.mu);
  if (noVerb(err)) {
    ssh_.off = true;
    // Nothing to do counts as done, so the run is not marked dirty. answered stays false, and no
    // passwords are locked.
    return true;
  }
  if (!err.ok()) {
    // The outcomes of the last answered run are kept and shown beside this problem.
    ssh_.problem = err.message();
    return false;
  }
  *answered = true;
  bool failed = false;
  // Each answer replaces the whole map, so an account the broker no longer reports loses its old
  // outcome.
  ssh_.outcomes.clear();
  for (const json::Raw& rec : answer.accounts) {
    outcomeHead head;
    if (!json::Unmarshal(rec.view(), head).ok() || head.username.empty()) continue;
    ssh_.outcomes[head.username] = rec;
    if (head.state == "error") failed = true;
  }
  ssh_.problem = answer.problem;
  // With two records, one of them in state "error", both are stored and the run still returns
  // false, which makes sshHousekeeping repeat it.
  return !failed && ssh_.problem.empty();
}

// Fills in the keys of administrators for whom the store has none on record, as the broker reports
// them. Every failure just returns: the names stay unknown, and the next successful reconcile asks
// again.
void Server::noteSSHKeys(const Context& ctx) {
  if (sshAccountsOff()) return;
  Result<std::vector<std::string>> unknown = cfg_.Store->SSHKeysUnknown(ctx);
  if (!unknown.ok() || unknown->empty()) return;
  Result<std::vector<store::User>> users = cfg_.Store->ListUsers(ctx);
  if (!users.ok()) return;
  const std::set<std::string> wanted(unknown->begin(), unknown->end());
  stateArgs args;
  for (const store::User& u : *users) {
    if (isAdmin(u) && wanted.count(u.Username) > 0) args.usernames.push_back(u.Username);
  }
  if (args.usernames.empty()) return;
  json::Raw raw;
  Error err = cfg_.Broker->Call(ctx, "core.ssh.state", args, &raw, systemActor());
  stateAnswer st;
  if (err.ok() && !raw.empty()) err = json::Unmarshal(raw.view(), st);
  if (!err.ok() || !st.unavailable.empty()) return;
  for (const std::string& name : args.usernames) {
    auto rec = st.accounts.find(name);
    // An account missing from the answer is passed over, not noted as having no keys.
    if (rec == st.accounts.end()) continue;
    keysOf keys;
    if (!json::Unmarshal(rec->second.view(), keys).ok()) continue;
    std::vector<std::string> lines;
    for (const keyLine& k : keys.keys) lines.push_back(k.line);
    (void)cfg_.Store->NoteSSHKeys(ctx, name, lines);
  }
}

// Reconciles once at the start whatever the mark says, and afterwards only while the last run or a
// password copy has left something undone.
void Server::sshHousekeeping(const Context& ctx, bool starting) {
  if (starting || sshDirty()) sshReconcile(ctx);
}

// Sends one password to the broker and tells four results apart: no Linux login, deliberately
// skipped, set, and not set. Both callers hold ssh_.passwords, which keeps the call and the
// store's mark together.
Server::sshCopied Server::sshPassword(const Context& ctx, const store::User& user, const std::string& password,
                                      bool only_if_unsynced) {
  if (sshAccountsOff() || !isAdmin(user)) return sshCopied::kNoLogin;
  // None of these may open a login that also has sudo: a disabled account, one that must still
  // change its password, an empty password or the configured first one.
  if (user.Disabled || user.MustChangePassword || password.empty() || password == cfg_.FirstPassword) {
    return sshCopied::kSkipped;
  }
  // The account acts for itself here, since the copy may run in a background task without a
  // request to take an actor from.
  broker::proto::Actor self;
  self.User = user.Username;
  self.UserID = user.ID;
  self.RemoteAddr = "local";
  json::Raw raw;
  Error err = cfg_.Broker->Call(broker::WithTimeout(ctx, kPasswordLimit), "core.ssh.password",
                                sshaccounts::PasswordArgs{user.Username, password, only_if_unsynced}, &raw, self);
  if (noVerb(err)) return sshCopied::kNoLogin;
  problemReply answer;
  // Success needs an explicit ok. An empty answer, an unreadable one and one with ok false all
  // count as not set.
  if (err.ok() && !raw.empty() && json::Unmarshal(raw.view(), answer).ok() && answer.ok) return sshCopied::kSet;
  // The error text is the broker's or the client's, never the arguments.
  cfg_.Logger.Printf("ssh: the Linux password for %s was not set: %v", user.Username,
                     err.ok() ? base::errors::New(answer.problem.empty() ? "the broker declined" : answer.problem) : err);
  {
    std::lock_guard<std::mutex> lock(ssh_.mu);
    // The password is not kept for another try. The mark makes sshHousekeeping reconcile, and that
    // run locks the old Linux passwords the store lists.
    ssh_.dirty = true;
  }
  return sshCopied::kNotSet;
}

// Sends a changed password regardless of the broker's own record. Only kNotSet returns false; an
// account without a Linux login, or one that was skipped, is no failure.
bool Server::sshNewPassword(const Context& ctx, const store::User& user, const std::string& password) {
  std::lock_guard<std::mutex> one(ssh_.passwords);
  const sshCopied done = sshPassword(ctx, user, password, false);
  // An account with no Linux login keeps its mark: should it become an
  // administrator, its first sign-in then sends its password.
  if (done == sshCopied::kSet) {
    if (Error err = cfg_.Store->LinuxPasswordInStep(ctx, user.ID, password); !err.ok()) {
      cfg_.Logger.Printf("ssh: the Linux password of %s is in step, but that could not be noted: %v", user.Username,
                         err);
    }
  }
  return done != sshCopied::kNotSet;
}

void Server::sshPasswordSoon(const store::User& user, const std::string& password) {
  if (sshAccountsOff() || !isAdmin(user)) return;
  // The task may outlive the request, so it works on copies of the user and password and on a
  // background context.
  tasks_.Go([this, user, password] {
    const Context bg = base::context::Background();
    std::lock_guard<std::mutex> one(ssh_.passwords);
    // While the mark says the Linux password is not this one (a change the
    // broker missed, one from a paired machine or a restore), it is sent
    // whatever the broker's own record says.
    Result<store::LinuxPassword> mark = cfg_.Store->LinuxPasswordOf(bg, user.ID);
    // If the mark cannot be read, nothing counts as owed, and the broker's own record decides
    // whether the password is needed.
    const bool owed = mark.ok() && *mark != store::LinuxPassword::kInStep;
    const sshCopied done = sshPassword(bg, user, password, !owed);
    if (owed && done == sshCopied::kSet) (void)cfg_.Store->LinuxPasswordInStep(bg, user.ID, password);
  });
}

// Works through the names whose old Linux password the store wants locked. True means that none is
// left over, so an empty list succeeds and a failed read does not.
bool Server::sshLockOld(const Context& ctx) {
  std::lock_guard<std::mutex> one(ssh_.passwords);
  Result<std::vector<std::string>> names = cfg_.Store->LinuxPasswordsToLock(ctx);
  if (!names.ok() || names->empty()) return names.ok();
  Result<std::vector<store::User>> users = cfg_.Store->ListUsers(ctx);
  if (!users.ok()) return false;
  std::set<std::string> admins;
  for (const store::User& u : *users) {
    if (isAdmin(u)) admins.insert(u.Username);
  }
  bool all = true;
  for (const std::string& name : *names) {
    // An account that is no administrator has no Linux login open: none
    // made, or one locked when it stopped being one.
    if (admins.count(name) > 0) {
      json::Raw raw;
      Error err = cfg_.Broker->Call(broker::WithTimeout(ctx, kPasswordLimit), "core.ssh.password.lock",
                                    sshaccounts::UsernameArgs{name}, &raw, systemActor());
      problemReply answer;
      if (!err.ok() || raw.empty() || !json::Unmarshal(raw.view(), answer).ok() || !answer.ok) {
        cfg_.Logger.Printf("ssh: the old Linux password of %s is not locked yet: %v", name,
                           err.ok() ? base::errors::New(answer.problem.empty() ? "the broker declined" : answer.problem)
                                    : err);
        all = false;
        // Skips the store's mark, so this name is listed again next time, while the others still
        // get their turn. If the first of two is declined and the second locked, only the second
        // is marked and the result is false.
        continue;
      }
    }
    // Also reached for names that are no administrators, which are marked without a call to the
    // broker.
    if (Error err = cfg_.Store->LinuxPasswordLocked(ctx, name); !err.ok()) all = false;
  }
  return all;
}

// The permission is only the first gate: handleUserSSHKeys further narrows its route to
// administrators setting their own keys.
void sshRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/users/{id}/ssh", s.authed("core.user.read", on(s, handleUserSSH)));
  mux.Handle("POST /api/users/{id}/ssh/keys", s.authed("core.user.write", on(s, handleUserSSHKeys)));
  mux.Handle("POST /api/users/{id}/ssh/adopt", s.authed("core.user.write", on(s, handleUserSSHAdopt)));
}

}  // namespace zevra::api
