/*
 * Checks the durations and wall-clock times of time.h against fixed tables of Go's texts and
 * against each other. Most tables pair an input with the wanted text or value and a loop prints
 * the input on failure. The RFC 3339 writers are also compared with the layout formatter over many
 * instants and zones. Tests that depend on the local zone use the LocalZone fixture, which sets
 * TZ, has the library read the zone again and puts both back afterwards. Since TZ belongs to the
 * whole process, such tests must select their zone before they show a time as local.
 */
#include "internal/base/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format/format.h"

namespace zevra::base::time {
namespace {

// Texts are what Go's Duration.String prints.
TEST(Duration, StringLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Rows cover each unit and the carry between units: 4 minutes plus 5001 ms is 245001 ms, which
  // reads 4m5.001s. The last two are the ends of int64_t; the magnitude of kMinDuration is one
  // more than INT64_MAX, so a plain negation before printing would overflow.
  const Case cases[] = {
      {Duration(), "0s"},
      {kNanosecond, "1ns"},
      {500 * kNanosecond, "500ns"},
      {1100 * kNanosecond, "1.1\xc2\xb5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {2200 * kMicrosecond, "2.2ms"},
      {1500 * kMillisecond, "1.5s"},
      {30 * kSecond, "30s"},
      {kMinute + 5 * kSecond, "1m5s"},
      {10 * kMinute, "10m0s"},
      {2 * kHour, "2h0m0s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {8 * kMinute + kNanosecond, "8m0.000000001s"},
      {-3 * kSecond, "-3s"},
      {-kNanosecond, "-1ns"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count goes with a failure, because String itself is what is being tested
  // here.
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
  // Formatting goes through String.
  EXPECT_EQ(format::Format("after %v", 90 * kSecond), "after 1m30s");
}

TEST(Duration, ArithmeticAndChrono) {
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)), 1500 * kMillisecond);
  EXPECT_EQ(Duration(std::chrono::hours(2)).Chrono(), std::chrono::hours(2));
  // Dividing one Duration by another gives a plain int64_t count, not a Duration.
  EXPECT_EQ(kHour / kMinute, 60);
  // Comparing doubles for equality works here because 1.5 has an exact binary form.
  EXPECT_EQ((kHour + 30 * kMinute).Hours(), 1.5);
  EXPECT_EQ((90 * kSecond).Minutes(), 1.5);
  EXPECT_EQ((1500 * kMillisecond).Seconds(), 1.5);
  // Integer division drops the rest: 1999000 ns / 1000000 is 1, not 2.
  EXPECT_EQ((1999 * kMicrosecond).Milliseconds(), 1);
  EXPECT_LT(-kSecond, kNanosecond);
  EXPECT_EQ((1999 * kMillisecond).Truncate(kSecond), kSecond);
  // 1500 ms lies exactly halfway between one and two seconds, and so does its negative below; both
  // must move away from zero. 1499 ms falls short of halfway and goes down.
  EXPECT_EQ((1500 * kMillisecond).Round(kSecond), 2 * kSecond);
  EXPECT_EQ((-1500 * kMillisecond).Round(kSecond), -2 * kSecond);
  EXPECT_EQ((1499 * kMillisecond).Round(kSecond), kSecond);
  // The largest duration is 2562047h47m16.85s, so the nearest hour is 2562048h, which no longer
  // fits in int64_t. The result must stay at the maximum rather than wrap to a negative value.
  EXPECT_EQ(kMaxDuration.Round(kHour), kMaxDuration);
  // Negating INT64_MIN does not fit in int64_t, hence the largest duration instead, one nanosecond
  // short of the true magnitude.
  EXPECT_EQ(kMinDuration.Abs(), kMaxDuration);
  EXPECT_EQ((-kSecond).Abs(), kSecond);
}

TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string in;
    Duration want;
  };
  // The long numbers guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole numbers must stay integers. One third of an hour written with 19 digits is a hair under
  // 1200000000000 ns, yet must give exactly 20 minutes. A fraction of 21 digits overflows int64_t
  // if gathered as one integer. The magnitude 2^63 is accepted only behind a minus sign, and units
  // may come in any order, as in 10.5s4m.
  const Case cases[] = {
      {"0", Duration()},
      {"-0", Duration()},
      {"+0", Duration()},
      {"5s", 5 * kSecond},
      {"30s", 30 * kSecond},
      {"1478s", 1478 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100001 * kMillisecond},
      {"10ns", 10 * kNanosecond},
      {"11us", 11 * kMicrosecond},
      {"12\xc2\xb5s", 12 * kMicrosecond},  // micro sign
      {"12\xce\xbcs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"1h30m", 90 * kMinute},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6 * kNanosecond},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14425 * kMillisecond},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", Duration::FromNanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827 * kNanosecond},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test on a failed parse, so the value below is not read from an error
    // result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Duration, ParseErrorsLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The unit runs up to the next digit or point, which is why the blank in "1h 30m" ends up inside
  // the reported unit. The long numbers lie one nanosecond outside the range:
  // 9223372036854ms775us808ns adds up to INT64_MAX + 1. 3000000h is about 1.08e19 ns against a
  // limit of about 9.22e18. Wanted texts are raw strings, so \x85 there is four characters, the
  // escaped form of a single input byte.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"x", R"(time: invalid duration "x")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"say \"5\"s", R"(time: invalid duration "say \"5\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Duration, StringParsesBack) {
  // Both ends of the range are included, so that what String prints for them is also within what
  // ParseDuration accepts. 61 minutes and 1 ns prints with a zero second and nine digits of
  // fraction, 1h1m0.000000001s.
  for (Duration d : {kNanosecond, 1100 * kNanosecond, 1500 * kMicrosecond, 61 * kMinute + 1 * kNanosecond,
                     -90 * kSecond, kMaxDuration, kMinDuration}) {
    auto got = ParseDuration(d.String());
    ASSERT_TRUE(got.ok()) << d.String();
    EXPECT_EQ(*got, d) << d.String();
  }
}

// Runs a test body with TZ set to a POSIX rule (no zone files needed) and
// puts the previous setting back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // May be called several times in one test: only the first call saves TZ, so what is restored is
  // the setting from before the test and not an earlier zone of the same test.
  void UseZone(const char* tz) {
    if (!saved_) {
      const char* old = std::getenv("TZ");
      // The text is copied, as the pointer from getenv may go stale once setenv runs. An unset TZ
      // is saved as an empty text, with had_ telling it apart from a TZ that was set but empty.
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>("");
      had_ = old != nullptr;
    }
    setenv("TZ", tz, 1);
    // Changing the variable alone is not enough: offsets already kept for the old zone would still
    // be used until the zone is read again.
    zevra::base::time::ReloadLocalZone();
  }
  // GoogleTest runs this even after a failed ASSERT, so a zone does not leak into later tests. A
  // test that never called UseZone leaves TZ untouched.
  void TearDown() override {
    if (!saved_) return;
    if (had_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // Unset and empty differ: without TZ the system's own zone applies, while an empty value
      // commonly means UTC.
      unsetenv("TZ");
    }
    zevra::base::time::ReloadLocalZone();
  }

