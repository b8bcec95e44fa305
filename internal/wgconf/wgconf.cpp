/*
 * Converts between wg-quick text and the Config model, and reports what in a Config would make a
 * bad file. Text comes in through Parse, which fills a Parsed and passes each line it could not
 * use through Redacted before keeping it. On the way out, Render calls Validate first and writes
 * nothing if there is a finding. PeerFile builds the other end's file from the server's stored
 * public key and first address. The JsonFields methods at the end give the model its JSON names.
 * Zero or an empty string stands for "not set" in the optional settings, and the checks, the
 * writers and the JSON form follow that.
 */
#include "internal/wgconf/wgconf.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <optional>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/x25519.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/conftext/conftext.h"

namespace zevra::wgconf {
namespace {

namespace crypto = base::crypto;
using base::errors::Error;
using base::format::Format;
using conftext::TrimSpace;

// At most 15 characters, the longest interface name Linux accepts, starting with a letter or
// digit. "wg0:1" fails on the colon. The pattern is compiled on the first call and then shared.
const RE2& ifaceRE() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,14}$");
  return re;
}
// Render writes the name as a one-line comment, so CR and LF are barred: text after a line break
// would be read as a setting. RE2 counts characters here, not bytes, in UTF-8 text.
const RE2& peerNameRE() {
  static const RE2 re("^[^\\r\\n]{1,64}$");
  return re;
}
// Group 1 takes the indent, the name, the "=" and the blanks after it; the rest of the line is the
// value. The \S demands at least one value character, so "PrivateKey = " is left alone. The flags
// make ^ and $ work per line and ignore case.
const RE2& keyLineRE() {
  static const RE2 re("(?mi)^([ \\t]*(?:PrivateKey|PresharedKey)[ \\t]*=[ \\t]*)\\S[^\\n]*$");
  return re;
}
// \1 is RE2's rewrite syntax for group 1 of keyLineRE, so the setting name and its spacing survive
// and only the value changes.
constexpr const char* kRedaction = "\\1(kept on the zevra)";
constexpr int kDeviceKeepalive = 25;

// A key is exactly 43 base64 characters and "=", with the two spare bits
// of the last character zero: the only form WireGuard's tools read. Line
// breaks and blanks, which lenient decoders skip, never pass: only the one
// text that encodes the 32 bytes back is taken.
std::optional<crypto::Bytes> DecodeKey(std::string_view s) {
  // 32 bytes take 44 characters in padded base64, so a trailing line break (45) already fails
  // here.
  if (s.size() != 44) return std::nullopt;
  auto k = crypto::Base64Decode(s);
  // Encoding the bytes again and comparing catches what a tolerant decoder lets through. 43
  // characters carry 258 bits for a 256-bit key; if one of the two spare bits is set, the encoder
  // writes a different last character and the texts differ.
  if (!k.ok() || k->size() != crypto::kX25519KeySize || crypto::Base64Encode(*k) != s) return std::nullopt;
  return std::move(*k);
}

