/*
 * Keeps the list of paused devices in a state file and offers verbs to show, set and clear a
 * pause. Set, Clear and Prune each load the list under mu_, edit a copy, save it, and call changed
 * once the lock is released. List and MACs leave out pauses that have ended at the moment of the
 * call, so a pause stops counting at its end even if Run's periodic Prune has not yet removed it.
 * Targets are put in lower case before they are compared or stored.
 */
#include "internal/broker/ifaces/pauses.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tables.h"

namespace zevra::broker::ifaces {

namespace {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::time::Time;
using server::Verb;
using server::VerbResult;

// Bounds a pause that has an end; one without an end lasts until it is cleared.
constexpr base::time::Duration kLongestPause = 48 * base::time::kHour;

// Changes ASCII letters only and so does not depend on the locale: "AA:0B" becomes "aa:0b".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

constexpr const char* kNotADevice = "that is not a device's hardware address";

}  // namespace

// The same names serve the state file and the verbs' answers, so renaming one would affect pauses
// already stored. An open-ended pause has no "until", and person 0 is left out.
void Pause::JsonFields(json::Fields& f) {
  f("mac", MAC);
  f("until", Until, json::kOmitEmpty);
  f("at", At);
  f("by", By);
  f("person", Person, json::kOmitEmpty);
}

// The word "everyone" is a target like a hardware address and is stored in the same MAC field. The
// pattern has to match the whole text, not a part of it.
bool pauseTarget(const std::string& target) {
  return target == "everyone" || re2::RE2::FullMatch(target, server::pauseMACRE());
}

Pauses::Pauses(PausesConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Logger) cfg_.Logger = base::log::Logger();
  // A zero or negative interval would make Run loop without a rest, so it becomes 30 s.
  if (cfg_.Every.Nanoseconds() <= 0) cfg_.Every = 30 * base::time::kSecond;
}

Time Pauses::now() const { return (cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock()).Now(); }

// Callers hold mu_. The list comes back shared and const, so a method that wants to edit it has to
// copy it first.
errors::Result<std::shared_ptr<const std::vector<Pause>>> Pauses::kept() {
  return kept_.Read(cfg_.Path, [](std::vector<Pause> all) {
    // A later entry for a target replaces an earlier one.
    std::map<std::string, Pause> by_target;
    for (Pause& p : all) {
      // Entries whose target is not valid are dropped on reading, and the next save leaves them
      // out of the file as well.
      if (pauseTarget(p.MAC)) by_target[p.MAC] = std::move(p);
    }
    std::vector<Pause> out;
    out.reserve(by_target.size());
    for (auto& [mac, p] : by_target) out.push_back(std::move(p));
    return out;
  });
}

// Gives Set and Clear a copy of their own to edit.
errors::Result<std::vector<Pause>> Pauses::load() {
  ZEVRA_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Pause>> all, kept());
  return *all;
}

// Callers hold mu_ from the load to this write, so no other change can slip in between and be
// lost. Sorting makes the file independent of the order in which pauses were set.
errors::Error Pauses::save(std::vector<Pause> pauses) {
  std::sort(pauses.begin(), pauses.end(), [](const Pause& a, const Pause& b) { return a.MAC < b.MAC; });
  return writeStateFile(cfg_.Path, pauses);
}

std::vector<Pause> Pauses::List() {
  const Time t = now();
  std::lock_guard<std::mutex> lock(mu_);
  errors::Result<std::shared_ptr<const std::vector<Pause>>> all = kept();
  std::vector<Pause> out;
  // An unreadable store gives an empty list, not an error.
  if (!all.ok()) return out;
  for (const Pause& p : **all) {
    if (active(p, t)) out.push_back(p);
  }
  return out;
}

// Can contain "everyone" beside hardware addresses, so callers have to handle that word.
std::vector<std::string> Pauses::MACs() {
  const Time t = now();
  std::lock_guard<std::mutex> lock(mu_);
  errors::Result<std::shared_ptr<const std::vector<Pause>>> all = kept();
  std::vector<std::string> out;
  if (!all.ok()) return out;
  out.reserve((*all)->size());
  for (const Pause& p : **all) {
    if (active(p, t)) out.push_back(p.MAC);
  }
  return out;
}

