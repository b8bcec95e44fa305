// The state files of the pause and block stores: one JSON array, read by
// every operation and replaced whole.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/durable/durable.h"

namespace zevra::broker::ifaces {

// The records of one state file as last decoded, kept with the text they
// were decoded from. The file is read on every use; a text equal to the
// kept one hands out the kept records without decoding them again. Any
// write, the store's own or another program's, changes the text (a copy
// written with the same length and time included), so the kept records
// never outlive what the file says. Not safe for concurrent use: the
// store's lock covers it.
template <class T>
class KeptRecords {
 public:
  using List = std::shared_ptr<const std::vector<T>>;

  // The records in path, as tidy makes them from the decoded ones (tidy
  // runs once for each new text); none when the file is missing. A file
  // that cannot be read or decoded is an error, so that no change writes over
  // records it could not see.
  template <class Tidy>
  base::errors::Result<List> Read(const std::string& path, const Tidy& tidy) {
    base::errors::Result<std::string> text = base::fs::ReadFile(path);
    if (!text.ok() && base::fs::IsNotExist(text.error())) return std::make_shared<const std::vector<T>>();
    if (!text.ok()) return text.error();
    if (records_ != nullptr && *text == text_) return records_;
    records_.reset();
    std::vector<T> all;
    ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(*text, all));
    records_ = std::make_shared<const std::vector<T>>(tidy(std::move(all)));
    text_ = std::move(*text);
    return records_;
  }

 private:
  std::string text_;
  List records_;  // decoded from text_; none before the first good read
};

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