std::vector<std::string> ListItems(const std::string& value) {
  std::vector<std::string> out;
  for (const auto& item : conftext::Split(value, ',')) {
    std::string t(TrimSpace(item));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

bool IsPrefix(const std::string& s) { return base::net::Prefix::Parse(s).has_value(); }

}  // namespace

bool ValidKey(std::string_view key) { return DecodeKey(key).has_value(); }

Error Parse(std::string_view text, Parsed* out) {
  *out = Parsed{};
  Config& c = out->Config;
  std::string section;
  const auto lines = conftext::Split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    // The untouched line is kept beside the trimmed one, because unread() reports it with its own
    // spacing and trailing comment.
    const std::string& raw = lines[n];
    // Callers show these lines to the administrator: a key in a misplaced
    // line is hidden like every other key.
    auto unread = [&] { out->Unread.push_back(Format("line %d: %s", n + 1, Redacted(raw))); };
    std::string_view line = TrimSpace(raw);
    // Cuts at the first "#" or ";", whichever comes sooner. With neither, both finds give npos and
    // substr keeps the whole line.
    line = TrimSpace(line.substr(0, std::min(line.find('#'), line.find(';'))));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = conftext::AsciiLower(TrimBrackets(line));
      // The peer is added as soon as its header is seen, so an empty [Peer] section still counts
      // and is caught by the PublicKey check at the end.
      if (section == "peer") c.Peers.emplace_back();
      continue;
    }
    // The first "=" divides name from value. Base64 keys end in "=" themselves, so splitting at
    // the last one would break them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      unread();
      continue;
    }
    const std::string key = conftext::AsciiLower(TrimSpace(line.substr(0, eq)));
    const std::string value(TrimSpace(line.substr(eq + 1)));
    // Go's strconv.Atoi, within the range of int.
    auto number = [&](int* field) {
      auto v = conftext::ParseInt(value);
      // The range is checked before the cast to int. On failure the field keeps its earlier value
      // and the line ends up in Unread.
      if (!v || *v < INT_MIN || *v > INT_MAX) return false;
      *field = static_cast<int>(*v);
      return true;
    };
    bool used = true;
    if (section == "interface") {
      if (key == "privatekey") {
        c.PrivateKey = value;
      } else if (key == "address") {
        // Address lines add up when repeated, and so do AllowedIPs lines within one peer;
        // single-value settings such as MTU take the last one read.
        for (auto& a : ListItems(value)) c.Addresses.push_back(std::move(a));
      } else if (key == "listenport") {
        used = number(&c.ListenPort);
      } else if (key == "mtu") {
        used = number(&c.MTU);
      } else if (key == "dns") {
        auto items = ListItems(value);
        if (!items.empty()) c.DNS = items[0];
        if (items.size() > 1) {
          out->Notes.push_back(Format("only the first resolver (%s) was kept; the zevra holds one.", items[0]));
        }
      } else if (key == "table") {
        // Only "off", in any letter case, hands the routes over. Other values set false and are
        // neither noted nor listed as unread.
        c.ZevraRoutes = conftext::EqualFoldAscii(value, "off");
      } else if (key == "preup" || key == "postup" || key == "predown" || key == "postdown" ||
                 key == "saveconfig" || key == "fwmark") {
        out->Notes.push_back(Format("%q runs a shell command and is not carried over.", key));
      } else {
        used = false;
      }
    } else if (section == "peer") {
      // The section is "peer" only after a header has appended a Peer, so back() has an element to
      // return.
      Peer& p = c.Peers.back();
      if (key == "publickey") {
        p.PublicKey = value;
      } else if (key == "presharedkey") {
        p.PresharedKey = value;
      } else if (key == "allowedips") {
        for (auto& a : ListItems(value)) p.AllowedIPs.push_back(std::move(a));
      } else if (key == "endpoint") {
        p.Endpoint = value;
      } else if (key == "persistentkeepalive") {
        used = number(&p.Keepalive);
      } else {
        used = false;
      }
    } else {
      used = false;
    }
    if (!used) unread();
  }
  // These checks come after the loop, so out holds all that was read even when an error is
  // returned. They ask only whether keys are present; Validate judges their form.
  if (c.PrivateKey.empty()) return base::errors::New("no PrivateKey: this is not a configuration for this machine");
  if (c.Peers.empty()) return base::errors::New("no [Peer] section: there is nothing to connect to");
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    // Peers are numbered from 1 in this message, while Validate's paths such as peers[0] count
    // from 0.
    if (c.Peers[i].PublicKey.empty()) return base::errors::New(Format("peer %d has no PublicKey", i + 1));
  }
  return Error();
}

