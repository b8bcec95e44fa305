/*
 * Registers two verbs with the broker: one describes the disks, the other starts an install onto
 * one of them. Both read the machine afresh through the same roots when called, so an install does
 * not depend on what an earlier state answer said. The install call only checks and queues; the
 * long work happens in body, which the installer runs as a job with a single step. The word the
 * state verb offers as confirm comes from the same function the install verb checks against, so
 * the two cannot drift apart.
 */
#include "internal/install/machine.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "internal/base/format/utf8.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tables.h"
#include "internal/conftext/conftext.h"
#include "internal/osupdates/osupdates.h"

namespace zevra::install {

namespace {

using base::errors::Error;
using base::errors::Result;
using broker::install::Job;
using broker::server::VerbResult;
namespace json = base::json;

// Bounds the whole run of the tool: when it passes, the context given to Machine in body ends.
constexpr base::time::Duration kInstallLimit = 2 * base::time::kHour;

struct installArgs {
  std::string disk;
  std::string confirm;
  void JsonFields(json::Fields& f) {
    f("disk", disk);
    f("confirm", confirm);
  }
  // Checks only the form of the disk name, before any disk is looked at: "SDA" and "/dev/sda" both
  // fail. The typed word cannot be judged here, since that takes the disk's model.
  Error Problem() const {
    if (!broker::server::Match(broker::server::machineDiskRE(), disk)) {
      return broker::proto::Errorf(broker::proto::kEBADARGS, "args must name a disk");
    }
    return Error();
  }
};

// One row of the disk list. Empty values are written too, so a disk without a model still carries
// "model":"".
struct diskEntry {
  std::string name, path, model, size;
  int64_t bytes = 0;
  bool removable = false;
  int64_t partitions = 0;
  std::string confirm;
  bool running_from = false;
  std::string refused;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("path", path);
    f("model", model);
    f("size", size);
    f("bytes", bytes);
    f("removable", removable);
    f("partitions", partitions);
    f("confirm", confirm);
    f("running_from", running_from);
    f("refused", refused);
  }
};

// The optionals keep "not known" apart from a real value: marked is written when it is false, but
// stays unset when the disks could not be read.
struct stateAnswer {
  bool live = false;
  std::string problem;
  std::optional<std::vector<diskEntry>> disks;
  std::optional<bool> marked;
  std::optional<Job> job;
  void JsonFields(json::Fields& f) {
    f("live", live);
    f("problem", problem, json::kOmitEmpty);
    f("disks", disks, json::kOmitEmpty);
    f("marked", marked, json::kOmitEmpty);
    f("job", job, json::kOmitEmpty);
  }
};

// White space at either end goes as well: "  EXAMPLE   DISK\t1 " becomes "EXAMPLE DISK 1", and a
// text of nothing but spaces becomes empty.
std::string collapsed(std::string_view s) { return conftext::Join(conftext::Fields(s), " "); }

// Unicode simple case folding, as far as the C library's tables tell it:
// two characters match when they are equal, or either of their lower or
// upper cases are.
bool equalFold(std::string_view a, std::string_view b) {
  // Made once and kept for the life of the process, so folding does not depend on the locale the
  // program runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  while (!a.empty() && !b.empty()) {
    // Each side advances by its own size, because matching characters can differ in length: the
    // Kelvin sign U+212A takes three bytes and matches the one-byte k.
    const base::format::Rune ra = base::format::DecodeRune(a), rb = base::format::DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    const auto x = static_cast<wint_t>(ra.rune), y = static_cast<wint_t>(rb.rune);
    // Without the C.UTF-8 locale only ASCII letters fold; other characters must then be identical.
    if (utf8 == static_cast<locale_t>(nullptr)) {
      if (x < 128 && y < 128 && std::towlower(x) == std::towlower(y)) continue;
      return false;
    }
    // One direction is not enough: the long s (U+017F) is its own lower case and meets s only in
    // the upper case S.
    if (::towlower_l(x, utf8) == ::towlower_l(y, utf8) || ::towupper_l(x, utf8) == ::towupper_l(y, utf8)) continue;
    return false;
  }
  // Text left over on either side means one is just the start of the other, as with "EXAMPLE DISK"
  // against "EXAMPLE DISK 1".
  return a.empty() && b.empty();
}

// The first reason that applies wins. An empty protected_disk matches no disk, and a disk of
// exactly kMinInstall is accepted. This text only informs the state answer; the install verb
// decides through Choose.
std::string refusal(const Disk& d, const std::string& protected_disk) {
  if (!protected_disk.empty() && d.Name == protected_disk) return "This machine is running from it.";
  if (d.ReadOnly) return "It is read-only.";
  if (d.Bytes < kMinInstall) return "It is too small: an install needs at least 4GB.";
  return "";
}

