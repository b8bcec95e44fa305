// The NAS module's settings, what it reads of the machine and the
// "nas.state" object.
#include <sys/statvfs.h>

#include <algorithm>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/broker/nas/nas.h"
#include "internal/nas/common.h"
#include "internal/nas/pool.h"

namespace zevra::broker::nas {

namespace {

using base::fs::Join;

// Completes the NAS settings, then answers questions about the machine from its unit files, kernel
// views and mounted filesystems. withDefaults() must run before a nasModule is built, because the
// other methods take their paths from the finished settings. The facts are read anew on each call
// and not cached. state() joins the disks to the mount units by filesystem UUID, then adds the
// mirrors, the running job and the shares.
template <class T>
void orDefault(T& v, const T& d) {
  if (v.empty()) v = d;
}

// The defaults of the share side; the folders it writes are made now so
// that the confined broker finds them.
void sharesDefaults(NASConfig& c, const base::log::Logger& log) {
  orDefault(c.StateDir, std::string("/var/db/zevra/nas"));
  orDefault(c.SmbConf, std::string("/etc/samba/smb.conf"));
  orDefault(c.Passwd, std::string("/etc/passwd"));
  orDefault(c.Systemctl, {"systemctl"});
  orDefault(c.Useradd, std::string("useradd"));
  orDefault(c.Userdel, std::string("userdel"));
  orDefault(c.Groupadd, std::string("groupadd"));
  // Here an empty list is a real choice and is kept: only a setting that was not given at all gets
  // the default. The settings filled by orDefault treat empty as not given.
  if (!c.Services) c.Services = std::vector<std::string>{"smbd", "wsdd2.service"};
  if (!c.Off) c.Off = std::vector<std::string>{"nmbd", "zevra-wsdd.service"};
  orDefault(c.Smbstatus, {"smbstatus"});
  orDefault(c.Smbcontrol, {"smbcontrol"});
  // A folder that cannot be made is logged and does not stop the start. The state folder is open
  // to its owner alone, as the share logins are kept in it.
  if (Error err = base::fs::MkdirAll(c.StateDir, 0700); !err.ok()) log.Printf("WARNING: nas: %v", err);
  if (Error err = base::fs::MkdirAll(base::fs::Dir(c.SmbConf), 0755); !err.ok()) log.Printf("WARNING: nas: %v", err);
}

// Bytes of the filesystem at a mount point: (total, free to users, used).
struct fsBytes {
  bool ok = false;
  int64_t total = 0, avail = 0, used = 0;
};

// Block counts are in units of f_frsize. With 4096-byte units, 1000 blocks, 300 free and 250 free
// to users, the total is 4096000, avail 1024000 and used 2867200. Used and avail need not add up
// to the total, because some free blocks can be reserved.
fsBytes statOf(const std::string& at) {
  struct statvfs st;
  if (::statvfs(at.c_str(), &st) != 0) return {};
  const auto size = static_cast<int64_t>(st.f_frsize);
  return {true, static_cast<int64_t>(st.f_blocks) * size, static_cast<int64_t>(st.f_bavail) * size,
          static_cast<int64_t>(st.f_blocks - st.f_bfree) * size};
}

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// The order matters: AppUnits copies UnitDir, the logger must exist before sharesDefaults uses it,
// and NoteDir builds on the StateDir set there, giving /var/db/zevra/nas/mirrors by default.
NASConfig withDefaults(NASConfig c) {
  if (c.Roots.Sys.empty()) c.Roots = lib::Machine;
  orDefault(c.UnitDir, std::string("/etc/systemd/system"));
  orDefault(c.AppUnits, c.UnitDir);
  orDefault(c.MountRoot, std::string("/srv"));
  if (!c.Logger) c.Logger = base::log::Logger();
  sharesDefaults(c, *c.Logger);
  orDefault(c.NoteDir, Join(c.StateDir, "mirrors"));
  orDefault(c.UdevRulesDir, Join(c.Roots.Run, "udev/rules.d"));
  return c;
}

// The logger is taken from cfg_, since cfg has been moved from by then; this needs cfg_ declared
// before log_. The logger must be set, which withDefaults ensures.
nasModule::nasModule(NASConfig cfg) : cfg_(std::move(cfg)), log_(*cfg_.Logger) {}

std::pair<std::vector<lib::Mounted>, std::set<std::string>> nasModule::taken() const {
  std::vector<lib::Mounted> zevra = lib::ZevraMounts(cfg_.UnitDir);
  std::set<std::string> names;
  for (const lib::Mounted& m : zevra) names.insert(m.Name);
  return {std::move(zevra), std::move(names)};
}

std::vector<std::string> nasModule::appsOn(const std::string& at) const {
  std::vector<std::string> out;
  for (const std::string& file : lib::listOrNothing(cfg_.AppUnits)) {
    // The length test comes first so that the suffix position cannot wrap below zero. A name like
    // zevra-dns.service passes.
    if (!lib::hasPrefix(file, "zevra-") || file.size() < 8 || file.substr(file.size() - 8) != ".service") continue;
    auto text = base::fs::ReadFile(Join(cfg_.AppUnits, file));
    if (!text.ok()) continue;
    auto [unit, ok] = zevra::apps::ReadUnit(*text);
    if (!ok) continue;
    std::vector<std::string> paths = {unit.Data};
    for (const auto& [id, path] : unit.Folders) paths.push_back(path);
    for (const std::string& p : paths) {
      if (p.empty() || !lib::Under(p, at)) continue;
      std::optional<zevra::apps::App> app = zevra::apps::Get(unit.ID);
      out.push_back(app ? app->Name : unit.ID);
      // One matching path is enough, so an app with several folders on the disk is named once.
      break;
    }
  }
  return out;
}

// Decides from the mount unit's text and not from the pool, so the disk does not have to be
// mounted for an answer.
bool nasModule::unitMirrored(const std::string& name) const {
  auto text = base::fs::ReadFile(Join(cfg_.UnitDir, lib::UnitName(name)));
  return lib::UnitMirrored(text.ok() ? *text : "");
}

// found stays false when no mount unit has the name. A disk counts as mounted only if its pool is
// known and its mount point is in use.
diskFacts nasModule::mirrorFacts(const std::string& name) const {
  diskFacts f;
  for (const lib::Mounted& m : lib::ZevraMounts(cfg_.UnitDir)) {
    if (m.Name != name) continue;
    f.mount = m;
    f.found = true;
    auto [pool, known] = lib::PoolOf(cfg_.Roots, m.UUID);
    f.mirror.pool = pool;
    f.mirror.mounted = known && lib::MountedAt(cfg_.Roots.Proc, m.At);
    // On a folder with nothing mounted, statvfs would describe the filesystem beneath it, so the
    // usage is read only after the mount is confirmed.
    if (f.mirror.mounted) {
      const fsBytes b = statOf(m.At);
      if (b.ok) f.mirror.used = b.used;
    }
    break;
  }
  return f;
}

json::Value nasModule::state() {
  json::Object out;
  // Both lists are set up front, so the early return below still gives the reader two empty lists
  // beside the problem.
  out["disks"] = json::Array();
  out["mounts"] = json::Array();
  auto disks = lib::Disks(cfg_.Roots);
  if (!disks.ok()) {
    out["problem"] = "the disks could not be read: " + disks.error().message();
    return out;
  }
  auto [zevra, names] = taken();
  std::map<std::string, std::string> by_uuid;
  for (const lib::Mounted& m : zevra) by_uuid.emplace(m.UUID, m.Name);

  json::Array disk_list;
  for (const lib::Disk& d : *disks) {
    json::Object o;
    o["name"] = d.Name;
    o["bytes"] = d.Bytes;
    o["model"] = d.Model;
    o["serial"] = d.Serial;
    o["usb"] = d.USB;
    o["removable"] = d.Removable;
    o["system"] = d.System;
    o["read_only"] = d.ReadOnly;
    json::Array parts;
    for (const lib::Part& p : d.Parts) {
      json::Object po;
      po["name"] = p.Name;
      po["bytes"] = p.Bytes;
      po["fstype"] = p.FSType;
      po["label"] = p.Label;
      po["mounted"] = p.Mounted;
      po["holders"] = strings(p.Holders);
      // A partition without a UUID is not looked up, as it could otherwise match a mount that has
      // none either.
      auto z = p.UUID.empty() ? by_uuid.end() : by_uuid.find(p.UUID);
      if (z != by_uuid.end()) {
        po["zevra"] = z->second;
      } else if (lib::CheckMountable(d, p, zevra).ok()) {
        po["can_mount"] = true;
        po["suggest"] = lib::SuggestName(p.Label, names);
      }
      parts.emplace_back(std::move(po));
    }
    o["parts"] = std::move(parts);
    o["holders"] = strings(d.Holders);
    o["suggest"] = lib::SuggestName("", names);
    disk_list.emplace_back(std::move(o));
  }
  out["disks"] = std::move(disk_list);

  json::Array mounts;
  for (const lib::Mounted& m : zevra) {
    json::Object o;
    o["name"] = m.Name;
    o["at"] = m.At;
    o["fstype"] = m.FSType;
    o["writable"] = m.FSType == "btrfs" || m.FSType == "ext4";
    o["apps"] = strings(appsOn(m.At));
    // A disk is mounted when some partition reports this exact mount point. If none does, size and
    // free space are left out and the mirror part gets 0 bytes used.
    bool mounted = false;
    for (const lib::Disk& d : *disks) {
      for (const lib::Part& p : d.Parts) mounted = mounted || p.Mounted == m.At;
    }
    o["mounted"] = mounted;
    int64_t used = 0;
    if (mounted) {
      if (const fsBytes b = statOf(m.At); b.ok) {
        o["bytes"] = b.total;
        o["free"] = b.avail;
        used = b.used;
      }
    }
    mirrorState(o, m, *disks, zevra, used);
    mounts.emplace_back(std::move(o));
  }
  out["mounts"] = std::move(mounts);

  if (cfg_.Installer != nullptr) {
    std::optional<install::Job> current = cfg_.Installer->Current();
    // The installer also runs jobs for other modules, so a current job is shown only if it is
    // marked as this module's.
    if (current && current->Module == "nas") {
      if (json::Value job = valueOf(*current); !job.is_null()) out["job"] = std::move(job);
    }
  }
  shareState(out);
  return out;
}

}  // namespace zevra::broker::nas
