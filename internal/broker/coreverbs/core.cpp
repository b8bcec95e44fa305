/*
 * Registers the verbs that report on the broker itself and builds their answers. RegisterCoreVerbs
 * adds the families one after another and stops at the first failure, with what was added before
 * it left in the registry. The verbs keep their own copies of the version, start time and sandbox
 * check, but hold the clock, the audit log and the registry by address, so those three must
 * outlive the verbs. Answers are written from their JsonFields lists, except the ping's, which
 * EncodePingResult writes by hand in the same order.
 */
#include "internal/broker/coreverbs/core.h"

#include <vector>

#include "internal/base/json/json.h"

namespace zevra::broker::coreverbs {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::time::Time;
using server::Registry;
using server::VerbInfo;
using server::VerbResult;

namespace {

constexpr size_t kMaxNote = 128;

struct pingArgs {
  std::string note;
  void JsonFields(json::Fields& f) { f("note", note); }
  // An OK error lets the args through. The limit itself is allowed: a size of 128 passes, 129 is
  // refused.
  errors::Error Problem() const {
    if (note.size() <= kMaxNote) return errors::Error();
    return proto::Errorf(proto::kEBADARGS, "note must be %d characters or fewer", static_cast<int>(kMaxNote));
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

}  // namespace

void PingResult::JsonFields(json::Fields& f) {
  f("pong", pong);
  f("broker", broker);
  f("uptime", uptime);
  f("os", os);
  f("actor", actor);
  f("served", served);
}

// Names and order must stay those of JsonFields above, so a new member goes into both. Values that
// are text go through the encoder, which quotes and escapes them; the fixed parts need neither.
std::string EncodePingResult(const PingResult& r) {
  json::Encoder e;
  std::string& out = e.out();
  // The fixed text, the quotes, "linux" and a 20-character time take 91 bytes, which leaves five
  // digits for the uptime. A longer answer only makes the string grow.
  out.reserve(96 + r.broker.size() + r.actor.size());
  out += r.pong ? "{\"pong\":true" : "{\"pong\":false";
  out += ",\"broker\":";
  e.String(r.broker);
  out += ",\"uptime\":";
  e.Int(r.uptime);
  out += ",\"os\":";
  e.String(r.os);
  out += ",\"actor\":";
  e.String(r.actor);
  out += ",\"served\":";
  e.String(r.served);
  out += '}';
  // out is a reference into the encoder, so a plain return would copy the text.
  return std::move(out);
}

errors::Error RegisterCoreVerbs(Registry& reg, const CoreConfig& cfg) {
  ZEVRA_RETURN_IF_ERROR(RegisterAliveVerbs(reg, cfg));
  ZEVRA_RETURN_IF_ERROR(RegisterHostnameVerbs(reg, cfg.Hostname));
  return RegisterLogVerbs(reg, cfg.Logs);
}

errors::Error RegisterAliveVerbs(Registry& reg, const CoreConfig& cfg) {
  // Copied because cfg is only borrowed for this call, while the verbs run later.
  const std::string version = cfg.Version;
  const Time started = cfg.Started;
  base::time::Clock& clock = cfg.Clock != nullptr ? *cfg.Clock : base::time::SystemClock();
  const std::function<bool()> sandboxed = cfg.Sandboxed;
  auto ping = [version, started, &clock](const Context&, const pingArgs&,
                                        const proto::Request& req) -> errors::Result<VerbResult> {
    Time now = clock.Now();
    PingResult r;
    r.broker = version;
    // Whole seconds, the rest dropped: 90.9 seconds give 90.
    r.uptime = now.Sub(started) / base::time::kSecond;
    r.actor = req.Actor.User;
    r.served = now.UTC().FormatRFC3339();
    return VerbResult::OfText(EncodePingResult(r));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<pingArgs>(
      {
          .Name = "core.ping",
          .Module = "core",
          .Summary = "Round-trip the privileged path without touching the system.",
      },
      {.Run = ping, .EmptyIsDefault = true})));

  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.version",
      .Module = "core",
      .Summary = "Report broker version and sandbox state.",
      .Run = [version, started, sandboxed](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        versionResult r;
        r.version = version;
        // Calling an empty std::function throws, so it is tested first; without one the answer is
        // false.
        r.sandboxed = sandboxed && sandboxed();
        r.started = started.UTC().FormatRFC3339();
        return VerbResult::Of(r);
      },
  }));

  if (server::Auditor* audit = cfg.Audit; audit != nullptr) {
    ZEVRA_RETURN_IF_ERROR(reg.Add({
        .Name = "core.audit.state",
        .Module = "core",
        // The household's health page asks; module programs have no use
        // for it.
        .CoreOnly = true,
        .Summary = "Whether the broker's audit log keeps its lines, and how often it could not.",
        .HighVolume = true,
        .Run = [audit](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
          return VerbResult::Of(audit->Health());
        },
    }));
  }

  return reg.Add({
      .Name = "core.verbs",
      .Module = "core",
      .Summary = "List every verb the broker is willing to perform.",
      .Run = [&reg](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        // The table is read when the verb runs, so verbs added after this one are listed too.
        return VerbResult::Of(verbsResult{reg.List()});
      },
  });
}

}  // namespace zevra::broker::coreverbs
