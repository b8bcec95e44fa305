// The job record: one job at a time, saved after every step.
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/broker/install/install.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"

namespace zevra::broker::install {

namespace {

using base::format::Format;

// Runs long-lasting work on modules, apps and disks in a background task, while callers follow it
// through a shared record guarded by mu_. startJobOf is the one door in: it refuses while a job is
// running, otherwise it stores a fresh record and hands the body to tasks_. The body reports
// through a runner, and the string it returns settles the outcome, with empty meaning success.
// NewInstaller reads job.json back at startup, so a job that the last process left running is
// closed as failed before new work can begin.
constexpr const char* kRestarted = "the zevra restarted while this was running; Retry finishes it";

}  // namespace

// The keys are also the on-disk format of job.json, so renaming one loses that field from records
// already written.
void Step::JsonFields(json::Fields& f) {
  f("text", Text);
  f("state", State);
  f("detail", Detail, json::kOmitEmpty);
}

void Job::JsonFields(json::Fields& f) {
  f("id", ID);
  f("module", Module);
  f("app", App, json::kOmitEmpty);
  f("disk", Disk, json::kOmitEmpty);
  f("device", Device, json::kOmitEmpty);
  f("name", Name);
  f("action", Action);
  f("source", Source, json::kOmitEmpty);
  f("state", State);
  f("steps", Steps);
  f("problem", Problem, json::kOmitEmpty);
  f("by", By, json::kOmitEmpty);
  f("started", Started);
  f("finished", Finished, json::kOmitEmpty);
}

// An empty refusal without a job still counts as declined. The job goes through text and back to
// become a json::Value; if either half fails, the answer keeps ok true and carries a null job.
server::VerbResult jobResult(const Started& s) {
  if (!s.refusal.empty() || !s.job) return server::VerbResult::Declined(s.refusal);
  server::VerbResult::Map m;
  m["ok"] = true;
  base::errors::Result<std::string> text = json::Marshal(*s.job);
  base::errors::Result<json::Value> job = text.ok() ? json::Parse(*text) : base::errors::Result<json::Value>(text.error());
  m["job"] = job.ok() ? *job : json::Value(nullptr);
  return server::VerbResult::FromMap(std::move(m));
}

// The words complete sentences such as "X is already being installed", so each must read well
// after "being". An unlisted action gives an empty word and leaves the sentence without its end,
// so a new action needs an entry here.
std::string doneWord(const std::string& action) {
  static const std::map<std::string, std::string> kWords = {
      {"install", "installed"},
      {"remove", "removed"},
      {"update", "updated"},
      {"folders", "moved to its new folders"},
      {"format", "formatted"},
      {"mount", "mounted"},
      {"eject", "ejected"},
      {"move", "moved"},
      {"drop", "cleared of an old copy"},
      {"share", "shared"},
      {"gpu", "given the graphics chip"},
      {"unit", "set up again"},
      {"encrypted", "set up for encrypted DNS"},
      {"os", "installed"},
      // The NAS module's disk work.
      {"mirror", "mirrored"},
      {"replace", "given a new disk"},
      {"unmirror", "taken out of its mirror"},
      {"unhold", "let go of its hold"},
      {"tryagain", "tried again"},
  };
  auto it = kWords.find(action);
  return it == kWords.end() ? "" : it->second;
}

// Fills only what the caller left empty. It has to run before the constructor, which dereferences
// Logger.
void InstallConfig::defaults() {
  auto fill = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fill(StateDir, "/var/db/zevra/modules");
  fill(WorkDir, "/var/cache/zevra/modules");
  fill(SystemLists, "/var/lib/apt/lists");
  fill(Spool, "/var/db/zevra/upgrade/spool/bundle.tar.gz");
  fill(Keyring, "/usr/share/keyrings/debian-archive-keyring.gpg");
  fill(OSRelease, "/etc/os-release");
  fill(PolicyRcd, "/usr/sbin/policy-rc.d");
  fill(AptGet, "apt-get");
  fill(AptCache, "apt-cache");
  fill(Dpkg, "dpkg");
  if (!Logger) Logger = base::log::Logger();
  if (!Now) Now = [] { return base::time::SystemClock().Now(); };
}

// Members are initialised in the order the class declares them, so cfg_ must stay declared ahead
// of log_, which reads it.
Installer::Installer(InstallConfig cfg, modgate::ModuleGate* gate)
    : cfg_(std::move(cfg)), gate_(gate), log_(*cfg_.Logger), sizeRetry_(10 * base::time::kMinute) {}

// The lock is given up before Wait, because a running body takes mu_ for its steps and again at
// its end; holding it here would deadlock. With closing_ set first, a body that ends because of
// the cancel does not write a final state.
Installer::~Installer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  stopping_.Cancel();
  tasks_.Wait();
}

