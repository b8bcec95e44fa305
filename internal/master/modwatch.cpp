// Follows the module state file while the master runs, starting and
// stopping module children as the administrator switches modules.
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/sync/sync.h"
#include "internal/master/master.h"

namespace zevra::master {

void moduleWatch::run(const base::context::Context& ctx, base::time::Duration period, base::time::Clock& clock) {
  // One tick ends before the next wait begins, so a slow start or stop delays the next look at the
  // file and never overlaps it.
  base::sync::Ticker ticker(period, clock);
  while (ticker.Wait(ctx)) tick();
  ticker.Stop();
}

void moduleWatch::tick() {
  Result<std::string> read = base::fs::ReadFileNoFollow(path);
  // Stays empty when the file does not exist, so removing the file counts as a change like any
  // other.
  std::string content;
  if (read.ok()) {
    content = std::move(*read);
  } else if (!base::fs::IsNotExist(read.error())) {
    // Logged once for a run of failures; the children stay as they are meanwhile.
    if (!warned) logger.Printf("WARNING: cannot read the module state: %v", read.error());
    warned = true;
    return;
  }
  warned = false;
  if (last && *last == content && failed.empty()) return;
  const bool changed = !last || *last != content;
  last = content;
  auto [state, err] = modstate::Load(path);
  if (!err.ok()) {
    logger.Printf("WARNING: the module state could not be read: %v", err);
    return;
  }
  // Before reconcile, which passes over the modules in this set: an edited file gives them another
  // try.
  if (changed) failed.clear();
  reconcile(state);
}

void moduleWatch::reconcile(const modstate::File& state) {
  for (const modreg::Module& m : mods) {
    if (forced.count(m.ID)) continue;
    // The child built for this module must carry the same name, or Has and Stop would not find it.
    const std::string name = "mod-" + m.ID;
    const bool wanted = moduleOn(m, state);
    const bool held = group->Has(name);
    if (wanted && (held || failed.count(m.ID))) continue;
    if (wanted) {
      std::optional<supervise::Child> c = child(m);
      if (!c) {
        failed.insert(m.ID);
        continue;
      }
      Error err = group->Start(std::move(*c));
      if (err.ok()) {
        logger.Printf("module %s enabled: started", m.ID);
      } else if (base::errors::Is(err, supervise::ErrNotRunning)) {
        // Not held against the module: with last empty, the next tick sees a change and tries
        // again.
        last.reset();
      } else {
        logger.Printf("module %s is enabled but could not be started: %v", m.ID, err);
        failed.insert(m.ID);
      }
      continue;
    }
    if (held) {
      if (Error err = group->Stop(name, grace); !err.ok()) {
        logger.Printf("module %s is disabled but could not be stopped: %v", m.ID, err);
        // Forgotten so that the next tick reconciles again, though the file is the same.
        last.reset();
      } else {
        logger.Printf("module %s disabled: stopped", m.ID);
      }
    }
  }
}

}  // namespace zevra::master
