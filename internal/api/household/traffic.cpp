// Each interface's traffic at three scales: the last two minutes second by
// second from the kernel's counters (the ring, in memory), two days minute
// by minute and a month in five-minute steps from the network module's
// counters (in the store).
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/io.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// The ring keeps the rates of this long, both ends included.
constexpr Duration kRingSpan = 120 * base::time::kSecond;

// Measures each interface's traffic and serves it as history. SampleTraffic reads the kernel's
// counters every second and hands them to the ring, which turns neighbouring readings into rates
// under its mutex. sampleNetTraffic makes one pass over the network module's totals and stores
// them. handleNetHistory brings both together: stored totals become rates in ratesFromHistory and
// the ring's list is added, unless the month is asked for, which comes from the store's coarse
// buckets. Both ways of making rates drop a pair whose count fell or whose time did not move on.
struct ifaceCounters {
  std::string name;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("bytes_in", bytes_in);
    f("bytes_out", bytes_out);
  }
};

struct overviewIn {
  std::vector<ifaceCounters> interfaces;
  void JsonFields(json::Fields& f) { f("interfaces", interfaces); }
};

// The answer when the month is not asked for. Its samples are whole bytes per second from stored
// rows, while recent holds the ring's rates with their fractions.
struct fineAnswer {
  std::string interface;
  int64_t retention_hours = 48;
  std::vector<tracePoint> samples;
  std::vector<trafficSample> recent;
  void JsonFields(json::Fields& f) {
    f("interface", interface);
    f("retention_hours", retention_hours);
    f("samples", samples);
    f("recent", recent);
  }
};

struct coarseAnswer {
  std::string interface;
  std::string span = "month";
  int64_t retention_days = 30;
  std::optional<std::vector<store::CoarseSample>> buckets;  // null when there are none
  void JsonFields(json::Fields& f) {
    f("interface", interface);
    f("span", span);
    f("retention_days", retention_days);
    f("buckets", buckets);
  }
};

// The whole text must be the number. from_chars takes no leading blank or plus sign, the end check
// refuses a tail as in "12x", and a value above 64 bits comes back as an error instead of
// wrapping.
bool readU64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits at runs of blanks and tabs. The parts are views into s, so the text behind it must
// outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Blanks at the end of the text leave j equal to i, and no empty field is added for them.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

void tracePoint::JsonFields(json::Fields& f) {
  f("at", at);
  f("in", in);
  f("out", out);
}

void trafficSample::JsonFields(json::Fields& f) {
  f("at", at);
  f("in", in);
  f("out", out);
}

// Expects the rows oldest first. Each point needs a row and the one before it, so none or one row
// gives an empty list.
std::vector<tracePoint> ratesFromHistory(const std::vector<store::TrafficSample>& rows) {
  std::vector<tracePoint> out;
  for (size_t i = 1; i < rows.size(); ++i) {
    const store::TrafficSample& prev = rows[i - 1];
    const store::TrafficSample& cur = rows[i];
    const double dt = cur.At.Sub(prev.At).Seconds();
    // A lower count means the counter started again, and the difference would be negative. Only
    // this pair is lost: the next one starts from the lower count.
    if (dt <= 0 || cur.BytesIn < prev.BytesIn || cur.BytesOut < prev.BytesOut) continue;
    tracePoint p;
    p.at = cur.At.Unix();
    // The cast cuts off the fraction, so 10 bytes in 3 seconds give 3.
    p.in = static_cast<int64_t>(static_cast<double>(cur.BytesIn - prev.BytesIn) / dt);
    p.out = static_cast<int64_t>(static_cast<double>(cur.BytesOut - prev.BytesOut) / dt);
    out.push_back(p);
  }
  return out;
}

// Gives the received and sent byte totals by interface name. Lines that do not parse are passed
// over, and an empty root means the system's own.
std::pair<netCounters, Error> readProcNetDev(const std::string& root) {
  netCounters out;
  const std::string path = base::fs::Join(root.empty() ? "/" : root, "proc/net/dev");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {out, base::fs::PathError("open", path, errno)};
  // Closes the descriptor on whichever return ends the loop below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  base::fs::LineReader lines = base::fs::LineReader::FromFd(fd, 64 << 10);
  for (size_t n = 0;; ++n) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      // The end of the file is the normal way out. Another error is returned with the interfaces
      // read so far.
      if (base::errors::Is(line.error(), base::fs::ErrEOF)) return {out, Error()};
      return {out, line.error()};
    }
    // The first two lines are the table's headings.
    if (n < 2) continue;
    // The kernel may print the first number right after the colon, as in "eth0:184", so the name
    // is cut at the colon and not at a blank.
    const size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string name(base::format::TrimSpace(std::string_view(*line).substr(0, colon)));
    std::vector<std::string_view> f = fields(std::string_view(*line).substr(colon + 1));
    uint64_t rx = 0;
    uint64_t tx = 0;
    // The receive side has eight columns, which makes index 8 the first one of the send side, its
    // bytes.
    if (f.size() < 9 || !readU64(f[0], rx) || !readU64(f[8], tx)) continue;
    out[name] = {rx, tx};
  }
}

void trafficRing::sample(const std::string& root, Time t) {
  auto [counters, err] = readProcNetDev(root);
  // A failed reading leaves the ring as it was. The next good one is then measured over the longer
  // gap, for example two seconds after one miss.
  if (!err.ok()) return;
  sampleWith(counters, t);
}

