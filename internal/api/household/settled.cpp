// Changes in plain words for the activity feed: the broker's settlements
// (a change kept or put back, Debian's updates, an app restarted), read by
// long-polling its settled feed, and the audit entries worth a moment.
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/api/household/pauses.h"
#include "internal/broker/client.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr const char* kApostrophe = "\xE2\x80\x99";  // U+2019

// Epoch and after say how far the feed has been read; the first call sends an empty epoch and 0.
// The broker is asked to wait 20 seconds at most, less than the 28 seconds the call is given by
// default, so a quiet feed ends in an answer and not in a timeout.
struct settledArgs {
  std::string epoch;
  int64_t after = 0;
  int64_t wait_ms = 20000;
  void JsonFields(json::Fields& f) {
    f("epoch", epoch);
    f("after", after);
    f("wait_ms", wait_ms);
  }
};

struct settledAnswer {
  std::string epoch;
  int64_t seq = 0;
  std::vector<settlement> items;
  void JsonFields(json::Fields& f) {
    f("epoch", epoch);
    f("seq", seq);
    f("items", items);
  }
};

// Subjects that are not listed here are still shown, under the general name "Settings" with the
// subject in brackets.
const std::map<std::string, std::string>& settledSubjects() {
  static const std::map<std::string, std::string> names = {
      {"fw", "Firewall rules"},          {"dhcp", "DNS & DHCP settings"}, {"wg", "VPN settings"},
      {"interfaces", "Network settings"}, {"os", "Debian's updates"},
  };
  return names;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Text without the prefix comes back unchanged, so a detail worded differently is shown whole.
std::string without(const std::string& s, std::string_view prefix) {
  return startsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

// A duration left at zero, or a negative one, takes the default.
Duration orDefault(Duration d, Duration fallback) { return d > Duration() ? d : fallback; }

}  // namespace

void settlement::JsonFields(json::Fields& f) {
  f("seq", seq);
  f("at", at);
  f("subject", subject);
  f("scope", scope);
  f("outcome", outcome);
  f("reason", reason);
  f("actor", actor);
  f("note", note);
  f("failed", failed);
}

// Turns one settlement into a level and a sentence. Updates and apps are answered first because
// their reason is already the text; the other subjects get a name and then a wording by outcome.
settledLine settlementLine(const std::string& subject, const std::string& scope, const std::string& outcome,
                           const std::string& reason, bool failed) {
  const std::string& r = reason;
  if (subject == "os") {
    if (outcome == "failed") return {"warn", "Debian's updates could not be installed: " + r};
    return {r.find("a restart is needed") != std::string::npos ? "warn" : "good", "Debian's updates: " + r};
  }
  if (subject == "apps") return {"good", r};
  std::string w;
  if (auto it = settledSubjects().find(subject); it != settledSubjects().end()) {
    w = it->second;
  } else {
    w = "Settings (" + subject + ")";
  }
  // Only a scope that is a single word is named, as in "Network settings for eth0". One with a
  // space or a colon keeps the general name.
  if (subject == "interfaces" && !scope.empty() && scope.find_first_of(" :") == std::string::npos) {
    w = "Network settings for " + scope;
  }
  if (outcome == "kept") return {"good", w + " changed and kept"};
  if (outcome == "applied") return {"good", w + " changed"};
  if (outcome == "undone") {
    // A failed undo is tested before the reasons, or it would be told as a change put back. It is
    // the only line with the level "bad".
    if (failed) return {"bad", w + ": the change could not be undone"};
    // The reason is fitted into the sentence by how it begins: "not confirmed in time" gives "VPN
    // settings put back: the change was not confirmed in time", while "asked for by anna" follows
    // a comma and counts as good.
    if (startsWith(r, "not confirmed")) return {"warn", w + " put back: the change was " + r};
    if (startsWith(r, "asked for by ")) return {"good", w + " put back, " + r};
    if (!r.empty()) return {"warn", w + " put back: " + r};
    return {"good", w + " put back"};
  }
  // An outcome not known here is shown as it came instead of being dropped.
  return {"good", w + ": " + outcome};
}

store::Moment settlementMoment(const settlement& item, const std::string& epoch) {
  store::Moment m;
  // If the time cannot be parsed, TS keeps its default and the moment is still made.
  if (Result<Time> at = base::time::ParseRFC3339(item.at); at.ok()) m.TS = *at;
  m.Source = "broker";
  m.Kind = "change";
  settledLine line = settlementLine(item.subject, item.scope, item.outcome, item.reason, item.failed);
  m.Level = line.level;
  m.Text = line.text;
  m.Detail = item.note;
  // An actor of "-" is treated like an empty one, so no "by" is added.
  if (!item.actor.empty() && item.actor != "-") {
    m.Detail += (item.note.empty() ? "" : " · ") + std::string("by ") + item.actor;
  }
  if (item.subject == "os") m.Link = "maint";
  if (item.subject == "apps") m.Link = "m/apps";
  // The sequence number is joined with the epoch, so the same number in another epoch gives a
  // different key.
  m.Dedupe = "broker:" + epoch + ":" + itoa(item.seq);
  return m;
}

// Picks the audit entries that belong in the feed and words them; the first branch that fits wins.
// The level starts as "good" and only the refusal branches change it.
std::optional<store::Moment> auditMoment(const store::AuditEntry& e, Time now) {
  const std::string& a = e.Actor;
  const std::string& d = e.Detail;
  const std::string& t = e.Target;
  const std::string from = e.RemoteAddr.empty() ? "" : "from " + e.RemoteAddr;
  store::Moment m;
  m.TS = e.TS;
  m.Source = "core";
  m.Level = "good";
  if (e.ID > 0) m.Link = "audit/" + itoa(e.ID);
  const bool ok = e.Result == "ok";
  const std::string& act = e.Action;
  // Has to come before the sign-in branches: a summary of refused sign-ins carries the same action
  // and could otherwise be told as a single refusal.
  if (startsWith(d, kHeldBack) && (act == "core.session.login" || act == "core.relay.block")) {
    // A minute's summary of refusals too many to list one by one.
    const bool signin = act == "core.session.login";
    m.Kind = signin ? "signin" : "relay";
    m.Level = "warn";
    m.Text = signin ? "Many sign-ins were refused within a minute" : "Many addresses were blocked at the relay";
    m.Detail = without(d, kHeldBack);
    const int64_t at = (e.TS.IsZero() ? now : e.TS).Unix();
    // Time is cut into stretches of ten minutes: seconds 1200 and 1799 both give 2, and 1800 gives
    // 3. Summaries within one stretch share a key.
    m.Dedupe = std::string(signin ? "signin-refused" : "relay-blocked") + ":held:" + itoa(at / 600);
  } else if (act == "core.session.login" && ok) {
    m.Kind = "signin";
    // A detail of "phone: tablet" for anna becomes "anna's tablet connected"; without the prefix
    // it is an ordinary sign-in.
    m.Text = startsWith(d, "phone: ") ? a + kApostrophe + "s " + without(d, "phone: ") + " connected" : a + " signed in";
    m.Detail = from;
  } else if (act == "core.session.login" && e.Result == "denied" && d != "second factor not supplied" &&
             d != "rate limited" && d != "phone: rate limited") {
    m.Kind = "signin";
    m.Level = "warn";
    m.Text = d == "phone: not paired" ? "A phone that is not paired tried to connect" : "A sign-in as " + a + " was refused";
    m.Detail = from;
    const int64_t at = (e.TS.IsZero() ? now : e.TS).Unix();
    // The key holds the remote address, so repeated refusals from one address share it for ten
    // minutes while another address gets its own.
    m.Dedupe = "signin-refused:" + e.RemoteAddr + ":" + itoa(at / 600);
  } else if (act == "core.phone.pair" && ok) {
    m.Kind = "signin";
    m.Text = a + " paired " + without(d, "paired ");
    m.Detail = from;
  } else if (act == "core.phone.revoke" && ok) {
    m.Kind = "change";
    const std::string n = without(d, "revoked ");
    // With no target, or with the actor as target, the phone is the actor's own; otherwise the
    // sentence names whose phone it was.
    m.Text = t.empty() || t == a ? a + " revoked " + n : a + " revoked " + t + kApostrophe + "s phone " + n;
    m.Detail = from;
  } else if ((act == "core.module.enable" || act == "core.module.disable") && ok) {
    m.Kind = "change";
    const std::string name = t.empty() ? "A module" : upperFirst(t);
    m.Text = name + (act == "core.module.enable" ? " switched on" : " switched off");
    m.Detail = "by " + a;
  } else if (act == "core.upgrade.apply" && ok) {
    m.Kind = "change";
    m.Text = "The zevra was upgraded" + (t.empty() ? "" : " (" + t + ")");
    m.Detail = "by " + a;
  } else if ((act == "core.upgrade.revert" || act == "core.upgrade.rollback") && ok) {
    m.Kind = "change";
    m.Text = "The zevra was rolled back to the previous version" + (t.empty() ? "" : " (" + t + ")");
    m.Detail = "by " + a;
  } else if (act == "core.backup.restore.confirm" && ok) {
    m.Kind = "change";
    m.Text = "A backup was restored";
    m.Detail = "by " + a;
  } else {
    // Other actions give no moment, nor do the ones above when their result does not match.
    return std::nullopt;
  }
  return m;
}

void Server::auditNoted(const Context& ctx, const store::AuditEntry& e) {
  if (std::optional<store::Moment> m = auditMoment(e, now())) addMoment(ctx, std::move(*m));
}

// Loops until the context is done, keeping its place in the feed in args. It returns at once when
// there is no broker, and otherwise blocks its caller, so it needs a thread of its own.
void Server::followSettled(const Context& ctx) {
  if (cfg_.Broker == nullptr) return;
  const Duration deadline = orDefault(cfg_.Watch.SettledDeadline, 28 * base::time::kSecond);
  const Duration retry = orDefault(cfg_.Watch.SettledRetry, 5 * base::time::kSecond);
  settledArgs args;
  std::string logged;
  while (!ctx.Done()) {
    settledAnswer a;
    // A poll still waiting at the stop is given up: its answer would only
    // be news for a program that is going.
    auto [pass, cancel] = base::context::WithTimeout(broker::GiveUpWhenDone(ctx), deadline);
    Error err = cfg_.Broker->Call(pass, "core.settled.wait", args, &a, ownActor("activity"));
    cancel();
    if (!err.ok()) {
      if (ctx.Done()) return;
      // The same error is written once however often the call is repeated; a different message is
      // written again.
      if (err.message() != logged) {
        cfg_.Logger.Printf("settlements from the broker: %v; asking again", err);
        logged = err.message();
      }
      if (!base::context::Sleep(ctx, retry, clock())) return;
      // After a failure args is unchanged, so the next call asks from the same place and no
      // settlement is passed over.
      continue;
    }
    args.epoch = a.epoch;
    args.after = a.seq;
    for (const settlement& item : a.items) addMoment(ctx, settlementMoment(item, a.epoch));
    // A good answer forgets the last error, so the same trouble coming back later is logged anew.
    logged.clear();
  }
}

}  // namespace zevra::api
