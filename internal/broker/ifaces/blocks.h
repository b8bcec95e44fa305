// Far-end blocks: one device of the home network kept from one place on
// the internet, by address or by a name with the addresses it was seen to
// have. The store keeps them in "blocked.json"; the firewall turns them
// into drop rules for the device's forwarded traffic.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/ifaces/statefile.h"
#include "internal/broker/server/registry.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::broker::ifaces {

inline constexpr size_t kMaxBlocks = 256;
inline constexpr size_t kMaxBlockAddrs = 64;

struct Block {
  std::string MAC;
  std::string Key;
  std::vector<std::string> Addrs;  // earliest given first
  base::time::Time At;
  std::string By;

  // The key's text after its kind: the address or the name.
  std::string What() const;
  void JsonFields(base::json::Fields& f);
};

struct BlocksConfig {
  std::string Path;  // "blocked.json" in fw_state_dir
  // Whether this machine routes the devices' traffic; absent: it does.
  std::function<bool()> Available;
  // Told after a change, with the store's lock released.
  std::function<void(const base::context::Context&)> Changed;
  // A non-empty text refuses changes for now, with that text as the
  // reason: they could not reach the firewall until then. Called with the
  // store's lock released.
  std::function<std::string()> Held;
  // The clock; absent: the system clock.
  std::function<base::time::Time()> Now;
  // Absent: the standard logger.
  std::optional<base::log::Logger> Logger;
};

// The address a far-end key names ("addr:" and the canonical text), or
// whether it is a name ("name:" and a name farEndName accepts).
std::pair<std::optional<base::net::IP>, bool> blockKey(std::string_view key);
bool farEndName(std::string_view name);
// Merges candidates into known, the most recent last; the list and how
// many were new.
std::pair<std::vector<std::string>, int> addAddrs(std::vector<std::string> known,
                                                  const std::vector<std::string>& candidates);

class Blocks {
 public:
  explicit Blocks(BlocksConfig cfg);

  std::vector<Block> List();
  std::vector<nftconf::Blocked> Rules();
  bool Available() const { return !cfg_.Available || cfg_.Available(); }
  std::string Held() const { return cfg_.Held ? cfg_.Held() : ""; }
  // The record as stored, and a problem (empty on success).
  std::pair<Block, std::string> Set(const base::context::Context& ctx, std::string mac, std::string key,
                                    const std::string& addr, const std::string& by);
  std::pair<bool, std::string> Clear(const base::context::Context& ctx, std::string mac, std::string key);
  std::pair<int, std::string> Learn(const base::context::Context& ctx, std::string key,
                                    const std::vector<std::string>& addrs);

 private:
  // The stored records; a file that is there but cannot be read or
  // decoded is an error, so that no change overwrites it.
  base::errors::Result<std::vector<Block>> load();
  // The same, shared with the kept copy.
  base::errors::Result<std::shared_ptr<const std::vector<Block>>> kept();
  base::errors::Error save(std::vector<Block> blocks);
  void changed(const base::context::Context& ctx) const {
    if (cfg_.Changed) cfg_.Changed(ctx);
  }

  BlocksConfig cfg_;
  std::mutex mu_;
  KeptRecords<Block> kept_;  // under mu_
};

// Registers "core.block.state", "core.block.set", "core.block.clear" and
// "core.block.learn".
base::errors::Error RegisterBlockVerbs(server::Registry& reg, std::shared_ptr<Blocks> store);

}  // namespace zevra::broker::ifaces
