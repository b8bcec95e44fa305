// Which init system runs the machine, and the commands that switch a
// service on or off with it. Only systemd is known; on any other machine
// there are no commands and the callers do without.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zevra::initsystem {

inline constexpr std::string_view kSystemd = "systemd";
inline constexpr std::string_view kUnknown = "unknown";

// One command: the program first, then its arguments.
using Command = std::vector<std::string>;

// "systemd" when root/run/systemd/system exists (systemd's own sign that it
// is the running init system), else "unknown", also when the path cannot be
// looked at.
std::string Detect(std::string_view root);

// The commands that enable and start service now; none unless kind is
// exactly "systemd".
std::vector<Command> OnCmds(std::string_view kind, std::string_view service);
// The commands that disable and stop service now; none unless kind is
// exactly "systemd".
std::vector<Command> OffCmds(std::string_view kind, std::string_view service);

}  // namespace zevra::initsystem
