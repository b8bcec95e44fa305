// Raising a pairing to account sharing, and ending it. The code's machine
// (B) shows a share code made for one machine; the asking machine (A)
// previews what differs with that code, settles each clash the way its
// administrator chose, and starts. The preview crosses with every secret
// replaced by a digest, so clashes show without a secret leaving B.
#include <algorithm>
#include <set>

#include "internal/api/fleet/fleet.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"

namespace zevra::api {

namespace {

// The same on every machine that shares accounts: machines with different
// labels would see every secret as a clash.
constexpr std::string_view kConcealLabel = "zevra-share1";
// Stops the build when an edit changes the label's length: "zevra" (5), the dash, "share" (5) and
// "1" make 12. An edit of the same length still compiles, and would turn every secret into a clash
// with machines that keep the present label.
static_assert(kConcealLabel.size() == 12);

// Read from the browser's preview and sent on to the peer for both preview and start. The code is
// not marked required, so a body without one still decodes and is turned away later, by the length
// check or by the comparison in checkShareCode.
struct shareRequest {
  std::string code;
  void JsonFields(base::json::Fields& f) { f("code", code); }
};

struct startRequest {
  std::string code;
  // Keyed by kind and name, as in "account/ann", with the value "here" or "there". Any other value
  // counts as no choice.
  std::map<std::string, std::string> keep;
  void JsonFields(base::json::Fields& f) {
    f("code", code, base::json::kRequired);
    f("keep", keep);
  }
};

struct alreadyAnswer {
  bool ok = true;
  bool already = true;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("already", already);
  }
};

struct startAnswer {
  bool ok = true;
  // Stays null when every clash was settled, so the plain answer is {"ok":true,"problems":null}.
  // Problems do not turn ok to false: sharing is on all the same.
  std::optional<std::vector<std::string>> problems;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("problems", problems);
  }
};

// Sent with status 409. It carries the plan made for this start, which may differ from the one the
// browser previewed, so the page can ask again from the present clashes.
struct choiceMissing {
  bool ok = false;
  sharePlan plan;
  std::string problem;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("plan", plan);
    f("problem", problem);
  }
};

struct endAnswer {
  bool ok = true;
  // Whether the peer acknowledged the ending. Sharing has ended on this side in either case.
  bool told = false;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("told", told);
  }
};

std::string conceal(const std::string& secret) {
  // Kept empty so that "no secret" still differs from a secret, and accounts without one match on
  // both sides.
  if (secret.empty()) return secret;
  // No salt per machine or account goes in: equal secrets must give equal digests on both
  // machines, or planShare could not compare them.
  return "sha256:" + base::crypto::Sha256Hex(std::string(kConcealLabel) + secret);
}

std::string userOf(const http::Request& r) {
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  return u ? u->Username : "-";
}

// The host part of the caller's address; every machine through the relay
// counts under "relay".
std::string askerAddress(const http::Request& r) {
  Result<base::net::HostPort> hp = base::net::SplitHostPort(r.remote_addr);
  return hp.ok() ? hp->host : "";
}

store::Moment fleetMoment(std::string text, std::string detail) {
  store::Moment m;
  m.Source = "core";
  m.Kind = "fleet";
  m.Level = "good";
  m.Text = std::move(text);
  m.Detail = std::move(detail);
  return m;
}

// For entries caused by a paired machine, where no user is signed in here. The caller therefore
// passes the actor: "-", or whoever made the code.
store::AuditEntry fromAsker(const http::Request& r, const store::Peer& p, std::string actor, std::string action,
                            std::string result, std::string detail) {
  store::AuditEntry e;
  e.Actor = std::move(actor);
  e.Action = std::move(action);
  e.Target = p.Name;
  e.Result = std::move(result);
  e.Detail = std::move(detail);
  e.RemoteAddr = askerAddress(r);
  e.RequestID = httpx::RequestID(r.ctx());
  return e;
}

