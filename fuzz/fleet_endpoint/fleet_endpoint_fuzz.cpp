// Arbitrary bodies and paths sent to the fleet's own routes by another
// machine, as zevra-api takes them behind its TLS: the pairing request of
// a machine not paired (its name, port and proof, while a code is shown),
// and every route a paired machine reaches. Nothing may crash; every
// request gets an answer, a refusal to a machine not paired above all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/kept.h"
#include "fuzz/scratch.h"
#include "fuzz/api_machine.h"
#include "internal/api/server.h"
#include "internal/base/log/log.h"
#include "internal/base/tls/tls.h"
#include "internal/events/events.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/wire.h"
#include "internal/mdns/mdns.h"
#include "internal/modreg/registry.h"
#include "internal/store/store.h"
#include "internal/testsupport/recorder.h"

namespace {

namespace api = zevra::api;
namespace http = zevra::base::http;
namespace store = zevra::store;
using zevra::base::context::Background;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

struct Machine {
  std::unique_ptr<store::Store> st;
  zevra::events::Hub hub;
  std::unique_ptr<zevra::modreg::Registry> registry;
  std::unique_ptr<api::Server> server;
  http::Handler handler;
  zevra::fleet::Identity paired, stranger;
  store::Peer peer;

  Machine() {
    const std::string dir = zevra::fuzz::ScratchDir();
    api::Config cfg = zevra::fuzz::ApiConfig(st, hub, registry);
    server = std::make_unique<api::Server>(std::move(cfg));
    if (auto err = server->startFleet(Background(), dir + "/fleet", 8443); !err.ok()) Fail("fleet", err.message());
    handler = server->FleetHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
    auto p = zevra::fleet::LoadOrCreate(dir + "/peer");
    auto q = zevra::fleet::LoadOrCreate(dir + "/stranger");
    if (!p.ok() || !q.ok()) Fail("identities", "");
    paired = *p;
    stranger = *q;
    peer.Fingerprint = paired.Fingerprint;
    peer.Cert = paired.Leaf.Der();
    peer.Name = "Kitchen";
    peer.Share = "accounts";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server would wait at the program's end for the
  // fleet's tasks, whose context never ends.
  static Machine& m = *new Machine;
  FuzzedDataProvider in(data, size);
  static const char* const routes[][2] = {
      {"POST", "/fleet/v1/pair"},          {"GET", "/fleet/v1/facts"},          {"POST", "/fleet/v1/unpair"},
      {"POST", "/fleet/v1/accounts"},      {"POST", "/fleet/v1/share/preview"}, {"POST", "/fleet/v1/share"},
      {"POST", "/fleet/v1/share/end"},     {"GET", "/fleet/v1/release"},        {"GET", "/fleet/v1/zevras"},
      {"POST", "/fleet/v1/zevras/changed"}, {"GET", "/fleet/v1/via/"},          {"GET", "/fleet/v1/cards"},
      {"POST", "/fleet/v1/totp"},          {"GET", "/fleet/v1/proxy/"},
  };
  const auto& route = routes[in.ConsumeIntegralInRange<size_t>(0, std::size(routes) - 1)];
  const bool is_paired = in.ConsumeIntegralInRange<uint8_t>(0, 7) != 0;
  const bool code_shown = in.ConsumeBool();
  std::string path = route[1];
  if (path.back() == '/') path += in.ConsumeRandomLengthString(64);
  const std::string body = in.ConsumeRemainingBytesAsString();

  const auto now = zevra::base::time::SystemClock().Now();
  if (!m.st->PutPeer(Background(), m.peer).ok()) Fail("peer", "");
  // Pairing starts at "see": the household then agreed to share accounts,
  // so that what the peer sends of them is merged.
  if (!m.st->SetPeerShare(Background(), m.peer.Fingerprint, m.peer.Share).ok()) Fail("share", "");
  if (code_shown) (void)m.st->PutCodeFor(Background(), "ABCD2345", "ann", "pair", now);

  http::Request r;
  r.method = route[0];
  auto url = http::ParseRequestURI(path);
  if (!url.ok()) return 0;
  r.url = *url;
  r.request_uri = path;
  r.host = "home.local:8443";
  r.remote_addr = "192.168.1.20:50000";
  r.header.Set("Content-Type", "application/json");
  r.body = http::Body::FromString(body);
  r.content_length = static_cast<int64_t>(body.size());
  zevra::base::tls::State tls;
  tls.server_name = zevra::fleet::kServerName;
  tls.peer_certificates = {is_paired ? m.paired.Leaf : m.stranger.Leaf};
  tls.exporter = [](std::string_view, std::optional<std::string_view>,
                    size_t n) -> zevra::base::errors::Result<std::string> { return std::string(n, 'e'); };
  r.tls = &tls;
  // The cards follow the machine's events until the connection goes: the
  // request's context ends them, as a closed connection would.
  const bool stream = path == "/fleet/v1/cards";
  auto [ctx, cancel] = zevra::base::context::WithTimeout(
      Background(), stream ? 20 * zevra::base::time::kMillisecond : 10 * zevra::base::time::kSecond);
  http::Request req = r.WithContext(ctx);
  zevra::testsupport::Recorder w;
  m.handler(w, req);
  cancel();
  if (w.status == 0) Fail("a request without an answer", path);
  if (!is_paired && route[1] != std::string("/fleet/v1/pair") && w.status / 100 == 2) {
    Fail("a machine not paired was answered", path + " " + std::to_string(w.status));
  }
  return 0;
}