std::unique_ptr<Installer> NewInstaller(InstallConfig cfg, modgate::ModuleGate* gate) {
  cfg.defaults();
  std::unique_ptr<Installer> in(new Installer(std::move(cfg), gate));
  const InstallConfig& c = in->cfg_;
  (void)base::fs::MkdirAll(c.StateDir, 0750);

  base::errors::Result<std::string> text = base::fs::ReadFileNoFollow(base::fs::Join(c.StateDir, "job.json"));
  // A job.json that is absent or does not parse leaves no job at all, and startup goes on.
  if (text.ok()) {
    Job job;
    if (json::Unmarshal(*text, job).ok()) in->job_ = std::move(job);
  }
  // No task has been started yet, so a record that says "running" can only come from an earlier
  // process. mu_ is not needed for this change, since nobody else holds the installer until the
  // gate gets its callbacks below.
  if (in->job_ && in->job_->State == "running") {
    Job& j = *in->job_;
    j.State = "failed";
    j.Problem = kRestarted;
    for (Step& s : j.Steps) {
      if (s.State == "running") s.State = "failed";
    }
    j.Finished = in->now();
    // Lets LookAgain correct this verdict once, until another job starts.
    in->cutShort_ = true;
    in->saveJob();
  }

  in->ops_ = c.Ops;
  // Ops passed in by the caller are used as they are, and local_ then stays unset; the whole
  // installer::Config is built just for the other case.
  if (!in->ops_) {
    installer::Config lc{.WorkDir = c.WorkDir,
                         .SystemLists = c.SystemLists,
                         .BundleSpool = c.Spool,
                         .UploadUID = c.SpoolUID,
                         .Keyring = c.Keyring,
                         .OSRelease = c.OSRelease,
                         .PolicyRcd = c.PolicyRcd,
                         .AptGet = c.AptGet,
                         .Dpkg = c.Dpkg,
                         .Apps = c.Apps,
                         .Disks = c.Disks,
                         .DoH = c.DoH,
                         .Logger = c.Logger};
    lc.defaults();
    auto local = std::make_shared<installer::Local>(std::move(lc));
    // A hold on services that an install cut short left behind.
    (void)local->ReleaseServices();
    in->local_ = local;
    in->ops_ = std::move(local);
  }

  if (gate != nullptr) {
    // Both callbacks keep a plain pointer, so the installer must outlive the gate's use of them.
    // busyWith takes mu_, so the gate must not be called with that lock held.
    Installer* self = in.get();
    gate->SetSizeOf([self](const std::string& name) { return self->sizeOf(name); });
    gate->SetBusy([self](const std::string& id) { return self->busyWith(id); });
  }
  return in;
}

// Expects the caller to hold mu_, except during construction. A failed write is logged and the job
// carries on with its record in memory.
void Installer::saveJob() {
  if (!job_) return;
  base::errors::Result<std::string> text = json::MarshalIndent(*job_, "", "  ");
  Error err = text.ok() ? durable::WriteFile(base::fs::Join(cfg_.StateDir, "job.json"), *text, 0640) : text.error();
  if (!err.ok()) log_.Printf("modules: could not record the job: %v", err);
}

Started Installer::startJob(const std::string& module, const std::string& app, const std::string& name,
                            const std::string& action, const std::string& source, const std::string& by,
                            const std::vector<std::string>& steps, Body body) {
  Job desc;
  desc.Module = module;
  desc.App = app;
  desc.Name = name;
  desc.Action = action;
  desc.Source = source;
  desc.By = by;
  return startJobOf(desc, steps, std::move(body));
}

Started Installer::start(const std::string& module, const std::string& action, const std::string& source,
                         const std::string& by, const std::vector<std::string>& steps, Body body) {
  const std::string name = gate_ != nullptr ? gate_->nameOf(module) : module;
  return startJob(module, "", name, action, source, by, steps, std::move(body));
}

