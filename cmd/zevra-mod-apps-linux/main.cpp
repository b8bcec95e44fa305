// zevra-mod-apps-linux: the self-hosted apps and the media server's
// sessions, all through the broker's "apps." verbs: the catalogue with
// what the caller may do, the cards, and thirteen changes forwarded with
// a byte limit each.
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/homecards/apps.h"
#include "internal/homecards/homecards.h"
#include "internal/moduleframe/moduleframe.h"

namespace {

namespace mf = zevra::moduleframe;
namespace http = zevra::base::http;
namespace json = zevra::base::json;
namespace homecards = zevra::homecards;
using zevra::base::errors::Error;

constexpr const char* kNotRunning = "the privileged helper is not running";

json::Raw flag(bool b) { return json::Raw(b ? "true" : "false"); }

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
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("connected", connected);
    f("problem", problem);
  }
};

// The sessions of a "apps.jellyfin.sessions" answer as the card reads
// them. The media server's session record is not part of this program
// yet, so the card shows no rows until it is.
std::vector<homecards::Playing> playingOf(const json::Raw& /*answer*/) { return {}; }

void catalogueRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, kNotRunning);
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "apps.catalogue", json::Raw("{}"), &result, mf::actorOf(r));
      !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  result = mf::withMember(result, "can_manage", flag(mf::allowed(r, "apps.manage")));
  mf::writeJSON(w, 200, mf::withMember(result, "can_control", flag(mf::allowed(r, "apps.control"))));
}

void sessionsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  json::Object problem;
  if (env.broker == nullptr) {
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

void cardsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  zevra::cards::Reply reply;
  auto actor = mf::actorOf(r);
  if (homecards::Wants(r, "nowplaying")) {
    sessionsAnswer s;
    std::vector<homecards::Playing> playing;
    json::Raw raw;
    if (env.broker == nullptr) {
      s.connected = true;
      s.problem = kNotRunning;
    } else if (Error err = env.broker->Call(r.ctx(), "apps.jellyfin.sessions", json::Raw("{}"), &raw, actor);
               !err.ok() || !(err = raw.empty() ? Error() : json::Unmarshal(raw.view(), s)).ok()) {
      s.connected = true;
      s.problem = err.message();
    } else {
      playing = playingOf(raw);
    }
    reply.Cards["nowplaying"] = homecards::NowPlaying(playing, s.connected, s.problem);
  }
  if (homecards::Wants(r, "apps")) {
    catalogue c;
    if (env.broker == nullptr ||
        !env.broker->Call(r.ctx(), "apps.catalogue", json::Raw("{}"), &c, actor).ok()) {
      zevra::cards::Card card;
      card.Type = "status";
      card.Level = "warn";
      card.Msg = "the apps are not reporting";
      card.Status = zevra::cards::Status{"The apps are not reporting", ""};
      reply.Cards["apps"] = card;
    } else {
      std::vector<homecards::App> apps;
      for (const catalogueApp& a : c.apps) {
        if (a.installed) apps.push_back({a.name, a.on, a.answering, a.update});
      }
      reply.Cards["apps"] = homecards::Apps(apps);
    }
  }
  mf::writeJSON(w, 200, reply);
}

void routes(zevra::httpx::Router& r, const mf::Env& env) {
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

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-apps-linux";
  p.prefix = "apps: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 90 * zevra::base::time::kSecond;
  p.stale_fatal = false;
  p.paths = mf::socketPaths;
  p.routes = routes;
  mf::Main(p, argc, argv);
}
