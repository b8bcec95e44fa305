// zevra-brokerd's start-up, from the configuration file to the serving
// loop, and its shutdown on SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"

namespace zevra::brokerd {

inline constexpr const char* kVersion = ZEVRA_VERSION;

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards; the shutdown watcher takes them with sigwait.
// Called first thing in main.
void blockShutdownSignals();

// Starts the broker and serves until a signal closes the verb server.
// Returns a start-up failure, or what serving ended with.
base::errors::Error run(const std::string& conf_path, const std::vector<std::string>& caller_flags,
                        const base::log::Logger& logger);

}  // namespace zevra::brokerd
