/*
 * Builds the two cards of the apps module from plain values handed in, without asking any service
 * or keeping state. Apps counts first and then picks one of three texts; NowPlaying leaves early
 * when there is nothing to list and otherwise makes a row per playing session, with clock writing
 * the times.
 */
#include "internal/homecards/apps.h"

#include "internal/base/format/format.h"

namespace zevra::homecards {

using base::format::Format;

cards::Card Apps(const std::vector<App>& apps) {
  cards::Card c;
  c.Type = "status";
  c.Level = "good";
  c.Status = cards::Status{};
  int64_t running = 0, stopped = 0, failing = 0, updates = 0;
  std::vector<std::string> failing_names;
  for (const App& a : apps) {
    // Being switched off outranks answering, so each app lands in exactly one of stopped, running
    // and failing. Updates are counted apart, for stopped apps too.
    if (!a.On) {
      ++stopped;
    } else if (a.Answering) {
      ++running;
    } else {
      ++failing;
      failing_names.push_back(a.Name);
    }
    if (a.Update) ++updates;
  }
  c.Facts["installed"] = static_cast<double>(apps.size());
  for (auto [name, n] : {std::pair<const char*, int64_t>{"running", running}, {"stopped", stopped},
                         {"failing", failing}, {"updates", updates}}) {
    // Zero counts are left out of the facts; only "installed" is there in any case.
    if (n > 0) c.Facts[name] = static_cast<double>(n);
  }
  if (apps.empty()) {
    c.Status->Text = "No app is installed yet";
  } else if (failing > 0) {
    c.Level = "warn";
    // The first failing app in list order is named and the rest are counted: A, B and C failing
    // gives "A and 2 more are not answering".
    c.Msg = failing == 1 ? failing_names[0] + " is not answering"
                         : Format("%s and %d more are not answering", failing_names[0], failing - 1);
    c.Status->Text = "Not answering: " + failing_names[0];
    c.Status->Detail = "The Self-hosted page says more.";
  } else {
    // Stopped apps do not lower the level: one running of two reads "1 of 2 apps running" and
    // stays good.
    c.Status->Text = Format("%d of %d %s running", running, apps.size(), apps.size() == 1 ? "app" : "apps");
    if (updates > 0) c.Status->Detail = Format("%d with an update", updates);
  }
  return c;
}

// Negative input counts as 0. 3599 gives "59:59"; 3725 gives 1 hour, 125 / 60 = 2 minutes and 5
// seconds, so "1:02:05".
std::string clock(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 3600) return Format("%d:%02d", seconds / 60, seconds % 60);
  return Format("%d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

cards::Card NowPlaying(const std::vector<Playing>& sessions, bool connected, const std::string& problem) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  // Checked before problem: without a connection the card asks for one and stays good, whatever
  // problem says.
  if (!connected) {
    c.List->Empty = "Connect Jellyfin on the Media page to see what is playing.";
    return c;
  }
  if (!problem.empty()) {
    c.Level = "warn";
    c.Msg = problem;
    c.List->Empty = problem;
    return c;
  }
  for (const Playing& s : sessions) {
    if (!s.IsPlaying) continue;
    cards::Row row;
    row.Key = s.ID;
    row.Name = s.Title;
    // The device's name is preferred; the client's stands in when there is none.
    std::string place = s.Device.empty() ? s.Client : s.Device;
    if (!s.User.empty()) place += " (" + s.User + ")";
    std::vector<std::string> parts;
    if (!s.Subtitle.empty()) parts.push_back(s.Subtitle);
    if (!place.empty()) parts.push_back("on " + place);
    for (size_t i = 0; i < parts.size(); ++i) row.Detail += (i > 0 ? " · " : "") + parts[i];
    // Without a length there is no time column, even if a position is known.
    if (s.Length > 0) row.Cols.push_back(cards::Col{clock(s.Position) + " / " + clock(s.Length), "", false});
    if (s.Paused) row.Cols.push_back(cards::Col{"Paused", "", true});
    if (s.Control) {
      // Each button posts the session's ID with its command, so the receiver can tell which client
      // is meant.
      auto action = [&](const char* label, const char* command) {
        return cards::Action{label, "/command", {{"session", s.ID}, {"command", command}}, "apps.control"};
      };
      row.Actions.push_back(s.Paused ? action("Resume", "resume") : action("Pause", "pause"));
      row.Actions.push_back(action("Stop", "stop"));
    }
    c.List->Rows.push_back(std::move(row));
  }
  // Set even when there are rows; the tests expect the text in both cases.
  c.List->Empty = "Nothing is playing.";
  if (!c.List->Rows.empty()) c.Note = Format("%d playing", c.List->Rows.size());
  return c;
}

}  // namespace zevra::homecards
