// The broker's confinement: once started by the master it limits itself to
// a path allow-list (the fixed system paths, those its settings name and
// those its verbs declare), then checks three directories it should no
// longer be able to write and says in its log whether that holds.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/broker/server/registry.h"
#include "internal/conf/conf.h"

namespace zevra::broker::startup {

// The broker's own state directories that lie in the database's
// directory (by default), where zevra-api's account may write, with the
// mode each is made with.
std::vector<std::pair<std::string, mode_t>> stateDirs(const conf::Conf& c);
// Makes each of them root's own before anything writes there or the
// allow-list names them (which would follow a link): a link or a file of
// another account's in the way is removed, never followed, and said in the
// log, as is a directory of another account's, which is left alone and
// refused to its family (server::RefuseStateDir). A link of root's where
// nobody else may rename it (to a directory moved elsewhere) is kept.
void claimStateDirs(const conf::Conf& c, const base::log::Logger& logger);

// The allow-list from the configuration as it stands now.
std::vector<server::UnveilPath> brokerPaths(const conf::Conf& c, const std::string& audit_path,
                                            const std::string& dnsmasq_conf);

// Confines the process when identified (the master started it) and
// broker_unveil allows; otherwise says why not. Only a failure to apply the
// allow-list is returned. Runs on the start-up thread before any other
// thread exists, so the confinement holds for every thread.
base::errors::Error applySandbox(const conf::Conf& c, const std::string& audit_path, const std::string& dnsmasq_conf,
                                 const server::Registry& reg, bool identified, const base::log::Logger& logger);

// Tries to create a probe file in each directory and logs the outcome.
void probeSandbox(const base::log::Logger& logger, const std::vector<std::string>& dirs);

// Whether applySandbox confined the process with Landlock; what
// "core.version" reports as `sandboxed`.
bool SandboxActive();

inline constexpr const char* kProbeName = ".zevra-confinement-probe";

}  // namespace zevra::broker::startup
