// The machine's WireGuard tunnel: its stored model, the wg-quick file made
// from it, the reading of an existing wg-quick file, X25519 key pairs, the
// small file handed to one new device, and the hiding of keys in texts
// before anyone sees them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/conftext/conftext.h"

namespace zevra::base::json {
class Fields;
}  // namespace zevra::base::json

namespace zevra::wgconf {

struct Peer {
  std::string Name;  // for people; written as a comment above the peer
  std::string PublicKey;
  std::vector<std::string> AllowedIPs;
  std::string Endpoint;  // host:port
  int Keepalive = 0;
  std::string PresharedKey;

  void JsonFields(base::json::Fields& f);
  bool operator==(const Peer&) const = default;
};

// One finding of Validate; its text is "field: reason".
using Problem = conftext::Problem;

struct Config {
  int Version = 0;
  std::string Interface;
  std::string PrivateKey;
  std::string PublicKey;
  std::vector<std::string> Addresses;  // address/prefix on this machine
  bool ZevraRoutes = false;            // routes are the zevra's (Table = off)
  int MTU = 0;
  int ListenPort = 0;  // 0: this machine only dials out
  std::string DNS;
  std::vector<Peer> Peers;

  std::vector<Problem> Validate() const;
  // The wg-quick file, or "invalid WireGuard configuration: ...".
  base::errors::Result<std::string> Render(const base::time::Time& now) const;
  // Other devices dial in to this machine.
  bool Serves() const { return ListenPort != 0; }
  // A copy fit to show: no private or preshared keys.
  Config Stripped() const;

  void JsonFields(base::json::Fields& f);
  bool operator==(const Config&) const = default;
};

// What Parse read from a wg-quick file.
struct Parsed {
  wgconf::Config Config;
  // The lines not carried over, as "line %d: %s"; keys in them are hidden.
  std::vector<std::string> Unread;
  // Sentences for the administrator on settings changed or dropped.
  std::vector<std::string> Notes;
};

// Reads a wg-quick file into out, always; the error says why the file
// cannot serve as this machine's tunnel.
base::errors::Error Parse(std::string_view text, Parsed* out);

struct KeyPair {
  std::string PrivateKey;
  std::string PublicKey;
};

// A new X25519 key pair, both keys in standard base64.
base::errors::Result<KeyPair> GenerateKey();
base::errors::Result<std::string> PublicKeyOf(const std::string& private_key);
// Standard base64 of exactly 32 bytes, as WireGuard's tools read keys.
bool ValidKey(std::string_view key);

// The file for one new device that dials in to server.
std::string PeerFile(const Config& server, const std::string& device_private_key, const std::string& device_address,
                     const std::string& endpoint, const std::string& resolver);

// The text with every PrivateKey and PresharedKey value replaced.
std::string Redacted(std::string_view text);

Config Default(const std::string& iface, int listen_port, const std::string& resolver);

}  // namespace zevra::wgconf
