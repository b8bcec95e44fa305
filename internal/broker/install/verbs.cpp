// The install verbs, and the catch-up after a release upgrade.
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/broker/install/install.h"
#include "internal/broker/server/tables.h"
#include "internal/durable/durable.h"

namespace zevra::broker::install {

namespace errors = base::errors;

namespace {

using server::VerbResult;

// The arguments of core.modules.install and core.modules.remove; other
// members are ignored.
struct moduleArgs {
  std::string id;
  std::string source;
  // A removal goes ahead only if this equals id; an install does not look at it.
  std::string confirm;
  bool purge = false;
  // Empty, "keep" or "dhcp". A removal passes it to the gate as SetOptions.LAN, where the hooks
  // can read it from their context.
  std::string lan;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("source", source);
    f("confirm", confirm);
    f("purge", purge);
    f("lan", lan);
  }
  Error Problem() const {
    if (!server::Match(server::moduleIDRE(), id)) return proto::Errorf(proto::kEBADARGS, "args must name a module");
    if (!lan.empty() && lan != "keep" && lan != "dhcp") return proto::Errorf(proto::kEBADARGS, "lan is keep or dhcp");
    return Error();
  }
};

// The job is written as JSON text and parsed back, which turns its fields into a Value. No job, or
// a failure on either way, gives null rather than an error.
json::Value jobValue(const std::optional<Job>& job) {
  if (!job) return json::Value(nullptr);
  base::errors::Result<std::string> text = json::Marshal(*job);
  if (!text.ok()) return json::Value(nullptr);
  base::errors::Result<json::Value> v = json::Parse(*text);
  return v.ok() ? *v : json::Value(nullptr);
}

// A refusal means no job was started, so it is answered as declined and the job member is left
// out.
errors::Result<VerbResult> answer(const Started& s) {
  if (!s.refusal.empty()) return VerbResult::Declined(s.refusal);
  VerbResult::Map m;
  m["ok"] = true;
  m["job"] = jobValue(s.job);
  return VerbResult::FromMap(std::move(m));
}

// "caught-up.json": the version caught up with.
struct caughtUpFile {
  std::string version;
  void JsonFields(json::Fields& f) { f("version", version); }
};

}  // namespace

// The verbs keep a reference to the installer, so it must outlive the registry. The first verb
// that cannot be added ends the registration with its error.
Error RegisterInstallVerbs(server::Registry& reg, Installer& in) {
  const InstallConfig& c = in.config();
  const std::vector<server::UnveilPath> needs = {
      {c.StateDir, "rwc"}, {base::fs::Dir(c.Spool), "r"}, {c.SystemLists, "r"}};
  const std::string bad = "args must name a module";

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<moduleArgs>(
      {.Name = "core.modules.install",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Install a module's packages -- from the internet or an uploaded bundle -- and enable it.",
       .Mutates = true,
       .Needs = needs},
      {.Run = [&in](const Context&, const moduleArgs& a, const proto::Request& req) -> errors::Result<VerbResult> {
         return answer(in.InstallWith(a.id, a.source, req.Actor));
       },
       .Detail =
           [](const moduleArgs& a) {
             // A source other than these two leaves the text after "from" empty; it is only the
             // wording of the detail.
             std::string from = a.source == "internet" ? "the internet" : a.source == "bundle" ? "an uploaded bundle" : "";
             return "installing module " + a.id + " from " + from;
           },
       .BadArgs = bad})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<moduleArgs>(
      {.Name = "core.modules.remove",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Disable a module and remove the packages the zevra installed for it; its settings too if asked.",
       .Mutates = true,
       .Needs = needs},
      {.Run = [&in](const Context&, const moduleArgs& a, const proto::Request& req) -> errors::Result<VerbResult> {
         // Compared exactly and before Remove is called, so a mistyped name starts no job.
         if (a.confirm != a.id) return VerbResult::Declined("type the module's name (" + a.id + ") to remove it");
         return answer(in.Remove(a.id, a.purge, req.Actor, {modgate::SetOptions{.LAN = a.lan}}));
       },
       .Detail = [](const moduleArgs& a) { return "removing module " + a.id + (a.purge ? " and its settings" : ""); },
       .BadArgs = bad})));

  return reg.Add({
      .Name = "core.modules.job",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "The install or removal running now, or the last one.",
      .HighVolume = true,
      .Needs = needs,
      .Run = [&in](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        VerbResult::Map m;
        // Null if there has been no job.
        m["job"] = jobValue(in.Current());
        return VerbResult::FromMap(std::move(m));
      },
  });
}

