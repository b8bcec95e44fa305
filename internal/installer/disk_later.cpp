// The disk operations whose work comes with the daemon's mirroring, tending
// and share folders. Until then each answers that it is not done, and the
// two helpers the format and eject jobs share with them do the least those
// jobs need.
#include <sys/statvfs.h>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/installer/local.h"

namespace zevra::installer {

namespace {

Local::Job notYet(const std::string& op) {
  Error err = base::format::Errorf("the installer does not do the disk op %q yet", op);
  return {"", err};
}

struct sharesFile {
  std::vector<nas::Share> shares;
  void JsonFields(json::Fields& f) { f("shares", shares); }
};

}  // namespace

void mirrorDefaults(DiskConfig& c) {
  auto set = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  set(c.Btrfs, "/usr/bin/btrfs");
  set(c.SystemdRun, "systemd-run");
  set(c.Mount, "mount");
  set(c.ScrubDir, "/var/db/zevra/nas/scrub");
  set(c.NoteDir, "/var/db/zevra/nas/mirrors");
  set(c.UdevRulesDir, "/run/udev/rules.d");
  if (!c.UsedOf) {
    c.UsedOf = [](const std::string& path) -> int64_t {
      struct statvfs st {};
      if (::statvfs(path.c_str(), &st) != 0) return 0;
      return static_cast<int64_t>(st.f_blocks - st.f_bfree) * static_cast<int64_t>(st.f_frsize);
    };
  }
}

std::vector<nas::Share> readShares(const std::string& path) {
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  sharesFile f;
  if (!text.ok() || !json::Unmarshal(*text, f).ok()) return {};
  return f.shares;
}

Local::Job Local::tendDisks(const Context&, const Progress&, const DiskConfig&, const DiskRequest&) {
  return notYet("tend");
}

Local::Job Local::mirrorDisk(const Context&, const Progress&, const DiskConfig&, const DiskRequest&) {
  return notYet("mirror");
}

Local::Job Local::replaceDisk(const Context&, const Progress&, const DiskConfig&, const DiskRequest&) {
  return notYet("replace");
}

Local::Job Local::unmirrorDisk(const Context&, const Progress&, const DiskConfig&, const DiskRequest&) {
  return notYet("unmirror");
}

Local::Job Local::shareFolder(const Context&, const Progress&, const DiskConfig&, const DiskRequest&) {
  return notYet("folder");
}

Local::Job Local::noteOp(const Context&, const DiskConfig&, const DiskRequest& req) { return notYet(req.Op); }

}  // namespace zevra::installer
