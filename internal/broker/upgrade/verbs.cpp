/*
 * Registers the broker's upgrade verbs. Those that change files, from stage to revert, are thin
 * forwards through upgradeJob to installer::Ops, which is either the one handed in or a Local
 * built here. The state verb reads the work directory itself and keeps costly answers in a
 * stateMemo, keyed by the stat data of the files they depend on. The restart verb runs the
 * configured command and reports whether it started. Paths and defaults are settled before the
 * first verb is added, because the verbs' closures take copies of them.
 */
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/local.h"
#include "internal/installer/spool.h"
#include "internal/upgrade/install.h"
#include "internal/upgrade/stage.h"

namespace zevra::broker::upgrade {

namespace {

using base::errors::Error;
using base::errors::Result;
using base::format::Format;
using server::VerbResult;
namespace json = base::json;
namespace fs = base::fs;
namespace up = zevra::upgrade;

// Turns a record into a JSON value by writing it as text and parsing that again. A failure of
// either step gives a default Value, so callers cannot tell it from a real answer of that form.
template <class T>
json::Value asValue(const T& record) {
  Result<std::string> text = json::Marshal(record);
  if (!text.ok()) return json::Value();
  Result<json::Value> v = json::Decode<json::Value>(*text);
  return v.ok() ? *v : json::Value();
}

// Size, modification time in nanoseconds and inode of what path leads to;
// empty when it cannot be looked up.
std::string statKey(const std::string& path) {
  // Follows links, so a link's key changes with its target. A file swapped in by rename shows
  // through its inode even when size and time agree.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return Format("%d/%d/%d", static_cast<int64_t>(st.st_size), mtime, static_cast<uint64_t>(st.st_ino));
}

// Appends "path=key;" for every entry that is not a directory. Directories show only through their
// contents, so an empty or unreadable one adds nothing. lstat keeps the walk from descending
// through links, which could loop; a dangling link adds "path=;".
void treeKeyInto(const std::string& dir, std::string& out) {
  Result<std::vector<std::string>> names = up::internal::readDirNames(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    const std::string path = fs::Join(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      treeKeyInto(path, out);
    } else {
      out += path + "=" + statKey(path) + ";";
    }
  }
}

std::string treeKey(const std::string& dir) {
  std::string out;
  if (!dir.empty()) treeKeyInto(dir, out);
  return out;
}

// The state verb's memory: a version per tool path under the tool's stat
// key, and the staged answer under the key of the three trees. The lock is
// never held while anything is computed.
struct stateMemo {
  // Guards all the fields below. As computing happens outside it, two calls at once may do the
  // same work, and the later store stands.
  std::mutex mu;
  // Tool path to a pair of stat key and version.
  std::map<std::string, std::pair<std::string, std::string>> versions;
  std::string stagedKey;
  // An empty optional is an answer too: nothing presentable was staged under stagedKey.
  std::optional<json::Value> stagedOut;

  // The key is taken before computing, so if the file changes meanwhile, the result is stored
  // under the old key and the next call computes again. Failures are returned but not remembered.
  Result<std::string> version(const std::string& path, const std::function<Result<std::string>()>& compute) {
    const std::string key = statKey(path);
    // A path that cannot be looked up has no key to store under, so compute runs on every such
    // call.
    if (key.empty()) return compute();
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = versions.find(path);
      if (it != versions.end() && it->second.first == key) return it->second.second;
    }
    ZEVRA_ASSIGN_OR_RETURN(std::string v, compute());
    std::lock_guard<std::mutex> lock(mu);
    versions[path] = {key, v};
    return v;
  }

  std::optional<json::Value> staged(const up::Config& cfg, const std::function<std::optional<json::Value>()>& compute) {
    // The bars keep the key from ever being empty: three missing trees give "||". An empty
    // stagedKey therefore means that nothing has been stored yet.
    const std::string key =
        treeKey(fs::Join(cfg.WorkDir, "staged")) + "|" + treeKey(cfg.SbinDir) + "|" + treeKey(cfg.ShareDir);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!stagedKey.empty() && stagedKey == key) return stagedOut;
    }
    // Unlike version, an answer without a value is remembered as well, until one of the trees
    // changes.
    std::optional<json::Value> out = compute();
    std::lock_guard<std::mutex> lock(mu);
    stagedKey = key;
    stagedOut = out;
    return out;
  }
};

// Hands the action, the asking user and the arguments to ops unchanged and waits up to 600
// seconds. A failure becomes a declined result with ops' message.
VerbResult upgradeJob(installer::Ops& ops, const std::string& action, const proto::Request& req) {
  // Not the call's own context: the job may take longer than a broker
  // call, and the answer waits for it.
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 600 * base::time::kSecond);
  auto [result, err] = ops.Upgrade(ctx, action, req.Actor.User, req.Args);
  cancel();
  if (!err.ok()) return VerbResult::Declined(err.message());
  VerbResult::Map m(result.begin(), result.end());
  return VerbResult::FromMap(std::move(m));
}

}  // namespace