// The second value is the problem in words, and empty means the pause was recorded. Checks that
// need no stored data come before the lock.
std::pair<Pause, std::string> Pauses::Set(const Context& ctx, std::string target, std::optional<Time> until,
                                          int64_t person, const std::string& by) {
  target = lower(std::move(target));
  if (!pauseTarget(target)) return {Pause(), kNotADevice};
  if (!Available()) return {Pause(), "only a router can pause a device's internet: this machine routes nobody's traffic"};
  if (std::string held = Held(); !held.empty()) return {Pause(), held};
  const Time t = now();
  // The end must lie strictly after now and at most 48 hours ahead. Set on Monday at 12:00, an end
  // of Monday 12:00 is refused, Wednesday 12:00 is accepted and one second later is refused.
  if (until && (!until->After(t) || until->After(t.Add(kLongestPause)))) {
    return {Pause(), "a pause ends between now and two days from now, or when it is resumed"};
  }
  Pause p;
  p.MAC = target;
  p.At = t.UTC();
  p.By = by;
  p.Person = person;
  if (until) p.Until = until->UTC();
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::vector<Pause>> all = load();
    // Stopping here keeps the unreadable file as it is; a save would replace it with a list
    // holding just this pause.
    if (!all.ok()) return {Pause(), unreadableStore(*cfg_.Logger, "pauses", cfg_.Path, all.error())};
    // Removing the old entry first keeps one pause per target, so setting a pause again replaces
    // its end, person and author.
    std::erase_if(*all, [&](const Pause& q) { return q.MAC == target; });
    all->push_back(p);
    if (errors::Error err = save(std::move(*all)); !err.ok()) {
      return {Pause(), "the pause could not be recorded: " + err.message()};
    }
  }
  // Runs after mu_ is released, so that whatever it sets off can call List or MACs, which take the
  // same lock.
  changed(ctx);
  return {p, ""};
}

// Unlike Set, this does not ask Available, so a pause can still be taken off on a machine that
// could not set one.
std::pair<bool, std::string> Pauses::Clear(const Context& ctx, std::string target) {
  target = lower(std::move(target));
  if (!pauseTarget(target)) return {false, kNotADevice};
  if (std::string held = Held(); !held.empty()) return {false, held};
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::vector<Pause>> all = load();
    if (!all.ok()) return {false, unreadableStore(*cfg_.Logger, "pauses", cfg_.Path, all.error())};
    // Notes whether an entry was there. Clearing a target that is not paused is no problem: it
    // returns false with an empty text, and changed is not called.
    was = std::erase_if(*all, [&](const Pause& q) { return q.MAC == target; }) > 0;
    if (errors::Error err = save(std::move(*all)); !err.ok()) {
      return {false, "the pause could not be taken off: " + err.message()};
    }
  }
  if (was) changed(ctx);
  return {was, ""};
}

// Judges all entries against one reading of the clock, so the count and the removal below agree on
// which pauses have ended.
int Pauses::Prune(const Context& ctx) {
  const Time t = now();
  int ended = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::shared_ptr<const std::vector<Pause>>> kept_now = kept();
    // An unreadable file is left alone: it lists nothing, so nothing ends.
    if (!kept_now.ok()) return 0;
    ended = static_cast<int>(
        std::count_if((*kept_now)->begin(), (*kept_now)->end(), [&](const Pause& p) { return !active(p, t); }));
    if (ended > 0) {
      // The copy is made only when something has ended; otherwise a round neither copies the list
      // nor writes the file.
      std::vector<Pause> all = **kept_now;
      std::erase_if(all, [&](const Pause& p) { return !active(p, t); });
      if (errors::Error err = save(std::move(all)); !err.ok()) {
        cfg_.Logger->Printf("paused devices: could not take %d ended pause(s) off: %v", ended, err);
      }
    }
  }
  // Runs even if the save failed, because the ended pauses no longer appear in MACs. Entries left
  // in the file are found again in the next round.
  if (ended > 0) changed(ctx);
  return ended;
}

