// The parts of a zevra-api that a fuzz target serves, kept in its scratch
// directory: the store, the event hub and the module registry, and the
// configuration they make (a quiet log, no multicast). The target adds what
// it needs besides (a broker, a clock) and makes the server.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/scratch.h"
#include "internal/api/server.h"
#include "internal/base/log/log.h"
#include "internal/events/events.h"
#include "internal/mdns/mdns.h"
#include "internal/modreg/registry.h"
#include "internal/store/store.h"

namespace zevra::fuzz {

inline api::Config ApiConfig(std::unique_ptr<store::Store>& st, events::Hub& hub,
                             std::unique_ptr<modreg::Registry>& registry) {
  const std::string dir = ScratchDir();
  auto s = store::Store::Open(dir + "/zevra.db");
  if (!s.ok()) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    std::abort();
  }
  st = std::move(*s);
  for (const auto& ch : api::CoreChannels()) (void)hub.Register(ch);
  registry = std::make_unique<modreg::Registry>(hub, base::log::Logger::Discard());
  api::Config cfg;
  cfg.Store = st.get();
  cfg.Hub = &hub;
  cfg.Modules = registry.get();
  cfg.Logger = base::log::Logger::Discard();
  cfg.HostName = [] { return std::string("home"); };
  cfg.MDNSListen = []() -> base::errors::Result<std::unique_ptr<mdns::PacketConn>> {
    return base::errors::New("no multicast here");
  };
  cfg.UpgradeDir = dir + "/upgrade";
  return cfg;
}

}  // namespace zevra::fuzz
