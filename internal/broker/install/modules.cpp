// Installing a module's packages, from the internet or an uploaded bundle,
// and recording what was installed for whom.
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/views.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::install {

namespace {

using base::format::Format;

// One install daemon operation of a module install may take this long.
constexpr base::time::Duration kInstallLimit = 45 * base::time::kMinute;

// One module whose packages the job must put in place. Packages are recorded under id, so what a
// required module brought in is listed under that module and not under the one the user asked for.
struct target {
  std::string id;
  std::string name;
  std::vector<std::string> packages;
};

std::vector<std::string> trimmedLines(const std::string& output) {
  std::vector<std::string> out;
  for (const std::string& l : conftext::Split(output, '\n')) out.emplace_back(conftext::TrimSpace(l));
  return out;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A file that is missing, unreadable or malformed gives an empty map, even if part of it had been
// parsed.
Installer::Lists loadLists(const std::string& path) {
  Installer::Lists out;
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok() || !json::Unmarshal(*text, out).ok()) return {};
  return out;
}

// A marshalling error returns before the write, leaving the earlier file as it was.
Error saveLists(const std::string& path, const Installer::Lists& lists) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(lists, "", "  "));
  return durable::WriteFile(path, text, 0640);
}

std::string joined(const std::vector<std::string>& v) { return conftext::Join(v, ", "); }

}  // namespace

std::vector<std::string> simulated(const std::string& output, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& line : conftext::Split(output, '\n')) {
    std::vector<std::string> f = conftext::Fields(line);
    if (f.size() >= 2 && f[0] == kind) out.push_back(f[1].substr(0, f[1].find(':')));
  }
  return out;
}

// Going through a set sorts the result and drops duplicates, so merging the same names twice
// changes nothing.
std::vector<std::string> mergeSorted(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return std::vector<std::string>(all.begin(), all.end());
}

// "E: Unable to locate package foo" becomes "Unable to locate package foo", while a GPG error
// reported as a warning is kept whole. An empty result does not prove success, so callers also
// look at apt's own error.
std::string aptErrors(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& l : trimmedLines(output)) {
    if (l.rfind("E: ", 0) == 0) {
      found.push_back(l.substr(3));
    } else if (contains(l, "GPG error")) {
      found.push_back(l);
    }
  }
  return conftext::Join(found, "; ");
}

// Finds complaints about signatures that apt may print as mere warnings, with no "E:" line for
// aptErrors to catch. Returns the first one without its "W: " or "E: " prefix, or empty when there
// is none.
std::string aptDistrust(const std::string& output) {
  for (std::string l : trimmedLines(output)) {
    const std::string lower = conftext::AsciiLower(l);
    if (contains(lower, "is not signed") || contains(lower, "cannot be authenticated") ||
        contains(lower, "unauthenticated") || contains(l, "Conflicting distribution")) {
      if (l.rfind("W: ", 0) == 0) l = l.substr(3);
      if (l.rfind("E: ", 0) == 0) l = l.substr(3);
      return l;
    }
  }
  return "";
}

// Trimming first keeps a closing newline from hiding the text: "a\nb\n" gives "b". Blank output
// gives an empty string.
std::string lastLine(const std::string& output) {
  const std::string t(conftext::TrimSpace(output));
  const size_t nl = t.rfind('\n');
  return std::string(conftext::TrimSpace(nl == std::string::npos ? t : t.substr(nl + 1)));
}

// Turns apt's wording into a sentence for the user. The tests run in order, so text that mentions
// both a bad signature and a missing dependency is reported as a signature problem. The last two
// answers keep the original text.
std::string bundleProblem(const std::string& p) {
  if (contains(p, "NO_PUBKEY") || contains(p, "is not signed") || contains(p, "BADSIG")) {
    return "the bundle is not signed by Debian: its signature does not match the Debian archive keys on this machine, "
           "so nothing in it was installed";
  }
  if (contains(p, "Hash Sum mismatch") || contains(p, "Size mismatch")) {
    return "a file in the bundle does not match Debian's signed index -- it was changed or damaged after Debian "
           "published it -- so nothing in it was installed";
  }
  if (contains(p, "Unable to locate package") || contains(p, "unmet dependencies") || contains(p, "Depends:")) {
    return "the bundle does not have everything the module needs on this machine: " + p;
  }
  return "the bundle could not be installed: " + p;
}

Installer::Lists Installer::loadInstalled() const { return loadLists(base::fs::Join(cfg_.StateDir, "installed.json")); }

Error Installer::saveInstalled(const Lists& lists) const {
  return saveLists(base::fs::Join(cfg_.StateDir, "installed.json"), lists);
}

