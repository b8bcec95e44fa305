// Removing a module: switched off, and only the packages this system
// installed for it taken away, never one another module needs.
#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/broker/install/install.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::install {

namespace {

// All the operations of one removal together may take this long.
constexpr base::time::Duration kRemoveLimit = 30 * base::time::kMinute;

// Serves both ends of a removal with an empty list: as the result of the check and as the reason
// the last step is skipped.
constexpr const char* kNothingToGo = "the zevra installed nothing for it that can go";

}  // namespace

// An empty answer means the module may go. Only modules that name it directly in Requires can hold
// it back, and only if something was installed for them, so one that is merely listed in the table
// does not count.
std::string Installer::canRemove(const std::string& id) const {
  if (gate_ == nullptr) return "";
  const Lists installed = loadInstalled();
  std::vector<std::string> users;
  for (const auto& [other, info] : gate_->infos()) {
    if (other == id || std::find(info.Requires.begin(), info.Requires.end(), id) == info.Requires.end()) continue;
    bool counts = false;
    // "apps" is judged by the apps present, not by its entry in the installed lists.
    if (other == "apps") {
      counts = !gate_->installedApps().empty();
    } else if (auto it = installed.find(other); it != installed.end()) {
      counts = !it->second.empty();
    }
    if (counts) users.push_back(gate_->nameOf(other));
  }
  if (!users.empty()) {
    std::sort(users.begin(), users.end());
    const std::string names = conftext::Join(users, " and ");
    return names + " is installed and needs " + gate_->nameOf(id) + "; remove " + names + " first";
  }
  // The module's own hook is asked last, once no other module stands in the way.
  modgate::ModuleHooks h = gate_->hooksOf(id);
  return h.CanRemove ? h.CanRemove() : "";
}

