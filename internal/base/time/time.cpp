/*
 * Represents durations as signed 64-bit nanosecond counts and instants as Unix seconds plus a
 * nanosecond part from 0 to 999999999, and converts both to and from text. An instant also carries
 * a zone mode (UTC, local or fixed offset) that changes how it reads but not when it is. Calendar
 * fields come from adding the zone's offset to the seconds and running day-count arithmetic on the
 * sum. Formatting either walks a Go-style layout or takes a direct path for RFC 3339. Local
 * offsets come from the C library and are kept per thread, tagged with a process-wide generation
 * number that reloading the zone advances.
 */
#include "internal/base/time/time.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace zevra::base::time {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Writes the decimal digits of v right to left ending before buf[w]; returns
// the new start.
int PutInt(char* buf, int w, uint64_t v) {
  // Zero needs its own branch, since the loop below would write no digit at all for it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction v/10^prec without trailing zeros (and without the dot
// when it is all zeros); returns the new start and v/10^prec.
int PutFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come off the low end, so print stays false through the trailing zeros and then stays
  // true to keep inner zeros. With v = 1500 and prec = 3 the digits are 0, 0, 5: the text is ".5"
  // and v is left as 1, ready for PutInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// The magnitude of INT64_MIN, one more than INT64_MAX, so it is a valid size for a negative
// duration only.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

}  // namespace

// Whole seconds and the remainder are converted apart, because a large nanosecond count turned
// into a double in one go could lose its low digits before the division.
double Duration::Seconds() const {
  int64_t sec = ns_ / kNanosPerSecond;
  int64_t nsec = ns_ % kNanosPerSecond;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  int64_t min = ns_ / kMinute.ns_;
  int64_t nsec = ns_ % kMinute.ns_;
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t hour = ns_ / kHour.ns_;
  int64_t nsec = ns_ % kHour.ns_;
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

// Rounds toward zero, because % takes the sign of ns_: -1.7s truncated to 1s gives -1s. A zero or
// negative m leaves the value as it is, which also keeps the division from seeing zero.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return FromNanoseconds(ns_ - ns_ % m.ns_);
}

// Rounds to the nearest multiple of m with halves going away from zero: 2.5s to 1s gives 3s, and
// -2.5s gives -3s. Results that do not fit are clamped to the smallest or largest duration.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (r + r < m.ns_) return FromNanoseconds(ns_ + r);
    if (int64_t d1 = ns_ - m.ns_ + r; d1 < ns_) return FromNanoseconds(d1);
    return kMinDuration;
  }
  if (r + r < m.ns_) return FromNanoseconds(ns_ - r);
  // The sum is made in unsigned arithmetic, where wrapping is defined. An overflow then shows up
  // as a d1 that is not above ns_, and the code falls through to kMaxDuration.
  if (int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(ns_) + static_cast<uint64_t>(m.ns_ - r));
      d1 > ns_) {
    return FromNanoseconds(d1);
  }
  return kMaxDuration;
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // INT64_MIN has no positive counterpart in 64 bits, and negating it would be undefined, so it
  // becomes the largest duration instead.
  if (ns_ == INT64_MIN) return kMaxDuration;
  return FromNanoseconds(-ns_);
}

