/*
 * Installs Debian's updates once a night at a time derived from the host name, and looks now and
 * then at whether a restart is needed. Run calls Tick at a steady pace; Tick starts the nightly
 * job through install or, when none is due, may call check. The job itself is body, which runs the
 * installer, records the outcome and passes it to report. What must survive a restart lives in
 * os-updates.json, changed only through update and set, which hold mu_ from reading to writing.
 * The verbs at the end expose the same object, so it must outlive the registry.
 */
#include "internal/osupdates/osupdates.h"

#include <unistd.h>

#include <climits>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/sync/sync.h"
#include "internal/broker/proto/proto.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::osupdates {

namespace {

using base::format::Format;
using base::time::kHour;
using base::time::kMinute;
using base::time::kSecond;
using broker::install::Job;
using broker::install::Started;
using broker::server::VerbResult;

// Serves twice: as the earliest slot, two hours after midnight, and as the time after the slot in
// which a nightly run may still start.
constexpr Duration kWindow = 2 * kHour;
constexpr Duration kCheckLimit = 60 * kSecond;
constexpr Duration kJobLimit = 90 * kMinute;

std::string systemHostname() {
  // One byte more than gethostname is told of, and zeroed, so that a name cut short still ends in
  // a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Jobs for other modules may be running too; only an "os" job counts here.
bool runningOS(const std::optional<Job>& j) { return j && j->State == "running" && j->Action == "os"; }

}  // namespace

void osRun::JsonFields(json::Fields& f) {
  f("at", At);
  f("by", By);
  f("ok", OK);
  f("problem", Problem, json::kOmitEmpty);
  f("summary", Summary, json::kOmitEmpty);
  f("installed", Installed, json::kOmitEmpty);
  f("removed", Removed, json::kOmitEmpty);
}

// The same field list reads and writes the state file, so renaming a key loses what is stored
// under the old one. The switch is kept as "off", so a file without it leaves the nightly install
// on.
void osState::JsonFields(json::Fields& f) {
  f("off", Off, json::kOmitEmpty);
  f("tried", Tried);
  f("last", Last, json::kOmitEmpty);
  f("restart", Restart);
  f("checked_at", CheckedAt);
}

void osView::JsonFields(json::Fields& f) {
  f("auto", Auto);
  f("slot", Slot);
  f("restart", Restart);
  f("running", Running);
  f("next", Next, json::kOmitEmpty);
  f("last", Last, json::kOmitEmpty);
  f("checked_at", CheckedAt, json::kOmitEmpty);
  f("job", Job, json::kOmitEmpty);
}

// A 32-bit FNV-1a hash of the name spreads machines over three hours while each keeps its slot
// across restarts. The remainder is 0 to 179 minutes, so slots run from 02:00 to 04:59; a
// remainder of 95 gives 03:35. The unsigned char keeps bytes above 127 from hashing differently
// where char is signed.
Duration slotFor(std::string_view hostname) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : hostname) {
    hash ^= c;
    hash *= 16777619u;
  }
  return kWindow + static_cast<int64_t>(hash % 180) * kMinute;
}

std::string listWords(const std::vector<std::string>& names, size_t n) {
  if (names.size() <= n) return conftext::Join(names, ", ");
  // The list is longer than n here, so the range stays within it. Five names with n = 4 read "a,
  // b, c, d and 1 more".
  const std::vector<std::string> first(names.begin(), names.begin() + static_cast<ptrdiff_t>(n));
  return Format("%s and %d more", conftext::Join(first, ", "), names.size() - n);
}

std::string restartWords(const installer::OSRestart& r) {
  std::vector<std::string> reasons;
  if (!r.Kernel.empty()) reasons.push_back("a new kernel, " + r.Kernel);
  if (!r.Programs.empty()) reasons.push_back(listWords(r.Programs, 4) + " running an old copy of an updated library");
  if (reasons.empty()) return "no restart needed";
  return "a restart is needed: " + conftext::Join(reasons, "; ");
}

namespace {

// {"ok": true, "job": ...}.
struct startedAnswer {
  bool ok = true;
  Job job;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("job", job);
  }
};

}  // namespace

VerbResult jobAnswer(const Started& s) {
  // A start that brought no job counts as declined too, so the dereference below always finds one.
  if (!s.refusal.empty() || !s.job) return VerbResult::Declined(s.refusal);
  return VerbResult::Of(startedAnswer{true, *s.job});
}

