// The state files of the pause and block stores: one JSON array, read
// afresh by every operation and replaced whole.
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/durable/durable.h"

namespace zevra::broker::ifaces {

// The records in path; none when it is missing. A file that is there but
// cannot be read or decoded is an error, so that no change writes over
// records it could not see.
template <class T>
base::errors::Result<std::vector<T>> readStateFile(const std::string& path) {
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok() && base::fs::IsNotExist(text.error())) return std::vector<T>();
  if (!text.ok()) return text.error();
  std::vector<T> all;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(*text, all));
  return all;
}

// Replaces path with the records, indented by two spaces; mode 0640 for a
// new file, an existing one keeps its owner and mode.
template <class T>
base::errors::Error writeStateFile(const std::string& path, const std::vector<T>& records) {
  std::string text = "[]";
  if (!records.empty()) {
    ZEVRA_ASSIGN_OR_RETURN(text, base::json::MarshalIndent(records, "", "  "));
  }
  return durable::WriteFile(path, text, 0640);
}

// The declined answer to a change over a state file that cannot be read;
// the file is left for the administrator to look at.
std::string unreadableStore(const base::log::Logger& logger, const std::string& what, const std::string& path,
                            const base::errors::Error& err);

}  // namespace zevra::broker::ifaces
