/*
 * Decides which audit rows of a round go out at once and folds the rest into counts. admit lets
 * rows through until the free ones are spent, then files each further row by action and result,
 * under a shortened cause and its source. close turns those counts into text rows and empties the
 * object for the next round. Nothing here locks, so callers on several threads must serialise
 * admit and close.
 */
#include "internal/api/audit_bound.h"

#include <algorithm>
#include <optional>

#include "internal/base/net/ip.h"

namespace zevra::api {

namespace {

// A cause is kept by at most this many bytes of its text, cut where a
// character begins.
constexpr size_t kCauseBytes = 64;

std::string causeOf(std::string_view detail) {
  if (detail.size() <= kCauseBytes) return std::string(detail);
  // detail[cut] is the first byte left out, so the loop steps back while that byte continues a
  // UTF-8 character. Index 64 exists because the size check above did not return.
  size_t cut = kCauseBytes;
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) cut--;
  return std::string(detail.substr(0, cut));
}

// Adds one under key, unless the map is full and key new: then to other.
void countIn(std::map<std::string, int64_t>& m, int64_t& other, std::string key, size_t keep) {
  // The lookup comes first so that a key already kept goes on counting after the map is full.
  auto it = m.find(key);
  if (it != m.end()) {
    it->second++;
  } else if (m.size() < keep) {
    m.emplace(std::move(key), 1);
  } else {
    other++;
  }
}

// "a 3, b 2" for the largest counts first (ties by name), then "others
// N" for the rest.
std::string listed(const std::map<std::string, int64_t>& m, int64_t other, size_t named) {
  std::vector<std::pair<std::string, int64_t>> order(m.begin(), m.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  int64_t rest = other;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i >= named) {
      rest += order[i].second;
      continue;
    }
    if (!out.empty()) out += ", ";
    out += order[i].first + " " + std::to_string(order[i].second);
  }
  if (rest > 0) out += (out.empty() ? "others " : ", others ") + std::to_string(rest);
  return out;
}

}  // namespace

std::string auditSource(std::string_view addr) {
  std::optional<base::net::IP> ip = base::net::IP::Parse(addr);
  if (!ip) return std::string(addr);
  const base::net::IP plain = ip->Unmap();
  if (plain.Is4()) return plain.String();
  return base::net::Prefix(plain, 64).Masked().String();
}

bool auditBound::admit(const store::AuditEntry& e, std::string_view source) {
  if (written_ < free_) {
    written_++;
    return true;
  }
  counts& c = held_[{e.Action, e.Result}];
  c.total++;
  held_back_++;
  countIn(c.sources, c.other_sources, std::string(source.empty() ? "unknown" : source), kKeptSources);
  countIn(c.causes, c.other_causes, causeOf(e.Detail.empty() ? "no detail" : e.Detail), kKeptCauses);
  return false;
}

std::vector<store::AuditEntry> auditBound::close(Time at) {
  std::vector<store::AuditEntry> out;
  for (const auto& [key, c] : held_) {
    store::AuditEntry e;
    e.TS = at;
    e.Actor = "-";
    e.Action = key.first;
    e.Result = key.second;
    e.Detail = std::string(kHeldBack) + std::to_string(c.total) + " more: " +
               listed(c.causes, c.other_causes, kNamedCauses) + "; from " +
               listed(c.sources, c.other_sources, kNamedSources);
    out.push_back(std::move(e));
  }
  held_.clear();
  written_ = 0;
  held_back_ = 0;
  return out;
}

}  // namespace zevra::api
