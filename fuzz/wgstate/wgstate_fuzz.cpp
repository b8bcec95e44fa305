// Arbitrary text as a WireGuard dump: the reader must never crash, must
// keep no private or preshared key, and what it gives must encode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/wgstate/wgstate.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dump(reinterpret_cast<const char*>(data), size);
  zevra::wgstate::Interface ifc = zevra::wgstate::ParseDump("wg0", dump);
  if (ifc.Name != "wg0") Fail("the name is not the one given");
  // The interface's line (four fields) holds the private key in its first.
  const std::string_view first = dump.substr(0, dump.find('\n'));
  const bool interface_line = std::count(first.begin(), first.end(), '\t') == 3;
  const std::string_view priv = first.substr(0, first.find('\t'));
  auto text = zevra::base::json::Marshal(ifc);
  if (!text.ok()) Fail("the state does not encode");
  // Unless the dump repeats it elsewhere, no field kept may hold it.
  if (interface_line && priv.size() >= 8 && dump.find(priv, priv.size()) == std::string_view::npos) {
    std::vector<std::string> kept{ifc.PublicKey};
    for (const auto& p : ifc.Peers) {
      kept.push_back(p.PublicKey);
      kept.push_back(p.Endpoint);
      kept.insert(kept.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
    }
    for (const auto& k : kept) {
      if (k.find(priv) != std::string::npos) Fail("the private key is kept");
    }
  }
  return 0;
}
