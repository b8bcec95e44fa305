// Arbitrary bytes as a packet the DNS watch receives (any UDP datagram from
// port 53, over IPv4 or IPv6), and as a DNS message alone: nothing may
// crash, a name read is lower-cased, and every address an answer carries is
// then known by the name that was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/time/time.h"
#include "internal/dnswatch/dnswatch.h"

namespace {

namespace dnswatch = zevra::dnswatch;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckMessage(std::string_view msg) {
  for (size_t off = 0; off < msg.size() && off < 64; ++off) {
    auto n = dnswatch::readName(msg, off);
    if (!n) continue;
    if (n->second > msg.size()) Fail("a name ends past the message", n->first);
    for (char c : n->first) {
      if (c >= 'A' && c <= 'Z') Fail("a name is not lower-cased", n->first);
    }
  }
  auto a = dnswatch::Answer(msg);
  if (!a) return;
  const auto q = dnswatch::readName(msg, 12);
  if (!q || q->first != a->first) Fail("the answer's name is not the question's", a->first);
  dnswatch::Names names(1000);
  const auto now = zevra::base::time::Unix(1700000000, 0);
  names.Add(a->first, a->second, now);
  if (a->first.empty()) return;
  for (const auto& ip : a->second) {
    auto got = names.Lookup(ip, now);
    if (!got || *got != a->first) Fail("an address of the answer is not known by its name", ip.String());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckMessage(in);
  for (bool ipv6 : {false, true}) {
    auto payload = dnswatch::Payload(in, ipv6);
    if (!payload) continue;
    if (payload->data() < in.data() || payload->data() + payload->size() > in.data() + in.size()) {
      Fail("a payload outside the packet", std::string(*payload));
    }
    CheckMessage(*payload);
  }
  return 0;
}
