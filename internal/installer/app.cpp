// The app jobs: set-up, removal, data moves and the removal of old copies,
// each one AppRequest run under the job lock. Everything they leave is on
// disk: the units, the data note "data-at.json" and the list of old copies.
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/installer/local.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;

void setIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

}  // namespace

void AppConfig::defaults() {
  setIfEmpty(UnitDir, "/etc/systemd/system");
  setIfEmpty(DataRoot, "/var/lib/zevra/apps");
  setIfEmpty(Podman, "podman");
  setIfEmpty(Systemctl, "systemctl");
  setIfEmpty(Useradd, "useradd");
  setIfEmpty(Userdel, "userdel");
  setIfEmpty(Passwd, "/etc/passwd");
  setIfEmpty(DevRoot, "/dev");
  if (!Lookup) Lookup = apps::Get;
}

bool AppsFromTestVariables(AppConfig& c) {
  bool any = false;
  auto take = [&any](std::string& field, const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return;
    field = v;
    any = true;
  };
  take(c.UnitDir, "ZEVRA_TEST_APPS_UNIT_DIR");
  take(c.DataRoot, "ZEVRA_TEST_APPS_DIR");
  take(c.Podman, "ZEVRA_TEST_APPS_PODMAN");
  take(c.Systemctl, "ZEVRA_TEST_APPS_SYSTEMCTL");
  take(c.Account, "ZEVRA_TEST_APPS_ACCOUNT");
  return any;
}

std::pair<std::string, Error> Local::App(const Context&, const AppRequest&, const Progress&) { return notHere("app"); }

}  // namespace zevra::installer