 private:
  // Holds no value until the first UseZone, which makes it the mark that there is something to
  // restore.
  std::optional<std::string> saved_;
  bool had_ = false;
};

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // From January 1 of year 1 to 1970 there are 719162 days; times 86400 seconds that is
  // 62135596800.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_FALSE(Unix(0).IsZero());
  // A single nanosecond is enough to stop being the zero time, so IsZero has to look at the
  // fraction as well as the seconds.
  EXPECT_FALSE(zero.Add(kNanosecond).IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(Time, UnixCountsAndArithmetic) {
  Time t = UnixNano(1700000000123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.UnixMicro(), 1700000000123456);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(UnixMilli(-1).UnixNano(), -1000000);
  // The fraction counts forward from the second below, also before 1970: -1 ms is second -1 plus
  // 999000000 ns.
  EXPECT_EQ(UnixMilli(-1).Nanosecond(), 999000000);

  Time u = t.Add(-200 * kMillisecond);
  // Taking 200 ms from a fraction of 123456789 ns borrows a second: the seconds drop to 1699999999
  // and the fraction becomes 923456789.
  EXPECT_EQ(u.UnixNano(), 1699999999923456789);
  EXPECT_EQ(t.Sub(u), 200 * kMillisecond);
  EXPECT_EQ(u.Sub(t), -200 * kMillisecond);
  EXPECT_TRUE(u.Before(t));
  EXPECT_TRUE(t.After(u));
  EXPECT_TRUE(t.UTC().Equal(t.In(3600)));
  // Far apart, the difference saturates instead of wrapping.
  EXPECT_EQ(Time().Sub(Unix(0)), kMinDuration);
  // The two are 62135596800 seconds apart, about 6.2e19 ns, while a Duration ends near 9.2e18 ns
  // in either direction.
  EXPECT_EQ(Unix(0).Sub(Time()), kMaxDuration);
  // Calendar dates carry like Go's time.Date.
  EXPECT_EQ(DateUTC(2024, 13, 1), DateUTC(2025, 1, 1));
  // Day 0 is the day before the first of the month, here the leap day of 2024.
  EXPECT_EQ(DateUTC(2024, 3, 0), DateUTC(2024, 2, 29));
  EXPECT_EQ(DateUTC(1970, 1, 1).Unix(), 0);
}

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    std::string whole, nano;
  };
  const Time base = DateUTC(2009, 11, 10, 23, 4, 5);
  // The offset row carries the date: 23:04:05 plus 5:30 is 04:34:05 on the next day. A fixed
  // offset of zero is written as Z, just like UTC.
  const Case cases[] = {
      {base, "2009-11-10T23:04:05Z", "2009-11-10T23:04:05Z"},
      {base.Add(123456 * kMicrosecond), "2009-11-10T23:04:05Z", "2009-11-10T23:04:05.123456Z"},
      {base.Add(kNanosecond), "2009-11-10T23:04:05Z", "2009-11-10T23:04:05.000000001Z"},
      {base.Add(500 * kMillisecond).In(5 * 3600 + 1800), "2009-11-11T04:34:05+05:30",
       "2009-11-11T04:34:05.5+05:30"},
      {base.In(-8 * 3600), "2009-11-10T15:04:05-08:00", "2009-11-10T15:04:05-08:00"},
      {base.In(0), "2009-11-10T23:04:05Z", "2009-11-10T23:04:05Z"},
      {Unix(0).UTC(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Unix(-1).UTC(), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {DateUTC(2024, 2, 29, 12), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.whole);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
  }
}

// FormatRFC3339 and FormatRFC3339Nano are written without reading a layout;
// the layout formatter is the reference for every instant and zone they meet.
void ExpectRFC3339LikeFormat(const Time& t) {
  EXPECT_EQ(t.FormatRFC3339(), t.Format("2006-01-02T15:04:05Z07:00")) << t.Unix() << " " << t.Nanosecond();
  const std::string nano = t.Format("2006-01-02T15:04:05.999999999Z07:00");
  EXPECT_EQ(t.FormatRFC3339Nano(), nano) << t.Unix() << " " << t.Nanosecond();
  // Into a caller's buffer: the same text, and nothing written past it.
  char buf[kRFC3339NanoMaxLen + 8];
  // The marker byte cannot occur in an RFC 3339 text, so a byte written past the returned length
  // shows up. The eight bytes beyond the promised maximum catch an overrun without leaving the
  // array.
  std::memset(buf, '#', sizeof buf);
  const size_t n = t.PutRFC3339Nano(buf);
  // Must come before the views below: with a length beyond the buffer, sizeof buf - n would wrap
  // to a huge size. A failed ASSERT returns from this helper only, and the caller's loop goes on.
  ASSERT_LE(n, kRFC3339NanoMaxLen);
  EXPECT_EQ(std::string_view(buf, n), nano) << t.Unix() << " " << t.Nanosecond();
  EXPECT_EQ(std::string_view(buf + n, sizeof buf - n), std::string(sizeof buf - n, '#'));
}

// The shows of an instant the RFC 3339 texts must agree on: UTC, fixed
// offsets (zero, with minutes, under a minute either way, with seconds, more
// than 99 hours) and the local zone.
std::vector<Time> Shows(const Time& t) {
  // The last entry depends on the zone in force at the call, so UseZone has to come first.
  return {t.UTC(),
          t.In(0),
          t.In(5 * 3600 + 1800),
          t.In(5 * 3600 + 45 * 60),
          t.In(-8 * 3600),
          t.In(-(3 * 3600 + 1800)),
          t.In(-30),
          t.In(30),
          t.In(3600 + 23),
          t.In(-(3600 + 23)),
          t.In(123 * 3600 + 4 * 60),
          t.In(-(123 * 3600 + 4 * 60)),
          t.Local()};
}

TEST_F(LocalZone, RFC3339TextsAreFormatsText) {
  // The years sit where the width of the text changes: 999 to 1000, 9999 to 10000, and below zero
  // with a sign. The offsets push some of them over the edge, as the last second of 9999 shown
  // east of UTC falls in year 10000 and the zero time shown west of it in year 0.
  const Time instants[] = {
      Time(),
      DateUTC(2009, 11, 10, 23, 4, 5),
      DateUTC(2009, 11, 10, 23, 4, 5, 1),
      DateUTC(2009, 11, 10, 23, 4, 5, 100000000),
      DateUTC(2009, 11, 10, 23, 4, 5, 120000000),
      DateUTC(2009, 11, 10, 23, 4, 5, 123456789),
      DateUTC(2009, 11, 10, 23, 4, 5, 999999999),
      DateUTC(2024, 2, 29, 23, 59, 59, 500),
      Unix(0),
      Unix(-1, 999999999),
      DateUTC(999, 12, 31, 23, 59, 59),
      DateUTC(1000, 1, 1),
      DateUTC(9999, 12, 31, 23, 59, 59, 999999999),
      DateUTC(10000, 1, 1),
      DateUTC(123456, 7, 8, 9, 10, 11, 12),
      DateUTC(12, 3, 4),
      DateUTC(0, 1, 1),
      DateUTC(-1, 12, 31, 23, 59, 59),
      DateUTC(-5, 6, 7, 8, 9, 10, 11),
      DateUTC(-999, 1, 1),
      DateUTC(-1000, 1, 1),
      DateUTC(-12345, 1, 1, 0, 0, 0, 400),
  };
  // The local zone both as an offset with minutes and with a change of
  // the clock, and as a zone named "UTC" with offset 0.
  for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+0545>-5:45", "<-0330>3:30", "UTC0"}) {
    // POSIX rules count offsets west of UTC as positive, so "-5:45" is 5:45 east and "3:30" is
    // west. M3.5.0 means the last Sunday of March, at 02:00 unless a time follows the slash.
    UseZone(tz);
    for (const Time& instant : instants) {
      for (const Time& t : Shows(instant)) ExpectRFC3339LikeFormat(t);
    }
  }
  EXPECT_EQ(DateUTC(2009, 11, 10, 23, 4, 5).In(0).FormatRFC3339(), "2009-11-10T23:04:05Z");
  // Relies on "UTC0" being the last zone of the loop above, as it is still in force here; another
  // order of that list would change this text.
  EXPECT_EQ(DateUTC(2009, 11, 10, 23, 4, 5).Local().FormatRFC3339(), "2009-11-10T23:04:05Z");
  // Thirty seconds west moves the clock back to 23:03:35, but the offset has no whole minute to
  // show. It is written +00:00 and not Z, since the offset is not zero.
  EXPECT_EQ(DateUTC(2009, 11, 10, 23, 4, 5).In(-30).FormatRFC3339(), "2009-11-10T23:03:35+00:00");
  EXPECT_EQ(DateUTC(-5, 6, 7, 8, 9, 10, 11).FormatRFC3339Nano(), "-0005-06-07T08:09:10.000000011Z");
  // 123 hours and 4 minutes are 5 days, 3 hours and 4 minutes, so July 8 becomes July 13 at 03:04.
  // The hours of the offset take as many digits as they need.
  EXPECT_EQ(DateUTC(123456, 7, 8).In(123 * 3600 + 4 * 60).FormatRFC3339(), "123456-07-13T03:04:00+123:04");
}

TEST_F(LocalZone, RFC3339TextsAreFormatsTextAcrossASweep) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // A fixed sequence of instants from before year 1 to past 9999, with
  // fractions of every length.
  uint64_t x = 88172645463325252u;
  // A xorshift generator: the same start gives the same sequence on each run, so a failure can be
  // repeated. The start must not be zero, as shifts and xors of zero stay zero for good.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const int64_t span = DateUTC(12000, 1, 1).Unix() - DateUTC(-2000, 1, 1).Unix();
  for (int i = 0; i < 2000; i++) {
    // The remainder is taken unsigned because next() uses all 64 bits; cast to int64_t first, half
    // the values would be negative and land before year -2000.
    const int64_t sec = DateUTC(-2000, 1, 1).Unix() + static_cast<int64_t>(next() % static_cast<uint64_t>(span));
    // The last i % 10 digits zeroed: fractions of 9 digits down to none.
    int64_t unit = 1;
    for (int k = i % 10; k > 0; k--) unit *= 10;
    // Dividing and multiplying back clears the low digits: with i % 10 at 3 the unit is 1000 and
    // 123456789 becomes 123456000. At 9 the unit is 1000000000 and the result is 0, a whole
    // second.
    const int64_t nsec = static_cast<int64_t>(next() % 1000000000) / unit * unit;
    for (const Time& t : Shows(Unix(sec, nsec))) ExpectRFC3339LikeFormat(t);
  }
}

