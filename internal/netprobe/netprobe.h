// The health of the internet line: ICMP echoes to the gateway and two
// public resolvers every round, the losses and round trips of the last
// minutes, and the machine's uplink and LAN ports.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::netprobe {

using base::errors::Error;
using base::errors::Result;
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// The machine cannot send echoes at all (as opposed to a target that does
// not answer).
extern const Error ErrUnavailable;  // "echoes cannot be sent from here"

// The public addresses probed as "internet" targets.
inline const std::vector<std::string> Public = {"1.1.1.1", "9.9.9.9"};

class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Result<Duration> Ping(const base::context::Context& ctx, const std::string& addr) = 0;
};

// Echoes over an ICMP datagram socket, or a raw one where the group is not
// admitted to datagram sockets.
class ICMP : public Pinger {
 public:
  Result<Duration> Ping(const base::context::Context& ctx, const std::string& addr) override;
};

// The 16-byte echo request, checksum filled in.
std::string echoRequest(uint16_t id, uint16_t seq);
// The Internet checksum of RFC 1071.
uint16_t checksum(std::string_view data);

struct Target {
  std::string Addr;
  std::string Role;  // "gateway" or "internet"
  void JsonFields(base::json::Fields& f);
};

struct Stats {
  std::string Addr;
  std::string Role;
  int Sent = 0;
  int Lost = 0;
  double LossPct = 0;
  double AvgMs = 0;
  void JsonFields(base::json::Fields& f);
};

struct Report {
  std::vector<Stats> Targets;
  std::string Unavailable;
  void JsonFields(base::json::Fields& f);
};

class Prober {
 public:
  explicit Prober(Pinger* pinger) : pinger_(pinger) {}
  Duration Window{0};   // 0: five minutes
  Duration Timeout{0};  // 0: two seconds

  // Probes every target at once and records the results as of now.
  void Round(const base::context::Context& ctx, const std::vector<Target>& targets, Time now);
  netprobe::Report Report();

 private:
  struct sample {
    Time at;
    bool ok = false;
    Duration rtt{0};
  };
  Pinger* pinger_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<sample>> samples_;
  std::unordered_map<std::string, std::string> roles_;
  std::string unavailable_;
};

struct Link {
  std::string Name;
  std::string Role;  // "wan" or "lan"
  bool Up = false;
  int64_t SpeedMbps = 0;
  void JsonFields(base::json::Fields& f);
};

// The uplink and LAN ports among the interfaces.
std::vector<Link> Links(const std::vector<linuxnetinfo::Interface>& ifaces, const std::vector<linuxnetinfo::Fact>& facts,
                        const std::string& uplink, const std::function<int64_t(const std::string&)>& speed);
bool privateV4(const linuxnetinfo::Interface& i);

}  // namespace zevra::netprobe
