// Arbitrary bytes as a device file, which holds what a LAN device told the
// DHCP server (its vendor class, its options, its host name), and as a
// line of the maker registry: nothing may crash, and the identity found
// encodes for the page.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/scratch.h"
#include "internal/base/json/json.h"
#include "internal/devid/devid.h"

namespace {

namespace devid = zevra::devid;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string hostname = in.ConsumeRandomLengthString(64);
  const std::string registry = in.ConsumeRandomLengthString(512);
  const std::string seen = in.ConsumeRemainingBytesAsString();
  const std::string dir = zevra::fuzz::ScratchDir();
  const std::string mac = "00:11:22:33:44:55";
  Put(dir + "/" + devid::SeenFile(mac), seen);
  // The registry is read once for an identifier's life: one each time.
  Put(dir + "/oui.csv", "Registry,Assignment,Organization Name,Organization Address\n" + registry);
  devid::Identifier id;
  id.OUIDir = dir;
  id.SeenDir = dir;
  const devid::Identity got = id.Identify(mac, hostname);
  if (!zevra::base::json::Marshal(got).ok()) Fail("an identity that does not encode", got.Kind + " " + got.Basis);
  auto [s, err] = devid::ReadSeen(dir, mac);
  if (!err.ok()) Fail("the device file does not read", err.message());
  (void)devid::Classify(s, registry);
  (void)devid::ShortMaker(registry);
  (void)devid::IsPrivateMAC(hostname);
  return 0;
}
