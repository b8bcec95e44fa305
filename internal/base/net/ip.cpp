/*
 * Parses, classifies and prints IP addresses, address prefixes and port numbers. An address is 16
 * bytes and a bit count: IPv4 sits in the last four bytes behind the mapped prefix with a count of
 * 32, while the same bytes with a count of 128 are an IPv4-mapped IPv6 address. The classifying
 * methods unmap first, so both forms get the same answer. Prefix masks and compares on the 16-byte
 * form.
 */
#include "internal/base/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/format/format.h"

namespace zevra::base::net {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton needs a terminated string; a NUL inside the text would cut it
// short and let whatever follows slip through, so such text is refused.
bool Pton(int family, std::string_view text, void* out) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  return inet_pton(family, copy.c_str(), out) == 1;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  return ParseWithZone(text);
}

std::optional<IP> IP::ParseWithZone(std::string_view text) {
  // Without a colon the text can only be IPv4, and a zone after it makes inet_pton refuse it.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (!Pton(AF_INET, text, b.data())) return std::nullopt;
    return From4(b);
  }
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    // A '%' with nothing after it is refused rather than read as no zone.
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> b;
  if (!Pton(AF_INET6, text, b.data())) return std::nullopt;
  IP a = From16(b);
  a.zone_ = std::string(zone);
  return a;
}

IP IP::From4(const std::array<uint8_t, 4>& b) {
  IP a;
  std::memcpy(a.b_.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  a.bits_ = 32;
  return a;
}

IP IP::From16(const std::array<uint8_t, 16>& b) {
  IP a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

bool IP::Is4In6() const {
  return Is6() && std::memcmp(b_.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  // The result is built from the four bytes alone, so a zone on the mapped address is dropped.
  return From4(As4());
}

std::array<uint8_t, 4> IP::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool IP::IsLoopback() const {
  IP a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (!a.Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.b_[i] != 0) return false;
  }
  return a.b_[15] == 1;
}

bool IP::IsUnspecified() const {
  IP a = Unmap();
  if (!a.IsValid()) return false;
  // IPv4 starts at byte 12, because bytes 10 and 11 of its stored form are 0xff.
  for (int i = a.Is4() ? 12 : 0; i < 16; ++i) {
    if (a.b_[i] != 0) return false;
  }
  return true;
}

bool IP::IsLinkLocalUnicast() const {
  IP a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  if (!a.Is6()) return false;
  // fe80::/10 fixes only the top two bits of the second byte, so 0x80 to 0xbf match.
  return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const {
  IP a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

std::string IP::String() const {
  if (!IsValid()) return "";
  if (Is4()) {
    return format::Format("%d.%d.%d.%d", b_[12], b_[13], b_[14], b_[15]);
  }
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + Unmap().String();
  } else {
    // The longest run of two or more zero groups becomes "::", the first
    // one when two runs are equally long.
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
    // Starting the length at 1 keeps a lone zero group written as "0"; best stays -1 when no run
    // qualifies.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (w[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && w[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // The loop's own ++i takes the last group of the run.
        i += best_len - 1;
        continue;
      }
      // After "::" no further colon is due: 1, seven groups on from a run of zeros, gives "::1".
      if (!out.empty() && out.back() != ':') out += ':';
      out += format::Format("%x", w[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IP::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // At most three digits keeps the number below 1000, so it cannot overflow; "0" is accepted but
  // "08" is not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return Prefix(*addr, bits);
}

Prefix Prefix::Masked() const {
  if (!addr_.IsValid()) return *this;
  std::array<uint8_t, 16> b = addr_.As16();
  // bits_ counts from the start of the IPv4 address, which is bit 96 of the stored form.
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int bit0 = i * 8;
    if (bit0 + 8 <= keep) continue;
    int own = keep > bit0 ? keep - bit0 : 0;
    // own is how many leading bits of this byte stay. With keep 20, byte 2 has own 4, and 0xff00
    // >> 4 cut to eight bits is 0xf0; own 0 clears the byte.
    b[i] &= static_cast<uint8_t>(0xff00 >> own);
  }
  IP a = IP::From16(b);
  // From16 marks the bytes as IPv6; the mapped prefix lies within the kept bits, so Unmap can turn
  // them back into IPv4.
  if (addr_.Is4()) a = a.Unmap();
  return Prefix(a, bits_);
}

bool Prefix::Contains(const IP& ip) const {
  if (!addr_.IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen() || !ip.Zone().empty()) return false;
  Prefix theirs = Prefix(ip, bits_).Masked();
  return theirs.addr_.As16() == Masked().addr_.As16();
}

Prefix Prefix::Unmap() const {
  if (!addr_.Is4In6() || bits_ < 96) return *this;
  return Prefix(addr_.Unmap(), bits_ - 96);
}

std::string Prefix::String() const {
  if (!addr_.IsValid()) return "";
  return format::Format("%s/%d", addr_.String(), bits_);
}

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    // Checking after every digit stops a long text before port can overflow. Leading zeros pass:
    // "0080" is 80.
    if (port > 65535) return std::nullopt;
  }
  if (port < 1) return std::nullopt;
  return port;
}

}  // namespace zevra::base::net
