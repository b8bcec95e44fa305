// The fleet's mDNS responder and browser: one UDP socket on port 5353,
// joined to 224.0.0.251 on every interface the owner allows, announcing the
// machine's "_zevra._tcp.local." service (and a few services announced
// beside it), answering questions for those records at most once a second
// per asker, saying goodbye when it stops, and keeping a short-lived table
// of the other machines it hears.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/net/udp.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/mdns/codec.h"

namespace zevra::mdns {

using base::context::Context;
using base::net::Interface;
using base::net::UDPAddr;
using base::time::Duration;
using base::time::Time;

inline constexpr const char kServiceType[] = "_zevra._tcp.local.";
inline constexpr uint16_t kPort = 5353;

// The machine's own service.
struct Announce {
  std::string Instance;  // used lower-cased on the wire
  int Port = 0;
  std::map<std::string, std::string> TXT;
};

// A service announced beside the machine's own.
struct Service {
  std::string Type;  // ending ".local.", as "_smb._tcp.local."
  std::string Instance;
  int Port = 0;
  std::map<std::string, std::string> TXT;
};

// A zevra heard on the network.
struct Found {
  std::string Instance;
  std::string Name;
  std::string Fingerprint;
  std::string Version;
  std::optional<std::vector<std::string>> Modules;  // null when it announced none
  // The datagram's source with the SRV port; empty when the source is no
  // address to reach a machine at.
  std::string Addr;
  std::string Iface;  // the interface it was heard on
  Time Heard;
  Duration ttl;  // how long it lives after Heard

  void JsonFields(base::json::Fields& f);
};

// What the responder needs of its socket; the real one is a MulticastUDP on
// 0.0.0.0:5353, tests hand in their own.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<base::net::Datagram> Read(size_t max, Duration timeout) = 0;
  virtual Error Join(int ifindex) = 0;
  virtual Error Leave(int ifindex) = 0;
  virtual Error SetMulticastInterface(int ifindex) = 0;
  virtual Error WriteTo(std::string_view data, const UDPAddr& to) = 0;
  virtual void Close() = 0;
};

// The real socket: 0.0.0.0:5353 with address and port reuse.
Result<std::unique_ptr<PacketConn>> ListenUDP();

class MDNS {
 public:
  using Allow = std::function<bool(const Interface&)>;

  // An absent allow lets every interface speak; an absent change does
  // nothing.
  MDNS(Announce self, Allow allow, std::function<void()> change);
  ~MDNS();
  MDNS(const MDNS&) = delete;
  MDNS& operator=(const MDNS&) = delete;

  // Settings, fixed before Run.
  base::time::Clock* clock = &base::time::SystemClock();
  std::function<Result<std::vector<Interface>>()> interfaces = base::net::Interfaces;
  std::function<Result<std::unique_ptr<PacketConn>>()> listen = ListenUDP;
  // Whether ip lies in one of the interface's networks; none: read the
  // interface's addresses now.
  std::function<bool(const Interface&, const base::net::IP&)> onLink;

  // Opens the socket and serves until ctx ends, then says goodbye. Only
  // the failure to open the socket is an error.
  Error Run(const Context& ctx);
  // Replaces the TXT record; announces when it changed.
  void SetTXT(std::map<std::string, std::string> txt);
  // Replaces the extra services; dropped ones get goodbyes.
  void SetServices(std::vector<Service> list);
  // Asks every joined interface for zevras.
  void Query();
  // Re-examines the interfaces now; announces on one newly joined.
  void Rejoin();
  // The live findings, by name and then instance.
  std::vector<mdns::Found> Found();

  // One received datagram, as the reader hands it on.
  void handle(std::string_view data, const UDPAddr& from, const Interface& iface);

 private:
  struct udpSocket;
  std::vector<record> records(const std::map<std::string, std::string>& txt, const std::vector<Service>& extra,
                              const Interface* iface, bool goodbye) const;
  void announce(const std::shared_ptr<udpSocket>& sock, bool goodbye);
  void answer(const message& q, const UDPAddr& from, const Interface& iface);
  void note(const message& r, const UDPAddr& from, const Interface& iface);
  bool mayReply(const std::string& key);
  bool allowed(const Interface& iface) const { return !allow_ || allow_(iface); }
  bool linked(const Interface& iface, const base::net::IP& ip);
  std::shared_ptr<udpSocket> current();

  const std::string instance_;  // lower-cased
  const int port_;
  const Allow allow_;
  const std::function<void()> change_;
  const UDPAddr group_;

  std::mutex mu_;
  std::map<std::string, std::string> txt_;
  std::vector<Service> extra_;
  std::map<std::string, mdns::Found> found_;
  std::map<std::string, Time> replied_;
  std::shared_ptr<udpSocket> sock_;
};

}  // namespace zevra::mdns
