// The apps module's own parts beside the frame: the catalogue with what
// the caller may do, the media server's sessions, the two home cards and
// the thirteen changes forwarded with a byte limit each.
#pragma once

#include <vector>

#include "internal/homecards/apps.h"
#include "internal/httpx/router.h"
#include "internal/jellyfin/jellyfin.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::appsmod {

// The sessions of an "apps.jellyfin.sessions" answer as the card reads
// them, in the order given.
std::vector<homecards::Playing> playingOf(const std::vector<jellyfin::Session>& sessions);

// GET /health aside, every route of the module.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::appsmod