Error RegisterUpgradeVerbs(server::Registry& reg, UpgradeConfig cfg) {
  const base::log::Logger logger = cfg.Logger.value_or(base::log::Logger());
  // Must come first, since the spool, the needed paths and the state verb's settings all derive
  // from it.
  if (cfg.WorkDir.empty()) cfg.WorkDir = "/var/db/zevra/upgrade";
  const std::string spool = fs::Join(cfg.WorkDir, "spool", "incoming.tar.gz");
  // Noted before Ops is filled in below; after that the pointer no longer tells the two modes
  // apart.
  const bool in_process = cfg.Ops == nullptr;
  if (in_process) {
    const int64_t uid = installer::SpoolUID(cfg.SpoolOwner);
    if (!cfg.SpoolOwner.empty() && uid < 0) {
      logger.Warnf("upgrade: no account %q; uploads are not checked for their owner", cfg.SpoolOwner);
    }
    installer::Config ic;
    ic.Upgrade = {cfg.SbinDir, cfg.ShareDir, cfg.WorkDir, cfg.Version};
    ic.Version = cfg.Version;
    ic.UploadUID = uid;
    ic.Logger = logger;
    ic.defaults();
    cfg.Ops = std::make_shared<installer::Local>(std::move(ic));
  }
  // Made at registration because, unless the file work runs here, the needs below ask for no more
  // than reading in the work directory.
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(spool), 0750));

  up::Config uc;
  uc.SbinDir = cfg.SbinDir;
  uc.ShareDir = cfg.ShareDir;
  uc.WorkDir = cfg.WorkDir;
  uc.Version = cfg.Version;
  // The default 10 seconds become 10000; a timeout below one millisecond would become 0.
  uc.ToolTimeoutMs = cfg.ToolTimeout.Nanoseconds() / 1000000;

  // The program directories need "x" because the state verb runs zevractl to learn its version.
  std::vector<server::UnveilPath> needs = {
      {cfg.WorkDir, "r"}, {cfg.SbinDir, "rx"}, {fs::Join(cfg.WorkDir, "previous"), "rx"}};
  if (!cfg.ShareDir.empty()) needs.push_back({cfg.ShareDir, "r"});
  if (in_process) {
    // The file work itself runs here: it writes the work directory, the
    // programs and the shared tree, which it swaps in beside itself.
    needs.push_back({cfg.WorkDir, "rwc"});
    needs.push_back({cfg.SbinDir, "rwc"});
    if (!cfg.ShareDir.empty()) needs.push_back({fs::Dir(cfg.ShareDir), "rwc"});
  }

  // The verbs share ownership, so the operations live on after cfg is gone.
  auto ops = cfg.Ops;
  // Captures by reference because it is called only inside this function. The Run it builds
  // outlives the function and so copies ops and action.
  auto forwarded = [&](const std::string& name, const std::string& action, const std::string& summary, bool mutates,
                       const std::string& detail) -> Error {
    server::Verb v{.Name = name, .Module = "core", .CoreOnly = true, .Summary = summary, .Mutates = mutates,
                   .Needs = needs};
    v.Run = [ops, action](const base::context::Context&, const proto::Request& req) -> Result<VerbResult> {
      return upgradeJob(*ops, action, req);
    };
    // Set only for a verb with a text, which here is rollback; the arguments do not matter to it.
    if (!detail.empty()) v.Detail = [detail](const json::Raw&) { return detail; };
    return reg.Add(std::move(v));
  };

  ZEVRA_RETURN_IF_ERROR(forwarded("core.upgrade.stage", "stage",
                                  "Unpack and check an uploaded release, without installing it.", true, ""));
  ZEVRA_RETURN_IF_ERROR(forwarded("core.upgrade.apply", "apply",
                                  "Install the staged release, keeping the current one to go back to.", true, ""));

  // Shared with the stored closure, so what it remembers lasts from one state call to the next.
  auto memo = std::make_shared<stateMemo>();
  const base::time::Duration tool_timeout = cfg.ToolTimeout;
  server::Verb state{.Name = "core.upgrade.state",
                     .Module = "core",
                     .CoreOnly = true,
                     .Summary = "What version is running, and whether an upgrade is waiting.",
                     .HighVolume = true,
                     .Needs = needs};
  state.Run = [memo, uc, tool_timeout](const base::context::Context&, const proto::Request&) -> Result<VerbResult> {
    VerbResult::Map m;
    Result<std::optional<up::State>> pending = up::ReadState(uc);
    if (!pending.ok()) {
      // An unreadable state is reported as a normal answer holding this key alone.
      m["unavailable"] = pending.error().message();
      return VerbResult::FromMap(std::move(m));
    }
    m["version"] = uc.Version;
    // "pending" is present even when there is none, as null, whereas "installed", "previous" and
    // "staged" are left out when unknown.
    m["pending"] = pending->has_value() ? asValue(**pending) : json::Value(nullptr);
    const std::string ctl = fs::Join(uc.SbinDir, "zevractl");
    // Asks the program on disk, which can differ from "version", the running one: after an apply
    // and before the restart, the two may disagree.
    Result<std::string> installed = memo->version(ctl, [&]() -> Result<std::string> {
      auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), tool_timeout);
      base::exec::Command cmd;
      cmd.argv = {ctl, "-version"};
      cmd.stderr_to = base::exec::Stream::kDiscard;
      Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
      cancel();
      if (!out.ok()) return out.error();
      // Run succeeding only means the command ran; Err covers how it ended.
      if (Error err = out->Err(); !err.ok()) return err;
      return std::string(conftext::TrimSpace(out->stdout_data));
    });
    if (installed.ok()) m["installed"] = *installed;
    Result<std::string> previous =
        memo->version(up::PreviousZevractl(uc), [&]() -> Result<std::string> { return up::PreviousVersion(uc); });
    if (previous.ok() && !previous->empty()) m["previous"] = *previous;
    // Covers the release and its plan together: if either fails, "staged" is left out. The key
    // includes the installed trees because the plan is computed from their directories as well as
    // from the staged release.
    std::optional<json::Value> staged = memo->staged(uc, [&]() -> std::optional<json::Value> {
      Result<up::Release> rel = up::Staged(uc);
      if (!rel.ok()) return std::nullopt;
      Result<up::Plan> plan = up::PlanFor(uc, *rel);
      if (!plan.ok()) return std::nullopt;
      json::Object o;
      o["version"] = rel->Version;
      o["files"] = rel->Files;
      o["plan"] = asValue(*plan);
      return json::Value(std::move(o));
    });
    if (staged) m["staged"] = *staged;
    return VerbResult::FromMap(std::move(m));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));

  // Copied for the closure, which runs long after this function has returned.
  const std::vector<std::string> service_cmd = cfg.ServiceCmd;
  server::Verb restart{.Name = "core.upgrade.restart",
                       .Module = "core",
                       .CoreOnly = true,
                       .Summary = "Restart the zevra so a newly installed version runs.",
                       .Mutates = true,
                       .Needs = needs};
  restart.Run = [service_cmd, logger](const base::context::Context& ctx,
                                      const proto::Request& req) -> Result<VerbResult> {
    if (service_cmd.empty()) return VerbResult::Declined("this zevra was not told how to restart itself");
    // The command only starts the restart, so its end says whether one was
    // started: a unit that does not exist, say, is a failure to answer.
    base::exec::Command cmd;
    cmd.argv = service_cmd;
    // Error text joins the captured output, so that a failure can be explained in the command's
    // own words.
    cmd.stderr_to = base::exec::Stream::kToStdout;
    cmd.stdout_limit = 4096;
    // Bounded by the call's own context, unlike upgradeJob, because the command ends as soon as
    // the restart has begun.
    auto [limited, cancel] = base::context::WithTimeout(ctx, server::kToolTimeLimit);
    Result<base::exec::Output> out = base::exec::Run(limited, cmd);
    cancel();
    const Error err = out.ok() ? out->Err() : out.error();
    if (!err.ok()) {
      // Prefers what the command printed; a silent failure, or one where it never ran, falls back
      // to the error's message.
      std::string why(out.ok() ? conftext::TrimSpace(out->stdout_data) : "");
      if (why.empty()) why = err.message();
      logger.Printf("the zevra could not be restarted at %s's request: %s", req.Actor.User, why);
      return VerbResult::Declined("the zevra could not be restarted: " + why);
    }
    logger.Printf("restarting the zevra at %s's request", req.Actor.User);
    VerbResult::Map m;
    m["ok"] = true;
    // A fixed figure for the caller; nothing here waits or measures.
    m["in_seconds"] = 1;
    return VerbResult::FromMap(std::move(m));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(restart)));

  ZEVRA_RETURN_IF_ERROR(
      forwarded("core.upgrade.discard", "discard", "Throw away an uploaded release without installing it.", true, ""));
  ZEVRA_RETURN_IF_ERROR(forwarded("core.upgrade.confirm", "confirm", "Keep an upgrade, so nothing undoes it.", true, ""));
  ZEVRA_RETURN_IF_ERROR(forwarded("core.upgrade.rollback", "rollback", "Go back to the previous version, at any time.",
                                  true, "rolled back to the previously installed version"));
  // The last registration's result is the function's own; earlier failures have already returned.
  return forwarded("core.upgrade.revert", "revert", "Put the previous version back.", true, "");
}

}  // namespace zevra::broker::upgrade
