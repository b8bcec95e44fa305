// Each signed-in user's own settings of the browser application, one JSON
// document per scope (the core pages, or one module), kept as sent.
#include <optional>
#include <string>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// One byte more than the store keeps, so that its own refusal speaks for
// a body just over the limit.
constexpr size_t kPrefsReadLimit = 16385;

// The body is raw JSON, so a stored 7 is sent as the number 7 and not as a quoted string.
struct prefsReply {
  std::string scope;
  json::Raw body;
  void JsonFields(json::Fields& f) {
    f("scope", scope);
    f("body", body);
  }
};

// Checks the shape of the scope first and looks the module up second, so a malformed name gets 400
// and a well-formed unknown one 404. An empty result means the refusal has already been written:
// callers must return without answering again.
std::optional<std::string> prefScope(Server& s, http::ResponseWriter& w, const http::Request& r) {
  std::string scope = r.PathValue("scope");
  if (!store::ValidPrefScope(scope)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_scope", "Settings are scoped to the core or to one module.");
    return std::nullopt;
  }
  // With no module registry configured, only "core" passes.
  if (scope == "core" || (s.cfg().Modules != nullptr && s.cfg().Modules->Get(scope).has_value())) return scope;
  httpx::Fail(w, http::kStatusNotFound, "no_module", "No module named " + scope + " is installed.");
  return std::nullopt;
}

void handleGetPrefs(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> scope = prefScope(s, w, r);
  if (!scope) return;
  // The document is found by the signed-in user's id and the scope; the request has no way to name
  // another user.
  Result<std::optional<std::string>> doc = s.cfg().Store->GetPrefs(r.ctx(), httpx::User(r.ctx())->ID, *scope);
  if (!doc.ok()) {
    s.cfg().Logger.Printf("prefs read: %v", doc.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read your settings.");
    return;
  }
  // A scope with nothing kept is not an error: it answers 200 with a null body.
  httpx::JSON(w, http::kStatusOK, prefsReply{*scope, doc->has_value() ? json::Raw(**doc) : json::Raw("null")});
}

void handleSetPrefs(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> scope = prefScope(s, w, r);
  if (!scope) return;
  // A body of 16385 bytes is still read, and the store refuses it as "rejected"; one of 16386
  // fails here as "too_large".
  Result<std::string> body = r.body.ReadAll(kPrefsReadLimit);
  if (!body.ok()) {
    httpx::FailHint(w, http::kStatusBadRequest, "too_large", "Those settings are too large to store.",
                    "Preferences are for a handful of choices, not for data.");
    return;
  }
  // The store judges size, encoding and JSON syntax, and its message goes to the client word for
  // word.
  if (Error err = s.cfg().Store->SetPrefs(r.ctx(), httpx::User(r.ctx())->ID, *scope, *body); !err.ok()) {
    httpx::Fail(w, http::kStatusBadRequest, "rejected", err.message());
    return;
  }
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleDeletePrefs(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> scope = prefScope(s, w, r);
  if (!scope) return;
  if (Error err = s.cfg().Store->DeletePrefs(r.ctx(), httpx::User(r.ctx())->ID, *scope); !err.ok()) {
    s.cfg().Logger.Printf("prefs clear: %v", err);
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not clear your settings.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, okBody{});
}

}  // namespace

// The handlers dereference httpx::User without a check, so each route has to stay behind s.authed.
void prefRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/prefs/{scope}", s.authed("", on(s, handleGetPrefs)));
  mux.Handle("PUT /api/prefs/{scope}", s.authed("", on(s, handleSetPrefs)));
  mux.Handle("DELETE /api/prefs/{scope}", s.authed("", on(s, handleDeletePrefs)));
}

}  // namespace zevra::api
