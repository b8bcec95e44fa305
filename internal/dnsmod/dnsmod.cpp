/*
 * Answers the DNS module's requests. Overview, cards, settings and today are put together here
 * from dnsmasq's counters, its log, the lease file and the broker's replies; the other routes are
 * handed to the moduleframe helpers with a broker verb or the environment. One dns object, shared
 * by the routes built here, holds the two log readers, so the overview and the card draw on the
 * same cached counters. Sources that cannot be read mostly show up as an "unavailable" text or a
 * missing value within the answer.
 */
#include "internal/dnsmod/dnsmod.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/dnslog/reader.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"
#include "internal/dnsmasqstats/dnsmasqstats.h"
#include "internal/homecards/homecards.h"

namespace zevra::dnsmod {

namespace {

namespace mf = moduleframe;
namespace json = base::json;
namespace http = base::http;
using dnsmasqleases::Lease;

struct overview {
  int64_t queries = 0, answered_locally = 0, forwarded = 0;
  double cache_hit_rate = 0;
  int64_t cache_size = 0, cache_insertions = 0, evicted_unexpired = 0;
  std::vector<dnsmasqstats::Server> servers;
  int64_t leases = 0;
  // -1 stands for "cannot be told", as CountBlockedInFile returns it, and keeps that apart from a
  // count of 0.
  int64_t blocked = -1;
  std::string unavailable;
  void JsonFields(json::Fields& f) {
    f("queries", queries);
    f("answered_locally", answered_locally);
    f("forwarded", forwarded);
    f("cache_hit_rate", cache_hit_rate);
    f("cache_size", cache_size);
    f("cache_insertions", cache_insertions);
    f("evicted_unexpired", evicted_unexpired);
    f("servers", servers);
    f("leases", leases);
    f("blocked", blocked);
    f("unavailable", unavailable, json::kOmitEmpty);
  }
};

// Built by position in devicesOf, so the order of the fields matters: client, name and mac are all
// strings, and a swap would still compile.
struct device {
  std::string client, name, mac;
  int64_t n = 0;
  void JsonFields(json::Fields& f) {
    f("client", client);
    f("name", name, json::kOmitEmpty);
    f("mac", mac, json::kOmitEmpty);
    f("n", n);
  }
};

struct blockedName {
  std::string name;
  int64_t n = 0;
  std::vector<device> by;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("n", n);
    f("by", by);
  }
};

// The optionals keep "not known" apart from a real 0 or an empty list: when the log cannot be
// read, only unavailable and perhaps resolver_since are set.
struct today {
  std::optional<int64_t> resolver_since;
  std::string unavailable;
  std::optional<int64_t> questions, blocked;
  std::optional<std::vector<blockedName>> top_blocked;
  std::optional<std::vector<device>> asking;
  std::optional<std::string> first;
  std::optional<int64_t> since;
  std::optional<std::string> why;
  void JsonFields(json::Fields& f) {
    f("resolver_since", resolver_since, json::kOmitEmpty);
    f("unavailable", unavailable, json::kOmitEmpty);
    f("questions", questions, json::kOmitEmpty);
    f("blocked", blocked, json::kOmitEmpty);
    f("top_blocked", top_blocked, json::kOmitEmpty);
    f("asking", asking, json::kOmitEmpty);
    f("first", first, json::kOmitEmpty);
    f("since", since, json::kOmitEmpty);
    f("why", why, json::kOmitEmpty);
  }
};

// An unreadable lease file counts as no leases, so devices go unnamed but the request still
// succeeds.
std::vector<Lease> readLeases(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  return text.ok() ? dnsmasqleases::Parse(*text) : std::vector<Lease>{};
}

// The shared state of the routes.
struct dns {
  // Not owned: the Env given to Routes has to outlive the routes.
  const mf::Env* env;
  std::string log;
  // The path of the lease file; it is read anew for each request that needs it.
  std::string leases;
  dnsmasqstats::Reader stats;
  dnslog::Reader querylog;
  // Members are initialised in the order they are declared, so log has to stay declared above the
  // two readers that are built from it.
  dns(const mf::Env& e) : env(&e), log(e.Opt("dnsmasq-log")), leases(e.Opt("leases")), stats(log), querylog(log) {}

  // Answers 200 even when the counters could not be had: the figures are then zero and unavailable
  // says why. The leases and the blocked count come from their own files and do not depend on
  // that. stats.read() may wait up to its poll limit when its cache has run out.
  void overviewRoute(http::ResponseWriter& w, http::Request&) {
    auto [s, problem] = stats.read();
    overview o;
    o.queries = s.Queries();
    o.answered_locally = s.AnsweredLocally;
    o.forwarded = s.Forwarded;
    o.cache_hit_rate = s.CacheHitRate();
    o.cache_size = s.CacheSize;
    o.cache_insertions = s.CacheInsertions;
    o.evicted_unexpired = s.EvictedUnexpired;
    o.servers = s.Servers;
    o.unavailable = problem;
    o.leases = static_cast<int64_t>(dnsmasqleases::ByMAC(readLeases(leases)).size());
    // Counted line by line: the log may be 200 MiB.
    o.blocked = dnsmasqstats::CountBlockedInFile(log);
    mf::writeJSON(w, 200, o);
  }

  void cardsRoute(http::ResponseWriter& w, http::Request& r) {
    cards::Reply reply;
    // Asked first, so that a request without the "dns" card neither signals dnsmasq nor waits for
    // it.
    if (homecards::Wants(r, "dns")) {
      auto [s, problem] = stats.read();
      reply.Cards["dns"] = homecards::DNS(s.Queries(), s.CacheSize, problem, s.CacheHitRate());
    }
    mf::writeJSON(w, 200, reply);
  }

