#include <cmath>
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/cards/cards.h"

namespace zevra::cards {

using base::format::Format;

std::string shown(double x, int step) {
  if (step > 0 && std::fabs(x) < 10) {
    // One decimal, rounded half away from zero, in its shortest form, so a
    // whole result such as 2.0 reads "2".
    return base::format::FormatFloatShortest(std::round(10 * x) / 10);
  }
  return Format("%.0f", std::round(x));
}

namespace {

template <size_t N>
std::string scaled(double n, double base, const char* const (&units)[N]) {
  size_t unit = 0;
  while (std::fabs(n) >= base && unit + 1 < N) {
    n /= base;
    ++unit;
  }
  return shown(n, static_cast<int>(unit)) + units[unit];
}

}  // namespace

std::string Bytes(double n) {
  static const char* const kUnits[] = {"B", "K", "M", "G", "T"};
  return scaled(n, 1024, kUnits);
}

std::string Rate(double n) {
  static const char* const kUnits[] = {"b", "Kb", "Mb", "Gb", "Tb"};
  return scaled(n * 8, 1000, kUnits) + "/s";
}

std::string Count(int64_t n) {
  // The magnitude as unsigned, so that the most negative number has one.
  const uint64_t mag = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(mag);
  std::string out;
  if (n < 0) out += '-';
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Pct(double v) { return Format("%.1f%%", v); }

}  // namespace zevra::cards