// Adds to an earlier plan instead of replacing it, so names from an attempt that was cut short are
// still there for recordPlanned.
Error Installer::notePlanned(const std::string& module, const std::vector<std::string>& packages) const {
  const std::string path = base::fs::Join(cfg_.StateDir, "planned.json");
  Lists planned = loadLists(path);
  planned[module] = mergeSorted(planned[module], packages);
  return saveLists(path, planned);
}

// Moves planned packages that really arrived into installed.json and returns how many there were.
// With a plan of {a, liba} and only liba installed, liba is recorded, the count is 1 and the plan
// entry is dropped.
std::pair<size_t, Error> Installer::recordPlanned(const std::string& module,
                                                  const std::set<std::string>& installed) const {
  const std::string path = base::fs::Join(cfg_.StateDir, "planned.json");
  Lists planned = loadLists(path);
  std::vector<std::string> added;
  auto it = planned.find(module);
  if (it != planned.end()) {
    for (const std::string& p : it->second) {
      if (installed.count(p)) added.push_back(p);
    }
  }
  if (!added.empty()) {
    // installed.json is written before the plan is erased. If this write fails the plan remains,
    // and a later call can repeat the move; merging makes the repeat harmless.
    Lists lists = loadInstalled();
    lists[module] = mergeSorted(lists[module], added);
    if (Error err = saveInstalled(lists); !err.ok()) return {added.size(), err};
  }
  if (it == planned.end()) return {0, Error()};
  planned.erase(it);
  return {added.size(), saveLists(path, planned)};
}

std::pair<std::set<std::string>, Error> Installer::installedSet() const {
  // Reads dpkg's own status file afresh on each call, so the answer follows what apt has just
  // done.
  return modgate::dpkgInstalled(gate_ != nullptr ? gate_->DpkgStatus() : std::string("/var/lib/dpkg/status"));
}

std::vector<std::string> Installer::requiredOf(const std::string& id) const {
  return modgate::requiresAll(gate_, id);
}

