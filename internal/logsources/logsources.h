// The logs this machine shows its administrators: one table that the
// broker's log verbs read the logs by and that zevra-api asks before it
// lets a user read a sensitive one, so the two can never disagree on which
// logs need the extra permission.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zevra::logsources {

struct logSource {
  std::string ID;
  std::string Path;
  std::string About;
  bool Sensitive = false;
  // The journal reader's arguments when the file is missing; an empty list
  // is the whole journal, none: never from the journal.
  std::optional<std::vector<std::string>> Journal;
};

// In the order the logs page lists them.
const std::vector<logSource>& logSources();

// The table's row of id; none for an id that is not in it.
const logSource* findLog(const std::string& id);

}  // namespace zevra::logsources
