// Names for addresses, learnt without asking anyone: the DNS answers that
// cross the machine are watched, and every address they carry is
// remembered with the name that was asked for.
//
// Three layers: Listen (a packet socket whose kernel filter passes only
// UDP from port 53), Payload and Answer (pure parsers, safe on any bytes),
// and Names (a bounded cache with a 24-hour life).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"

namespace zevra::dnswatch {

using base::errors::Error;
using base::net::IP;

// One classic socket-filter instruction, in the kernel's layout.
struct Insn {
  uint16_t Code;
  uint8_t Jt;
  uint8_t Jf;
  uint32_t K;
};

// UDP from port 53 over IPv4 (first fragments only) or IPv6 (no extension
// headers); offsets count from the network-layer header.
extern const std::array<Insn, 16> Filter;

class Names {
 public:
  explicit Names(int most) : most_(most) {}

  void Add(const std::string& name, const std::vector<IP>& addrs, base::time::Time now);
  std::optional<std::string> Lookup(const IP& addr, base::time::Time now);
  // The addresses last seen for name (case and one trailing dot ignored),
  // IPv4 before IPv6, each ascending.
  std::vector<IP> AddrsOf(std::string_view name, base::time::Time now);
  // Expired entries included until a trim removes them.
  int Len();

 private:
  struct entry {
    std::string name;
    base::time::Time seen;
  };
  void trim(base::time::Time now);

  const int most_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> m_;  // keyed by the 16-byte form
};

// Receives DNS answers into names until ctx ends (no error) or the socket
// fails.
Error Listen(const base::context::Context& ctx, Names& names);

// The DNS message inside a UDP packet from port 53.
std::optional<std::string_view> Payload(std::string_view packet, bool ipv6);
// The first question's name and the A and AAAA addresses of the answer.
std::optional<std::pair<std::string, std::vector<IP>>> Answer(std::string_view msg);
// A possibly compressed name at off, lower-cased, and the offset after it.
std::optional<std::pair<std::string, size_t>> readName(std::string_view msg, size_t off);

}  // namespace zevra::dnswatch
