#include "internal/broker/nas/nas.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireNAS(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::nas::NASConfig nc;
  nc.Roots = {.Sys = c.Str("nas_sys", "/sys"), .Proc = c.Str("nas_proc", "/proc"), .Run = c.Str("nas_run", "/run")};
  nc.UnitDir = c.Str("nas_units", "");
  nc.StateDir = c.Str("nas_state_dir", "");
  nc.SmbConf = c.Str("nas_smb_conf", "");
  nc.Passwd = c.Str("nas_passwd", "");
  nc.Systemctl = c.List("nas_systemctl");
  nc.Useradd = c.Str("nas_useradd", "");
  nc.Userdel = c.Str("nas_userdel", "");
  nc.Groupadd = c.Str("nas_groupadd", "");
  nc.Smbstatus = c.List("nas_smbstatus");
  nc.Smbcontrol = c.List("nas_smbcontrol");
  nc.Installer = b.installer.get();
  nc.Gate = b.gate.get();
  nc.Logger = b.logger;
  // Mirrors are looked at once a minute, from when the broker is confined.
  nc.Tend = 60 * base::time::kSecond;
  nc.StartTask = taskStarter(b);
  return broker::nas::RegisterNASVerbs(b.registry, nc);
}

}  // namespace zevra::brokerd