  // The model is required: without it the answer is just the "unavailable" text. The other two
  // calls may fail, and their results are ignored on purpose: the raw value then stays empty and
  // its member comes out as null, so the page still gets the model.
  void settingsRoute(http::ResponseWriter& w, http::Request& r) {
    if (env->broker == nullptr) return mf::answerUnavailable(w, "no broker connection");
    auto actor = mf::actorOf(r);
    json::Raw model, defaults, pending;
    if (auto err = env->broker->CallRaw(r.ctx(), "dns.conf.model", json::Raw("{}"), &model, actor); !err.ok()) {
      return mf::answerUnavailable(w, err.message());
    }
    (void)env->broker->CallRaw(r.ctx(), "dns.conf.default", json::Raw("{}"), &defaults, actor);
    (void)env->broker->CallRaw(r.ctx(), "dns.conf.pending", json::Raw("{}"), &pending, actor);
    json::Object out;
    // Each reply wraps its content in an object, and the inner member is taken out. The defaults
    // also come under "model", so both of these lines ask for the same name.
    out["model"] = mf::member(model, "model");
    out["defaults"] = mf::member(defaults, "model");
    out["pending"] = mf::member(pending, "pending");
    out["no_lan"] = mf::member(model, "no_lan");
    // The stored entries the rendering passes over, and why.
    if (json::Value problems = mf::member(model, "problems"); problems.is_array()) out["problems"] = problems;
    mf::writeJSON(w, 200, json::Value(std::move(out)));
  }

  // Keeps the order of counts. A client is looked up by its address exactly as the log writes it;
  // one without a lease keeps an empty name and mac, which the JSON leaves out.
  std::vector<device> devicesOf(const std::vector<dnslog::ClientCount>& counts,
                                const std::map<std::string, Lease>& names) {
    std::vector<device> out;
    for (const auto& c : counts) {
      device d{c.client, "", "", c.n};
      if (auto it = names.find(c.client); it != names.end()) {
        d.name = it->second.Hostname;
        d.mac = it->second.MAC;
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  void todayRoute(http::ResponseWriter& w, http::Request&) {
    today t;
    base::time::Time since = dnsmasqstats::resolverSince("/proc");
    // Set before the log is looked at, so the start time is also part of the answer that reports
    // an unreadable log.
    if (!since.IsZero()) t.resolver_since = since.Unix();
    auto look = querylog.Look(50, 20);
    if (!look.ok()) {
      t.unavailable = "the resolver's log could not be read: " + look.error().message();
      return mf::writeJSON(w, 200, t);
    }
    // By end time, so that of two leases for one address the last wins.
    std::map<std::string, Lease> names;
    for (const Lease& l : readLeases(leases)) names[l.Address] = l;
    t.questions = look->Questions;
    t.blocked = look->Blocked;
    // Makes the list present even if the loop below adds nothing to it, unlike the early return
    // above, which leaves it unset.
    t.top_blocked.emplace();
    for (const auto& nc : look->Top) t.top_blocked->push_back({nc.name, nc.n, devicesOf(nc.by, names)});
    t.asking = devicesOf(look->Asking, names);
    t.first = look->First;
    // Without a known start, both since and why are left out, as the one explains the other.
    if (!look->Started.IsZero()) {
      t.since = look->Started.Unix();
      t.why = look->Why;
    }
    mf::writeJSON(w, 200, t);
  }
};

}  // namespace

void Routes(httpx::Router& r, const mf::Env& env) {
  // The routes share its readers, and keep it as long as they live.
  auto d = std::make_shared<dns>(env);
  // Turns a member function into a handler. Both lambdas hold d by value, which keeps the shared
  // object alive after Routes has returned; a plain reference would dangle.
  auto route = [d](void (dns::*fn)(http::ResponseWriter&, http::Request&)) {
    return [d, fn](http::ResponseWriter& w, http::Request& req) { ((*d).*fn)(w, req); };
  };
  auto fwd = [&env](const char* verb) { return mf::forwarder(env, verb); };
  // Throughout this table the GET routes name "dns.access" and the POST routes "dns.conf.write"; a
  // new route that changes anything belongs with the latter.
  r.Handle("GET /overview", mf::guarded("dns.access", route(&dns::overviewRoute)));
  r.Handle("GET /cards", mf::guarded("dns.access", route(&dns::cardsRoute)));
  r.Handle("GET /settings", mf::guarded("dns.access", route(&dns::settingsRoute)));
  r.Handle("POST /service/restart", mf::guarded("dns.conf.write", fwd("dns.service.restart")));
  r.Handle("GET /encrypted", mf::guarded("dns.access", fwd("dns.encrypted.status")));
  r.Handle("POST /encrypted/install", mf::guarded("dns.conf.write", fwd("dns.encrypted.install")));
  r.Handle("GET /today", mf::guarded("dns.access", route(&dns::todayRoute)));
  r.Handle("POST /querylog", mf::guarded("dns.conf.write", fwd("dns.querylog.set")));
  r.Handle("POST /settings/render", mf::guarded("dns.conf.write", fwd("dns.conf.render")));
  // Goes through checkThenCommitRoute instead of a single forwarded verb, unlike the other POST
  // routes.
  r.Handle("POST /settings/apply", mf::guarded("dns.conf.write", mf::checkThenCommitRoute(env)));
  r.Handle("GET /pending", mf::guarded("dns.access", mf::pendingRoute(env, "dns.conf.pending")));
  r.Handle("POST /confirm", mf::guarded("dns.conf.write", fwd("dns.conf.confirm")));
  r.Handle("POST /extend", mf::guarded("dns.conf.write", fwd("dns.conf.extend")));
  r.Handle("POST /rollback", mf::guarded("dns.conf.write", fwd("dns.conf.rollback")));
}

}  // namespace zevra::dnsmod
