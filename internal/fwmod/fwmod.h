// The firewall module's routes: the ruleset and sharing verbs of the
// broker, an overview that joins three of them, and the interfaces with
// their roles as `ip` shows them. Unlike the other modules it tells a
// broker that cannot be reached (503) from a verb that failed (200).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::fwmod {

// Runs `ip` with the arguments and answers its standard output.
using RunIP = std::function<base::errors::Result<std::string>(const base::context::Context& ctx,
                                                              const std::vector<std::string>& args)>;

// runIP with the program at path, 5 s at most; a failure that wrote to
// standard error carries that text after ": ".
RunIP runIP(std::string path);
// The absolute path of `ip` under the directories the confinement admits,
// with links resolved (Landlock rules apply to a link's target); "ip"
// when none is found, so each request reports it.
std::string findIP();

// GET /interfaces: {"interfaces": rows} or {"unavailable": text}, as JSON.
std::string Interfaces(const base::context::Context& ctx, const RunIP& run);

void Routes(httpx::Router& r, const moduleframe::Env& env, RunIP run);

}  // namespace zevra::fwmod
