// Published DNS blocklists: the names a list blocks, read from a hosts file
// or a list of one name a line; the resolver file of one list; and the
// conditional download of a list. No state is kept here: the store keeps
// the facts about each list, the list files hold its names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/download/download.h"

namespace zevra::blocklist {

using base::context::Context;
using base::errors::Error;

// What one download gave.
struct Result {
  // Lower case, without a final dot, each once, in ascending byte order.
  std::vector<std::string> Domains;
  // The server answered 304: the list is as it was at the last download.
  bool Unchanged = false;
  // Lines longer than a line may be, skipped without their names.
  int64_t SkippedLines = 0;
  // The validators to send next time; empty when the server gave none.
  std::string ETag;
  std::string Modified;
};

// "the list is larger than this zevra will download": more than 32 MiB.
extern const Error ErrTooLarge;

// The names of a list. A line longer than 64 KiB (its line end counted)
// gives no name, and the lines after it are read as any other; the number
// of such lines goes to skipped, when given.
std::vector<std::string> Parse(std::string_view text, int64_t* skipped = nullptr);

// The resolver file of the list name with its names, in the order given.
// The name stands in a comment line without its control characters, so
// that no name ever adds a line of its own.
std::string Render(std::string_view name, const std::vector<std::string>& domains);

// Whether text holds a control character (below 0x20, or 0x7f).
bool HasControl(std::string_view text);

// Downloads the list at url within 120 s, sending the validators of the
// last good download (each empty for none), each hop only where reach
// lets it go (none: wherever the address leads). The errors are the
// client's own, "HTTP %d" for a status other than 200 and 304,
// ErrTooLarge, "the download contained no domains", and ErrTooSlow.
base::errors::Result<Result> Fetch(const Context& ctx, base::http::Client& client, const std::string& url,
                                   const std::string& etag, const std::string& modified,
                                   const std::optional<download::Reach>& reach = std::nullopt);

// "the list's server did not answer within 120 seconds".
extern const Error ErrTooSlow;

// Whether name passes the rule a blocked name follows: two or more labels of
// 1 to 63 characters from a-z, 0-9, "_" and "-", none beginning or ending
// with "-". name is lower case already.
bool ValidName(std::string_view name);

}  // namespace zevra::blocklist
