// The machine's network ports as candidates for the LAN port when Router is
// switched on: physical Ethernet-type interfaces from the kernel's sysfs
// view, with whether each is up and has a link. Reads files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::firstboot {

struct Port {
  std::string Name;      // the interface name
  bool Up = false;       // administratively up
  bool Carrier = false;  // has a link

  bool operator==(const Port&) const = default;
};

// The ports under root/class/net (root is "/sys" on a machine), sorted by
// name. Only an unreadable class/net directory fails; an interface whose
// files cannot be read is left out or counted as down.
base::errors::Result<std::vector<Port>> Ports(std::string_view root);

// The whole file dir/name, or the empty text when it cannot be read.
std::string readFile(std::string_view dir, std::string_view name);

// Whether a sysfs "flags" text (hexadecimal, with or without "0x") has the
// interface-up bit set; text that is not such a number gives false.
bool ifaceIsUp(std::string_view flags);

}  // namespace zevra::firstboot
