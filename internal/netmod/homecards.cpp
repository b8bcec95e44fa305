/*
 * Keeps the WAN name and the interface list from one overview read for 30 s. lastWAN() goes
 * through topology() and also remembers the last non-empty WAN, which a refill does not clear.
 */
#include "internal/netmod/homecards.h"

#include "internal/netmod/readers.h"

namespace zevra::netmod {

homeCards::homeCards(IPRunner ip, base::time::Clock& clock) : ip_(std::move(ip)), clock_(clock) { conns.Keep = 40; }

std::pair<std::string, std::vector<std::string>> homeCards::topology(const base::context::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::time::SteadyTime now = clock_.Steady();
  if (at_ && now - *at_ < std::chrono::seconds(30)) return {wan_, names_};
  // A failed read is kept like a good one, so a broken ip is not run at
  // every request.
  at_ = now;
  wan_.clear();
  names_.clear();
  Result<Overview> o = overview(ctx, ip_);
  if (!o.ok()) return {};
  for (const linuxnetinfo::Fact& f : o->facts) {
    if (f.Role == "wan") wan_ = f.Interface;
  }
  for (const linuxnetinfo::Interface& i : o->interfaces) {
    if (!i.Name.empty() && i.Name != "lo") names_.push_back(i.Name);
  }
  return {wan_, names_};
}

std::string homeCards::lastWAN(const base::context::Context& ctx) {
  // topology() locks mu_ itself, and std::mutex is not recursive, so the lock here must wait until
  // it has returned.
  std::string wan = topology(ctx).first;
  std::lock_guard<std::mutex> lock(mu_);
  if (!wan.empty()) knownWAN_ = wan;
  return knownWAN_;
}

void homeCards::forgetTopology() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the timestamp goes; knownWAN_ survives.
  at_.reset();
}

}  // namespace zevra::netmod
