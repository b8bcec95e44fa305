// dnsmasq's lease file as records. dnsmasq alone writes the file; this
// reads its text only, so each caller decides what a missing file means.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::dnsmasqleases {

struct Lease {
  std::string Address;   // as written, IPv4 or IPv6
  std::string MAC;       // lower case; empty for an IPv6 lease
  std::string IAID;      // an IPv6 lease's identity association id
  std::string Hostname;  // empty where the file holds "*"
  std::string ClientID;  // empty where the file holds "*"
  base::time::Time Ends;  // UTC; 1970-01-01 for a lease that never ends

  bool IsV6() const { return Address.find(':') != std::string::npos; }
  bool operator==(const Lease&) const = default;
  void JsonFields(base::json::Fields& f);
};

// Every lease line of text, by end time and then by address text (byte
// order, so 192.168.1.10 before 192.168.1.9), otherwise in file order.
// Lines that do not fit are skipped; never fails.
std::vector<Lease> Parse(std::string_view text);

// One lease per MAC: the one that ends last, the later in the list on a
// tie. IPv6 leases carry no MAC and are left out.
std::map<std::string, Lease> ByMAC(const std::vector<Lease>& leases);

}  // namespace zevra::dnsmasqleases
