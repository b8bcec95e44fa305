// The containers module's routes: the engine's containers with what the
// caller may do, and start, stop or restart of one this system made, all
// through the broker's "containers." verbs.
#pragma once

#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::containersmod {

// GET /health aside, every route of the module.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::containersmod