// Checks the request, works out the step list, then starts a job whose body walks those steps by
// index. Refusals are settled here, before any record is written. A bundle covers just the named
// module's packages, while an internet install also brings in missing packages of the modules it
// requires.
Started Installer::InstallWith(const std::string& id, const std::string& source, const proto::Actor& actor,
                               const std::vector<modgate::SetOptions>& opts) {
  // A missing gate ends in this refusal too, so everything below, including the body, may use
  // gate_ without a check.
  const modgate::ModuleInfo* m = gate_ != nullptr ? gate_->info(id) : nullptr;
  if (m == nullptr) return Started{.refusal = "there is no module named " + id};
  const std::string name = gate_->nameOf(id);
  if (m->Base) return Started{.refusal = name + " is part of every device and is always installed"};
  if (m->ForcedOff) return Started{.refusal = name + " is turned off in zevra.conf (modules_disabled)"};
  if (source != "internet" && source != "bundle") {
    return Started{.refusal = "say where the packages come from: the internet, or an uploaded bundle"};
  }
  const std::vector<std::string> required = requiredOf(id);
  for (const std::string& r : required) {
    const modgate::ModuleInfo* ri = gate_->info(r);
    if (ri != nullptr && ri->ForcedOff) {
      return Started{.refusal = name + " needs " + gate_->nameOf(r) +
                                ", which is turned off in zevra.conf (modules_disabled)"};
    }
  }
  struct stat st;
  // The spool file is looked at only for a bundle; an internet install ignores whatever lies
  // there.
  if (source == "bundle" && ::stat(cfg_.Spool.c_str(), &st) != 0) {
    return Started{.refusal = "there is no uploaded bundle to install from"};
  }

  std::vector<target> targets;
  if (source == "internet") {
    // A read error is let through here and leads to a failure in the body, which reads the set
    // again before installing.
    auto [installed, err] = installedSet();
    for (const std::string& r : required) {
      const modgate::ModuleInfo* ri = gate_->info(r);
      if (ri == nullptr || ri->Base) continue;
      bool missing = false;
      for (const std::string& p : ri->Packages) missing = missing || !installed.count(p);
      if (missing) targets.push_back(target{r, gate_->nameOf(r), ri->Packages});
    }
  }
  // The module itself goes last, after the modules it needs, and is added even when its packages
  // are present; the body then marks the work as skipped.
  if (!m->Packages.empty()) targets.push_back(target{id, name, m->Packages});

  // This list and the body's use of next must agree. A bundle with one target gives 0 check, 1
  // open, 2 finish, 3 lists, 4 install, 5 enable; from the internet the opening step is absent and
  // enabling is 4. A step added here needs its match in the body.
  std::vector<std::string> steps = {"Checking what is needed"};
  if (source == "bundle") steps.push_back("Opening the bundle");
  if (!targets.empty()) {
    steps.push_back("Finishing anything left half-installed");
    steps.push_back(source == "internet" ? "Updating the package lists" : "Checking Debian's signature on the bundle");
  }
  for (const target& t : targets) {
    std::string text = "Installing " + joined(t.packages);
    if (t.id != id) text += " (for " + t.name + ")";
    steps.push_back(text);
  }
  steps.push_back("Enabling " + name);

  const modgate::SetOptions switch_opts = opts.empty() ? modgate::SetOptions{} : opts.front();
  // Runs on another task after InstallWith has returned, so it captures copies, including the
  // package list, and not m or references to the arguments.
  Body body = [this, id, source, targets, actor, switch_opts, own = m->Packages](runner& r) -> std::string {
    // One deadline of 45 minutes spans the whole body, from opening the bundle to enabling the
    // module. It derives from the runner's context, so stopping the installer cancels it as well.
    base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kInstallLimit));
    const Context& ctx = limited;
    // Its destructor cleans up the bundle on every way out of the body, early failures included.
    struct cleanBundle {
      Installer* in;
      bool on;
      ~cleanBundle() {
        if (on) in->ops().CleanBundle();
      }
    } clean_on_return{this, source == "bundle"};

    size_t next = 0;
    r.step(next, "running");
    auto [installed, read_err] = installedSet();
    // Without targets the package set decides nothing, so a read failure matters only when there
    // is something to install.
    if (!read_err.ok() && !targets.empty()) {
      return "could not read which packages are installed: " + read_err.message();
    }
    std::vector<std::string> missing;
    for (const target& t : targets) {
      for (const std::string& p : t.packages) {
        if (!installed.count(p)) missing.push_back(p);
      }
    }
    r.step(next++, "done", missing.empty() ? "everything is already installed" : joined(missing) + " to install");

    if (source == "bundle") {
      const size_t s = next++;
      r.step(s, "running");
      auto [meta, problem] = ops().OpenBundle(ctx, id, own);
      if (!problem.empty()) {
        r.step(s, "failed", problem);
        return problem;
      }
      r.step(s, "done", Format("for %s on %s, Debian %s", meta.Module, meta.Arch, meta.Suite));
    }

    if (!targets.empty() && missing.empty()) {
      // Nothing needs installing, but a plan from an attempt that was cut short may still be
      // waiting, and this is where its packages get recorded.
      for (const target& t : targets) {
        if (Error err = recordPlanned(t.id, installed).second; !err.ok()) {
          log_.Printf("WARNING: modules: could not record what was installed: %v", err);
        }
      }
      // Skips the finishing and list steps plus one per target: with 2 targets that is 4, which
      // leaves next on the enabling step.
      for (size_t i = 0; i < 2 + targets.size(); ++i) r.step(next++, "skipped");
    } else if (!targets.empty()) {
      const size_t finish = next++;
      r.step(finish, "running");
      // Packages left half-configured by an earlier run are finished first, and a failure here
      // ends the job before apt is asked for anything.
      auto [cout, cerr] = ops().Configure(ctx);
      if (!cerr.ok()) {
        const std::string line = lastLine(cout);
        r.step(finish, "failed", line);
        return "dpkg could not finish an earlier installation: " + line;
      }
      r.step(finish, "done");

      const size_t lists = next++;
      r.step(lists, "running");
      auto [uout, uerr] = ops().Apt(ctx, installer::AptRequest{.Kind = "update", .Source = source}, nullptr);
      // An "E:" line or a GPG error counts as failure even when apt itself reports success. A
      // bundle must also be free of distrust warnings. If apt failed without a line we recognise,
      // its last line stands in as the reason.
      std::string problem = aptErrors(uout);
      if (source == "bundle" && problem.empty()) problem = aptDistrust(uout);
      if ((!uerr.ok() || !problem.empty()) && problem.empty()) problem = lastLine(uout);
      if (!uerr.ok() || !problem.empty()) {
        if (source == "internet") {
          r.step(lists, "failed", problem);
          return "the package lists could not be updated: " + problem;
        }
        const std::string said = bundleProblem(problem);
        r.step(lists, "failed", said);
        return said;
      }
      if (source == "bundle") {
        // Any text from CheckBundle is an objection and stops the job before the first package is
        // installed.
        if (std::string check = ops().CheckBundle(); !check.empty()) {
          r.step(lists, "failed", check);
          return check;
        }
      }
      r.step(lists, "done");

      for (const target& t : targets) {
        // The first failure ends the job. Targets finished before it stay installed and recorded,
        // so a retry finds them present.
        if (std::string problem = installFor(ctx, r, next++, t.id, t.packages, source); !problem.empty()) {
          return problem;
        }
      }
    }

    const size_t enabling = next;
    r.step(enabling, "running");
    proto::Actor who = actor;
    modgate::Result answer = gate_->setWith(ctx, id, true, who, switch_opts);
    if (!modgate::OK(answer)) {
      const std::string problem = modgate::ProblemOf(answer);
      r.step(enabling, "failed", problem);
      return problem;
    }
    std::string note = modgate::ProblemOf(answer);
    auto changed = answer.find("changed");
    // If the switch was already on, enabling changed nothing, so the module is run again now that
    // its packages are there. What Rerun says becomes a note on a step that still counts as done.
    if (changed == answer.end() || !changed->second.is_bool() || !changed->second.as_bool()) {
      if (std::string again = gate_->Rerun(ctx, id); !again.empty()) note = again;
    }
    r.step(enabling, "done", note);
    return "";
  };
  return start(id, "install", source, actor.User, steps, std::move(body));
}

