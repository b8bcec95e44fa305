// Verb calls made for a signed-in request: the actor record and the
// standard forwarding of one verb's answer to the browser, and the words
// a refusal and the signed-in user are told in.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr Duration kLongCall = 10 * base::time::kMinute;

// Writes v with the members of each object in byte order of their keys, so the order they arrived
// in does not show. Arrays keep their order, which is part of their value. The recursion goes as
// deep as the value is nested.
void writeSorted(json::Encoder& e, const json::Value& v) {
  if (!v.is_object() && !v.is_array()) {
    e.DynamicValue(v);
    return;
  }
  if (v.is_array()) {
    e.BeginArray();
    bool first = true;
    for (const json::Value& x : v.get_array()) {
      if (!first) e.Comma();
      first = false;
      writeSorted(e, x);
    }
    e.EndArray();
    return;
  }
  const json::Object& o = v.get_object();
  // The keys and values are only pointed at, so v must stay unchanged until the loop below is
  // done.
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  for (const auto& kv : o) members.emplace_back(std::string_view(kv.key().data(), kv.key().size()), &kv.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  e.BeginObject();
  bool first = true;
  for (const auto& [k, val] : members) {
    if (!first) e.Comma();
    first = false;
    e.Key(k);
    writeSorted(e, *val);
  }
  e.EndObject();
}

}  // namespace

// The result object of a verb read and written again, members in key order
// at every depth; anything but an object fails.
Result<json::Raw> resultObject(const json::Raw& raw) {
  // An empty result is read as null, which parses but then fails the object check, so the caller
  // gets an error and not an empty object.
  Result<json::Value> v = json::Parse(raw.empty() ? std::string_view("null") : raw.view());
  if (!v.ok()) return v.error();
  if (!v->is_object()) {
    return base::format::Errorf("json: cannot unmarshal %s into the verb's result object",
                                v->is_null() ? "null" : "a value other than an object");
  }
  json::Encoder e;
  writeSorted(e, *v);
  return json::Raw(std::move(e.out()));
}

broker::proto::Actor Server::actorOf(const http::Request& r) const {
  broker::proto::Actor a;
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  std::shared_ptr<const store::Session> s = httpx::Session(r.ctx());
  if (u != nullptr) {
    a.User = u->Username;
    a.UserID = u->ID;
  }
  // At most the first 16 characters of TokenFP go to the broker; a shorter one is passed whole.
  if (s != nullptr) a.SessionID = s->TokenFP.substr(0, 16);
  a.RemoteAddr = clientIP(r);
  a.RequestID = httpx::RequestID(r.ctx());
  return a;
}

// Gives a bad-arguments refusal as the broker's bare message, and any other error as its full
// text.
std::string brokerProblem(const Error& err) {
  const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(err);
  if (pe != nullptr && pe->Code == "EBADARGS") return pe->Message;
  return err.message();
}

std::string whoName(const store::User* u) {
  if (u == nullptr) return "Somebody";
  std::string display(base::format::TrimSpace(u->DisplayName));
  return display.empty() ? u->Username : display;
}

broker::proto::Actor systemActor() {
  broker::proto::Actor a;
  a.User = "zevra";
  a.RemoteAddr = "local";
  return a;
}

// One session and no pairings give "ended 1 session and 0 phone pairings".
std::string endedText(const store::Ended& ended) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "ended " + count(ended.sessions, "session", "sessions") + " and " +
         count(ended.phones, "phone pairing", "phone pairings");
}

// Bad arguments are answered as the caller's own mistake, with 400 and bad_request in place of
// code; any other failure is a 502 under code.
void failCall(http::ResponseWriter& w, const Error& err, std::string_view code) {
  const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(err);
  if (pe != nullptr && pe->Code == broker::proto::kEBADARGS) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", pe->Message);
    return;
  }
  httpx::Fail(w, http::kStatusBadGateway, code, err.message());
}

namespace {

struct failedProblem {
  std::string code;
  std::string message;
  void JsonFields(json::Fields& f) {
    f("code", code);
    f("message", message);
  }
};

// A failure that came with the change's own result: the change was made
// and not recorded, and what it gave (a token to confirm it, say) is the
// page's still.
struct failedWithResult {
  failedProblem error;
  json::Raw result;
  void JsonFields(json::Fields& f) {
    f("error", error);
    f("result", result);
  }
};

}  // namespace

// Sends exactly one answer for a finished call. With an error, a result that is an object goes out
// beside it; without such a result, failCall picks the status. A call that succeeded but gave no
// object is a 502 too, so a 200 here carries an object.
void answerCall(http::ResponseWriter& w, const Error& err, const json::Raw& result) {
  if (!err.ok()) {
    if (Result<json::Raw> made = resultObject(result); !result.empty() && made.ok()) {
      // This comes before failCall, so even a bad-arguments error is a 502 here when a result came
      // with it.
      httpx::JSON(w, http::kStatusBadGateway, failedWithResult{{"broker", err.message()}, std::move(*made)});
      return;
    }
    failCall(w, err);
    return;
  }
  Result<json::Raw> obj = resultObject(result);
  if (!obj.ok()) {
    httpx::Fail(w, http::kStatusBadGateway, "broker", obj.error().message());
    return;
  }
  httpx::JSON(w, http::kStatusOK, *obj);
}

// The actor is read from the request's context, so the principal must be in r by now; without one
// the user and session fields stay at their defaults.
void Server::forwardVerb(http::ResponseWriter& w, http::Request& r, std::string_view verb, const json::Raw& args) {
  json::Raw result;
  Error err = cfg_.Broker->CallRaw(r.ctx(), verb, args, &result, actorOf(r));
  answerCall(w, err, result);
}

void Server::forwardLong(http::ResponseWriter& w, http::Request& r, std::string_view verb, const json::Raw& args) {
  json::Raw result;
  // Only the call's context gets the longer limit; r keeps its own, and the actor is still read
  // from it.
  Error err = cfg_.Broker->CallRaw(broker::WithTimeout(r.ctx(), kLongCall), verb, args, &result, actorOf(r));
  answerCall(w, err, result);
}

http::Handler Server::forwardBody(std::string verb) {
  return [this, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) {
    json::Raw body;
    if (!httpx::DecodeJSON(w, r, body)) return;
    Result<std::string> compact = json::Compact(body.view());
    // A body that cannot be compacted is forwarded as received, which leaves judging it to the
    // broker.
    forwardVerb(w, r, verb, compact.ok() ? json::Raw(std::move(*compact)) : body);
  };
}

// The verb gets an empty object whatever the request carried, since the body is not read here.
http::Handler Server::forwardEmpty(std::string verb) {
  return [this, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) {
    forwardVerb(w, r, verb, json::Raw("{}"));
  };
}

http::Handler Server::forwardLongEmpty(std::string verb) {
  return [this, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) {
    forwardLong(w, r, verb, json::Raw("{}"));
  };
}

}  // namespace zevra::api