// The fleet and the paired machine of the path, or the answer already
// written.
bool sharingPeer(Server& s, http::ResponseWriter& w, http::Request& r, std::shared_ptr<fleetState>* f,
                 store::Peer* p) {
  *f = s.fleetReady();
  // On false the answer is already written, so the caller must return at once. On true, p holds a
  // copy of the record as it is now; a later SetPeerShare does not show in it.
  if (!*f) {
    httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoFleet);
    return false;
  }
  Result<store::Peer> got = s.cfg().Store->Peer(r.ctx(), r.PathValue("fp"));
  if (!got.ok()) {
    httpx::Fail(w, http::kStatusNotFound, "not_paired", "This zevra is not paired with that one.");
    return false;
  }
  *p = *got;
  return true;
}

Result<sharePlan> previewShare(Server& s, const Context& ctx, fleetState& f, const store::Peer& p,
                               const std::string& code) {
  store::AccountSet there;
  // The peer's accounts arrive with digests for secrets while this side's are read in full;
  // planShare conceals only the latter. A refusal there comes back as the error, whose message the
  // handlers show.
  ZEVRA_RETURN_IF_ERROR(askPeerJSON(s, ctx, f, p, "POST", "/fleet/v1/share/preview", shareRequest{code}, &there));
  ZEVRA_ASSIGN_OR_RETURN(store::AccountSet here, s.cfg().Store->Accounts(ctx));
  return planShare(here, there, p.Name);
}

// The code in the request when it is the current share code made for the
// asker; otherwise the refusal is written and none is given.
std::optional<std::string> checkShareCode(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  const store::Peer& p = *peerOf(r);
  shareRequest req;
  Result<std::string> body = r.body.ReadAll();
  if (!body.ok() || !base::json::Unmarshal(*body, req).ok()) {
    writeFleetErr(w, http::kStatusBadRequest, "bad_request", "bad request");
    return std::nullopt;
  }
  store::Store& st = *s.cfg().Store;
  const std::string addr = askerAddress(r);
  Result<std::optional<store::PairingCode>> current = st.CurrentCode(r.ctx(), s.now());
  // A try is reserved for this code and address before the comparison, and returned only on a
  // match. With no current code, or no try to be had, control falls through to the refusal below
  // without a recorded miss or an audit entry.
  if (current.ok() && current->has_value() && reserveTry(*f, (*current)->Code, addr)) {
    const std::string code = (*current)->Code;
    // Both must hold. A pairing code typed correctly fails on its purpose, and so does a share
    // code made for another machine, whose purpose ends in a different fingerprint.
    if (fleet::Normalize(req.code) == code && st.CodePurpose(r.ctx(), code) == "share:" + p.Fingerprint) {
      // The code is not spent here, so the same one serves the preview and then the start;
      // handleFleetShare spends it.
      giveBackTry(*f, code, addr);
      return code;
    }
    (void)st.MissCode(base::context::Background(), code);
    s.audit(r.ctx(), fromAsker(r, p, "-", "core.fleet.share", "denied", "the code to share accounts was wrong"));
  }
  // One wording for every cause, so the asker cannot tell a wrong code from no code being shown.
  writeFleetErr(w, http::kStatusForbidden, "wrong_code", "That is not a code " + f->name + " is showing.");
  return std::nullopt;
}

}  // namespace

void sharePlan::JsonFields(base::json::Fields& f) {
  f("clashes", clashes);
  f("to_there", to_there);
  f("to_here", to_here);
  // Left out when empty, while the other three appear even as empty lists: two empty sets give
  // {"clashes":[],"to_there":[],"to_here":[]}.
  f("if_kept_there", if_kept_there, base::json::kOmitEmpty);
}

// Works on its own copy, so the caller's set keeps its real secrets. Fields other than these three
// pass through unchanged.
store::AccountSet redacted(store::AccountSet set) {
  for (store::SharedAccount& a : set.Accounts) {
    a.PwHash = conceal(a.PwHash);
    a.TOTPSecret = conceal(a.TOTPSecret);
    a.NTHash = conceal(a.NTHash);
  }
  return set;
}

