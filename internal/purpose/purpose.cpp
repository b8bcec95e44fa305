/*
 * Turns what is known of one connection into a guess with a group, a service, a phrase and the
 * sentence it rests on. Classify tries its evidence from strongest to weakest and returns at the
 * first rule that fits: direction, the zevra's own DNS, the name table, an unlisted name, the
 * address's owner, and last the port alone. Three constant tables hold the knowledge: owners and
 * ports are scanned row by row, so their order matters, while names go through a hash map that is
 * built once. The tables hold views of string literals, so their rows can be handed out freely,
 * and Classify copies what it needs into the strings of Guess.
 */
#include "internal/purpose/purpose.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "internal/base/format/format.h"

namespace zevra::purpose {

namespace {

// One owner rule. The pattern has to be written in upper case, since ownerOf raises the owner's
// letters before searching and compares exactly. A group of "browsing" marks a general network
// that also carries other people's sites, and Classify gives such a row less weight when a name is
// known.
struct ownerRow {
  std::string_view pattern, group, service, doing;
};

// Tried in order; a pattern matches anywhere in the upper-cased owner.
constexpr ownerRow kOwners[] = {
    {"NETFLIX", "video", "Netflix", "Watching Netflix"},
    {"SPOTIFY", "music", "Spotify", "Listening to Spotify"},
    {"VALVE", "games", "Steam", "Steam"},
    {"SONY INTERACTIVE", "games", "PlayStation Network", "PlayStation"},
    {"RIOT", "games", "Riot Games", "Riot Games"},
    {"BLIZZARD", "games", "Battle.net", "Battle.net"},
    {"NINTENDO", "games", "Nintendo", "Nintendo"},
    {"WHATSAPP", "calls", "WhatsApp", "WhatsApp"},
    {"ZOOM", "calls", "Zoom", "Zoom"},
    {"FACEBOOK", "social", "Meta", "Facebook, Instagram or WhatsApp"},
    {"META PLATFORMS", "social", "Meta", "Facebook, Instagram or WhatsApp"},
    {"TIKTOK", "social", "TikTok", "TikTok"},
    {"BYTEDANCE", "social", "TikTok", "TikTok"},
    {"TWITCH", "video", "Twitch", "Watching Twitch"},
    {"GOOGLE", "browsing", "Google", "Google"},
    {"APPLE", "browsing", "Apple", "Apple"},
    {"MICROSOFT", "browsing", "Microsoft", "Microsoft"},
    {"AMAZON", "browsing", "Amazon", "a service on Amazon's cloud"},
    {"CLOUDFLARE", "browsing", "Cloudflare", "a site behind Cloudflare"},
    {"AKAMAI", "browsing", "Akamai", "a site on Akamai"},
    {"FASTLY", "browsing", "Fastly", "a site on Fastly"},
    {"GITHUB", "browsing", "GitHub", "GitHub"},
};

// One port rule for a protocol and a range of ports.
struct portRow {
  // Written in lower case, because portOf compares it with In.Proto exactly.
  std::string_view proto;
  // Both ends belong to the range; a single port has the same number twice.
  uint16_t low, high;
  // The phrase is worded to stand inside a sentence, after "From outside: " or "suggests ", so it
  // starts in lower case unless it opens with a name; capitalised raises it where it comes first.
  std::string_view group, say;
};

// Scanned from the top, and the first row that fits wins, so a narrower range would have to stand
// above a wider one that contains it. A service reachable over both tcp and udp needs a row for
// each.
constexpr portRow kPorts[] = {
    {"udp", 51820, 51820, "vpn", "a VPN (WireGuard's port)"},
    {"udp", 1194, 1194, "vpn", "a VPN (OpenVPN's port)"},
    {"tcp", 1194, 1194, "vpn", "a VPN (OpenVPN's port)"},
    {"udp", 500, 500, "vpn", "a VPN (IPsec)"},
    {"udp", 4500, 4500, "vpn", "a VPN (IPsec)"},
    {"tcp", 1723, 1723, "vpn", "a VPN (PPTP)"},
    {"udp", 3478, 3481, "calls", "a call (STUN and TURN, which calls use)"},
    {"udp", 19302, 19309, "calls", "a call (Google's STUN)"},
    {"udp", 123, 123, "system", "keeping time (NTP)"},
    {"tcp", 853, 853, "system", "DNS over TLS, past the zevra's own DNS"},
    {"udp", 53, 53, "system", "DNS, past the zevra's own"},
    {"tcp", 53, 53, "system", "DNS, past the zevra's own"},
    {"tcp", 22, 22, "browsing", "SSH, a remote login"},
    {"tcp", 3389, 3389, "browsing", "remote desktop"},
    {"tcp", 25, 25, "browsing", "sending e-mail"},
    {"tcp", 465, 465, "browsing", "sending e-mail"},
    {"tcp", 587, 587, "browsing", "sending e-mail"},
    {"tcp", 993, 993, "browsing", "e-mail (IMAP)"},
    {"tcp", 995, 995, "browsing", "e-mail (POP)"},
    {"tcp", 5223, 5223, "calls", "Apple notifications"},
    {"tcp", 6881, 6889, "browsing", "file sharing (BitTorrent)"},
    {"udp", 6881, 6889, "browsing", "file sharing (BitTorrent)"},
    {"udp", 3074, 3074, "games", "an online game (Xbox's port)"},
    {"udp", 9308, 9308, "games", "an online game (PlayStation's port)"},
    {"tcp", 443, 443, "browsing", "an encrypted web connection"},
    {"udp", 443, 443, "browsing", "an encrypted web connection (QUIC)"},
    {"tcp", 80, 80, "browsing", "a plain web connection"},
};

// One domain and the service it stands for. The domain must be in lower case, without a final dot,
// and have at least two labels: lookupName compares lowered names exactly and does not try a
// single label.
struct nameRow {
  std::string_view domain;
  Service service;
};

// The well-known names of each service's apps, sites and content networks.
// A host under a larger company's domain wins over that domain, since the
// look-up starts from the full name.
constexpr nameRow kNames[] = {
    // video
    {"netflix.com", {"video", "Netflix", "Watching Netflix"}},
    {"netflix.net", {"video", "Netflix", "Watching Netflix"}},
    {"nflxvideo.net", {"video", "Netflix", "Watching Netflix"}},
    {"nflximg.net", {"video", "Netflix", "Watching Netflix"}},
    {"youtube.com", {"video", "YouTube", "Watching YouTube"}},
    {"googlevideo.com", {"video", "YouTube", "Watching YouTube"}},
    {"ytimg.com", {"video", "YouTube", "Watching YouTube"}},
    {"youtu.be", {"video", "YouTube", "Watching YouTube"}},
    {"disneyplus.com", {"video", "Disney+", "Watching Disney+"}},
    {"disney-plus.net", {"video", "Disney+", "Watching Disney+"}},
    {"dssott.com", {"video", "Disney+", "Watching Disney+"}},
    {"primevideo.com", {"video", "Prime Video", "Watching Prime Video"}},
    {"aiv-cdn.net", {"video", "Prime Video", "Watching Prime Video"}},
    {"aiv-delivery.net", {"video", "Prime Video", "Watching Prime Video"}},
    {"twitch.tv", {"video", "Twitch", "Watching Twitch"}},
    {"ttvnw.net", {"video", "Twitch", "Watching Twitch"}},
    {"videoland.com", {"video", "Videoland", "Watching Videoland"}},
    {"npo.nl", {"video", "NPO", "Watching NPO"}},
    {"npostart.nl", {"video", "NPO", "Watching NPO"}},
    {"max.com", {"video", "Max", "Watching Max"}},
    {"hbomax.com", {"video", "Max", "Watching Max"}},
    {"skyshowtime.com", {"video", "SkyShowtime", "Watching SkyShowtime"}},
    {"tv.apple.com", {"video", "Apple TV", "Watching Apple TV"}},
    {"plex.tv", {"video", "Plex", "Watching Plex"}},
    {"vimeo.com", {"video", "Vimeo", "Watching Vimeo"}},
    {"vimeocdn.com", {"video", "Vimeo", "Watching Vimeo"}},
    // music
    {"spotify.com", {"music", "Spotify", "Listening to Spotify"}},
    {"scdn.co", {"music", "Spotify", "Listening to Spotify"}},
    {"spotifycdn.com", {"music", "Spotify", "Listening to Spotify"}},
    {"deezer.com", {"music", "Deezer", "Listening to Deezer"}},
    {"music.apple.com", {"music", "Apple Music", "Listening to Apple Music"}},
    {"tidal.com", {"music", "Tidal", "Listening to Tidal"}},
    {"soundcloud.com", {"music", "SoundCloud", "Listening to SoundCloud"}},
    {"sonos.com", {"music", "Sonos", "Sonos"}},
    // games
    {"playstation.com", {"games", "PlayStation Network", "PlayStation"}},
    {"playstation.net", {"games", "PlayStation Network", "PlayStation"}},
    {"sonyentertainmentnetwork.com", {"games", "PlayStation Network", "PlayStation"}},
    {"xboxlive.com", {"games", "Xbox network", "Xbox"}},
    {"xbox.com", {"games", "Xbox network", "Xbox"}},
    {"steampowered.com", {"games", "Steam", "Steam"}},
    {"steamcommunity.com", {"games", "Steam", "Steam"}},
    {"steamcontent.com", {"games", "Steam", "Steam"}},
    {"steamstatic.com", {"games", "Steam", "Steam"}},
    {"steamserver.net", {"games", "Steam", "Steam"}},
    {"epicgames.com", {"games", "Epic Games", "Epic Games"}},
    {"epicgames.dev", {"games", "Epic Games", "Epic Games"}},
    {"nintendo.net", {"games", "Nintendo", "Nintendo"}},
    {"nintendo.com", {"games", "Nintendo", "Nintendo"}},
    {"riotgames.com", {"games", "Riot Games", "Riot Games"}},
    {"battle.net", {"games", "Battle.net", "Battle.net"}},
    {"blizzard.com", {"games", "Battle.net", "Battle.net"}},
    {"ea.com", {"games", "EA", "EA"}},
    {"roblox.com", {"games", "Roblox", "Roblox"}},
    {"rbxcdn.com", {"games", "Roblox", "Roblox"}},
    {"minecraft.net", {"games", "Minecraft", "Minecraft"}},
    {"mojang.com", {"games", "Minecraft", "Minecraft"}},
    {"fortnite.com", {"games", "Fortnite", "Fortnite"}},
    // calls
    {"whatsapp.net", {"calls", "WhatsApp", "WhatsApp"}},
    {"whatsapp.com", {"calls", "WhatsApp", "WhatsApp"}},
    {"signal.org", {"calls", "Signal", "Signal"}},
    {"telegram.org", {"calls", "Telegram", "Telegram"}},
    {"zoom.us", {"calls", "Zoom", "Zoom"}},
    {"teams.microsoft.com", {"calls", "Teams", "Teams"}},
    {"skype.com", {"calls", "Skype", "Skype"}},
    {"discord.com", {"calls", "Discord", "Discord"}},
    {"discord.gg", {"calls", "Discord", "Discord"}},
    {"discordapp.com", {"calls", "Discord", "Discord"}},
    {"discord.media", {"calls", "Discord", "Discord"}},
    {"push.apple.com", {"calls", "Apple notifications", "Apple notifications"}},
    {"facetime.apple.com", {"calls", "FaceTime", "FaceTime"}},
    {"meet.google.com", {"calls", "Google Meet", "Google Meet"}},
    {"slack.com", {"calls", "Slack", "Slack"}},
    // social
    {"facebook.com", {"social", "Facebook", "Facebook"}},
    {"fbcdn.net", {"social", "Facebook", "Facebook"}},
    {"instagram.com", {"social", "Instagram", "Instagram"}},
    {"cdninstagram.com", {"social", "Instagram", "Instagram"}},
    {"tiktok.com", {"social", "TikTok", "TikTok"}},
    {"tiktokcdn.com", {"social", "TikTok", "TikTok"}},
    {"tiktokv.com", {"social", "TikTok", "TikTok"}},
    {"snapchat.com", {"social", "Snapchat", "Snapchat"}},
    {"x.com", {"social", "X", "X"}},
    {"twitter.com", {"social", "X", "X"}},
    {"twimg.com", {"social", "X", "X"}},
    {"reddit.com", {"social", "Reddit", "Reddit"}},
    {"redd.it", {"social", "Reddit", "Reddit"}},
    {"pinterest.com", {"social", "Pinterest", "Pinterest"}},
    {"linkedin.com", {"social", "LinkedIn", "LinkedIn"}},
    // backups and updates
    {"icloud.com", {"backup", "iCloud", "iCloud"}},
    {"icloud-content.com", {"backup", "iCloud", "Backing up to iCloud"}},
    {"windowsupdate.com", {"backup", "Windows Update", "Updating Windows"}},
    {"update.microsoft.com", {"backup", "Windows Update", "Updating Windows"}},
    {"delivery.mp.microsoft.com", {"backup", "Windows Update", "Updating Windows"}},
    {"swcdn.apple.com", {"backup", "Apple software update", "Updating Apple software"}},
    {"swscan.apple.com", {"backup", "Apple software update", "Updating Apple software"}},
    {"mesu.apple.com", {"backup", "Apple software update", "Updating Apple software"}},
    {"debian.org", {"backup", "Debian", "Updating Debian"}},
    {"ubuntu.com", {"backup", "Ubuntu", "Updating Ubuntu"}},
    {"dropbox.com", {"backup", "Dropbox", "Dropbox"}},
    {"dropboxusercontent.com", {"backup", "Dropbox", "Dropbox"}},
    {"onedrive.com", {"backup", "OneDrive", "OneDrive"}},
    {"onedrive.live.com", {"backup", "OneDrive", "OneDrive"}},
    {"drive.google.com", {"backup", "Google Drive", "Google Drive"}},
    {"photos.google.com", {"backup", "Google Photos", "Google Photos"}},
    {"backblazeb2.com", {"backup", "Backblaze", "Backing up to Backblaze"}},
    {"play.googleapis.com", {"backup", "Google Play", "Updating apps"}},
    // the house's own workings
    {"pool.ntp.org", {"system", "Time", "Keeping time"}},
    {"time.apple.com", {"system", "Time", "Keeping time"}},
    {"time.windows.com", {"system", "Time", "Keeping time"}},
    {"time.google.com", {"system", "Time", "Keeping time"}},
    {"connectivitycheck.gstatic.com", {"system", "Connection check", "Checking the connection"}},
    {"captive.apple.com", {"system", "Connection check", "Checking the connection"}},
    {"msftconnecttest.com", {"system", "Connection check", "Checking the connection"}},
};

using byNameMap = std::unordered_map<std::string_view, Service>;

// The name table as a hash map, filled on the first call and shared afterwards. C++ makes the
// initialisation of a local static happen once even when several threads arrive together, and the
// map is const from then on, so readers need no lock.
const byNameMap& byName() {
  static const byNameMap kMap = [] {
    byNameMap m;
    // emplace keeps the entry already there, so if a domain were listed twice the earlier row
    // would win without a sign. The keys are views of literals in kNames and stay valid as long as
    // the map.
    for (const nameRow& r : kNames) m.emplace(r.domain, r.service);
    return m;
  }();
  return kMap;
}

// Brings a name to the form the table uses. Only A to Z are changed, so the result does not depend
// on the locale, and other bytes pass through as they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A fully qualified name may end in the root's dot. One is taken off, so "SPOTIFY.com." becomes
  // "spotify.com"; the check for an empty string must come first, as back() needs a character.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Returns the first row for this protocol whose range holds the port, or null. For udp 3480 that
// is the row from 3478 to 3481. The pointer leads into the constant table, so callers may keep it
// but not free it.
const portRow* portOf(std::string_view proto, uint16_t port) {
  for (const portRow& r : kPorts) {
    if (r.proto == proto && port >= r.low && port <= r.high) return &r;
  }
  return nullptr;
}

// Finds the first pattern contained anywhere in the owner's name, ignoring ASCII case: "Valve
// Corporation" is raised to "VALVE CORPORATION", which contains "VALVE", so the Steam row is
// returned. Null means that the owner is empty or not listed.
const ownerRow* ownerOf(std::string_view owner) {
  if (owner.empty()) return nullptr;
  std::string upper(owner);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // When an owner contains two patterns, the earlier row decides, so moving rows can change the
  // guess.
  for (const ownerRow& r : kOwners) {
    if (upper.find(r.pattern) != std::string::npos) return &r;
  }
  return nullptr;
}

// Raises the first letter when it is a to z, so "a call" becomes "A call"; "SSH" and the empty
// string stay as they are.
std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// The keys are what readers of the JSON depend on, so changing one changes the output although the
// C++ fields stay the same.
void Guess::JsonFields(base::json::Fields& f) {
  f("group", Group);
  f("service", Service);
  f("doing", Doing);
  f("basis", Basis);
  f("known", Known);
}

// The IDs here cover each group used by the three tables and those Classify sets itself. A new
// group in a table needs a row here as well, or it would have no title and no place in the order.
const std::vector<Group>& Groups() {
  static const std::vector<Group> kGroups = {
      {"unknown", "Not recognised"},  {"outside", "From outside"}, {"video", "Video"},
      {"music", "Music"},             {"games", "Games"},          {"calls", "Messages and calls"},
      {"social", "Social"},           {"backup", "Backups and updates"}, {"vpn", "VPN"},
      {"browsing", "Browsing and apps"}, {"system", "The house's own workings"},
  };
  return kGroups;
}

// Lists the rows of kNames in their written order rather than the map's entries, so a domain
// written twice would still show up twice. The views point at literals and outlive the returned
// vector.
std::vector<std::pair<std::string_view, Service>> nameTable() {
  std::vector<std::pair<std::string_view, Service>> out;
  for (const nameRow& r : kNames) out.emplace_back(r.domain, r.service);
  return out;
}

// Cuts whole labels from the front until a listed domain is left. "eu.push.apple.com" is not
// listed, so "push.apple.com" is tried next and found. Since cuts fall only at dots,
// "notnetflix.com" does not match "netflix.com".
std::optional<Service> lookupName(std::string_view name) {
  const std::string low = lowered(name);
  // A view into low, which has to stay alive through the loop. The Service that is returned refers
  // to literals instead, so it remains valid after low is gone.
  std::string_view rest = low;
  const byNameMap& m = byName();
  // The whole name, then without its first label, while two labels remain.
  while (rest.find('.') != std::string_view::npos) {
    if (auto it = m.find(rest); it != m.end()) return it->second;
    rest.remove_prefix(rest.find('.') + 1);
  }
  // Reached when one label or none is left, so "com", "netflix" and the empty name find nothing.
  return std::nullopt;
}

// Splits the lowered name at its dots and joins the last two or three labels again.
// "a.b.c.example.co.uk" has six labels and keeps three, giving "example.co.uk"; "a.b.example.org"
// keeps two.
std::string Site(std::string_view name) {
  const std::string low = lowered(name);
  std::vector<std::string_view> labels;
  std::string_view rest = low;
  for (;;) {
    size_t dot = rest.find('.');
    // Without a dot, substr takes the whole remainder, so the last label is added before the loop
    // ends. An empty name gives one empty label.
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const size_t n = labels.size();
  // One or two labels are already as short as a site gets. Returning here also guarantees that n -
  // keep below cannot drop under zero.
  if (n < 3) return low;
  size_t keep = 2;
  std::string_view second = labels[n - 2];
  if (labels[n - 1].size() == 2 && (second == "ac" || second == "co" || second == "ne" || second == "or" ||
                                    second == "com" || second == "edu" || second == "gov" || second == "net" ||
                                    second == "org")) {
    keep = 3;
  }
  std::string out;
  for (size_t i = n - keep; i < n; ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

// The rules run from the most telling evidence to the least, and each one that fits returns.
// Moving a rule changes results: a listed name, for instance, has to be tried before the owner, or
// a Netflix host on Amazon's network would be put down to the network.
Guess Classify(const In& in) {
  using base::format::Format;
  Guess g;
  if (in.Dir == "in") {
    g.Group = "outside";
    g.Service = "From outside";
    // Local is the port on the house's side, which tells what was reached; in.Port is the far
    // end's and says little here. Port 8080 has no row and keeps this text, while udp 51820 has
    // its text replaced by "From outside: a VPN (WireGuard's port)".
    g.Doing = Format("From outside, to port %d", in.Local);
    if (const portRow* p = portOf(in.Proto, in.Local)) g.Doing = "From outside: " + std::string(p->say);
    g.Basis = "Opened from the internet, through a port this zevra forwards.";
    g.Known = true;
    return g;
  }
  // Port 53 counts over either protocol, but 853 only over tcp, the protocol of DNS over TLS. A
  // udp connection to 853 goes on to the rules below, as does one whose far address was reached by
  // a name.
  if (in.Dir == "self" && in.Name.empty() && (in.Port == 53 || (in.Port == 853 && in.Proto == "tcp"))) {
    g.Group = "system";
    g.Service = "DNS";
    g.Doing = "Asking names for the house";
    g.Basis = "This zevra answers the devices' lookups, and asks this resolver for what it does not know yet.";
    g.Known = true;
    return g;
  }
  if (std::optional<Service> s = lookupName(in.Name)) {
    g.Group = std::string(s->Group);
    g.Service = std::string(s->Name);
    g.Doing = std::string(s->Doing);
    // The name is quoted as it was given, with its capitals and final dot. Service has to be set
    // before this line, which reads it.
    g.Basis = "The device looked up " + in.Name + ", which is " + g.Service + "'s.";
    g.Known = true;
    return g;
  }
  const ownerRow* owner = ownerOf(in.Owner);
  // An unlisted name still counts as known: the guess starts as browsing its site, and the owner
  // or the port may then make it more exact.
  if (!in.Name.empty()) {
    const std::string site = Site(in.Name);
    g.Group = "browsing";
    g.Service = site;
    g.Doing = "Browsing " + site;
    g.Basis = "The device looked up " + in.Name + ".";
    g.Known = true;
    if (owner != nullptr && owner->group != "browsing") {
      g.Group = std::string(owner->group);
      g.Service = std::string(owner->service);
      g.Doing = std::string(owner->doing);
      g.Basis = "The device looked up " + in.Name + ", on " + g.Service + "'s network.";
    }
    const portRow* p = portOf(in.Proto, in.Port);
    // The port has a say only while the group is still browsing, so a dedicated owner goes before
    // it. The service stays the site: udp 3478 to "turn.example.org" becomes a call with the
    // phrase "A call (STUN and TURN, which calls use), example.org". Port 22 belongs to browsing
    // and changes nothing.
    if (p != nullptr && p->group != "browsing" && g.Group == "browsing") {
      g.Group = std::string(p->group);
      g.Doing = capitalised(p->say) + ", " + site;
    }
    return g;
  }
  // With no name to go by, the general networks count too, so an address owned by Cloudflare is
  // reported as "a site behind Cloudflare".
  if (owner != nullptr) {
    g.Group = std::string(owner->group);
    g.Service = std::string(owner->service);
    g.Doing = std::string(owner->doing);
    g.Basis = "No device looked it up by name; the address is " + g.Service + "'s.";
    g.Known = true;
    return g;
  }
  // Known keeps its default of false from here on, and Service stays empty unless the port
  // suggests one.
  g.Group = "unknown";
  g.Doing = "Not recognised";
  g.Basis = "No device looked this address up by name, and its owner is not one the zevra knows.";
  // A port alone is a hint and not a finding: it fills Service and Basis, while the group stays
  // "unknown" and the phrase "Not recognised".
  if (const portRow* p = portOf(in.Proto, in.Port)) {
    std::string proto = in.Proto;
    // Raised only in this copy, for the sentence, after portOf has compared the lower-case
    // original. Port 22 over tcp then reads "Port 22 over TCP suggests SSH, a remote login."
    for (char& c : proto) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    g.Service = std::string(p->say);
    g.Basis = Format("No device looked this address up by name, so it got it some other way. Port %d over %s "
                     "suggests %s.",
                     in.Port, proto, p->say);
  }
  return g;
}

}  // namespace zevra::purpose
