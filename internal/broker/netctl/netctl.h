// The handles through which broker families that change the network reach
// each other's commit managers: the DHCP and DNS family's and the
// interfaces family's. Start-up makes one of each, empty, and hands it to
// every family that needs it; the owning family gives it its manager once
// that is built, and the firewall family makes the Router switch's hold the
// reason both refuse their own commits while a switch is in flight.
//
// The owning families extend these same types with their operations
// (following the LAN, putting a port back, ...); nobody keeps a copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/broker/commit/commit.h"

namespace zevra::broker::netctl {

// What the two controls share: the hold and the manager.
class control {
 public:
  control() = default;
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  // Replaces the operation that says why commits must wait; it may be
  // called from any task, so it must take no lock of a commit manager.
  void SetHold(std::function<std::string()> hold);
  // The reason commits must wait now, or empty.
  std::string Hold() const;

  // The owning family's manager; none until that family is wired.
  std::shared_ptr<commit::CommitManager> Manager() const;

 protected:
  mutable std::mutex mu_;
  std::function<std::string()> hold_;
  std::shared_ptr<commit::CommitManager> mgr_;
};

// The DHCP and DNS family's handle.
class DHCPControl : public control {
 public:
  void SetManager(std::shared_ptr<commit::CommitManager> m);
};

// The interfaces family's handle. Work that needs the interface manager
// (the Router switch putting a LAN port back after a restart) may be asked
// for before that family is wired; it waits in a queue until then.
class InterfacesControl : public control {
 public:
  // Sets the manager, then runs what WhenReady queued, in order, in the
  // calling task.
  void SetManager(std::shared_ptr<commit::CommitManager> m);
  // Runs fn at once when the manager is set, else once it is.
  void WhenReady(std::function<void()> fn);

 private:
  std::vector<std::function<void()>> waiting_;
};

}  // namespace zevra::broker::netctl
