// Arbitrary text as the DNS query log, which any device on the network can
// fill with names of its choosing: nothing may crash; the day's tally keeps
// to its bounds and adds up (no more asked or blocked than were counted, the
// lists in order); the log read in two appends, cut anywhere, gives what it
// gives read at once; and a marker line reads back as the time and reason
// it was written with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/scratch.h"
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

void CheckMarker(FuzzedDataProvider& in) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CheckMarker(in);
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
  return 0;
}
