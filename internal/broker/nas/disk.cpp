// The disk job verbs: one pattern, eight operations.
#include <algorithm>
#include <memory>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/broker/nas/nas.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/client.h"
#include "internal/installer/local.h"
#include "internal/nas/common.h"

namespace zevra::broker::nas {

namespace {

using base::format::Format;
using install::jobResult;
using server::VerbResult;

// Carries a disk verb from its arguments to a finished background job. The arguments become one
// DiskRequest, which job() tests with check() against freshly read disks and mount units; the
// answer is either a refusal or the list of steps the user will see. The job body then makes a
// single call to the install daemon, bounded by this limit, and settles the steps from its answer,
// while audited() wraps the body to record the end. The verbs share one nasModule, created at
// registration with its defaults filled in.
constexpr base::time::Duration kDiskLimit = 30 * base::time::kMinute;

struct diskArgs {
  std::string disk, part, typed, name, target, which;
  void JsonFields(json::Fields& f) {
    f("disk", disk);
    f("part", part);
    f("typed", typed);
    f("name", name);
    f("target", target);
    f("which", which);
  }
};

// Both the argument check and the verb's run build their request here, so what was checked is what
// the job gets. A new argument has to be added here as well as in JsonFields.
installer::DiskRequest requestOf(const std::string& op, const diskArgs& a) {
  installer::DiskRequest r;
  r.Op = op;
  r.Disk = a.disk;
  r.Part = a.part;
  r.Typed = a.typed;
  r.Name = a.name;
  r.Target = a.target;
  r.Which = a.which;
  return r;
}

// The arguments of one operation's verb: decoded, then checked as the
// install daemon will check them.
template <const char* Op>
struct opArgs : diskArgs {
  // This sees the arguments alone; whether they fit the disks that are present is judged later, in
  // nasModule::check. A problem here is reported as bad arguments and not as a declined job.
  Error Problem() const {
    if (Error err = installer::Check(requestOf(Op, *this)); !err.ok()) {
      return proto::Errorf(proto::kEBADARGS, "%s", err.message());
    }
    return Error();
  }
};

// The size of the member that would stay when which goes: the last other
// device of the pool found among the disks' partitions.
int64_t keepOf(const std::vector<lib::Disk>& disks, const lib::Pool& pool, const std::string& which) {
  // For a pool of /dev/sda and /dev/sdb with which as /dev/sda, the result is the size of sdb. The
  // lookup drops the /dev/ prefix, but the comparison with which uses the device as the pool
  // spells it. The result stays 0 when no other member is found.
  int64_t keep = 0;
  for (const std::string& dev : pool.Devices) {
    const std::string name = lib::hasPrefix(dev, "/dev/") ? dev.substr(5) : dev;
    lib::FoundPart f = lib::FindPart(disks, name);
    if (f.found && dev != which) keep = f.part.Bytes;
  }
  return keep;
}

std::string joinAnd(const std::vector<std::string>& names) { return conftext::Join(names, " and "); }

}  // namespace

// Returns either steps and an empty refusal, or no steps and the reason, and changes nothing on
// the machine. job() relies on the number of steps: the first one carries the daemon call, and
// later ones are marked done once that call succeeds.
std::pair<std::vector<std::string>, std::string> nasModule::check(const installer::DiskRequest& req,
                                                                  const std::vector<lib::Disk>& disks,
                                                                  const std::vector<lib::Mounted>& zevra) {
  const std::string& name = req.Name;
  const std::string at = base::fs::Join(cfg_.MountRoot, name);
  auto refuse = [](const Error& err) { return std::pair<std::vector<std::string>, std::string>{{}, err.message()}; };
  auto no = [](std::string why) { return std::pair<std::vector<std::string>, std::string>{{}, std::move(why)}; };
  if (req.Op == "format") {
    if (Error e = lib::CheckFormat(disks, req.Disk, req.Typed, name, zevra); !e.ok()) return refuse(e);
    return {{"Erasing /dev/" + req.Disk + " and making a btrfs filesystem on it", "Mounting it at " + at}, ""};
  }
  if (req.Op == "mount") {
    if (Error e = lib::CheckMount(disks, req.Part, name, zevra); !e.ok()) return refuse(e);
    return {{"Mounting /dev/" + req.Part + " at " + at}, ""};
  }
  if (req.Op == "eject") {
    // Points into zevra, which stays unchanged during the call; the first disk of that name is
    // taken.
    const lib::Mounted* m = nullptr;
    for (const lib::Mounted& z : zevra) {
      if (z.Name == name && m == nullptr) m = &z;
    }
    if (m == nullptr) return no("the zevra does not mount a disk called " + name);
    // Apps, a running pool operation and shares are each tested before the unmount is offered, and
    // the first one found is the reason given. All three are looked up anew, so a second attempt
    // after moving an app sees the change.
    if (auto apps = appsOn(m->At); !apps.empty()) {
      return no(joinAnd(apps) + " keeps its data on " + name + "; move it off first");
    }
    if (const diskFacts f = mirrorFacts(name); !f.mirror.pool.Op.empty()) {
      return no(name + " is busy (" + f.mirror.pool.Op + "); wait for it to finish");
    }
    for (const lib::Share& s : load()) {
      if (lib::Under(s.Path, m->At)) return no("the share " + s.Name + " is on " + name + "; remove it first");
    }
    return {{"Unmounting " + m->At}, ""};
  }
  if (req.Op == "mirror" || req.Op == "replace") {
    const diskFacts f = mirrorFacts(name);
    // Both operations erase the target and add it to the pool, so they share the facts and the
    // first step. The flag selects the rules that apply and the wording of the second step.
    const bool mirror = req.Op == "mirror";
    Error e = mirror ? lib::CheckMirror(disks, name, req.Target, req.Typed, zevra, f.mirror)
                     : lib::CheckReplace(disks, name, req.Target, req.Typed, zevra, f.mirror);
    if (!e.ok()) return refuse(e);
    return {{"Erasing /dev/" + req.Target + " and adding it to " + name,
             mirror ? "Copying everything onto both disks, in the background"
                    : "Copying onto it what had one copy left, in the background"},
            ""};
  }
  if (req.Op == "unmirror") {
    const diskFacts f = mirrorFacts(name);
    // The size of the remaining member goes into the check together with the pool's facts, because
    // everything has to end up on that one disk.
    const int64_t keep = keepOf(disks, f.mirror.pool, req.Which);
    if (Error e = lib::CheckUnmirror(name, req.Which, req.Typed, zevra, f.mirror, keep); !e.ok()) return refuse(e);
    return {{"Putting everything of " + name + " on one disk, in the background"}, ""};
  }
  // unhold and tryagain: the install daemon's next look does the work.
  if (!unitMirrored(name)) return no(name + " is not a mirror");
  // Operations without a branch of their own above end up here, so a new one needs its branch
  // before this point. unhold requires a held note and tryagain a stopped one; the note is only
  // read here.
  const lib::MirrorNote note = lib::ReadNote(cfg_.NoteDir, name);
  if (req.Op == "unhold" && note.Held.empty()) return no(name + " is not held");
  if (req.Op == "tryagain" && note.Stopped.empty()) return no("nothing on " + name + " stopped");
  return {{"Noting it, for the next look within a minute"}, ""};
}

// Refusals come in a fixed order: no installer, differing paths, unreadable disks, then the
// operation's own check. Each returns before startJobOf, so a declined request leaves no job
// behind.
install::Started nasModule::job(const installer::DiskRequest& req, const proto::Actor& actor) {
  install::Installer* in = cfg_.Installer;
  if (in == nullptr) return {.refusal = "the installer is not available"};
  if (std::string apart = jobsApart(); !apart.empty()) return {.refusal = apart};
  auto disks = lib::Disks(cfg_.Roots);
  if (!disks.ok()) return {.refusal = "the disks could not be read: " + disks.error().message()};
  auto [zevra, names] = taken();
  auto [steps, refusal] = check(req, *disks, zevra);
  if (!refusal.empty()) return {.refusal = refusal};
  install::Job desc;
  desc.Module = "nas";
  desc.Disk = req.Name;
  // The device the operation acts on: the whole disk for a format, the partition for a mount,
  // otherwise the target, which is empty when the request names none. The body hands it to lookAt
  // if the daemon stops midway.
  desc.Device = req.Op == "format" ? req.Disk : req.Op == "mount" ? req.Part : req.Target;
  desc.Name = "the disk " + req.Name;
  desc.Action = req.Op;
  desc.By = actor.User;
  const size_t count = steps.size();
  // The body holds the module weakly, so a job does not keep it alive; if the module is gone, the
  // look at what was left is skipped. The installer is captured as a plain pointer and must
  // outlive the job.
  std::weak_ptr<const nasModule> self = weak_from_this();
  install::Body body = [in, req, count, self, device = desc.Device](install::runner& r) -> std::string {
    // Derived from the job's own context, so the daemon call ends at the time limit or when the
    // job itself is cancelled, whichever comes first.
    base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kDiskLimit));
    r.step(0, "running");
    auto [answer, err] = in->ops().Disk(limited, req, r.progressOf(0));
    // The install daemon went away in the middle (killed, say), and its
    // tools with it: what the job did is read off the disk.
    std::shared_ptr<const nasModule> m = self.lock();
    // Only a stopped daemon leads to this look; an ordinary failure already carries its reason. If
    // the work turns out to be complete, the error is cleared and the job goes on as a success
    // with the finding as its answer. Otherwise the finding is added to the error message.
    if (!err.ok() && base::errors::Is(err, installer::ErrStopped) && m != nullptr) {
      const leftBehind left = m->lookAt(req.Op, req.Name, device);
      if (left.done) {
        err = Error();
        answer = left.what;
      } else if (!left.what.empty()) {
        err = Error::New(err.message() + ": " + left.what);
      }
    }
    if (!err.ok()) {
      // Later steps are left as they were, and the returned text is what audited() records as the
      // problem.
      r.step(0, "failed", err.message());
      return err.message();
    }
    // A job of one step keeps the daemon's answer there, where it is read.
    if (count == 1) {
      r.step(0, "done", answer);
    } else {
      r.detail(0, "");  // the last progress line is no outcome
      r.step(0, "done");
    }
    // A format has two steps: step 0 ends as done with its detail cleared, and step 1 ends as done
    // with the daemon's answer. The empty string returned below means success.
    for (size_t i = 1; i < count; ++i) r.step(i, "done", answer);
    return "";
  };
  // The name given for the audit line matches the one diskVerb registers, such as nas.format, so
  // the start and the end of a job can be found under the same verb.
  return in->startJobOf(desc, steps, audited("nas." + req.Op, actor, desc.Name, std::move(body)));
}

