#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/signals.h"
#include "internal/base/time/time.h"
#include "internal/conf/conf.h"
#include "internal/inherit/inherit.h"
#include "internal/installd/installd.h"
#include "internal/installer/local.h"
#include "internal/installer/serve.h"
#include "internal/installer/spool.h"
#include "internal/whois/client.h"

namespace zevra::installd {

namespace {

using base::errors::Error;
using base::format::Errorf;
using base::time::Duration;
using base::time::kSecond;

constexpr Duration kIdle = 60 * kSecond;

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// What the daemon serves with. Connections still running when a shutdown
// signal ends the loop use it until the program exits, so on that path it
// is never freed.
struct daemon {
  base::net::Listener ln;
  std::unique_ptr<whois::Client> whois;
  std::unique_ptr<installer::Local> local;
  installer::Allow allow;
};

}  // namespace

Error run(const std::string& conf_path, const base::log::Logger& logger) {
  // The carried app catalogue, checked before anything else uses it: no
  // job runs from a catalogue that does not check out.
  if (Error err = apps::Load(); !err.ok()) return err;
  auto [cfg, load_err] = conf::Load(conf_path);
  if (!load_err.ok()) return load_err;

  if (::geteuid() != 0 && !cfg.Bool("allow_unprivileged_broker", false)) return Error::New("must run as root");

  const std::vector<std::string> names = inherit::Names();
  auto named = [&names](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (!named("whois") || !named("installer")) {
    return Error::New(
        "zevra-installd is started by zevra-masterd only: without the master nobody can say who is calling");
  }

  auto d = std::make_unique<daemon>();
  base::errors::Result<base::net::Conn> line = inherit::Conn("whois");
  if (!line.ok()) return Errorf("the master's line: %w", line.error());
  d->whois = std::make_unique<whois::Client>(std::move(*line));
  base::errors::Result<base::net::Listener> ln = inherit::Listener("installer");
  if (!ln.ok()) return ln.error();
  d->ln = std::move(*ln);

  const std::string upgrade_dir = cfg.Str("upgrade_dir", "/var/db/zevra/upgrade");
  const std::string zevra_user = cfg.Str("zevra_user", "_zevra");
  const int64_t upload_uid = installer::SpoolUID(zevra_user);
  if (upload_uid < 0) logger.Warnf("no account %q; uploads are not checked for their owner", zevra_user);

  const std::string keyring = cfg.Str("debian_keyring", "/usr/share/keyrings/debian-archive-keyring.gpg");
  const std::string sbin_dir = cfg.Str("sbin_dir", "/usr/local/sbin");
  const std::string web_dir = cfg.Str("web_dir", "/usr/local/share/zevra/web");

  installer::Config jobs;
  if (installer::AppsFromSettings(jobs.Apps, cfg)) {
    logger.Warnf("app jobs use the tools and folders the configuration names (apps_*), not the system's own");
  }
  // An app's unit reads its first-start settings where the broker's apps
  // family writes them; empty is the same default on both sides.
  jobs.Apps.FirstEnvDir = cfg.Str("apps_state_dir", "");
  if (installer::DisksFromSettings(jobs.Disks, cfg)) {
    logger.Warnf("disks are read and mounted where the configuration says (nas_*), not the system's own");
  }
  // A minute of waiting is more than a test should sit through.
  Duration idle = kIdle;
  if (std::string v = envOf("ZEVRA_TEST_INSTALLD_IDLE"); !v.empty()) {
    base::errors::Result<Duration> parsed = base::time::ParseDuration(v);
    if (parsed.ok() && *parsed > Duration()) {
      idle = *parsed;
      logger.Warnf("leaving after %s without a connection as a test says (ZEVRA_TEST_INSTALLD_IDLE)", idle.String());
    }
  }

  jobs.BundleSpool = base::fs::Join(upgrade_dir, "spool", "bundle.tar.gz");
  jobs.UploadUID = upload_uid;
  jobs.Keyring = keyring;
  jobs.Upgrade = {sbin_dir, base::fs::Dir(web_dir), upgrade_dir, kVersion};
  jobs.Version = kVersion;
  jobs.Machine = {base::fs::Join(sbin_dir, "zevractl"), conf_path};
  // The master releases the same hold at its start; a test keeps it in
  // its own tree.
  jobs.PolicyRcd = cfg.Str("policy_rcd", "");
  jobs.DoH = installer::DoHSettings(cfg);
  jobs.Logger = logger;
  jobs.defaults();

  d->local = std::make_unique<installer::Local>(std::move(jobs));
  (void)d->local->ReleaseServices();
  whois::Client* who = d->whois.get();
  d->allow = installer::BrokerOnly([who](int32_t pid) { return who->Who(pid); });

  base::net::Listener* listener = &d->ln;
  base::sync::ShutdownWatcher signals([&logger, listener](int sig) {
    logger.Printf("caught %s, shutting down", base::sync::SignalName(sig));
    (void)listener->Close();
  });

  logger.Printf("zevra-installd %s: started for a job from the broker; not confined, by design", kVersion);
  Error err = installer::ServeUntilIdle(d->ln, *d->local, d->allow, logger, idle);
  if (err.ok()) return Error();
  // Jobs that may still run keep what they use.
  (void)d.release();
  if (base::errors::Is(err, base::net::ErrClosed)) return Error();
  return err;
}

}  // namespace zevra::installd
