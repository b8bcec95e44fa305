// Three arbitrary versions: the order must be an order (equal to itself,
// antisymmetric, transitive), and white space around a version must not
// count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/pkgbundle/version.h"

using zevra::pkgbundle::CompareVersions;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s: %s | %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A short input runs out early and leaves the later strings empty, so empty versions are
  // compared too; only c has no length cap.
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();

  const int ab = CompareVersions(a, b);
  const int ba = CompareVersions(b, a);
  const int bc = CompareVersions(b, c);
  const int ac = CompareVersions(a, c);
  // Only ab is checked for range; the next checks hold ba to its exact negative, while bc and ac
  // count by sign alone.
  if (ab < -1 || ab > 1) Fail("not -1, 0 or 1", a, b);
  if (CompareVersions(a, a) != 0) Fail("not equal to itself", a, a);
  if (ab != -ba) Fail("not antisymmetric", a, b);
  // Ties count here: with ab = 0 and bc = 0, this line and the next together force ac to be 0.
  if (ab <= 0 && bc <= 0 && ac > 0) Fail("not transitive", a, c);
  if (ab >= 0 && bc >= 0 && ac < 0) Fail("not transitive", a, c);
  if (CompareVersions(" " + a + "\t", b) != ab) Fail("white space counts", a, b);
  return 0;
}
