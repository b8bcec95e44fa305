// The frame every module program stands on: the command line, the
// listening socket (the master's or its own), the confinement, the broker
// client, plain HTTP on the socket and the stop on SIGINT or SIGTERM, plus
// the request helpers the routes share.
//
// A module differs from the next only in its Params, so a program's main
// is its values and its routes. Nothing here checks who connected to the
// socket: the socket's owner and mode, which the master sets, limit the
// callers, and zevra-api's identity headers say for whom a request is made.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/message.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/httpx/router.h"

namespace zevra::moduleframe {

namespace http = base::http;
namespace json = base::json;
using base::errors::Error;
using base::time::Duration;

// The release every module reports on GET /health.
inline constexpr const char* kVersion = "1.179.0";

// The graceful stop's limit: requests still running then are cut.
inline constexpr Duration kGrace = 5 * base::time::kSecond;
// Bounds reading a request's header and body, and the wait for the next
// request on a kept-alive connection.
inline constexpr Duration kReadTimeout = 15 * base::time::kSecond;

enum class BrokerUse {
  kRequired,  // start-up ends without -broker
  kOptional,  // without -broker the module runs with no client
  kNone,      // -broker is accepted and ignored
};

// How forward reads the verb's arguments from the request.
enum class BodyRule {
  kOptional,  // a GET, or a body declared empty, sends {}
  kAlways,    // the body is read whatever the method; empty is refused
};

// One module option beyond -socket and -broker: a text with its default,
// or a flag that takes no value (its value in Env is "true" when given,
// else empty).
struct Option {
  std::string name;
  std::string def;
  std::string usage;
  bool flag = false;
};

// A path the module needs after confinement, with its rights letters
// ("r", "w", "x", "c").
struct Unveiled {
  std::string path;
  std::string rights;
};

struct Forwarding {
  BodyRule body = BodyRule::kAlways;
  // When not 0: the first JSON value must end within this many bytes.
  size_t limit = 0;
  // Applied to the verb's result before it is answered, when set.
  std::function<json::Raw(const json::Raw&)> filter;
  // The answer when the broker cannot be reached, when set; other failures
  // are answered as usual.
  std::function<void(http::ResponseWriter&, const Error&)> unreachable;
  // Failures answered as {"ok": false, "problem": text} instead of
  // {"error": text}.
  bool ok_problem = false;
};

// What the routes are built from.
struct Env {
  std::string socket;
  std::string broker_socket;
  // The module options' values by name.
  std::map<std::string, std::string> options;
  base::log::Logger logger;
  // nullptr when the module runs without a broker client.
  broker::Client* broker = nullptr;
  Forwarding forwarding;
  // Ends at the first SIGINT or SIGTERM, before the server stops, and on
  // every other way out of Run: the module's own tasks and event streams
  // end with it.
  base::context::Context stop;
  // Starts a background task of the module; the program waits for it
  // before it exits, so the task must end with stop.
  std::function<void(std::function<void()>)> Go;

  // The value of a module option; "" for a name not defined.
  std::string Opt(std::string_view name) const;
};

struct Params {
  // The program's file name, the first word of the fatal line.
  std::string program;
  // "dns: ": after the date and time of every log line.
  std::string prefix;
  std::vector<Option> options;
  BrokerUse broker = BrokerUse::kOptional;
  // The help text of -broker.
  std::string broker_usage = "broker socket";
  // Logged when -broker is empty and the broker is optional.
  std::string no_broker;
  // The start-up error when -broker is empty and the broker is required.
  std::string broker_missing = "-broker is required";
  Duration broker_timeout = 30 * base::time::kSecond;
  Duration write_timeout = 15 * base::time::kSecond;
  // Whether a failure to remove an old socket file (other than its not
  // existing) ends start-up; when false it is ignored.
  bool stale_fatal = true;
  // Runs after the listener is made and before confinement, while the
  // process has one thread: no thread may be started here.
  std::function<void(const Env&)> prepare;
  // The confinement paths, in the order they are registered.
  std::function<std::vector<Unveiled>(const Env&)> paths;
  // The capabilities kept after confinement, by number.
  std::vector<int> caps;
  Forwarding forwarding;
  // Adds the module's routes; GET /health is the frame's. Runs after
  // confinement, so it may start the module's tasks (ending with
  // Env.stop); what it keeps alive through the handlers is destroyed
  // after stop has ended.
  std::function<void(httpx::Router&, const Env&)> routes;
};

// The whole life of a module program from its arguments (without the
// program name): returns once a signal-initiated stop has drained, or with
// the failure that ended start-up or serving. An unknown option, a bad one
// or -h ends the process itself with status 2 or 0 after the usage.
Error Run(const Params& p, const std::vector<std::string>& args);

// main's body: blocks the shutdown signals before any thread exists, runs,
// writes "<program>: <error>" on standard error when Run failed, and ends
// the process with status 1 then, else 0.
[[noreturn]] void Main(const Params& p, int argc, char** argv);

// ---- Request helpers ----

// Writes value as JSON with status: Content-Type, the status, the value
// (<, > and & escaped, map keys ascending) and one line feed. Encoding and
// write failures are ignored: the caller has nothing left to tell anyone.
void writeJSONText(http::ResponseWriter& w, int status, const std::string& text);
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  base::errors::Result<std::string> text = json::Marshal(value);
  writeJSONText(w, status, text.ok() ? *text : std::string("null"));
}