install::Body nasModule::audited(const std::string& verb, const proto::Actor& actor, const std::string& what,
                                 install::Body body) const {
  server::Auditor* auditor = cfg_.Auditor;
  if (auditor == nullptr) return body;
  // The verb, actor and description are captured by value because the job runs after the caller's
  // references may have ended. The auditor is a plain pointer and must outlive the job. The body's
  // result is passed on unchanged, so auditing does not alter the outcome.
  return [auditor, verb, actor, what, body = std::move(body)](install::runner& r) -> std::string {
    std::string problem = body(r);
    // A job the broker's stop cut off ends without an outcome; the next
    // start looks at what it left and writes that.
    if (!r.ctx().Done()) {
      auditEnd(auditor, verb, actor, problem.empty() ? "ok" : "error",
               problem.empty() ? "the job on " + what + " is done" : "the job on " + what + " failed: " + problem);
    }
    return problem;
  };
}

// The line carries the actor's request ID and address, which ties the end of a long job to the
// request that began it. Without an auditor the call does nothing.
void auditEnd(server::Auditor* auditor, const std::string& verb, const proto::Actor& actor, const std::string& result,
              const std::string& detail) {
  if (auditor == nullptr) return;
  server::AuditRecord rec;
  rec.Module = "nas";
  rec.Verb = verb;
  rec.Actor = actor.User;
  rec.ActorID = actor.UserID;
  rec.ReqID = actor.RequestID;
  rec.Remote = actor.RemoteAddr;
  rec.Result = result;
  rec.Detail = detail;
  auditor->Write(std::move(rec));
}