Started Installer::Remove(const std::string& id, bool purge, const proto::Actor& actor,
                          const std::vector<modgate::SetOptions>& opts) {
  const modgate::ModuleInfo* m = gate_ != nullptr ? gate_->info(id) : nullptr;
  if (m == nullptr) return Started{.refusal = "there is no module named " + id};
  const std::string name = gate_->nameOf(id);
  if (m->Base) return Started{.refusal = name + " is part of every device and cannot be removed"};
  if (std::string why = canRemove(id); !why.empty()) return Started{.refusal = why};

  // The positions here are the numbers given to r.step below: 0 checks, 1 disables, 2 deletes
  // settings if purge is set, and the package step comes last, as 2 or 3.
  std::vector<std::string> steps = {"Checking what would be removed", "Disabling " + name};
  if (purge) steps.push_back("Deleting its settings");
  steps.push_back("Removing the packages the zevra installed");
  const modgate::SetOptions switch_opts = opts.empty() ? modgate::SetOptions{} : opts.front();

  // The arguments are captured by copy, so the body does not lean on the caller's references once
  // start has it.
  Body body = [this, id, purge, actor, switch_opts](runner& r) -> std::string {
    base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kRemoveLimit));
    const Context& ctx = limited;
    const std::string kind = purge ? "purge" : "remove";

    r.step(0, "running");
    const Lists lists = loadInstalled();
    // Packages other modules declare count whether those modules are on or off, and so do those
    // recorded for them. If this module's record holds x and y and another declares y, only x can
    // go.
    std::set<std::string> protected_;
    for (const auto& [other, info] : gate_->infos()) {
      if (other == id) continue;
      protected_.insert(info.Packages.begin(), info.Packages.end());
    }
    for (const auto& [other, packages] : lists) {
      if (other != id) protected_.insert(packages.begin(), packages.end());
    }
    auto [installed, err] = installedSet();
    if (!err.ok()) {
      r.step(0, "failed", err.message());
      return "could not read which packages are installed: " + err.message();
    }
    std::vector<std::string> remove;
    if (auto it = lists.find(id); it != lists.end()) {
      for (const std::string& p : it->second) {
        // A recorded package that is no longer installed is left out, so apt is not asked for it.
        if (!protected_.count(p) && installed.count(p)) remove.push_back(p);
      }
    }
    const std::string list_text = conftext::Join(remove, ", ");
    if (!remove.empty()) {
      // A simulated run comes first, while the module is still on, so a refusal here leaves
      // everything as it was.
      auto [sout, serr] =
          ops().Apt(ctx, installer::AptRequest{.Kind = kind, .Simulate = true, .Packages = remove}, nullptr);
      if (!serr.ok()) {
        const std::string line = lastLine(sout);
        r.step(0, "failed", line);
        return "apt could not work out the removal: " + line;
      }
      const std::set<std::string> asked(remove.begin(), remove.end());
      std::set<std::string> more;
      // Simulated apt output marks a removal with Remv and a purge with Purg. If only a was asked
      // for and the output names a and b, b lands in more and the removal stops.
      for (const char* k : {"Remv", "Purg"}) {
        for (const std::string& p : simulated(sout, k)) {
          if (!asked.count(p)) more.insert(p);
        }
      }
      if (!more.empty()) {
        const std::string problem = "removing would also remove " +
                                    conftext::Join(std::vector<std::string>(more.begin(), more.end()), ", ") +
                                    ", which the zevra did not install; nothing was changed";
        r.step(0, "failed", problem);
        return problem;
      }
      r.step(0, "done", list_text);
    } else {
      r.step(0, "done", kNothingToGo);
    }

    r.step(1, "running");
    // Asked again because another module may have been installed since Remove answered the caller.
    if (std::string why = canRemove(id); !why.empty()) {
      r.step(1, "failed", why);
      return why;
    }
    proto::Actor who = actor;
    // The module goes off before its packages do; if the gate declines, they stay.
    modgate::Result answer = gate_->setWith(ctx, id, false, who, switch_opts);
    if (!modgate::OK(answer)) {
      const std::string problem = modgate::ProblemOf(answer);
      r.step(1, "failed", problem);
      return problem;
    }
    r.step(1, "done");

    size_t last = 2;
    if (purge) {
      r.step(2, "running");
      // The hook runs with the module off but its packages still there. A failure returns with the
      // installed list untouched, so a later removal still finds the packages.
      modgate::ModuleHooks h = gate_->hooksOf(id);
      if (h.Purge) {
        auto [text, perr] = h.Purge(ctx);
        if (!perr.ok()) {
          r.step(2, "failed", perr.message());
          return "its settings could not all be deleted: " + perr.message();
        }
        r.step(2, "done", text);
      } else {
        r.step(2, "skipped", "it keeps no settings of its own");
      }
      last = 3;
    }

    r.step(last, "running");
    // The entry is dropped even with nothing to remove; otherwise canRemove would go on counting
    // this module as an installed user of others.
    if (remove.empty()) {
      Lists now = loadInstalled();
      now.erase(id);
      (void)saveInstalled(now);
      r.step(last, "skipped", kNothingToGo);
      return "";
    }
    if (std::string why = canRemove(id); !why.empty()) {
      r.step(last, "failed", why);
      return why;
    }
    auto [out, aerr] =
        ops().Apt(ctx, installer::AptRequest{.Kind = kind, .Packages = remove}, r.progressOf(last));
    if (!aerr.ok()) {
      // The error lines in apt's output are preferred, and its last line stands in when there are
      // none.
      std::string problem = aptErrors(out);
      if (problem.empty()) problem = lastLine(out);
      r.step(last, "failed", problem);
      return "removing failed: " + problem;
    }
    // The lists are read afresh rather than reusing the copy from the first step, so entries
    // written meanwhile are kept. The entry goes only after apt succeeded.
    Lists now = loadInstalled();
    now.erase(id);
    (void)saveInstalled(now);
    r.step(last, "done", list_text + " removed");
    return "";
  };
  return start(id, "remove", "", actor.User, steps, std::move(body));
}

}  // namespace zevra::broker::install