std::string Duration::String() const {
  // The same steps as Go's Duration.String, filling a buffer from the end.
  char buf[32];
  // w is the index of the first byte used, and all text is put in front of it. The longest result,
  // "-2562047h47m16.854775808s", takes 25 bytes, so 32 are enough.
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating the unsigned copy works even for INT64_MIN, whose magnitude 2^63 fits in uint64_t but
  // not in int64_t.
  if (neg) u = -u;
  // Below one second a single smaller unit is chosen so that the integer part is not zero. For
  // 1500000 ns the unit is ms with prec 6: PutFrac writes ".5" and leaves 1, giving "1.5ms".
  if (u < static_cast<uint64_t>(kSecond.ns_)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond.ns_)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond.ns_)) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer is filled backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFrac(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    // From one second up, PutFrac strips nine decimal digits and leaves whole seconds in u.
    // Minutes and hours appear only when there are some, but smaller units stay once a larger one
    // is shown: 3600 seconds gives "1h0m0s".
    buf[--w] = 's';
    w = PutFrac(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Works on bytes rather than characters, so the output is ASCII whatever the encoding of s: a
// newline becomes \x0a and a two-byte UTF-8 letter becomes two \x escapes. Quotes and backslashes
// get a backslash in front.
std::string QuoteForMessage(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Reads an optional sign and then a run of number-and-unit pairs, adding each pair to d as an
// unsigned magnitude. The sign is applied only at the end. "1.5h" gives v = 1, f = 5 and scale =
// 10, so the pair is worth 3600000000000 + 5 * 360000000000 = 5400000000000 ns.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error::New("time: invalid duration " + QuoteForMessage(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign has already been removed, so "-0" and
  // "+0" pass too.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The integer part, refusing anything past 2^63.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
      // Checked before multiplying, so v * 10 cannot wrap uint64_t and slip past the second check.
      if (v > kTwo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); j++) {
        if (overflow) continue;
        // Once a digit would not fit, it and the later ones are skipped without touching f or
        // scale, so f / scale remains the value of the digits that were kept.
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into pairs. A space
    // is not a separator and would become part of the unit text.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) u++;
    if (u == 0) return Error::New("time: missing unit in duration " + QuoteForMessage(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = static_cast<uint64_t>(kSecond.Nanoseconds());
    } else if (unit_text == "m") {
      unit = static_cast<uint64_t>(kMinute.Nanoseconds());
    } else if (unit_text == "h") {
      unit = static_cast<uint64_t>(kHour.Nanoseconds());
    } else {
      return Error::New("time: unknown unit " + QuoteForMessage(unit_text) + " in duration " +
                        QuoteForMessage(orig));
    }
    // Dividing the limit by unit tests the product before it is made, so the multiplication below
    // cannot wrap.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // Negating in unsigned arithmetic lets a magnitude of exactly 2^63 come out as INT64_MIN, so the
  // smallest duration can be parsed back from its own text.
  if (neg) return Duration::FromNanoseconds(static_cast<int64_t>(-d));
  // A positive value has one less to spend than a negative one, so 2^63 itself is refused here.
  if (d > kTwo63 - 1) return invalid();
  return Duration::FromNanoseconds(static_cast<int64_t>(d));
}

// ---- Time ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1970-01-01 the year is 1969, era is 4, yoe is 369 and
  // doy is 306, so doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil: it finds the 400-year era, the year within it, then the month and
// day. The floor division for era keeps doe between 0 and 146096 for days before the epoch as
// well.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
  // and February, for which the year is moved on by one below.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table directly. ParseRFC3339 depends on its own range
// check to guarantee that.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds toward negative infinity where / rounds toward zero: FloorDiv(-1, 86400) is -1, not 0.
// Times before 1970 need this to land on the right day and quarter of an hour.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// localtime_r is not required by POSIX to read the TZ setting itself, so tzset must have run
// before the first lookup. call_once lets many threads arrive here together.
void EnsureTzset() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

struct LocalZone {
  int offset = 0;
  std::string name = "UTC";
};

// Returns false when the C library cannot break the time down, for instance because the year does
// not fit in an int. The caller must not use tm then.
bool LookupLocal(int64_t sec, struct tm& tm) {
  EnsureTzset();
  time_t t = static_cast<time_t>(sec);
  return localtime_r(&t, &tm) != nullptr;
}

// The local zone in force at sec: offset 0 named "UTC" where the C library
// cannot say (a time it cannot break down).
LocalZone LookupLocal(int64_t sec) {
  LocalZone z;
  struct tm tm {};
  if (!LookupLocal(sec, tm)) return z;
  z.offset = static_cast<int>(tm.tm_gmtoff);
  z.name = tm.tm_zone ? tm.tm_zone : "";
  return z;
}

// The local zone as last read: ReloadLocalZone moves it on, and with it
// every offset kept below.
std::atomic<uint64_t> zone_generation{0};

// The offset of the C library's local zone at sec, asked each time.
int LookupOffset(int64_t sec) {
  struct tm tm {};
  if (!LookupLocal(sec, tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The same offset, without copying the name. Every answer and log line
// shows local times, and the C library takes one lock of the whole process
// for each, so each thread keeps the offsets of the quarters of an hour it
// showed times of (an answer shows several, far apart) in which the zone
// does not change: those with the same offset at both ends (no zone
// changes twice within one); a quarter with a change is not kept.
int LocalOffset(int64_t sec) {
  constexpr int64_t kSpan = 15 * 60;
  constexpr int kKeptBits = 6;
  struct Kept {
    uint64_t generation = 0;
    int64_t quarter = 0;
    int offset = 0;
    bool valid = false;
  };
  thread_local Kept kept[size_t{1} << kKeptBits];
  // Read before the lookups. If the zone is reloaded while they run, the entry is stored under the
  // old generation and will not match later.
  const uint64_t generation = zone_generation.load(std::memory_order_acquire);
  const int64_t quarter = FloorDiv(sec, kSpan);
  // The multiplication spreads nearby quarters, and its top 6 bits pick one of 64 slots. Two
  // quarters may share a slot: the later one replaces the earlier, and the comparison of k.quarter
  // keeps one from being answered with the other's offset.
  Kept& k = kept[(static_cast<uint64_t>(quarter) * 0x9E3779B97F4A7C15u) >> (64 - kKeptBits)];
  if (k.valid && k.generation == generation && k.quarter == quarter) return k.offset;
  const int offset = LookupOffset(sec);
  // Close to the ends of the range, the start or end of the quarter could overflow int64_t, so
  // such times are answered but not kept.
  if (sec > std::numeric_limits<int64_t>::min() + kSpan && sec < std::numeric_limits<int64_t>::max() - kSpan) {
    const int64_t from = quarter * kSpan;
    if (LookupOffset(from) == offset && LookupOffset(from + kSpan - 1) == offset) {
      k = Kept{generation, quarter, offset, true};
    }
  }
  return offset;
}

// The wall clock of a count of seconds already moved into its zone.
struct WallClock {
  int64_t days;  // since 1970-01-01
  Civil date;
  int hour, minute, second;
};

// Expects s with the zone offset already added. The floored day count keeps rem between 0 and
// 86399: s = -1 gives day -1 and rem 86399, which is 1969-12-31 23:59:59.
WallClock WallClockAt(int64_t s) {
  WallClock w{};
  w.days = FloorDiv(s, 86400);
  const int64_t rem = s - w.days * 86400;
  w.date = CivilFromDays(w.days);
  w.hour = static_cast<int>(rem / 3600);
  w.minute = static_cast<int>(rem % 3600 / 60);
  w.second = static_cast<int>(rem % 60);
  return w;
}

// Format takes the first three bytes of these names as the short forms, so each name must be at
// least that long. Months are indexed from 0, one less than the month number.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Appends x in decimal, zero-padded to width digits, a sign first.
// Writes x at p, zero-padded to width digits (at most 24), a sign first;
// returns the end.
char* PutPadded(char* p, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    *p++ = '-';
    // Done in unsigned arithmetic so that INT64_MIN is handled too. The sign does not count toward
    // width: -5 at width 4 is "-0005".
    u = -u;
  }
  char buf[24];
  const int w = PutInt(buf, sizeof buf, u);
  for (int n = static_cast<int>(sizeof buf) - w; n < width; n++) *p++ = '0';
  for (int i = w; i < static_cast<int>(sizeof buf); i++) *p++ = buf[i];
  return p;
}

void AppendInt(std::string& b, int64_t x, int width) {
  char buf[56];
  b.append(buf, static_cast<size_t>(PutPadded(buf, x, width) - buf));
}

}  // namespace

// Everything Format needs, worked out once by Split. Months and days of the year count from 1 and
// weekdays from 0 for Sunday. zone_name stays empty for a fixed offset, which AppendZone takes as
// a cue to write digits.
struct Time::Fields {
  int64_t year;
  int month, day, hour, minute, second, weekday, yday;
  int offset;
  std::string zone_name;
};

// Accepts any nsec and carries it into the seconds, so that nsec_ ends up from 0 to 999999999 even
// before 1970. FromUnix(5, -1) becomes second 4 and 999999999 ns. The other arithmetic here relies
// on that range. The result is in the local zone.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec--;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = Zone::kLocal;
  return t;
}

Time Unix(int64_t sec, int64_t nsec) { return Time::FromUnix(sec, nsec); }
// Quotient and remainder may both be negative, and FromUnix sorts that out: -1 ms passes 0 and
// -1000000, and becomes second -1 with 999000000 ns.
Time UnixMilli(int64_t msec) { return Time::FromUnix(msec / 1000, (msec % 1000) * 1000000); }
Time UnixMicro(int64_t usec) { return Time::FromUnix(usec / 1000000, (usec % 1000000) * 1000); }
Time UnixNano(int64_t nsec) { return Time::FromUnix(nsec / kNanosPerSecond, nsec % kNanosPerSecond); }

// Out-of-range fields carry over instead of failing: month 0 of 2024 is December 2023, and
// February 30 of 2023 is March 2. Callers that want strict dates, such as ParseRFC3339, must check
// the fields first.
Time DateUTC(int year, int month, int day, int hour, int min, int sec, int nsec) {
  // Normalise the month first, as Go does, then let days and seconds carry.
  int64_t m = month - 1;
  int64_t y = year + FloorDiv(m, 12);
  m = m - FloorDiv(m, 12) * 12 + 1;
  int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  return Time::FromUnix(secs, nsec).UTC();
}

bool Time::IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

// Since nsec_ is never negative, adding it to the scaled seconds is right before 1970 too: second
// -1 with 999000000 ns gives -1000 + 999 = -1. The product is unsigned so that a far-off time
// wraps in a defined way.
int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u) + nsec_ / 1000000;
}

int64_t Time::UnixMicro() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000u) + nsec_ / 1000;
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nsec_));
}

