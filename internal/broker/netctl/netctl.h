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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/broker/commit/commit.h"
#include "internal/dnsmasqconf/dnsmasqconf.h"
#include "internal/ifupdown/ifupdown.h"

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
  // Whether "model.json" renders a configuration dnsmasq takes, installing
  // nothing; called with the manager's change lock held.
  std::function<base::errors::Error()> CheckLocked;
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
  // Whether "model.json" renders a configuration dnsmasq takes; nothing is
  // installed. Without the DHCP and DNS family there is nothing to check.
  base::errors::Error Check();
  // Whether the DHCP and DNS family filled the handle.
  bool Present() const;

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

// Whether name may stand in a command line or the interfaces family's
// apply script: 1 to 15 bytes of ASCII letters, digits, ".", "_" and "-",
// not dots alone. Stricter than the interfaces file editor, which allows
// "@" and ":".
bool validIfaceForShell(std::string_view name);
// text as one single-quoted shell word.
std::string shQuote(std::string_view text);
// The interfaces file at path with want's stanza set; a missing file
// counts as empty.
base::errors::Result<std::string> renderInterfaces(const std::string& path, const ifupdown::Interface& want);

// A command's end: its error, and its standard output and error together.
struct IfaceRun {
  base::errors::Error err;
  std::string output;
};

// What the interfaces family puts into its handle once its manager is
// built.
struct InterfacesFill {
  std::shared_ptr<commit::CommitManager> Manager;
  std::string ConfPath;
  std::string Ifdown;  // the ifdown program
  std::string IP;      // the ip program
  // Absent: nothing is logged.
  std::optional<base::log::Logger> Logger;
  // Runs argv for at most 30 s, outside the broker's confinement when
  // outside is set.
  std::function<IfaceRun(const std::vector<std::string>& argv, bool outside)> Run;
};

// The interfaces family's handle: how the Router switch and the Wi-Fi
// verbs change one port without a verb call. Work that needs the interface
// manager (the Router switch putting a LAN port back after a restart) may
// be asked for before that family is wired; it waits in a queue until
// then.
class InterfacesControl : public control {
 public:
  // Sets the manager, then runs what WhenReady queued, in order, in the
  // calling task.
  void SetManager(std::shared_ptr<commit::CommitManager> m);
  // Fills the handle, then sets the manager as SetManager does.
  void Fill(InterfacesFill f);
  // Runs fn at once when the manager is set, else once it is.
  void WhenReady(std::function<void()> fn);

  // Whether an interface change awaits confirmation.
  bool Pending() const;
  // The method of iface's first "inet" stanza; empty when there is none,
  // the file cannot be read or the handle is not wired.
  std::string Method(const std::string& iface) const;
  // The interfaces file's text; empty when it is missing.
  base::errors::Result<std::string> Body() const;
  // Gives iface a fixed address (netmask 255.255.255.0), final at once.
  base::errors::Error SetStatic(const std::string& iface, const std::string& addr, const std::string& actor,
                                const std::string& note);
  // Puts iface's lines back as prev (an earlier whole file) had them,
  // final at once; with nothing for iface in prev its stanza goes.
  base::errors::Error PutBack(const std::string& iface, const std::string& prev, const std::string& actor,
                              const std::string& note);
  // Makes iface a DHCP client, provisionally, with a 60 s window.
  base::errors::Result<commit::PendingInfo> ToDHCP(const std::string& iface, const std::string& actor,
                                                   const std::string& note);

 private:
  InterfacesFill filled() const;
  // The wired fill, or why iface cannot be changed.
  base::errors::Result<InterfacesFill> forChange(const std::string& iface) const;
  template <class... Args>
  void logf(const InterfacesFill& f, std::string_view fmt, const Args&... args) const {
    if (f.Logger) f.Logger->Printf(fmt, args...);
  }

  InterfacesFill fill_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace zevra::broker::netctl
