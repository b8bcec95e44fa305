/*
 * Recognises systemd by one path below a given root and builds, without running them, the
 * systemctl commands for a service. The word Detect returns is the kind the command builders
 * compare with, so a machine reported as unknown gets an empty list.
 */
#include "internal/initsystem/initsystem.h"

#include <sys/stat.h>

#include "internal/base/fs/path.h"

namespace zevra::initsystem {

std::string Detect(std::string_view root) {
  const std::string marker = base::fs::Join(root, "run", "systemd", "system");
  struct stat st {};
  // Existence is enough: st is not examined, so a plain file there counts as well.
  if (::stat(marker.c_str(), &st) != 0) return std::string(kUnknown);
  return std::string(kSystemd);
}

namespace {

std::vector<Command> systemctl(std::string_view kind, std::string_view verb, std::string_view service) {
  if (kind != kSystemd) return {};
  return {Command{"systemctl", std::string(verb), "--now", std::string(service)}};
}

}  // namespace

std::vector<Command> OnCmds(std::string_view kind, std::string_view service) {
  return systemctl(kind, "enable", service);
}

std::vector<Command> OffCmds(std::string_view kind, std::string_view service) {
  return systemctl(kind, "disable", service);
}

}  // namespace zevra::initsystem