// A missing or unreadable record gives an empty string. CatchUp turns away an empty version first,
// so this cannot pass for being caught up.
std::string Installer::caughtUp() const {
  base::errors::Result<std::string> text = base::fs::ReadFileNoFollow(base::fs::Join(cfg_.StateDir, "caught-up.json"));
  caughtUpFile f;
  if (!text.ok() || !json::Unmarshal(*text, f).ok()) return "";
  return f.version;
}

// Base modules, forced-off ones and those switched off are passed over. Missing answers with an
// empty list when the package status cannot be read, so no module counts as behind then.
std::vector<std::string> Installer::behind() const {
  std::vector<std::string> out;
  if (gate_ == nullptr) return out;
  for (const auto& [id, m] : gate_->infos()) {
    if (m.Base || m.ForcedOff || !gate_->Enabled(id)) continue;
    if (!gate_->Missing(id).empty()) out.push_back(id);
  }
  return out;
}

// Returns the modules whose install was started, whatever came of it. Each early return on an
// ended context leaves the version unrecorded, so the next call with that version begins again.
std::vector<std::string> Installer::CatchUp(const Context& ctx, const CatchUpConfig& cc) {
  std::vector<std::string> started;
  if (cc.Version.empty() || cc.Version == "dev" || cc.Version == caughtUp()) return started;
  base::time::Clock& clock = cc.Clock != nullptr ? *cc.Clock : base::time::SystemClock();
  const base::time::Duration every = cc.Every > base::time::Duration() ? cc.Every : 30 * base::time::kSecond;
  if (!base::context::Sleep(ctx, cc.First, clock)) return started;
  auto running = [this] {
    std::optional<Job> j = Current();
    return j && j->State == "running";
  };
  // Waits until nothing is pending and no job runs. Both are looked at again after each pause,
  // since a job may start while the pending work finishes.
  for (;;) {
    const bool pending = cc.Pending && cc.Pending();
    if (!pending && !running()) break;
    if (!base::context::Sleep(ctx, every, clock)) return started;
  }

  const proto::Actor actor{.User = "the " + cc.Version + " update"};
  for (const std::string& id : behind()) {
    // Asked once more because an earlier install in this loop may have brought the same packages
    // in.
    const std::vector<std::string> missing = gate_->Missing(id);
    if (missing.empty()) continue;
    log_.Printf("modules: %s is on and lacks %v since the update; installing them", id, missing);
    Started s = InstallWith(id, "internet", actor);
    if (!s.refusal.empty()) {
      // A refusal passes over this module only; the rest still get their turn.
      log_.Printf("modules: could not start installing %s after the update: %s", id, s.refusal);
      continue;
    }
    started.push_back(id);
    // The next install waits for this one to leave the running state, so the loop never has two of
    // its own at once.
    while (running()) {
      if (!base::context::Sleep(ctx, base::time::kSecond, clock)) return started;
    }
  }
  // Written once the whole list has been gone through, whatever each install came to. With "1.2"
  // recorded, a later call for "1.2" returns at the top, while one for "1.3" runs.
  base::errors::Result<std::string> text = json::Marshal(caughtUpFile{cc.Version});
  Error err = text.ok() ? durable::WriteFile(base::fs::Join(cfg_.StateDir, "caught-up.json"), *text, 0640)
                        : text.error();
  if (!err.ok()) log_.Printf("modules: could not record catching up with %s: %v", cc.Version, err);
  return started;
}

}  // namespace zevra::broker::install
