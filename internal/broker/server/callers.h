// Start-up's reading of who may call the broker: the caller entries
// ("user:module" or "user:module:/path/of/program") become the permitted
// callers the verb server checks, group names become numbers, and the
// inherited "whois" line becomes the question the server asks the master
// about each peer. Whether that question exists tells the rest of start-up
// whether the master started the broker (`identified`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/broker/server/server.h"

namespace zevra::broker::server {

// The question start-up hands the verb server: which of the master's
// children runs as a process id.
using WhoIsFunc = std::function<errors::Result<std::string>(int32_t pid)>;

struct parsedCallers {
  std::vector<Caller> callers;  // in entry order
  // One warning per entry that was passed over: a module whose account
  // does not exist cannot reach the broker, which is no reason not to
  // start.
  std::vector<std::string> skipped;
};

// Reads the entries. An empty list, an entry that is not "user:module",
// one without a module, a "core" entry whose user does not exist and a
// named program that is not there are failures; the messages say
// "broker_callers" whether the entries came from the file or from -caller.
errors::Result<parsedCallers> parseCallers(const std::vector<std::string>& entries);

// A decimal number that fits in 32 bits is the uid itself; anything else is
// an account name.
errors::Result<uint32_t> lookupUID(const std::string& text);
// A decimal integer is the group number itself (negative: no group);
// anything else is a group name.
errors::Result<int64_t> lookupGID(const std::string& text);

// The primary group of the account of the first caller of module; 0 when
// there is none or its account cannot be found.
gid_t groupOfModule(const std::vector<Caller>& callers, const std::string& module);

// The question to the master over the inherited "whois" line, or an empty
// function when there is no usable line (callers are then identified by
// uid and program). The line lives as long as the process.
WhoIsFunc whoIs(const base::log::Logger& logger);

}  // namespace zevra::broker::server
