// One rules tick of a busy household: 200 devices owned by 50 people, 50
// schedules and 50 daily allowances, half of each pausing now, against a
// broker in the same process that keeps the pause records. The steady tick
// finds every pause in place; the tick from nothing sets them all.
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "internal/api/server.h"
#include "internal/base/format/format.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/standin_pauses.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

using base::format::Format;

// Monday noon, UTC: inside every "11:00" to "13:00" window.
const base::time::Time kNoon = base::time::DateUTC(2026, 12, 14, 12, 0, 0);

struct household {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::StandinBroker> broker;
  std::unique_ptr<testsupport::StandinPauses> pauses;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<broker::Client> client;
  std::unique_ptr<Server> server;

  household() {
    broker = std::make_unique<testsupport::StandinBroker>(dir.File("broker.sock"));
    pauses = std::make_unique<testsupport::StandinPauses>(*broker);
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    client = broker::NewClient(dir.File("broker.sock"), base::time::Duration());
    const auto ctx = base::context::Background();
    std::string schedules = "{", allowances = "{", used = "{";
    for (int p = 0; p < 50; ++p) {
      const int64_t id = st->AddPerson(ctx, Format("Person %d", p), "blue", "")->ID;
      for (int d = 0; d < 4; ++d) (void)st->SetDeviceOwner(ctx, Format("aa:bb:cc:00:%02x:%02x", p, d), id);
      const std::string person = Format("\"p:%d\"", id);
      const std::string device = Format("\"d:aa:bb:cc:00:%02x:01\"", p);
      // Even people have a schedule of their own and one of a device, odd
      // ones two allowances; half of each kind pauses now.
      auto window = [](bool now) { return now ? R"("11:00","to":"13:00")" : R"("20:00","to":"07:00")"; };
      auto sched = [&](const std::string& key, bool now) {
        if (schedules.size() > 1) schedules += ",";
        schedules += key + R"(:{"school":[{"from":)" + window(now) + R"(}],"weekend":[],"by":"a","at":1})";
      };
      auto allow = [&](const std::string& key, bool out) {
        if (allowances.size() > 1) allowances += ",";
        allowances += key + R"(:{"school":30,"weekend":30,"by":"a","at":1})";
        if (used.size() > 1) used += ",";
        used += key + (out ? ":30" : ":5");
      };
      if (p % 2 == 0) {
        sched(person, p % 4 == 0);
        sched(device, p % 4 == 2);
      } else {
        allow(person, p % 4 == 1);
        allow(device, p % 4 == 3);
      }
    }
    (void)st->HouseholdSet(ctx, "pause.schedules", schedules + "}");
    (void)st->HouseholdSet(ctx, "pause.allowances", allowances + "}");
    (void)st->HouseholdSet(ctx, "pause.usage", R"({"day":"2026-12-14","used":)" + used + "}}");
    Config cfg;
    cfg.Store = st.get();
    cfg.Broker = client.get();
    cfg.Logger = base::log::Logger::Discard();
    cfg.RulesNow = [] { return kNoon; };
    server = std::make_unique<Server>(std::move(cfg));
  }
};

household& running() {
  static household* h = new household();
  return *h;
}

void BM_RulesTickSteady(benchmark::State& state) {
  household& h = running();
  const auto ctx = base::context::Background();
  h.server->rulesTick(ctx);
  for (auto _ : state) h.server->rulesTick(ctx);
  state.counters["paused"] = static_cast<double>(h.pauses->all().size());
}

void BM_RulesTickFromNothing(benchmark::State& state) {
  household& h = running();
  const auto ctx = base::context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    h.pauses->clear();
    state.ResumeTiming();
    h.server->rulesTick(ctx);
  }
  state.counters["paused"] = static_cast<double>(h.pauses->all().size());
}

BENCHMARK(BM_RulesTickSteady)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesTickFromNothing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::api
