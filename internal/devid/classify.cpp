// The kind of a device from its DHCP clues, its name and its maker.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/devid/devid.h"

namespace zevra::devid {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into s, empty if s is all blanks.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

const RE2& androidRE() {
  static const RE2 re(R"(^android-dhcp-(\d+))");
  return re;
}
const RE2& dhcpcdRE() {
  static const RE2 re(R"(^dhcpcd-[0-9.]+:([A-Za-z]+))");
  return re;
}

struct rule {
  const char* pattern;
  const char* kind;
};
// Order matters, as the first match wins. Patterns without ^ match anywhere, so "nas-iphone" is an
// iPhone before the NAS rule is tried. The HP and Brother patterns are case-sensitive, unlike the
// rest. The 21 must equal the number of entries: a larger size would leave null patterns at the
// end for hostnameRules to compile.
constexpr std::array<rule, 21> kHostnameRules = {{
    {"(?i)^(desktop|laptop)-[0-9a-z]{7}$", "Windows PC"},
    {"(?i)iphone", "iPhone"},
    {"(?i)ipad", "iPad"},
    {"(?i)(macbook|imac|mac-?mini|mac-?pro|mac-?studio)", "Mac"},
    {"(?i)apple-?tv", "Apple TV"},
    {"(?i)^(android|galaxy|pixel|oneplus|redmi|xiaomi|huawei)[-_]", "Android phone or tablet"},
    {"(?i)^raspberrypi", "Raspberry Pi"},
    {"(?i)^(esp[-_]|esp32|esp8266|espressif)", "ESP32/ESP8266 gadget"},
    {"(?i)^(shelly|tasmota|sonoff)", "Smart-home gadget"},
    {"(?i)^chromecast", "Chromecast"},
    {"(?i)^(google-home|google-nest|nest-)", "Google/Nest speaker or display"},
    {"(?i)^(amazon-|echo-?(dot|show|studio|pop))", "Amazon Echo or Fire device"},
    {"(?i)^(roku)", "Roku"},
    {R"((?i)^(lgwebostv|samsung-?tv|bravia|\[tv\]))", "Smart TV"},
    {"(?i)^(ps4|ps5|playstation)", "PlayStation"},
    {"(?i)^(xbox)", "Xbox"},
    {"(?i)^nintendo", "Nintendo Switch"},
    {"^HP[0-9A-F]{6}$", "HP printer"},
    {"^BR[NW][0-9A-F]{12}$", "Brother printer"},
    {"(?i)^(epson|canon|kyocera|lexmark|xerox)", "Printer"},
    {"(?i)^(synology|diskstation|qnap|nas-)", "NAS"},
}};

// Compiled once, on first use, and kept for later calls. Element i belongs to kHostnameRules[i],
// which byHostname relies on to find the kind. RE2 objects cannot be copied, hence the pointers.
const std::vector<std::unique_ptr<RE2>>& hostnameRules() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const rule& r : kHostnameRules) out.push_back(std::make_unique<RE2>(r.pattern));
    return out;
  }();
  return compiled;
}

