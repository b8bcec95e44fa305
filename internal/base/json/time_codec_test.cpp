/*
 * Pins the JSON text of times and durations and what reading it back gives. One struct, Event,
 * carries both types with and without kOmitEmpty through Marshal, Decode and Unmarshal, while
 * lists of times cover what a struct does not. Text is compared whole on writing, but error
 * messages only by a part. Nothing is shared between the tests, so they can run in any order.
 */
#include "internal/base/json/time_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zevra::base::json {
namespace {

using ::testing::HasSubstr;
using time::Duration;
using time::Time;

struct Event {
  Time at;
  std::optional<Time> until;
  Duration took;
  Duration wait;

  void JsonFields(Fields& f) {
    f("at", at, kOmitEmpty);  // Go never omits a time, flag or not
    f("until", until, kOmitEmpty);
    // Has no kOmitEmpty, so a zero is still written as "took":0, while a zero wait disappears.
    f("took", took);
    f("wait", wait, kOmitEmpty);
  }
};

// Only for texts known to parse, since the result is unwrapped without a check.
Time At(const char* text) { return time::ParseRFC3339(text).value(); }

TEST(TimeCodec, WritesAsGo) {
  struct Case {
    Event in;
    const char* want;
  };
  // Durations come out in nanoseconds: 1500 * kMillisecond is 1500000000, and minus one nanosecond
  // is -1.
  const Case cases[] = {
      {Event{}, R"({"at":"0001-01-01T00:00:00Z","took":0})"},
      {Event{At("2026-05-01T08:00:00Z"), std::nullopt, 1500 * time::kMillisecond, time::kSecond},
       R"({"at":"2026-05-01T08:00:00Z","took":1500000000,"wait":1000000000})"},
      // The fraction only as long as it needs to be; the offset kept.
      {Event{At("2026-05-01T08:00:00.250+02:00"), At("2026-05-01T09:00:00.000000001Z"), -time::kNanosecond, {}},
       R"({"at":"2026-05-01T08:00:00.25+02:00","until":"2026-05-01T09:00:00.000000001Z","took":-1})"},
  };
  for (const Case& c : cases) {
    auto text = Marshal(c.in);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.want);
    auto back = Decode<Event>(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->at, c.in.at);
    // Compared apart from the time itself, so a lost +02:00 shows even if == looks only at the
    // instant.
    EXPECT_EQ(back->at.ZoneOffset(), c.in.at.ZoneOffset());
    EXPECT_EQ(back->until, c.in.until);
    EXPECT_EQ(back->took, c.in.took);
    EXPECT_EQ(back->wait, c.in.wait);
  }
}

// A time is written straight into the output: the text of FormatRFC3339Nano
// in quotes, in every zone a time is shown in and at the longest texts.
TEST(TimeCodec, WritesFormatRFC3339NanoText) {
  // The years -12345 and 123456 need more than four digits, which stretches the text towards the
  // buffer's limit.
  const Time instants[] = {Time(), At("2024-02-29T23:59:59.123456789Z"), At("2026-05-01T08:00:00.5-03:30"),
                           time::DateUTC(-12345, 1, 1, 0, 0, 0, 400), time::DateUTC(123456, 7, 8, 9, 10, 11, 12)};
  for (const Time& at : instants) {
    // Offsets are in seconds: the first is 123 hours and 4 minutes behind UTC, the second less
    // than a whole minute.
    for (const Time& t : {at, at.UTC(), at.Local(), at.In(-(123 * 3600 + 4 * 60)), at.In(-30)}) {
      // Two in a row, so a wrong length from the first would spoil the comma or the second text.
      auto text = Marshal(std::vector<Time>{t, t});
      ASSERT_TRUE(text.ok()) << text.error().message();
      const std::string one = "\"" + t.FormatRFC3339Nano() + "\"";
      EXPECT_EQ(*text, "[" + one + "," + one + "]");
    }
  }
}

TEST(TimeCodec, NullLeavesTheValue) {
  Event e{At("2026-05-01T08:00:00Z"), At("2026-05-02T08:00:00Z"), time::kSecond, time::kMinute};
  // For took, Decode starts ReadInt from the present value, so null stores the same second again.
  ASSERT_TRUE(Unmarshal(R"({"at":null,"until":null,"took":null})", e).ok());
  EXPECT_EQ(e.at, At("2026-05-01T08:00:00Z"));
  EXPECT_FALSE(e.until.has_value());  // an optional is emptied, as a Go pointer is
  EXPECT_EQ(e.took, time::kSecond);
}

TEST(TimeCodec, RefusesWhatIsNoTime) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first three fail on the JSON value itself, so the message names the type; the last two are
  // proper strings and fail later, in ParseRFC3339.
  const Case cases[] = {
      {R"({"at":5})", "json: cannot unmarshal number into field at of type time.Time"},
      {R"({"took":"1s"})", "json: cannot unmarshal string into field took of type time.Duration"},
      {R"({"took":1.5})", "json: cannot unmarshal number 1.5 into field took of type time.Duration"},
      {R"({"at":"2026-05-01"})", "json: field at: parsing time"},
      {R"({"until":""})", "json: field until: parsing time"},
  };
  for (const Case& c : cases) {
    Event e;
    Error err = Unmarshal(c.in, e);
    ASSERT_FALSE(err.ok()) << c.in;
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.in;
  }
  // The first element parses, so the error must name index 1.
  std::vector<Time> list;
  EXPECT_THAT(Unmarshal(R"(["2026-05-01T08:00:00Z",1])", list).message(),
              HasSubstr("into field [1] of type time.Time"));
}

}  // namespace
}  // namespace zevra::base::json
