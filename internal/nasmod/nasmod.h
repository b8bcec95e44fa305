// The NAS module's routes: the disks, mirrors and shares through the
// broker's "nas." verbs, with what the caller may do, who uses the shares,
// the "disks" and "shares" cards, and ten changes forwarded as they come.
#pragma once

#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::nasmod {

// GET /health aside, every route of the module.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::nasmod
