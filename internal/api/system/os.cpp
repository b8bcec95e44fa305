// The administrator's controls of the machine underneath: Debian's nightly
// updates and the restart after them, putting a machine that runs the live
// image onto a disk, and the machine's name. Each is one broker call; what
// this file adds is the audit of it, the answer when the call fails, and
// the restart that follows a rename.
#include <optional>
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// Long enough for the rename's answer to reach the browser before the
// restart replaces this program.

struct osSettingsRequest {
  // Unset when the body lacks "auto", so a missing choice is refused instead of read as off. The
  // member has another name because auto is a C++ keyword.
  std::optional<bool> autoOn;
  void JsonFields(json::Fields& f) { f("auto", autoOn); }
};

struct osSetArgs {
  bool autoOn = false;
  void JsonFields(json::Fields& f) { f("auto", autoOn); }
};

// Serves both as the decoded request and as the broker's arguments, so a change of its fields
// changes both sides.
struct machineInstallRequest {
  std::string disk;
  std::string confirm;
  void JsonFields(json::Fields& f) {
    f("disk", disk, json::kRequired);
    f("confirm", confirm, json::kRequired);
  }
};

struct hostnameRequest {
  std::string name;
  void JsonFields(json::Fields& f) { f("name", name, json::kRequired); }
};

// Stands in for the machine's state when the broker cannot give it; handleMachine sends it with
// status 200.
struct machineDown {
  bool live = false;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("live", live);
    f("problem", problem);
  }
};

// ok speaks of the rename alone and stays true when the restart fails; restarting and problem tell
// about the restart.
struct renamed {
  bool ok = true;
  std::string name;
  std::string was;
  bool restarting = true;
  std::string problem;  // why the restart did not start
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("name", name);
    f("was", was);
    f("restarting", restarting);
    f("problem", problem, json::kOmitEmpty);
  }
};

// The text under key in a broker's result, or empty text when the result is empty, does not parse,
// is no object, or holds something other than a string there.
std::string textOf(const json::Raw& raw, const char* key) {
  Result<json::Value> v = json::Parse(raw.empty() ? std::string_view("null") : raw.view());
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->get_object().find(key);
  return it != v->get_object().end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

void handleOSSettings(Server& s, http::ResponseWriter& w, http::Request& r) {
  osSettingsRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  // Refused before the broker is called, which is why osSetArgs can hold a plain bool.
  if (!req.autoOn.has_value()) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_args", "say auto: true or false");
    return;
  }
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.os.set", osSetArgs{*req.autoOn}, &result, s.actorOf(r));
  if (err.ok()) {
    s.osAudit(r, "core.os.set", "ok",
              *req.autoOn ? "Debian's updates install each night" : "Debian's updates no longer install by themselves");
  }
  answerCall(w, err, result);
}

void handleOSInstall(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.os.install", json::Raw("{}"), &result, s.actorOf(r));
  // An entry is made only when the install really started; a decline or a failed call is answered
  // without one.
  if (err.ok() && outcomeOf(result).ok) s.osAudit(r, "core.os.install", "ok", "installing Debian's updates now");
  answerCall(w, err, result);
}

// The restart after updates or after an install: a failed call is
// answered as a decline, so the page shows the reason where it shows a
// refusal. audit writes the entry of result and detail.
template <class Audit>
void restartMachine(Server& s, http::ResponseWriter& w, http::Request& r, const char* done, Audit audit) {
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.system.reboot", json::Raw("{}"), &result, s.actorOf(r));
  if (!err.ok()) {
    // The audit keeps the error's own message, while the page gets the text brokerProblem makes of
    // it.
    audit("error", err.message());
    httpx::JSON(w, http::kStatusOK, problemReply{false, brokerProblem(err)});
    return;
  }
  verbOutcome out = outcomeOf(result);
  if (out.ok) {
    audit("ok", done);
  } else {
    // A decline is audited as "error", not "denied": the administrator was allowed to ask, and the
    // machine did not restart.
    audit("error", out.problem);
  }
  answerCall(w, err, result);
}

void handleOSRestart(Server& s, http::ResponseWriter& w, http::Request& r) {
  // Capturing by reference is fine because restartMachine calls the lambda before it returns and
  // does not keep it.
  restartMachine(s, w, r, "restarted to finish Debian's updates", [&](const char* result, const std::string& detail) {
    s.osAudit(r, "core.system.reboot", result, detail);
  });
}

void handleMachineRestart(Server& s, http::ResponseWriter& w, http::Request& r) {
  restartMachine(s, w, r, "restarted after installing this machine onto a disk",
                 [&](const char* result, const std::string& detail) {
                   // The target is empty, as a restart concerns no particular disk.
                   s.machineAudit(r, "core.system.reboot", "", result, detail);
                 });
}

void handleMachine(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.machine.state", json::Raw("{}"), &result, s.actorOf(r));
  if (!err.ok()) {
    // A failed call still gives the page an object it can show: live false and the error's text.
    httpx::JSON(w, http::kStatusOK, machineDown{false, err.message()});
    return;
  }
  answerCall(w, err, result);
}

