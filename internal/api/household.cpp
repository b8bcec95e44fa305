// The household controls' side of the server. Only the shaping routes,
// which the broker answers, are built; the other pages' routes stand in the
// table of later_routes.cpp, and no task is started.
#include "internal/api/routes.h"

namespace zevra::api {

namespace {

void handleShapingState(Server& s, http::ResponseWriter& w, http::Request& r) {
  s.forwardVerb(w, r, "core.shaping.state", base::json::Raw("{}"));
}

}  // namespace

void householdRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/shaping", s.authed("net.access", on(s, handleShapingState)));
  mux.Handle("POST /api/shaping", s.authed("core.device.priority", s.forwardBody("core.shaping.set")));
  mux.Handle("POST /api/shaping/measure", s.authed("core.device.priority", s.forwardBody("core.shaping.measure")));
  mux.Handle("POST /api/device-priority", s.authed("core.device.priority", s.forwardBody("core.shaping.priority")));
}

void Server::startHouseholdTasks(const Context&) {}

void Server::auditNoted(const Context&, const store::AuditEntry&) {}

std::optional<cards::Card> Server::activityCard(const Context&) { return std::nullopt; }

void Server::setWantConntrack(bool) {}

namespace {

// s cut to at most n bytes, never inside a character, so that the text
// stays valid UTF-8 for the JSON it is sent in.
std::string cutBytes(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

void Server::addMoment(const Context& ctx, store::Moment m) {
  if (!m.TS.IsZero() && now().Sub(m.TS) > 7 * 24 * base::time::kHour) return;
  if (m.Level != "good" && m.Level != "warn" && m.Level != "bad") m.Level = "good";
  m.Text = cutBytes(std::move(m.Text), 200);
  m.Detail = cutBytes(std::move(m.Detail), 300);
  Result<bool> stored = cfg_.Store->AddMoment(ctx, std::move(m));
  if (!stored.ok()) {
    cfg_.Logger.Printf("activity: %v", stored.error());
    return;
  }
  if (*stored) nudgeHome({"core/activity"});
}

}  // namespace zevra::api
