// The router of zevra-api on its own: one request through Router::Serve for
// the signed-in page's GET /api/session, a wildcard route, a module's
// subtree, and a path no API route takes (the web subtree "/" answers it,
// after the router has also tried the path with a final slash). Then the
// middleware that drops the identity headers, on a browser's header set.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/http/message.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/router.h"

namespace {

namespace http = zevra::base::http;
using zevra::httpx::Router;

// zevra-api's patterns in the order api::mountRoutes adds them (taken from
// its Patterns()); mounting the real table needs a whole Server.
const char* const kPatterns[] = {
    "GET /api/health", "GET /api/modules", "GET /api/channels", "POST /api/broker/ping", "GET /api/broker/verbs",
    "POST /api/session", "GET /api/session", "DELETE /api/session", "POST /api/session/password", "GET /api/os",
    "GET /api/certificate", "POST /api/certificate", "POST /api/certificate/renew", "POST /api/certificate/remove",
    "POST /api/upgrade/restart", "POST /api/upgrade/confirm", "POST /api/upgrade/revert",
    "POST /api/upgrade/rollback", "POST /api/backup/restore/confirm", "GET /api/backup/restore", "GET /api/shaping",
    "POST /api/shaping", "POST /api/shaping/measure", "POST /api/device-priority", "GET /api/activity",
    "GET /api/blocklists", "POST /api/blocklists", "POST /api/blocklists/refresh", "POST /api/blocklists/{id}",
    "GET /api/checks", "GET /api/household", "POST /api/household/{action}", "GET /api/device-pause",
    "POST /api/device-pause", "GET /api/people", "POST /api/people", "POST /api/people/{id}",
    "POST /api/device-owner", "GET /api/connections/blocks", "POST /api/connections/block", "GET /api/net-devices",
    "GET /api/connections", "GET /api/net-history", "POST /api/connections/name", "/api/m/{id}/", "GET /api/events",
    "GET /api/fleet", "POST /api/fleet/look", "POST /api/fleet/code", "DELETE /api/fleet/code",
    "POST /api/fleet/pair", "DELETE /api/fleet/peers/{fp}", "POST /api/fleet/peers/{fp}/share/preview",
    "POST /api/fleet/peers/{fp}/share", "DELETE /api/fleet/peers/{fp}/share", "POST /api/upgrade/from-zevra",
    "/peer/{fp}/", "POST /api/upgrade/check", "POST /api/upgrade/site", "GET /api/relay", "POST /api/relay/join",
    "POST /api/relay/outside", "POST /api/relay/leave", "POST /api/relay/unblock", "GET /api/home",
    "POST /api/modules/{id}", "GET /api/profiles", "POST /api/profiles", "GET /api/modules/router/lan-ports",
    "POST /api/modules/router/wan-access", "POST /api/modules/{id}/install", "POST /api/modules/{id}/bundle",
    "POST /api/modules/{id}/remove", "GET /api/modules/job", "GET /api/pending", "GET /api/users", "POST /api/users",
    "GET /api/users/{id}", "POST /api/users/{id}/password", "POST /api/users/{id}/name", "POST /api/users/{id}/roles",
    "POST /api/users/{id}/disabled", "DELETE /api/users/{id}", "GET /api/roles", "GET /api/audit",
    "GET /api/users/{id}/ssh", "POST /api/users/{id}/ssh/keys", "POST /api/users/{id}/ssh/adopt",
    "POST /api/session/totp", "POST /api/session/totp/confirm", "POST /api/session/totp/remove",
    "POST /api/users/{id}/totp/remove", "POST /api/session/device", "GET /api/phones", "DELETE /api/phones/{id}",
    "GET /api/share-accounts", "POST /api/share-accounts", "POST /api/share-accounts/{name}",
    "GET /api/prefs/{scope}", "PUT /api/prefs/{scope}", "DELETE /api/prefs/{scope}", "GET /api/upgrade",
    "POST /api/upgrade/upload", "POST /api/upgrade/apply", "POST /api/upgrade/discard", "POST /api/backup",
    "POST /api/backup/preview", "POST /api/backup/restore", "POST /api/backup/restore/undo", "POST /api/os/settings",
    "POST /api/os/install", "POST /api/os/restart", "GET /api/machine", "POST /api/machine/install",
    "POST /api/machine/restart", "POST /api/hostname", "GET /api/logs", "GET /api/logs/{id}", "GET /api/hostname",
    "GET /modules/{id}/{path...}", "/",
};

// A response writer that keeps the status and headers in memory and drops the body, so the timings
// hold no output cost.
struct Discard : http::ResponseWriter {
  http::Header& header() override { return h; }
  void WriteHeader(int s) override { status = s; }
  // Reports the full length as written, so a caller sees no short write. It leaves status alone: a
  // handler that wrote a body without calling WriteHeader would leave the status at 0 here.
  zevra::base::errors::Result<size_t> Write(std::string_view d) override { return d.size(); }
  http::Header h;
  int status = 0;
};

// Builds the table on the first call and hands the same const router to every later one, so
// registering the patterns stays outside the timed loops. It is held by pointer and stays valid
// for the whole run.
const Router& apiRouter() {
  static const Router* mux = [] {
    auto* m = new Router;
    for (const char* p : kPatterns) {
      // Every pattern gets the same handler, so a 200 shows that some route took the request but
      // not which one. To check for a particular route, its handler would need an answer of its
      // own.
      m->Handle(p, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(http::kStatusOK); });
    }
    return m;
  }();
  return *mux;
}

