// zevra-masterd: the service the init system starts, as root; it starts
// every other program of the system and hands them their sockets.
#include <cstdio>
#include <string>

#include "internal/base/flags/flags.h"
#include "internal/base/log/log.h"
#include "internal/base/mem/mem.h"
#include "internal/base/sync/signals.h"
#include "internal/master/master.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the master's shutdown watcher
  // ever takes these signals.
  zevra::base::sync::BlockShutdownSignals();
  // The master's threads mostly wait for the programs it started: they
  // share two heaps rather than keeping one each.
  (void)zevra::base::mem::LimitArenas(2);

  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-masterd");
  std::string* conf_path = flags.String("f", "/etc/zevra/zevra.conf", "configuration file");
  bool* version = flags.Bool("v", false, "print version and exit");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    std::printf("zevra-masterd %s\n", zevra::master::kVersion);
    return 0;
  }

  zevra::base::log::Logger logger("zevra: ");
  if (zevra::base::errors::Error err = zevra::master::Run(*conf_path, logger); !err.ok()) logger.Fatal(err);
  return 0;
}
