// A full connection table as the flow view sees it: 50,000 crafted dump
// entries turned into flows, and the flows annotated into rows with their
// device, name and rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/conntrack/conntrack.h"
#include "internal/netmod/flows.h"

namespace zevra::netmod {
namespace {

constexpr int kEntries = 50000;

// One netlink attribute: length and type in host byte order, then the payload, padded with zeros
// to a multiple of four. The length counts the 4-byte header but not the padding: a 1-byte payload
// gives length 5 in 8 bytes. The top bit of the type marks a nested attribute.
std::string attr(uint16_t type, const std::string& payload, bool nested = false) {
  std::string a(4, '\0');
  uint16_t len = static_cast<uint16_t>(4 + payload.size());
  uint16_t t = nested ? static_cast<uint16_t>(type | 0x8000) : type;
  std::memcpy(&a[0], &len, 2);
  std::memcpy(&a[2], &t, 2);
  a += payload;
  a.resize((a.size() + 3) & ~size_t{3}, '\0');
  return a;
}
// The low n bytes of v, most significant first: be(443, 2) gives 01 BB. Higher bytes are dropped
// silently.
std::string be(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}
// One direction of a TCP connection (protocol 6): the addresses in the first nested attribute, the
// protocol and ports in the second.
std::string tuple(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  std::string ip = attr(1, be(src, 4)) + attr(2, be(dst, 4));
  std::string p = attr(1, std::string(1, '\6')) + attr(2, be(sport, 2)) + attr(3, be(dport, 2));
  return attr(1, ip, true) + attr(2, p, true);
}

// Household devices 192.168.1.2-250 talking to far addresses.
std::vector<std::string> entries() {
  std::vector<std::string> out;
  for (int i = 0; i < kEntries; ++i) {
    const uint32_t dev = 0xc0a80100u | static_cast<uint32_t>(2 + i % 249);
    const uint32_t far = 0xc6336400u | static_cast<uint32_t>(i % 250);
    // With i below 50000 the ports run from 10000 to 59999 without repeating, so every entry is a
    // distinct connection. More entries would repeat ports.
    const uint16_t port = static_cast<uint16_t>(10000 + i % 50000);
    // Four zero bytes take the place of the header ahead of the attributes. The second tuple is
    // the first with its ends swapped, as replies travel.
    out.push_back(std::string(4, '\0') + attr(1, tuple(dev, far, port, 443), true) +
                  attr(2, tuple(far, dev, 443, port), true) + attr(3, be(0xe, 4)) +
                  attr(4, attr(1, attr(1, std::string(1, '\3')), true), true) +
                  attr(9, attr(1, be(10, 8)) + attr(2, be(1000 + i, 8)), true) +
                  attr(10, attr(1, be(8, 8)) + attr(2, be(5000 + i, 8)), true) +
                  attr(12, be(static_cast<uint64_t>(i + 1), 4)) +
                  attr(20, attr(1, be(1700000000000000000ull, 8)), true));
  }
  return out;
}

void BM_FlowOf(benchmark::State& state) {
  const std::vector<std::string> e = entries();
  for (auto _ : state) {
    size_t n = 0;
    for (const std::string& x : e) n += conntrack::flowOf(x).has_value();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FlowOf)->Unit(benchmark::kMillisecond);

void BM_Annotate(benchmark::State& state) {
  std::vector<conntrack::Flow> flows;
  for (const std::string& x : entries()) flows.push_back(*conntrack::flowOf(x));
  // Every far address gets a name and every device a client entry, so the lookups in annotate have
  // something to find for each flow.
  auto names = std::make_shared<dnswatch::Names>(20000);
  for (int i = 0; i < 250; ++i) {
    names->Add("far" + std::to_string(i) + ".example",
               {base::net::IP::From4({198, 51, 100, static_cast<uint8_t>(i)})}, base::time::SystemClock().Now());
  }
  std::vector<clientView> clients;
  for (int i = 2; i < 251; ++i) {
    linuxnetinfo::Client c;
    c.MAC = "aa:00:00:00:00:" + std::to_string(i);
    c.Addresses.push_back({"192.168.1." + std::to_string(i), "inet", "eth1", "REACHABLE"});
    clients.push_back({c, std::nullopt});
  }
  // Kept across the iterations, so whatever annotate remembers of the flows carries over from one
  // pass to the next.
  flowWatch fw(names);
  const std::vector<base::net::Prefix> nets = {*base::net::Prefix::Parse("192.168.1.0/24")};
  const std::vector<base::net::IP> own = {*base::net::IP::Parse("192.168.1.1")};
  int64_t t = 0;
  for (auto _ : state) {
    // The clock handed to annotate moves on ten seconds a pass, so no two passes on this flowWatch
    // share a time, however fast the loop runs.
    t += 10;
    auto rows = fw.annotate(flows, nets, own, clients, base::time::Unix(1700000000 + t));
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Annotate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::netmod
