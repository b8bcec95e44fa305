// The release upgrade job: the six actions the broker's upgrade verbs
// forward, carried out with the upgrade package's file work, one job at a
// time under the daemon's job lock.
#include <unistd.h>

#include <array>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/installer/local.h"
#include "internal/installer/spool.h"
#include "internal/upgrade/install.h"
#include "internal/upgrade/stage.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;

// The longest confirmation window, checked before it is turned into a
// duration.
constexpr int64_t kMostWindowSec = 86400;
// This list is what keeps unknown names out. The last step of Upgrade runs revert for whatever has
// matched no branch, so a name added here without a branch of its own would revert the upgrade.
constexpr std::array<std::string_view, 6> kUpgradeOps = {"stage", "apply", "discard", "confirm", "rollback", "revert"};

// Fields missing from the JSON keep these defaults: an empty version accepts whichever release is
// staged, and a window of 0 selects the 600 second default.
struct applyArgs {
  std::string version;
  int64_t window_sec = 0;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("window_sec", window_sec);
  }
};

// A refusal meant for the person asking: it travels as a normal result beside an empty Error,
// while a non-empty Error is kept for an unknown job, unreadable arguments or an ended context.
UpgradeResult declined(const std::string& problem) {
  return {{"ok", json::Value(false)}, {"problem", json::Value(problem)}};
}

// Goes through JSON text and back, so any record that can be marshalled fits into the result map.
// If either direction fails the value is null and the job itself still succeeds.
template <class T>
json::Value asValue(const T& record) {
  base::errors::Result<std::string> text = json::Marshal(record);
  if (!text.ok()) return json::Value();
  base::errors::Result<json::Value> v = json::Decode<json::Value>(*text);
  return v.ok() ? *v : json::Value();
}

// A plan without a Changed list counts as zero changes.
size_t changedCount(const upgrade::Plan& p) { return p.Changed ? p.Changed->size() : 0; }

}  // namespace

