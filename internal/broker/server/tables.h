// Tables shared by the broker's verb code: the patterns with which verb
// families check names, addresses and ids in their arguments (each lives
// here once), and the ids of the firewall rules that open the machine to
// the internet side. None changes; each pattern is compiled when it is
// first used, so that a program that never checks a name with it does not
// carry it.
#pragma once

#include <re2/re2.h>

#include <set>
#include <string>
#include <string_view>

namespace zevra::broker::server {

// Each pattern is anchored where it must match the whole text; Match
// searches, so an anchored pattern matches the whole text only.
const re2::RE2& sessionIDRE();       // a Jellyfin playback session id
const re2::RE2& plexClaimRE();       // a Plex claim code
const re2::RE2& trekEmailRE();       // a TREK account's e-mail address
const re2::RE2& appUserRE();         // the user name of an app account
const re2::RE2& blockName();         // a DNS name from a blocklist resolver line
const re2::RE2& upstreamRE();        // a plain upstream resolver, optional "#port"
const re2::RE2& blockLabelRE();      // one label of a far-end name to block
const re2::RE2& certNameRE();        // a domain name for a certificate
const re2::RE2& certEmailRE();       // the certificate account's e-mail address
const re2::RE2& unitRE();            // a container unit the containers verbs may touch
const re2::RE2& nameRE();            // a container name
const re2::RE2& dnsmasqVersionRE();  // dnsmasq's version line; searched, two numbers taken
const re2::RE2& hostnameRE();        // one label of the machine's host name
const re2::RE2& machineDiskRE();     // the disk to install the machine onto
const re2::RE2& moduleIDRE();        // a module id
const re2::RE2& ifaceNameRE();       // a network interface name
const re2::RE2& pauseMACRE();        // a lower-case hardware address with colons
const re2::RE2& linuxNameRE();       // a Linux account name

// Whether re matches somewhere in text (the whole text, for an anchored
// pattern).
bool Match(const re2::RE2& re, std::string_view text);

// The firewall rules that open SSH, the web port and its redirect port to
// the internet side.
extern const std::set<std::string, std::less<>> wanAccessIDs;

}  // namespace zevra::broker::server
