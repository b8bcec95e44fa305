// The pieces of the event stream that the Home cards and the tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/json/json.h"

namespace zevra::api {

// The channel names of a "ch" text: split at commas, trimmed, without empty
// pieces and repeats, in the order first named.
std::vector<std::string> parseChannels(std::string_view raw);
// The id of the last event the browser saw: Last-Event-ID, else "since";
// 0 when absent or unreadable.
uint64_t lastEventID(const http::Request& r);

// One event block of encoded JSON data; id 0 writes no id line.
void writeEventEncoded(http::ResponseWriter& w, uint64_t id, std::string_view name, std::string_view data);

// One event block of payload as compact JSON; a payload that does not
// encode writes nothing. Write errors are left to the request's context,
// which a broken connection ends.
template <class T>
void writeEvent(http::ResponseWriter& w, uint64_t id, std::string_view name, const T& payload) {
  Result<std::string> data = base::json::Marshal(payload);
  if (!data.ok()) return;
  writeEventEncoded(w, id, name, *data);
}

}  // namespace zevra::api
