// Which network interface faces the household (the LAN side, with the
// machine's address on it) and which carries the uplink (the WAN side),
// for the whole broker. Start-up fills it from the configuration file; the
// router switch changes the LAN side, and the change is written back to
// the file so that it holds after a restart. The WAN side never changes
// while the broker runs.
#pragma once

#include <shared_mutex>
#include <string>

#include "internal/base/errors/errors.h"

namespace zevra::broker::server {

namespace errors = base::errors;

class NetRoles {
 public:
  // conf_path empty: the roles live in memory only.
  NetRoles(std::string lan, std::string lan_addr, std::string wan, std::string conf_path);
  NetRoles(const NetRoles&) = delete;
  NetRoles& operator=(const NetRoles&) = delete;

  std::string Lan() const;
  std::string LanAddr() const;
  std::string Wan() const;

  // Records the new LAN interface and address in the configuration file
  // (lan_iface, lan_addr), then in memory. No reader sees the new LAN
  // before the file holds it; after a failure nothing changed.
  errors::Error SetLAN(const std::string& iface, const std::string& addr);

 private:
  mutable std::shared_mutex mu_;
  std::string lan_;
  std::string lanAddr_;
  std::string wan_;
  const std::string confPath_;
};

}  // namespace zevra::broker::server