// Expects "here" with real secrets and "there" already concealed. Concealing "there" a second
// time, or passing it in full, would make equal passwords look different.
sharePlan planShare(const store::AccountSet& here, const store::AccountSet& there, const std::string& peer) {
  sharePlan plan;
  const store::AccountSet concealed = redacted(here);
  plan.clashes = store::Clashes(concealed, there);
  std::set<std::string> clashing;
  for (const store::Clash& c : plan.clashes) {
    // Only account clashes count here. A clashing role that shares its name with an account must
    // not keep that account out of the copy lists.
    if (c.Kind == "account") clashing.insert(c.Name);
  }
  // Equal digests are equal passwords; a copy kept from there with another
  // one is a new password here, which ends what the one here opened.
  std::map<std::string, const store::SharedAccount*> theirs_by_name;
  // The pointers lead into "there", which outlives the map. Should a name come twice, emplace
  // keeps the first.
  for (const store::SharedAccount& a : there.Accounts) theirs_by_name.emplace(a.Username, &a);
  for (const store::SharedAccount& mine : concealed.Accounts) {
    auto it = theirs_by_name.find(mine.Username);
    // A warning needs a clash, a live account on both sides and differing digests. If bob's
    // passwords differ he gets one; an account deleted here has no sessions to end; one that
    // clashes over something else but has the same password gets none.
    if (mine.Deleted || clashing.count(mine.Username) == 0 || it == theirs_by_name.end() || it->second->Deleted ||
        it->second->PwHash == mine.PwHash) {
      continue;
    }
    // The key has the same form as those in startRequest's keep, so a warning can be matched to
    // its choice.
    plan.if_kept_there["account/" + mine.Username] = "Keeping " + peer + "'s " + mine.Username +
                                                      " takes its password, and ends " + mine.Username +
                                                      "'s sessions and phones here.";
  }
  // Deleted accounts stay in a set with a mark, and must not be announced as copies. The std::set
  // also puts the names in sorted order.
  auto live = [](const store::AccountSet& set) {
    std::set<std::string> names;
    for (const store::SharedAccount& a : set.Accounts) {
      if (!a.Deleted) names.insert(a.Username);
    }
    return names;
  };
  const std::set<std::string> ours = live(here), theirs = live(there);
  for (const std::string& n : ours) {
    // Clashing names go in neither list, since the choice decides them. With ann alike on both
    // sides, bob clashing, cat only here and dan only there, to_there is cat and to_here is dan.
    if (theirs.count(n) == 0 && clashing.count(n) == 0) plan.to_there.push_back(n);
  }
  for (const std::string& n : theirs) {
    if (ours.count(n) == 0 && clashing.count(n) == 0) plan.to_here.push_back(n);
  }
  return plan;
}

// ---- on the asking machine ----

void handleSharePreview(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f;
  store::Peer p;
  if (!sharingPeer(s, w, r, &f, &p)) return;
  shareRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  // Checked before the peer is asked, so a code of the wrong length costs no try there. Normalize
  // drops the separators: R3TB-H8NC-4P gives ten characters, R3TB-H8NC only eight.
  if (fleet::Normalize(req.code).size() != 10) {
    return httpx::Fail(w, http::kStatusBadRequest, "bad_code", "A code is ten characters, like R3TB-H8NC-4P.");
  }
  Result<sharePlan> plan = previewShare(s, r.ctx(), *f, p, req.code);
  if (!plan.ok()) return httpx::Fail(w, http::kStatusForbidden, "refused", plan.error().message());
  httpx::JSON(w, http::kStatusOK, *plan);
}

