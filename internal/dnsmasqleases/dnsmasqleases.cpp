/*
 * Turns dnsmasq lease text into sorted records, indexes those by MAC and names their JSON keys.
 * Parse cuts the text into lines, splits each at blanks and drops what does not fit, so a bad line
 * costs only itself. ByMAC relies on the lower-cased MACs that Parse stores.
 */
#include "internal/dnsmasqleases/dnsmasqleases.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"

namespace zevra::dnsmasqleases {

void Lease::JsonFields(base::json::Fields& f) {
  f("address", Address);
  f("mac", MAC, base::json::kOmitEmpty);
  f("iaid", IAID, base::json::kOmitEmpty);
  f("hostname", Hostname, base::json::kOmitEmpty);
  f("client_id", ClientID, base::json::kOmitEmpty);
  f("ends", Ends);
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// The views point into the storage behind line, so that text must outlive the result.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// from_chars takes no leading plus, so one is stripped first: "+20" gives 20. All of s must be
// consumed, so "12x" fails, as do an overflow and an empty string.
bool parseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::vector<Lease> Parse(std::string_view text) {
  std::vector<Lease> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.substr(0, 5) == "duid ") continue;
    std::vector<std::string_view> f = fields(line);
    int64_t ends = 0;
    if (f.size() < 5 || !parseInt(f[0], &ends)) continue;
    Lease l;
    l.Ends = base::time::Unix(ends).UTC();
    l.Address = std::string(f[2]);
    // IsV6 looks for a colon in Address, so Address has to be set before this.
    if (l.IsV6()) {
      l.IAID = std::string(f[1]);
    } else {
      l.MAC = std::string(f[1]);
      // tolower is undefined for negative values other than EOF, hence the unsigned cast.
      for (char& c : l.MAC) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (f[3] != "*") l.Hostname = std::string(f[3]);
    if (f[4] != "*") l.ClientID = std::string(f[4]);
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const Lease& a, const Lease& b) {
    if (a.Ends != b.Ends) return a.Ends < b.Ends;
    return a.Address < b.Address;
  });
  return out;
}

std::map<std::string, Lease> ByMAC(const std::vector<Lease>& leases) {
  std::map<std::string, Lease> out;
  for (const Lease& l : leases) {
    if (l.MAC.empty()) continue;
    auto it = out.find(l.MAC);
    // Strictly greater, so an equal end time falls through and overwrites the earlier entry.
    if (it != out.end() && it->second.Ends > l.Ends) continue;
    out[l.MAC] = l;
  }
  return out;
}

}  // namespace zevra::dnsmasqleases
