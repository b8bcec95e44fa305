// The disk requests the broker's NAS verbs hand to the install daemon.
// Both sides check them: the broker to refuse at once, the daemon because
// anything may reach its socket.
#include <string_view>

#include "internal/base/format/format.h"
#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/nas/share.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;

// A kernel name or pool member that cannot reach outside /dev.
bool deviceArg(std::string_view v) {
  return !v.empty() && v.size() < 32 && v.find_first_of("/. ") == std::string_view::npos;
}

}  // namespace

Error Check(const DiskRequest& r) {
  if (r.Op == "folder") {
    if (!nas::SharePath(r.Path)) return Errorf("%q is not a folder that can be shared", r.Path);
    return Error();
  }
  if (r.Op == "tend") return Error();
  const bool known = r.Op == "format" || r.Op == "mount" || r.Op == "mirror" || r.Op == "replace" ||
                     r.Op == "unmirror" || r.Op == "eject" || r.Op == "unhold" || r.Op == "tryagain";
  if (!known) return Errorf("a disk is not asked to %q here", r.Op);
  if (!nas::ValidName(r.Name)) return Errorf("%q is not a disk's name", r.Name);
  if (r.Op == "format" && !deviceArg(r.Disk)) return Errorf("which disk?");
  if ((r.Op == "mirror" || r.Op == "replace") && !deviceArg(r.Target)) return Errorf("which disk?");
  if (r.Op == "mount" && !deviceArg(r.Part)) return Errorf("which partition?");
  if (r.Op == "unmirror" && r.Which != "missing" && !deviceArg(r.Which)) return Errorf("which of its disks?");
  return Error();
}

}  // namespace zevra::installer
