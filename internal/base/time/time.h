// Durations and wall-clock times with Go's texts.
//
// Duration is a signed count of nanoseconds that prints and parses as Go's
// time.Duration does ("1m5s", "1.5ms", "0s"). Time is an instant (seconds and
// nanoseconds since 1970) plus the zone it is shown in: UTC, the machine's
// local zone, or a fixed offset read from a text. Its default value is Go's
// zero time, "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::time {

using errors::Error;
using errors::Result;

class Duration {
 public:
  constexpr Duration() = default;
  // Any std::chrono duration converts, truncated to nanoseconds.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration FromNanoseconds(int64_t ns) {
    Duration d;
    d.ns_ = ns;
    return d;
  }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Whole and fractional counts, like Go's Seconds(), Minutes(), Hours().
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Rounds toward zero to a multiple of m (m <= 0 leaves d as it is).
  Duration Truncate(Duration m) const;
  // Rounds halfway values away from zero; saturates instead of overflowing.
  Duration Round(Duration m) const;
  // The absolute value; the most negative duration becomes the largest.
  Duration Abs() const;

  // Go's text: "0s", "500ns", "1.5µs", "1.5ms", "1.5s", "1m5s", "2h0m0s", "-3s".
  std::string String() const;

  constexpr Duration operator-() const { return FromNanoseconds(-ns_); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }
  constexpr Duration& operator*=(int64_t n) { ns_ *= n; return *this; }
  constexpr Duration& operator/=(int64_t n) { ns_ /= n; return *this; }
  friend constexpr Duration operator+(Duration a, Duration b) { return FromNanoseconds(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return FromNanoseconds(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t n) { return FromNanoseconds(a.ns_ * n); }
  friend constexpr Duration operator*(int64_t n, Duration a) { return FromNanoseconds(a.ns_ * n); }
  friend constexpr Duration operator/(Duration a, int64_t n) { return FromNanoseconds(a.ns_ / n); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return a.ns_ / b.ns_; }
  friend constexpr Duration operator%(Duration a, Duration b) { return FromNanoseconds(a.ns_ % b.ns_); }
  friend constexpr bool operator==(Duration a, Duration b) = default;
  friend constexpr auto operator<=>(Duration a, Duration b) = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond = Duration::FromNanoseconds(1);
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kMaxDuration = Duration::FromNanoseconds(INT64_MAX);
inline constexpr Duration kMinDuration = Duration::FromNanoseconds(INT64_MIN);

// Go's time.ParseDuration: a sign, then one or more decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in
// "300ms", "-1.5h", "2h45m". "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// The longest RFC 3339 text of a Time: a year of a sign and 19 digits, the
// rest of the date and time, nine digits of fraction and an offset of up to
// six hour digits.
inline constexpr size_t kRFC3339NanoMaxLen = 64;

// Go's time.Time, to the nanosecond, with the zone it is shown in.
class Time {
 public:
  // Go's zero time, January 1 of year 1, 00:00:00 UTC.
  Time() = default;

  bool IsZero() const;

  // Seconds, milliseconds, nanoseconds since 1970-01-01 UTC. UnixNano of a
  // time outside 1678..2262 does not fit and wraps as Go's does.
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;

  Time Add(Duration d) const;
  // t - u, saturated to the largest or smallest Duration like Go's Sub.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  // The same instant, whatever zones the two are shown in.
  bool Equal(const Time& u) const { return *this == u; }

  // The same instant shown in UTC, in the machine's local zone (through
  // localtime_r), or at a fixed offset east of UTC.
  Time UTC() const;
  Time Local() const;
  Time In(int offset_seconds) const;
  // The same instant shown in the zone that u is shown in.
  Time InZoneOf(const Time& u) const;

  // The instant of these wall-clock fields in this time's zone, like Go's
  // time.Date(..., t.Location()): months, days, hours, minutes and seconds
  // may overflow and carry. In the local zone a wall-clock time the zone
  // skips (the spring gap) moves forward by the gap, and one it passes twice
  // (the autumn overlap) is the first of its two instants.
  Time Date(int year, int month, int day, int hour, int min, int sec = 0, int nsec = 0) const;

  // The fields of the time in its zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366
  // The zone's abbreviation ("UTC", "CET"; empty for a fixed offset read
  // from a text) and its offset east of UTC in seconds.
  std::string ZoneName() const;
  int ZoneOffset() const;

  // Go's Time.Format with a reference layout ("2006-01-02T15:04:05Z07:00",
  // "2006/01/02 15:04:05", "Mon Jan _2 15:04:05 MST 2006", ".000", ...).
  std::string Format(std::string_view layout) const;
  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for UTC.
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction
  // dropped, no fraction at all for a whole second.
  std::string FormatRFC3339Nano() const;
  // The text of FormatRFC3339Nano written at out, which has room for
  // kRFC3339NanoMaxLen bytes; returns its length. Nothing is written past it.
  size_t PutRFC3339Nano(char* out) const;
  // Go's default text, "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // Instants compare regardless of the zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Makes a time from its parts; nsec may be outside [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec);

 private:
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };
  struct Fields;
  Fields Split() const;
  std::string RFC3339Text(bool nano) const;
  char* PutRFC3339(char* p, bool nano) const;

  // The zero time's seconds since 1970.
  static constexpr int64_t kZeroSec = -62135596800;
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
  int32_t offset_ = 0;  // kFixed only

  friend Result<Time> ParseRFC3339(std::string_view s);
};

// Times from counts since 1970-01-01 UTC, shown in the local zone like Go's
// time.Unix and friends.
Time Unix(int64_t sec, int64_t nsec = 0);
Time UnixMilli(int64_t msec);
Time UnixMicro(int64_t usec);
Time UnixNano(int64_t nsec);
// A time from its calendar fields in UTC (months and days may overflow,
// as in Go's time.Date).
Time DateUTC(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0);

// Reads the machine's local zone again (TZ, else the zone file), as tzset
// does; local times shown afterwards are in the zone read. Called instead
// of tzset, so that the offsets kept for speed are dropped as well.
void ReloadLocalZone();
// How many times the local zone was read again: a text of local times kept
// is written afresh once this moves on, as the same instants may then show
// another offset.
uint64_t LocalZoneGeneration();

// Reads "2006-01-02T15:04:05Z07:00" with or without a fraction of a second.
// "Z" gives a UTC time; an offset gives the local zone when it is the one in
// force at that instant, else that fixed offset, so formatting the result
// writes the same offset back.
Result<Time> ParseRFC3339(std::string_view s);

// Go's time.quote for messages: the text in double quotes, bytes outside
// printable ASCII as \xNN.
std::string QuoteForMessage(std::string_view s);

}  // namespace zevra::base::time
