// zevra-api's life: configuration, confinement, listeners, the shared
// objects, the servers and the ordered stop on SIGINT or SIGTERM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"
#include "internal/conf/conf.h"
#include "internal/httpx/proxies.h"

namespace zevra::api {

// The whole life of the process; returns once a signal-initiated stop has
// drained, or with the failure that ended it.
base::errors::Error Run(const std::string& config_path, const base::log::Logger& logger);

// The checked listen list ("127.0.0.1:8080" when empty), "*:" read as ":".
base::errors::Result<std::vector<std::string>> listenAddrs(const std::vector<std::string>& listen);
// Those addresses that are not loopback-only.
std::vector<std::string> publicAddrs(const std::vector<std::string>& addrs);
base::errors::Result<httpx::TrustedProxies> trustedProxies(const conf::Conf& cfg, const base::log::Logger& logger);
// The hint added to a database failure when its directory is an empty
// mount point that fstab lists and that is not mounted.
std::string mountHint(const std::string& db, const std::string& fstab = "/etc/fstab",
                      const std::string& mounts = "/proc/mounts");
// The port of the first address that has one, else "443".
std::string httpsPortOf(const std::vector<std::string>& addrs);
// The plain-HTTP redirect server's handler: 308 to the HTTPS port.
base::http::Handler redirectHandler(std::string https_port);

struct unveilUnit {
  std::string path;
  std::string perms;
};
std::vector<unveilUnit> apiUnveils(const conf::Conf& cfg, const std::string& db, const std::string& module_dir,
                                   const std::string& web_dir, const std::string& broker_socket,
                                   const std::string& tls_cert, const std::string& tls_key);
// Logs the confinement in force.
void applySandbox(const base::log::Logger& logger);

}  // namespace zevra::api
