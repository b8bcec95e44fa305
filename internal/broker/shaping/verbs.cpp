// The family's verbs and their argument readers. Only zevra-api calls them:
// the line-sharing page, and the daily allowances for the usage counters.
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/shaping/shaping.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::shaping {

using base::format::Format;
using server::TypedVerb;
using server::Verb;
using server::VerbResult;

namespace {

// 100000000 kbit/s is the 100 Gbit/s that the message in shapingSetArgs::Problem states in words,
// so the two have to change together.
constexpr int64_t kMaxKbit = 100000000;
// 24 * 60 is 1440 minutes. The limit is inclusive: 1440 passes and 1441 is refused.
constexpr int64_t kMaxBoostMinutes = 24 * 60;
constexpr size_t kMaxUsageMacs = 512;

// The stores report a refusal as plain text, with an empty string for success. The text goes back
// as a declined result and not as an error, which keeps a refused change apart from the malformed
// arguments that badArgs reports.
VerbResult answer(const std::string& problem) {
  return problem.empty() ? VerbResult::FromMap({{"ok", true}}) : VerbResult::Declined(problem);
}

// The text goes through "%s" because it may hold words from elsewhere, as in usageArgs::cleaned,
// and a percent sign in it must not be read as a format directive.
errors::Error badArgs(const std::string& text) { return proto::Errorf(proto::kEBADARGS, "%s", text); }

}  // namespace

struct shapingSetArgs {
  // Optional, so that a call which sends speeds alone differs from one that switches sharing off.
  // Detail mentions the switch just when it was sent.
  std::optional<bool> enabled;
  int64_t down_kbit = 0;
  int64_t up_kbit = 0;
  void JsonFields(json::Fields& f) {
    f("enabled", enabled);
    f("down_kbit", down_kbit);
    f("up_kbit", up_kbit);
  }
  // Both limits are inclusive and zero is accepted, which is also what a speed that was not sent
  // holds.
  errors::Error Problem() const {
    for (int64_t v : {down_kbit, up_kbit}) {
      if (v < 0 || v > kMaxKbit) return badArgs("a speed is between 0 and 100 Gbit/s, in kbit/s");
    }
    return errors::Error();
  }
};

struct shapingPriorityArgs {
  std::string mac;
  std::string level;
  // Zero means the call sets a level; anything from 1 up makes it a boost, and then the level need
  // not be sent.
  int64_t boost_minutes = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("level", level);
    f("boost_minutes", boost_minutes);
  }
  errors::Error Problem() const {
    // The lowered copy serves this check alone; Run hands the address on as it was sent.
    if (!qos::ValidMAC(conftext::AsciiLower(mac))) return badArgs("mac: not a hardware address");
    // Zero gets past this line although the message starts at 1, because it stands for no boost
    // and leads to the level check below. -1 and 1441 are refused.
    if (boost_minutes < 0 || boost_minutes > kMaxBoostMinutes) return badArgs("boost_minutes: between 1 and a day");
    if (boost_minutes == 0 && level != "high" && level != "normal" && level != "low") {
      return badArgs("level: high, normal or low");
    }
    return errors::Error();
  }
};

struct usageArgs {
  std::vector<std::string> macs;
  void JsonFields(json::Fields& f) { f("macs", macs); }
  // The addresses to count, or the bad-arguments answer.
  errors::Result<std::vector<std::string>> cleaned() const {
    // The limit applies to the list as sent, before Clean sees it: 512 entries pass and 513 are
    // refused, repeated ones included.
    if (macs.size() > kMaxUsageMacs) return badArgs(Format("macs: at most %d", kMaxUsageMacs));
    errors::Result<std::vector<std::string>> out = nftusage::Clean(macs);
    // Wrapped again so that the caller gets the bad-arguments code with the reason Clean gave.
    if (!out.ok()) return badArgs("macs: " + out.error().message());
    return out;
  }
  // Cleans the list just to learn whether it can be, and drops the result; the verb's Run calls
  // cleaned again to get the addresses.
  errors::Error Problem() const { return cleaned().error(); }
};

