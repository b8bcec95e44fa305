// zevra-installd's start-up, apart from the command line.
#pragma once

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"

namespace zevra::installd {

inline constexpr const char* kVersion = ZEVRA_VERSION;

// Serves the job socket the master handed down until the daemon has been
// idle for a while or is told to stop; an error ends the program with
// status 1.
base::errors::Error run(const std::string& conf_path, const base::log::Logger& logger);

}  // namespace zevra::installd
