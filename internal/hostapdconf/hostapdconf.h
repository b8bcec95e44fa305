// The Wi-Fi access point: its settings, their check against what the radio
// may do here, hostapd's configuration file, and the readers of the two iw
// outputs the Wi-Fi verbs need (the radio description and the list of
// connected devices). Everything here is a pure computation.
//
// The settings carry the network's passphrase: it goes into the rendered
// file and nowhere else, never into an error text or a log line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::hostapdconf {

using base::errors::Result;
using base::time::Time;

// One channel of a band, as iw lists it.
struct Channel {
  int Number = 0;
  int MHz = 0;  // centre frequency, whole MHz
  bool Disabled = false;
  bool NoIR = false;  // may not initiate radiation (no IR, passive scanning)
  bool Radar = false;  // needs radar detection

  // An access point may use the channel: none of the three marks is set.
  bool Usable() const { return !Disabled && !NoIR && !Radar; }

  bool operator==(const Channel&) const = default;
  void JsonFields(base::json::Fields& f);
};

// One radio as iw describes it.
struct Radio {
  std::string Phy;
  bool AP = false;  // access point is among its supported interface modes
  // Band ("2.4" or "5") to its channels in the order listed. Absent when
  // nothing is known of the bands (a record that came without them); the
  // parser always gives a map, possibly empty.
  std::optional<std::map<std::string, std::vector<Channel>>> Bands;

  // The channel numbers an access point may use on band, ascending.
  std::vector<int> Channels(std::string_view band) const;

  bool operator==(const Radio&) const = default;
  void JsonFields(base::json::Fields& f);
};

// The channels an access point may use on band with this radio, or, when
// no radio is known (nullptr) or it says nothing of its bands, the
// channels allowed nearly everywhere: 1 to 11 on 2.4 GHz, 36 to 48 on 5 GHz.
// The list is the caller's to change.
std::vector<int> Channels(const Radio* radio, std::string_view band);

// The access point settings.
struct Settings {
  std::string Iface;  // the wireless port hostapd runs on
  std::string SSID;  // network name, UTF-8
  std::string Passphrase;  // WPA2 passphrase; a secret
  std::string Band;  // "2.4" or "5"
  int64_t Channel = 0;  // 0 chooses automatically
  std::string Country;  // two capital letters

  // The problems that keep these settings from being used with radio
  // (nullptr when none is known), as sentences for the administrator;
  // empty when they can be used.
  std::vector<std::string> Check(const Radio* radio) const;
  // The channel to write: the one chosen, else the band's default when
  // the radio may use it, else the lowest it may use.
  int64_t EffectiveChannel(const Radio* radio) const;

  bool operator==(const Settings&) const = default;
  void JsonFields(base::json::Fields& f);
};

// One connected device.
struct Station {
  std::string MAC;  // lower case
  std::optional<int> SignalDBm;
  int64_t ConnectedSec = 0;
  int64_t InactiveMs = 0;
  double TxMbps = 0;
  double RxMbps = 0;

  bool operator==(const Station&) const = default;
  void JsonFields(base::json::Fields& f);
};

// 36 for band "5", 6 for any other band.
int DefaultChannel(std::string_view band);
// "2.4" for 2400 to 2499 MHz, "5" for 5150 to 5899 MHz, else empty.
std::string BandOf(int mhz);

// hostapd's configuration for the settings, or the findings of Check
// joined by "; " as the error.
Result<std::string> Render(const Settings& s, const Radio* radio, const Time& now);

// The radios in the text of `iw phy` (or `iw phy NAME info`). Lines it does
// not understand are skipped.
std::vector<Radio> ParsePhys(std::string_view text);
// The devices in the text of `iw dev PORT station dump`. Lines it does not
// understand are skipped.
std::vector<Station> ParseStations(std::string_view text);

// The text a Wi-Fi join QR code carries: "WIFI:T:WPA;S:<ssid>;P:<pass>;;"
// with every backslash, ";", ",", ":" and double quote escaped by a
// backslash. The type stays WPA for an empty passphrase too.
std::string QRText(std::string_view ssid, std::string_view passphrase);

}  // namespace zevra::hostapdconf
