/*
 * Decides whether a request asks for a card, and builds the number card for the resolver's cache
 * hit rate.
 */
#include "internal/homecards/homecards.h"

namespace zevra::homecards {

bool Wants(const base::http::Request& r, std::string_view id) {
  std::string ids = r.url.Query().Get("ids");
  if (ids.empty()) return true;
  size_t pos = 0;
  // For "sys,dns" the first piece ends at index 3 and the second runs from 4 to the end. An empty
  // piece, as after a trailing comma, matches only an empty id.
  for (;;) {
    size_t comma = ids.find(',', pos);
    if (std::string_view(ids).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos) == id) {
      return true;
    }
    if (comma == std::string::npos) return false;
    pos = comma + 1;
  }
}

cards::Card DNS(int64_t queries, int64_t cache_size, const std::string& problem, double hit_rate) {
  cards::Card c;
  c.Type = "number";
  c.Level = "good";
  cards::Number n;
  n.Unit = "%";
  n.Decimals = 1;
  n.HighGood = true;
  if (!problem.empty()) {
    c.Pill = cards::Pill{"not reporting", false};
    n.Caption = "figures unavailable";
    n.Figures = {{"Queries", "-"}, {"Cache size", "-"}};
  } else {
    c.Pill = cards::Pill{"Answering", true};
    // Without queries there is no rate to show, so Value and Bar stay unset, whatever hit_rate
    // holds.
    if (queries == 0) {
      n.Caption = "nothing asked yet";
    } else {
      n.Value = hit_rate;
      n.Bar = hit_rate;
      n.Caption = "answered from cache";
    }
    n.Figures = {{"Queries", cards::Count(queries)}, {"Cache size", cards::Count(cache_size)}};
  }
  c.Number = std::move(n);
  return c;
}

}  // namespace zevra::homecards
