// Arbitrary text as dnsmasq's lease file, which carries what LAN devices
// send (host names, client ids): nothing may crash; the leases come in
// order of end time and then address text, each MAC in lower case, each
// record encodes; and the one lease kept for a MAC is one of that MAC's
// that ends last.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json/json.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"

namespace {

namespace leases = zevra::dnsmasqleases;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto all = leases::Parse(text);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& l = all[i];
    for (char c : l.MAC) {
      if (c >= 'A' && c <= 'Z') Fail("a MAC in capitals", l.MAC);
    }
    if (!zevra::base::json::Marshal(l).ok()) Fail("a lease that does not encode", l.Address);
    if (i == 0) continue;
    const auto& p = all[i - 1];
    if (l.Ends < p.Ends || (l.Ends == p.Ends && l.Address < p.Address)) Fail("leases out of order", l.Address);
  }
  for (const auto& [mac, kept] : leases::ByMAC(all)) {
    if (kept.MAC != mac || kept.IsV6()) Fail("a lease kept under another MAC", mac);
    for (const auto& l : all) {
      if (l.MAC == mac && !l.IsV6() && kept.Ends < l.Ends) Fail("a lease kept that does not end last", mac);
    }
  }
  return 0;
}
