// What every route of the network module does the same way: check the
// caller's grant from the identity headers zevra-api sets, refuse in the
// one error envelope, write JSON, and name the caller to the broker.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/http/message.h"
#include "internal/base/json/json.h"
#include "internal/broker/proto/proto.h"

namespace zevra::netmod {

inline constexpr std::string_view kReadPermission = "net.access";
inline constexpr std::string_view kWritePermission = "net.write";

// True when a pattern of X-Zevra-Grants (split at runs of white space)
// matches permission. No header allows nothing.
bool allowed(const base::http::Request& r, std::string_view permission);

// The module's own refusals, in the error envelope.
void deny(base::http::ResponseWriter& w, std::string_view permission);  // 403 forbidden
void denyNoBroker(base::http::ResponseWriter& w);                       // 503 no_broker
void denyBadRequest(base::http::ResponseWriter& w);                     // 400 bad_request
void denyBadInterface(base::http::ResponseWriter& w);                   // 400 bad_interface

// Writes JSON text that is already made (a broker result passed on
// unchanged, "null" for none) as the answer.
void writeRawJSON(base::http::ResponseWriter& w, int status, std::string_view json);

// Writes v as JSON and a newline with the JSON content type; strings are
// escaped as Go does (<, > and & included, invalid UTF-8 replaced). A
// failed write is ignored: the client has gone.
template <class T>
void writeJSON(base::http::ResponseWriter& w, int status, const T& v) {
  base::errors::Result<std::string> text = base::json::Marshal(v);
  if (!text.ok()) {
    writeRawJSON(w, 500, R"({"error":{"code":"internal","message":"The answer could not be written."}})");
    return;
  }
  writeRawJSON(w, status, *text);
}

// The one-member answers: {"unavailable": why} and {"error": text}.
void writeUnavailable(base::http::ResponseWriter& w, std::string_view why);
void writeError(base::http::ResponseWriter& w, std::string_view text);

// The broker actor of the caller named by the identity headers.
broker::proto::Actor actorOf(const base::http::Request& r);

}  // namespace zevra::netmod
