// Renaming the machine: its host name and its own line in /etc/hosts, then
// a restart of the Windows discovery service when it runs. Only zevra-api
// calls it, with the name an administrator typed.
#pragma once

#include <functional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::coreverbs {

struct HostnameConfig {
  // The shell that runs the rename script; "/bin/sh" when empty.
  std::string Shell;
  // The service manager; "systemctl" when empty.
  std::string Systemctl;
  // The machine's host name now; the system's when empty.
  std::function<std::string()> Current;
};

// The sentence to show for a name that cannot be used; empty when it can.
std::string HostnameProblem(const std::string& name);

// The rename script; its first argument is the new name.
extern const char* const kHostnameScript;

base::errors::Error RegisterHostnameVerbs(server::Registry& reg, const HostnameConfig& cfg);

}  // namespace zevra::broker::coreverbs