void handleShare(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f;
  store::Peer p;
  if (!sharingPeer(s, w, r, &f, &p)) return;
  startRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string who = userOf(r);
  // Comes before any use of the code: the first start spent it, so a repeated start would
  // otherwise be refused by the peer instead of answered as done.
  if (p.Share == "accounts") return httpx::JSON(w, http::kStatusOK, alreadyAnswer{});
  auto fail = [&](int status, const std::string& code, const std::string& message) {
    store::AuditEntry e = s.entryOf(r, "core.fleet.share", "error");
    e.Target = p.Name;
    e.Detail = message;
    s.audit(r.ctx(), e);
    httpx::Fail(w, status, code, message);
  };
  store::Store& st = *s.cfg().Store;
  s.noteSSHKeys(r.ctx());
  // Planned again instead of trusting the preview, as accounts on either side may have changed
  // since. The choices are checked against this plan.
  Result<sharePlan> plan = previewShare(s, r.ctx(), *f, p, req.code);
  if (!plan.ok()) return fail(http::kStatusForbidden, "refused", plan.error().message());
  // Every clash needs its choice before the next call, because that call spends the code and turns
  // sharing on at the peer. Returning here leaves both sides not sharing and the code still
  // usable.
  for (const store::Clash& c : plan->clashes) {
    auto it = req.keep.find(c.Kind + "/" + c.Name);
    if (it == req.keep.end() || (it->second != "here" && it->second != "there")) {
      return httpx::JSON(w, http::kStatusConflict,
                         choiceMissing{false, *plan,
                                       "Choose which " + c.Kind + " " + c.Name + " to keep: this zevra's or " +
                                           p.Name + "'s."});
    }
  }
  store::AccountSet there;
  // Unlike the preview, this answer holds the real secrets. Settling needs them: a digest could
  // not serve as a password hash here.
  Error asked = askPeerJSON(s, r.ctx(), *f, p, "POST", "/fleet/v1/share", shareRequest{req.code}, &there);
  if (!asked.ok()) return fail(http::kStatusForbidden, "refused", asked.message());
  std::vector<std::string> problems;
  // One pass over either the role clashes or the others. A clash that fails is noted and the rest
  // go on.
  auto settle = [&](bool roles) {
    for (const store::Clash& c : plan->clashes) {
      if ((c.Kind == "role") != roles) continue;
      // The loop above made sure each key is present, so this lookup adds none.
      Error err = req.keep[c.Kind + "/" + c.Name] == "there" ? st.KeepTheirs(r.ctx(), there, c.Kind, c.Name)
                                                             : st.KeepOurs(r.ctx(), there, c.Kind, c.Name);
      if (!err.ok()) problems.push_back(err.message());
    }
  };
  // Roles go first because accounts name them, and an account naming a role this machine lacks is
  // refused. The merge that follows brings in the roles only the peer has, before any account is
  // settled.
  settle(true);
  store::AccountSet roles_only;
  roles_only.Roles = there.Roles;
  Result<store::MergeResult> merged = st.MergeAccounts(r.ctx(), roles_only);
  if (merged.ok()) afterMerge(s, r.ctx(), p, *merged, {});
  settle(false);
  // An account kept from there with another password has its old Linux
  // password locked here, as a shared change has.
  if (std::any_of(req.keep.begin(), req.keep.end(),
                  [](const auto& k) { return k.first.rfind("account/", 0) == 0 && k.second == "there"; })) {
    s.tasks().Go([&s] { (void)s.sshReconcile(base::context::Background()); });
  }
  // Recorded after the choices are applied, and on a background context so a closed browser cannot
  // cancel the write halfway through the start.
  if (!st.SetPeerShare(base::context::Background(), p.Fingerprint, "accounts").ok()) {
    return fail(http::kStatusInternalServerError, "store", "It could not be recorded here.");
  }
  store::AuditEntry e = s.entryOf(r, "core.fleet.share", "ok");
  e.Target = p.Name;
  // The numbers come from the plan and are written before the exchange below runs, so they tell
  // what was to be copied, not what arrived.
  e.Detail = base::format::Format("accounts shared with %s; %d clash(es) chosen, %d account(s) copied there, %d here",
                                   p.Name, plan->clashes.size(), plan->to_there.size(), plan->to_here.size());
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), fleetMoment("Accounts shared with " + p.Name, "by " + who));
  s.fleetChanged();
  // The first exchange copies what only one side has; the browser going
  // away does not cut it short.
  Result<store::Peer> now = st.Peer(r.ctx(), p.Fingerprint);
  // Uses the record read again, since p still carries the Share value from before the change. If
  // that read fails, the exchange is skipped and the start still succeeds.
  if (now.ok()) exchangeAccounts(s, base::context::Background(), *f, *now);
  startAnswer answer;
  if (!problems.empty()) answer.problems = problems;
  httpx::JSON(w, http::kStatusOK, answer);
}

