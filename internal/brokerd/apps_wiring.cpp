// The containers and apps families on the gate and the job runner, and the
// apps' unit follow-up as a background task.
#include <cstdlib>

#include "internal/broker/apps/apps.h"
#include "internal/broker/containers/containers.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

namespace {

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

base::errors::Error wireContainers(Broker& b) {
  broker::containers::ContainersConfig cc = containersSettings(b.conf);
  cc.Gate = b.gate.get();
  cc.Logger = b.logger;
  return broker::containers::RegisterContainersVerbs(b.registry, cc);
}

base::errors::Error wireApps(Broker& b) {
  // The test overrides move what a root program trusts, writes and reads:
  // each is said at start, so a machine never runs with one unnoticed.
  if (std::string trust = envOf("ZEVRA_TEST_APPS_TRUST"); !trust.empty()) {
    b.logger.Printf("WARNING: apps are treated as certified because a test says so (ZEVRA_TEST_APPS_TRUST=%s), not "
                    "for real",
                    trust);
  }
  for (const char* name : {"ZEVRA_TEST_APPS_DIR", "ZEVRA_TEST_APPS_UNIT_DIR"}) {
    if (std::string v = envOf(name); !v.empty()) {
      b.logger.Printf("WARNING: apps: a test moved a folder the broker writes or reads as root (%s=%s), not for real",
                      name, v);
    }
  }

  broker::apps::AppsConfig ac = appsSettings(b.conf, b.version, {.dataDir = envOf("ZEVRA_TEST_APPS_DIR")});
  ac.Installer = b.installer.get();
  ac.Gate = b.gate.get();
  ac.Logger = b.logger;
  if (!ac.CheckListener) {
    b.logger.Print("WARNING: apps_urls is set, so no app's port is checked for who holds it before a name, password "
                   "or key is sent to it");
  }
  ac.Settled = &b.settled;
  ac.Later = taskStarter(b);
  return broker::apps::RegisterAppsVerbs(b.registry, ac);
}

}  // namespace zevra::brokerd
