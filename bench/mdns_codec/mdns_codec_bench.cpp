// The announcement every machine sends and hears: its records packed, and a
// received one read back, as the responder does for every datagram.
#include <benchmark/benchmark.h>

#include "internal/mdns/codec.h"

namespace {

namespace mdns = zevra::mdns;

// The four records form a chain that a listener follows: the PTR leads from the service type to
// the instance, the SRV from the instance to the host name and port, and the A record from that
// host to its address. Keep the names equal along it: ptr.target, srv.name and txt.name, then
// srv.target and a.name.
mdns::message announcement() {
  const std::string inst = "box-3fa9._zevra._tcp.local.";
  mdns::message m;
  m.response = true;
  mdns::record ptr;
  ptr.name = "_zevra._tcp.local.";
  ptr.rtype = mdns::kTypePTR;
  ptr.ttl = 4500;
  ptr.target = inst;
  mdns::record srv;
  srv.name = inst;
  srv.rtype = mdns::kTypeSRV;
  // Set on the SRV, TXT and A records, which belong to this machine alone; the PTR name is shared
  // by every machine of the service, so flushing it would drop the others.
  srv.flush = true;
  srv.ttl = 120;
  srv.port = 443;
  srv.target = "box-3fa9.local.";
  mdns::record txt;
  txt.name = inst;
  txt.rtype = mdns::kTypeTXT;
  txt.flush = true;
  txt.ttl = 4500;
  txt.txt = {{"v", "1"}, {"name", "box"}, {"fp", std::string(64, 'a')}, {"ver", "1.179.0"}, {"mods", "nas,net,router"}};
  mdns::record a;
  a.name = "box-3fa9.local.";
  a.rtype = mdns::kTypeA;
  a.flush = true;
  a.ttl = 120;
  a.ip = zevra::base::net::IP::Parse("192.168.1.2");
  m.answers = {ptr, srv, txt, a};
  return m;
}

void BM_PackAnnouncement(benchmark::State& state) {
  const mdns::message m = announcement();
  for (auto _ : state) benchmark::DoNotOptimize(m.pack());
}
BENCHMARK(BM_PackAnnouncement);

void BM_UnpackAnnouncement(benchmark::State& state) {
  const std::string wire = announcement().pack();
  for (auto _ : state) benchmark::DoNotOptimize(mdns::unpack(wire));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_UnpackAnnouncement);

}  // namespace