std::pair<UpgradeResult, Error> Local::Upgrade(const Context& ctx, const std::string& op, const std::string& by,
                                               const json::Raw& args) {
  bool known = false;
  for (std::string_view o : kUpgradeOps) known = known || o == op;
  if (!known) return {{}, Errorf("%q is not an upgrade job", op)};
  // Does not wait: a second job gets an answer at once instead of queueing behind a long one. The
  // lock is held until Upgrade returns, so the steps below never overlap with another holder of
  // mu_.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return {declined("the installer is busy with another job, such as a module's packages; try again when it has "
                     "finished"),
            Error()};
  }
  // The context is looked at here and not again; a cancel that comes later does not interrupt the
  // file work.
  if (ctx.Done()) return {{}, ctx.Err()};
  const std::string who = by.empty() ? "somebody unnamed" : by;
  upgrade::Config uc;
  uc.SbinDir = cfg_.Upgrade.SbinDir;
  uc.ShareDir = cfg_.Upgrade.ShareDir;
  uc.WorkDir = cfg_.Upgrade.WorkDir;
  uc.Version = cfg_.Upgrade.Version;
  const UpgradeResult ok = {{"ok", json::Value(true)}};

  if (op == "stage") {
    const std::string upload = base::fs::Join(uc.WorkDir, "spool", "incoming.tar.gz");
    base::errors::Result<int> fd = OpenSpool(upload, cfg_.UploadUID);
    if (!fd.ok()) {
      // With no upload there is nothing to delete. For any other failure the name is unlinked,
      // which removes a planted link itself and leaves its target in place.
      if (base::fs::IsNotExist(fd.error())) return {declined("there is no uploaded release to look at"), Error()};
      ::unlink(upload.c_str());
      return {declined(fd.error().message()), Error()};
    }
    // Stage reads through the opened descriptor, and the upload is removed whatever the outcome,
    // so a failed release has to be uploaded again.
    base::errors::Result<upgrade::Release> rel = upgrade::Stage(uc, *fd);
    ::unlink(upload.c_str());
    ::close(*fd);
    if (!rel.ok()) return {declined(rel.error().message()), Error()};
    base::errors::Result<upgrade::Plan> plan = upgrade::PlanFor(uc, *rel);
    if (!plan.ok()) return {declined(plan.error().message()), Error()};
    log_.Printf("staged release %s: %d files, %d would change", rel->Version, rel->Files, changedCount(*plan));
    UpgradeResult r = ok;
    r["version"] = json::Value(rel->Version);
    r["files"] = json::Value(rel->Files);
    r["from"] = json::Value(uc.Version);
    r["plan"] = asValue(*plan);
    return {r, Error()};
  }
  if (op == "apply") {
    applyArgs a;
    // Empty arguments are allowed and leave the defaults of applyArgs; text that does not parse is
    // an Error, not a refusal.
    if (!args.empty() && !json::Unmarshal(args.view(), a).ok()) {
      return {{}, Error::New("the upgrade's arguments could not be read")};
    }
    base::errors::Result<upgrade::Release> rel = upgrade::Staged(uc);
    if (!rel.ok()) return {declined("there is no staged release to install"), Error()};
    // Guards against a page that still shows an earlier release: asked for 1.181.0 while 1.180.0
    // is staged, nothing is installed.
    if (!a.version.empty() && a.version != rel->Version) {
      return {declined(base::format::Format("the staged release is %s, not %s -- reload the page", rel->Version,
                                            a.version)),
              Error()};
    }
    // The plan is made before Apply changes the installed files, so the reply tells what the
    // installation was about to replace.
    base::errors::Result<upgrade::Plan> plan = upgrade::PlanFor(uc, *rel);
    if (!plan.ok()) return {declined(plan.error().message()), Error()};
    // Compared in seconds, before the multiplication below: 9223372037 seconds would no longer fit
    // into 64 bits as nanoseconds. Exactly 86400 is accepted.
    if (a.window_sec > kMostWindowSec) {
      return {declined(base::format::Format("the confirmation window must be at most %s",
                                            (kMostWindowSec * base::time::kSecond).String())),
              Error()};
    }
    // Zero and negative values both fall back to ten minutes.
    const base::time::Duration window =
        a.window_sec > 0 ? a.window_sec * base::time::kSecond : 600 * base::time::kSecond;
    base::errors::Result<upgrade::State> st = upgrade::Apply(uc, *rel, window);
    if (!st.ok()) return {declined(st.error().message()), Error()};
    log_.Printf("installed release %s; to be kept within %s of its first start", rel->Version, window.String());
    UpgradeResult r = ok;
    r["state"] = asValue(*st);
    r["plan"] = asValue(*plan);
    return {r, Error()};
  }
  if (op == "discard") {
    if (Error err = upgrade::Discard(uc); !err.ok()) return {declined(err.message()), Error()};
    return {ok, Error()};
  }
  if (op == "confirm") {
    if (Error err = upgrade::Confirm(uc); !err.ok()) return {declined(err.message()), Error()};
    log_.Printf("upgrade confirmed by %s", who);
    return {ok, Error()};
  }
  if (op == "rollback") {
    base::errors::Result<std::string> v = upgrade::RollBack(uc);
    if (!v.ok()) return {declined(v.error().message()), Error()};
    // The first version is the configured one, the second is what RollBack reports having put
    // back.
    log_.Printf("rolled back from %s to %s, by %s; a restart is needed for it to take effect", uc.Version, *v, who);
    UpgradeResult r = ok;
    r["version"] = json::Value(*v);
    return {r, Error()};
  }
  // "revert"
  if (Error err = upgrade::Revert(uc); !err.ok()) return {declined(err.message()), Error()};
  log_.Printf("upgrade reverted by %s", who);
  return {ok, Error()};
}

}  // namespace zevra::installer