base::errors::Result<bool> osSetArgs(const json::Raw& args) {
  struct setArgs {
    // Optional, so that a missing "auto" can be told from false: {} is refused, while {"auto":
    // false} switches off.
    std::optional<bool> Auto;
    void JsonFields(json::Fields& f) { f("auto", Auto); }
  } a;
  if (Error err = json::Unmarshal(args.view(), a, {.disallow_unknown_fields = true}); !err.ok()) {
    return broker::proto::Errorf(broker::proto::kEBADARGS, "%s", err.message());
  }
  if (!a.Auto) return broker::proto::Errorf(broker::proto::kEBADARGS, "say auto: true or false");
  return *a.Auto;
}

// Dereferences Logger, which must therefore be set; NewOSUpdates fills it in before it constructs
// the object.
OSUpdates::OSUpdates(OSUpdatesConfig cfg) : cfg_(std::move(cfg)), log_(*cfg_.Logger) {}

std::unique_ptr<OSUpdates> NewOSUpdates(OSUpdatesConfig cfg) {
  if (!cfg.Logger) cfg.Logger = base::log::Logger();
  if (!cfg.Now) cfg.Now = [] { return base::time::SystemClock().Now(); };
  if (cfg.Hostname.empty()) cfg.Hostname = systemHostname();
  // Zero and negative intervals both mean the default.
  if (cfg.Every <= Duration()) cfg.Every = 60 * kSecond;
  if (cfg.CheckEvery <= Duration()) cfg.CheckEvery = 6 * kHour;
  return std::make_unique<OSUpdates>(std::move(cfg));
}

Duration OSUpdates::Slot() const { return slotFor(cfg_.Hostname); }

Time OSUpdates::slotOn(const Time& t) const {
  // Elapsed time after midnight, so that on the night the clocks change
  // the slot is as long after midnight as on any other.
  return t.Date(t.Year(), t.Month(), t.Day(), 0, 0, 0).Add(Slot());
}

// With a slot at 03:35, an untried night gives today's 03:35 at 01:00 and still at 04:00, as the
// run may yet start. After 05:35, or once tried, it gives tomorrow's.
Time OSUpdates::Next(const Time& now, const osState& st) const {
  const Time slot = slotOn(now);
  if (now.After(slot.Add(kWindow)) || !st.Tried.Before(slot)) {
    // On a month's last day this is a day past its end and counts on Date to carry it over.
    return now.Date(now.Year(), now.Month(), now.Day() + 1, 0, 0, 0).Add(Slot());
  }
  return slot;
}

std::string OSUpdates::path() const {
  return base::fs::Join(cfg_.Installer != nullptr ? cfg_.Installer->config().StateDir : "", "os-updates.json");
}

osState OSUpdates::load() const {
  osState st;
  if (cfg_.Installer == nullptr) return st;
  base::errors::Result<std::string> text = base::fs::ReadFile(path());
  // A damaged file reads as far as it decodes: the nightly install stays
  // on rather than stopping over a broken record.
  if (text.ok()) (void)json::Unmarshal(*text, st);
  return st;
}

Error OSUpdates::save(const osState& st) const {
  // Without an installer there is no state directory; the change is dropped and reported as
  // success.
  if (cfg_.Installer == nullptr) return Error();
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(st, "", "  "));
  return durable::WriteFile(path(), text, 0640);
}

// Reading, changing and writing under one lock keeps the job and the ticker from overwriting each
// other's fields. A failed save is only logged, so the returned state may differ from the stored
// one.
osState OSUpdates::update(const std::function<void(osState&)>& change) {
  std::lock_guard lock(mu_);
  osState st = load();
  change(st);
  if (Error err = save(st); !err.ok()) log_.Printf("debian updates: could not record: %v", err);
  return st;
}

// Does the same as update for the switch, but hands a failed save to the caller, so that the verb
// can report it.
Error OSUpdates::set(bool on) {
  std::lock_guard lock(mu_);
  osState st = load();
  st.Off = !on;
  return save(st);
}

void OSUpdates::Run(const Context& ctx) {
  // Ticks at once, so a start inside the window need not wait out the first interval.
  Tick(ctx);
  base::sync::Ticker ticker(cfg_.Every, cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock());
  while (ticker.Wait(ctx)) Tick(ctx);
  ticker.Stop();
}