TEST(Time, FormatLayouts) {
  const Time t = DateUTC(2009, 11, 10, 23, 4, 5, 123456789);
  struct Case {
    Time t;
    std::string layout, want;
  };
  // Nines drop trailing zeros and zeros keep them: a fraction of 120000000 ns under .999 gives
  // .12, and a whole second gives nothing, while .000 stays. Digits are cut, not rounded. November
  // 10 is day 314 of 2009. "Janet" is no month since a lower-case letter follows "Jan", and
  // "_2006" is an underscore and a year, not a padded day. A fixed offset has no name, so MST
  // falls back to -0530.
  const Case cases[] = {
      {t, "2006/01/02 15:04:05 ", "2009/11/10 23:04:05 "},
      {t, "Mon Jan _2 15:04:05 MST 2006", "Tue Nov 10 23:04:05 UTC 2009"},
      {t, "Monday, January 2, 2006", "Tuesday, November 10, 2009"},
      {t, "3:04PM 03 pm", "11:04PM 11 pm"},
      {t, "15:04:05.000", "23:04:05.123"},
      {t, "05,999999", "05,123456"},
      {t.Add(-3456789 * kNanosecond), "05.999", "05.12"},
      {t.Add(-123456789 * kNanosecond), "05.999|05.000", "05|05.000"},
      {t, "002 __2 _2 2", "314 314 10 10"},
      {DateUTC(2009, 1, 5), "__2|_2|06", "  5| 5|09"},
      {t, "Janet _2006", "Janet _2009"},
      {t.In(-(5 * 3600 + 1800)), "-0700 -07:00 -07 Z0700 MST", "-0530 -05:30 -05 -0530 -0530"},
      {t, "-0700 Z07:00 Z07", "+0000 Z Z"},
      {t.In(3600 + 23), "-07:00:00 Z070000", "+01:00:23 +010023"},
      {t, "2006-01-02 15:04:05.999999999 -0700 MST", "2009-11-10 23:04:05.123456789 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(c.layout), c.want) << c.layout;
}

TEST(Time, ParseRFC3339RoundTrips) {
  const std::string texts[] = {
      "0001-01-01T00:00:00Z",
      "2009-11-10T23:00:00Z",
      "2009-11-10T23:00:00.5Z",
      "2009-11-10T23:00:00.123456789Z",
      "2009-11-10T23:00:00+05:30",
      "2009-11-10T23:00:00.25-08:00",
      "1969-12-31T23:59:59.999999999Z",
      "2024-02-29T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const auto& text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    // Holds whatever zone the machine is in: an offset that happens to be the local one is written
    // back the same as a fixed one.
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
  // Both forms name the same instant; an offset is honoured.
  auto a = ParseRFC3339("2009-11-10T23:00:00+01:00");
  auto b = ParseRFC3339("2009-11-10T22:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  // The first text is one hour east at 23:00, which is 22:00 UTC, so both are equal although they
  // are shown differently.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->ZoneOffset(), 3600);
  EXPECT_EQ(a->UTC().FormatRFC3339(), "2009-11-10T22:00:00Z");
  // A comma may stand for the point; digits past nanoseconds are dropped.
  auto c = ParseRFC3339("2009-11-10T23:00:00,1234567899Z");
  ASSERT_TRUE(c.ok());
  // The tenth digit is a 9, so rounding would have given 123456790.
  EXPECT_EQ(c->Nanosecond(), 123456789);
  // "+00:00" is UTC and writes back as "Z", as in Go.
  auto d = ParseRFC3339("2009-11-10T23:00:00+00:00");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->FormatRFC3339(), "2009-11-10T23:00:00Z");
}

TEST(Time, ParseRFC3339Refuses) {
  // Most entries are one step from a valid text: a lower-case t or z, hour 24, a day the month
  // lacks, an offset without its colon or a trailing blank.
  const std::string bad[] = {
      "",
      "2009-11-10",
      "2009-11-10T23:00:00",
      "2009-11-10 23:00:00Z",
      "2009-11-10t23:00:00Z",
      "2009-11-10T23:00:00z",
      "2009-11-10T24:00:00Z",
      "2009-11-10T23:60:00Z",
      "2009-13-10T23:00:00Z",
      "2023-02-29T00:00:00Z",
      "2009-11-31T00:00:00Z",
      "2009-11-10T23:00:00+0530",
      "2009-11-10T23:00:00+24:00",
      "2009-11-10T23:00:00.Z",
      "2009-11-10T23:00:00Z ",
      "20x9-11-10T23:00:00Z",
  };
  for (const auto& text : bad) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t.ok()) << text;
    // An error is read only when there is one; if a text is wrongly accepted, the line above has
    // already reported it and the loop goes on.
    if (!t.ok()) {
      EXPECT_NE(t.error().message().find(QuoteForMessage(text)), std::string::npos) << t.error().message();
    }
  }
}

TEST_F(LocalZone, LocalTimesCarryTheOffsetInForce) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  Time winter = DateUTC(2024, 1, 15, 12).Local();
  Time summer = DateUTC(2024, 7, 15, 12).Local();
  // The offset belongs to the instant and not to the zone as a whole: noon UTC is 13:00 in January
  // and 14:00 in July.
  EXPECT_EQ(winter.FormatRFC3339(), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(summer.FormatRFC3339(), "2024-07-15T14:00:00+02:00");
  EXPECT_EQ(winter.ZoneName(), "CET");
  EXPECT_EQ(summer.Format("2006/01/02 15:04:05 MST"), "2024/07/15 14:00:00 CEST");
  // Unix() times are local, as in Go.
  EXPECT_EQ(Unix(0).Format("15:04 -0700"), "01:00 +0100");
  // An offset that is the local one in force parses back into the local
  // zone, so a local time survives the round trip with its name.
  auto back = ParseRFC3339(summer.FormatRFC3339Nano());
  ASSERT_TRUE(back.ok());
  // The name can only come from the local zone, as a fixed offset has none; this shows that +02:00
  // was recognised as the offset in force that July.
  EXPECT_EQ(back->ZoneName(), "CEST");
  auto foreign = ParseRFC3339("2024-07-15T14:00:00+05:00");
  ASSERT_TRUE(foreign.ok());
  // In July the local offset is +02:00, so +05:00 stays a fixed offset without a name.
  EXPECT_EQ(foreign->ZoneName(), "");
  EXPECT_EQ(foreign->FormatRFC3339(), "2024-07-15T14:00:00+05:00");
}

// Each second on either side of a change of the clock has its own offset,
// also once the offsets near it were asked for: the change here falls at
// 01:07 UTC, inside a quarter of an hour, and at 01:00 UTC, on its edge.
// A zone read again is used at once, for the very second last asked.
TEST_F(LocalZone, OffsetsFollowTheChangesOfTheClockAndAZoneReadAgain) {
  // A null zone keeps the one chosen by an earlier row, so the order of the rows matters.
  struct Case {
    const char* zone;
    Time at;
    int want;
  };
  // 02:07 standard time, one hour east, is 01:07 UTC. The quarter of an hour around it runs from
  // 01:00:00 to 01:14:59, and the rows ask for both of its ends.
  const Time odd = DateUTC(2026, 3, 29, 1, 7, 0);
  const Time even = DateUTC(2026, 3, 29, 1, 0, 0);
  // The second before a change is asked again right after the change itself, so an offset
  // remembered from one side must not answer for the other. The last rows ask for that same second
  // under new zones: a remembered +3600 would be wrong for both 10800 and 0.
  const Case cases[] = {
      {"XST-1XDT,M3.5.0/2:07,M10.5.0/3", odd.Add(-6 * kMinute), 3600},
      {nullptr, odd.Add(-kSecond), 3600},
      {nullptr, odd, 7200},
      {nullptr, odd.Add(-kSecond), 3600},
      {nullptr, odd.Add(7 * kMinute + 59 * kSecond), 7200},
      {nullptr, odd.Add(-7 * kMinute), 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", even.Add(-10 * kMinute), 3600},
      {nullptr, even.Add(-kSecond), 3600},
      {nullptr, even, 7200},
      {nullptr, even.Add(-kSecond), 3600},
      {"XST-3", even.Add(-kSecond), 10800},
      {"UTC0", even.Add(-kSecond), 0},
  };
  for (const Case& c : cases) {
    if (c.zone) UseZone(c.zone);
    const time_t sec = static_cast<time_t>(c.at.Unix());
    struct tm tm {};
    ASSERT_NE(localtime_r(&sec, &tm), nullptr);
    // The C library is asked first as an independent check of the wanted offset, so a mistaken
    // rule or table row fails here and not only in the comparison below.
    EXPECT_EQ(tm.tm_gmtoff, c.want) << c.at.UnixNano();
    EXPECT_EQ(c.at.Local().ZoneOffset(), c.want) << c.at.UnixNano();
  }
}

TEST_F(LocalZone, DateNormalisesAcrossTheChangesOfTheClock) {
  // A named zone, which needs the machine's zone database, unlike the POSIX rules used elsewhere
  // in these tests.
  UseZone("Europe/Amsterdam");
  struct Case {
    int month, day, hour, min;
    const char* want;
  };
  // In the gap, 02:30 taken at +01:00 is 01:30 UTC, which the clock shows as 03:30+02:00. In the
  // overlap, 02:30+02:00 is 00:30 UTC, an hour before 02:30+01:00. Carrying comes before the gap
  // is looked at: hour 26 of March 28 is 02:30 on the 29th and moves on as well.
  const Case cases[] = {
      {3, 29, 1, 30, "2026-03-29T01:30:00+01:00"},
      {3, 29, 2, 30, "2026-03-29T03:30:00+02:00"},  // the gap: on by an hour
      {3, 29, 3, 30, "2026-03-29T03:30:00+02:00"},
      {10, 25, 1, 30, "2026-10-25T01:30:00+02:00"},
      {10, 25, 2, 30, "2026-10-25T02:30:00+02:00"},  // twice: the first
      {10, 25, 3, 30, "2026-10-25T03:30:00+01:00"},
      {12, 31, 24, 0, "2027-01-01T00:00:00+01:00"},  // fields carry
      {3, 28, 26, 30, "2026-03-29T03:30:00+02:00"},
  };
  // Only the zone of this time counts for Date, not its own January offset of +01:00; the summer
  // rows would come out an hour off if that were reused.
  const Time local = DateUTC(2026, 1, 1).Local();
  for (const Case& c : cases) {
    EXPECT_EQ(local.Date(2026, c.month, c.day, c.hour, c.min).FormatRFC3339(), c.want)
        << c.month << "-" << c.day << " " << c.hour << ":" << c.min;
  }
  // UTC and a fixed offset have no changes of the clock, so 02:30 on that day exists and stays as
  // given.
  EXPECT_EQ(DateUTC(2026, 1, 1).Date(2026, 3, 29, 2, 30).FormatRFC3339(), "2026-03-29T02:30:00Z");
  EXPECT_EQ(DateUTC(2026, 1, 1).In(3600).Date(2026, 3, 29, 2, 30).FormatRFC3339(), "2026-03-29T02:30:00+01:00");
  // What is taken over is the zone, not the offset the other time has: local is at +01:00 in
  // January, yet the July instant is shown at +02:00.
  EXPECT_EQ(DateUTC(2026, 7, 1, 12).InZoneOf(local).FormatRFC3339(), "2026-07-01T14:00:00+02:00");
  EXPECT_EQ(local.InZoneOf(DateUTC(2026, 1, 1).In(-3600)).FormatRFC3339(), "2025-12-31T23:00:00-01:00");
}

}  // namespace
}  // namespace zevra::base::time
