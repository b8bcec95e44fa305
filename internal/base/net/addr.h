// Host and port texts as Go's net package writes and reads them:
// "127.0.0.1:8080", "[::1]:80", "[fe80::1%eth0]:53".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::net {

using errors::Error;
using errors::Result;

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: "host:port", "[host]:port" or "[host%zone]:port"
// into host (without brackets) and port. Failures read like Go's
// ("address 127.0.0.1: missing port in address").
Result<HostPort> SplitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: a host holding a colon is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zevra::base::net
