/*
 * Pins down the guesses and the tables behind them through the functions the header offers. Whole
 * Guess values are compared for a case of each rule in Classify, so a changed word in a sentence
 * fails as surely as a changed group. The other tests cover the shortening of names for display,
 * the walk from a full name up to a listed domain, the consistency of the name table, and the
 * order of the groups. A deliberate change to a table or a text has to be made here too.
 */
#include "internal/purpose/purpose.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zevra::purpose {
namespace {

// The cases follow the order of the rules in Classify, and several sit on the border between two
// of them: DNS over udp 853 against tcp 853, or a general network against a dedicated one.
TEST(Classify, Golden) {
  struct Case {
    const char* name;
    // Filled by position: name, owner, protocol, far port, direction, local port. The two ports
    // are of the same type, so swapping them would compile.
    In in;
    // Also by position: group, service, phrase, basis, and whether the connection is known.
    Guess want;
  };
  const std::vector<Case> cases = {
      {"in through the VPN port",
       {"", "", "udp", 40000, "in", 51820},
       {"outside", "From outside", "From outside: a VPN (WireGuard's port)",
        "Opened from the internet, through a port this zevra forwards.", true}},
      {"in to an unlisted port",
       {"", "", "tcp", 40000, "in", 8080},
       {"outside", "From outside", "From outside, to port 8080",
        "Opened from the internet, through a port this zevra forwards.", true}},
      {"the machine's own lookup over udp 53",
       {"", "", "udp", 53, "self", 40000},
       {"system", "DNS", "Asking names for the house",
        "This zevra answers the devices' lookups, and asks this resolver for what it does not know yet.", true}},
      {"the same over tcp 853",
       {"", "", "tcp", 853, "self", 40000},
       {"system", "DNS", "Asking names for the house",
        "This zevra answers the devices' lookups, and asks this resolver for what it does not know yet.", true}},
      {"udp 853 with a known owner",
       {"", "Cloudflare, Inc.", "udp", 853, "self", 40000},
       {"browsing", "Cloudflare", "a site behind Cloudflare",
        "No device looked it up by name; the address is Cloudflare's.", true}},
      {"udp 853 with no owner",
       {"", "", "udp", 853, "self", 40000},
       {"unknown", "", "Not recognised",
        "No device looked this address up by name, and its owner is not one the zevra knows.", false}},
      {"a listed service by name",
       {"Ipv4-C001.1.Oca.NFLXVIDEO.net.", "AMAZON-02", "tcp", 443, "out", 50000},
       {"video", "Netflix", "Watching Netflix",
        "The device looked up Ipv4-C001.1.Oca.NFLXVIDEO.net., which is Netflix's.", true}},
      {"a host entry wins over its company's domain",
       {"eu.push.apple.com", "", "tcp", 5223, "out", 50000},
       {"calls", "Apple notifications", "Apple notifications",
        "The device looked up eu.push.apple.com, which is Apple notifications's.", true}},
      {"an unlisted name on a generic network over 443",
       {"www.example.co.uk", "GOOGLE", "tcp", 443, "out", 50000},
       {"browsing", "example.co.uk", "Browsing example.co.uk", "The device looked up www.example.co.uk.", true}},
      {"an unlisted name on a listed network",
       {"cdn.example.org", "Valve Corporation", "tcp", 27017, "out", 50000},
       {"games", "Steam", "Steam", "The device looked up cdn.example.org, on Steam's network.", true}},
      {"an unlisted name, no owner, a call's port",
       {"turn.example.org", "", "udp", 3478, "out", 50000},
       {"calls", "example.org", "A call (STUN and TURN, which calls use), example.org",
        "The device looked up turn.example.org.", true}},
      {"a port that says browsing changes nothing",
       {"shell.example.org", "", "tcp", 22, "out", 50000},
       {"browsing", "example.org", "Browsing example.org", "The device looked up shell.example.org.", true}},
      {"no name, a listed owner",
       {"", "NETFLIX STREAMING SERVICES INC.", "tcp", 443, "out", 50000},
       {"video", "Netflix", "Watching Netflix", "No device looked it up by name; the address is Netflix's.", true}},
      {"no name, no owner, SSH",
       {"", "", "tcp", 22, "out", 50000},
       {"unknown", "SSH, a remote login", "Not recognised",
        "No device looked this address up by name, so it got it some other way. Port 22 over TCP suggests SSH, a "
        "remote login.",
        false}},
      {"no name, an unknown owner, an unlisted port",
       {"", "SMALL HOSTING LTD", "tcp", 7777, "out", 50000},
       {"unknown", "", "Not recognised",
        "No device looked this address up by name, and its owner is not one the zevra knows.", false}},
  };
  // EXPECT lets the remaining cases run after a failure, and the case's name tells which one
  // differed.
  for (const Case& c : cases) EXPECT_EQ(Classify(c.in), c.want) << c.name;
}

// Covers both lengths of a site, names that are already short, capitals with a final dot, and a
// single label. "x.ac.jp" has exactly three labels and keeps them all, because "ac" under a
// two-letter ending asks for three.
TEST(Site, ForDisplay) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a.b.c.example.co.uk", "example.co.uk"}, {"a.b.c.example.com.au", "example.com.au"},
      {"a.b.example.org", "example.org"},       {"example.org", "example.org"},
      {"cdn.example.de", "example.de"},         {"WWW.Example.ORG.", "example.org"},
      {"localhost", "localhost"},               {"x.ac.jp", "x.ac.jp"},
      {"www.example.nl", "example.nl"},
  };
  for (const Case& c : cases) EXPECT_EQ(Site(c.name), c.want) << c.name;
}

