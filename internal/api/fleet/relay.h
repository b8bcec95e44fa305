// The relay side of zevra-api: the relay setting in "relay.json", the relay
// client that runs while a relay is joined, the cache of machines joined
// to it, and the blocking at the relay of addresses from which sign-ins
// from outside keep failing. The handlers of the relay page are in
// relay.cpp beside these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/crypto/x509.h"
#include "internal/relay/relay.h"

namespace zevra::api {

// "relay.json".
struct relayConf {
  std::string relay;
  bool outside = false;
  Time joined;
  std::string name;  // the name the relay knows this zevra by
  void JsonFields(base::json::Fields& f);
};

// The failed sign-ins from outside per address and the blocks they led
// to. Only the last hour of failures counts, so addresses whose failures
// are all older are forgotten; both tables are bounded, so a stream of
// ever new addresses cannot grow them without end.
class relayBlocks {
 public:
  static constexpr size_t kMaxFails = 4096;
  static constexpr size_t kMaxBlocks = 1024;
  static constexpr int kFailures = 10;

  // Counts a failure of key at now; the end of the block it starts, if any.
  std::optional<Time> failed(const std::string& key, Time now);
  // Forgets key's block and failures; whether it had a block (ended or not).
  bool lift(const std::string& key);
  // The blocks whose end is after now, by key.
  std::vector<std::pair<std::string, Time>> running(Time now) const;
  size_t fails() const { return fails_.size(); }
  size_t blocks() const { return blocks_.size(); }

 private:
  struct block {
    Time until;
    int times = 0;
  };
  void dropFails(const std::string& key);
  std::map<std::string, std::vector<Time>> fails_;
  std::set<std::pair<Time, std::string>> failOrder_;  // newest failure of each key
  std::map<std::string, block> blocks_;
  std::set<std::pair<Time, std::string>> blockOrder_;  // end of each block
};

// The relay state of one server, published by StartRelay.
struct relayState {
  RelayOptions opt;
  Context ctx;
  std::mutex mu;  // before the server's fleet lock and the client's lock
  std::optional<relayConf> conf;
  std::shared_ptr<relay::Client> client;
  base::context::CancelFunc stop;
  std::vector<relay::Peer> zevras;
  Time zevrasAt;
  bool asking = false;
  relayBlocks signins;
};

// The canonical text of an IP address, IPv4-mapped addresses unmapped;
// "" when the text is no IP address.
std::string blockKey(std::string_view addr);

// A join code "relay host/CODE": the cleaned host and the normalised code,
// or false when it is not one.
bool splitJoinCode(std::string_view text, std::string* host, std::string* code);

}  // namespace zevra::api
