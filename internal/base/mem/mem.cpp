/*
 * Passes arena limits to glibc's mallopt, refusing counts below 1, and can take the count from the
 * process's CPU affinity mask.
 */
#include "internal/base/mem/mem.h"

#include <malloc.h>
#include <sched.h>

namespace zevra::base::mem {

bool LimitArenas(int n) { return n >= 1 && ::mallopt(M_ARENA_MAX, n) == 1; }

bool LimitArenasToCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return LimitArenas(CPU_COUNT(&set));
}

}  // namespace zevra::base::mem
