// Arbitrary requests of a stranger to zevra-api, sent on a connection and
// served as every request is (the HTTP server, the router, the session
// guard, the CSRF check, the sign-in and phone bodies): a route of the
// API, its path's parameters, a cookie that is none, a guess or this
// household's own session a page of another site rides on, a CSRF token
// that is none, a guess or one of another session, and a body. Nothing may
// crash; every request is answered; without the session nothing but the
// sign-in, a phone's sign-in and the health answers 2xx, and with the
// session but without its CSRF token nothing that changes anything does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/kept.h"
#include "fuzz/exchange.h"
#include "fuzz/loop_threads.h"
#include "fuzz/scratch.h"
#include "fuzz/api_machine.h"
#include "internal/api/server.h"
#include "internal/base/http/server.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/broker/client.h"
#include "internal/events/events.h"
#include "internal/mdns/mdns.h"
#include "internal/modreg/registry.h"
#include "internal/store/store.h"

namespace {

namespace api = zevra::api;
namespace http = zevra::base::http;
namespace store = zevra::store;
using zevra::base::context::Background;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Every route the API mounts, as the router takes them.
const char* const kRoutes[] = {
      "/api/m/{id}/", "/peer/{fp}/", "DELETE /api/fleet/code", "DELETE /api/fleet/peers/{fp}",
      "DELETE /api/fleet/peers/{fp}/share", "DELETE /api/phones/{id}", "DELETE /api/prefs/{scope}",
      "DELETE /api/session", "DELETE /api/users/{id}", "GET /api/activity", "GET /api/audit",
      "GET /api/backup/restore", "GET /api/blocklists", "GET /api/broker/verbs", "GET /api/certificate",
      "GET /api/channels", "GET /api/checks", "GET /api/connections", "GET /api/connections/blocks",
      "GET /api/device-pause", "GET /api/events", "GET /api/fleet", "GET /api/health", "GET /api/home",
      "GET /api/hostname", "GET /api/household", "GET /api/logs", "GET /api/logs/{id}", "GET /api/machine",
      "GET /api/modules", "GET /api/modules/job", "GET /api/modules/router/lan-ports", "GET /api/net-devices",
      "GET /api/net-history", "GET /api/os", "GET /api/pending", "GET /api/people", "GET /api/phones",
      "GET /api/prefs/{scope}", "GET /api/profiles", "GET /api/relay", "GET /api/roles", "GET /api/session",
      "GET /api/shaping", "GET /api/share-accounts", "GET /api/upgrade", "GET /api/users", "GET /api/users/{id}",
      "GET /api/users/{id}/ssh", "GET /modules/{id}/{path...}", "POST /api/backup", "POST /api/backup/preview",
      "POST /api/backup/restore", "POST /api/backup/restore/confirm", "POST /api/backup/restore/undo",
      "POST /api/blocklists", "POST /api/blocklists/refresh", "POST /api/blocklists/{id}", "POST /api/broker/ping",
      "POST /api/certificate", "POST /api/certificate/remove", "POST /api/certificate/renew",
      "POST /api/connections/block", "POST /api/connections/name", "POST /api/device-owner",
      "POST /api/device-pause", "POST /api/device-priority", "POST /api/fleet/code", "POST /api/fleet/look",
      "POST /api/fleet/pair", "POST /api/fleet/peers/{fp}/share", "POST /api/fleet/peers/{fp}/share/preview",
      "POST /api/hostname", "POST /api/household/{action}", "POST /api/machine/install", "POST /api/machine/restart",
      "POST /api/modules/router/wan-access", "POST /api/modules/{id}", "POST /api/modules/{id}/bundle",
      "POST /api/modules/{id}/install", "POST /api/modules/{id}/remove", "POST /api/os/install",
      "POST /api/os/restart", "POST /api/os/settings", "POST /api/people", "POST /api/people/{id}",
      "POST /api/profiles", "POST /api/relay/join", "POST /api/relay/leave", "POST /api/relay/outside",
      "POST /api/relay/unblock", "POST /api/session", "POST /api/session/device", "POST /api/session/password",
      "POST /api/session/totp", "POST /api/session/totp/confirm", "POST /api/session/totp/remove",
      "POST /api/shaping", "POST /api/shaping/measure", "POST /api/share-accounts",
      "POST /api/share-accounts/{name}", "POST /api/upgrade/apply", "POST /api/upgrade/check",
      "POST /api/upgrade/confirm", "POST /api/upgrade/discard", "POST /api/upgrade/from-zevra",
      "POST /api/upgrade/restart", "POST /api/upgrade/revert", "POST /api/upgrade/rollback",
      "POST /api/upgrade/site", "POST /api/upgrade/upload", "POST /api/users", "POST /api/users/{id}/disabled",
      "POST /api/users/{id}/name", "POST /api/users/{id}/password", "POST /api/users/{id}/roles",
      "POST /api/users/{id}/ssh/adopt", "POST /api/users/{id}/ssh/keys", "POST /api/users/{id}/totp/remove",
      "PUT /api/prefs/{scope}",
};

struct Machine {
  zevra::base::time::FakeClock clock{zevra::base::time::SystemClock().Now()};
  std::unique_ptr<store::Store> st;
  // A broker that is not there: what needs it is told so.
  std::unique_ptr<zevra::broker::Client> broker;
  zevra::events::Hub hub;
  std::unique_ptr<zevra::modreg::Registry> registry;
  std::unique_ptr<api::Server> server;
  http::Server http;
  std::string token, csrf, other_csrf;

