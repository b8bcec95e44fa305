/*
 * Turns weekly wall-clock windows into concrete intervals around an instant and tells from them
 * whether that instant is blocked, until when, and when the next block starts. blocks lays the
 * windows out on the calendar, BlockAt drops the day off and joins what touches, and InForce adds
 * the lift and looks ahead for the next start. Nothing is cached, so the window texts are parsed
 * again for each question. Check reports bad windows, while blocks skips them without a word.
 */
#include "internal/pausesched/pausesched.h"

#include <algorithm>

#include "internal/base/format/format.h"

namespace zevra::pausesched {

using base::format::Errorf;

namespace {

// Wants exactly two digits, which is why 7:00 and 21:0 are refused; out is written only on
// success.
bool twoDigits(std::string_view s, int* out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

Error checkList(const std::vector<Window>& list, const char* name) {
  if (list.size() > kMaxWindows) return Errorf("%s: at most %d times", name, kMaxWindows);
  for (const Window& w : list) {
    base::errors::Result<int> from = minutes(w.From);
    if (!from.ok()) return Errorf("%s: %v", name, from.error());
    base::errors::Result<int> to = minutes(w.To);
    if (!to.ok()) return Errorf("%s: %v", name, to.error());
    if (*from == *to) return Errorf("%s: %s to %s is no time at all", name, w.From, w.To);
  }
  return Error();
}

// t moved on by days calendar days, the wall-clock time kept.
Time addDays(Time t, int days) {
  return t.Date(t.Year(), t.Month(), t.Day() + days, t.Hour(), t.Minute(), t.Second(), t.Nanosecond());
}

}  // namespace

void Window::JsonFields(base::json::Fields& f) {
  f("from", From);
  f("to", To);
}

void Schedule::JsonFields(base::json::Fields& f) {
  f("school", School);
  f("weekend", Weekend);
  f("by", By);
  f("at", At);
  f("allow_until", AllowUntil, base::json::kOmitEmpty);
  f("allow_by", AllowBy, base::json::kOmitEmpty);
  f("day_off", DayOff, base::json::kOmitEmpty);
  f("day_off_by", DayOffBy, base::json::kOmitEmpty);
}

base::errors::Result<int> minutes(std::string_view text) {
  size_t colon = text.find(':');
  int h = 0, m = 0;
  if (colon == std::string_view::npos || !twoDigits(text.substr(0, colon), &h) ||
      !twoDigits(text.substr(colon + 1), &m) || h > 23 || m > 59) {
    // Quoted back as far as a time could go, never a whole page of it.
    constexpr size_t kQuoted = 16;
    if (text.size() <= kQuoted) return Errorf("%q is not a time like 21:00", text);
    // If byte 16 is a UTF-8 continuation byte, the cut moves back to the first byte of that
    // character, so the quoted part never ends in half a character.
    size_t end = kQuoted;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return Errorf("%q... is not a time like 21:00", text.substr(0, end));
  }
  return h * 60 + m;
}

std::string Day(Time t) { return t.Format("2006-01-02"); }

bool SchoolDay(Time t) {
  int wd = t.Weekday();
  return wd >= 1 && wd <= 5;
}

Error Schedule::Check() const {
  ZEVRA_RETURN_IF_ERROR(checkList(School, "school days"));
  return checkList(Weekend, "the weekend");
}

std::vector<Block> Schedule::blocks(Time t) const {
  std::vector<Block> out;
  const int y = t.Year(), mo = t.Month(), d = t.Day();
  // The day before is needed because a window of 21:00 to 07:00 begun yesterday can still hold t;
  // the day after lets BlockAt join a block that starts at the coming midnight.
  for (int off = -1; off <= 1; ++off) {
    for (const bool school : {true, false}) {
      for (const Window& w : school ? School : Weekend) {
        base::errors::Result<int> from = minutes(w.From);
        base::errors::Result<int> to = minutes(w.To);
        if (!from.ok() || !to.ok() || *from == *to) continue;
        Block b;
        b.Start = t.Date(y, mo, d + off, *from / 60, *from % 60);
        // Both ends are built from wall-clock times, not from a duration, so a block can be longer
        // or shorter on a night when the clocks change.
        b.End = t.Date(y, mo, d + off + (*from < *to ? 0 : 1), *to / 60, *to % 60);
        // A window belongs to the day on which it ends.
        if (SchoolDay(b.End) == school) out.push_back(b);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.Start < b.Start; });
  return out;
}

std::pair<Block, bool> Schedule::BlockAt(Time t) const {
  std::vector<Block> bs = blocks(t);
  if (!DayOff.empty()) {
    // Blocks go by the date of their End here too: the night running into the day off is dropped,
    // the evening starting on it stays. This comes before the joining, so a dropped block cannot
    // lengthen a span.
    bs.erase(std::remove_if(bs.begin(), bs.end(), [this](const Block& b) { return Day(b.End) == DayOff; }),
             bs.end());
  }
  const Block* chosen = nullptr;
  for (const Block& b : bs) {
    if (b.Start <= t && t < b.End && (chosen == nullptr || b.End > chosen->End)) chosen = &b;
  }
  if (chosen == nullptr) return {Block{}, false};
  Block span = *chosen;
  // Each extension can bring another block into reach, so the passes repeat until one adds
  // nothing. 20:00 to 21:00 followed by 21:00 to 22:00 becomes one span ending at 22:00.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Block& b : bs) {
      if (b.Start <= span.End && b.End > span.End) {
        span.End = b.End;
        changed = true;
      }
    }
  }
  return {span, true};
}

State Schedule::InForce(Time t) const {
  State st;
  st.DayOff = !DayOff.empty() && DayOff == Day(t);
  auto [span, blocked] = BlockAt(t);
  st.Blocked = blocked;
  if (blocked) {
    st.Block = span;
    // AllowUntil is the first second that is no longer lifted: at exactly that second the span
    // counts as paused again.
    if (t.Unix() < AllowUntil) {
      st.AllowedUntil = base::time::Unix(AllowUntil).InZoneOf(t);
    } else {
      st.Paused = true;
    }
  }
  for (int d = 0; d <= 7 && st.Next.IsZero(); ++d) {
    for (const Block& b : blocks(addDays(t, d))) {
      if (!(b.Start > t)) continue;
      if (!DayOff.empty() && Day(b.End) == DayOff) continue;
      // A start inside the span or at its very end belongs to the pause already in force, so it is
      // not the next one.
      if (blocked && !(b.Start > span.End)) continue;
      if (st.Next.IsZero() || b.Start < st.Next) st.Next = b.Start;
    }
  }
  return st;
}

void Schedule::Tidy(Time now) {
  if (AllowUntil != 0 && now.Unix() >= AllowUntil) {
    AllowUntil = 0;
    AllowBy.clear();
  }
  // YYYY-MM-DD texts sort in date order, so a plain string comparison is enough, and a day off
  // equal to today is kept.
  if (!DayOff.empty() && DayOff < Day(now)) {
    DayOff.clear();
    DayOffBy.clear();
  }
}

}  // namespace zevra::pausesched