void OSUpdates::Tick(const Context& ctx) {
  if (cfg_.Installer == nullptr) return;
  const std::optional<Job> current = cfg_.Installer->Current();
  // A running job of any kind puts off both the install and the check until a later tick.
  if (current && current->State == "running") return;
  const Time now = cfg_.Now();
  const osState st = load();
  const Time slot = slotOn(now);
  // Due from the slot until two hours after it, if not yet tried since the slot. With a slot at
  // 03:35, a machine started at 05:00 still runs tonight's install; one started at 06:00 waits for
  // the next night.
  const bool due = !st.Off && !now.Before(slot) && now.Before(slot.Add(kWindow)) && st.Tried.Before(slot) &&
                   !(cfg_.Pending && cfg_.Pending());
  if (due) {
    Started s = install(std::string(kNightly), true);
    // A refused start leaves Tried as it was, so the next tick within the window tries again.
    if (!s.refusal.empty()) log_.Printf("debian updates: the nightly run could not start: %s", s.refusal);
    return;
  }
  // The first tick that gets here checks even if the stored answer is recent, since the machine
  // may have restarted in between. A stored time in the future means the clock was set back;
  // without the last test, checks would stop until the clock caught up.
  if (!looked_ || st.CheckedAt.IsZero() || now.Sub(st.CheckedAt) >= cfg_.CheckEvery || now.Before(st.CheckedAt)) {
    check(ctx);
  }
}

void OSUpdates::check(const Context& ctx) {
  auto [limited, cancel] = base::context::WithTimeout(ctx, kCheckLimit);
  auto [result, summary, err] = cfg_.Installer->ops().OS(limited, "check", nullptr);
  cancel();
  if (!err.ok()) {
    // Once per broker: a machine where the check cannot work would
    // otherwise say so every minute.
    if (!saidFail_.exchange(true)) log_.Printf("debian updates: could not look at whether a restart is needed: %v", err);
    // Neither CheckedAt nor looked_ moves on a failure, so a later tick looks again without
    // waiting for CheckEvery.
    return;
  }
  const Time at = cfg_.Now();
  // Named in the capture because some compilers refuse to capture a structured binding directly.
  update([&, &result = result](osState& st) {
    st.Restart = result.Restart;
    st.CheckedAt = at;
  });
  looked_ = true;
}

Started OSUpdates::install(const std::string& by, bool nightly) {
  if (cfg_.Installer == nullptr) return Started{.refusal = "the installer is not available"};
  Job desc;
  desc.Module = "system";
  desc.Name = "Debian's updates";
  desc.Action = "os";
  desc.By = by;
  // The job can outlast this call, so by is captured as a copy.
  Started s = cfg_.Installer->startJobOf(
      desc, {"Reading Debian's lists and installing the updates", "Looking at whether a restart is needed"},
      [this, by](broker::install::runner& r) { return body(r, by); });
  // Tried is set once the job has started, whatever its outcome, so a failed night is not repeated
  // until the next slot. An install asked for by hand does not use up the night's turn.
  if (s.refusal.empty() && nightly) {
    const Time at = cfg_.Now();
    update([&](osState& st) { st.Tried = at; });
  }
  return s;
}

// Runs as the job; an empty return means success, other text is the job's error.
std::string OSUpdates::body(broker::install::runner& r, const std::string& by) {
  // The job's own deadline: the verb call or tick that started it may end
  // long before an upgrade does.
  auto [ctx, cancel] = base::context::WithTimeout(r.ctx(), kJobLimit);
  r.step(0, "running");
  auto [result, summary, err] = cfg_.Installer->ops().OS(ctx, "install", r.progressOf(0));
  cancel();
  osRun run;
  run.At = cfg_.Now();
  run.By = by;
  run.OK = err.ok();
  // Copied before the outcome is looked at, so packages reported alongside an error still reach
  // the record.
  run.Installed = result.Installed;
  run.Removed = result.Removed;
  if (!err.ok()) {
    run.Problem = err.message();
    r.step(0, "failed", run.Problem);
  } else {
    run.Summary = summary;
    r.step(0, "done", summary);
    // The restart answer comes with the install's result, so the second step needs no call of its
    // own and goes straight to done.
    r.step(1, "done", restartWords(result.Restart));
  }
  update([&, &result = result](osState& st) {
    st.Last = run;
    // A failed run leaves the last known restart answer in place. A successful one also counts as
    // a check and puts off the next.
    if (run.OK) {
      st.Restart = result.Restart;
      st.CheckedAt = run.At;
    }
  });
  report(result.Restart, run);
  return run.OK ? "" : "Debian's updates could not be installed: " + run.Problem;
}

