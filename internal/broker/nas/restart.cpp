// What a disk job cut short left behind. After the broker's restart, or
// when the install daemon went away in the middle of a job, the job's
// record says what is on the disk now, not only that the job was cut
// short: a job that had got to its end is done, and one that had not says
// what a retry has left to do.
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/broker/nas/nas.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/common.h"

namespace zevra::broker::nas {

namespace {

using base::format::Format;

// What is on a disk or a partition, as users read it.
std::string holds(const std::vector<lib::Disk>& disks, const std::string& device) {
  std::vector<lib::Part> parts;
  if (auto [d, found] = lib::Find(disks, device); found) {
    parts = d.Parts;
  } else if (lib::FoundPart f = lib::FindPart(disks, device); f.found) {
    parts = {f.part};
  } else {
    return "/dev/" + device + " is not here";
  }
  std::vector<std::string> filesystems;
  for (const lib::Part& p : parts) {
    if (p.FSType.empty()) continue;
    filesystems.push_back(p.Label.empty() ? "a " + p.FSType + " filesystem"
                                          : "a " + p.FSType + " filesystem called " + p.Label);
  }
  if (filesystems.empty()) return "/dev/" + device + " holds no filesystem";
  return "/dev/" + device + " holds " + conftext::Join(filesystems, " and ");
}

std::string verbOf(const std::string& action) { return action == "share" ? "nas.share.set" : "nas." + action; }

}  // namespace

leftBehind nasModule::lookAt(const std::string& op, const std::string& name, const std::string& device) const {
  const std::string at = base::fs::Join(cfg_.MountRoot, name);
  bool unit = false;
  for (const lib::Mounted& z : lib::ZevraMounts(cfg_.UnitDir)) unit = unit || z.Name == name;
  const bool mounted = lib::MountedAt(cfg_.Roots.Proc, at);
  base::errors::Result<std::vector<lib::Disk>> listed = lib::Disks(cfg_.Roots);
  const std::vector<lib::Disk> disks = listed.ok() ? *listed : std::vector<lib::Disk>{};
  const std::string there = device.empty() ? "" : holds(disks, device) + ", ";
  if (op == "format" || op == "mount") {
    if (unit && mounted) return {true, "it is mounted at " + at};
    if (unit) return {false, Format("its unit is written but it is not mounted; eject %s, then Retry", name)};
    return {false, there + "not mounted; Retry finishes it"};
  }
  if (op == "eject") {
    if (!unit && !mounted) return {true, name + " is ejected; it can be unplugged"};
    return {false, name + (mounted ? " is still mounted" : "'s unit is still there") + "; Retry finishes it"};
  }
  if (op == "mirror" || op == "replace") {
    for (const std::string& dev : mirrorFacts(name).mirror.pool.Devices) {
      const std::string bare = lib::hasPrefix(dev, "/dev/") ? dev.substr(5) : dev;
      if (lib::FoundPart f = lib::FindPart(disks, bare); f.found && f.disk.Name == device) {
        return {true, "/dev/" + device + " is a disk of " + name + "; the copying goes on in the background"};
      }
    }
    return {false, there + "not a disk of " + name + "; Retry finishes it"};
  }
  return {false, ""};
}

void nasModule::afterRestart(install::Job& j) const {
  const leftBehind left = lookAt(j.Action, j.Disk, j.Device);
  if (left.done) {
    j.State = "done";
    j.Problem.clear();
    for (install::Step& s : j.Steps) s.State = "done";
    if (!j.Steps.empty()) j.Steps.back().Detail = "the zevra restarted while this ran, after it was done: " + left.what;
  } else if (!left.what.empty()) {
    j.Problem = "the zevra restarted while this was running: " + left.what;
  }
  proto::Actor by;
  by.User = j.By;
  auditEnd(cfg_.Auditor, verbOf(j.Action), by, left.done ? "ok" : "error",
           "the job on " + j.Name + " was cut short by a restart: " + (left.what.empty() ? j.Problem : left.what));
}

}  // namespace zevra::broker::nas
