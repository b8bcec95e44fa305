// The Wi-Fi module's routes: the access point, its devices named from the
// leases and the join code, with new settings committed through the
// broker under a 180 s confirm window. They hold no state of their own.
#pragma once

#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::wifimod {

// GET /health aside, every route of the module; the devices' names come
// from the lease file the option "leases" names.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::wifimod