// Each match is read through the optional without a check, so a name listed here has to be found.
TEST(LookupName, FromTheFullNameUpToADomain) {
  EXPECT_EQ(lookupName("SPOTIFY.com.")->Name, "Spotify");
  EXPECT_EQ(lookupName("a.b.c.d.audio-ak.spotifycdn.com")->Name, "Spotify");
  // Hosts below apple.com belong to different services, which is why they are listed one by one
  // and apple.com itself, further down, must find nothing.
  EXPECT_EQ(lookupName("music.apple.com")->Name, "Apple Music");
  EXPECT_EQ(lookupName("tv.APPLE.com")->Name, "Apple TV");
  // Both names belong to iCloud, but the storage domain has its own phrase; looking at Doing shows
  // which row was matched.
  EXPECT_EQ(lookupName("p1-content.icloud-content.com")->Doing, "Backing up to iCloud");
  EXPECT_EQ(lookupName("www.icloud.com")->Doing, "iCloud");
  EXPECT_FALSE(lookupName("apple.com").has_value());
  EXPECT_FALSE(lookupName("netflix").has_value());
  EXPECT_FALSE(lookupName("com").has_value());
  EXPECT_FALSE(lookupName("").has_value());
  // The table's domain is a suffix of this text but not of its labels, so a plain comparison of
  // endings would wrongly accept it.
  EXPECT_FALSE(lookupName("notnetflix.com").has_value());
}

// Counts the domains of each service, so a row that is lost, added or given a misspelt service
// name shows up as a difference between the two maps.
TEST(NameTable, TheServicesAndTheirNumbersOfNames) {
  const std::map<std::string, int> want = {
      {"Netflix", 4}, {"YouTube", 4}, {"Disney+", 3}, {"Prime Video", 3}, {"Twitch", 2}, {"Videoland", 1},
      {"NPO", 2}, {"Max", 2}, {"SkyShowtime", 1}, {"Apple TV", 1}, {"Plex", 1}, {"Vimeo", 2},
      {"Spotify", 3}, {"Deezer", 1}, {"Apple Music", 1}, {"Tidal", 1}, {"SoundCloud", 1}, {"Sonos", 1},
      {"PlayStation Network", 3}, {"Xbox network", 2}, {"Steam", 5}, {"Epic Games", 2}, {"Nintendo", 2},
      {"Riot Games", 1}, {"Battle.net", 2}, {"EA", 1}, {"Roblox", 2}, {"Minecraft", 2}, {"Fortnite", 1},
      {"WhatsApp", 2}, {"Signal", 1}, {"Telegram", 1}, {"Zoom", 1}, {"Teams", 1}, {"Skype", 1}, {"Discord", 4},
      {"Apple notifications", 1}, {"FaceTime", 1}, {"Google Meet", 1}, {"Slack", 1},
      {"Facebook", 2}, {"Instagram", 2}, {"TikTok", 3}, {"Snapchat", 1}, {"X", 3}, {"Reddit", 2},
      {"Pinterest", 1}, {"LinkedIn", 1},
      {"iCloud", 2}, {"Windows Update", 3}, {"Apple software update", 3}, {"Debian", 1}, {"Ubuntu", 1},
      {"Dropbox", 2}, {"OneDrive", 2}, {"Google Drive", 1}, {"Google Photos", 1}, {"Backblaze", 1},
      {"Google Play", 1}, {"Time", 4}, {"Connection check", 3},
  };
  std::map<std::string, int> got;
  std::set<std::string> groups;
  // Collected first, so that each row's group can be checked against the groups that have a title.
  for (const Group& g : Groups()) groups.insert(g.ID);
  std::set<std::string_view> seen;
  for (const auto& [domain, s] : nameTable()) {
    ++got[std::string(s.Name)];
    EXPECT_TRUE(groups.count(std::string(s.Group))) << domain;
    // insert reports false for a domain already seen. The look-up map would hide such a repeat by
    // keeping the first row, so it has to be caught in the plain list.
    EXPECT_TRUE(seen.insert(domain).second) << "twice: " << domain;
    // Checks that the way through the map leads back to the same service, which also fails if a
    // domain is written in a form that a lowered name cannot equal.
    EXPECT_EQ(lookupName(domain)->Name, s.Name) << domain;
    // The group's way of saying what is being done.
    if (s.Group == "video") {
      // Held to for video alone, since the phrases of other groups vary: iCloud has both "iCloud"
      // and "Backing up to iCloud".
      EXPECT_EQ(s.Doing, "Watching " + std::string(s.Name)) << domain;
    }
  }
  EXPECT_EQ(got, want);
  // The counts above add up to the same 112, so a new domain needs its service's count and this
  // total changed together.
  EXPECT_EQ(nameTable().size(), 112u);
}

// The order is part of what Groups() promises, so the IDs are compared as a sequence and not as a
// set.
TEST(Groups, InThePagesOrder) {
  std::vector<std::string> ids;
  for (const Group& g : Groups()) ids.push_back(g.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"unknown", "outside", "video", "music", "games", "calls", "social",
                                           "backup", "vpn", "browsing", "system"}));
  // Index 5 is "calls", the sixth ID in the list above; this ties a title to its ID.
  EXPECT_EQ(Groups()[5].Title, "Messages and calls");
}

}  // namespace
}  // namespace zevra::purpose
