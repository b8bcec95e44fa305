// Second-factor news between machines that share accounts: a code's step
// used here, or a wrong code, is told at once to every sharing peer, which
// counts it as if it had happened there and passes it on. Each piece of
// news has a random id and is handled once per machine.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/base/crypto/crypto.h"
#include "re2/re2.h"

namespace zevra::api {

namespace {

// Each peer gets this long of its own. The calls in passTOTP run side by side, so one silent peer
// does not use up another's time.
constexpr Duration kTellWithin = 10 * base::time::kSecond;
constexpr Duration kRememberFor = 10 * base::time::kMinute;
constexpr size_t kMostRemembered = 512;
// A used step is accepted up to a day either side of this machine's clock, which leaves room for
// clocks that disagree.
constexpr int64_t kStepSlack = 86400;
constexpr int64_t kStepSeconds = 30;

// The answer to a piece of news. Fresh news is answered with ok alone, because had is left out
// while false; had is set when the id was handled here before.
struct totpAnswer {
  bool ok = true;
  bool had = false;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("had", had, base::json::kOmitEmpty);
  }
};

const RE2& usernameRE() {
  static const RE2 re("^[a-z_][a-z0-9_-]{1,31}$");
  return re;
}

}  // namespace

void totpWire::JsonFields(base::json::Fields& f) {
  f("id", id);
  f("event", event);
}

// Returns true just once for an id while it is remembered. The check and the insert share one
// lock, so copies arriving together by two roads cannot both count. A repeat returns before the
// store and so does not renew the id's time. A full map first loses ids older than ten minutes,
// then entries from the front in the map's own order, so it ends with at most 512.
bool totpNews::first(const std::string& id, Time now) {
  std::lock_guard<std::mutex> lock(mu);
  if (seen.count(id) > 0) return false;
  if (seen.size() >= kMostRemembered) {
    for (auto it = seen.begin(); it != seen.end();) {
      it = now.Sub(it->second) > kRememberFor ? seen.erase(it) : std::next(it);
    }
    while (seen.size() >= kMostRemembered) seen.erase(seen.begin());
  }
  seen[id] = now;
  return true;
}

// Tells each peer that shares accounts, apart from the one named by from, which is empty for news
// that began here. A failed call is logged and the others go on.
void passTOTP(Server& s, const Context& ctx, fleetState& f, const totpWire& wire, const std::string& from) {
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(ctx);
  if (!peers.ok()) return;
  base::sync::TaskGroup telling;
  for (const store::Peer& p : *peers) {
    if (p.Share != "accounts" || p.Fingerprint == from) continue;
    telling.Go([&s, &f, ctx, wire, p] {
      auto [limited, cancel] = base::context::WithTimeout(ctx, kTellWithin);
      Error err = askPeerJSON(s, limited, f, p, "POST", "/fleet/v1/totp", wire, static_cast<totpAnswer*>(nullptr));
      cancel();
      if (!err.ok()) s.cfg().Logger.Printf("fleet: %s was not told of a two-factor code: %v", p.Name, err);
    });
  }
  // The tasks hold s and f by reference, so this must not return before they have ended.
  telling.Wait();
}

void startTOTPNews(Server& s, const std::shared_ptr<fleetState>& f) {
  // The store's callback holds a weak pointer, so it does not keep the fleet state alive by
  // itself; the task below takes a shared one for as long as it runs.
  std::weak_ptr<fleetState> weak = f;
  s.cfg().Store->OnTOTP([&s, weak](const store::TOTPEvent& ev) {
    std::shared_ptr<fleetState> fs = weak.lock();
    if (!fs || fs->life.Done()) return;
    totpWire wire{base::crypto::RandomHex(12), ev};
    // Our own id is noted before it is sent. When a peer passes the news back, handleFleetTOTP
    // finds the id and neither counts it nor sends it round again.
    fs->totp.first(wire.id, s.now());
    s.tasks().Go([&s, fs, wire] { passTOTP(s, base::context::WithoutCancel(fs->life), *fs, wire, ""); });
  });
}

// The checks come before the id is noted, so refused news does not use up its id and a correct
// message with the same id is still taken.
void handleFleetTOTP(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  const store::Peer& p = *peerOf(r);
  if (p.Share != "accounts") {
    return writeFleetErr(w, http::kStatusForbidden, "not_sharing", "This zevra does not share accounts with that one.");
  }
  totpWire wire;
  Result<std::string> body = r.body.ReadAll();
  if (!body.ok() || !base::json::Unmarshal(*body, wire).ok() || wire.id.size() != 24 ||
      !RE2::FullMatch(wire.event.Username, usernameRE())) {
    return writeFleetErr(w, http::kStatusBadRequest, "bad_request", "That is not news of a code.");
  }
  // The window is turned into steps, so a step of any size is compared
  // without being multiplied.
  const int64_t now = s.now().Unix();
  // Rounded up, so that the step's start is not before the window. With now at 1000000 the window
  // opens at 913600 and the first step is 30454, which starts at 913620; the last is 36213,
  // starting at 1086390.
  const int64_t earliest = (now - kStepSlack + kStepSeconds - 1) / kStepSeconds;
  const int64_t latest = (now + kStepSlack) / kStepSeconds;
  if (wire.event.Step != 0 && (wire.event.Step < earliest || wire.event.Step > latest)) {
    return writeFleetErr(w, http::kStatusBadRequest, "bad_step", "That is not a code's time.");
  }
  if (!f->totp.first(wire.id, s.now())) return writeJSONOK(w, totpAnswer{true, true});
  store::TOTPEvent ev = wire.event;
  // The store gets this machine's time, while wire goes on to the next peers with the event as it
  // was told.
  ev.At = s.now();
  // TOTPElsewhere stands first so that it runs for used steps as well as wrong codes; only a wrong
  // code it returns true for is audited.
  if (s.cfg().Store->TOTPElsewhere(r.ctx(), ev) && ev.Wrong) {
    store::AuditEntry e;
    e.Actor = ev.Username;
    e.Action = "core.session.login";
    e.Result = "denied";
    e.Detail = "a wrong two-factor code on " + p.Name + ", " + (ev.Outside ? "from outside" : "at home") +
               "; counted here too";
    e.RemoteAddr = p.Address;
    // The peer chooses how often it reports one.
    s.auditOutside(r.ctx(), e, p.Name);
  }
  // Copied, because the task may still be running when the request p came from is over.
  const std::string from = p.Fingerprint;
  s.tasks().Go([&s, f, wire, from] { passTOTP(s, base::context::WithoutCancel(f->life), *f, wire, from); });
  writeJSONOK(w, totpAnswer{});
}

}  // namespace zevra::api