// Findings are collected, not cut short at the first, and come in the order of the checks below.
// An empty result means that Render will write the file.
std::vector<Problem> Config::Validate() const {
  std::vector<Problem> out;
  auto add = [&](std::string field, std::string reason) { out.push_back({std::move(field), std::move(reason)}); };
  const char* kNotKey = "is not a WireGuard key";

  if (!RE2::FullMatch(Interface, ifaceRE())) add("interface", "must be an interface name");
  if (PrivateKey.empty()) {
    add("private_key", "is required -- generate one");
  } else if (!ValidKey(PrivateKey)) {
    add("private_key", kNotKey);
  }
  // The machine's own public key may be missing, because the rendered file does not contain it;
  // PeerFile does use it.
  if (!PublicKey.empty() && !ValidKey(PublicKey)) add("public_key", kNotKey);
  if (Addresses.empty()) add("addresses", "the tunnel needs at least one address on this machine");
  for (size_t i = 0; i < Addresses.size(); ++i) {
    if (!IsPrefix(Addresses[i])) add(Format("addresses[%d]", i), "must be an address with a prefix, like 10.9.0.1/24");
  }
  if (MTU != 0 && (MTU < 576 || MTU > 9000)) add("mtu", "is not a plausible MTU");
  if (ListenPort != 0 && (ListenPort < 1 || ListenPort > 65535)) {
    add("listen_port", "must be a port, or left out if this machine dials out");
  }
  if (!DNS.empty() && !base::net::IP::Parse(DNS)) add("dns", "must be an IP address");

  std::vector<std::string> keys_seen;
  std::map<std::string, std::string> allowed_by;  // entry -> name of the last peer listing it
  for (size_t i = 0; i < Peers.size(); ++i) {
    const Peer& p = Peers[i];
    const std::string path = Format("peers[%d]", i);
    if (!p.Name.empty() && !RE2::FullMatch(p.Name, peerNameRE())) add(path + ".name", "must be on one line");
    if (!ValidKey(p.PublicKey)) add(path + ".public_key", kNotKey);
    if (!p.PresharedKey.empty() && !ValidKey(p.PresharedKey)) add(path + ".preshared_key", kNotKey);
    // The first holder of a key is not flagged, only the later ones. With the same key in peers 0
    // and 1, the finding is on peers[1].
    if (std::find(keys_seen.begin(), keys_seen.end(), p.PublicKey) != keys_seen.end()) {
      add(path + ".public_key", "another peer already uses this key");
    }
    keys_seen.push_back(p.PublicKey);
    // Without the test for empty, a missing own key would equal a missing peer key and give a
    // misleading finding.
    if (!PublicKey.empty() && PublicKey == p.PublicKey) {
      add(path + ".public_key", "this is this machine's own key, not the peer's");
    }
    if (p.AllowedIPs.empty()) add(path + ".allowed_ips", "a peer with no allowed addresses can send nothing");
    for (size_t j = 0; j < p.AllowedIPs.size(); ++j) {
      const std::string& entry = p.AllowedIPs[j];
      const std::string field = Format("%s.allowed_ips[%d]", path, j);
      if (!IsPrefix(entry)) {
        add(field, "must be a network with a prefix, like 10.9.0.2/32");
        // A malformed entry is not recorded in allowed_by, so repeating it does not add a second
        // kind of finding.
        continue;
      }
      if (auto it = allowed_by.find(entry); it != allowed_by.end()) {
        add(field, "peer " + it->second + " already has " + entry);
      }
      allowed_by[entry] = p.Name;
    }
    if (!p.Endpoint.empty()) {
      // The endpoint goes into a file that root loads: a line break or a
      // blank in it would start another setting.
      auto hp = base::net::SplitHostPort(p.Endpoint);
      if (!hp.ok() || hp->host.empty() || conftext::HasControlOrSpace(p.Endpoint)) {
        add(path + ".endpoint", "must be host:port");
      } else if (!base::net::ParsePort(hp->port)) {
        // Reached only when host and port could be split: "vpn.example.org:wireguard" gets this
        // message, while "vpn.example.org" alone gets the one above.
        add(path + ".endpoint", "the port is not a port");
      }
    }
    if (p.Keepalive < 0 || p.Keepalive > 65535) add(path + ".keepalive", "must be a number of seconds");
  }
  return out;
}

