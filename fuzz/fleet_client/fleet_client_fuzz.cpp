// Arbitrary bytes as a paired machine's whole answer to this machine's
// read of its facts (status line, header, body of any framing), taken as
// the fleet client takes every peer's answer: nothing may crash or hang;
// an answer that is not 200 is an error whose text (the peer's message or
// its status line) is cleaned to 200 bytes, and an answer that did not read is an error
// that quotes nothing raw; and facts that read are kept only cleaned:
// valid UTF-8 without control characters, each text within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/kept.h"
#include "fuzz/scratch.h"
#include "internal/api/fleet/fleet.h"
#include "fuzz/api_machine.h"
#include "internal/api/server.h"
#include "internal/base/format/utf8.h"
#include "internal/base/http/conn.h"
#include "internal/base/log/log.h"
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

struct Machine {
  std::unique_ptr<store::Store> st;
  zevra::events::Hub hub;
  std::unique_ptr<zevra::modreg::Registry> registry;
  std::unique_ptr<api::Server> server;

  Machine() {
    api::Config cfg = zevra::fuzz::ApiConfig(st, hub, registry);
    server = std::make_unique<api::Server>(std::move(cfg));
  }
};

// Text as this machine keeps another's: valid UTF-8, no control
// characters, at most n bytes.
void CheckClean(const std::string& text, size_t n, const char* what) {
  if (text.size() > n) Fail(what, "longer than its bound: " + text);
  std::string_view v = text;
  while (!v.empty()) {
    const zevra::base::format::Rune r = zevra::base::format::DecodeRune(v);
    if (zevra::base::format::IsInvalid(r)) Fail(what, "not UTF-8: " + text);
    if (r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F)) Fail(what, "a control character: " + text);
    v.remove_prefix(r.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the server's tasks outlive any one input.
  static Machine& m = *new Machine;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  auto pair = http::SocketPair();
  if (!pair.ok()) Fail("socket pair", pair.error().message());
  auto [near, far] = *pair;
  // The peer: it takes the request's header, answers and goes.
  std::thread peer([c = far, &answer]() mutable {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    (void)c.Write(answer);
    (void)c.Close();
  });
  api::fleetConn conn{near, {}};
  std::string body;
  const zevra::base::errors::Error err = m.server->fleetDo(Background(), conn, "GET", "/fleet/v1/facts", std::nullopt, &body);
  peer.join();
  if (!err.ok()) {
    if (api::answeredStatus(err) != 0 || err.message().rfind("the other zevra answered ", 0) == 0) {
      // The peer answered: its own words, or its status line, come cleaned.
      CheckClean(err.message(), std::string_view("the other zevra answered ").size() + 200, "an error's text");
    } else {
      // An answer that did not read: what of it the error quotes is
      // quoted, so that it puts nothing raw into a log or a page.
      CheckClean(err.message(), SIZE_MAX, "a failed read's error");
    }
    return 0;
  }
  api::Facts facts;
  if (!api::parseFacts(body, facts)) return 0;
  CheckClean(facts.name, 63, "the name");
  CheckClean(facts.fingerprint, api::kPeerText, "the fingerprint");
  CheckClean(facts.version, api::kPeerText, "the version");
  for (const auto& mod : facts.modules) {
    CheckClean(mod.id, api::kPeerText, "a module's id");
    CheckClean(mod.name, api::kPeerText, "a module's name");
  }
  CheckClean(facts.status.level, api::kPeerText, "the status");
  CheckClean(facts.status.title, api::kPeerText, "the status's title");
  for (const auto& p : facts.status.problems) CheckClean(p, api::kPeerText, "a problem");
  for (const auto& f : facts.features) CheckClean(f, api::kPeerText, "a feature");
  if (facts.release) {
    CheckClean(facts.release->version, api::kPeerText, "the release's version");
    CheckClean(facts.release->sha256, api::kPeerText, "the release's digest");
  }
  return 0;
}
