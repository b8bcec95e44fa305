// Line sharing: the stored model, and the plan that shapes both directions
// of the WAN port with cake at 90 per cent of the line's speeds while
// single devices get a higher or lower priority. Nothing here touches the
// machine; the broker's verbs run the plans.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::qos {

using Time = base::time::Time;

// One device's level; an entry with Until is a boost that ends by itself.
struct Device {
  std::string Level;  // "high", "normal" or "low"
  std::optional<Time> Until;
  std::string Was;  // the level to return to when the boost ends
  std::string By;
  Time At;

  bool operator==(const Device&) const = default;
};

struct Model {
  bool Enabled = false;
  int64_t DownKbit = 0;
  int64_t UpKbit = 0;
  Time Measured;  // the zero time: never measured
  // Keyed by lower-case hardware address; other keys are kept but ignored.
  std::map<std::string, Device> Devices;

  // The level the device has at now: "normal" without an entry.
  std::string LevelOf(const std::string& mac, Time now) const;
  // Ends the boosts whose time is up; true when the model changed.
  bool Expire(Time now);
  // Empty when the speeds can be shaped, else the sentence saying why not.
  std::string Check() const;

  bool operator==(const Model&) const = default;
};

// One command: the program, then its arguments.
using Command = std::vector<std::string>;

struct Plan {
  std::string Nft;           // table zevra_qos for one "nft -f -" load
  std::vector<Command> Try;  // run, failures ignored
  std::vector<Command> Run;  // must all succeed, in order

  // Equal for two plans that build the same shaping (Try is left out).
  std::string Signature() const;
};

inline constexpr std::string_view kTable = "zevra_qos";
inline constexpr std::string_view kIFB = "zevraifb";

bool ValidMAC(std::string_view mac);
// The speed cake gets: 90 per cent, truncated.
int64_t Shaped(int64_t kbit);
base::errors::Result<Plan> On(const Model& m, const std::string& wan, const std::string& lan, Time now);
Plan Off(const std::string& wan);

}  // namespace zevra::qos

// The stored JSON form: times as RFC 3339 text with the fraction as needed,
// "measured" left out while it is the zero time, "until" while absent.
namespace zevra::base::json {
template <>
struct Codec<qos::Model> {
  static void Encode(Encoder& e, const qos::Model& m);
  static Error Decode(Decoder& d, qos::Model& m);
};
}  // namespace zevra::base::json