  Machine() : http([this](http::ResponseWriter& w, http::Request& r) { handler(w, r); }) {
    const std::string dir = zevra::fuzz::ScratchDir();
    api::Config cfg = zevra::fuzz::ApiConfig(st, hub, registry);
    broker = std::make_unique<zevra::broker::Client>(dir + "/no-broker.sock", zevra::base::time::kSecond);
    cfg.Broker = broker.get();
    cfg.Clock = &clock;
    server = std::make_unique<api::Server>(std::move(cfg));
    handler = server->Handler();
    auto uid = st->CreateUser(Background(), "ann", "Ann", "a long password of ann's", {"admin"});
    if (!uid.ok()) Fail("account", uid.error().message());
    auto session = st->CreatePhoneSession(Background(), *uid, 0, 24 * zevra::base::time::kHour, "192.168.1.20:50000", "fuzz");
    auto other = st->CreatePhoneSession(Background(), *uid, 0, 24 * zevra::base::time::kHour, "192.168.1.21:50000", "fuzz");
    if (!session.ok() || !other.ok()) Fail("session", "");
    token = session->Token;
    csrf = session->CSRF;
    other_csrf = other->CSRF;
    http.error_log = zevra::base::log::Logger("", [](std::string_view) {});
    http.read_timeout = 5 * zevra::base::time::kSecond;
  }

  http::Handler handler;
};

bool ReadOnly(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The route's pattern with each {parameter} filled in.
std::string Fill(std::string pattern, FuzzedDataProvider& in) {
  for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{')) {
    const size_t close = pattern.find('}', open);
    pattern.replace(open, close - open + 1, in.ConsumeRandomLengthString(24));
  }
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's tasks outlive any one input.
  static Machine& m = *new Machine;
  FuzzedDataProvider in(data, size);
  const std::string route = kRoutes[in.ConsumeIntegralInRange<size_t>(0, std::size(kRoutes) - 1)];
  const unsigned cookie_kind = in.ConsumeIntegralInRange<unsigned>(0, 3);
  const unsigned csrf_kind = in.ConsumeIntegralInRange<unsigned>(0, 2);
  const bool foreign_origin = in.ConsumeBool();
  const size_t space = route.find(' ');
  std::string method = space == std::string::npos ? (in.ConsumeBool() ? "GET" : "POST") : route.substr(0, space);
  std::string path = Fill(space == std::string::npos ? route : route.substr(space + 1), in);
  if (space == std::string::npos) path += in.ConsumeRandomLengthString(32);
  const std::string guess = in.ConsumeRandomLengthString(64);
  // Riding on the household's own session: a request that changes
  // something, sent from another site's page.
  const bool riding = cookie_kind == 3;
  if (riding && ReadOnly(method)) method = "POST";
  const std::string body = in.ConsumeRemainingBytesAsString();

  std::string req = method + " " + path + " HTTP/1.1\r\nHost: home.local\r\n";
  if (cookie_kind == 1) req += "Cookie: zevra_session=" + guess + "\r\n";
  if (cookie_kind == 2) req += "Cookie: zevra_session=" + m.token.substr(0, m.token.size() - 1) + "\r\n";
  if (riding) req += "Cookie: zevra_session=" + m.token + "\r\n";
  if (csrf_kind == 1) req += "X-CSRF-Token: " + guess + "\r\n";
  if (csrf_kind == 2) req += "X-CSRF-Token: " + m.other_csrf + "\r\n";
  if (foreign_origin) req += "Origin: https://elsewhere.example\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;

  // A sign-in's tries are limited a minute at a time: each comes in a new one.
  if (path == "/api/session" && method == "POST") m.clock.Advance(61 * zevra::base::time::kSecond);
  // The sending half stays open: its end would be a client gone, whose
  // request is given up.
  const std::string out = zevra::fuzz::Exchange(m.http, req, false);
  if (out.compare(0, 9, "HTTP/1.1 ") != 0) Fail("a request without an answer", req);
  const int status = std::atoi(out.c_str() + 9);
  if (status / 100 != 2) return 0;
  const bool open_route = (method == "POST" && (path == "/api/session" || path == "/api/session/device")) ||
                          (method == "GET" && path == "/api/health");
  if (!riding && !open_route && !(cookie_kind == 1 && guess == m.token)) {
    Fail("a stranger was answered", req + "\n--- answered ---\n" + out.substr(0, 200));
  }
  if (riding && !open_route) Fail("a change without the session's CSRF token was made", req);
  return 0;
}