base::errors::Result<std::string> Config::Render(const base::time::Time& now) const {
  // Values are written below without quoting or escaping, so this check has to come first: it is
  // what keeps a line break in a name or an endpoint from becoming a setting.
  if (auto problems = Validate(); !problems.empty()) return conftext::InvalidConfiguration("WireGuard", problems);
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line(Format("# generated by the zevra, version %d, %s", 1, now.UTC().FormatRFC3339()));
  line("#");
  line("# Written by the zevra. Edits here are replaced the next time it");
  line("# writes this file -- change the settings in the zevra instead.");
  line("#");
  line("# This file contains this machine's private key. Anyone who has it");
  line("# can impersonate this end of the tunnel.");
  line("");
  line("[Interface]");
  line(Format("PrivateKey = %s", PrivateKey));
  line(Format("Address = %s", conftext::Join(Addresses, ", ")));
  if (ZevraRoutes) line("Table = off");
  if (ListenPort != 0) line(Format("ListenPort = %d", ListenPort));
  if (MTU != 0) line(Format("MTU = %d", MTU));
  if (!DNS.empty()) line(Format("DNS = %s", DNS));

  // Sorting a copy by public key makes the text independent of the order in the model, and this
  // const method leaves that order as it is.
  std::vector<Peer> peers = Peers;
  std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.PublicKey < b.PublicKey; });
  for (const auto& p : peers) {
    line("");
    if (!p.Name.empty()) line(Format("# %s", p.Name));
    line("[Peer]");
    line(Format("PublicKey = %s", p.PublicKey));
    line(Format("AllowedIPs = %s", conftext::Join(p.AllowedIPs, ", ")));
    if (!p.PresharedKey.empty()) line(Format("PresharedKey = %s", p.PresharedKey));
    if (!p.Endpoint.empty()) line(Format("Endpoint = %s", p.Endpoint));
    if (p.Keepalive > 0) line(Format("PersistentKeepalive = %d", p.Keepalive));
  }
  return out;
}

Config Config::Stripped() const {
  Config c = *this;
  c.PrivateKey.clear();
  // The loop works on the peers of the copy, so the original keeps its preshared keys.
  for (auto& p : c.Peers) p.PresharedKey.clear();
  return c;
}

std::string PeerFile(const Config& server, const std::string& device_private_key, const std::string& device_address,
                     const std::string& endpoint, const std::string& resolver) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line("# Generated by the zevra for one device.");
  line("# This contains that device's private key and is shown once.");
  line("");
  line("[Interface]");
  line(Format("PrivateKey = %s", device_private_key));
  line(Format("Address = %s", device_address));
  if (!resolver.empty()) line(Format("DNS = %s", resolver));
  line("");
  line("[Peer]");
  line(Format("PublicKey = %s", server.PublicKey));
  if (!server.Addresses.empty()) {
    if (auto net = base::net::Prefix::Parse(server.Addresses[0])) line(Format("AllowedIPs = %s", net->Masked().String()));
  }
  if (!endpoint.empty()) line(Format("Endpoint = %s", endpoint));
  line(Format("PersistentKeepalive = %d", kDeviceKeepalive));
  return out;
}

std::string Redacted(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, keyLineRE(), kRedaction);
  return out;
}

// No keys are set, so Validate reports private_key until the caller fills one in.
Config Default(const std::string& iface, int listen_port, const std::string& resolver) {
  Config c;
  c.Version = 1;
  c.Interface = iface.empty() ? "wg0" : iface;
  c.Addresses = {"10.9.0.1/24"};
  c.ListenPort = listen_port;
  c.DNS = resolver;
  return c;
}

}  // namespace zevra::wgconf

namespace zevra::wgconf {

using base::json::kOmitEmpty;

// The same field list serves base::json for writing and for reading. Changing a name here makes
// stored configurations lose that field when read back.
void Peer::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("public_key", PublicKey);
  f("allowed_ips", AllowedIPs);
  f("endpoint", Endpoint, kOmitEmpty);
  f("keepalive", Keepalive, kOmitEmpty);
  // Omitted when empty, so the name itself vanishes from the JSON of a Stripped copy.
  f("preshared_key", PresharedKey, kOmitEmpty);
}

void Config::JsonFields(base::json::Fields& f) {
  f("version", Version);
  f("interface", Interface);
  f("private_key", PrivateKey, kOmitEmpty);
  f("public_key", PublicKey, kOmitEmpty);
  f("addresses", Addresses);
  // Written even when false, unlike the optional settings below it.
  f("zevra_routes", ZevraRoutes);
  f("mtu", MTU, kOmitEmpty);
  f("listen_port", ListenPort, kOmitEmpty);
  f("dns", DNS, kOmitEmpty);
  f("peers", Peers, kOmitEmpty);
}

}  // namespace zevra::wgconf
