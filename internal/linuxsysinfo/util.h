// Small readers the sampler, the inventory and the process reader share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::linuxsysinfo {

// The file's text, or the system's error.
base::errors::Result<std::string> readText(const std::string& path);
// The file's text trimmed of blanks; "" when it cannot be read.
std::string readTrim(const std::string& path);
std::string trim(std::string_view s);
// The lines of text; a line longer than 64 KiB ends the text there.
std::vector<std::string_view> linesOf(std::string_view text);
// Blank-separated fields.
std::vector<std::string_view> fields(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view p);
// Unsigned and signed decimals with the texts of Go's strconv errors.
base::errors::Result<uint64_t> parseUint(std::string_view s);
base::errors::Result<int64_t> parseInt(std::string_view s);
base::errors::Result<double> parseFloat(std::string_view s);
// The paths matching a shell pattern, sorted; none on any failure.
std::vector<std::string> globSorted(const std::string& pattern);
// The target of a link after resolving every link on the way; "" on failure.
std::string realPath(const std::string& path);
bool exists(const std::string& path);
// The entries of a directory in name order ("." and ".." left out);
// nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace zevra::linuxsysinfo
