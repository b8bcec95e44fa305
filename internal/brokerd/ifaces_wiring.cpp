// The interfaces step of the broker's wiring: the family's settings from
// the configuration file and its registration, which wires the interfaces
// control the firewall family already holds (and runs what it queued).
#include "internal/broker/ifaces/ifaces.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireIfaces(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::ifaces::InterfacesConfig ic;
  ic.ConfPath = c.Str("interfaces_conf", "/etc/network/interfaces");
  ic.StateDir = c.Str("interfaces_state_dir", "/var/db/zevra/net");
  ic.IfupPath = c.Str("ifup_path", "ifup");
  ic.IfdownPath = c.Str("ifdown_path", "ifdown");
  ic.Logger = b.logger;
  ic.Auditor = &b.auditor;
  ic.Settled = &b.settled;
  ic.Control = b.ifaces;
  return broker::ifaces::RegisterInterfaceVerbs(b.registry, ic);
}

}  // namespace zevra::brokerd