// Matters only when the installer does disk jobs in this process, which localDisks() shows by
// returning a configuration. The paths are compared as text, so /srv and /srv/ count as different,
// and the first differing pair is the one reported.
std::string nasModule::jobsApart() const {
  const installer::DiskConfig* dc = cfg_.Installer != nullptr ? cfg_.Installer->localDisks() : nullptr;
  if (dc == nullptr) return "";
  const std::string shares = base::fs::Join(cfg_.StateDir, "shares.json");
  // The pairs hold references, so the joined shares path has to be a named variable that lives as
  // long as they do.
  const std::pair<const std::string&, const std::string&> pairs[] = {
      {dc->Roots.Sys, cfg_.Roots.Sys}, {dc->Roots.Proc, cfg_.Roots.Proc},     {dc->Roots.Run, cfg_.Roots.Run},
      {dc->UnitDir, cfg_.UnitDir},     {dc->MountRoot, cfg_.MountRoot},       {dc->SharesFile, shares},
      {dc->NoteDir, cfg_.NoteDir},     {dc->UdevRulesDir, cfg_.UdevRulesDir},
  };
  for (const auto& [job, checked] : pairs) {
    if (job != checked) {
      return Format("the disk jobs would use %s where the checks read %s; nothing was done", job, checked);
    }
  }
  return "";
}

