// The VPN module's own parts beside the frame: the scrub of keys from what
// its routes pass back, the peer watcher that turns the tunnel's changes
// into moments, and the routes.
#pragma once

#include <functional>
#include <optional>

#include "internal/base/context/context.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/homecards/vpn.h"
#include "internal/httpx/router.h"
#include "internal/modevents/modevents.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::vpnmod {

namespace json = base::json;

// The answer without the model's private key, the peers' preshared keys
// and the key lines' values in "body". Objects come back with their keys
// sorted; every number stays exactly as it came.
json::Raw scrub(const json::Raw& answer);

// Watches the tunnel's peers and publishes a moment for each change. Only
// the watcher's own task touches it.
class Watcher {
 public:
  using Publish = std::function<void(modevents::Event)>;
  Watcher(broker::Client* client, Publish publish, std::function<base::time::Time()> now = nullptr);

  // One pass: asks the broker, compares with the last pass that saw a
  // tunnel, publishes. A failed call changes nothing.
  void Pass(const base::context::Context& ctx);
  // A pass now, then one every period until ctx ends.
  void Run(const base::context::Context& ctx, base::time::Duration period = 10 * base::time::kSecond);

 private:
  broker::Client* client_;
  Publish publish_;
  std::function<base::time::Time()> now_;
  std::optional<homecards::VPNActive> prev_;
  bool prevUp_ = false;
};

// GET /health aside, every route of the module.
void Routes(httpx::Router& r, const moduleframe::Env& env, modevents::Hub& hub);

}  // namespace zevra::vpnmod
