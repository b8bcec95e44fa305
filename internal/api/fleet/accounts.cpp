// Account sharing between paired machines: every minute, and a second
// after any change here, this machine sends its whole account set to each
// peer it shares accounts with and merges the set the peer answers; the
// peer merges first, so one exchange leaves both alike. The merge rules are
// the store's; this side acts on what a merge did.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"

namespace zevra::api {

namespace {

// The steady period of accountsLoop. A pass brought forward by a kick does not move the schedule,
// so the next due time still falls on a multiple of it.
constexpr Duration kAccountsEvery = 60 * base::time::kSecond;
// After a kick the loop waits this long before it reads the account set, so a burst of edits
// within one second goes out in a single pass.
constexpr Duration kKickDelay = base::time::kSecond;
// Covers dialling and the request together, since askPeer runs both under the same context.
constexpr Duration kPerAddress = 15 * base::time::kSecond;
// The refusals of one exchange written one by one; the rest go in one row.
constexpr int kRefusalsAnExchange = 10;

// The arguments of the core.ssh.keys call in pushSSHKeys. Neither field is marked to be left out
// when empty, so an account whose key list is empty still sends it.
struct keysArgs {
  std::string username;
  std::vector<std::string> keys;
  void JsonFields(base::json::Fields& f) {
    f("username", username);
    f("keys", keys);
  }
};

// What is left out of the comparison: a change refused again with another wording still counts as
// already reported.
bool sameChange(const store::Change& a, const store::Change& b) {
  return a.Kind == b.Kind && a.Name == b.Name && a.At == b.At;
}

// Builds the audit row for something that came through a peer. No local user did it, so the actor
// is a dash and the address is the one stored for the peer.
store::AuditEntry fromPeer(const store::Peer& from, std::string action, std::string target, std::string result,
                           std::string detail) {
  store::AuditEntry e;
  e.Actor = "-";
  e.Action = std::move(action);
  e.Target = std::move(target);
  e.Result = std::move(result);
  e.Detail = std::move(detail);
  e.RemoteAddr = from.Address;
  return e;
}

// Kind is looked at before What, so a role gives core.role.update whatever was done to it, while
// an account with What "made" gives core.user.create and any other unlisted What gives
// core.user.update.
std::string updateAction(const store::Change& c) {
  if (c.Kind == "role") return "core.role.update";
  if (c.What == "made") return "core.user.create";
  if (c.What == "deleted") return "core.user.delete";
  return "core.user.update";
}

}  // namespace

// Empty fields are left out, so a peer with nothing refused and no problem shows last_ok alone.
void peerAccounts::JsonFields(base::json::Fields& f) {
  f("last_ok", last_ok, base::json::kOmitEmpty);
  f("problem", problem, base::json::kOmitEmpty);
  f("refused", refused, base::json::kOmitEmpty);
}

namespace {

bool dialable(const std::string& address) {
  if (address.empty()) return false;
  Result<base::net::HostPort> hp = base::net::SplitHostPort(address);
  if (!hp.ok()) return true;  // a relay's name, say
  std::optional<base::net::IP> ip = base::net::IP::Parse(hp->host);
  // 0.0.0.0 reaches this very machine, whose key is not the peer's.
  return !ip || (!ip->IsUnspecified() && !ip->IsMulticast());
}

}  // namespace

// Lists where a peer may be reached, in the order to try: the stored address first, then those
// announced on the network under the same fingerprint. An announcement equal to the stored address
// is skipped so it is not dialled twice. The result may be empty.
std::vector<std::string> peerAddresses(fleetState& f, const store::Peer& p) {
  std::vector<std::string> addrs;
  if (dialable(p.Address)) addrs.push_back(p.Address);
  if (f.mdns != nullptr) {
    for (const mdns::Found& found : f.mdns->Found()) {
      // An announcement is told, by anyone on the network.
      if (found.Fingerprint == p.Fingerprint && found.Addr != p.Address && dialable(found.Addr) &&
          toldDialable(f, found.Addr)) {
        addrs.push_back(found.Addr);
      }
    }
  }
  return addrs;
}

// Tries the addresses in turn until one dial succeeds, then sends the request there and returns
// its outcome, good or bad. Only a failed dial moves on to the next address: once connected, the
// peer may have acted on the request, so it is not sent again elsewhere.
Error askPeer(Server& s, const Context& ctx, fleetState& f, const store::Peer& p, const std::string& method,
              const std::string& path, const std::optional<std::string>& body, std::string* answer) {
  const std::vector<std::string> addrs = peerAddresses(f, p);
  if (addrs.empty()) return base::errors::New("its address is not known");
  Error last;
  // One limit spans all the addresses. Each try hangs off it, so a try gets kPerAddress or what is
  // left of the whole, whichever is shorter.
  base::context::Scoped reaching(base::context::WithTimeout(ctx, kReachWithin));
  for (const std::string& addr : addrs) {
    if (reaching.ctx().Done()) break;
    auto [limited, cancel] = base::context::WithTimeout(reaching, kPerAddress);
    Result<fleetConn> c = s.dialFleet(limited, f, addr, p.Fingerprint);
    if (!c.ok()) {
      cancel();
      // Kept so that, when no address can be dialled, the caller sees why the latest one failed.
      last = c.error();
      continue;
    }
    Error err = s.fleetDo(limited, *c, method, path, body, answer);
    cancel();
    return err;
  }
  return last;
}

// ---- the loop ----

void accountsKick(fleetState& f, Server& s) {
  // Raises the same two signals as the store's hook in startAccounts: the first wakes
  // accountsLoop.
  f.accounts.kick.Signal();
  s.sharesKickC().Signal();
}

void startAccounts(Server& s, const Context& ctx, const std::shared_ptr<fleetState>& f) {
  // The store gets this machine's fingerprint before the hook is set and the loop starts, so no
  // exchange begins without it.
  s.cfg().Store->SetOrigin(f->id.Fingerprint);
  // The hook holds the two kicks' shared state, not the server, so a
  // change the store commits while the server goes reaches nothing gone.
  s.cfg().Store->OnAccountsChanged(
      [accounts = f->accounts.kick, shares = s.sharesKickC()]() mutable {
        accounts.Signal();
        shares.Signal();
      });
  startTOTPNews(s, f);
  // The task keeps its own shared_ptr to the fleet state, so the state lasts as long as the loop
  // does.
  s.tasks().Go([&s, ctx, f] { accountsLoop(s, ctx, *f); });
}

// Waits for the due time or a kick, whichever comes first, runs one pass, then works out the next
// due time. It returns only when ctx ends, which is checked after each wait because a cancelled
// wait looks like a timeout.
void accountsLoop(Server& s, const Context& ctx, fleetState& f) {
  base::time::Clock& clock = s.clock();
  base::time::SteadyTime next = clock.Steady() + kAccountsEvery;
  for (;;) {
    const base::time::SteadyTime now = clock.Steady();
    Duration left = next > now ? Duration(next - now) : Duration();
    auto [until, cancel] = base::context::WithTimeout(ctx, left, clock);
    const bool kicked = f.accounts.kick.Wait(until);
    cancel();
    if (ctx.Done()) return;
    if (kicked) {
      // A timeout context serves as a sleep that also ends at once when ctx is cancelled.
      auto [second, cancel_second] = base::context::WithTimeout(ctx, kKickDelay, clock);
      second.Wait();
      cancel_second();
      if (ctx.Done()) return;
    }
    syncAccounts(s, ctx, f);
    // The due time steps forward in whole periods until it lies ahead. If it was 60 s and the pass
    // ended at 130 s, it goes to 120 and then 180, so missed rounds are skipped rather than run
    // back to back.
    const base::time::SteadyTime after = clock.Steady();
    while (next <= after) next = next + kAccountsEvery;
  }
}

// Runs one exchange per sharing peer side by side and returns when all are done. A slow peer does
// not hold up the others' exchanges, but it does delay the loop's next pass.
void syncAccounts(Server& s, const Context& ctx, fleetState& f) {
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(ctx);
  if (!peers.ok()) return;
  base::sync::TaskGroup pass;
  for (const store::Peer& p : *peers) {
    if (p.Share != "accounts") continue;
    {
      std::lock_guard<std::mutex> lock(f.accounts.mu);
      // insert reports false when the fingerprint is already there, so a peer whose exchange is
      // still running from another call is passed over.
      if (!f.accounts.busy.insert(p.Fingerprint).second) continue;
    }
    // The peer is copied into the task. s and f can be held by reference because the pass is
    // waited for before this function returns.
    pass.Go([&s, &f, ctx, p] {
      exchangeAccounts(s, ctx, f, p);
      std::lock_guard<std::mutex> lock(f.accounts.mu);
      // Must follow every exchange, failed or not: a fingerprint left in busy would shut that peer
      // out of all later passes.
      f.accounts.busy.erase(p.Fingerprint);
    });
  }
  pass.Wait();
}

void exchangeAccounts(Server& s, const Context& ctx, fleetState& f, const store::Peer& p) {
  store::Store& st = *s.cfg().Store;
  // Done before the set is read, so the corrected dates are the ones sent to the peer.
  store::Healed healed = st.HealClock(ctx);
  if (healed.versions > 0) {
    s.cfg().Logger.Printf("accounts: %d change(s) made here while the clock was ahead are dated now",
                          healed.versions);
  }
  Result<store::AccountSet> mine = st.Accounts(ctx);
  if (!mine.ok()) return;
  store::AccountSet theirs;
  Error err = askPeerJSON(s, ctx, f, p, "POST", "/fleet/v1/accounts", *mine, &theirs);
  if (!err.ok()) {
    // Only the problem is set. last_ok and refused keep their values, so the record still tells
    // when sharing last worked.
    setAccountsStatus(s, f, p.Fingerprint, [&](peerAccounts& a) {
      a.problem = p.Name + " could not be reached to share accounts: " + err.message();
    });
    return;
  }
  Result<store::MergeResult> merged = st.MergeAccounts(ctx, theirs);
  if (!merged.ok()) {
    setAccountsStatus(s, f, p.Fingerprint, [&](peerAccounts& a) {
      a.problem = "What " + p.Name + " sent could not be taken: " + merged.error().message();
    });
    return;
  }
  // refusedBefore must be read before the status below is overwritten. The other way round, each
  // refusal would find itself in the list and never be audited.
  afterMerge(s, ctx, p, *merged, refusedBefore(f, p.Fingerprint));
  setAccountsStatus(s, f, p.Fingerprint, [&](peerAccounts& a) {
    a.last_ok = s.now().UTC();
    a.problem.clear();
    a.refused = merged->Refused;
  });
}

// ---- the receiving side ----

void handleFleetAccounts(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  // The request must already be tied to a known peer when it gets here, as the pointer is used at
  // once.
  const store::Peer& p = *peerOf(r);
  // This machine's own record decides: a peer that turned sharing on only at its end gets a 403.
  if (p.Share != "accounts") {
    return writeFleetErr(w, http::kStatusForbidden, "not_sharing",
                         "This zevra does not share accounts with " + p.Name + ".");
  }
  store::AccountSet in;
  Result<std::string> body = r.body.ReadAll();
  if (!body.ok() || !base::json::Unmarshal(*body, in).ok()) {
    return writeFleetErr(w, http::kStatusBadRequest, "bad_set", "That is not a set of accounts.");
  }
  store::Store& st = *s.cfg().Store;
  Result<store::MergeResult> merged = st.MergeAccounts(r.ctx(), in);
  if (!merged.ok()) {
    return writeFleetErr(w, http::kStatusInternalServerError, "merge", "The accounts could not be taken.");
  }
  // As in exchangeAccounts, the old refusals are read before the status takes the new ones.
  afterMerge(s, r.ctx(), p, *merged, refusedBefore(*f, p.Fingerprint));
  setAccountsStatus(s, *f, p.Fingerprint, [&](peerAccounts& a) {
    a.last_ok = s.now().UTC();
    a.problem.clear();
    a.refused = merged->Refused;
  });
  // Read after the merge, so the answer holds the changes of both sides. If this read fails, the
  // merge and the status stand and only the answer is lost.
  Result<store::AccountSet> now = st.Accounts(r.ctx());
  if (!now.ok()) {
    return writeFleetErr(w, http::kStatusInternalServerError, "read", "The accounts here could not be read.");
  }
  writeJSONOK(w, *now);
}

// ---- what follows a merge ----

std::map<std::string, std::string> zevraNames(Server& s, const Context& ctx) {
  std::map<std::string, std::string> names;
  if (std::shared_ptr<fleetState> f = s.fleetReady()) names[f->id.Fingerprint] = "this zevra";
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(ctx);
  if (peers.ok()) {
    // emplace keeps an entry that is already there, so a peer record can never rename this
    // machine's own fingerprint.
    for (const store::Peer& p : *peers) names.emplace(p.Fingerprint, p.Name);
  }
  return names;
}

// A peer without a name is treated like an unknown one and shown by its short fingerprint; an
// empty fingerprint gives just "a zevra".
std::string whereMade(const std::map<std::string, std::string>& names, const std::string& fp) {
  auto it = names.find(fp);
  if (it != names.end() && !it->second.empty()) return it->second;
  if (!fp.empty()) return "another zevra (" + fleet::Short(fp) + ")";
  return "a zevra";
}

// Both sides of an exchange call this once the merge is stored. It writes the audit rows first and
// leaves the SSH work to a background task, so neither the loop nor the peer waiting for its
// answer is held up by it.
void afterMerge(Server& s, const Context& ctx, const store::Peer& from, const store::MergeResult& result,
                const std::vector<store::Change>& before) {
  // The usual case for a pass that finds both sides alike: no rows are written and the peers are
  // not read for their names.
  if (result.Applied.empty() && result.Dropped.empty() && result.Refused.empty()) return;
  const std::map<std::string, std::string> names = zevraNames(s, ctx);
  for (const store::Change& c : result.Applied) {
    s.audit(ctx, fromPeer(from, updateAction(c), c.Name, "ok",
                          "shared: " + c.What + " on " + whereMade(names, c.By) + ", from " + from.Name));
  }
  for (const store::Change& c : result.Dropped) {
    const std::string what = (c.Kind == "role" ? "A change to the role " : "A change to the account ") + c.Name;
    const std::string where = whereMade(names, c.By);
    s.audit(ctx, fromPeer(from, "core.user.dropped", c.Name, "ok",
                          what + " made on " + where + " was replaced by a later one made without seeing it"));
    // A dropped change is work somebody lost, so besides the audit row it gets a warning with the
    // time it was made, shown in local time.
    store::Moment m;
    m.Source = "core";
    m.Kind = "change";
    m.Level = "warn";
    m.Text = what + " was replaced";
    m.Detail = "made on " + where + " at " + base::time::UnixMilli(c.At).Local().Format("2 Jan 2006, 15:04") +
               "; a later change made elsewhere won";
    s.addMoment(ctx, m);
  }
  bool phones = false;
  for (const auto& entry : result.NewPasswords) {
    const std::string& name = entry.first;
    const auto& ended = entry.second;
    // A new password that ended no session and no phone leaves no row here.
    if (ended.sessions == 0 && ended.phones == 0) continue;
    auto made = std::find_if(result.Applied.begin(), result.Applied.end(),
                             [&](const store::Change& c) { return c.Kind == "account" && c.Name == name; });
    // The place is taken from the applied change to the same account; without one, the peer that
    // sent the set is named.
    const std::string where = made == result.Applied.end() ? from.Name : whereMade(names, made->By);
    s.audit(ctx, fromPeer(from, "core.session.end", name, "ok",
                          endedText(ended) + ": its password was changed on " + where));
    phones = phones || ended.phones > 0;
  }
  // Published once after the loop, however many accounts had phones ended.
  if (phones && s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.fleet", "changed", base::json::Raw("{}"));
  // The peer stamps its changes as it likes, so "reported before" holds
  // it to nothing: past the exchange's first few, its refusals are counted
  // into one row.
  auditBound refusals(kRefusalsAnExchange);
  for (const store::Change& c : result.Refused) {
    // A refused change stays in the peer's set and comes back with each exchange. Without this
    // check it would add the same row every minute.
    if (std::any_of(before.begin(), before.end(), [&](const store::Change& b) { return sameChange(b, c); })) {
      continue;
    }
    store::AuditEntry e =
        fromPeer(from, "core.user.update", c.Name, "denied", "shared from " + from.Name + ", not applied: " + c.What);
    if (refusals.admit(e, from.Name)) s.audit(ctx, std::move(e));
  }
  // close yields the row that stands for the refusals admit turned away. It was not built by
  // fromPeer, so the address is added here.
  for (store::AuditEntry& e : refusals.close(s.now())) {
    e.RemoteAddr = from.Address;
    s.audit(ctx, std::move(e));
  }
  if (result.Applied.empty()) return;
  // The reconcile also locks the old Linux password of every account that
  // took a password from there.
  s.tasks().Go([&s, keys = result.KeysChanged] {
    const Context bg = base::context::Background();
    s.sshReconcile(bg);
    pushSSHKeys(s, bg, keys);
  });
}

// Sends the shared SSH keys of the named accounts to the broker, for administrators only. It does
// nothing without a broker or when SSH accounts are off.
void pushSSHKeys(Server& s, const Context& ctx, const std::vector<std::string>& names) {
  if (names.empty() || s.cfg().Broker == nullptr || s.sshAccountsOff()) return;
  Result<store::AccountSet> set = s.cfg().Store->Accounts(ctx);
  if (!set.ok()) return;
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(ctx);
  // If the users cannot be listed this stays empty, so no keys are set for anyone.
  std::set<std::string> admins;
  if (users.ok()) {
    for (const store::User& u : *users) {
      if (isAdmin(u)) admins.insert(u.Username);
    }
  }
  for (const store::SharedAccount& a : set->Accounts) {
    // An account whose key list is unset is skipped, while a list that is set but empty is still
    // sent.
    if (!a.SSHKeys || admins.count(a.Username) == 0) continue;
    if (std::find(names.begin(), names.end(), a.Username) == names.end()) continue;
    Error err = s.cfg().Broker->Call(ctx, "core.ssh.keys", keysArgs{a.Username, *a.SSHKeys},
                                     static_cast<base::json::Raw*>(nullptr), systemActor());
    // One account's failure is logged and the rest still get their keys.
    if (!err.ok()) s.cfg().Logger.Printf("accounts: the SSH keys of %s were not set: %v", a.Username, err);
  }
}

// ---- the status records ----

std::vector<store::Change> refusedBefore(fleetState& f, const std::string& fp) {
  std::lock_guard<std::mutex> lock(f.accounts.mu);
  auto it = f.accounts.status.find(fp);
  // Returns a copy, so the caller reads it without the lock. A peer with no record yet gives an
  // empty list, and all its refusals count as new.
  return it == f.accounts.status.end() ? std::vector<store::Change>{} : it->second.refused;
}

void setAccountsStatus(Server& s, fleetState& f, const std::string& fp,
                       const std::function<void(peerAccounts&)>& edit) {
  bool shown;
  {
    std::lock_guard<std::mutex> lock(f.accounts.mu);
    peerAccounts& a = f.accounts.status[fp];
    const peerAccounts old = a;
    edit(a);
    // A later last_ok alone does not count, or every good pass would announce a change. A first
    // success does, and so does going from 2 refusals to 3.
    shown = a.problem != old.problem || a.refused.size() != old.refused.size() ||
            a.last_ok.IsZero() != old.last_ok.IsZero();
  }
  // Called after the lock is released, since those it tells may read the status through
  // accountsRow.
  if (shown) s.fleetChanged();
}

// Also forgets the refusals already reported, so if the peer returns they are audited again.
void dropAccountsStatus(fleetState& f, const std::string& fp) {
  std::lock_guard<std::mutex> lock(f.accounts.mu);
  f.accounts.status.erase(fp);
}

// Returns a copy taken under the lock, or none when no exchange with this peer is on record.
std::optional<peerAccounts> accountsRow(fleetState& f, const store::Peer& p) {
  std::lock_guard<std::mutex> lock(f.accounts.mu);
  auto it = f.accounts.status.find(p.Fingerprint);
  if (it == f.accounts.status.end()) return std::nullopt;
  return it->second;
}

}  // namespace zevra::api