namespace {

// Named arrays, because a string literal cannot be a template argument. Each one supplies the
// verb's name, the operation that is checked and the operation that is run.
constexpr char kFormat[] = "format", kMount[] = "mount", kEject[] = "eject", kMirror[] = "mirror",
               kReplace[] = "replace", kUnmirror[] = "unmirror", kUnhold[] = "unhold", kTryagain[] = "tryagain";

// What the confined broker reads for the NAS verbs: the kernel's views,
// the units, the notes, the shares and the scrub results.
std::vector<server::UnveilPath> needsOf(const NASConfig& c) {
  std::vector<server::UnveilPath> needs;
  for (const std::string& p : {c.Roots.Sys, c.Roots.Proc, c.Roots.Run, c.UnitDir, c.AppUnits, c.StateDir}) {
    // Keeps one entry per path. AppUnits defaults to UnitDir, so with the defaults
    // /etc/systemd/system would otherwise be listed twice.
    const bool seen = std::any_of(needs.begin(), needs.end(), [&](const server::UnveilPath& u) { return u.Path == p; });
    if (!seen) needs.push_back({p, "r"});
  }
  return needs;
}

// The operation is a template parameter so that opArgs can check the arguments for it without the
// caller having to send it. The verb's closure shares ownership of the module. Its run returns as
// soon as the job is started or declined, not when the disk work ends.
template <const char* Op>
server::Verb diskVerb(std::shared_ptr<nasModule> m, const std::string& summary, bool sensitive,
                      std::function<std::string(const diskArgs&)> detail) {
  using Args = opArgs<Op>;
  return server::TypedVerb<Args>(
      {.Name = std::string("nas.") + Op,
       .Module = "nas",
       .Summary = summary,
       .Mutates = true,
       .Sensitive = sensitive,
       .Needs = needsOf(m->cfg())},
      {.Run = [m](const Context&, const Args& a, const proto::Request& req) -> base::errors::Result<VerbResult> {
         return jobResult(m->job(requestOf(Op, a), req.Actor));
       },
       .Detail = [detail](const Args& a) { return detail(a); },
       .BadArgs = "args must name a disk"});
}

}  // namespace

// The defaults are filled in first, since the paths in each verb's needs come from them. The first
// registration that fails ends the function with its error, leaving what was already added in the
// registry.
Error RegisterNASVerbs(server::Registry& reg, const NASConfig& cfg) {
  auto m = std::make_shared<nasModule>(withDefaults(cfg));
  // A disk job this start found cut short says what it left.
  if (m->cfg().Installer != nullptr) {
    m->cfg().Installer->LookAgain("nas", [&m](install::Job& j) { m->afterRestart(j); });
  }
  ZEVRA_RETURN_IF_ERROR(registerShares(reg, m));
  // The state takes whatever it is given and ignores it.
  server::Verb state{
      .Name = "nas.state",
      .Module = "nas",
      .Summary = "The disks: what is on them, which the machine runs from, which the zevra mounts and how full.",
      .HighVolume = true,
      .Needs = needsOf(m->cfg())};
  state.Run = [m](const Context&, const proto::Request&) -> base::errors::Result<VerbResult> {
    return VerbResult::Of(m->state());
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));
  // Tending needs both a positive period and a way to queue tasks; without either the verbs still
  // work. The task shares ownership of the module for as long as it runs.
  if (m->cfg().Tend > base::time::Duration() && m->cfg().StartTask) {
    m->cfg().StartTask([m](const Context& ctx) { m->tendLoop(ctx, m->cfg().Tend); });
  }
  // The operations that erase a disk, take one out of a mirror or give up data on the other disk
  // are marked sensitive; mount, eject and tryagain are not.
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kFormat>(
      m, "Format a disk with btrfs, and mount it at /srv/<name>: everything on it is erased.", true,
      [](const diskArgs& a) { return "formatting /dev/" + a.disk + " as " + a.name; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kMount>(m, "Use a partition as it is, mounted at /srv/<name>.", false,
                                                 [](const diskArgs& a) { return "mounting /dev/" + a.part + " as " + a.name; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kEject>(m, "Unmount a disk the zevra mounts, so it can be unplugged.", false,
                                                 [](const diskArgs& a) { return "ejecting " + a.name; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kMirror>(
      m, "Make a btrfs disk the zevra mounts into a mirror, with a second disk: that one is erased.", true,
      [](const diskArgs& a) { return "mirroring " + a.name + " onto /dev/" + a.target; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kReplace>(
      m, "Put a disk in place of a mirror's missing one: that disk is erased.", true,
      [](const diskArgs& a) { return "replacing the missing disk of " + a.name + " with /dev/" + a.target; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kUnmirror>(
      m, "Take a disk out of a mirror, leaving everything on the other.", true,
      [](const diskArgs& a) { return "taking " + a.which + " out of the mirror " + a.name; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kUnhold>(
      m,
      "Mount a mirror from the disk here although its other disk was used alone last: what was written there is "
      "lost.",
      true, [](const diskArgs& a) { return "mounting " + a.name + " from the disk here"; })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(diskVerb<kTryagain>(m, "Try again the work on a mirror that stopped after three tries.",
                                                    false, [](const diskArgs& a) { return "trying " + a.name + "'s work again"; })));
  return Error();
}

}  // namespace zevra::broker::nas
