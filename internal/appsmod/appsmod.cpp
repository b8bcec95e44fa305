/*
 * Serves the apps routes by passing requests to a broker and shaping its answers. Routes binds
 * handlers and a table of changes to permissions; a read request then runs one handler, which
 * calls the broker through env and writes JSON. The catalogue and sessions handlers pass the
 * broker's raw JSON through, the former with the caller's rights added, while the cards handler
 * decodes the same two verbs into structs for homecards. When the broker is absent or its call
 * fails, the read handlers answer in their own ways: an unavailable reply, a problem text or a
 * warning card.
 */
#include "internal/appsmod/appsmod.h"

#include <string>

#include "internal/base/json/json.h"
#include "internal/homecards/homecards.h"

namespace zevra::appsmod {

namespace {

namespace mf = moduleframe;
namespace http = base::http;
namespace json = base::json;
using base::errors::Error;

constexpr const char* kNotRunning = "the privileged helper is not running";

// Bare JSON text, so that withMember inserts a boolean and not a quoted string.
json::Raw flag(bool b) { return json::Raw(b ? "true" : "false"); }

// Just the members the apps card needs. catalogueRoute forwards the raw answer instead, so a
// member not listed here still reaches its clients.
struct catalogueApp {
  std::string name;
  bool installed = false, on = false, answering = false, update = false;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("installed", installed);
    f("on", on);
    f("answering", answering);
    f("update", update);
  }
};
struct catalogue {
  std::vector<catalogueApp> apps;
  void JsonFields(json::Fields& f) { f("apps", apps); }
};

struct sessionsAnswer {
  bool connected = false;
  std::vector<jellyfin::Session> sessions;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("connected", connected);
    f("sessions", sessions);
    f("problem", problem);
  }
};

void catalogueRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, kNotRunning);
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "apps.catalogue", json::Raw("{}"), &result, mf::actorOf(r)); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  // The rights belong to the caller of this request, so they are worked out here and added to the
  // broker's answer each time.
  result = mf::withMember(result, "can_manage", flag(mf::allowed(r, "apps.manage")));
  mf::writeJSON(w, 200, mf::withMember(result, "can_control", flag(mf::allowed(r, "apps.control"))));
}

void sessionsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  json::Object problem;
  if (env.broker == nullptr) {
    // Unlike catalogueRoute, this handler answers 200 even on failure, with an object holding only
    // "problem"; a client has to look at that member, not at the status.
    problem["problem"] = kNotRunning;
    return mf::writeJSON(w, 200, json::Value(std::move(problem)));
  }
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "apps.jellyfin.sessions", json::Raw("{}"), &result, mf::actorOf(r));
      !err.ok()) {
    problem["problem"] = err.message();
    return mf::writeJSON(w, 200, json::Value(std::move(problem)));
  }
  mf::writeJSON(w, 200, result);
}

cards::Card nowPlayingCard(const mf::Env& env, http::Request& r) {
  sessionsAnswer s;
  // The answer is fetched raw and decoded in a second step, which an empty answer skips, leaving s
  // at its defaults. The || in the condition matters: err is overwritten by the decoding only when
  // the call succeeded, so a failed call's own message reaches the card.
  json::Raw raw;
  if (env.broker == nullptr) {
    s.connected = true;
    s.problem = kNotRunning;
  } else if (Error err = env.broker->Call(r.ctx(), "apps.jellyfin.sessions", json::Raw("{}"), &raw, mf::actorOf(r));
             !err.ok() || !(err = raw.empty() ? Error() : json::Unmarshal(raw.view(), s)).ok()) {
    // Decoding can fail with some sessions already filled in; starting again from an empty value
    // keeps a partial list off the card.
    s = sessionsAnswer{};
    s.connected = true;
    s.problem = err.message();
  }
  return homecards::NowPlaying(playingOf(s.sessions), s.connected, s.problem);
}