// The audit log, when there is one, gets a record of each run. Settled hears only of failures and
// of runs that installed something, so a night without new packages adds no entry there.
void OSUpdates::report(const installer::OSRestart& restart, const osRun& run) {
  if (cfg_.Auditor != nullptr) {
    broker::server::AuditRecord rec;
    rec.Module = "core";
    rec.Verb = "core.os.install";
    rec.Actor = run.By;
    rec.Result = run.OK ? "ok" : "error";
    rec.Detail = run.OK ? run.Summary : run.Problem;
    cfg_.Auditor->Write(rec);
  }
  if (cfg_.Settled == nullptr) return;
  broker::server::Settlement entry;
  entry.subject = "os";
  entry.actor = run.By;
  if (!run.OK) {
    entry.outcome = "failed";
    entry.reason = run.Problem;
    cfg_.Settled->add(std::move(entry));
    return;
  }
  if (run.Installed.empty()) return;
  std::vector<std::string> names;
  for (const installer::OSPackage& p : run.Installed) names.push_back(p.Name);
  entry.outcome = "installed";
  entry.reason = run.Summary;
  // Eight packages give six names "and 2 more", followed by the restart remark if one is needed.
  entry.note = listWords(names, 6);
  if (restart.Needed) entry.note += " · a restart is needed";
  cfg_.Settled->add(std::move(entry));
}

osView OSUpdates::State() const {
  const osState st = load();
  osView v;
  v.Auto = !st.Off;
  const int64_t minutes = Slot() / kMinute;
  // A slot of 215 minutes reads "03:35". It counts from midnight, so on the night the clocks
  // change the wall clock can differ from it.
  v.Slot = Format("%02d:%02d", minutes / 60, minutes % 60);
  v.Restart = st.Restart;
  // Read once, so that Running and Job describe the same moment.
  const std::optional<Job> current = cfg_.Installer != nullptr ? cfg_.Installer->Current() : std::nullopt;
  v.Running = runningOS(current);
  if (!st.Off) v.Next = Next(cfg_.Now(), st).UTC();
  v.Last = st.Last;
  if (!st.CheckedAt.IsZero()) v.CheckedAt = st.CheckedAt;
  if (v.Running) v.Job = current;
  return v;
}

Error RegisterOSUpdatesVerbs(broker::server::Registry& reg, OSUpdates& u) {
  std::vector<broker::server::UnveilPath> needs;
  if (u.config().Installer != nullptr) needs.push_back({u.config().Installer->config().StateDir, "rwc"});

  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.os.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Debian's updates: whether they install each night, when, the last run, and whether a restart is "
                 "needed.",
      .HighVolume = true,
      .Needs = needs,
      .Validate = osNoArgs,
      .Run = [&u](const Context&, const broker::proto::Request&) -> base::errors::Result<VerbResult> {
        return VerbResult::Of(u.State());
      },
  }));

  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.os.set",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Switch the nightly install of Debian's updates on or off.",
      .Mutates = true,
      .Needs = needs,
      .Validate = [](const json::Raw& args) { return osSetArgs(args).error(); },
      .Run = [&u](const Context&, const broker::proto::Request& req) -> base::errors::Result<VerbResult> {
        // Validate has parsed the arguments already but keeps only the error; the value has to be
        // read again here.
        ZEVRA_ASSIGN_OR_RETURN(bool on, osSetArgs(req.Args));
        // A setting that could not be stored is not the machine's: the
        // next start would read the old one.
        if (Error err = u.set(on); !err.ok()) {
          return broker::proto::Errorf(broker::proto::kEFAILED, "the setting was not changed: %s", err.message());
        }
        return VerbResult::Of(u.State());
      },
      .Detail =
          [](const json::Raw& args) -> std::string {
            base::errors::Result<bool> on = osSetArgs(args);
            if (!on.ok()) return "";
            return *on ? "Debian's updates install each night" : "Debian's updates no longer install by themselves";
          },
  }));

  return reg.Add({
      .Name = "core.os.install",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Install Debian's updates now, as a job.",
      .Mutates = true,
      .Needs = needs,
      .Validate = osNoArgs,
      .Run = [&u](const Context&, const broker::proto::Request& req) -> base::errors::Result<VerbResult> {
        // Answers as soon as the job has started or been refused; progress and outcome show in
        // core.os.state. Passing false leaves the nightly schedule alone.
        return jobAnswer(u.install(req.Actor.User, false));
      },
      .Detail = [](const json::Raw&) -> std::string { return "installing Debian's updates"; },
  });
}

}  // namespace zevra::osupdates
