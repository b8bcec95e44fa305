// The service hold an interrupted module install may have left.
#include <unistd.h>

#include <sstream>

#include "internal/base/fs/file.h"
#include "internal/master/master.h"

namespace zevra::master {

namespace {

// The marker line the install daemon writes into its service hold.
constexpr const char* kHoldMarker = "# written by the zevra while installing a module's packages";

}  // namespace

bool releaseServices(const std::string& policy_rcd) {
  Result<std::string> text = base::fs::ReadFile(policy_rcd);
  if (!text.ok()) return false;
  std::istringstream in(*text);
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) ours = ours || line == kHoldMarker;
  return ours && ::unlink(policy_rcd.c_str()) == 0;
}

}  // namespace zevra::master
