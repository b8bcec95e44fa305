// The capability drop of the programs that keep a few capabilities after
// start-up: the master and the module programs.
#include <sys/capability.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/sandbox/sandbox.h"

namespace zevra::sandbox {

using base::format::Errorf;
using base::format::Format;

namespace {

// Capabilities live in two 32-bit words; only the first is ever kept.
constexpr int kWordBits = 32;
constexpr int kAllBits = 64;

Error systemError(const char* op, int code) { return Errorf("%s: %w", op, Error::New(base::fs::ErrnoText(code))); }

// A libcap set, freed when it goes out of scope.
class capSet {
 public:
  explicit capSet(cap_t c) : c_(c) {}
  ~capSet() {
    if (c_ != nullptr) cap_free(c_);
  }
  capSet(const capSet&) = delete;
  capSet& operator=(const capSet&) = delete;
  cap_t get() const { return c_; }

  bool Has(int cap, cap_flag_t flag) const {
    cap_flag_value_t v = CAP_CLEAR;
    return cap_get_flag(c_, static_cast<cap_value_t>(cap), flag, &v) == 0 && v == CAP_SET;
  }
  void Raise(int cap, cap_flag_t flag) {
    const cap_value_t value = static_cast<cap_value_t>(cap);
    (void)cap_set_flag(c_, flag, 1, &value, CAP_SET);
  }

 private:
  cap_t c_;
};

}  // namespace

Error DropTo(const std::vector<int>& keep) {
  uint32_t mask = 0;
  for (int cap : keep) {
    if (cap >= kWordBits) return Error::New(Format("capability %d is outside the first word", cap));
    if (cap >= 0) mask |= 1u << cap;
  }

  capSet now(cap_get_proc());
  if (now.get() == nullptr) return systemError("capget", errno);
  bool any = false;
  for (int cap = 0; cap < kAllBits && !any; ++cap) any = now.Has(cap, CAP_PERMITTED);
  // An unprivileged process has nothing to give up.
  if (!any) return Error();

  // The kernel changes the sets of the calling thread only, so the drop is
  // made while there is no other thread to miss, and none can start while
  // this one is busy here.
  base::errors::Result<size_t> threads = threadCount();
  if (!threads.ok()) return Errorf("count the threads of this process: %w", threads.error());
  if (*threads != 1) return ErrNotEveryThread;

  capSet next(cap_init());
  if (next.get() == nullptr) return systemError("capset", errno);
  for (int cap = 0; cap < kWordBits; ++cap) {
    if ((mask & (1u << cap)) == 0) continue;
    if (now.Has(cap, CAP_PERMITTED)) {
      next.Raise(cap, CAP_PERMITTED);
      next.Raise(cap, CAP_EFFECTIVE);
    }
    if (now.Has(cap, CAP_INHERITABLE)) next.Raise(cap, CAP_INHERITABLE);
  }
  if (cap_set_proc(next.get()) != 0) return systemError("capset", errno);
  return Error();
}

}  // namespace zevra::sandbox
