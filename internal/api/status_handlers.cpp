// The small routes that show whether zevra-api and the broker behind it
// work: health, modules, channels, the broker ping and the verb list.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace json = base::json;

namespace {

struct modulesReply {
  std::vector<modreg::Module> modules;
  int64_t api_version = 1;
  void JsonFields(json::Fields& f) {
    f("modules", modules);
    f("api_version", api_version);
  }
};

// One channel as the caller sees it: perm is what a subscriber needs, permitted whether the
// caller's grants cover it.
struct channelView {
  std::string name;
  std::string desc;
  std::string perm;
  bool permitted = false;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("desc", desc);
    f("perm", perm);
    f("permitted", permitted);
  }
};

struct channelsReply {
  std::vector<channelView> channels;
  void JsonFields(json::Fields& f) { f("channels", channels); }
};

// Both the body a client may send and the arguments passed on to the broker; an empty note is left
// out of the JSON.
struct brokerPingRequest {
  std::string note;
  void JsonFields(json::Fields& f) { f("note", note, json::kOmitEmpty); }
};

struct pingReply {
  json::Raw broker;
  void JsonFields(json::Fields& f) { f("broker", broker); }
};

// Whether word holds an answer kept less than window before t; its
// goodness in *good.
bool keptAnswer(const std::atomic<int64_t>& word, int64_t t, Duration window, bool* good) {
  // Time and flags share one word, so a reader can never pair the time of one answer with the
  // verdict of another. A word of 0 has no kept flag and counts as no answer.
  const int64_t kept = word.load(std::memory_order_acquire);
  // The shift drops the two flag bits and leaves nanoseconds. With a window of 5 s, an answer kept
  // at 10 s serves at 14 s but not at 15 s. If another request stored its answer after t was read,
  // the difference is negative and the answer counts as fresh.
  if ((kept & healthCache::kKept) == 0 || t - (kept >> 2) >= window.Nanoseconds()) return false;
  *good = (kept & healthCache::kGood) != 0;
  return true;
}

// Packs a time above two flag bits: 5 becomes 20 plus the flags, and shifting right by two gives 5
// again. That leaves 61 bits for the time, about 73 years of nanoseconds.
int64_t keptWord(int64_t at, bool good) { return (at << 2) | healthCache::kKept | (good ? healthCache::kGood : 0); }

// Answers 200 only when both the store and the broker are well, otherwise 503 with a body of the
// same shape. The store is checked on each call; only the broker's answer is cached.
void handleHealth(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The steady clock, so that setting the system time can neither stretch nor cut short the
  // window.
  const auto steady_nanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(base::time::SystemClock().Steady().time_since_epoch())
        .count();
  };
  const int64_t t = steady_nanos();
  healthCache& cache = s.health();
  const bool store_ok = s.cfg().Store->Check(r.ctx()).ok();
  // The broker's answer, good or a refusal, is reused for a few seconds:
  // the probe needs no sign-in, and each ping the broker answers is a line
  // in its synced audit log. A broker that could not be reached logged
  // nothing, so the next probe asks again.
  bool broker_ok = false;
  if (!keptAnswer(cache.word, t, s.cfg().HealthCacheFor, &broker_ok)) {
    broker::proto::Actor actor;
    actor.User = "health";
    Error err = s.cfg().Broker->Ping(r.ctx(), actor).error();
    broker_ok = err.ok();
    // A refusal is an answer too and is kept as a bad one, so health stays degraded until the
    // window ends.
    const bool answered = err.ok() || !broker::IsUnavailable(err);
    // The clock is read again so that the window starts at the answer, not before a slow ping.
    // Storing 0 makes the next probe ask. Nothing is locked: probes that arrive together may each
    // ping, and the last store wins.
    cache.word.store(answered ? keptWord(steady_nanos(), broker_ok) : 0, std::memory_order_release);
  }
  const bool ok = store_ok && broker_ok;
  httpx::JSONLine(w, ok ? http::kStatusOK : http::kStatusServiceUnavailable,
                  healthText(ok, s.uptimeSeconds()).view());
}

}  // namespace

// Builds the body in the object's own buffer: 42 seconds of good health give
// {"status":"ok","uptime":42} and a newline.
healthText::healthText(bool ok, int64_t uptime) {
  // Two members of known text; the longest uptime fits with room to spare.
  const std::string_view head = ok ? "{\"status\":\"ok\",\"uptime\":" : "{\"status\":\"degraded\",\"uptime\":";
  std::memcpy(text_, head.data(), head.size());
  // The limit keeps two bytes back for the closing brace and the newline.
  char* end = std::to_chars(text_ + head.size(), text_ + sizeof text_ - 2, uptime).ptr;
  *end++ = '}';
  *end++ = '\n';
  size_ = static_cast<size_t>(end - text_);
}