// Both parts are less than a second in size, so one carry or borrow is enough: adding -1 ns to a
// time with nsec_ 0 borrows a second and leaves 999999999. The zone is kept.
Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = sec_ + dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  // Wide arithmetic, then saturation, as Go's Sub does.
  __extension__ typedef __int128 Wide;
  // The difference of two 64-bit second counts times a billion needs more than 64 bits, so the
  // range is tested at 128 bits before narrowing.
  Wide ns = (Wide(sec_) - Wide(u.sec_)) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (ns > Wide(INT64_MAX)) return kMaxDuration;
  if (ns < Wide(INT64_MIN)) return kMinDuration;
  return Duration::FromNanoseconds(static_cast<int64_t>(ns));
}

// Takes over only how u is shown, its zone mode and offset. The instant stays that of this object.
Time Time::InZoneOf(const Time& u) const {
  Time t = *this;
  t.zone_ = u.zone_;
  t.offset_ = u.offset_;
  return t;
}

// Reads the fields as wall-clock time in this object's zone; nothing else of this object is used.
// The fields are first taken as UTC, and the zone's offset is then subtracted to reach the real
// instant.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) const {
  Time t = DateUTC(year, month, day, hour, min, sec, nsec);  // the fields read as UTC
  const int64_t civil = t.sec_;
  switch (zone_) {
    case Zone::kUTC:
      return t;
    case Zone::kFixed:
      t.sec_ = civil - offset_;
      return t.In(offset_);
    case Zone::kLocal:
      break;
  }
  auto offsetAt = [](int64_t sec) { return static_cast<int64_t>(time::Unix(sec).ZoneOffset()); };
  // The offsets in force a day either side; a change between them means the
  // fields may name no instant or two.
  const int64_t before = offsetAt(civil - 86400), after = offsetAt(civil + 86400);
  // One candidate instant per offset. Each holds only if the zone really has that offset at the
  // candidate, which is what a_ok and b_ok test.
  const int64_t a = civil - before, b = civil - after;
  const bool a_ok = offsetAt(a) == before, b_ok = offsetAt(b) == after;
  if (before == after) {
    // Both sides agree, yet the zone may differ in between if it changed twice within the two
    // days. In that case the offset found at a is used.
    t.sec_ = a_ok ? a : civil - offsetAt(a);
  } else if (a_ok && b_ok) {
    // The clock was set back and the fields occur twice; the earlier instant wins. Going from -4h
    // to -5h, 01:30 could be 05:30 or 06:30 UTC, and 05:30 is chosen.
    t.sec_ = std::min(a, b);
  } else if (a_ok || b_ok) {
    t.sec_ = a_ok ? a : b;
  } else {
    // For a step from -5h to -4h, 02:30 does not exist. Using -5h gives 07:30 UTC, which then
    // reads as 03:30.
    t.sec_ = a;  // in the gap: the offset from before it moves the time on
  }
  return t.Local();
}

