// Arbitrary datagrams to the mDNS responder, as any device on the LAN
// sends them: the first byte picks where one comes from (the interface,
// an asker on its network or off it, the mDNS port or another, as a plain
// DNS client asks); the rest is the datagram. Questions are answered and
// announcements of other machines noted as the responder does on its
// socket. Nothing may crash; every datagram sent reads back; a direct
// answer goes only to an asker on the interface's own network; the
// machines noted are few, never this one, each with a fingerprint and the
// lengths the responder keeps to.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/mdns/codec.h"
#include "internal/mdns/mdns.h"

namespace {

namespace mdns = zevra::mdns;
namespace net = zevra::base::net;
using zevra::base::errors::Error;
using zevra::base::errors::Result;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const std::string kOwnFP(64, 'a');

struct Sent {
  std::string data;
  mdns::UDPAddr to;
};

// The responder's socket: nothing comes in on it (the datagrams are
// handed to the responder directly), and what it sends is kept.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  bool closed = false;
  bool spoke = false;
};

class FakeConn : public mdns::PacketConn {
 public:
  explicit FakeConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  Result<net::Datagram> Read(size_t, zevra::base::time::Duration) override {
    std::unique_lock<std::mutex> lock(w_->mu);
    w_->cv.wait(lock, [&] { return w_->closed; });
    return net::ErrTimeout;
  }
  Error Join(int) override { return Error(); }
  Error Leave(int) override { return Error(); }
  Error SetMulticastInterface(int) override { return Error(); }
  Error WriteTo(std::string_view data, const mdns::UDPAddr& to) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->sent.push_back({std::string(data), to});
    w_->spoke = true;
    w_->cv.notify_all();
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<Wire> w_;
};

net::Interface Iface(int index, std::string name, std::string addr) {
  net::Interface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Flags = net::kFlagUp | net::kFlagMulticast;
  i.Addrs.push_back(*net::Prefix::Parse(addr));
  return i;
}

struct Responder {
  zevra::base::time::FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::vector<net::Interface> ifs = {Iface(2, "eth0", "192.168.1.10/24"), Iface(3, "wlan0", "fd00:1::1/64"),
                                     Iface(4, "veth9", "10.1.1.1/24")};
  std::unique_ptr<mdns::MDNS> m;
  std::thread runner;

  Responder() {
    mdns::Announce self{"Box-3FA9", 8443, {{"v", "1"}, {"name", "box"}, {"fp", kOwnFP}, {"ver", "1.0"}, {"mods", "nas"}}};
    m = std::make_unique<mdns::MDNS>(
        self, [](const net::Interface& i) { return i.Name.rfind("veth", 0) != 0; }, [] {});
    m->clock = &clock;
    m->interfaces = [this]() -> Result<std::vector<net::Interface>> { return ifs; };
    m->listen = [this]() -> Result<std::unique_ptr<mdns::PacketConn>> {
      return std::unique_ptr<mdns::PacketConn>(std::make_unique<FakeConn>(wire));
    };
    m->SetServices({mdns::Service{"_smb._tcp.local.", "Box", 445, {{"path", "/"}}},
                    mdns::Service{"_http._tcp.local.", "Box web", 443, {}}});
    runner = std::thread([this] { (void)m->Run(zevra::base::context::Background()); });
    // It serves once it has announced itself.
    std::unique_lock<std::mutex> lock(wire->mu);
    wire->cv.wait(lock, [&] { return wire->spoke; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the responder serves for the whole run.
  static Responder& r = *new Responder;
  if (size == 0) return 0;
  const unsigned way = data[0];
  const std::string datagram(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const askers[] = {"192.168.1.20", "8.8.8.8", "fd00:1::20", "0.0.0.0", "127.0.0.1", "224.0.0.251"};
  const net::Interface& iface = r.ifs[(way >> 6) % r.ifs.size()];
  const mdns::UDPAddr from{*net::IP::Parse(askers[way % std::size(askers)]),
                           static_cast<uint16_t>((way & 0x20) ? 53000 : mdns::kPort)};
  // Past the once-a-second limit of answers to one asker.
  r.clock.Advance(2 * zevra::base::time::kSecond);
  {
    std::lock_guard<std::mutex> lock(r.wire->mu);
    r.wire->sent.clear();
  }
  r.m->handle(datagram, from, iface);

  std::vector<Sent> sent;
  {
    std::lock_guard<std::mutex> lock(r.wire->mu);
    sent.swap(r.wire->sent);
  }
  const mdns::UDPAddr group{*net::IP::Parse("224.0.0.251"), mdns::kPort};
  for (const Sent& s : sent) {
    if (!mdns::unpack(s.data).ok()) Fail("a datagram sent that does not read", s.data);
    if (s.to.ip == group.ip) continue;
    bool on_link = false;
    for (const auto& p : iface.Addrs) on_link = on_link || p.Unmap().Contains(s.to.ip.Unmap());
    if (!on_link) Fail("an answer sent to an asker off the interface's network", s.to.ip.String());
  }
  const std::vector<mdns::Found> found = r.m->Found();
  if (found.size() > 64) Fail("too many machines noted", std::to_string(found.size()));
  for (const mdns::Found& f : found) {
    if (f.Fingerprint == kOwnFP) Fail("this machine noted as another", f.Instance);
    if (f.Fingerprint.size() != 64) Fail("a machine noted without a fingerprint", f.Fingerprint);
    if (f.Name.size() > 63 || f.Version.size() > 32) Fail("a machine noted with a long name or version", f.Name);
    if (f.Modules && f.Modules->size() > 32) Fail("a machine noted with too many modules", f.Instance);
  }
  return 0;
}
