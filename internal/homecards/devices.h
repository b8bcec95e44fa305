// The Home card builders for the devices on the home network: the label a
// device is known by, the busiest-devices table and card, the clients card,
// and the card shown in place of one that did not answer.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/cards/cards.h"

namespace zevra::homecards {

struct Address {
  std::string Addr;
  std::string Family;  // "inet" for IPv4
  void JsonFields(base::json::Fields& f) {
    f("addr", Addr);
    f("family", Family);
  }
};

// What a device is thought to be.
struct Device {
  std::string Kind;
  std::string KindBasis;
  std::string Maker;
  bool PrivateMAC = false;
  void JsonFields(base::json::Fields& f) {
    f("kind", Kind, base::json::kOmitEmpty);
    f("kind_basis", KindBasis, base::json::kOmitEmpty);
    f("maker", Maker, base::json::kOmitEmpty);
    f("private_mac", PrivateMAC, base::json::kOmitEmpty);
  }
};

// One device on the home network, as the network module lists it.
struct Client {
  std::string MAC;
  std::string Name;
  std::vector<Address> Addresses;
  std::optional<double> BytesIn;  // absent: not counted
  std::optional<double> BytesOut;
  std::optional<homecards::Device> Device;
  void JsonFields(base::json::Fields& f) {
    f("mac", MAC);
    f("name", Name, base::json::kOmitEmpty);
    f("addresses", Addresses, base::json::kOmitEmpty);
    f("bytes_in", BytesIn, base::json::kOmitEmpty);
    f("bytes_out", BytesOut, base::json::kOmitEmpty);
    f("device", Device, base::json::kOmitEmpty);
  }
};

// One device sighting.
struct Seen {
  std::string MAC;
  base::time::Time FirstSeen;
  base::time::Time LastSeen;
};

struct BusyRow {
  std::string Name;
  std::string IP;
  std::string Kind;
  std::string KindWhy;
  std::optional<double> Down;  // bytes per second
  std::optional<double> Up;
  double Total = 0;
};

// The device's label and what it rests on; two empty texts for no device.
std::pair<std::string, std::string> DeviceLabel(const std::optional<Device>& d);

// The busiest-devices counters: each device's byte counters at the last
// call, so that the next call can tell its rates.
class Busy {
 public:
  // The rows of clients, busiest first; now in seconds since 1970.
  std::vector<BusyRow> Rows(const std::vector<Client>& clients, double now);

 private:
  struct seen {
    double in = 0;
    double out = 0;
    double at = 0;
  };
  std::mutex mu_;
  std::map<std::string, seen> prev_;
};

cards::Card Busiest(const std::vector<Client>& clients, const std::vector<BusyRow>& rows);
cards::Card Clients(const std::vector<Client>& present, const std::vector<Seen>& sightings, base::time::Time now);
// The card to show for one that did not answer; false when there is none
// (a chart without a last chart).
std::pair<cards::Card, bool> NotReporting(const std::string& type, const std::string& message,
                                          const std::optional<cards::Card>& last, int fails);

}  // namespace zevra::homecards
