// The network module measures the line's loss and delay with echoes from
// an unprivileged ICMP socket, which Linux allows only to the groups in
// net.ipv4.ping_group_range; by default that admits no group. The broker,
// being root, widens the range to the module's group once at start and
// keeps the same setting as a sysctl drop-in for the next boot. A range
// the machine's owner chose is left as it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::broker::server {

namespace errors = base::errors;

// The drop-in's file name inside the sysctl directory.
inline constexpr std::string_view kPingDropIn = "90-zevra-ping.conf";

// Admits group to the range in range_path (the kernel's file, or a
// stand-in of a test). Answers the note for the log when it changed the
// range, empty when it left it alone, or the first failure; steps done
// before a failure stay done.
errors::Result<std::string> EnsurePingGroup(std::string_view range_path, std::string_view sysctl_dir, gid_t group);

}  // namespace zevra::broker::server