// Each Run closure holds its own reference to the store, so the verbs share one state that lives
// as long as they do. The first Add that fails ends the function, and nothing here takes back the
// verbs added before it.
errors::Error registerShapingVerbs(server::Registry& reg, const std::shared_ptr<Shaping>& store,
                                   const std::string& state_dir) {
  // applySandbox adds the paths that registered verbs declare to the allow-list, so the state
  // directory has to be named here to stay writable once the broker is confined.
  const std::vector<server::UnveilPath> needs = {{state_dir, "rwc"}};
  Verb state;
  state.Name = "core.shaping.state";
  state.Module = "core";
  state.CoreOnly = true;
  state.Summary = "Whether the line is shared fairly, its speeds, and the devices with a priority.";
  state.Needs = needs;
  state.Run = [store](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    return VerbResult::Of(store->State(ctx));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<shapingSetArgs>(
      {.Name = "core.shaping.set",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Switch sharing the line fairly on or off, and set its speeds.",
       .Mutates = true,
       .Needs = needs},
      {.Run = [store](const Context& ctx, const shapingSetArgs& a,
                      const proto::Request&) -> errors::Result<VerbResult> {
         return answer(store->Set(ctx, a.enabled, a.down_kbit, a.up_kbit));
       },
       .Detail = [](const shapingSetArgs& a) {
         std::vector<std::string> parts;
         if (a.enabled) parts.push_back(*a.enabled ? "switched sharing the line on" : "switched sharing the line off");
         // One speed above zero is enough to print both: 50000 down with up left out reads "set
         // the line to 50000 kbit/s down, 0 up".
         if (a.down_kbit > 0 || a.up_kbit > 0) {
           parts.push_back(Format("set the line to %d kbit/s down, %d up", a.down_kbit, a.up_kbit));
         }
         return conftext::Join(parts, "; ");
       },
       .Strict = true})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<shapingPriorityArgs>(
      {.Name = "core.shaping.priority",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Give a device a priority on the line, or a boost for a while.",
       .Mutates = true,
       .Needs = needs},
      {.Run = [store](const Context& ctx, const shapingPriorityArgs& a,
                      const proto::Request& req) -> errors::Result<VerbResult> {
         // The minutes become a base::time duration here, and the cap of 1440 in Problem bounds
         // the product.
         return answer(store->Priority(ctx, a.mac, a.level, a.boost_minutes * base::time::kMinute, req.Actor.User));
       },
       .Detail = [](const shapingPriorityArgs& a) {
         const std::string mac = conftext::AsciiLower(a.mac);
         if (a.boost_minutes == 0) return "gave " + mac + " " + a.level + " priority";
         return Format("boosted %s for %d minutes", mac, a.boost_minutes);
       },
       .Strict = true})));

  Verb measure;
  measure.Name = "core.shaping.measure";
  measure.Module = "core";
  measure.CoreOnly = true;
  measure.Summary = "Measure the line's speeds, for sharing it.";
  measure.Mutates = true;
  measure.Needs = needs;
  measure.Validate = server::osNoArgs;
  measure.Run = [store](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    return answer(store->Measure(req.Actor.User));
  };
  measure.Detail = [](const json::Raw&) { return std::string("measured the line"); };
  return reg.Add(std::move(measure));
}

errors::Error RegisterShapingVerbs(server::Registry& reg, const ShapingConfig& cfg) {
  auto store = std::make_shared<Shaping>(cfg);
  // Registration comes first, so a failure returns before the background task has been started.
  ZEVRA_RETURN_IF_ERROR(registerShapingVerbs(reg, store, cfg.StateDir));
  // The task's closure shares the store with the verbs. Without a StartTask the verbs are still
  // registered, but nothing here calls store->Run.
  if (cfg.StartTask) cfg.StartTask([store](const Context& ctx) { store->Run(ctx); });
  return errors::Error();
}

errors::Error RegisterUsageVerbs(server::Registry& reg, const UsageConfig& cfg) {
  auto usage = std::make_shared<Usage>(cfg);
  return reg.Add(TypedVerb<usageArgs>(
      {.Name = "core.usage.read",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Count what these devices send to the internet, and say each one's totals so far.",
       .HighVolume = true},
      {.Run = [usage](const Context& ctx, const usageArgs& a, const proto::Request&) -> errors::Result<VerbResult> {
         ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> macs, a.cleaned());
         ZEVRA_ASSIGN_OR_RETURN(UsageReading reading, usage->Read(ctx, macs));
         return VerbResult::Of(reading);
       },
       .Strict = true}));
}

}  // namespace zevra::broker::shaping
