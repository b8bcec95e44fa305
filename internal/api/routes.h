// The areas of zevra-api's route table. Each area file registers its own
// routes on the router, one line a route with its guard, in the function
// declared here; mountRoutes, which Handler calls, mounts every area.
#pragma once

#include "internal/api/server.h"
#include "internal/httpx/router.h"

namespace zevra::api {

// The handlers of an area are plain functions of the server and the request.
using AreaHandler = void (*)(Server&, http::ResponseWriter&, http::Request&);
// h as a route's handler on s.
http::Handler on(Server& s, AreaHandler h);

// A verb call's answer to the browser: its result object 200 as it came
// (members in key order), a failed call as failCall answers it.
void answerCall(http::ResponseWriter& w, const Error& err, const base::json::Raw& result);
// A verb call that failed: the verb's refusal of its arguments, which were
// the user's, is 400 "bad_request" with the verb's sentence; any other
// failure is 502 with the code given.
void failCall(http::ResponseWriter& w, const Error& err, std::string_view code = "broker");

// The sentence of a failed verb call: an EBADARGS message alone, else the
// failure's text.
std::string brokerProblem(const Error& err);
// The signed-in user's shown name; "Somebody" without one.
std::string whoName(const store::User* u);

// "ended 2 sessions and 1 phone pairing".
std::string endedText(const store::Ended& ended);
// Whether the account holds the administrator role.
bool isAdmin(const store::User& u);
// The actor of background broker calls: user "zevra", from "local".
broker::proto::Actor systemActor();

// A verb's result object written again compactly, members in key order at
// every depth; anything but an object fails.
Result<base::json::Raw> resultObject(const base::json::Raw& raw);

// What a verb's result says, for the audit of a change: "ok", "changed"
// and "cut" true, and the "problem" text; other kinds count as absent.
struct verbOutcome {
  bool ok = false;
  bool changed = false;
  bool cut = false;
  std::string problem;
};
verbOutcome outcomeOf(const base::json::Raw& result);
// The audit entry of a change after its verb call: result "error" with the
// failure's text, or declined with the problem of an answer whose "ok" is
// not true; the outcome of a call that went through.
verbOutcome noteOutcome(store::AuditEntry& e, const Error& err, const base::json::Raw& result, const char* declined);

// Whether changes through the module wait for confirmation (pending.cpp).
bool isPendingSubject(const std::string& id);

// The health probe's answer, {"status": "ok" or "degraded", "uptime": U},
// with the line feed every JSON answer ends with (status_handlers.cpp):
// written in place, since every probe makes one.
class healthText {
 public:
  healthText(bool ok, int64_t uptime);
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[64];
  size_t size_ = 0;
};

// Every area's routes, the whole table.
void mountRoutes(httpx::Router& mux, Server& s);

void statusRoutes(httpx::Router& mux, Server& s);     // status_handlers.cpp
void sessionRoutes(httpx::Router& mux, Server& s);    // accounts/session_handlers.cpp
void systemRoutes(httpx::Router& mux, Server& s);     // system/handlers.cpp
void householdRoutes(httpx::Router& mux, Server& s);  // household/household.cpp
void moduleRoutes(httpx::Router& mux, Server& s);     // system/module_handlers.cpp
void staticRoutes(httpx::Router& mux, Server& s);     // static.cpp
void eventsRoutes(httpx::Router& mux, Server& s);     // events.cpp
void fleetRoutes(httpx::Router& mux, Server& s);      // fleet/pair.cpp
void relayRoutes(httpx::Router& mux, Server& s);      // fleet/relay.cpp
void homeRoutes(httpx::Router& mux, Server& s);       // home.cpp
void switchRoutes(httpx::Router& mux, Server& s);     // system/module_switch.cpp
void jobRoutes(httpx::Router& mux, Server& s);        // system/module_jobs.cpp
void pendingRoutes(httpx::Router& mux, Server& s);    // pending.cpp
void accountRoutes(httpx::Router& mux, Server& s);    // accounts/users.cpp
void upgradeRoutes(httpx::Router& mux, Server& s);    // system/upgrade.cpp
void backupRoutes(httpx::Router& mux, Server& s);     // system/backup.cpp
void osRoutes(httpx::Router& mux, Server& s);         // system/os.cpp
void logRoutes(httpx::Router& mux, Server& s);        // system/logs.cpp
void hereRoutes(httpx::Router& mux, Server& s);       // here.cpp

}  // namespace zevra::api