// Runs inside the job and returns its problem text, empty on success. The tool gets the bare disk
// name as its confirmation, because the typed word was already checked before the job started.
std::string body(broker::install::Installer& in, broker::install::runner& r, const std::string& disk) {
  r.step(0, "running");
  // The verb call that started the install ends long before it does.
  auto [ctx, cancel] = base::context::WithTimeout(r.ctx(), kInstallLimit);
  auto [out, err] = in.ops().Machine(ctx, {.Op = "install", .Disk = disk, .Confirm = disk}, r.progressOf(0));
  cancel();
  if (!err.ok()) {
    // The step shows the tool's last line of output, while the error's message becomes the job's
    // problem.
    r.step(0, "failed", broker::install::lastLine(out));
    return err.message();
  }
  r.step(0, "done", broker::install::lastLine(out));
  return "";
}

}  // namespace

std::string machineWord(const Disk& d) {
  const std::string word = collapsed(d.Model);
  return word.empty() ? d.Name : word;
}

bool machineConfirmed(const std::string& typed, const Disk& d) { return equalFold(collapsed(typed), machineWord(d)); }

// The closures copy the roots but hold the installer as a bare pointer, so it must outlive every
// call made through the registry. If adding the first verb fails, the second is not added.
Error RegisterMachineVerbs(broker::server::Registry& reg, const MachineConfig& cfg) {
  const Roots roots = cfg.Roots.empty() ? Machine : cfg.Roots;
  broker::install::Installer* in = cfg.Installer;

  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.machine.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Whether this machine runs the live image, and the disks it could be installed onto.",
      .HighVolume = true,
      .Validate = osupdates::osNoArgs,
      .Run = [roots, in](const base::context::Context&, const broker::proto::Request&) -> Result<VerbResult> {
        stateAnswer a;
        Result<Situation> s = roots.Look();
        // A failed look is still a normal answer with a problem in it; it returns early, so no job
        // is reported either.
        if (!s.ok()) {
          a.problem = "the disks could not be read: " + s.error().message();
          return VerbResult::Of(a);
        }
        a.live = s->Live;
        a.marked = s->Marked;
        a.disks.emplace();
        for (const Disk& d : s->Disks) {
          a.disks->push_back({.name = d.Name,
                              .path = d.Path(),
                              .model = d.Model,
                              .size = human(d.Bytes),
                              .bytes = d.Bytes,
                              .removable = d.Removable,
                              .partitions = static_cast<int64_t>(d.Partitions.size()),
                              .confirm = machineWord(d),
                              .running_from = !s->Protected.empty() && d.Name == s->Protected,
                              .refused = refusal(d, s->Protected)});
        }
        if (in != nullptr) {
          std::optional<Job> j = in->Current();
          // The installer's current job may belong to another module; only a machine install is
          // shown here.
          if (j && j->Module == "machine") a.job = std::move(j);
        }
        return VerbResult::Of(a);
      },
  }));

  return reg.Add(broker::server::TypedVerb<installArgs>(
      {.Name = "core.machine.install",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Put this machine, running the live image, onto a disk: everything on the disk is erased.",
       .Mutates = true},
      {.Run = [roots, in](const base::context::Context&, const installArgs& a,
                          const broker::proto::Request& req) -> Result<VerbResult> {
         if (in == nullptr) return VerbResult::Declined("the installer is not running");
         Result<Situation> s = roots.Look();
         if (!s.ok()) return VerbResult::Declined("the disks could not be read: " + s.error().message());
         if (!s->Live) {
           return VerbResult::Declined("this machine is installed already; it runs the live image only from the USB stick");
         }
         if (!s->Marked) {
           return VerbResult::Declined(
               "the USB stick this machine runs from could not be told apart from the other disks, so nothing is "
               "installed from here; use `zevractl install` on its console");
         }
         // Choose comes before the confirmation, so an unknown, protected or too small disk is
         // declined for that reason whatever was typed.
         Result<Disk> d = Choose(s->Disks, a.disk, s->Protected);
         if (!d.ok()) return VerbResult::Declined(d.error().message());
         if (!machineConfirmed(a.confirm, *d)) {
           return VerbResult::Declined("type " + machineWord(*d) + " to confirm the disk; nothing was done");
         }
         Job desc;
         desc.Module = "machine";
         desc.Disk = d->Name;
         desc.Name = "This machine";
         desc.Action = "install";
         desc.By = req.Actor.User;
         const std::string step = "Installing onto " + machineWord(*d) + " (" + d->Path() + ", " + human(d->Bytes) + ")";
         // The job outlives this call, so it takes the disk's name by value instead of referring
         // to d or a.
         broker::install::Started started = in->startJobOf(
             desc, {step}, [in, disk = d->Name](broker::install::runner& r) { return body(*in, r, disk); });
         return osupdates::jobAnswer(started);
       },
       .Detail = [](const installArgs& a) { return "installing this machine onto /dev/" + a.disk; },
       .BadArgs = "args must name a disk"}));
}

}  // namespace zevra::install