Time Time::UTC() const {
  Time t = *this;
  t.zone_ = Zone::kUTC;
  t.offset_ = 0;
  return t;
}

// The generation must move after tzset has run. Moved earlier, a thread could look up an offset of
// the old zone and keep it under the new number.
void ReloadLocalZone() {
  EnsureTzset();
  ::tzset();
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t LocalZoneGeneration() { return zone_generation.load(std::memory_order_acquire); }

Time Time::Local() const {
  Time t = *this;
  t.zone_ = Zone::kLocal;
  t.offset_ = 0;
  return t;
}

// Only the way the time reads changes, not the instant. The offset is in seconds east of UTC and
// is not range-checked here, so code that writes it must cope with large values.
Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.zone_ = Zone::kFixed;
  t.offset_ = offset_seconds;
  return t;
}

Time::Fields Time::Split() const {
  Fields f{};
  switch (zone_) {
    case Zone::kUTC:
      f.offset = 0;
      f.zone_name = "UTC";
      break;
    case Zone::kLocal: {
      // Asks the C library directly instead of going through LocalOffset, because the kept entries
      // hold no zone name.
      LocalZone z = LookupLocal(sec_);
      f.offset = z.offset;
      f.zone_name = std::move(z.name);
      break;
    }
    case Zone::kFixed:
      f.offset = offset_;
      break;
  }
  const WallClock w = WallClockAt(sec_ + f.offset);
  f.year = w.date.year;
  f.month = w.date.month;
  f.day = w.date.day;
  f.hour = w.hour;
  f.minute = w.minute;
  f.second = w.second;
  // 1970-01-01 was a Thursday.
  f.weekday = static_cast<int>(((w.days % 7) + 7 + 4) % 7);
  // Subtracts the day number of January 1 in the same year, so January 1 is 1 and December 31 is
  // 365 or 366.
  f.yday = static_cast<int>(w.days - DaysFromCivil(w.date.year, 1, 1)) + 1;
  return f;
}

