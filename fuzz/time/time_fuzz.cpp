// Arbitrary text as an RFC 3339 time and as a duration, as settings, state
// files and peers give them: nothing may crash, and what is read, printed
// and read again is the same instant (shown at the same offset) or the same
// duration.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/time/time.h"

namespace {

namespace time = zevra::base::time;

[[noreturn]] void Fail(const char* what, const std::string& in, const std::string& out) {
  std::fprintf(stderr, "%s:\n  in:  %s\n  out: %s\n", what, in.c_str(), out.c_str());
  std::abort();
}

void CheckTime(const std::string& s) {
  auto t = time::ParseRFC3339(s);
  if (!t.ok()) return;
  for (const std::string& printed : {t->FormatRFC3339Nano(), t->FormatRFC3339()}) {
    auto again = time::ParseRFC3339(printed);
    if (!again.ok()) Fail("a printed time does not parse", s, printed + ": " + again.error().message());
    if (again->ZoneOffset() != t->ZoneOffset()) Fail("a printed time has another offset", s, printed);
    if (printed == t->FormatRFC3339Nano() && !(*again == *t)) Fail("a printed time is another instant", s, printed);
    if (again->Unix() != t->Unix()) Fail("a printed time is another second", s, printed);
  }
}

void CheckDuration(const std::string& s) {
  auto d = time::ParseDuration(s);
  if (!d.ok()) return;
  const std::string printed = d->String();
  auto again = time::ParseDuration(printed);
  if (!again.ok()) Fail("a printed duration does not parse", s, printed + ": " + again.error().message());
  if (again->Nanoseconds() != d->Nanoseconds()) Fail("a printed duration is another length", s, printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  CheckTime(s);
  CheckDuration(s);
  return 0;
}
