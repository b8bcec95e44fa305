// zevra-installd: the root program that carries out the broker's long
// privileged jobs, started on demand by zevra-masterd.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/installd/installd.h"
#include "internal/base/flags/flags.h"
#include "internal/base/log/log.h"
#include "internal/base/mem/mem.h"
#include "internal/base/sync/signals.h"
#include "internal/inherit/inherit.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the shutdown watcher takes them.
  zevra::base::sync::BlockShutdownSignals();
  // Its exec as root clears the master's parent-death signal: asked again.
  zevra::inherit::EndWithParent();
  // Its threads mostly wait on the jobs they run: two heaps serve them.
  (void)zevra::base::mem::LimitArenas(2);

  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-installd");
  std::string* conf_path = flags.String("f", "/etc/zevra/zevra.conf", "configuration file");
  bool* version = flags.Bool("v", false, "print version and exit");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    std::printf("zevra-installd %s\n", zevra::installd::kVersion);
    return 0;
  }

  zevra::base::log::Logger logger("installd: ");
  if (zevra::base::errors::Error err = zevra::installd::run(*conf_path, logger); !err.ok()) logger.Fatal(err);
  // Jobs still running after a shutdown signal are not waited for; the
  // program ends under them without running destructors they may need.
  std::fflush(nullptr);
  std::_Exit(0);
}
