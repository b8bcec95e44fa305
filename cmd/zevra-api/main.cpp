// zevra-api: the web page's HTTP API, the machine-to-machine HTTPS API and
// the keeper of the database.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/api/server.h"
#include "internal/api/startup.h"
#include "internal/base/flags/flags.h"
#include "internal/base/log/log.h"
#include "internal/base/mem/mem.h"
#include "internal/base/sync/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the shutdown watcher ever takes
  // these signals.
  zevra::base::sync::BlockShutdownSignals();
  // As many heaps as threads serve at once: the memory a burst of requests
  // freed is not kept in a heap of every thread that took part.
  (void)zevra::base::mem::LimitArenasToCores();

  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-api");
  std::string* conf_path = flags.String("f", "/etc/zevra/zevra.conf", "configuration file");
  bool* version = flags.Bool("v", false, "print version and exit");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    std::printf("zevra-api %s\n", zevra::api::kVersion);
    return 0;
  }
  zevra::base::log::Logger logger("zevra-api: ");
  if (zevra::base::errors::Error err = zevra::api::Run(*conf_path, logger); !err.ok()) logger.Fatal(err);
  // Run has waited for everything of its own. The HTTP layer's I/O threads
  // run until the process ends and may still be finishing the completions
  // of connections just closed; the static destructors that returning from
  // main runs would pull the objects they use from under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
