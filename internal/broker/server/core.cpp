/*
 * Builds three verbs and adds them to the registry, each with a Run function that fills a result
 * struct and wraps it with VerbResult::Of. The structs list their fields in JsonFields, which
 * names them for the JSON form. The functions run long after registration, so what they capture by
 * reference, the registry and the clock, must outlive them. The sandbox flag is the one piece of
 * state shared by the whole program.
 */
#include "internal/broker/server/core.h"

#include <atomic>
#include <vector>

#include "internal/base/json/json.h"

namespace zevra::broker::server {

using base::time::Time;

namespace {

// Atomic, so it can be set and read from different threads without a lock. core.version reads it
// on each request, so a change after registration is still reported.
std::atomic<bool> sandboxActive{false};

constexpr size_t kMaxNote = 128;

struct pingArgs {
  std::string note;
  void JsonFields(json::Fields& f) { f("note", note); }
};

struct pingResult {
  bool pong = true;
  std::string broker;
  int64_t uptime = 0;
  std::string os = "linux";
  std::string actor;
  std::string served;
  void JsonFields(json::Fields& f) {
    f("pong", pong);
    f("broker", broker);
    f("uptime", uptime);
    f("os", os);
    f("actor", actor);
    f("served", served);
  }
};

struct versionResult {
  std::string version;
  std::string os = "linux";
  bool sandboxed = false;
  std::string started;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("os", os);
    f("sandboxed", sandboxed);
    f("started", started);
  }
};

struct verbsResult {
  std::vector<VerbInfo> verbs;
  void JsonFields(json::Fields& f) { f("verbs", verbs); }
};

errors::Error validatePing(const json::Raw& args) {
  // Arguments are optional: a ping without any is valid and skips the parsing.
  if (args.empty()) return errors::Error();
  pingArgs a;
  if (json::Unmarshal(args.view(), a)) return proto::Errorf(proto::kEBADARGS, "args must be an object");
  // The length is counted in bytes: 128 pass, 129 are refused.
  if (a.note.size() > kMaxNote) {
    return proto::Errorf(proto::kEBADARGS, "note must be %d characters or fewer", static_cast<int>(kMaxNote));
  }
  return errors::Error();
}

}  // namespace

void SetSandboxActive(bool active) { sandboxActive.store(active); }
bool SandboxActive() { return sandboxActive.load(); }

errors::Error RegisterCoreVerbs(Registry& reg, std::string version, Time started, base::time::Clock& clock) {
  Verb ping;
  ping.Name = "core.ping";
  ping.Module = "core";
  ping.Summary = "Round-trip the privileged path without touching the system.";
  ping.Validate = validatePing;
  // version and started are copied into the function, while the clock is held by reference.
  ping.Run = [version, started, &clock](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    // One reading serves both fields, so uptime and served describe the same instant. Uptime is in
    // whole seconds.
    Time now = clock.Now();
    pingResult r;
    r.broker = version;
    r.uptime = now.Sub(started) / base::time::kSecond;
    r.actor = req.Actor.User;
    r.served = now.UTC().FormatRFC3339();
    return VerbResult::Of(r);
  };
  // A failure returns at once; verbs added before it stay in the registry.
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(ping)));

  Verb ver;
  ver.Name = "core.version";
  ver.Module = "core";
  ver.Summary = "Report broker version and sandbox state.";
  ver.Run = [version, started](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
    versionResult r;
    r.version = version;
    r.sandboxed = SandboxActive();
    r.started = started.UTC().FormatRFC3339();
    return VerbResult::Of(r);
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(ver)));

  Verb verbs;
  verbs.Name = "core.verbs";
  verbs.Module = "core";
  verbs.Summary = "List every verb the broker is willing to perform.";
  // The list is taken when the verb runs, so it also holds verbs registered after this one. That
  // needs the registry to stay at the same address.
  verbs.Run = [&reg](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
    return VerbResult::Of(verbsResult{reg.List()});
  };
  return reg.Add(std::move(verbs));
}

}  // namespace zevra::broker::server
