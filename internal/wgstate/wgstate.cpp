/*
 * Turns the tab-separated dump text into an Interface with its peers, and tells whether a peer's
 * last handshake is recent. ParseDump splits the text into lines and tells their kind by the
 * number of fields; small helpers map placeholders to empty values and unreadable numbers to 0.
 */
#include "internal/wgstate/wgstate.h"

#include <optional>

#include "internal/base/time/clock.h"
#include "internal/conftext/conftext.h"

namespace zevra::wgstate {
namespace {

// The tools write "(none)" or "off" where a field holds nothing.
std::string value(std::string_view field) {
  if (field == "(none)" || field == "off") return "";
  return std::string(field);
}

// Text that does not parse, such as off or a number too large for 64 bits, gives 0.
int64_t DecimalOrZero(std::string_view s) { return conftext::ParseInt(s).value_or(0); }

std::vector<std::string> List(std::string_view field) {
  std::vector<std::string> out;
  if (value(field).empty()) return out;
  for (const auto& item : conftext::Split(field, ',')) {
    std::string_view trimmed = conftext::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace

bool Peer::ConnectedWithin(Duration d) const { return ConnectedWithin(d, base::time::SystemClock().Now()); }

bool Peer::ConnectedWithin(Duration d, const Time& now) const {
  // A peer that never completed a handshake is not connected, however long d is.
  if (LastHandshake.IsZero()) return false;
  return now.Sub(LastHandshake) < d;
}

Interface ParseDump(std::string_view name, std::string_view dump) {
  Interface out;
  out.Name = std::string(name);
  for (const auto& line : conftext::Split(conftext::TrimSpace(dump), '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> f = conftext::Split(line, '\t');
    if (f.size() == 4) {
      // The private key (first) and the firewall mark (fourth) are not kept.
      out.PublicKey = value(f[1]);
      out.ListenPort = DecimalOrZero(f[2]);
    } else if (f.size() == 8) {
      Peer p;
      p.PublicKey = f[0];
      p.HasPresharedKey = !value(f[1]).empty();
      p.Endpoint = value(f[2]);
      p.AllowedIPs = List(f[3]);
      // A time of 0 stands for no handshake, so the field stays the zero time instead of becoming
      // 1970.
      if (auto secs = conftext::ParseInt(f[4]); secs && *secs > 0) p.LastHandshake = base::time::Unix(*secs).UTC();
      p.RxBytes = DecimalOrZero(f[5]);
      p.TxBytes = DecimalOrZero(f[6]);
      p.Keepalive = DecimalOrZero(f[7]);
      out.Peers.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace zevra::wgstate