cards::Card appsCard(const mf::Env& env, http::Request& r) {
  catalogue c;
  // The null test has to come first, as the call dereferences the broker. Both failures give the
  // same card, and the error's text is dropped, whereas nowPlayingCard shows it.
  if (env.broker == nullptr || !env.broker->Call(r.ctx(), "apps.catalogue", json::Raw("{}"), &c, mf::actorOf(r)).ok()) {
    cards::Card card;
    card.Type = "status";
    card.Level = "warn";
    card.Msg = "the apps are not reporting";
    card.Status = cards::Status{"The apps are not reporting", ""};
    return card;
  }
  std::vector<homecards::App> apps;
  for (const catalogueApp& a : c.apps) {
    // Apps that are not installed are left out. If none is installed, homecards::Apps gets an
    // empty list, which is not the warning case above.
    if (a.installed) apps.push_back({a.name, a.on, a.answering, a.update});
  }
  return homecards::Apps(apps);
}

void cardsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  cards::Reply reply;
  // A card that was not asked for costs no broker call and has no key in the reply.
  if (homecards::Wants(r, "nowplaying")) reply.Cards["nowplaying"] = nowPlayingCard(env, r);
  if (homecards::Wants(r, "apps")) reply.Cards["apps"] = appsCard(env, r);
  mf::writeJSON(w, 200, reply);
}

}  // namespace

std::vector<homecards::Playing> playingOf(const std::vector<jellyfin::Session>& sessions) {
  std::vector<homecards::Playing> out;
  out.reserve(sessions.size());
  for (const jellyfin::Session& s : sessions) {
    // Idle sessions are copied too, with IsPlaying false; nothing is filtered at this point.
    out.push_back({.ID = s.id,
                   .User = s.user,
                   .Client = s.client,
                   .Device = s.device,
                   .Title = s.title,
                   .Subtitle = s.subtitle,
                   .Position = s.position,
                   .Length = s.length,
                   .Paused = s.paused,
                   .IsPlaying = s.playing,
                   .Control = s.control});
  }
  return out;
}

void Routes(httpx::Router& r, const mf::Env& env) {
  auto with = [&env](mf::EnvHandler fn) { return mf::withEnv(env, fn); };
  r.Handle("GET /catalogue", mf::guarded("apps.access", with(catalogueRoute)));
  r.Handle("GET /sessions", mf::guarded("apps.access", with(sessionsRoute)));
  r.Handle("GET /cards", mf::guarded("apps.access", with(cardsRoute)));
  struct change {
    const char* route;
    const char* perm;
    const char* verb;
    size_t limit;
  };
  // The first entry spells out its type so that the list's element type can be deduced for the
  // others. Starting, stopping and player commands need apps.control; the remaining changes need
  // apps.manage.
  for (const change& c : {change{"POST /install", "apps.manage", "apps.install", 8192},
                          {"POST /remove", "apps.manage", "apps.remove", 1024},
                          {"POST /update", "apps.manage", "apps.update", 1024},
                          {"POST /folders", "apps.manage", "apps.folders", 8192},
                          {"POST /move", "apps.manage", "apps.move", 1024},
                          {"POST /drop", "apps.manage", "apps.drop", 2048},
                          {"POST /start", "apps.control", "apps.start", 1024},
                          {"POST /stop", "apps.control", "apps.stop", 1024},
                          {"POST /jellyfin/connect", "apps.manage", "apps.jellyfin.connect", 4096},
                          {"POST /jellyfin/disconnect", "apps.manage", "apps.jellyfin.disconnect", 256},
                          {"POST /syncthing/account", "apps.manage", "apps.syncthing.account", 4096},
                          {"POST /plex/claim", "apps.manage", "apps.plex.claim", 1024},
                          {"POST /command", "apps.control", "apps.jellyfin.command", 1024}}) {
    mf::Forwarding how;
    how.body = mf::BodyRule::kAlways;
    how.limit = c.limit;
    how.ok_problem = true;
    r.Handle(c.route, mf::guarded(c.perm, mf::forwarder(env, c.verb, how)));
  }
}

}  // namespace zevra::appsmod
