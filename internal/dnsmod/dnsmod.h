// The DNS module's routes: the resolver's figures, today's query-log tally
// with the asking devices named from the leases, the "dns" card, and every
// change of the DHCP and DNS configuration passed to the broker's "dns."
// verbs.
#pragma once

#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::dnsmod {

// GET /health aside, every route of the module; they read the files the
// options "dnsmasq-log" and "leases" name.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::dnsmod