void handleShareEnd(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f;
  store::Peer p;
  if (!sharingPeer(s, w, r, &f, &p)) return;
  // Ended here first and the peer told afterwards, so an unreachable peer cannot keep sharing
  // alive on this side. If this write fails, the peer is not told at all.
  if (!s.cfg().Store->SetPeerShare(base::context::Background(), p.Fingerprint, "see").ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "store", "It could not be recorded here.");
  }
  forgetPeerProxy(*f, p.Fingerprint);
  // Any failure of the call counts as not told. It changes only the wording of the audit entry and
  // the answer.
  const bool told =
      askPeerJSON(s, r.ctx(), *f, p, "POST", "/fleet/v1/share/end", okAnswer{}, static_cast<okAnswer*>(nullptr))
          .ok();
  store::AuditEntry e = s.entryOf(r, "core.fleet.share.end", "ok");
  e.Target = p.Name;
  e.Detail = told ? "stopped sharing accounts with " + p.Name + "; " + p.Name + " was told"
                  : "stopped sharing accounts with " + p.Name +
                        "; it could not be reached, and what it sends is refused from now";
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), fleetMoment("Accounts no longer shared with " + p.Name,
                                   "by " + userOf(r) + "; the accounts stay"));
  dropAccountsStatus(*f, p.Fingerprint);
  s.fleetChanged();
  httpx::JSON(w, http::kStatusOK, endAnswer{true, told});
}

// ---- on the code's machine ----

void handleFleetSharePreview(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!checkShareCode(s, w, r)) return;
  s.noteSSHKeys(r.ctx());
  Result<store::AccountSet> set = s.cfg().Store->Accounts(r.ctx());
  if (!set.ok()) {
    return writeFleetErr(w, http::kStatusInternalServerError, "read", "The accounts here could not be read.");
  }
  // The set is concealed before it is written, so the preview sends digests only.
  writeJSONOK(w, redacted(std::move(*set)));
}

void handleFleetShare(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> code = checkShareCode(s, w, r);
  if (!code) return;
  const store::Peer& p = *peerOf(r);
  store::Store& st = *s.cfg().Store;
  s.noteSSHKeys(r.ctx());
  // The asker has no user on this machine, so the audit entry names whoever made the code. It is
  // looked up before the code is spent.
  std::string maker = st.CodeMadeBy(base::context::Background(), *code);
  if (maker.empty()) maker = "-";
  // Of two asks at once with the code, the one that spent it shares.
  Result<bool> spent = st.SpendCode(base::context::Background(), *code);
  if (!spent.ok()) return writeFleetErr(w, http::kStatusInternalServerError, "store", "It could not be recorded here.");
  // False means another request spent the code between checkShareCode and here. It gets the same
  // refusal as a wrong code.
  if (!*spent) return writeFleetErr(w, http::kStatusForbidden, "wrong_code", "That is not a code " + s.fleetReady()->name + " is showing.");
  if (!st.SetPeerShare(base::context::Background(), p.Fingerprint, "accounts").ok()) {
    return writeFleetErr(w, http::kStatusInternalServerError, "store", "It could not be recorded here.");
  }
  s.audit(r.ctx(), fromAsker(r, p, maker, "core.fleet.share", "ok",
                             "accounts shared with " + p.Name + ", by this zevra's code"));
  s.addMoment(r.ctx(), fleetMoment("Accounts shared with " + p.Name, "It typed this zevra's code"));
  s.fleetChanged();
  Result<store::AccountSet> set = st.Accounts(r.ctx());
  if (!set.ok()) {
    return writeFleetErr(w, http::kStatusInternalServerError, "read", "The accounts here could not be read.");
  }
  // Sent with real secrets, which is why it comes only after the code is spent and sharing is
  // recorded.
  writeJSONOK(w, *set);
}

void handleFleetShareEnd(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::Peer& p = *peerOf(r);
  // No code is needed to end sharing. A peer that is not sharing gets the same ok, with no audit
  // entry or moment, so a repeated ending leaves no second trace. The peer is not called back, so
  // the two sides cannot keep telling each other.
  if (p.Share == "accounts") {
    (void)s.cfg().Store->SetPeerShare(base::context::Background(), p.Fingerprint, "see");
    if (std::shared_ptr<fleetState> f = s.fleetReady()) forgetPeerProxy(*f, p.Fingerprint);
      s.audit(r.ctx(), fromAsker(r, p, "-", "core.fleet.share.end", "ok", p.Name + " stopped sharing accounts"));
    s.addMoment(r.ctx(), fleetMoment("Accounts no longer shared with " + p.Name,
                                     "It stopped sharing; the accounts stay"));
    s.fleetChanged();
  }
  writeJSONOK(w, okAnswer{});
}

}  // namespace zevra::api
