// The activity feed: the one way moments are stored, the page each opens,
// the Home card and the paged list.
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/modreg/manifest.h"
#include "re2/re2.h"

namespace zevra::api {

namespace {

// A moment older than this would be pruned at once.
constexpr Duration kMomentsKept = 7 * 24 * base::time::kHour;

// s cut to at most n bytes, never inside a character, so that the text
// stays valid UTF-8 for the JSON it is sent in.
std::string cutBytes(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

bool moduleSource(const std::string& source) {
  static const RE2 re(modreg::idRE, RE2::Latin1);
  return RE2::FullMatch(source, re);
}

// A decimal number of the query: 0 for text that is not one, the nearest
// bound for one beyond 64 bits.
int64_t queryInt(const std::string& text) {
  if (text.empty()) return 0;
  size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);  // strtoll saturates at the bounds, as wanted
}

struct activityPage {
  std::vector<store::Moment> moments;
  bool more = false;
  void JsonFields(base::json::Fields& f) {
    f("moments", moments);
    f("more", more);
  }
};

}  // namespace

void Server::addMoment(const Context& ctx, store::Moment m) {
  if (!m.TS.IsZero() && now().Sub(m.TS) > kMomentsKept) return;
  if (m.Level != "good" && m.Level != "warn" && m.Level != "bad") m.Level = "good";
  m.Text = cutBytes(std::move(m.Text), 200);
  m.Detail = cutBytes(std::move(m.Detail), 300);
  // A request that ends or a follower that stops must not abandon the write
  // half way; the caller's values still travel with it.
  Result<bool> stored = cfg_.Store->AddMoment(base::context::WithoutCancel(ctx), std::move(m));
  if (!stored.ok()) {
    cfg_.Logger.Printf("activity: %v", stored.error());
    return;
  }
  if (!*stored) return;  // offered before: nothing new to show
  const std::vector<std::string> keys = {"core/activity"};
  if (cfg_.OnNudge) cfg_.OnNudge(keys);
  nudgeHome(keys);
}

std::string momentLink(const store::Moment& m) {
  if (!m.Link.empty()) return m.Link;
  if (m.Kind == "fleet") return "zevras";
  if (m.Kind == "device") return "m/net";
  if (m.Kind == "signin") return "audit";
  if (m.Source.empty() || m.Source == "core" || m.Source == "broker" || !moduleSource(m.Source)) {
    return "recent/" + itoa(m.ID);
  }
  return "m/" + m.Source;
}

cards::Card Server::activityCard(const Context& ctx) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  Result<std::vector<store::Moment>> list = cfg_.Store->ListMomentsBefore(ctx, 0, 5);
  if (!list.ok()) {
    c.List->Empty = "The activity could not be read.";
    return c;
  }
  if (list->empty()) c.List->Empty = "Nothing has happened yet.";
  for (const store::Moment& m : *list) {
    cards::Row row;
    row.Name = m.Text;
    row.Detail = m.Detail;
    row.When = m.TS.UTC().Format("2006-01-02T15:04:05Z");
    row.Link = momentLink(m);
    if (m.Level == "warn" || m.Level == "bad") row.Level = m.Level;
    c.List->Rows.push_back(std::move(row));
  }
  return c;
}

void handleActivity(Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  int64_t before = queryInt(q.Get("before"));
  int64_t limit = queryInt(q.Get("limit"));
  if (limit < 1 || limit > 100) limit = 50;
  Result<std::vector<store::Moment>> list =
      s.cfg().Store->ListMomentsBefore(r.ctx(), before, static_cast<int>(limit + 1));
  if (!list.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read the activity.");
    return;
  }
  activityPage page;
  page.more = list->size() > static_cast<size_t>(limit);
  if (page.more) list->resize(static_cast<size_t>(limit));
  page.moments = std::move(*list);
  for (store::Moment& m : page.moments) m.Link = momentLink(m);
  httpx::JSON(w, http::kStatusOK, page);
}

void Server::hhAudit(const http::Request& r, const std::string& action, const std::string& target,
                     const std::string& detail, bool ok, const std::string& moment) {
  store::AuditEntry e = entryOf(r, action, ok ? "ok" : "error");
  e.RequestID.clear();
  e.Target = target;
  e.Detail = detail;
  audit(r.ctx(), std::move(e));
  if (moment.empty()) return;
  store::Moment m;
  m.Source = "core";
  m.Kind = "household";
  m.Level = ok ? "good" : "warn";
  m.Text = moment;
  m.Detail = detail;
  m.Link = "household";
  addMoment(r.ctx(), std::move(m));
}

}  // namespace zevra::api
