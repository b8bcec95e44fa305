/*
 * Keeps the interface roles behind one reader-writer lock. The getters return copies made under
 * the shared lock, so callers hold nothing that a later SetLAN could change.
 */
#include "internal/broker/server/netroles.h"

#include <mutex>

#include "internal/base/format/format.h"
#include "internal/conf/conf.h"

namespace zevra::broker::server {

NetRoles::NetRoles(std::string lan, std::string lan_addr, std::string wan, std::string conf_path)
    : lan_(std::move(lan)), lanAddr_(std::move(lan_addr)), wan_(std::move(wan)), confPath_(std::move(conf_path)) {}

std::string NetRoles::Lan() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return lan_;
}

std::string NetRoles::LanAddr() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return lanAddr_;
}

std::string NetRoles::Wan() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return wan_;
}

errors::Error NetRoles::SetLAN(const std::string& iface, const std::string& addr) {
  // Held through the file work as well, so two changes cannot interleave their load and write, and
  // readers wait until the outcome is settled.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!confPath_.empty()) {
    // Loaded afresh on each call, so the two keys are set on the file's present content.
    auto [c, err] = conf::Load(confPath_);
    if (!err.ok()) return base::format::Errorf("reading %s: %w", confPath_, err);
    if (errors::Error werr = c.SetKeys({{"lan_iface", iface}, {"lan_addr", addr}}); !werr.ok()) {
      return base::format::Errorf("writing %s: %w", confPath_, werr);
    }
  }
  lan_ = iface;
  lanAddr_ = addr;
  return errors::Error();
}

}  // namespace zevra::broker::server