// Sends one fixed request through the shared router again and again and reports an error if the
// final status is not the wanted one. Path and method are plain strings set straight on the
// request, so no URL parsing is timed.
void serve(benchmark::State& state, const char* method, const char* path, int want) {
  const Router& mux = apiRouter();
  http::Request r;
  r.method = method;
  r.url.path = path;
  // Request and writer are made once and reused, which keeps their construction out of the loop.
  Discard w;
  for (auto _ : state) {
    // Cleared each time so that a status left by the previous pass cannot be taken for this one's.
    w.status = 0;
    mux.Serve(w, r);
    benchmark::DoNotOptimize(w.status);
  }
  // Checked after the loop, so the comparison costs no measured time; it sees the last pass, and
  // each pass sends the same request.
  if (w.status != want) state.SkipWithError("unexpected status");
}

// The same path is also registered for POST and DELETE, so the router has to choose by method as
// well as by path.
void BM_RouterSession(benchmark::State& state) { serve(state, "GET", "/api/session", 200); }
BENCHMARK(BM_RouterSession);

// Matches "POST /api/users/{id}/password" with 42 as the id; several other POST routes share that
// prefix and differ only in the last segment.
void BM_RouterWildcard(benchmark::State& state) { serve(state, "POST", "/api/users/42/password", 200); }
BENCHMARK(BM_RouterWildcard);

// Falls under "/api/m/{id}/", with net as the id and dhcp/leases below it. That pattern names no
// method and ends in a slash, so it takes any method and any deeper path.
void BM_RouterModuleSubtree(benchmark::State& state) { serve(state, "GET", "/api/m/net/dhcp/leases", 200); }
BENCHMARK(BM_RouterModuleSubtree);

// No API route takes it: the web subtree does.
void BM_RouterMiss(benchmark::State& state) { serve(state, "GET", "/api/nothing/here", 200); }
BENCHMARK(BM_RouterMiss);

// Not in clean form: answered 301.
void BM_RouterUnclean(benchmark::State& state) { serve(state, "GET", "/api//session", 301); }
// The doubled slash is what makes the path unclean. The registered handlers only answer 200, so a
// 301 can only have come from the router itself.
BENCHMARK(BM_RouterUnclean);

// Wraps an empty handler, so what is timed is the middleware and the calls around it, without any
// routing.
void BM_StripActorHeaders(benchmark::State& state) {
  http::Handler h = zevra::httpx::Chain([](http::ResponseWriter&, http::Request&) {},
                                        {zevra::httpx::StripActorHeaders()});
  http::Request r;
  r.method = "GET";
  r.url.path = "/api/session";
  // Eleven ordinary browser headers, added once before timing. The same request passes through
  // every iteration, so a header removed in the first pass would be missing from all the later
  // ones.
  for (const char* k : {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Referer", "Cookie",
                        "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Connection"}) {
    r.header.AddRaw(k, "value");
  }
  Discard w;
  for (auto _ : state) {
    h(w, r);
    // The empty handler reads nothing, so using the header count here keeps the result of the
    // stripping in use.
    benchmark::DoNotOptimize(r.header.size());
  }
}
BENCHMARK(BM_StripActorHeaders);

}  // namespace
