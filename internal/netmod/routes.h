// The network module's HTTP interface: every route, and the forwarding of
// the changes a user asks for to the broker.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"
#include "internal/broker/client.h"
#include "internal/devid/devid.h"
#include "internal/httpx/router.h"
#include "internal/modevents/modevents.h"
#include "internal/netmod/accounting.h"
#include "internal/netmod/flows.h"
#include "internal/netmod/homecards.h"
#include "internal/netmod/line.h"
#include "internal/netmod/pulse.h"
#include "internal/netprobe/netprobe.h"

namespace zevra::netmod {

// What the routes share; each object guards itself. Pointers may be null
// where the module runs without one (no broker, no accountant).
struct routeDeps {
  base::log::Logger logger;
  std::string leases;
  accountant* acct = nullptr;
  broker::Client* broker = nullptr;
  std::string probe;
  devid::Identifier* id = nullptr;
  homeCards* cards = nullptr;
  modevents::Hub* hub = nullptr;
  netmod::pulse* pulse = nullptr;
  flowWatch* flows = nullptr;
  netprobe::Prober* line = nullptr;
  // Ends the event streams.
  base::context::Context stop;
  IPRunner ip;
  std::string sys_net = "/sys/class/net";
};

// Adds every route; d must outlive the router.
void routes(httpx::Router& router, const routeDeps& d);

// A write passed on to verb: the caller's grant is checked by the route.
void forward(base::http::ResponseWriter& w, base::http::Request& r, broker::Client* client,
             const base::log::Logger& logger, std::string_view verb);

}  // namespace zevra::netmod