// Whether a pattern of X-Zevra-Grants grants permission.
bool allowed(const http::Request& r, std::string_view permission);
// The actor for the broker from the identity headers.
broker::proto::Actor actorOf(const http::Request& r);
// The decimal integer at the start of text (blanks skipped, a sign
// allowed); 0 when none can be read.
int64_t leadingInt(std::string_view text);

// The error envelope {"error": {"code", "message", "hint"}}, hint left out
// when empty.
void fail(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
          std::string_view hint = "");
// 403 "forbidden" naming permission.
void deny(http::ResponseWriter& w, std::string_view permission);
// 503 "no_broker".
void noBroker(http::ResponseWriter& w);
// 400 "bad_request" with message.
void badRequest(http::ResponseWriter& w, std::string_view message = "Expected a JSON object.");

// The first JSON value of the body by rule; std::nullopt when none can be
// read, and the caller answers 400.
std::optional<json::Raw> argsOf(http::Request& r, const Forwarding& how);

// Passes the request on to verb and writes the answer.
void forward(http::ResponseWriter& w, http::Request& r, broker::Client* client, const base::log::Logger& logger,
             std::string_view verb, const Forwarding& how);

// forward with the module's own client, logger and rule.
void forward(http::ResponseWriter& w, http::Request& r, const Env& env, std::string_view verb);

// A handler that calls fn with the module's Env.
using EnvHandler = void (*)(const Env&, http::ResponseWriter&, http::Request&);
http::Handler withEnv(const Env& env, EnvHandler fn);

// The paths of a module that reads nothing of the machine: its socket's
// directory "rwc", "/run/zevra" "rwc" and "/proc/self" "r".
std::vector<Unveiled> socketPaths(const Env& env);

// A handler that checks permission first, then calls h.
http::Handler guarded(std::string permission, http::Handler h);

// GET /health.
void health(http::ResponseWriter& w, http::Request& r);

// ---- Answers several modules share ----

// 200 (or status) {"error": text}: a failure the page shows as it stands.
void answerError(http::ResponseWriter& w, std::string_view text, int status = 200);
// A failed call's answer: {"error": ...}, with the members of result
// beside it when the broker answered the failure with one (a change made
// whose audit line could not be kept: its token, say, is the caller's).
void answerFailed(http::ResponseWriter& w, std::string_view text, const json::Raw& result);
// 200 {"unavailable": text}.
void answerUnavailable(http::ResponseWriter& w, std::string_view text);
// The member key of a JSON object text; null when absent or not an object.
json::Value member(const json::Raw& raw, std::string_view key);
// The member key of a JSON object text as its own bytes; "null" when
// absent, or when the text is no object.
json::Raw memberRaw(const json::Raw& raw, std::string_view key);
// The object text with member key set to value (replacing one of that
// name); anything but an object counts as an empty one. The other members
// keep their own bytes, in ascending key order.
json::Raw withMember(const json::Raw& raw, std::string_view key, const json::Raw& value);
// A forwarding route with a rule of its own.
http::Handler forwarder(const Env& env, std::string verb, Forwarding how);
// A handler that forwards to verb with the module's rule.
http::Handler forwarder(const Env& env, std::string verb);
// GET /pending: the verb's result unchanged, or {"pending": null} without
// a broker or when the call fails.
void pending(http::ResponseWriter& w, http::Request& r, const Env& env, std::string_view verb);
http::Handler pendingRoute(const Env& env, std::string verb);
// The body of a POST /apply: a rendered configuration with its model.
struct ApplyBody {
  std::string body;
  json::Raw model;  // empty when the request had none
  std::string note;
  void JsonFields(json::Fields& f) {
    f("body", body);
    f("model", model);
    f("note", note);
  }
};
// The first JSON value of the body as an ApplyBody; std::nullopt when it
// is none or "body" is empty.
std::optional<ApplyBody> readApply(http::Request& r);

// POST /apply of the dnsmasq configuration ({"body", "model", "note"}):
// "dns.conf.check", then "dns.conf.commit" only when the check says ok.
void checkThenCommit(http::ResponseWriter& w, http::Request& r, const Env& env);
http::Handler checkThenCommitRoute(const Env& env);

}  // namespace zevra::moduleframe
