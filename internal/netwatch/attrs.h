// The reading of routing netlink's fixed headers and attributes that the
// watchers' state and the record readers share; inside netwatch only.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zevra::netwatch::detail {

// rtnetlink message types, by number, so that the walk reads exactly what
// it says whatever the installed headers define.
constexpr uint16_t kNewLink = 16, kDelLink = 17, kGetLink = 18, kNewAddr = 20, kDelAddr = 21, kGetAddr = 22,
                   kNewRoute = 24, kDelRoute = 25, kGetRoute = 26, kNewNeigh = 28, kDelNeigh = 29, kGetNeigh = 30;

inline uint16_t u16(std::string_view b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
inline uint32_t u32(std::string_view b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t u64(std::string_view b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Calls fn(type, value) for each attribute from offset start, the nested
// and byte-order bits cleared from the type. A length below 4 or beyond
// what is left ends the walk; so does a padded length beyond it, after the
// attribute it belongs to.
template <class Fn>
void walk(std::string_view data, size_t start, Fn fn) {
  if (start > data.size()) return;
  std::string_view rest = data.substr(start);
  while (rest.size() >= 4) {
    uint16_t len = u16(rest, 0);
    uint16_t type = u16(rest, 2) & 0x3fff;
    if (len < 4 || len > rest.size()) return;
    fn(type, rest.substr(4, len - 4));
    size_t aligned = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (aligned > rest.size()) return;
    rest.remove_prefix(aligned);
  }
}

// An IPv4 or IPv6 address of 4 or 16 bytes as text; empty for any other
// length.
inline std::string ipText(std::string_view v) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v.size() == 4) {
    inet_ntop(AF_INET, v.data(), buf, sizeof buf);
  } else if (v.size() == 16) {
    inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
  } else {
    return "";
  }
  return buf;
}

// Bytes as lower-case hex pairs joined by ":".
inline std::string macText(std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ':';
    auto b = static_cast<unsigned char>(v[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A string attribute up to its terminating NUL.
inline std::string textOf(std::string_view v) { return std::string(v.substr(0, v.find('\0'))); }

}  // namespace zevra::netwatch::detail
