// Measuring the line's speeds against an HTTP speed-test service: four
// streams per direction for a fixed while, the first fifth of which (TCP's
// slow start) is not counted.
#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/io.h"
#include "internal/base/http/client.h"
#include "internal/base/http/message.h"
#include "internal/base/json/time_codec.h"
#include "internal/broker/shaping/shaping.h"

namespace zevra::broker::shaping {

namespace http = base::http;
namespace time = base::time;
using base::format::Errorf;

namespace {

// What each request asks for, and each upload declares.
constexpr int64_t kTransferBytes = 25000000;
constexpr size_t kChunk = 64 * 1024;
constexpr int kStreams = 4;

// Hands every byte it counts to the callback.
using countFn = std::function<void(size_t)>;
// One stream of one direction: runs until ctx ends or the service fails.
using streamFn = std::function<errors::Error(const Context& ctx, const countFn& count)>;

// The upload body: zeros, counted as the sending side takes them, ending
// early (the request then fails for its short body) once ctx ends.
class countingZeros : public http::BodyReader {
 public:
  countingZeros(Context ctx, countFn count, int64_t left)
      : ctx_(std::move(ctx)), count_(std::move(count)), left_(left) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (ctx_.Done() || left_ <= 0) return base::fs::ErrEOF;
    const size_t n = std::min({len, kChunk, static_cast<size_t>(left_)});
    std::memset(buf, 0, n);
    left_ -= static_cast<int64_t>(n);
    count_(n);
    return n;
  }

 private:
  Context ctx_;
  countFn count_;
  int64_t left_;
};

errors::Error measureDown(http::Client& client, const std::string& base_url, const Context& ctx,
                          const countFn& count) {
  const std::string url = base_url + "/__down?bytes=" + std::to_string(kTransferBytes);
  std::string buf(kChunk, '\0');
  while (!ctx.Done()) {
    errors::Result<http::Response> resp = client.Get(ctx, url);
    if (!resp.ok()) return ctx.Done() ? errors::Error() : resp.error();
    if (resp->status_code != 200) {
      (void)resp->body.Close();
      return Errorf("the speed-test server answered %s", resp->status);
    }
    // A body cut short is the window closing, not a fault of the line.
    for (;;) {
      errors::Result<size_t> n = resp->body.Read(buf.data(), buf.size());
      if (!n.ok()) break;
      count(*n);
    }
    (void)resp->body.Close();
  }
  return errors::Error();
}

errors::Error measureUp(http::Client& client, const std::string& base_url, const Context& ctx, const countFn& count) {
  const std::string url = base_url + "/__up";
  while (!ctx.Done()) {
    http::Body body(std::make_shared<countingZeros>(ctx, count, kTransferBytes), kTransferBytes);
    errors::Result<http::Request> req = http::NewRequest(ctx, "POST", url, std::move(body));
    if (!req.ok()) return req.error();
    errors::Result<http::Response> resp = client.Do(*req);
    if (!resp.ok()) return ctx.Done() ? errors::Error() : resp.error();
    (void)resp->body.Close();
    if (resp->status_code != 200) return Errorf("the speed-test server answered %s", resp->status);
  }
  return errors::Error();
}

}  // namespace

int64_t kbitPerSecond(uint64_t bytes, Duration elapsed, Duration warmup) {
  Duration effective = elapsed - warmup;
  if (effective <= Duration()) effective = time::kMillisecond;
  return static_cast<int64_t>(static_cast<double>(bytes) * 8 / 1000 / effective.Seconds());
}

namespace {

// One direction: kStreams streams for measure_for, bytes counted only once
// the warm-up has passed.
errors::Result<int64_t> measureDir(const Context& parent, Duration measure_for, time::Clock& clock,
                                   const streamFn& stream) {
  base::context::Scoped ctx(base::context::WithTimeout(parent, measure_for, clock));
  const time::SteadyTime start = clock.Steady();
  const Duration warmup = measure_for / 5;
  std::atomic<uint64_t> bytes{0};
  const countFn count = [&](size_t n) {
    if (clock.Since(start) >= warmup) bytes.fetch_add(n);
  };
  std::mutex mu;
  errors::Error first;
  {
    base::sync::TaskGroup streams;
    for (int i = 0; i < kStreams; i++) {
      streams.Go([&] {
        errors::Error err = stream(ctx, count);
        std::lock_guard<std::mutex> lock(mu);
        if (!err.ok() && first.ok()) first = err;
      });
    }
    streams.Wait();
  }
  if (const uint64_t counted = bytes.load(); counted > 0) return kbitPerSecond(counted, clock.Since(start), warmup);
  if (!first.ok()) return first;
  return errors::New("nothing came through");
}

}  // namespace

std::string Shaping::Measure(const std::string& actor) {
  if (!available()) return "only a router shares its line: this machine routes nobody's traffic";
  bool idle = false;
  if (!measuring_.compare_exchange_strong(idle, true)) return "the line is being measured already";
  setMeasure(MeasureRecord{.step = "download", .started = clock_.Now().UTC()});
  tasks_.Go([this, actor] { measurement(actor); });
  return "";
}

void Shaping::measurement(const std::string& actor) {
  // Its own time limit, not the verb's: the verb has answered long before.
  base::context::Scoped ctx(base::context::WithTimeout(life_, cfg_.MeasureFor * 4 + 30 * time::kSecond, clock_));
  {
    // measuring_ is set, so this takes sharing off the line.
    std::lock_guard<std::mutex> lock(mu_);
    (void)apply(ctx, read());
  }
  http::Client client;
  client.max_idle_conns_per_host = kStreams;
  const std::string base_url = cfg_.SpeedTest;
  errors::Result<int64_t> down = measureDir(ctx, cfg_.MeasureFor, clock_, [&](const Context& c, const countFn& n) {
    return measureDown(client, base_url, c, n);
  });
  errors::Result<int64_t> up = errors::New("not measured");
  if (down.ok()) {
    setMeasure(MeasureRecord{.step = "upload", .down_kbit = *down});
    up = measureDir(ctx, cfg_.MeasureFor, clock_, [&](const Context& c, const countFn& n) {
      return measureUp(client, base_url, c, n);
    });
  }
  client.CloseIdleConnections();
  measuring_.store(false);

  std::lock_guard<std::mutex> lock(mu_);
  qos::Model m = read();
  if (!down.ok() || !up.ok()) {
    const errors::Error err = !down.ok() ? down.error() : up.error();
    setMeasure(MeasureRecord{.step = "failed", .problem = "the line could not be measured: " + err.message()});
  } else {
    m.DownKbit = *down;
    m.UpKbit = *up;
    m.Measured = clock_.Now().UTC();
    if (errors::Error err = write(m); !err.ok()) {
      // The page would show speeds that line sharing does not have.
      log_.Warnf("sharing the line: the measured speeds could not be recorded: %v", err);
      setMeasure(MeasureRecord{
          .step = "failed",
          .problem = base::format::Format(
              "the line was measured at %d kbit/s down and %d up, and the speeds could not be recorded: %v", *down,
              *up, err)});
      m = read();
    } else {
      log_.Printf("the line measured by %s: %d kbit/s down, %d kbit/s up", actor, *down, *up);
      setMeasure(MeasureRecord{.step = "done", .down_kbit = *down, .up_kbit = *up});
    }
  }
  if (errors::Error err = apply(ctx, m); !err.ok()) {
    log_.Warnf("sharing the line, after measuring it: %v", err);
  }
}

}  // namespace zevra::broker::shaping
