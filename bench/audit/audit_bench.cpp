// The audit trail under a flood of refused sign-ins, as a stranger on the
// internet sends them: wrong passwords to POST /api/session from 8 or from
// 1,000 addresses, at the rate one such flood reached (27,771 requests in
// 20 s over keep-alive), for two minutes of that flood. The server's clock
// moves on by each request's share of that rate, so a minute of the flood
// is a minute to the server whatever this machine's speed. The counters are
// what the flood adds to the audit trail per minute: its rows, the bytes
// those rows hold, and the database file's growth.
#include <atomic>
#include <memory>
#include <string>

#include "bench/api/running.h"
#include "benchmark/benchmark.h"
#include "internal/base/http/client.h"
#include "internal/base/sqlite/sqlite.h"
#include "internal/httpx/proxies.h"
#include "internal/secret/secret.h"

namespace zevra::api {
namespace {

namespace sqlite = base::sqlite;

// The flood's rate: requests per minute.
constexpr int64_t kPerMinute = 27771 * 3;
constexpr int64_t kMinutes = 2;

struct trail {
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t file = 0;
};

trail measure(const std::string& db) {
  trail t;
  sqlite::Options opts;
  opts.create = false;
  Result<sqlite::Conn> c = sqlite::Conn::Open(db, opts);
  if (!c.ok()) return t;
  // A row's numbers as eight bytes each, its texts as their length.
  Result<sqlite::Stmt> q = c->Query(
      "SELECT COUNT(*), COALESCE(SUM(24 + length(tier) + length(actor) + length(action) + length(target) + "
      "length(result) + length(detail) + length(remote_addr) + length(request_id)), 0) FROM audit");
  if (q.ok() && q->Step().value_or(false)) {
    t.rows = q->Int64(0);
    t.bytes = q->Int64(1);
  }
  Result<sqlite::Stmt> pages = c->Query("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  if (pages.ok() && pages->Step().value_or(false)) t.file = pages->Int64(0);
  return t;
}

void BM_AuditUnderASignInFlood(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  // The password checks are not what is measured here.
  secret::SetHashRoundsForTest(1000);
  std::atomic<int64_t> at{base::time::Unix(1700000000 - 1700000000 % 60).UnixNano()};
  runningAPI r;
  r.start([&](Config& cfg) {
    cfg.Proxies = httpx::LoopbackOnly();
    cfg.Now = [&] { return base::time::UnixNano(at.load()); };
  });
  const trail before = measure(r.dir.File("zevra.db"));
  base::http::Client c;
  const int64_t step = 60 * int64_t{1000000000} / kPerMinute;
  const std::string body = R"({"username":"bench","password":"wrong"})";
  int64_t i = 0;
  for (auto _ : state) {
    auto req = base::http::NewRequest(base::context::Background(), "POST", r.base + "/api/session",
                                      base::http::Body::FromString(body));
    const int n = static_cast<int>(i++ % addresses);
    req->header.Set("X-Forwarded-For", "198.18." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250));
    auto resp = c.Do(*req);
    if (!resp.ok() || (resp->status_code != 401 && resp->status_code != 429)) {
      state.SkipWithError("a refusal was not answered as one");
      break;
    }
    (void)resp->body.ReadAll();
    at += step;
  }
  // The last minute's summary is written once it has ended.
  at += 60 * int64_t{1000000000};
  r.server->flushOutsideAudit(false);
  const trail after = measure(r.dir.File("zevra.db"));
  const double minutes = static_cast<double>(state.iterations()) / static_cast<double>(kPerMinute);
  state.counters["rows/min"] = static_cast<double>(after.rows - before.rows) / minutes;
  state.counters["audit_bytes/min"] = static_cast<double>(after.bytes - before.bytes) / minutes;
  state.counters["db_bytes/min"] = static_cast<double>(after.file - before.file) / minutes;
}

BENCHMARK(BM_AuditUnderASignInFlood)->Arg(8)->Arg(1000)->Iterations(kPerMinute * kMinutes)->UseRealTime();

}  // namespace
}  // namespace zevra::api