// Tests run from top to bottom and the first hit decides; an empty result means no verdict. Checks
// on v depend on case, those on l do not, so "MSFT 5.0" is a Windows PC but "msft 5.0" is not.
std::string byVendor(std::string_view vendor) {
  std::string_view v = trimSpace(vendor);
  if (v.empty()) return "";
  const std::string l = lower(v);
  if (startsWith(v, "MSFT")) return "Windows PC";
  if (RE2::PartialMatch(l, androidRE())) return "Android phone or tablet";
  if (startsWith(l, "dhcpcd-")) {
    // The chip name is more telling than the system name, so it is tried first:
    // "dhcpcd-9.4.1:Linux-5.10:armv7l:BCM2835" gives Raspberry Pi, where the lines below would
    // give Linux machine.
    if (contains(v, "BCM27") || contains(v, "BCM28")) return "Raspberry Pi";
    std::string word;
    // The capture is the run of letters after the version and colon: "dhcpcd-9.4.1:NetBSD-9"
    // yields NetBSD.
    if (RE2::PartialMatch(std::string(v), dhcpcdRE(), &word) && lower(word) == "netbsd") return "NetBSD machine";
    return "Linux machine";
  }
  if (startsWith(l, "udhcp")) return "Embedded Linux device";
  if (startsWith(v, "PXEClient")) return "Machine booting from the network";
  if (contains(l, "jetdirect") || startsWith(l, "hewlett-packard")) return "HP printer";
  if (startsWith(l, "cisco")) return "Cisco device";
  if (startsWith(l, "yealink") || startsWith(l, "polycom")) return "IP phone";
  if (startsWith(l, "ubnt") || startsWith(l, "ubiquiti")) return "Ubiquiti device";
  if (startsWith(l, "aruba")) return "Aruba access point";
  if (startsWith(l, "sony") && contains(l, "playstation")) return "PlayStation";
  return "";
}

std::string byHostname(std::string_view hostname) {
  std::string_view h = trimSpace(hostname);
  if (h.empty()) return "";
  const auto& rules = hostnameRules();
  for (size_t i = 0; i < rules.size(); ++i) {
    if (RE2::PartialMatch(re2::StringPiece(h.data(), h.size()), *rules[i])) return kHostnameRules[i].kind;
  }
  return "";
}

// Compares whole items of the comma-separated list, so "252" is found in "1,252" but not in
// "1,2520". A plain substring search would confuse the two.
bool hasOption(std::string_view options, std::string_view want) {
  size_t start = 0;
  for (;;) {
    size_t comma = options.find(',', start);
    if (options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == want) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string byOptions(std::string_view options) {
  if (options.empty()) return "";
  // The order in which a client lists its options is the clue, so prefixes are compared as text
  // and the list must not be sorted or spaced. The comma after 15 keeps 150 from matching.
  if (startsWith(options, "1,121,3,6,15,") && hasOption(options, "252")) return "Apple device";
  if (startsWith(options, "1,28,2,3,15,6,119,12") || startsWith(options, "1,121,3,6,12,15,26,28,33,")) {
    return "Linux machine";
  }
  return "";
}

std::string byMaker(std::string_view maker) {
  const std::string l = lower(maker);
  if (startsWith(l, "raspberry pi")) return "Raspberry Pi";
  if (startsWith(l, "espressif")) return "ESP32/ESP8266 gadget";
  if (startsWith(l, "sonos")) return "Sonos speaker";
  if (startsWith(l, "nintendo")) return "Nintendo device";
  return "";
}

// At most 40 bytes of the text, quoted. The cut may fall inside a
// character; the JSON writer replaces what is left of it.
std::string quote(std::string_view s) {
  // The limit counts bytes, and the ellipsis comes on top of it: 41 bytes of input show the first
  // 40 and the mark.
  if (s.size() > 40) return "\"" + std::string(s.substr(0, 40)) + "…\"";
  return "\"" + std::string(s) + "\"";
}

}  // namespace

// Returns the kind and the reason for it, or two empty strings if no clue fits. The clues are
// tried in a fixed order and the first verdict wins: a vendor class "udhcp 1.30" with the name
// "shelly-x" gives Embedded Linux device, and the name is never looked at. The maker comes last,
// as it tells of the network card rather than the device. Reordering these lines changes the
// answer for devices with several clues.
std::pair<std::string, std::string> Classify(const Seen& seen, std::string_view maker) {
  if (std::string k = byVendor(seen.Vendor); !k.empty()) return {k, "DHCP vendor class " + quote(seen.Vendor)};
  if (std::string k = byHostname(seen.Hostname); !k.empty()) return {k, "its name, " + quote(seen.Hostname)};
  if (std::string k = byOptions(seen.Options); !k.empty()) return {k, "how it asks for an address"};
  if (std::string k = byMaker(maker); !k.empty()) return {k, "the maker of its network card"};
  return {"", ""};
}

}  // namespace zevra::devid
