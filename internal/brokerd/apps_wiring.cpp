#include <cstdlib>

#include "internal/broker/apps/apps.h"
#include "internal/broker/containers/containers.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// "name=value" items of a list setting; an item without "=", or with
// nothing before it, is left out.
std::map<std::string, std::string> pairsOf(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trimmed(item.substr(0, eq));
    if (name.empty()) continue;
    out[name] = trimmed(item.substr(eq + 1));
  }
  return out;
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

base::errors::Error wireApps(Broker& b) {
  const conf::Conf& c = b.conf;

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

  broker::containers::ContainersConfig cc;
  if (std::vector<std::string> on = c.List("containers_on"); !on.empty()) cc.OnCmds = {on};
  cc.Socket = c.Str("containers_socket", "");
  cc.Systemctl = c.List("containers_systemctl");
  cc.Gate = b.gate.get();
  cc.Logger = b.logger;
  ZEVRA_RETURN_IF_ERROR(broker::containers::RegisterContainersVerbs(b.registry, cc));

  broker::apps::AppsConfig ac;
  ac.StateDir = c.Str("apps_state_dir", "");
  ac.MediaStateDir = c.Str("media_state_dir", "");
  // Made at every start: tests point it into their own tree.
  ac.DataRoot = envOf("ZEVRA_TEST_APPS_DIR");
  if (ac.DataRoot.empty()) ac.DataRoot = c.Str("apps_data_dir", "");
  ac.URLs = pairsOf(c.List("apps_urls"));
  ac.Folders = pairsOf(c.List("apps_folders"));
  ac.Version = b.version;
  ac.Systemctl = c.List("apps_systemctl");
  ac.Installer = b.installer.get();
  ac.Gate = b.gate.get();
  ac.Logger = b.logger;
  ac.CheckListener = c.List("apps_urls").empty();
  if (!ac.CheckListener) {
    b.logger.Print("WARNING: apps_urls is set, so no app's port is checked for who holds it before a name, password "
                   "or key is sent to it");
  }
  ac.DiskUnits = c.Str("nas_units", "");
  ac.DiskProc = c.Str("nas_proc", "");
  ac.ResolvConf = c.Str("apps_resolv_conf", "");
  ac.DNSEvery = c.Dur("apps_dns_every", 30 * base::time::kSecond);
  ac.Settled = &b.settled;
  ac.Later = [&b](std::function<void(const base::context::Context&)> task) {
    b.tasks.push_back([&b, task = std::move(task)] {
      const base::context::Context ctx = b.stopping.ctx();  // a copy, as in every task
      task(ctx);
    });
  };
  return broker::apps::RegisterAppsVerbs(b.registry, ac);
}

}  // namespace zevra::brokerd
