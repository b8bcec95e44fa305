// The network side of zevra-api at household sizes: the connections view
// of 2,000 flows with a 500,000-range owner table, through the whole
// handler chain, and one line of a module's event stream handled.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/api/running.h"
#include "benchmark/benchmark.h"
#include "internal/api/household/netwatch.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"

namespace zevra::api {
namespace {

std::string flows(int n) {
  std::string out = R"({"flows":[)";
  char one[512];
  for (int i = 0; i < n; ++i) {
    std::snprintf(one, sizeof one,
                  R"(%s{"id":%d,"dir":"out","proto":"tcp","device":"192.168.1.%d","mac":"aa:00:00:00:00:%02x",)"
                  R"("device_name":"dev%d","local_port":%d,"far":"%d.%d.%d.%d","far_port":443,"name":"%s",)"
                  R"("down":%d,"up":%d,"counted":true,"rate_down":12.5,"start":1797249600})",
                  i > 0 ? "," : "", i + 1, 2 + i % 200, i % 200, i % 200, 40000 + i, 1 + i % 200, (i / 7) % 256,
                  i % 256, 1 + i % 250, i % 3 == 0 ? "" : (i % 3 == 1 ? "video.example.test" : "www.example.co.uk"),
                  1000 * (n - i), 10 * i);
    out += one;
  }
  return out + R"(],"counting":true,"starts":true,"names":"on","named":500})";
}

void ownerTable(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "wb");
  char line[160];
  for (uint32_t i = 0; i < 500000; ++i) {
    uint32_t a = 0x01000000u + i * 256;
    std::snprintf(line, sizeof line, "%u.%u.%u.0\t%u.%u.%u.255\t%u\tNL\tOWNER-%u-NET Owner %u\n", a >> 24,
                  (a >> 16) & 255, (a >> 8) & 255, a >> 24, (a >> 16) & 255, (a >> 8) & 255, 64512 + i % 20000,
                  i % 20000, i);
    gzputs(f, line);
  }
  // Closing writes out what zlib still buffers and the gzip trailer, so the file is complete only
  // from here on.
  gzclose(f);
}

// Adds an enabled "net" module and the owner table to the running server. The config points at
// both, so they are set up before start() builds the server from it.
struct Running : runningAPI {
  std::unique_ptr<standin::Module> net;
  std::unique_ptr<modreg::Registry> modules;
  std::pair<Context, base::context::CancelFunc> life = base::context::WithCancel(base::context::Background());
  Running() {
    std::filesystem::create_directories(dir.File("modules/net/ui"));
    std::ofstream(dir.File("modules/net/module.json"))
        << R"({"id":"net","name":"Network","api_version":1,"socket":")" << dir.File("net.sock")
        << R"(","permissions":[{"name":"net.access","summary":"See the network."}]})";
    const std::string answer = flows(2000);
    // The handler keeps its own copy of the answer, since the constructor's string is gone by the
    // time requests arrive. It sends the same text whatever is asked, so no measured request pays
    // for building the flows.
    net = std::make_unique<standin::Module>(dir.File("net.sock"),
                                            [answer](base::http::ResponseWriter& w, base::http::Request&) {
                                              w.header().Set("Content-Type", "application/json");
                                              (void)w.Write(answer);
                                            });
    std::filesystem::create_directories(dir.File("owners"));
    ownerTable(dir.File("owners/ip2asn.tsv.gz"));
    modules = std::make_unique<modreg::Registry>(hub, base::log::Logger::Discard());
    (void)modules->Load(dir.File("modules"));
    modules->Recheck();
    modreg::State on;
    on.ID = "net";
    on.Enabled = true;
    modules->SetStates({on});
    broker->result("core.block.state", R"({"available":true,"blocked":[]})");
    start([this](Config& c) {
      c.Modules = modules.get();
      c.OwnersDir = dir.File("owners");
    });
    // The server exists only after start(). Nothing cancels life, so its context stays valid for
    // as long as the benchmarks run.
    server->startHouseholdTasks(life.first);
  }
};

// Both benchmarks share one instance, so the owner table is written once. It is never deleted, and
// its destructor does not run at exit.
Running& running() {
  static Running* r = new Running();
  return *r;
}

void BM_Connections(benchmark::State& state) {
  Running& r = running();
  base::http::Client c;
  for (auto _ : state) {
    auto req = base::http::NewRequest(base::context::Background(), "GET", r.base + "/api/connections");
    req->header.Set("Cookie", "zevra_session=" + r.cookie);
    auto resp = c.Do(*req);
    if (!resp.ok() || resp->status_code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = resp->body.ReadAll();
    // A 200 alone would not show that the view was built, so the body must also hold its key.
    // Reading the body is part of the measured time.
    if (!body.ok() || body->find("\"connections\"") == std::string::npos) {
      state.SkipWithError("no connections in the answer");
      break;
    }
  }
}
BENCHMARK(BM_Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream line decoded and handled: a card nudge alone, and a moment
// stored under its key.
void BM_HandleModuleEvent(benchmark::State& state) {
  Running& r = running();
  modreg::Module vpn;
  vpn.ID = "vpn";
  resumePoint at;
  const bool with_moment = state.range(0) == 1;
  int64_t seq = 0;
  for (auto _ : state) {
    // The number rises with each pass, so no two moments of one run carry the same seq. Building
    // and decoding the line are timed along with the handling.
    std::string line = with_moment ? R"({"seq":)" + std::to_string(++seq) +
                                         R"(,"moment":{"at":0,"kind":"peer","level":"good","text":"A peer came","detail":"d"}})"
                                   : std::string(R"({"cards":["vpn"],"topics":["peers"]})");
    moduleEvent ev;
    (void)base::json::Unmarshal(line, ev);
    // The line carries 0 as its time; the moment reaches the handler dated now instead. The card
    // line has no moment to date.
    if (with_moment) ev.moment->at = base::time::SystemClock().Now().UnixMilli();
    benchmark::DoNotOptimize(handleModuleEvent(*r.server, r.life.first, vpn, at, ev));
  }
}
BENCHMARK(BM_HandleModuleEvent)->Arg(0)->Arg(1);

}  // namespace
}  // namespace zevra::api
