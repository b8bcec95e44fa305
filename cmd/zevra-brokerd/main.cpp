// zevra-brokerd: the only program that changes the machine, through the
// audited verbs it serves on its Unix socket.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/flags/flags.h"
#include "internal/base/log/log.h"
#include "internal/base/mem/mem.h"
#include "internal/base/sync/signals.h"
#include "internal/brokerd/brokerd.h"
#include "internal/inherit/inherit.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and
  // only the shutdown watcher ever takes these signals.
  zevra::base::sync::BlockShutdownSignals();
  // Its exec as root clears the master's parent-death signal: asked again.
  zevra::inherit::EndWithParent();
  // A household's few callers: two heaps serve the verbs' threads, rather
  // than one kept by every thread that ever ran a call.
  (void)zevra::base::mem::LimitArenas(2);

  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-brokerd");
  std::string* conf_path = flags.String("f", "/etc/zevra/zevra.conf", "configuration file");
  bool* version = flags.Bool("v", false, "print version and exit");
  std::vector<std::string>* callers = flags.Strings("caller", "permit `user:module` to call verbs; repeatable");
  flags.ParseOrExit(argc, argv);

  if (*version) {
    std::printf("zevra-brokerd %s\n", ZEVRA_VERSION);
    return 0;
  }

  zevra::base::log::Logger logger("brokerd: ");
  zevra::brokerd::Options opts;
  opts.conf_path = *conf_path;
  opts.callers = *callers;
  opts.version = ZEVRA_VERSION;
  if (zevra::base::errors::Error err = zevra::brokerd::Run(opts, logger); !err.ok()) logger.Fatal(err);
  return 0;
}
