// Release upgrades: the page's view of the running, staged and offered
// releases, the upload of a release archive into the spool and its stage,
// installing the staged release and throwing it away. Restarting,
// confirming and going back are plain forwards (handlers.cpp).
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "internal/api/releases.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr int64_t kReleaseLimit = int64_t{256} << 20;
constexpr Duration kUploadFor = 10 * base::time::kMinute;

std::string stagedVersion(const json::Value& state) {
  if (!state.is_object()) return "";
  const json::Object& o = state.get_object();
  auto staged = o.find("staged");
  if (staged == o.end() || !staged->value().is_object()) return "";
  auto v = staged->value().get_object().find("version");
  if (v == staged->value().get_object().end() || !v->value().is_string()) return "";
  return std::string(v->value().get_string());
}

void handleUpgradeState(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw raw;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.upgrade.state", json::Raw("{}"), &raw, s.actorOf(r));
  if (!err.ok()) {
    failCall(w, err);
    return;
  }
  Result<json::Value> state = json::Parse(raw.empty() ? std::string_view("null") : raw.view());
  if (!state.ok() || !state->is_object()) {
    answerCall(w, err, raw);  // answers the verb's result that is no object as a failure
    return;
  }
  const std::string staged = stagedVersion(*state);
  json::Object& o = state->get_object();
  json::Object zevras = fromZevras(s, r.ctx(), staged);
  if (!zevras.empty()) o["zevras"] = std::move(zevras);
  o["site"] = siteView(s, staged);
  Result<std::string> text = json::Marshal(*state);
  answerCall(w, text.error(), json::Raw(text.ok() ? std::move(*text) : std::string()));
}

void failUpload(http::ResponseWriter& w) {
  httpx::FailHint(w, http::kStatusBadRequest, "upload_failed", "The upload did not finish.",
                  "Usually a dropped connection or a tab closed part-way. Try again.");
}

void handleUpgradeUpload(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (Error err = w.SetReadDeadline(base::time::SystemClock().Steady() + kUploadFor); !err.ok()) {
    s.cfg().Logger.Printf("upload: could not extend the read deadline: %v", err);
  }
  // Held until the answer has gone: the fleet's fetches write the same
  // spool files and only try the lock. An automatic fetch from a peer
  // gives way to the upload; anything else holding it is said at once.
  std::unique_lock<std::mutex> lock(s.releaseMu(), std::try_to_lock);
  while (!lock.owns_lock()) {
    std::string why;
    if (!askReleaseToGiveWay(s, &why)) {
      httpx::FailHint(w, http::kStatusConflict, "release_busy", "Upload a release once this is done: " + why + ".",
                      "Try again in a few minutes.");
      return;
    }
    lock.lock();
  }
  holdingRelease holding(s, "a release is being uploaded");
  Result<std::unique_ptr<spooled>> opened = openSpooled(s);
  if (!opened.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "spool", opened.error().message());
    return;
  }
  spooled& sp = **opened;
  spoolCopy copied = sp.copyFrom(r.body, kReleaseLimit);
  if (!copied.readErr.ok()) {
    sp.abort();
    failUpload(w);
    return;
  }
  if (!copied.writeErr.ok()) {
    sp.abort();
    httpx::Fail(w, http::kStatusInternalServerError, "spool", copied.writeErr.message());
    return;
  }
  if (copied.bytes > kReleaseLimit) {
    sp.abort();
    httpx::FailHint(w, http::kStatusRequestEntityTooLarge, "too_large", "That file is larger than any zevra release.",
                    base::format::Format("The limit is %d MB.", 256));
    return;
  }
  if (Error err = sp.finish(); !err.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "spool", err.message());
    return;
  }
  Result<json::Value> staged = stageSpooled(s, r.ctx(), s.actorOf(r));
  if (!staged.ok()) {
    // "incoming.tar.gz" stays for the next look at it.
    sp.abort();
    failCall(w, staged.error());
    return;
  }
  sp.keep(*staged, "");
  // Once staged or declined, the upload replaces what was fetched before
  // it; a peer's version that failed keeps its record, and with it the
  // wait before that version is fetched again.
  const fetchedState before = readFetched(s);
  if (!before.version.empty() && before.problem.empty()) ::unlink(fetchedPath(s).c_str());
  Result<std::string> text = json::Marshal(*staged);
  answerCall(w, text.error(), json::Raw(text.ok() ? std::move(*text) : std::string()));
}

void handleUpgradeApply(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw args("{}");
  // A body without a declared length (a chunked one) is not read: apply
  // then takes the staged release as it is.
  if (r.content_length > 0) {
    json::Value body;
    if (!httpx::DecodeJSON(w, r, body)) return;
    if (!body.is_object() && !body.is_null()) {
      httpx::detail::failBody(w, "json: cannot unmarshal a value other than an object into the apply's arguments");
      return;
    }
    if (body.is_object()) {
      Result<std::string> text = json::Marshal(body);
      if (text.ok()) args = json::Raw(std::move(*text));
    }
  }
  s.forwardLong(w, r, "core.upgrade.apply", args);
}

void handleUpgradeDiscard(Server& s, http::ResponseWriter& w, http::Request& r) {
  fetchedState fetched = readFetched(s);
  if (!fetched.version.empty() && fetched.problem.empty()) {
    fetched.declined = true;
    writeFetched(s, fetched);
  }
  s.forwardLong(w, r, "core.upgrade.discard", json::Raw("{}"));
}

}  // namespace

void upgradeRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  mux.Handle("GET /api/upgrade", s.authed(admin, on(s, handleUpgradeState)));
  mux.Handle("POST /api/upgrade/upload", s.authed(admin, on(s, handleUpgradeUpload)));
  mux.Handle("POST /api/upgrade/apply", s.authed(admin, s.thenPending(on(s, handleUpgradeApply))));
  mux.Handle("POST /api/upgrade/discard", s.authed(admin, on(s, handleUpgradeDiscard)));
}

}  // namespace zevra::api
