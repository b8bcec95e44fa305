/*
 * Checks access point settings, writes them out as a whole hostapd configuration, and reads radios
 * and connected stations from listings in the form iw prints. ParsePhys fills the radios, Channels
 * narrows one to its usable channels, and Check and EffectiveChannel both go by that list. Render
 * runs Check first and writes nothing when there is a problem; the lines it writes unescaped
 * depend on that. The patterns and the fallback list are built at first use and not changed
 * afterwards.
 */
#include "internal/hostapdconf/hostapdconf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/conftext/conftext.h"

namespace zevra::hostapdconf {
namespace {

using base::errors::Error;
using base::format::Format;

// Linux interface names have at most 15 characters. The set also has no space or line break, so
// the name stays on its own line in Render's output.
const RE2& PortPattern() {
  static const RE2 re("^[a-zA-Z0-9_.-]{1,15}$");
  return re;
}

const RE2& CountryPattern() {
  static const RE2 re("^[A-Z]{2}$");
  return re;
}

// "* 5260.0 MHz [52] (no IR, radar detection)" gives 5260, 52 and the rest, which ParsePhys
// searches for flags.
const RE2& FrequencyPattern() {
  static const RE2 re(R"(^\*\s+(\d+)(?:\.\d+)?\s+MHz\s+\[(\d+)\](.*)$)");
  return re;
}

// Six pairs of hex digits and five colons make 17 characters; there is no end anchor, so more text
// may follow the address.
const RE2& StationPattern() {
  static const RE2 re("^Station ([0-9a-fA-F:]{17})");
  return re;
}

// Where no radio is known: the channels allowed nearly everywhere.
const std::map<std::string, std::vector<int>, std::less<>>& Fallback() {
  static const std::map<std::string, std::vector<int>, std::less<>> fallback = {
      {"2.4", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"5", {36, 40, 44, 48}},
  };
  return fallback;
}

// v is compared at 64 bits, so a number too large for int is not cut down to a listed channel.
bool Contains(const std::vector<int>& list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A decimal number with an optional fraction ("866.7", "1234"); 0 when the
// word is not one.
double DecimalNumber(std::string_view s) {
  // The pattern keeps out "inf", "nan" and exponents, which from_chars would accept.
  static const RE2 re(R"(^[+-]?(\d+(\.\d*)?|\.\d+)$)");
  if (!RE2::FullMatch(s, re)) return 0;
  // from_chars takes a minus but no leading plus, so the plus is dropped first.
  std::string text(s.substr(s[0] == '+' ? 1 : 0));
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return 0;
  return v;
}

// A number of whole units, its fraction dropped.
int64_t Truncated(double v) {
  // Casting a double outside the range of int64_t is undefined, and 9.2e18 lies just below 2^63.
  // The test is negated so that NaN, which fails every comparison, gives 0 as well.
  if (!(std::fabs(v) < 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}

// A number from a regular expression group, 0 when it does not fit.
int GroupNumber(std::string_view digits) {
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// The views point into text. Empty text gives one empty line, and a final newline adds an empty
// line at the end.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t i = text.find('\n');
    if (i == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, i));
    text.remove_prefix(i + 1);
  }
}

}  // namespace

int DefaultChannel(std::string_view band) { return band == "5" ? 36 : 6; }

// Frequencies outside both ranges give an empty name, by which ParsePhys drops the channel.
std::string BandOf(int mhz) {
  if (mhz >= 2400 && mhz <= 2499) return "2.4";
  if (mhz >= 5150 && mhz <= 5899) return "5";
  return "";
}

std::vector<int> Radio::Channels(std::string_view band) const {
  return hostapdconf::Channels(this, band);
}

// A radio with known bands is taken at its word: a band it lacks gives an empty list, not the
// fallback. The fallback serves only when there is no radio or its bands are unknown. Sorting puts
// the lowest channel first, which EffectiveChannel relies on.
std::vector<int> Channels(const Radio* radio, std::string_view band) {
  if (radio != nullptr && radio->Bands) {
    std::vector<int> out;
    auto it = radio->Bands->find(std::string(band));
    if (it != radio->Bands->end()) {
      for (const auto& ch : it->second) {
        if (ch.Usable()) out.push_back(ch.Number);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  auto it = Fallback().find(band);
  return it == Fallback().end() ? std::vector<int>() : it->second;
}

// Collects the problems instead of stopping at the first, so one pass can report several fields.
std::vector<std::string> Settings::Check(const Radio* radio) const {
  std::vector<std::string> problems;
  if (!RE2::FullMatch(Iface, PortPattern())) problems.push_back("the Wi-Fi port is not named");

  if (SSID.empty()) {
    problems.push_back("give the network a name");
  } else if (SSID.size() > 32) {
    problems.push_back(
        "the network's name is at most 32 bytes (letters outside English count for more)");
  } else if (!base::format::ValidUTF8(SSID)) {
    problems.push_back("the network's name is not readable text");
  }
  // Bytes below 0x80 are characters of their own in UTF-8, so looking at
  // bytes finds exactly the control characters.
  if (std::any_of(SSID.begin(), SSID.end(), [](char ch) {
        // char may be signed; without the cast the bytes of letters outside ASCII would be
        // negative and count as control characters.
        auto c = static_cast<unsigned char>(ch);
        return c < 32 || c == 127;
      })) {
    problems.push_back("the network's name has a character that cannot be typed");
  }

  if (Passphrase.size() < 8) {
    problems.push_back("the password is at least 8 characters");
  } else if (Passphrase.size() > 63) {
    problems.push_back("the password is at most 63 characters");
  }
  // hostapd takes the passphrase as it stands on its line: only printable
  // ASCII keeps it to that one line.
  if (std::any_of(Passphrase.begin(), Passphrase.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 32 || c > 126;
      })) {
    problems.push_back(
        "the password may use letters, digits, spaces and punctuation from an English keyboard "
        "only");
  }

  if (!RE2::FullMatch(Country, CountryPattern())) {
    problems.push_back("choose the country the Wi-Fi is in: it decides which channels may be used");
  }

  if (Band != "2.4" && Band != "5") {
    problems.push_back("choose 2.4 GHz or 5 GHz");
  } else {
    std::vector<int> usable = hostapdconf::Channels(radio, Band);
    if (radio != nullptr && radio->Bands && usable.empty()) {
      // Reached only with known bands, since the fallback has channels for both. Channel 0 leaves
      // the choice to EffectiveChannel and so is not checked against the list.
      problems.push_back("this radio has no " + Band + " GHz channel it may use here");
    } else if (Channel != 0 && !Contains(usable, Channel)) {
      problems.push_back(
          Format("channel %d is not one this radio may use on %s GHz here", Channel, Band));
    }
  }
  return problems;
}

// For channel 0 it takes the band's default when usable, else the lowest usable one: on 5 GHz with
// only 44 and 48 usable, 36 is passed over for 44. An empty list gives the default.
int64_t Settings::EffectiveChannel(const Radio* radio) const {
  if (Channel != 0) return Channel;
  std::vector<int> usable = hostapdconf::Channels(radio, Band);
  int def = DefaultChannel(Band);
  if (Contains(usable, def) || usable.empty()) return def;
  return usable.front();
}

Result<std::string> Render(const Settings& s, const Radio* radio, const Time& now) {
  std::vector<std::string> problems = s.Check(radio);
  if (!problems.empty()) return Error::New(conftext::Join(problems, "; "));

  const bool five = s.Band == "5";
  std::string out;
  out += Format("%s, %s\n", "# generated by the zevra", now.UTC().FormatRFC3339());
  out += "# The Wi-Fi access point, as the Wi-Fi page sets it. Changed there, not here:\n";
  out += "# the next change from the page writes this file whole.\n";
  out += "\n";
  out += Format("interface=%s\n", s.Iface);
  out += "driver=nl80211\n";
  out += "ctrl_interface=/run/hostapd\n";
  out += "ctrl_interface_group=0\n";
  out += "\n";
  // The name goes in hexadecimal, so no byte of it can break the file; the
  // comment shows it readably, escaped onto its one line.
  out += Format("# %q, in hex\n", s.SSID);
  // ssid2 takes unquoted hex: "Home" becomes 486f6d65.
  out += Format("ssid2=%x\n", s.SSID);
  out += "utf8_ssid=1\n";
  out += "ignore_broadcast_ssid=0\n";
  out += "\n";
  out += Format("country_code=%s\n", s.Country);
  out += "ieee80211d=1\n";
  // In hostapd mode "a" is 5 GHz and "g" is 2.4 GHz, so this has to agree with the channel on the
  // next line.
  out += five ? "hw_mode=a\n" : "hw_mode=g\n";
  out += Format("channel=%d\n", s.EffectiveChannel(radio));
  out += "ieee80211n=1\n";
  if (five) out += "ieee80211ac=1\n";
  out += "wmm_enabled=1\n";
  out += "\n";
  out += "auth_algs=1\n";
  out += "macaddr_acl=0\n";
  out += "wpa=2\n";
  out += "wpa_key_mgmt=WPA-PSK\n";
  out += "wpa_pairwise=CCMP\n";
  out += "rsn_pairwise=CCMP\n";
  // Written as it stands. Check has limited it to printable ASCII, so it cannot hold a line break
  // and start a setting of its own.
  out += "wpa_passphrase=" + s.Passphrase + "\n";
  return out;
}

std::vector<Radio> ParsePhys(std::string_view text) {
  std::vector<Radio> radios;
  bool modes = false;
  for (std::string_view raw : Lines(text)) {
    if (raw.substr(0, 6) == "Wiphy ") {
      Radio r;
      r.Phy = std::string(conftext::TrimSpace(raw.substr(6)));
      // An empty map, not an unset one: a radio that lists no channels then has none, instead of
      // getting the fallback.
      r.Bands.emplace();
      radios.push_back(std::move(r));
      modes = false;
      continue;
    }
    if (radios.empty()) continue;
    Radio& radio = radios.back();
    std::string_view line = conftext::TrimSpace(raw);
    if (line == "Supported interface modes:") {
      modes = true;
      continue;
    }
    if (modes && line.substr(0, 2) == "* ") {
      // The whole word has to match, so "AP/VLAN" alone does not mark the radio as able to be an
      // access point.
      if (line.substr(2) == "AP") radio.AP = true;
      continue;
    }
    // Another kind of line ends the list of modes. Frequency lines also start with "* ", so with
    // the flag still set they would be taken for modes and lost.
    modes = false;
    std::string mhz_text, number_text, rest;
    if (!RE2::FullMatch(line, FrequencyPattern(), &mhz_text, &number_text, &rest)) continue;
    Channel ch;
    ch.MHz = GroupNumber(mhz_text);
    ch.Number = GroupNumber(number_text);
    std::string band = BandOf(ch.MHz);
    if (band.empty()) continue;
    ch.Disabled = rest.find("disabled") != std::string::npos;
    ch.NoIR = rest.find("no IR") != std::string::npos || rest.find("no-IR") != std::string::npos ||
              rest.find("passive scanning") != std::string::npos;
    ch.Radar = rest.find("radar") != std::string::npos;
    (*radio.Bands)[band].push_back(ch);
  }
  return radios;
}

// A "Station" line opens an entry, and the "key: value" lines below it fill that entry until the
// next one. stations and signals grow together, so an index means the same station in both.
// Signals are picked after the loop, which makes the choice independent of the order of the lines.
std::vector<Station> ParseStations(std::string_view text) {
  // The signal readings noted for each station, in the order of preference.
  struct Signals {
    std::optional<int64_t> signal, avg, ack;
  };
  std::vector<Station> stations;
  std::vector<Signals> signals;
  for (std::string_view raw : Lines(text)) {
    std::string mac;
    if (RE2::PartialMatch(raw, StationPattern(), &mac)) {
      Station st;
      st.MAC = conftext::AsciiLower(mac);
      stations.push_back(std::move(st));
      signals.emplace_back();
      continue;
    }
    if (stations.empty()) continue;
    std::string_view line = conftext::TrimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::vector<std::string> words = conftext::Fields(line.substr(colon + 1));
    if (words.empty()) continue;
    // Only the first word counts: "-52 [-55, -58] dBm" gives -52, and units are ignored.
    const std::string& word = words.front();
    Station& st = stations.back();
    Signals& sig = signals.back();
    if (key == "rx bitrate") {
      st.RxMbps = DecimalNumber(word);
    } else if (key == "tx bitrate") {
      st.TxMbps = DecimalNumber(word);
    } else if (key == "inactive time") {
      st.InactiveMs = Truncated(DecimalNumber(word));
    } else if (key == "connected time") {
      st.ConnectedSec = Truncated(DecimalNumber(word));
    } else if (key == "signal" || key == "signal avg" || key == "last ack signal") {
      std::optional<int64_t> v = conftext::ParseInt(word);
      // An unreadable number leaves the reading noted before in place.
      if (!v) continue;
      (key == "signal" ? sig.signal : key == "signal avg" ? sig.avg : sig.ack) = v;
    }
  }
  for (size_t i = 0; i < stations.size(); ++i) {
    for (const auto& v : {signals[i].signal, signals[i].avg, signals[i].ack}) {
      // Only a negative value is taken as a reading: with a signal of 0 and an average of -61, the
      // result is -61. The lower bound keeps the cast to int from overflowing.
      if (v && *v < 0 && *v >= std::numeric_limits<int>::min()) {
        stations[i].SignalDBm = static_cast<int>(*v);
        break;
      }
    }
  }
  return stations;
}

}  // namespace zevra::hostapdconf
