// Arbitrary text as the DNS query log, which any device on the network can
// fill with names of its choosing: nothing may crash; the day's tally keeps
// to its bounds and adds up (no more asked or blocked than were counted, the
// lists in order); the log read in two appends, cut anywhere, gives what it
// gives read at once; a marker line reads back as the time and reason it
// was written with; and the keeper's check of that log, at that time,
// restarts it only with its marker, once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/scratch.h"
#include "internal/base/context/context.h"
#include "internal/dnslog/dnslog.h"
#include "internal/dnslog/reader.h"

namespace {

namespace dnslog = zevra::dnslog;
namespace time = zevra::base::time;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

constexpr dnslog::Limits kLimits{4, 8, 4};

void Append(const std::string& path, const std::string& text, bool fresh) {
  std::ofstream out(path, fresh ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
  out << text;
  if (!out) std::abort();
}

std::string Text(const dnslog::Today& t) {
  std::string s = "questions " + std::to_string(t.Questions) + " blocked " + std::to_string(t.Blocked) + " first " +
                  t.First + " why " + t.Why + " started " + t.Started.FormatRFC3339Nano() + "\n";
  for (const auto& n : t.Top) {
    s += "top " + n.name + " " + std::to_string(n.n);
    for (const auto& b : n.by) s += " " + b.client + "=" + std::to_string(b.n);
    s += "\n";
  }
  for (const auto& a : t.Asking) s += "asking " + a.client + " " + std::to_string(a.n) + "\n";
  return s;
}

template <class List>
void CheckOrder(const List& list, const char* what) {
  for (size_t i = 1; i < list.size(); i++) {
    if (list[i - 1].n < list[i].n) Fail(what, "a higher count after a lower one");
  }
}

void CheckTally(const dnslog::Today& t) {
  int64_t asked = 0, blocked = 0;
  for (const auto& a : t.Asking) asked += a.n;
  for (const auto& n : t.Top) {
    blocked += n.n;
    int64_t by = 0;
    for (const auto& b : n.by) by += b.n;
    if (by > n.n) Fail("a name was blocked for its askers more often than at all", n.name);
    CheckOrder(n.by, "askers of a blocked name out of order");
  }
  if (asked > t.Questions) Fail("more asked by clients than questions counted", Text(t));
  if (blocked > t.Blocked) Fail("more blocked by name than blocks counted", Text(t));
  if (t.Asking.size() > kLimits.clients || t.Top.size() > kLimits.blocked) Fail("a list past its bound", Text(t));
  CheckOrder(t.Asking, "asking clients out of order");
  CheckOrder(t.Top, "blocked names out of order");
}

// Checks a marker of a time and reason the input gives, and gives that time.
time::Time CheckMarker(FuzzedDataProvider& in) {
  const int64_t sec = in.ConsumeIntegralInRange<int64_t>(0, 253402300799);  // to the end of year 9999
  const int offset = in.ConsumeIntegralInRange<int>(-14 * 3600, 14 * 3600) / 60 * 60;
  // The keeper writes one of its two reasons, nothing else.
  const std::string reason(in.ConsumeBool() ? dnslog::kAtMidnight : dnslog::kTooLarge);
  const time::Time t = time::Unix(sec).In(offset);
  const std::string line = dnslog::Marker(t, reason);
  auto m = dnslog::ParseMarker(line.substr(0, line.size() - 1));
  if (!m) Fail("a marker does not read back", line);
  if (!(m->At == t) || m->At.ZoneOffset() != offset) Fail("a marker reads back with another time", line);
  if (m->Reason != reason) Fail("a marker reads back another reason", line);
  return t;
}

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The keeper's check of the log as it stands, at the time now: it leaves
// the file alone, or starts it again with only its marker, the midnight
// work done for a new day; and a keeper that starts at the same time then
// finds that log of today and small.
void CheckKeeper(const std::string& path, const std::string& text, const time::Time& now) {
  const auto ctx = zevra::base::context::Background();
  bool midnight = false;
  dnslog::Keeper k;
  k.Path = path;
  k.Max = 512;
  k.Now = [now] { return now; };
  k.Midnight = [&midnight](const zevra::base::context::Context&) { midnight = true; };
  const std::string reason = k.Tick(ctx);
  const std::string after = Contents(path);
  if (reason.empty()) {
    if (after != text) Fail("a check without a restart changed the log", text);
    if (midnight) Fail("the midnight work ran without a restart", text);
    return;
  }
  if (reason != dnslog::kAtMidnight && reason != dnslog::kTooLarge) Fail("a restart for another reason", reason);
  if (after != dnslog::Marker(now, reason)) Fail("a restarted log holds more than its marker", after);
  if (midnight != (reason == dnslog::kAtMidnight)) Fail("the midnight work and the restart disagree", reason);
  dnslog::Keeper again;
  again.Path = path;
  again.Max = 512;
  again.Now = [now] { return now; };
  if (const std::string second = again.Tick(ctx); !second.empty()) {
    Fail("a log just started is started again", second + " after " + reason + "\n" + after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const time::Time now = CheckMarker(in);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);

  const std::string path = zevra::fuzz::ScratchDir() + "/dnsmasq.log";
  Append(path, text, true);
  dnslog::Reader whole(path, kLimits);
  auto all = whole.Look(3, 3);
  if (!all.ok()) Fail("the log does not read", all.error().message());
  CheckTally(*all);

  Append(path, text.substr(0, cut), true);
  dnslog::Reader parts(path, kLimits);
  if (auto first = parts.Look(3, 3); !first.ok()) Fail("the first part does not read", first.error().message());
  Append(path, text.substr(cut), false);
  auto both = parts.Look(3, 3);
  if (!both.ok()) Fail("the second part does not read", both.error().message());
  if (Text(*both) != Text(*all)) Fail("the log read in two parts differs", Text(*all) + "--- in parts\n" + Text(*both));

  Append(path, text, true);
  CheckKeeper(path, text, now);
  return 0;
}
