// The system module's routes: the machine itself, from /proc and /sys: the
// system report with its hardware, the processes by service and the
// "status" card. They change nothing and call no broker.
#pragma once

#include <functional>
#include <string>

#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::sysmod {

// The display name of a service unit this system runs for an app
// ("zevra-<app id>.service"), from appName of the app's id; "" for any
// other unit, which keeps the name the process reader gives it.
std::string unitName(const std::string& unit, const std::function<std::string(const std::string&)>& appName);

// GET /health aside, every route of the module. Starts the sampler's task
// with env.Go.
void Routes(httpx::Router& r, const moduleframe::Env& env);

}  // namespace zevra::sysmod
