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

#include "internal/base/errors/errors.h"
#include "internal/broker/commit/commit.h"
#include "internal/dnsmasqconf/dnsmasqconf.h"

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

// What the DHCP and DNS family puts into its handle once its manager is
// built.
struct DHCPFill {
  // The "dhcp" manager: its state directory holds "model.json".
  std::shared_ptr<commit::CommitManager> Manager;
  // The dnsmasq program.
  std::string Bin;
  // The live LAN interface and its address.
  std::function<std::string()> Lan;
  std::function<std::string()> LanAddr;
  // Whether the module "dhcp" is on; absent: there is no gate, so it is.
  std::function<bool()> DHCPOn;
  // Brings the installed configuration in line with "model.json"; called
  // with the manager's change lock held.
  std::function<base::errors::Error()> EnsureLocked;
};

// The DHCP and DNS family's handle: how other families (the Router switch,
// encrypted DNS, the host-name and midnight hooks) and "dns.querylog.set"
// read and change the stored model without a commit of their own.
//
// Every edit of "model.json" made here runs under the manager's change
// lock, which commits, undos and the start-up reconcile hold too: the test
// for a pending commit and the write that follows cannot be overtaken by a
// commit, and two edits never overwrite each other.
class DHCPControl : public control {
 public:
  void SetManager(std::shared_ptr<commit::CommitManager> m);
  // Fills the handle; the hold, when set already, stays.
  void Fill(DHCPFill f);

  // Makes the model follow the LAN (interface, router, DNS server, pool);
  // nothing is installed. No stored model: nothing to follow.
  base::errors::Error FollowLAN();
  // Whether encrypted DNS is on, and the plain servers to fall back on;
  // off and none when the model cannot be read.
  std::pair<bool, std::vector<std::string>> Upstream() const;
  // The exact bytes of "model.json", and whether it could be read.
  std::pair<std::string, bool> Settings() const;
  // Writes text back as "model.json" (had), or removes it (!had).
  base::errors::Error PutSettings(const std::string& text, bool had);
  // Gives name (compared without case) the address, and installs.
  base::errors::Error SetLocalName(const std::string& name, const std::string& addr);
  // "today", "on" or "off", and installs.
  base::errors::Error SetQueryLog(const std::string& mode);
  // Ends lookup logging asked for today only; whether it did.
  std::pair<bool, base::errors::Error> MidnightLog();
  // Whether a DHCP or DNS commit awaits confirmation.
  bool Pending() const;
  // Brings the installed configuration in line with "model.json".
  base::errors::Error Ensure();

 private:
  // A copy of what Fill gave, taken under the handle's lock.
  DHCPFill filled() const;
  std::string modelPath(const DHCPFill& f) const;
  // The stored model, or the LAN's default when none is stored.
  base::errors::Result<dnsmasqconf::Config> model(const DHCPFill& f) const;
  // Writes the model and installs it; the change lock is held.
  base::errors::Error putModel(const DHCPFill& f, const dnsmasqconf::Config& m) const;
  base::errors::Error writeModel(const DHCPFill& f, const dnsmasqconf::Config& m) const;

  DHCPFill fill_;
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