// Passes the disk and its confirmation to the broker, which decides. Failure, decline and start
// are each audited with the disk as target, and only a start also adds a moment.
void handleMachineInstall(Server& s, http::ResponseWriter& w, http::Request& r) {
  machineInstallRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.machine.install", req, &result, s.actorOf(r));
  if (!err.ok()) {
    // One text for both, so the audit and the page name the same reason.
    const std::string detail = brokerProblem(err);
    s.machineAudit(r, "core.machine.install", req.disk, "error", detail);
    httpx::JSON(w, http::kStatusOK, problemReply{false, detail});
    return;
  }
  verbOutcome out = outcomeOf(result);
  if (out.ok) {
    // The disk is a bare device name: "sda" is shown as /dev/sda.
    s.machineAudit(r, "core.machine.install", req.disk, "ok", "installing this machine onto /dev/" + req.disk);
    store::Moment m;
    m.Source = "core";
    m.Kind = "change";
    m.Level = "warn";
    m.Text = "This machine is being installed onto /dev/" + req.disk;
    m.Detail = "by " + whoName(httpx::User(r.ctx()).get());
    s.addMoment(r.ctx(), std::move(m));
  } else {
    s.machineAudit(r, "core.machine.install", req.disk, "error", out.problem);
  }
  answerCall(w, err, result);
}

// Trims the ends and lowers A to Z only, so " Box-1 " becomes "box-1". Bytes outside ASCII pass
// through unchanged and are left for the broker to judge.
std::string lowerTrimmed(std::string_view text) {
  std::string out(base::format::TrimSpace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Renames the machine, audits it, then restarts the programs so that they take up the name. The
// rename is not undone when the restart fails; the answer then says that only the second half is
// missing.
void handleHostname(Server& s, http::ResponseWriter& w, http::Request& r) {
  hostnameRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string name = lowerTrimmed(req.name);
  json::Raw result;
  // The tidied name is the one sent, audited and answered, not the text as typed.
  Error err = s.cfg().Broker->Call(r.ctx(), "core.hostname.set", hostnameRequest{name}, &result, s.actorOf(r));
  if (!err.ok()) {
    httpx::JSON(w, http::kStatusOK, problemReply{false, brokerProblem(err)});
    return;
  }
  verbOutcome out = outcomeOf(result);
  store::AuditEntry e = s.entryOf(r, "core.hostname.set", out.ok ? "ok" : "error");
  e.RequestID.clear();
  e.Target = name;
  if (!out.ok) {
    e.Detail = out.problem;
    s.audit(r.ctx(), std::move(e));
    answerCall(w, err, result);
    return;
  }
  // The former name comes from the broker's result and is empty if the result has none.
  const std::string was = textOf(result, "was");
  e.Detail = "was " + was;
  // The entry must be written before the restart is asked for, because that restart ends this
  // program.
  s.audit(r.ctx(), std::move(e));
  // The programs read the machine's name at their start; a restart makes
  // them all go by the new one. The answer waits until the restart has
  // started, which ends this program a moment later.
  json::Raw restarted;
  // Uses a background context and not the request's: the name has changed by now, so a browser
  // that goes away must not cancel the restart.
  Error rerr = s.cfg().Broker->CallRaw(base::context::Background(), "core.upgrade.restart", json::Raw("{}"), &restarted,
                                       s.actorOf(r));
  // Gathers the reason from either a failed call or a decline; empty means the restart is taken as
  // started.
  std::string why = rerr.ok() ? std::string() : brokerProblem(rerr);
  if (rerr.ok()) {
    if (verbOutcome restart = outcomeOf(restarted); !restart.ok) why = restart.problem;
  }
  if (!why.empty()) {
    s.cfg().Logger.Printf("hostname: renamed %s to %s; the zevra could not be restarted: %s", was, name, why);
    // Still status 200 with ok true, now with restarting false and the reason, so the page does
    // not wait for a restart that will not come.
    httpx::JSON(w, http::kStatusOK,
                renamed{true, name, was, false, "Renamed, but the zevra could not be restarted: " + why});
    return;
  }
  httpx::JSON(w, http::kStatusOK, renamed{true, name, was, true, ""});
}

// The common base of osAudit and machineAudit: an entry for the request's user with the request id
// cleared, as handleHostname does for its own entry.
store::AuditEntry systemEntry(const Server& s, const http::Request& r, const std::string& action,
                              const std::string& result, const std::string& detail) {
  store::AuditEntry e = s.entryOf(r, action, result);
  e.RequestID.clear();
  e.Detail = detail;
  return e;
}

}  // namespace

void Server::osAudit(const http::Request& r, const std::string& action, const std::string& result,
                     const std::string& detail) {
  audit(r.ctx(), systemEntry(*this, r, action, result, detail));
}

// Differs from osAudit only in setting the target, which osAudit leaves as entryOf made it.
void Server::machineAudit(const http::Request& r, const std::string& action, const std::string& target,
                          const std::string& result, const std::string& detail) {
  store::AuditEntry e = systemEntry(*this, r, action, result, detail);
  e.Target = target;
  audit(r.ctx(), std::move(e));
}

void osRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  // The machine routes ask for this permission, even the one that only reads the state; the others
  // ask for zevra.admin. It has the same text as the broker verb but is used here as a permission.
  const std::string machine = "core.machine.install";
  mux.Handle("POST /api/os/settings", s.authed(admin, on(s, handleOSSettings)));
  mux.Handle("POST /api/os/install", s.authed(admin, on(s, handleOSInstall)));
  mux.Handle("POST /api/os/restart", s.authed(admin, on(s, handleOSRestart)));
  mux.Handle("GET /api/machine", s.authed(machine, on(s, handleMachine)));
  mux.Handle("POST /api/machine/install", s.authed(machine, on(s, handleMachineInstall)));
  mux.Handle("POST /api/machine/restart", s.authed(machine, on(s, handleMachineRestart)));
  mux.Handle("POST /api/hostname", s.authed(admin, on(s, handleHostname)));
}

}  // namespace zevra::api
