/*
 * Pins down the schedule's parsing, error texts, date arithmetic and JSON at fixed instants. Most
 * tests are tables of cases, and those about spans go through Schedule::InForce and compare times
 * as RFC 3339 text, so a wrong zone offset fails as well as a wrong instant. The Zoned fixture
 * sets the process's time zone to Europe/Amsterdam, which ams and Local() depend on, while utc
 * builds its instants without it. The weekday of each date matters, because it decides which of
 * the two window lists applies.
 */
#include "internal/pausesched/pausesched.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/time/time.h"

namespace zevra::pausesched {
namespace {

using base::time::DateUTC;

// The schedule's instants in the zone under test: UTC, or the machine's
// local zone set to Europe/Amsterdam.
class Zoned : public ::testing::Test {
 protected:
  // The reload has to follow setenv, so that Local() works with the new zone and not with one read
  // earlier.
  void SetUp() override {
    setenv("TZ", "Europe/Amsterdam", 1);
    zevra::base::time::ReloadLocalZone();
  }
  static Time utc(int mo, int d, int h, int mi = 0, int s = 0) { return DateUTC(2026, mo, d, h, mi, s); }
  // The January instant only lends its zone; Date then reads the numbers as wall-clock time there.
  // ams(12, 14, 22) is therefore 21:00 UTC, as Amsterdam is one hour ahead in winter.
  static Time ams(int mo, int d, int h, int mi = 0, int s = 0) {
    return DateUTC(2026, 1, 1).Local().Date(2026, mo, d, h, mi, s);
  }
  static Schedule school(std::vector<Window> w) {
    Schedule s;
    s.School = std::move(w);
    return s;
  }
};

// A zero time becomes "-", so a missing span or a missing Next can be compared as text like the
// others.
std::string show(const Time& t) { return t.IsZero() ? "-" : t.FormatRFC3339(); }

TEST(Minutes, TimesOfDay) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  };
  // 07:05 is 7 * 60 + 5 = 425, and 23:59 gives 1439, the highest result there is. 07:00:00 is
  // refused because everything after the first colon has to be two digits.
  const Case cases[] = {{"00:00", 0},   {"23:59", 1439}, {"07:05", 425}, {"7:00", -1},  {"24:00", -1},
                        {"21:0", -1},   {"21.00", -1},   {"07:00:00", -1}, {"-1:00", -1}, {"12:60", -1},
                        {"", -1},       {"ab:cd", -1}};
  for (const Case& c : cases) {
    auto m = minutes(c.text);
    if (c.want < 0) {
      EXPECT_EQ(m.error().message(), std::string("\"") + c.text + "\" is not a time like 21:00") << c.text;
    } else {
      ASSERT_TRUE(m.ok()) << c.text;
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(Check, EveryMessage) {
  struct Case {
    std::vector<Window> school, weekend;
    std::string want;
  };
  // Eight equal windows pass, which shows that Check minds neither duplicates nor overlaps; the
  // ninth goes over kMaxWindows.
  const std::vector<Window> eight(8, Window{"20:00", "21:00"});
  std::vector<Window> nine = eight;
  nine.push_back({"22:00", "23:00"});
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {eight, eight, ""},
      {{{"21:00", "07:00"}, {"20:00", "22:00"}, {"21:00", "23:00"}}, {}, ""},
      {nine, {}, "school days: at most 8 times"},
      {{}, nine, "the weekend: at most 8 times"},
      {{{"24:00", "07:00"}}, {}, "school days: \"24:00\" is not a time like 21:00"},
      {{}, {{"07:00", "7:00"}}, "the weekend: \"7:00\" is not a time like 21:00"},
      {{{"07:00:00", "08:00"}}, {}, "school days: \"07:00:00\" is not a time like 21:00"},
      // A long text is quoted in part, never inside a character.
      {{{std::string(100000, '9'), "08:00"}}, {}, "school days: \"9999999999999999\"... is not a time like 21:00"},
      {{}, {{"07:00", "07:00:00 \xc3\xa9t\xc3\xa9t\xc3\xa9"}},
       "the weekend: \"07:00:00 \xc3\xa9t\xc3\xa9t\"... is not a time like 21:00"},
      {{{"00:00", "00:00"}}, {}, "school days: 00:00 to 00:00 is no time at all"},
      {{}, {{"21:30", "21:30"}}, "the weekend: 21:30 to 21:30 is no time at all"},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.School = c.school;
    s.Weekend = c.weekend;
    Error err = s.Check();
    // An error that is ok stands for "no problem", written as an empty want in the table.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
  }
}

TEST(Days, DatesAndWeekdaysInTheInstantsZone) {
  EXPECT_EQ(Day(DateUTC(2026, 12, 14, 23, 30)), "2026-12-14");
  // 23:30 UTC is already 00:30 on the next day at an offset of 3600 seconds, so the same instant
  // has another date.
  EXPECT_EQ(Day(DateUTC(2026, 12, 14, 23, 30).In(3600)), "2026-12-15");
  EXPECT_TRUE(SchoolDay(DateUTC(2026, 12, 18, 23)));          // Friday
  EXPECT_FALSE(SchoolDay(DateUTC(2026, 12, 18, 23).In(7200)));  // Saturday there
  EXPECT_FALSE(SchoolDay(DateUTC(2026, 12, 20, 12)));         // Sunday
}

TEST_F(Zoned, WhatASpanDoesAtAnInstant) {
  // 2026-12-14 is a Monday.
  struct Case {
    const char* name;
    Schedule s;
    Time t;
    bool blocked;
    // Left zero where blocked is false, to match the empty Block that InForce then returns.
    Time start, end;
  };
  // Only the school list is filled, and a window counts for the day it ends on. The night from
  // Friday to Saturday therefore finds nothing, while the one from Sunday to Monday is blocked.
  const Schedule night = school({{"21:00", "07:00"}});
  Schedule weekend_night;
  // The mirror image: Friday 23:00 ends on Saturday and is a weekend night, but Sunday 23:00 ends
  // on Monday, where the empty school list applies.
  weekend_night.Weekend = {{"23:00", "08:00"}};
  // A window ending at 00:00 ends on the following day, so 20:00 to 00:00 begun on a Friday counts
  // as Saturday's and a school list does not block it, while the same window on Thursday does.
  const std::vector<Case> cases = {
      {"over midnight, Monday evening", night, utc(12, 14, 22), true, utc(12, 14, 21), utc(12, 15, 7)},
      {"over midnight, Tuesday morning", night, utc(12, 15, 6, 59), true, utc(12, 14, 21), utc(12, 15, 7)},
      {"at its start", night, utc(12, 14, 21), true, utc(12, 14, 21), utc(12, 15, 7)},
      {"at its end", night, utc(12, 15, 7), false, Time(), Time()},
      {"Friday night ends on Saturday", night, utc(12, 18, 22), false, Time(), Time()},
      {"Sunday night ends on Monday", night, utc(12, 20, 22), true, utc(12, 20, 21), utc(12, 21, 7)},
      {"a weekend night from Friday", weekend_night, utc(12, 18, 23, 30), true, utc(12, 18, 23), utc(12, 19, 8)},
      {"no weekend night from Sunday", weekend_night, utc(12, 20, 23, 30), false, Time(), Time()},
      {"a school evening to midnight on Friday", school({{"20:00", "00:00"}}), utc(12, 18, 21), false, Time(),
       Time()},
      {"the same on Thursday", school({{"20:00", "00:00"}}), utc(12, 17, 21), true, utc(12, 17, 20),
       utc(12, 18, 0)},
      {"overlapping windows join", school({{"20:00", "22:00"}, {"21:30", "23:00"}}), utc(12, 14, 21), true,
       utc(12, 14, 20), utc(12, 14, 23)},
      {"touching windows join", school({{"20:00", "21:00"}, {"21:00", "22:00"}}), utc(12, 14, 20, 30), true,
       utc(12, 14, 20), utc(12, 14, 22)},
      {"the latest end wins", school({{"20:00", "21:00"}, {"20:00", "23:00"}}), utc(12, 14, 20, 30), true,
       utc(12, 14, 20), utc(12, 14, 23)},
      {"into the next day", school({{"22:00", "00:00"}, {"00:00", "06:00"}}), utc(12, 14, 23), true,
       utc(12, 14, 22), utc(12, 15, 6)},
      {"unreadable windows are ignored", school({{"7:00", "08:00"}, {"09:00", "09:00"}}), utc(12, 14, 7, 30),
       false, Time(), Time()},
      {"in Amsterdam", night, ams(12, 14, 22), true, ams(12, 14, 21), ams(12, 15, 7)},
      // 21:30 in Amsterdam is 20:30 by UTC's clock, which the instant shows.
      {"the instant's own zone decides", night, ams(12, 14, 21, 30).UTC(), false, Time(), Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st = c.s.InForce(c.t);
    EXPECT_EQ(st.Blocked, c.blocked);
    // None of these schedules carries a lift, so Paused has to equal Blocked in each case.
    EXPECT_EQ(st.Paused, c.blocked);
    EXPECT_EQ(show(st.Block.Start), show(c.start));
    EXPECT_EQ(show(st.Block.End), show(c.end));
  }
}

TEST_F(Zoned, TheChangesOfTheClockAt0230) {
  // 2026-03-29 and 2026-10-25 are Sundays: the weekend list applies.
  Schedule spring;
  // The clocks go from 02:00 straight to 03:00 that night. With the start moved to 03:30, the
  // instant 03:00 is still free and the span lasts 30 minutes.
  spring.Weekend = {{"02:30", "04:00"}};
  // 02:30 does not exist that night: the span starts at 03:30 summer time.
  State st = spring.InForce(ams(3, 29, 3, 0));
  EXPECT_FALSE(st.Blocked);
  EXPECT_EQ(show(st.Next), "2026-03-29T03:30:00+02:00");
  st = spring.InForce(ams(3, 29, 3, 30));
  EXPECT_TRUE(st.Blocked);
  EXPECT_EQ(show(st.Block.End), "2026-03-29T04:00:00+02:00");

  Schedule autumn;
  autumn.Weekend = {{"02:30", "03:00"}};
  // 02:30 comes twice: the span starts at the first and lasts past the second.
  st = autumn.InForce(DateUTC(2026, 10, 25, 1, 45).Local());  // 02:45, the second time
  EXPECT_TRUE(st.Blocked);
  EXPECT_EQ(show(st.Block.Start), "2026-10-25T02:30:00+02:00");
  EXPECT_EQ(show(st.Block.End), "2026-10-25T03:00:00+01:00");
  // The first 02:30 is 00:30 UTC and 03:00 winter time is 02:00 UTC, which makes 90 minutes
  // although the window's texts are only 30 apart.
  EXPECT_EQ(st.Block.End.Sub(st.Block.Start), 90 * base::time::kMinute);
}

TEST_F(Zoned, ALiftAndItsEnd) {
  Schedule s = school({{"21:00", "07:00"}});
  const Time t = utc(12, 14, 22);
  s.AllowUntil = t.Unix() + 1800;
  s.AllowBy = "anna";
  // The lift ends at 22:30 UTC. Asked at an offset of one hour, the answer has to read
  // 23:30+01:00, because AllowedUntil takes the zone of the instant asked about.
  State st = s.InForce(t.In(3600));
  EXPECT_TRUE(st.Blocked);
  EXPECT_FALSE(st.Paused);
  EXPECT_EQ(show(st.AllowedUntil), "2026-12-14T23:30:00+01:00");
  // Exactly at AllowUntil the lift is over, both for InForce and for Tidy; one second earlier Tidy
  // must still leave it alone.
  const Time end = t.Add(1800 * base::time::kSecond);
  st = s.InForce(end);
  EXPECT_TRUE(st.Paused);
  EXPECT_TRUE(st.AllowedUntil.IsZero());
  Schedule before = s;
  before.Tidy(end.Add(-base::time::kSecond));
  EXPECT_EQ(before.AllowUntil, s.AllowUntil);
  s.Tidy(end);
  EXPECT_EQ(s.AllowUntil, 0);
  EXPECT_EQ(s.AllowBy, "");
}

TEST_F(Zoned, ADayOff) {
  Schedule s = school({{"21:00", "07:00"}});
  s.DayOff = "2026-12-15";  // a Tuesday
  State st = s.InForce(utc(12, 15, 6));
  EXPECT_FALSE(st.Blocked);  // the night ending on the day off is dropped
  EXPECT_TRUE(st.DayOff);
  EXPECT_EQ(show(st.Next), "2026-12-15T21:00:00Z");
  st = s.InForce(utc(12, 15, 22));
  EXPECT_TRUE(st.Blocked);  // the one starting on it is kept
  EXPECT_TRUE(st.DayOff);
  EXPECT_EQ(show(st.Block.End), "2026-12-16T07:00:00Z");
  // Monday evening is not the day off, yet its night ends on it and is dropped. Next passes over
  // that night as well and lands on Tuesday 21:00, whose block ends on the 16th.
  st = s.InForce(utc(12, 14, 22));
  EXPECT_FALSE(st.DayOff);
  EXPECT_FALSE(st.Blocked);
  EXPECT_EQ(show(st.Next), "2026-12-15T21:00:00Z");

  Schedule tidy = s;
  tidy.DayOffBy = "anna";
  // Tidy compares dates, not hours: 23:00 on the day off keeps it, and midnight after it clears
  // the date together with DayOffBy.
  tidy.Tidy(utc(12, 15, 23));
  EXPECT_EQ(tidy.DayOff, "2026-12-15");  // today stays
  tidy.Tidy(utc(12, 16, 0));
  EXPECT_EQ(tidy.DayOff, "");
  EXPECT_EQ(tidy.DayOffBy, "");
}

TEST_F(Zoned, TheNextSpan) {
  struct Case {
    const char* name;
    Schedule s;
    Time t;
    const char* want;
  };
  Schedule weekend_night;
  weekend_night.Weekend = {{"23:00", "08:00"}};
  Schedule saturday_morning;
  saturday_morning.Weekend = {{"10:00", "11:00"}};
  // In the first case 20:00 to 22:00 and 22:00 to 23:00 form one span, so neither 21:00 nor 22:00
  // is a next start and the answer is the following evening. The weekend night asked for on a
  // Monday begins on Friday, as it ends on Saturday.
  const std::vector<Case> cases = {
      {"skips what starts inside the span", school({{"20:00", "22:00"}, {"21:00", "21:30"}, {"22:00", "23:00"}}),
       utc(12, 14, 20, 30), "2026-12-15T20:00:00Z"},
      {"weekend only, from a Monday morning", weekend_night, utc(12, 14, 9), "2026-12-18T23:00:00Z"},
      {"six days on", saturday_morning, utc(12, 20, 12), "2026-12-26T10:00:00Z"},
      {"later the same day", school({{"15:00", "16:00"}}), utc(12, 14, 9), "2026-12-14T15:00:00Z"},
      {"none without windows", Schedule{}, utc(12, 14, 9), "-"},
      {"a day off pushes it most of a week on", [] {
         Schedule s;
         // At 23:30 on Sunday the 20th that evening's window is already over, and Saturday the
         // 26th falls to the day off, so Sunday the 27th is the first one left.
         s.Weekend = {{"21:00", "23:00"}};
         s.DayOff = "2026-12-26";  // the coming Saturday
         return s;
       }(),
       utc(12, 20, 23, 30), "2026-12-27T21:00:00Z"},
      {"in Amsterdam", weekend_night, ams(12, 14, 9), "2026-12-18T23:00:00+01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(c.s.InForce(c.t).Next), c.want) << c.name;
  }
}

TEST(Schedule, JSONLeavesOutWhatIsNotSet) {
  Schedule s;
  s.School = {{"21:00", "07:00"}};
  s.By = "anna";
  s.At = 5;
  // An empty list is still written as [], whereas the lift and day-off fields vanish while they
  // are 0 or empty.
  EXPECT_EQ(*base::json::Marshal(s),
            R"({"school":[{"from":"21:00","to":"07:00"}],"weekend":[],"by":"anna","at":5})");
  s.AllowUntil = 9;
  s.AllowBy = "bo";
  s.DayOff = "2026-12-15";
  s.DayOffBy = "cy";
  std::string text = *base::json::Marshal(s);
  Schedule back;
  // Writing, reading and writing again must give the same text, so a field that JsonFields failed
  // to carry in either direction would show up here.
  ASSERT_TRUE(base::json::Unmarshal(text, back).ok());
  EXPECT_EQ(*base::json::Marshal(back), text);
  EXPECT_NE(text.find(R"("allow_until":9,"allow_by":"bo","day_off":"2026-12-15","day_off_by":"cy")"),
            std::string::npos);
}

}  // namespace
}  // namespace zevra::pausesched
