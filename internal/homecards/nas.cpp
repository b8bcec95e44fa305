/*
 * Builds the status card for the NAS disks and the list card for the people using its shares. For
 * the disks, each one is reduced to at most one finding, and the gravest finding across them sets
 * the level, message and text of the card; praise is written only when there is none. Two further
 * builders give fixed cards at level "warn" for when no figures could be had.
 */
#include "internal/homecards/nas.h"

#include <cctype>
#include <optional>
#include <set>

#include "internal/base/format/format.h"

namespace zevra::homecards {

using base::format::Format;

namespace {

struct finding {
  bool bad = false;
  std::string sentence;
  std::string detail;
};

// The order of the checks is their rank, as only the first that holds is returned. An unplugged
// disk is thus never judged by its other figures, and both bad states of a mounted disk come
// before the warnings.
std::optional<finding> findingOf(const NASDisk& d) {
  if (!d.Mounted) return finding{true, d.Name + " is not plugged in", "It is mounted again when it is plugged in."};
  if (d.Missing > 0) {
    return finding{true, "a disk of the mirror " + d.Name + " is missing",
                   "Its files are there from the other disk. Plug it back in, or put another in its place on the "
                   "NAS page."};
  }
  if (d.Damaged > 0) {
    return finding{true,
                   Format("the check of %s found %d damaged %s it could not repair", d.Name, d.Damaged,
                          d.Damaged == 1 ? "copy" : "copies"),
                   "The NAS page says more."};
  }
  if (d.Errors > 0) {
    return finding{false,
                   Format("%s's %s had %d read or write %s", d.Name, d.Mirror ? "disks have" : "disk has", d.Errors,
                          d.Errors == 1 ? "error" : "errors"),
                   "A disk with errors may be failing."};
  }
  // Compared as a quotient, so a size near the top of the range cannot
  // overflow the product.
  if (d.Bytes > 0 && d.Free < d.Bytes / 10 + (d.Bytes % 10 != 0 ? 1 : 0)) {
    // The tenth is rounded up, so the limit is exact in whole bytes: with 1000 bytes, 99 free is
    // reported and 100 is not; with 1005 the limit is 101.
    return finding{false, d.Name + " is nearly full", ""};
  }
  return std::nullopt;
}

std::string capitalised(std::string s) {
  // toupper is undefined for negative values, which a plain char may have, hence the cast.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

cards::Card Disks(const std::vector<NASDisk>& disks) {
  cards::Card c;
  c.Type = "status";
  c.Level = "good";
  c.Status = cards::Status{};
  c.Facts["disks"] = static_cast<double>(disks.size());
  for (const NASDisk& d : disks) {
    // Adding through [] creates the key, so "free" and "bytes" are absent, not 0, when no disk is
    // mounted. "mirrors" works the same way, and the count() test further down relies on it.
    if (d.Mounted) {
      c.Facts["free"] += static_cast<double>(d.Free);
      c.Facts["bytes"] += static_cast<double>(d.Bytes);
    }
    if (d.Mirror) c.Facts["mirrors"] += 1;
  }
  if (disks.empty()) {
    c.Status->Text = "No disk is in use yet";
    return c;
  }
  std::vector<std::string> copying;
  for (const NASDisk& d : disks) {
    if (std::optional<finding> f = findingOf(d)) {
      // A finding replaces only a milder one, so among equals the first disk in the list is named.
      // With a warning, then two bad disks, the card speaks of the second disk.
      bool takes = f->bad ? c.Level != "bad" : c.Level == "good";
      if (takes) {
        c.Level = f->bad ? "bad" : "warn";
        c.Msg = f->sentence;
        c.Status->Text = capitalised(f->sentence);
        c.Status->Detail = f->detail;
      }
    }
    if (d.Mounted && !d.Op.empty()) copying.push_back(d.Name);
  }
  if (c.Level == "good") {
    c.Status->Text = Format("%d %s, all well", disks.size(), disks.size() == 1 ? "disk" : "disks");
    if (c.Facts.count("mirrors") != 0) c.Status->Detail = Format("%d mirrored", int64_t(c.Facts["mirrors"]));
    // Work under way replaces the number of mirrors, and is told only while all is well.
    if (!copying.empty()) {
      std::string names;
      for (size_t i = 0; i < copying.size(); ++i) names += (i > 0 ? " and " : "") + copying[i];
      c.Status->Detail = names + ": copying onto both disks";
    }
  }
  return c;
}

cards::Card Shares(int64_t shares, const std::vector<ShareSession>& sessions) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  // A set, because one user may have several sessions: each is a row, but the person counts once.
  std::set<std::string> people;
  for (const ShareSession& s : sessions) {
    cards::Row row;
    row.Name = s.User;
    if (s.Shares.empty()) {
      row.Detail = "on " + s.Machine + ", nothing open";
    } else {
      std::string open;
      for (size_t i = 0; i < s.Shares.size(); ++i) open += (i > 0 ? ", " : "") + s.Shares[i];
      row.Detail = "on " + s.Machine + " · " + open;
      // The start time is given only for a session with something open.
      row.When = s.Since.UTC().FormatRFC3339();
    }
    people.insert(s.User);
    c.List->Rows.push_back(std::move(row));
  }
  c.Facts["shares"] = static_cast<double>(shares);
  c.Facts["people"] = static_cast<double>(people.size());
  c.List->Empty = shares == 0 ? "No folder is shared yet" : "Nobody is using the shares now";
  return c;
}

cards::Card DisksNotReporting() {
  cards::Card c;
  c.Type = "status";
  c.Level = "warn";
  c.Msg = "the disks are not reporting";
  c.Status = cards::Status{"The disks are not reporting", ""};
  return c;
}

cards::Card SharesNotReporting() {
  cards::Card c;
  c.Type = "list";
  c.Level = "warn";
  c.Msg = "the shares are not reporting";
  c.List = cards::List{};
  c.List->Empty = "The shares are not reporting";
  return c;
}

}  // namespace zevra::homecards
