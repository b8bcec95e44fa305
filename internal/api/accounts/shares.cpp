// Who may open the file shares: every zevra account with its own password,
// and the share-only accounts kept here. The whole list goes to the NAS
// family from one loop, so pushes never overlap; the NT hashes in it leave
// this program only inside that call and are never logged.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/base/json/time_codec.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// The most decodeLenient reads of a request body. A longer one is refused whole with a 400, not
// cut to size: a note of 4100 letters fails before its content is looked at.
constexpr size_t kShareBodyLimit = 4096;
constexpr int kMaxShareName = 28;
constexpr Duration kSharesEvery = 30 * base::time::kSecond;
// How long sharesLoop waits between a kick and its push, so that changes made close together share
// one push. A kick that comes during this second stays pending and brings one further push.
constexpr Duration kKickDelay = base::time::kSecond;
constexpr Duration kPushLimit = 20 * base::time::kSecond;

struct addShareRequest {
  std::string name;
  std::string note;
  std::string password;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("note", note);
    f("password", password);
  }
};

struct shareActionRequest {
  std::string action;
  std::string password;
  std::string note;
  void JsonFields(json::Fields& f) {
    f("action", action);
    f("password", password);
    f("note", note);
  }
};

struct shareAccountsReply {
  std::vector<store::ShareAccount> accounts;
  int max_name = kMaxShareName;
  void JsonFields(json::Fields& f) {
    f("accounts", accounts);
    f("max_name", max_name);
  }
};

// One entry of the nas.logins call. username and nt_hash are written even when empty, while
// disabled and share_only appear only when true, so a plain account is just its name and hash.
struct shareLogin {
  std::string username;
  std::string nt_hash;
  bool disabled = false;
  bool share_only = false;
  void JsonFields(json::Fields& f) {
    f("username", username);
    f("nt_hash", nt_hash);
    f("disabled", disabled, json::kOmitEmpty);
    f("share_only", share_only, json::kOmitEmpty);
  }
};

struct loginsArgs {
  std::vector<shareLogin> accounts;
  void JsonFields(json::Fields& f) { f("accounts", accounts); }
};

struct loginsAnswer {
  // Stays 0 when the answer lacks the member, which pushShareLogins treats like a broker that
  // serves no shares.
  int64_t shares = 0;
  void JsonFields(json::Fields& f) { f("shares", shares); }
};

// One JSON value of at most 4096 bytes, members the target lacks ignored.
template <class T>
bool decodeLenient(http::Request& r, T& target) {
  Result<std::string> body = r.body.ReadAll(kShareBodyLimit);
  if (!body.ok()) return false;
  json::DecodeOptions opts;
  opts.first_value_only = true;
  return json::Unmarshal(*body, target, opts).ok();
}

// Only a missing account becomes a 404. Any other error goes out as a 200 with ok false and its
// own text, so whatever message the store gives is shown to the client.
void shareAccountProblem(http::ResponseWriter& w, const Error& err) {
  if (base::errors::Is(err, store::ErrShareAccountMissing)) {
    httpx::Fail(w, http::kStatusNotFound, "not_found", "There is no share-only account with that name.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, problemReply{false, err.message()});
}

void handleShareAccounts(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::ShareAccount>> list = s.cfg().Store->ListShareAccounts(r.ctx());
  if (!list.ok()) {
    s.cfg().Logger.Printf("list share-only accounts: %v", list.error());
    httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not read the share-only accounts.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, shareAccountsReply{std::move(*list)});
}

void handleAddShareAccount(Server& s, http::ResponseWriter& w, http::Request& r) {
  addShareRequest req;
  if (!decodeLenient(r, req)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "Expected a name, a description and a password.");
    return;
  }
  // The password rule runs before the store is touched, so a refused password leaves no account
  // behind. The same fault text goes into the audit entry and the answer.
  if (std::string fault = newPasswordFault(s, req.password); !fault.empty()) {
    auditAdmin(s, r, "nas.share_account.add", req.name, "refused", fault);
    httpx::JSON(w, http::kStatusOK, problemReply{false, fault});
    return;
  }
  if (Error err = s.cfg().Store->AddShareAccount(r.ctx(), req.name, req.note, req.password); !err.ok()) {
    auditAdmin(s, r, "nas.share_account.add", req.name, "refused", err.message());
    shareAccountProblem(w, err);
    return;
  }
  auditAdmin(s, r, "nas.share_account.add", req.name, "ok", "");
  // The handler only signals; the push itself is left to sharesLoop. The request does not wait for
  // the broker, and a push that fails later does not change this answer.
  s.sharesKickC().Signal();
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleShareAccountAction(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  shareActionRequest req;
  if (!decodeLenient(r, req)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "Expected an action.");
    return;
  }
  Error err;
  if (req.action == "note") {
    err = s.cfg().Store->SetShareAccountNote(r.ctx(), name, req.note);
  } else if (req.action == "remove") {
    err = s.cfg().Store->DeleteShareAccount(r.ctx(), name);
  } else if (req.action == "password") {
    // The fault is wrapped as an Error so that it takes the same way out as a refusal by the
    // store: an audit entry marked refused, then a 200 with ok false. The store is not called in
    // that case.
    const std::string fault = newPasswordFault(s, req.password);
    err = fault.empty() ? s.cfg().Store->SetShareAccountPassword(r.ctx(), name, req.password)
                        : base::errors::New(fault);
  } else {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "The action is password, note or remove.");
    return;
  }
  // An unknown action has already returned, so the audit name can only end in note, remove or
  // password, never in other text from the client.
  const std::string action = "nas.share_account." + req.action;
  if (!err.ok()) {
    auditAdmin(s, r, action, name, "refused", err.message());
    shareAccountProblem(w, err);
    return;
  }
  auditAdmin(s, r, action, name, "ok", "");
  s.sharesKickC().Signal();
  httpx::JSON(w, http::kStatusOK, okBody{});
}

