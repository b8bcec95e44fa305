// Debian's updates job.
#include "internal/installer/os.h"

#include "internal/base/format/format.h"

namespace zevra::installer {

Error checkOSOp(const std::string& mode) {
  if (mode == "install" || mode == "check") return Error();
  return base::format::Errorf("the installer does not %q Debian's updates", mode);
}

}  // namespace zevra::installer