// Each of these accessors runs the whole of Split again. Code that needs several fields in a hot
// path pays for the zone lookup and the calendar work every time.
int Time::Year() const { return static_cast<int>(Split().year); }
int Time::Month() const { return Split().month; }
int Time::Day() const { return Split().day; }
int Time::Hour() const { return Split().hour; }
int Time::Minute() const { return Split().minute; }
int Time::Second() const { return Split().second; }
int Time::Weekday() const { return Split().weekday; }
int Time::YearDay() const { return Split().yday; }
std::string Time::ZoneName() const { return Split().zone_name; }
int Time::ZoneOffset() const {
  // Only the offset: no calendar, and no copy of the zone's name.
  switch (zone_) {
    case Zone::kUTC:
      return 0;
    case Zone::kLocal:
      return LocalOffset(sec_);
    case Zone::kFixed:
      break;
  }
  return offset_;
}

namespace {

// Format handles the zone kinds in its default case. A new kind that is not a zone needs its own
// case there, or it would be written as an offset.
enum class Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTZ, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFrac0, kFrac9,
};

struct Chunk {
  size_t start = 0;  // where the element begins in the layout
  size_t len = 0;    // how many layout bytes it takes
  Std std = Std::kNone;
  int digits = 0;    // fractions only
  char sep = '.';    // fractions only
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// i must not be past the end of layout, or substr throws. A token that runs over the end simply
// compares unequal, because substr shortens the piece.
bool Has(std::string_view layout, size_t i, std::string_view token) {
  return layout.substr(i, token.size()) == token;
}

// The next layout element at or after from, in the same order of tries as
// Go's time package, so the same layouts mean the same.
Chunk NextStdChunk(std::string_view layout, size_t from) {
  for (size_t i = from; i < layout.size(); i++) {
    auto at = [&](size_t len, Std std) { return Chunk{i, len, std}; };
    switch (layout[i]) {
      case 'J':
        if (Has(layout, i, "Jan")) {
          if (Has(layout, i, "January")) return at(7, Std::kLongMonth);
          // A lower-case letter after the short name means it is part of a longer word, so the
          // "Mon" in "Month" is left as literal text by the same test below.
          if (!StartsWithLower(layout.substr(i + 3))) return at(3, Std::kMonth);
        }
        break;
      case 'M':
        if (Has(layout, i, "Mon")) {
          if (Has(layout, i, "Monday")) return at(6, Std::kLongWeekDay);
          if (!StartsWithLower(layout.substr(i + 3))) return at(3, Std::kWeekDay);
        }
        if (Has(layout, i, "MST")) return at(3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order must stay that of "01" to "06".
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(2, k0x[layout[i + 1] - '1']);
        }
        if (Has(layout, i, "002")) return at(3, Std::kZeroYearDay);
        break;
      case '1':
        // Longer elements are tried before their prefixes: "15" is the hour while a "1" alone is
        // the month, and likewise "2006" comes before "2".
        if (Has(layout, i, "15")) return at(2, Std::kHour);
        return at(1, Std::kNumMonth);
      case '2':
        if (Has(layout, i, "2006")) return at(4, Std::kLongYear);
        return at(1, Std::kDay);
      case '_':
        if (Has(layout, i, "_2")) {
          // "_2006" is a literal underscore and then the year.
          if (Has(layout, i + 1, "2006")) return Chunk{i + 1, 4, Std::kLongYear};
          return at(2, Std::kUnderDay);
        }
        if (Has(layout, i, "__2")) return at(3, Std::kUnderYearDay);
        break;
      case '3':
        return at(1, Std::kHour12);
      case '4':
        return at(1, Std::kMinute);
      case '5':
        return at(1, Std::kSecond);
      case 'P':
        if (Has(layout, i, "PM")) return at(2, Std::kPM);
        break;
      case 'p':
        if (Has(layout, i, "pm")) return at(2, Std::kpm);
        break;
      case '-':
        // The order matters here: "-070000" begins with "-0700", which begins with "-07". Trying a
        // shorter one first would leave the remaining digits to be read as other elements or
        // literal text.
        if (Has(layout, i, "-070000")) return at(7, Std::kNumSecondsTZ);
        if (Has(layout, i, "-07:00:00")) return at(9, Std::kNumColonSecondsTZ);
        if (Has(layout, i, "-0700")) return at(5, Std::kNumTZ);
        if (Has(layout, i, "-07:00")) return at(6, Std::kNumColonTZ);
        if (Has(layout, i, "-07")) return at(3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (Has(layout, i, "Z070000")) return at(7, Std::kISO8601SecondsTZ);
        if (Has(layout, i, "Z07:00:00")) return at(9, Std::kISO8601ColonSecondsTZ);
        if (Has(layout, i, "Z0700")) return at(5, Std::kISO8601TZ);
        if (Has(layout, i, "Z07:00")) return at(6, Std::kISO8601ColonTZ);
        if (Has(layout, i, "Z07")) return at(3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // Only a run of digits that ends here is a fraction.
          if (!(j < layout.size() && layout[j] >= '0' && layout[j] <= '9')) {
            Chunk c{i, j - i, ch == '0' ? Std::kFrac0 : Std::kFrac9};
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, start is the end of the layout, so Format copies all the remaining text
  // before it stops.
  return Chunk{layout.size(), 0, Std::kNone};
}

// Writes all nine digits, cuts them to the number asked for without rounding, and for the 9 form
// drops trailing zeros. 120000000 gives ".120" for ".000" and ".12" for ".999".
void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  bool trim = c.std == Std::kFrac9;
  if (trim && (c.digits == 0 || nanosec == 0)) return;
  size_t dot_at = b.size();
  b += c.sep;
  AppendInt(b, nanosec, 9);
  if (c.digits < 9) b.resize(b.size() - 9 + static_cast<size_t>(c.digits));
  if (trim) {
    while (b.size() > dot_at + 1 && b.back() == '0') b.pop_back();
    // All the kept digits were zero, so the separator goes as well: 400 ns under ".999" writes
    // nothing.
    if (b.size() == dot_at + 1) b.pop_back();
  }
}

// Zone names are used only for "MST", falling back to digits when there is none. The Z forms write
// "Z" at offset zero, while the others write a signed offset even then. Offsets are cut to whole
// minutes: -12600 is -210 minutes, so "-0700" prints "-0330".
void AppendZone(std::string& b, Std std, int offset, const std::string& name) {
  const bool iso = std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ || std == Std::kISO8601SecondsTZ ||
                   std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonSecondsTZ;
  if (std == Std::kTZ) {
    if (!name.empty()) {
      b += name;
      return;
    }
    // No name known: write the offset as -0700.
    int zone = offset / 60;
    if (zone < 0) {
      b += '-';
      zone = -zone;
    } else {
      b += '+';
    }
    AppendInt(b, zone / 60, 2);
    AppendInt(b, zone % 60, 2);
    return;
  }
  if (offset == 0 && iso) {
    b += 'Z';
    return;
  }
  int zone = offset / 60;
  int absoffset = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    absoffset = -absoffset;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b += ':';
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ || std == Std::kNumColonSecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) b += ':';
    AppendInt(b, absoffset % 60, 2);
  }
}

}  // namespace

// Alternates between copying literal text up to the next element and writing that element from the
// fields. Split runs once before the loop, so all parts of the text describe one and the same
// reading of the zone.
std::string Time::Format(std::string_view layout) const {
  const Fields f = Split();
  std::string b;
  size_t pos = 0;
  while (pos < layout.size()) {
    Chunk c = NextStdChunk(layout, pos);
    b.append(layout.substr(pos, c.start - pos));
    if (c.std == Std::kNone) break;
    pos = c.start + c.len;
    switch (c.std) {
      case Std::kYear: {
        // The remainder of a negative year would be negative and bring a sign into the two digits,
        // so the sign is dropped first.
        int64_t y = f.year < 0 ? -f.year : f.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case Std::kLongYear: AppendInt(b, f.year, 4); break;
      case Std::kMonth: b.append(kLongMonths[f.month - 1], 3); break;
      case Std::kLongMonth: b += kLongMonths[f.month - 1]; break;
      case Std::kNumMonth: AppendInt(b, f.month, 0); break;
      case Std::kZeroMonth: AppendInt(b, f.month, 2); break;
      case Std::kWeekDay: b.append(kLongDays[f.weekday], 3); break;
      case Std::kLongWeekDay: b += kLongDays[f.weekday]; break;
      case Std::kDay: AppendInt(b, f.day, 0); break;
      case Std::kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case Std::kZeroDay: AppendInt(b, f.day, 2); break;
      case Std::kUnderYearDay:
        if (f.yday < 100) b += ' ';
        if (f.yday < 10) b += ' ';
        AppendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay: AppendInt(b, f.yday, 3); break;
      case Std::kHour: AppendInt(b, f.hour, 2); break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // On the 12-hour clock, 0 and 12 are both shown as 12, and 13 becomes 1.
        int hr = f.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, c.std == Std::kHour12 ? 0 : 2);
        break;
      }
      case Std::kMinute: AppendInt(b, f.minute, 0); break;
      case Std::kZeroMinute: AppendInt(b, f.minute, 2); break;
      case Std::kSecond: AppendInt(b, f.second, 0); break;
      case Std::kZeroSecond: AppendInt(b, f.second, 2); break;
      case Std::kPM: b += f.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: b += f.hour >= 12 ? "pm" : "am"; break;
      case Std::kFrac0:
      case Std::kFrac9: AppendNano(b, nsec_, c); break;
      case Std::kNone: break;
      default: AppendZone(b, c.std, f.offset, f.zone_name); break;
    }
  }
  return b;
}

namespace {

// v must be 0 to 99; a larger value would write a byte that is not a digit.
char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

// Both RFC 3339 texts are on every JSON answer, so they are written straight
// into a buffer rather than by reading a layout; the text is exactly what
// Format gives for "2006-01-02T15:04:05Z07:00" and its ".999999999" form.
// p has room for kRFC3339NanoMaxLen bytes; returns the end of the text.
char* Time::PutRFC3339(char* p, bool nano) const {
  const int offset = ZoneOffset();
  // The date and time of day of the second last written by this thread:
  // times written one after another mostly fall into the same second.
  struct lastSecond {
    int64_t wall = 0;
    bool valid = false;
    char text[19];
  };
  // Per thread, so no lock is needed. The key is the second after the offset is added, and the
  // kept text leaves out the zone, so times in different zones can share it when their clocks read
  // the same.
  thread_local lastSecond last;
  const int64_t wall = sec_ + offset;
  if (last.valid && last.wall == wall) {
    std::memcpy(p, last.text, sizeof last.text);
    p += sizeof last.text;
  } else {
    char* const start = p;
    const WallClock w = WallClockAt(wall);
    const int64_t year = w.date.year;
    const bool four_digits = year >= 0 && year <= 9999;
    if (four_digits) {
      p = Put2(p, static_cast<int>(year / 100));
      p = Put2(p, static_cast<int>(year % 100));
    } else {
      // Years outside 0 to 9999 take a sign or more digits, which Put2 cannot write. Their text is
      // also not kept, since its length is not 19.
      p = PutPadded(p, year, 4);
    }
    *p++ = '-';
    p = Put2(p, w.date.month);
    *p++ = '-';
    p = Put2(p, w.date.day);
    *p++ = 'T';
    p = Put2(p, w.hour);
    *p++ = ':';
    p = Put2(p, w.minute);
    *p++ = ':';
    p = Put2(p, w.second);
    // Only the text of a four-digit year has the one length kept.
    last.valid = four_digits;
    if (four_digits) {
      last.wall = wall;
      std::memcpy(last.text, start, sizeof last.text);
    }
  }
  // Trailing zeros are divided away first, which ends because nsec_ is not zero here. The digits
  // are then filled in from the right so that leading zeros survive: 5000 ns leaves frac 5 and
  // digits 6, giving ".000005".
  if (nano && nsec_ != 0) {
    uint32_t frac = static_cast<uint32_t>(nsec_);
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      digits--;
    }
    *p++ = '.';
    for (int i = digits - 1; i >= 0; i--) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  // What counts is the offset, not the zone mode: a local or fixed zone at offset zero is written
  // with "Z" as well.
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes toward zero, as Format writes them: an offset of less
    // than a minute west is "+00:00".
    int zone = offset / 60;
    if (zone < 0) {
      *p++ = '-';
      zone = -zone;
    } else {
      *p++ = '+';
    }
    // PutPadded rather than Put2, because a fixed offset may be 100 hours or more. The minutes are
    // below 60 and fit Put2.
    p = PutPadded(p, zone / 60, 2);
    *p++ = ':';
    p = Put2(p, zone % 60);
  }
  return p;
}

std::string Time::RFC3339Text(bool nano) const {
  char buf[kRFC3339NanoMaxLen];
  return std::string(buf, static_cast<size_t>(PutRFC3339(buf, nano) - buf));
}

// Writes no terminating zero, so the caller has to use the returned length. out needs room for
// kRFC3339NanoMaxLen bytes.
size_t Time::PutRFC3339Nano(char* out) const { return static_cast<size_t>(PutRFC3339(out, true) - out); }

std::string Time::FormatRFC3339() const { return RFC3339Text(false); }
std::string Time::FormatRFC3339Nano() const { return RFC3339Text(true); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("parsing time " + QuoteForMessage(s) +
                      " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 date and time");
  };
  bool ok = true;
  // A failure clears ok and returns min instead of stopping, so the values stay in range until ok
  // is tested. This matters for month, which DaysIn uses as an index while the checks are still
  // open.
  auto num = [&](std::string_view part, int min, int max) {
    int x = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  // The fixed part takes 19 bytes. Checking that first keeps every substr and index up to s[18]
  // within the text.
  if (s.size() < 19) return bad();
  const int year = num(s.substr(0, 4), 0, 9999);
  const int month = num(s.substr(5, 2), 1, 12);
  const int day = num(s.substr(8, 2), 1, DaysIn(month, year));
  const int hour = num(s.substr(11, 2), 0, 23);
  const int min = num(s.substr(14, 2), 0, 59);
  // Seconds stop at 59, so a leap second written as 60 is refused instead of carried.
  const int sec = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  std::string_view rest = s.substr(19);
  int nsec = 0;
  // The separator counts only if a digit follows. Otherwise it stays in rest and fails the zone
  // check below.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    // The worth of the first fraction digit in nanoseconds, a tenth of it for each next one: ".25"
    // adds 200000000 and 50000000. It reaches 0 after nine digits.
    int scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // Digits past the ninth are dropped, not rounded.
      if (scale > 0) {
        nsec += (rest[n] - '0') * scale;
        scale /= 10;
      }
      n++;
    }
    rest.remove_prefix(n);
  }
  // The fields are read as UTC for now. That is already the answer for "Z"; otherwise the offset
  // is taken off below.
  Time t = DateUTC(year, month, day, hour, min, sec, nsec);
  if (rest == "Z") return t;
  // A numeric offset is exactly six bytes, such as "+07:00", so anything left over after it is
  // refused.
  if (rest.size() != 6) return bad();
  const int hr = num(rest.substr(1, 2), 0, 23);
  const int mm = num(rest.substr(4, 2), 0, 59);
  if (!ok || (rest[0] != '-' && rest[0] != '+') || rest[3] != ':') return bad();
  int offset = (hr * 60 + mm) * 60;
  if (rest[0] == '-') offset = -offset;
  // A clock ahead of UTC shows a later hour for the same instant, so the offset is subtracted:
  // 12:00 at +02:00 is 10:00 UTC.
  t.sec_ -= offset;
  // When the local zone has this very offset at that instant, the result is made local, so it
  // follows the local zone's rules and shows its name. Otherwise the offset in the text is kept as
  // a fixed one.
  if (LocalOffset(t.sec_) == offset) return t.Local();
  return t.In(offset);
}

}  // namespace zevra::base::time