void Pauses::Run(const Context& ctx) {
  // The same choice of clock as in now(), so the waiting and the judging of ends follow one time.
  base::time::Clock& clock = cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock();
  // Prunes once at the start, which clears pauses that ended while nothing was running, and again
  // after each interval until Sleep reports that the context is done.
  do {
    (void)Prune(ctx);
  } while (base::context::Sleep(ctx, cfg_.Every, clock));
}

namespace {

struct pauseArgsT {
  std::string mac;
  std::optional<std::string> until;
  int64_t person = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("until", until);
    f("person", person);
  }
};

struct pauseArgsOut {
  std::string mac;
  std::optional<Time> until;
  int64_t person = 0;
};

// Shared by the set and clear verbs for Validate, Run and Detail; clear accepts until and person
// but uses the address alone.
errors::Result<pauseArgsOut> pauseArgs(const json::Raw& args) {
  pauseArgsT a;
  // Unknown keys are refused so that a misspelt "until" cannot silently turn a timed pause into an
  // open-ended one.
  if (errors::Error err = json::Unmarshal(args.view(), a, {.disallow_unknown_fields = true}); !err.ok()) {
    return proto::Errorf(proto::kEBADARGS, "%s", err.message());
  }
  if (a.person < 0) return proto::Errorf(proto::kEBADARGS, "person: not a person");
  pauseArgsOut out{lower(a.mac), std::nullopt, a.person};
  if (!pauseTarget(out.mac)) return proto::Errorf(proto::kEBADARGS, "mac: not a hardware address");
  // Checks the form of the time only; Set compares it with the clock and the 48 hour limit.
  if (a.until) {
    errors::Result<Time> t = base::time::ParseRFC3339(*a.until);
    if (!t.ok()) return proto::Errorf(proto::kEBADARGS, "until: not a time (RFC 3339)");
    out.until = *t;
  }
  return out;
}

}  // namespace

errors::Error RegisterPauseVerbs(server::Registry& reg, std::shared_ptr<Pauses> store) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.pause.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "The devices whose internet is paused, and whether this machine can pause one.",
      .HighVolume = true,
      .Validate = server::osNoArgs,
      .Run = [store](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        struct answer {
          bool available;
          std::vector<Pause> paused;
          void JsonFields(json::Fields& f) {
            f("available", available);
            f("paused", paused);
          }
        };
        return VerbResult::Of(answer{store->Available(), store->List()});
      },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.pause.set",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Pause a device's internet, until a time or until it is resumed.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return pauseArgs(args).error(); },
      .Run = [store](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(pauseArgsOut a, pauseArgs(req.Args));
        auto [p, problem] = store->Set(ctx, a.mac, a.until, a.person, req.Actor.User);
        // A refusal by the store is a declined answer carrying its words, while bad arguments are
        // an error.
        if (!problem.empty()) return VerbResult::Declined(problem);
        struct answer {
          bool ok = true;
          Pause pause;
          void JsonFields(json::Fields& f) {
            f("ok", ok);
            f("pause", pause);
          }
        };
        return VerbResult::Of(answer{true, p});
      },
      .Detail =
          [](const json::Raw& args) {
            errors::Result<pauseArgsOut> a = pauseArgs(args);
            // Arguments that do not decode give an empty detail instead of a failure.
            if (!a.ok()) return std::string();
            if (!a->until) return "paused " + a->mac + " until resumed";
            return "paused " + a->mac + " until " + a->until->UTC().FormatRFC3339();
          },
  }));
  return reg.Add(Verb{
      .Name = "core.pause.clear",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Resume a paused device's internet.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return pauseArgs(args).error(); },
      .Run = [store](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(pauseArgsOut a, pauseArgs(req.Args));
        auto [was, problem] = store->Clear(ctx, a.mac);
        if (!problem.empty()) return VerbResult::Declined(problem);
        // ok stays true when the device was not paused; was_paused tells the difference.
        return VerbResult::FromMap({{"ok", true}, {"was_paused", was}});
      },
      .Detail =
          [](const json::Raw& args) {
            errors::Result<pauseArgsOut> a = pauseArgs(args);
            return a.ok() ? "resumed " + a->mac : std::string();
          },
  });
}

}  // namespace zevra::broker::ifaces