void trafficRing::sampleWith(const netCounters& counters, Time t) {
  std::lock_guard<std::mutex> lock(mu);
  // The time of the previous reading is taken before it is overwritten, because the interfaces
  // below are all measured from it.
  const Time p = lastAt;
  lastAt = t;
  for (const auto& [name, now] : counters) {
    auto prev = last.find(name);
    const bool had = prev != last.end();
    const std::pair<uint64_t, uint64_t> before = had ? prev->second : std::pair<uint64_t, uint64_t>{};
    // The new count is stored even when no rate follows, so that after a counter restarts the next
    // reading is compared with the lower value.
    last[name] = now;
    if (!had || p.IsZero()) continue;
    const double dt = t.Sub(p).Seconds();
    // The counts are unsigned: without this check a fall from 500 to 100 would wrap to a huge
    // rate.
    if (dt <= 0 || now.first < before.first || now.second < before.second) continue;
    std::vector<trafficSample>& list = samples[name];
    list.push_back({t, static_cast<double>(now.first - before.first) / dt,
                    static_cast<double>(now.second - before.second) / dt});
    // Before is strict, so a sample exactly 120 seconds old stays and a steady ring holds 121.
    const Time oldest = t.Add(-kRingSpan);
    size_t drop = 0;
    while (drop < list.size() && list[drop].at.Before(oldest)) ++drop;
    if (drop > 0) list = std::vector<trafficSample>(list.begin() + static_cast<std::ptrdiff_t>(drop), list.end());
  }
}

// Returns a copy made under the lock, so a caller can write it out while the sampler goes on
// appending.
std::vector<trafficSample> trafficRing::Recent(const std::string& iface) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = samples.find(iface);
  return it != samples.end() ? it->second : std::vector<trafficSample>{};
}

trafficRing& Server::traffic() {
  // The sampler and the history route may both come first; call_once makes sure they share one
  // ring.
  std::call_once(trafficOnce_, [this] { trafficS_ = std::make_shared<trafficRing>(); });
  return *trafficS_;
}

// Blocks until ctx ends, so it needs a thread of its own.
void Server::SampleTraffic(const Context& ctx) {
  trafficRing& ring = traffic();
  base::sync::Ticker tick(base::time::kSecond, clock());
  while (tick.Wait(ctx)) ring.sample(cfg_.ProcRoot, clock().Now());
  tick.Stop();
}

void Server::sampleNetTraffic(const Context& ctx) {
  std::optional<modreg::Module> m;
  if (cfg_.Modules != nullptr) m = cfg_.Modules->Get("net");
  // Without an available network module there is nothing to count, and the pass ends without a log
  // line.
  if (!m.has_value() || !m->Available) return;
  Result<moduleReply> got = housekeepingGet(ctx, m->Socket, "/overview");
  if (!got.ok()) {
    cfg_.Logger.Printf("traffic sample: %v", got.error());
    return;
  }
  if (got->status != http::kStatusOK) {
    cfg_.Logger.Printf("traffic sample: net overview returned %d", got->status);
    return;
  }
  overviewIn in;
  Error err = got->err;
  // The body is decoded only when the reply itself brought no error, so the log shows the earlier
  // cause.
  if (err.ok()) err = json::Unmarshal(got->body, in);
  if (!err.ok()) {
    cfg_.Logger.Printf("traffic sample: decode: %v", err);
    return;
  }
  for (const ifaceCounters& i : in.interfaces) {
    Error rec = cfg_.Store->RecordTraffic(ctx, i.name, static_cast<int64_t>(i.bytes_in), static_cast<int64_t>(i.bytes_out));
    // One interface that cannot be recorded does not keep the others from being stored.
    if (!rec.ok()) cfg_.Logger.Printf("traffic sample: record %s: %v", i.name, rec);
  }
}

void handleNetHistory(Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  const std::string iface(base::format::TrimSpace(q.Get("interface")));
  if (iface.empty()) {
    httpx::Fail(w, http::kStatusBadRequest, "missing_interface", "The interface query parameter is required.");
    return;
  }
  Result<std::vector<store::TrafficSample>> rows = s.cfg().Store->TrafficHistory(r.ctx(), iface);
  if (!rows.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "history_failed", "Could not read traffic history.");
    return;
  }
  // The match is exact: "Month" falls through to the fine answer below.
  if (q.Get("span") == "month") {
    Result<std::vector<store::CoarseSample>> buckets =
        s.cfg().Store->TrafficCoarse(r.ctx(), iface, 30 * 24 * base::time::kHour);
    if (!buckets.ok()) {
      httpx::Fail(w, http::kStatusInternalServerError, "history_failed", "Could not read traffic history.");
      return;
    }
    coarseAnswer a;
    a.interface = iface;
    // An empty list is left unset, which goes out as null and not as [].
    if (!buckets->empty()) a.buckets = std::move(*buckets);
    httpx::JSON(w, http::kStatusOK, a);
    return;
  }
  fineAnswer a;
  a.interface = iface;
  a.samples = ratesFromHistory(*rows);
  a.recent = s.traffic().Recent(iface);
  httpx::JSON(w, http::kStatusOK, a);
}

}  // namespace zevra::api
