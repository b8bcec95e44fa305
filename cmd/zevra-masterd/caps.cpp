// The capabilities the master keeps once every socket is open, and the
// service hold an interrupted module install may have left.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "cmd/zevra-masterd/master.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"

namespace zevra::masterd {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;

namespace {

// The number of threads of this process, or -1 when it cannot be read.
int threadCount() {
  Result<std::string> status = fs::ReadFile("/proc/self/status");
  if (!status.ok()) return -1;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The marker line the install daemon writes into its service hold.
constexpr const char* kHoldMarker = "# written by the zevra while installing a module's packages";

}  // namespace

Error dropTo(const std::vector<int>& keep) {
  uint32_t mask = 0;
  for (int cap : keep) {
    if (cap < 0 || cap >= 32) return Error::New(Format("capability %d is outside the first word", cap));
    mask |= 1u << cap;
  }
  __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return Errorf("capget: %w", Error::New(fs::ErrnoText(errno)));
  if (data[0].permitted == 0 && data[1].permitted == 0) return Error();
  // The kernel changes the sets of the calling thread only, so the drop is
  // made while the master has no other thread.
  const int threads = threadCount();
  if (threads > 1) {
    return Error::New(Format("%d threads are running, and capabilities can be dropped for all of them only "
                             "while there is one",
                             threads));
  }
  __user_cap_data_struct next[2] = {};
  next[0].permitted = data[0].permitted & mask;
  next[0].effective = next[0].permitted;
  next[0].inheritable = data[0].inheritable & mask;
  if (::syscall(SYS_capset, &hdr, next) != 0) return Errorf("%s: %w", "capset", Error::New(fs::ErrnoText(errno)));
  return Error();
}

bool releaseServices(const std::string& policy_rcd) {
  Result<std::string> text = fs::ReadFile(policy_rcd);
  if (!text.ok()) return false;
  std::istringstream in(*text);
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) ours = ours || line == kHoldMarker;
  return ours && ::unlink(policy_rcd.c_str()) == 0;
}

}  // namespace zevra::masterd
