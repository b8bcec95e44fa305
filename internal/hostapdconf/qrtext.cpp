/*
 * Builds the text of a Wi-Fi join QR code, escaping both values so that their own punctuation
 * cannot end a field early.
 */
#include <string>
#include <string_view>

#include "internal/hostapdconf/hostapdconf.h"

namespace zevra::hostapdconf {

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The name a:b becomes a\:b.
    if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string QRText(std::string_view ssid, std::string_view passphrase) {
  return "WIFI:T:WPA;S:" + escaped(ssid) + ";P:" + escaped(passphrase) + ";;";
}

}  // namespace zevra::hostapdconf
