// Arbitrary text as the output of `iw phy` and of a station dump, and
// arbitrary settings checked and rendered against each radio read: nothing
// may crash, channel lists come in ascending order (a band iw listed twice
// gives its channels twice),
// and a rendered file carries the channel the settings resolve to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/base/json/json.h"
#include "internal/hostapdconf/hostapdconf.h"

namespace {

namespace hc = zevra::hostapdconf;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckChannels(const hc::Radio* radio, const std::string& band) {
  std::vector<int> list = hc::Channels(radio, band);
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1] > list[i]) Fail("channels not ascending", band);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  hc::Settings s;
  s.Iface = in.ConsumeRandomLengthString(16);
  s.SSID = in.ConsumeRandomLengthString(40);
  s.Passphrase = in.ConsumeRandomLengthString(70);
  s.Band = in.ConsumeBool() ? "2.4" : (in.ConsumeBool() ? "5" : in.ConsumeRandomLengthString(4));
  s.Channel = in.ConsumeIntegral<int8_t>();
  s.Country = in.ConsumeRandomLengthString(3);
  const bool stations = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  if (stations) {
    for (const auto& st : hc::ParseStations(text)) {
      for (char c : st.MAC) {
        if (c >= 'A' && c <= 'Z') Fail("a MAC address not in lower case", st.MAC);
      }
      if (!zevra::base::json::Marshal(st).ok()) Fail("a station does not encode", st.MAC);
    }
    return 0;
  }
  const auto radios = hc::ParsePhys(text);
  const zevra::base::time::Time now = zevra::base::time::Unix(1700000000, 0);
  for (const auto& r : radios) {
    if (!r.Bands) Fail("a parsed radio without bands", r.Phy);
    for (const auto& [band, chans] : *r.Bands) {
      std::vector<int> usable = r.Channels(band);
      for (size_t i = 1; i < usable.size(); ++i) {
        if (usable[i - 1] > usable[i]) Fail("usable channels not ascending", band);
      }
    }
    CheckChannels(&r, "2.4");
    CheckChannels(&r, "5");
    if (!zevra::base::json::Marshal(r).ok()) Fail("a radio does not encode", r.Phy);
    (void)s.Check(&r);
    auto out = hc::Render(s, &r, now);
    if (out.ok()) {
      const std::string want = "channel=" + std::to_string(s.EffectiveChannel(&r)) + "\n";
      if (out->find(want) == std::string::npos) Fail("the rendered file lacks the channel", *out);
    } else {
      // The error must not depend on the passphrase beyond its length and
      // the kind of its characters: one of the same shape gives the same.
      hc::Settings other = s;
      for (char& c : other.Passphrase) c = (c >= 32 && c <= 126) ? (c == 'a' ? 'b' : 'a') : '\x01';
      auto again = hc::Render(other, &r, now);
      if (again.ok() || again.error().message() != out.error().message()) Fail("the error tells of the passphrase", out.error().message());
    }
  }
  (void)hc::Render(s, nullptr, now);
  return 0;
}
