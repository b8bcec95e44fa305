/*
 * Serves the VPN routes, removes keys from answers, and turns changes between two looks at the
 * tunnel into published events. Nearly all data comes from the broker as raw JSON; the overview
 * passes it through scrub before replying, while cards are built by homecards. Watcher keeps the
 * last good reading as a baseline and publishes only when there is one to compare with. Routes
 * ties each path to a permission and to either a local handler or a plain forwarder to a broker
 * verb.
 */
#include "internal/vpnmod/vpnmod.h"

#include <map>
#include <string>
#include <vector>

#include "internal/base/json/value.h"
#include "internal/base/sync/sync.h"
#include "internal/homecards/homecards.h"
#include "internal/wgconf/wgconf.h"

namespace zevra::vpnmod {

namespace http = base::http;
namespace mf = moduleframe;
using base::errors::Error;
using base::time::Time;

namespace {

using members = std::map<std::string, json::Raw>;

// kOther covers numbers, true, false, null and empty input, none of which is taken apart here.
enum class kind { kObject, kArray, kString, kOther };

// Decides by the first byte that is not white space and does not validate the rest, so callers
// still have to check that Unmarshal succeeds.
kind kindOf(const json::Raw& raw) {
  for (char c : raw.view()) {
    if (c == '{') return kind::kObject;
    if (c == '[') return kind::kArray;
    if (c == '"') return kind::kString;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return kind::kOther;
  }
  return kind::kOther;
}

// The value re-encoded as a map would be: every object's keys sorted, at
// every depth. Numbers and strings are kept as their own bytes, so no
// integer passes through a float.
json::Raw sorted(const json::Raw& raw) {
  switch (kindOf(raw)) {
    case kind::kObject: {
      members m;
      // Text that looks like an object but does not parse is returned unchanged.
      if (!json::Unmarshal(raw.view(), m).ok()) return raw;
      // Children are sorted before the parent is encoded again; the map itself supplies the key
      // order at this level. For example, {"b":2,"a":{"d":1,"c":2}} becomes
      // {"a":{"c":2,"d":1},"b":2}.
      for (auto& [k, v] : m) v = sorted(v);
      return json::ToRaw(m).value();
    }
    case kind::kArray: {
      std::vector<json::Raw> a;
      if (!json::Unmarshal(raw.view(), a).ok()) return raw;
      for (json::Raw& v : a) v = sorted(v);
      return json::ToRaw(a).value();
    }
    default:
      return raw;
  }
}

// Does nothing to a value that is not an object, such as a plain string among the peers, and
// encodes again only if the key was there.
void dropMember(json::Raw& raw, const char* key) {
  members m;
  if (kindOf(raw) != kind::kObject || !json::Unmarshal(raw.view(), m).ok()) return;
  if (m.erase(key) != 0) raw = json::ToRaw(m).value();
}

}  // namespace

// Works on decoded copies from the inside out: each peer, then the peer list, then the model, then
// the whole answer. Each level must be written back into its parent, or the removal below it would
// be lost.
json::Raw scrub(const json::Raw& answer) {
  // An empty answer becomes null, so the caller always gets a JSON value.
  json::Raw out = sorted(answer.empty() ? json::Raw("null") : answer);
  members top;
  if (kindOf(out) != kind::kObject || !json::Unmarshal(out.view(), top).ok()) return out;
  // A model of another type, such as text, has no members to remove and passes through.
  if (auto it = top.find("model"); it != top.end() && kindOf(it->second) == kind::kObject) {
    members model;
    if (json::Unmarshal(it->second.view(), model).ok()) {
      model.erase("private_key");
      if (auto p = model.find("peers"); p != model.end() && kindOf(p->second) == kind::kArray) {
        std::vector<json::Raw> peers;
        if (json::Unmarshal(p->second.view(), peers).ok()) {
          for (json::Raw& peer : peers) dropMember(peer, "preshared_key");
          p->second = json::ToRaw(peers).value();
        }
      }
      it->second = json::ToRaw(model).value();
    }
  }
  // The body is configuration text inside a JSON string, so it is decoded before the key lines are
  // redacted and encoded again afterwards.
  if (auto it = top.find("body"); it != top.end() && kindOf(it->second) == kind::kString) {
    std::string body;
    if (json::Unmarshal(it->second.view(), body).ok()) it->second = json::ToRaw(wgconf::Redacted(body)).value();
  }
  return json::ToRaw(top).value();
}

// ---- The peer watcher ----

Watcher::Watcher(broker::Client* client, Publish publish, std::function<Time()> now)
    : client_(client), publish_(std::move(publish)), now_(now ? std::move(now) : [] { return base::time::SystemClock().Now(); }) {}

// Reads the model and the state, works out who is on the VPN, and compares that with prev_ and
// prevUp_. The first pass with a tunnel only stores the baseline, so a restart does not announce
// peers that were already connected.
void Watcher::Pass(const base::context::Context& ctx) {
  broker::proto::Actor actor;
  actor.User = "activity";
  json::Raw model_answer, state_answer;
  {
    // Both calls share one ten-second limit, so a slow first call leaves less time for the second.
    auto [pass, cancel] = base::context::WithTimeout(ctx, 10 * base::time::kSecond);
    Error err = client_->CallRaw(pass, "vpn.conf.model", json::Raw("{}"), &model_answer, actor);
    if (err.ok()) err = client_->CallRaw(pass, "vpn.state", json::Raw("{}"), &state_answer, actor);
    cancel();
    // prev_ stays as it was, so a change that happens during an outage is still reported by the
    // next good pass.
    if (!err.ok()) return;
  }
  json::Value model = mf::member(model_answer, "model");
  // The broker answered but there is no tunnel. Dropping the baseline keeps a later tunnel from
  // being compared with the old one.
  if (!model.is_object()) {
    prev_.reset();
    return;
  }
  auto state = json::Parse(state_answer.empty() ? "null" : state_answer.view());
  auto [up, peers] = homecards::VPNPeers(model, state.ok() ? *state : json::Value(nullptr), now_());
  // The previous set is passed in as well, so it must not be replaced before this call.
  homecards::VPNActive active = homecards::VPNOn(up, peers, prev_);
  if (prev_) {
    std::vector<homecards::VPNMoment> moments = homecards::VPNChanges(prevUp_, *prev_, up, active);
    for (const homecards::VPNMoment& m : moments) {
      modevents::Event ev;
      ev.moment = std::make_shared<modevents::Moment>(modevents::Moment{0, "peer", m.Level, m.Text, ""});
      publish_(std::move(ev));
    }
    // One card refresh follows all the moments of a pass, and a pass without changes sends none.
    if (!moments.empty()) {
      modevents::Event ev;
      ev.cards = {"vpn"};
      publish_(std::move(ev));
    }
  }
  // The baseline moves on only here, after the comparison has used the old values.
  prev_ = std::move(active);
  prevUp_ = up;
}

// Blocks until ctx ends. Passes run one after another on the calling task, which is why prev_
// needs no lock.
void Watcher::Run(const base::context::Context& ctx, base::time::Duration period) {
  Pass(ctx);
  base::sync::Ticker tick(period);
  while (tick.Wait(ctx)) Pass(ctx);
  tick.Stop();
}

// ---- Routes ----

namespace {

constexpr const char* kNotRunning = "the privileged helper is not running";

// Only the model is required. If the state or the pending change cannot be read, the page is still
// answered without it.
void overview(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, kNotRunning);
  broker::proto::Actor actor = mf::actorOf(r);
  json::Raw model, state, pending;
  if (Error err = env.broker->CallRaw(r.ctx(), "vpn.conf.model", json::Raw("{}"), &model, actor); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  if (!env.broker->CallRaw(r.ctx(), "vpn.state", json::Raw("{}"), &state, actor).ok() || state.empty()) {
    state = json::Raw("null");
  }
  // Clearing drops whatever a failed call may have left, so it is not read as a pending change.
  if (!env.broker->CallRaw(r.ctx(), "vpn.conf.pending", json::Raw("{}"), &pending, actor).ok()) pending.clear();
  members out = {{"model", mf::memberRaw(model, "model")}, {"state", state}, {"pending", mf::memberRaw(pending, "pending")}};
  mf::writeJSON(w, 200, scrub(json::ToRaw(out).value()));
}

// Answers 200 even when the broker fails, and puts the reason into the card through problem. If
// the request does not want the vpn card, the reply goes out without one and the broker is not
// asked.
void cardsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  cards::Reply reply;
  if (homecards::Wants(r, "vpn")) {
    json::Value model(nullptr), state(nullptr);
    std::string problem;
    if (env.broker == nullptr) {
      problem = kNotRunning;
    } else {
      broker::proto::Actor actor = mf::actorOf(r);
      json::Raw m, s;
      if (Error err = env.broker->CallRaw(r.ctx(), "vpn.conf.model", json::Raw("{}"), &m, actor); !err.ok()) {
        problem = err.message();
      } else if (json::Value v = mf::member(m, "model"); v.is_object()) {
        model = std::move(v);
      }
      // The state is asked for even if the model call failed, and a failure here leaves it null
      // without setting problem.
      if (env.broker->CallRaw(r.ctx(), "vpn.state", json::Raw("{}"), &s, actor).ok() && !s.empty()) {
        if (auto v = json::Parse(s.view()); v.ok()) state = std::move(*v);
      }
    }
    reply.Cards["vpn"] = homecards::VPN(model, state, problem, base::time::SystemClock().Now());
  }
  mf::writeJSON(w, 200, reply);
}

void split(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, kNotRunning);
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "vpn.split.get", json::Raw("{}"), &result, mf::actorOf(r));
      !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  mf::writeJSON(w, 200, result);
}

