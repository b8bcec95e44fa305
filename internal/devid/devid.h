// Who made a device's network card and what kind of device it most likely
// is, from the IEEE registry of address assignments, what the device told
// the DHCP server about itself, and its host name.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::devid {

using base::errors::Error;

struct Identity {
  std::string Maker;
  bool PrivateMAC = false;
  std::string Kind;
  std::string Basis;
  bool Empty() const { return Maker.empty() && !PrivateMAC && Kind.empty(); }
  void JsonFields(base::json::Fields& f);
};

// What a device file says.
struct Seen {
  std::string Options;
  std::string Vendor;
  std::string Hostname;
  std::optional<std::chrono::system_clock::time_point> When;
};

class Identifier {
 public:
  std::string OUIDir;
  std::string SeenDir;

  Identity Identify(std::string_view mac, std::string_view hostname);
  // The registry is read on the first call, once for the program's life.
  std::string Maker(std::string_view mac);

 private:
  void load();
  std::once_flag once_;
  std::unordered_map<std::string, std::string> oui_;
};

// The identifier reading /usr/share/ieee-data and
// /var/lib/misc/zevra-devices.
std::unique_ptr<Identifier> New();

// The kind and what it rests on; both empty when nothing fits.
std::pair<std::string, std::string> Classify(const Seen& seen, std::string_view maker);
bool IsPrivateMAC(std::string_view mac);
std::string ShortMaker(std::string_view organisation);
std::string SeenFile(std::string_view mac);
std::pair<Seen, Error> ReadSeen(const std::string& dir, std::string_view mac);

}  // namespace zevra::devid
