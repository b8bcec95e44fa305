// Small internal helpers of base/http that need no Asio or Beast header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/http/conn.h"

namespace zevra::base::http::detail {

// s with & < > " ' written as HTML entities, as Go's html.EscapeString does.
std::string HTMLEscape(std::string_view s);

// "3\r\nabc\r\n" for data, the chunked framing.
std::string Chunk(std::string_view data);

// Runs fn once if c's peer goes away before sending more (see
// ConnImpl::Watch), for code that does not include Asio.
void WatchConn(const Conn& c, std::function<void()> fn);
void UnwatchConn(const Conn& c);
// Whether bytes wait to be read, and whether Close has not been called.
bool HasBuffered(const Conn& c);
bool IsOpen(const Conn& c);

}  // namespace zevra::base::http::detail