// Commits a rendered configuration. The broker is checked before the body is read, so a missing
// helper is reported ahead of a malformed request.
void apply(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::noBroker(w);
  std::optional<mf::ApplyBody> read = mf::readApply(r);
  if (!read) return mf::badRequest(w, "Expected a rendered configuration.");
  mf::ApplyBody in = std::move(*read);
  // An absent model becomes an explicit null, so the member holds a JSON value when the body is
  // encoded for the broker.
  if (in.model.empty()) in.model = json::Raw("null");
  json::Raw result;
  if (Error err = env.broker->Call(r.ctx(), "vpn.conf.commit", in, &result, mf::actorOf(r)); !err.ok()) {
    return mf::answerError(w, err.message());
  }
  mf::writeJSON(w, 200, result);
}

}  // namespace

// The GET routes need vpn.access and the POST routes need vpn.conf.write, including /render. The
// event handler keeps a reference to hub, so hub must outlive the router.
void Routes(httpx::Router& r, const mf::Env& env, modevents::Hub& hub) {
  auto with = [&env](mf::EnvHandler fn) { return mf::withEnv(env, fn); };
  auto fwd = [&env](const char* verb) { return mf::guarded("vpn.conf.write", mf::forwarder(env, verb)); };
  r.Handle("GET /events", mf::guarded("vpn.access", [&hub, stop = env.stop](http::ResponseWriter& w,
                                                                            http::Request& req) {
    hub.Serve(w, req, stop);
  }));
  r.Handle("GET /overview", mf::guarded("vpn.access", with(overview)));
  r.Handle("GET /cards", mf::guarded("vpn.access", with(cardsRoute)));
  r.Handle("POST /create", fwd("vpn.conf.create"));
  r.Handle("POST /import", fwd("vpn.conf.import"));
  r.Handle("POST /render", fwd("vpn.conf.render"));
  r.Handle("POST /peers", fwd("vpn.peer.create"));
  r.Handle("POST /peers/set", fwd("vpn.peer.set"));
  r.Handle("POST /tunnel/set", fwd("vpn.tunnel.set"));
  r.Handle("POST /tunnel/delete", fwd("vpn.tunnel.delete"));
  r.Handle("GET /split", mf::guarded("vpn.access", with(split)));
  r.Handle("POST /split", fwd("vpn.split.set"));
  // Apply has its own handler because the body is read and checked here before it becomes
  // vpn.conf.commit.
  r.Handle("POST /apply", mf::guarded("vpn.conf.write", with(apply)));
  r.Handle("GET /pending", mf::guarded("vpn.access", mf::pendingRoute(env, "vpn.conf.pending")));
  r.Handle("POST /confirm", fwd("vpn.conf.confirm"));
  r.Handle("POST /extend", fwd("vpn.conf.extend"));
  r.Handle("POST /rollback", fwd("vpn.conf.rollback"));
}

}  // namespace zevra::vpnmod
