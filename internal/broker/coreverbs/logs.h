// The machine's logs for zevra-api's logs page: a fixed set of declared
// logs, each read from its file, or from the system journal when the file
// is missing and the log names journal arguments. Callers name a log by its
// id, never by a path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/broker/server/registry.h"
#include "internal/logsources/logsources.h"

namespace zevra::broker::coreverbs {

using logsources::findLog;
using logsources::logSource;
using logsources::logSources;

struct LogsConfig {
  // log_dir: every log is the file Dir/id, and the journal is never used.
  std::string Dir;
  // The journal reader; empty: none.
  std::string Journalctl;
};

// The last lines of a file, at most n (500 unless 1..500), only those
// holding match when it is given, oldest first.
struct tailResult {
  std::vector<std::string> lines;
  bool truncated = false;
};
base::errors::Result<tailResult> tail(const std::string& path, int64_t n, const std::string& match);

// The largest part of a file's end that a read looks at.
inline constexpr int64_t kTailWindow = 2 << 20;

base::errors::Error RegisterLogVerbs(server::Registry& reg, const LogsConfig& cfg);

}  // namespace zevra::broker::coreverbs