// Installs one target and returns an empty string on success. It simulates, saves the plan,
// installs, then checks dpkg's status and records what arrived. The plan must be on disk before
// apt changes anything, or an interruption would lose track of which packages this module brought
// in.
std::string Installer::installFor(const Context& ctx, runner& r, size_t index, const std::string& module,
                                  const std::vector<std::string>& packages, const std::string& source) {
  r.step(index, "running");
  // Read again for each target, because an earlier one may have pulled these packages in as
  // dependencies.
  auto [installed, err] = installedSet();
  if (!err.ok()) return "could not read which packages are installed: " + err.message();
  bool any_missing = false;
  for (const std::string& p : packages) any_missing = any_missing || !installed.count(p);
  if (!any_missing) {
    (void)recordPlanned(module, installed);
    r.step(index, "skipped", "already installed");
    return "";
  }
  // Both ways of failing say it in one line for the user.
  auto failedWith = [&](const std::string& problem) {
    if (source == "bundle") {
      const std::string said = bundleProblem(problem);
      r.step(index, "failed", said);
      return said;
    }
    r.step(index, "failed", problem);
    return "installing failed: " + problem;
  };

  auto [sout, serr] =
      ops().Apt(ctx, installer::AptRequest{.Kind = "install", .Simulate = true, .Source = source, .Packages = packages},
                nullptr);
  if (!serr.ok()) {
    const std::string errors = aptErrors(sout);
    return failedWith(errors.empty() ? lastLine(sout) : errors);
  }
  std::vector<std::string> planned;
  // The simulation also names dependencies, and "Inst" covers upgrades. If it lists a, liba and
  // libc6 while libc6 is already installed, the plan is {a, liba}, so packages that were there
  // before are not credited to this module.
  for (const std::string& p : simulated(sout, "Inst")) {
    if (!installed.count(p)) planned.push_back(p);
  }
  // Without a saved plan the install does not go ahead.
  if (Error note = notePlanned(module, planned); !note.ok()) {
    r.step(index, "failed", note.message());
    return "could not record what is about to be installed: " + note.message();
  }

  auto [out, aerr] = ops().Apt(ctx, installer::AptRequest{.Kind = "install", .Source = source, .Packages = packages},
                               r.progressOf(index));
  std::string problem;
  // A bundle install that apt calls successful is still failed if its output shows distrust.
  if (source == "bundle" && aerr.ok()) problem = aptDistrust(out);
  if (!aerr.ok()) problem = aptErrors(out);
  if (aerr.ok() && problem.empty()) {
    // Success from apt is not taken as proof; every requested package must now appear in dpkg's
    // status.
    auto [now_installed, again_err] = installedSet();
    std::vector<std::string> still;
    for (const std::string& p : packages) {
      if (!now_installed.count(p)) still.push_back(p);
    }
    if (!still.empty()) {
      r.step(index, "failed", joined(still) + " still not installed");
      return "apt finished but " + joined(still) + " is still not installed";
    }
    // The count takes in dependencies and names left in the plan by an earlier attempt, so it can
    // exceed the number of packages asked for. The packages are in place by now, so a failure to
    // record them is logged and the step still ends as done.
    auto [count, rec_err] = recordPlanned(module, now_installed);
    if (!rec_err.ok()) log_.Printf("WARNING: modules: could not record what was installed: %v", rec_err);
    r.step(index, "done", Format("%d package(s) installed", static_cast<int64_t>(count)));
    return "";
  }
  // Reached when apt failed or its output was distrusted; the last line serves when no "E:" or GPG
  // line explains the failure.
  if (problem.empty()) problem = lastLine(out);
  return failedWith(problem);
}

}  // namespace zevra::broker::install
