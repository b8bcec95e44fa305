#include "internal/broker/nas/nas.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireNAS(Broker& b) {
  broker::nas::NASConfig nc = nasSettings(b.conf);
  nc.Installer = b.installer.get();
  nc.Gate = b.gate.get();
  nc.Logger = b.logger;
  nc.Auditor = &b.auditor;
  // Mirrors are looked at once a minute, from when the broker is confined.
  nc.StartTask = taskStarter(b);
  return broker::nas::RegisterNASVerbs(b.registry, nc);
}

}  // namespace zevra::brokerd