// The list replaces what was announced before, so an empty one withdraws the shares. A fleet may
// come without a responder; then nothing is called.
void announce(const shareFleet& fleet, const std::vector<mdnsService>& services) {
  if (fleet.setServices) fleet.setServices(services);
}

}  // namespace

// Gathers the logins from the store, hands them to the broker and announces the shares by its
// answer. With the module off, the call failed or no shares served, the announcement is withdrawn.
void Server::pushShareLogins(const Context& ctx, const shareFleet& fleet) {
  std::optional<modreg::Module> nas;
  if (cfg_.Modules != nullptr) nas = cfg_.Modules->Get("nas");
  if (!nas || !nas->Enabled) {
    announce(fleet, {});
    return;
  }
  Result<std::vector<store::User>> users = cfg_.Store->ListUsers(ctx);
  // When this read or the next one fails, nothing is sent or announced: the last list and
  // announcement stand until a later push, rather than accounts losing their hashes over a passing
  // store error.
  if (!users.ok()) return;
  Result<std::vector<store::ShareLogin>> may = cfg_.Store->ShareLogins(ctx);
  if (!may.ok()) return;
  std::map<std::string, std::string> hashes;
  for (store::ShareLogin& l : *may) hashes[l.Username] = std::move(l.NTHash);
  loginsArgs args;
  std::set<std::string> usernames;
  for (const store::User& u : *users) {
    auto h = hashes.find(u.Username);
    // An account without a share login is still listed, with an empty hash, so the broker hears of
    // every zevra account and of its disabled flag.
    args.accounts.push_back({u.Username, h == hashes.end() ? "" : h->second, u.Disabled, false});
    usernames.insert(u.Username);
  }
  Result<std::vector<store::ShareLogin>> share_only = cfg_.Store->ShareAccountLogins(ctx);
  if (share_only.ok()) {
    for (store::ShareLogin& l : *share_only) {
      // A username may appear once only. If "tv" is both a zevra account and a share-only one, the
      // zevra entry goes out and the other is dropped.
      if (usernames.count(l.Username) == 0) args.accounts.push_back({l.Username, std::move(l.NTHash), false, true});
    }
  }
  broker::proto::Actor system;
  system.User = "zevra";
  system.RemoteAddr = "local";
  loginsAnswer answer;
  Error err = cfg_.Broker->Call(broker::WithTimeout(ctx, kPushLimit), "nas.logins", args, &answer, system);
  if (!err.ok() || answer.shares == 0) {
    announce(fleet, {});
    return;
  }
  // Port 445 is SMB. The _device-info record offers nothing to connect to, hence port 0; its model
  // text is what macOS uses to pick an icon.
  announce(fleet, {{"_smb._tcp.local.", fleet.name, 445, {}},
                   {"_device-info._tcp.local.", fleet.name, 0, {{"model", "MacSamba"}}}});
}

// Pushes once at the start, then after each kick or tick until ctx ends. It blocks, so it needs a
// thread of its own.
void Server::sharesLoop(const Context& ctx, const shareFleet& fleet) {
  base::time::Clock& clock = cfg_.LoopClock != nullptr ? *cfg_.LoopClock : base::time::SystemClock();
  // Ticks keep the phase of the start, as a ticker's do.
  base::time::SteadyTime next = clock.Steady() + kSharesEvery;
  for (;;) {
    pushShareLogins(ctx, fleet);
    if (ctx.Done()) return;
    // Takes a kick that came during the push at once, without first arming the timer for the tick.
    bool kicked = sharesKick_.TryWait();
    if (!kicked) {
      base::time::SteadyTime now = clock.Steady();
      // Zero when the push outlasted the tick; the wait then ends at once and the next push
      // follows.
      Duration left = next > now ? Duration(next - now) : Duration();
      auto [until, cancel] = base::context::WithTimeout(ctx, left, clock);
      kicked = sharesKick_.Wait(until);
      cancel();
      if (ctx.Done()) return;
    }
    if (kicked) {
      auto [second, cancel] = base::context::WithTimeout(ctx, kKickDelay, clock);
      second.Wait();
      cancel();
      if (ctx.Done()) return;
    }
    // Moves next on in whole steps of 30 seconds. Counted from the start, a kick at 10 pushes at
    // 11 and leaves the tick at 30; a kick at 29.5 pushes at 30.5, which also covers that tick,
    // and next becomes 60.
    const base::time::SteadyTime now = clock.Steady();
    while (next <= now) next = next + kSharesEvery;
  }
}

void shareRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/share-accounts", s.authed("nas.access", on(s, handleShareAccounts)));
  mux.Handle("POST /api/share-accounts", s.authed("nas.manage", on(s, handleAddShareAccount)));
  mux.Handle("POST /api/share-accounts/{name}", s.authed("nas.manage", on(s, handleShareAccountAction)));
}

}  // namespace zevra::api
