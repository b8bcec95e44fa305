// The weekly pause schedule of one person or device: daily windows for
// school days and for the weekend, and what they do at an instant. Pure:
// no clock, no state, no input or output. Instants are handled in the zone
// they are shown in; callers pass the machine's local time, so windows are
// the machine's wall-clock times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::pausesched {

using base::errors::Error;
using base::time::Time;

// One daily window, HH:MM to HH:MM; a To before From ends the next day.
struct Window {
  std::string From;
  std::string To;

  bool operator==(const Window&) const = default;
  void JsonFields(base::json::Fields& f);
};

// One concrete blocked interval: Start inside it, End the first instant
// after it.
struct Block {
  Time Start;
  Time End;
};

// What a schedule does at an instant.
struct State {
  pausesched::Block Block;  // the span in force; zero when none
  bool Blocked = false;     // a span holds the instant
  bool Paused = false;      // blocked and not lifted
  Time AllowedUntil;        // blocked but lifted: until then
  bool DayOff = false;      // the instant's date is the day off
  Time Next;                // the next span's start; zero when none found
};

struct Schedule {
  std::vector<Window> School;
  std::vector<Window> Weekend;
  std::string By;
  int64_t At = 0;
  int64_t AllowUntil = 0;  // Unix seconds; 0: not lifted
  std::string AllowBy;
  std::string DayOff;  // YYYY-MM-DD on which nothing is paused
  std::string DayOffBy;

  void JsonFields(base::json::Fields& f);

  // The first problem of the windows, or none.
  Error Check() const;
  bool Empty() const { return School.empty() && Weekend.empty(); }
  // The blocked intervals of the day before, the day of and the day after
  // t, by start.
  std::vector<Block> blocks(Time t) const;
  // The span in force at t, joined with the blocks that touch or overlap
  // it, and whether there is one.
  std::pair<Block, bool> BlockAt(Time t) const;
  State InForce(Time t) const;
  // Forgets a lift that has ended and a day off that has passed.
  void Tidy(Time now);
};

// The most windows a list may hold.
inline constexpr size_t kMaxWindows = 8;

// Minutes after midnight of "HH:MM".
base::errors::Result<int> minutes(std::string_view text);
// t's date in its own zone, YYYY-MM-DD.
std::string Day(Time t);
// Monday to Friday in t's own zone.
bool SchoolDay(Time t);

}  // namespace zevra::pausesched