namespace {

// Without a module registry the list is empty and the status still 200. A failed refresh of the
// states is ignored and does not fail the request.
void handleModules(Server& s, http::ResponseWriter& w, http::Request& r) {
  modulesReply reply;
  if (s.cfg().Modules != nullptr) {
    (void)s.refreshModuleStates(r.ctx());
    // Must come before List, so that the reply shows what the recheck found.
    s.cfg().Modules->Recheck();
    reply.modules = s.cfg().Modules->List();
  }
  httpx::JSON(w, http::kStatusOK, reply);
}

// Lists all the hub's channels, also those the caller may not subscribe to; these carry permitted
// as false.
void handleChannels(Server& s, http::ResponseWriter& w, http::Request& r) {
  rbac::Set grants = httpx::Grants(r.ctx());
  std::vector<std::string> patterns = grants.Grants();
  channelsReply reply;
  if (s.cfg().Hub != nullptr) {
    for (const events::Channel& ch : s.cfg().Hub->Channels()) {
      channelView v{ch.Name, ch.Desc, ch.Perm, false};
      // Grants are patterns, so each is matched against the channel's permission; one match is
      // enough.
      for (const std::string& g : patterns) {
        if (rbac::Match(g, ch.Perm)) {
          v.permitted = true;
          break;
        }
      }
      reply.channels.push_back(std::move(v));
    }
  }
  httpx::JSON(w, http::kStatusOK, reply);
}

void handleBrokerPing(Server& s, http::ResponseWriter& w, http::Request& r) {
  brokerPingRequest req;
  // The body is optional: with no positive length, note stays empty. When decoding fails, neither
  // the broker nor the audit log is touched.
  if (r.content_length > 0 && !httpx::DecodeJSON(w, r, req)) return;
  broker::proto::Actor actor = s.actorOf(r);
  Result<json::Raw> args = json::ToRaw(req);
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.ping", args.ok() ? *args : json::Raw("{}"), &result, actor);
  // Success and failure are both audited, and before the reply is written.
  store::AuditEntry e = s.entryOf(r, "core.broker.ping", !err.ok() ? "error" : "ok");
  e.Target = "core.ping";
  if (!err.ok()) e.Detail = err.message();
  s.audit(r.ctx(), std::move(e));
  if (!err.ok()) {
    // 503 means the broker could not be reached, 502 that it answered with an error.
    if (broker::IsUnavailable(err)) {
      httpx::FailHint(w, http::kStatusServiceUnavailable, "broker_unavailable", "The privileged broker is not responding.",
                      "zevra-masterd supervises it; check /var/log/zevra/zevra.log, or: systemctl restart zevra");
    } else {
      httpx::Fail(w, http::kStatusBadGateway, "broker_error", err.message());
    }
    return;
  }
  pingReply reply;
  // An empty raw value is not valid JSON and would spoil the reply around it.
  reply.broker = result.empty() ? json::Raw("{}") : result;
  httpx::JSON(w, http::kStatusOK, reply);
}

// Passes the broker's verb list on as it came. Unlike the ping, it writes no audit entry here and
// answers 503 for any failure, a refusal included.
void handleBrokerVerbs(Server& s, http::ResponseWriter& w, http::Request& r) {
  broker::proto::Actor actor = s.actorOf(r);
  actor.SessionID.clear();
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.verbs", json::Raw(), &result, actor);
  if (!err.ok()) {
    httpx::Fail(w, http::kStatusServiceUnavailable, "broker_unavailable",
                "Could not read the verb table: " + err.message());
    return;
  }
  httpx::JSON(w, http::kStatusOK, result.empty() ? json::Raw("{}") : result);
}

}  // namespace

// Health is the one route open without sign-in; the others name the permission they need, and the
// verb list shares that of the ping.
void statusRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/health", on(s, handleHealth));
  mux.Handle("GET /api/modules", s.authed("core.module.read", on(s, handleModules)));
  mux.Handle("GET /api/channels", s.authed("core.event.subscribe", on(s, handleChannels)));
  mux.Handle("POST /api/broker/ping", s.authed("core.broker.ping", on(s, handleBrokerPing)));
  mux.Handle("GET /api/broker/verbs", s.authed("core.broker.ping", on(s, handleBrokerVerbs)));
}

}  // namespace zevra::api
