/*
 * Fixes one policy for replacing files, keeping what an existing file had, and passes errors on
 * unchanged.
 */
#include "internal/durable/durable.h"

namespace zevra::durable {

Error WriteFile(std::string_view path, std::string_view data, mode_t mode, const StepHook& hook) {
  base::fs::ReplaceOptions opts;
  opts.mode = mode;
  opts.keep_existing = true;
  opts.step_hook = hook;
  return base::fs::ReplaceFile(path, data, opts);
}

Error SyncDir(std::string_view dir) { return base::fs::SyncDir(dir); }

}  // namespace zevra::durable
