// Tables shared by the broker's verb code: the patterns with which verb
// families check names, addresses and ids in their arguments (each lives
// here once), and the ids of the firewall rules that open the machine to
// the internet side. None changes; each pattern is compiled when it is
// first used, so that a program that never checks a name with it does not
// carry it.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <re2/re2.h>


namespace zevra::broker::server {

// Each pattern is anchored where it must match the whole text; Match
// searches, so an anchored pattern matches the whole text only.
extern const LazyRE2 sessionIDRE;       // a Jellyfin playback session id
extern const LazyRE2 plexClaimRE;       // a Plex claim code
extern const LazyRE2 trekEmailRE;       // a TREK account's e-mail address
extern const LazyRE2 appUserRE;         // the user name of an app account
extern const LazyRE2 blockName;         // a DNS name from a blocklist resolver line
extern const LazyRE2 upstreamRE;        // a plain upstream resolver, optional "#port"
extern const LazyRE2 blockLabelRE;      // one label of a far-end name to block
extern const LazyRE2 certNameRE;        // a domain name for a certificate
extern const LazyRE2 certEmailRE;       // the certificate account's e-mail address
extern const LazyRE2 unitRE;            // a container unit the containers verbs may touch
extern const LazyRE2 nameRE;            // a container name
extern const LazyRE2 dnsmasqVersionRE;  // dnsmasq's version line; searched, two numbers taken
extern const LazyRE2 hostnameRE;        // one label of the machine's host name
extern const LazyRE2 machineDiskRE;     // the disk to install the machine onto
extern const LazyRE2 moduleIDRE;        // a module id
extern const LazyRE2 ifaceNameRE;       // a network interface name
extern const LazyRE2 pauseMACRE;        // a lower-case hardware address with colons
extern const LazyRE2 linuxNameRE;       // a Linux account name

// Whether re matches somewhere in text (the whole text, for an anchored
// pattern).
bool Match(const re2::RE2& re, std::string_view text);
inline bool Match(const LazyRE2& re, std::string_view text) { return Match(*re, text); }

// The firewall rules that open SSH, the web port and its redirect port to
// the internet side.
extern const std::set<std::string, std::less<>> wanAccessIDs;

}  // namespace zevra::broker::server