Started Installer::startJobOf(const Job& desc, const std::vector<std::string>& steps, Body body) {
  {
    std::lock_guard lock(mu_);
    // The check and the new record share one lock, so two callers arriving together cannot both
    // start a job.
    if (job_ && job_->State == "running") {
      return Started{.refusal = Format("%s is already being %s; wait for it to finish", job_->Name,
                                       doneWord(job_->Action))};
    }
    // The new record replaces the one that was cut short, so there is nothing left for LookAgain
    // to correct.
    cutShort_ = false;
    Job j;
    j.Module = desc.Module;
    j.App = desc.App;
    j.Disk = desc.Disk;
    j.Device = desc.Device;
    j.Name = desc.Name;
    j.Action = desc.Action;
    j.Source = desc.Source;
    j.By = desc.By;
    const base::time::Time started = now();
    j.ID = std::to_string(started.UnixNano());
    j.State = "running";
    j.Started = started;
    for (const std::string& text : steps) j.Steps.push_back(Step{text, "pending", ""});
    job_ = std::move(j);
    saveJob();
  }
  // The body runs without mu_, because every step it reports takes that lock.
  tasks_.Go([this, body = std::move(body)] {
    runner r(this, stopping_.ctx());
    const std::string problem = body(r);
    std::lock_guard lock(mu_);
    // The broker is stopping: the record stays "running", which the next
    // start reads as a job cut short.
    if (closing_ || !job_) return;
    job_->Finished = now();
    if (!problem.empty()) {
      job_->State = "failed";
      job_->Problem = problem;
      // A body may return a problem without closing its step, as installFor does when the package
      // status cannot be read; this marks that step failed. Pending steps stay pending.
      for (Step& s : job_->Steps) {
        if (s.State == "running") s.State = "failed";
      }
      log_.Printf("modules: %s of %s failed: %s", job_->Action, job_->Name, problem);
    } else {
      job_->State = "done";
      log_.Printf("modules: %s of %s finished", job_->Action, job_->Name);
    }
    saveJob();
  });
  // Current locks mu_ itself, so this must stay outside the block above. A quick job may already
  // have finished in the copy returned.
  return Started{.job = Current()};
}

// An empty detail keeps the old text unless the step is entering "running", which clears it. So
// step(4, "running"), a progress line "Unpacking", then step(4, "done") ends with "Unpacking"
// still shown. An index past the end is ignored.
void runner::step(size_t index, const std::string& state, const std::string& detail) {
  std::lock_guard lock(in_->mu_);
  if (!in_->job_ || index >= in_->job_->Steps.size()) return;
  Step& s = in_->job_->Steps[index];
  s.State = state;
  if (!detail.empty() || state == "running") s.Detail = detail;
  in_->saveJob();
}

// Changes memory only, so a stream of progress lines costs no disk writes; the next saveJob stores
// the latest one.
void runner::detail(size_t index, const std::string& detail) {
  std::lock_guard lock(in_->mu_);
  if (!in_->job_ || index >= in_->job_->Steps.size()) return;
  in_->job_->Steps[index].Detail = detail;
}

// The callback points at this runner, which lives on the task's stack, so it must not be kept
// after the body returns.
installer::Progress runner::progressOf(size_t index) {
  return [this, index](const std::string& line) { detail(index, line); };
}

// Works once per cut-short job; a call for another module returns early and leaves the chance
// open. look runs with mu_ held, so it must not call methods that take that lock, such as Current.
void Installer::LookAgain(const std::string& module, const std::function<void(Job&)>& look) {
  std::lock_guard lock(mu_);
  if (!cutShort_ || !job_ || job_->Module != module) return;
  cutShort_ = false;
  look(*job_);
  saveJob();
}

// Hands out a copy, so the caller can read it without the lock. A finished job stays visible until
// the next one replaces it.
std::optional<Job> Installer::Current() const {
  std::lock_guard lock(mu_);
  return job_;
}

// Empty means not busy; otherwise the text is a sentence fit for the user.
std::string Installer::busyWith(const std::string& module) const {
  std::lock_guard lock(mu_);
  if (!job_ || job_->State != "running" || job_->Module != module) return "";
  return job_->Name + " is being " + doneWord(job_->Action);
}

// Jobs begun through start have an empty App, so an empty argument would match them; pass a real
// app name.
std::string Installer::appBusy(const std::string& app) const {
  std::lock_guard lock(mu_);
  if (!job_ || job_->State != "running" || job_->App != app) return "";
  return job_->Name + " is being " + doneWord(job_->Action);
}

}  // namespace zevra::broker::install
