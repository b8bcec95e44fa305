// The logs page: the logs the broker declares and the end of one of them.
// Which logs need "core.log.sensitive" besides "core.log.read" comes from
// the one table the broker reads them by, so a sensitive log is refused
// here before anything is asked of the broker.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/json/value.h"
#include "internal/logsources/logsources.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr const char* kSensitive = "core.log.sensitive";

struct readArgs {
  std::string id;
  std::optional<int64_t> lines;
  std::string match;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("lines", lines, json::kOmitEmpty);
    f("match", match, json::kOmitEmpty);
  }
};

// A decimal integer with an optional sign, as the whole text; none for
// anything else, a number too large for 64 bits included.
std::optional<int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool maySeeSensitive(const http::Request& r) { return httpx::Grants(r.ctx()).Can(kSensitive); }

void handleListLogs(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw raw;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.logs.list", json::Raw(), &raw, s.logActor(r));
  if (!err.ok()) {
    httpx::Fail(w, http::kStatusBadGateway, "unavailable", err.message());
    return;
  }
  Result<json::Value> v = json::Parse(raw.empty() ? std::string_view("null") : raw.view());
  if (!v.ok() || !v->is_object()) {
    answerCall(w, err, raw);
    return;
  }
  const bool sensitive_ok = maySeeSensitive(r);
  if (auto logs = v->get_object().find("logs"); logs != v->get_object().end() && logs->value().is_array()) {
    for (json::Value& log : logs->value().get_array()) {
      if (!log.is_object()) continue;
      json::Object& o = log.get_object();
      auto flag = o.find("sensitive");
      bool sensitive = flag != o.end() && flag->value().is_bool() && flag->value().get_bool();
      o["readable"] = !sensitive || sensitive_ok;
    }
  }
  Result<std::string> text = json::Marshal(*v);
  answerCall(w, text.error(), json::Raw(text.ok() ? std::move(*text) : std::string()));
}

void handleReadLog(Server& s, http::ResponseWriter& w, http::Request& r) {
  readArgs args;
  args.id = r.PathValue("id");
  // An id that is not in the table goes on to the broker, which refuses it
  // with the list of the ids it knows.
  const logsources::logSource* source = logsources::findLog(args.id);
  if (source != nullptr && source->Sensitive && !maySeeSensitive(r)) {
    httpx::Fail(w, http::kStatusForbidden, "forbidden",
                "That log names people and their failed sign-ins; it needs core.log.sensitive.");
    return;
  }
  args.lines = decimal(r.url.Query().Get("lines"));
  args.match = r.url.Query().Get("match");
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.logs.read", args, &result, s.logActor(r));
  if (!err.ok()) {
    httpx::Fail(w, http::kStatusBadGateway, "unavailable", err.message());
    return;
  }
  answerCall(w, err, result);
}

}  // namespace

broker::proto::Actor Server::logActor(const http::Request& r) const {
  broker::proto::Actor a = actorOf(r);
  std::shared_ptr<const store::Session> session = httpx::Session(r.ctx());
  a.SessionID = session != nullptr && session->TokenFP.size() >= 16 ? session->TokenFP.substr(0, 16) : "";
  return a;
}

void logRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/logs", s.authed("core.log.read", on(s, handleListLogs)));
  mux.Handle("GET /api/logs/{id}", s.authed("core.log.read", on(s, handleReadLog)));
}

}  // namespace zevra::api
