// Records that belong to this machine and its network and never travel with
// shared accounts: paired machines and the codes that pair them, machines
// seen through those, the household's people and device owners, device
// sightings, traffic history, DNS blocklists and names given to far ends.
// Included by store.h; the operations are methods of Store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::store {

// ---- paired machines ----

// A paired machine, or one seen through paired machines (then Via, ViaName
// and Hops are set and Share is "see"). Times are in UTC; a time never
// reached is the zero time, written as such rather than left out.
struct Peer {
  std::string Fingerprint;  // SHA-256 of its public key, lower-case hex
  std::string Cert;         // DER, pinned on every later connection
  std::string Name;
  std::string Address;  // host:port, or a relay address
  base::time::Time PairedAt;
  std::string PairedBy;
  base::time::Time LastSeen;
  std::string Facts;  // JSON text, as the machine last said it
  base::time::Time FactsAt;
  std::string Share;  // "see" or "accounts"
  std::string Via;
  std::string ViaName;
  int64_t Hops = 0;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// What DeletePeer did: whether the pairing was there, and the failure of
// either step (the pairing may be gone even when clearing what it told failed).
struct PeerGone {
  bool existed = false;
  base::errors::Error err;
};

// The code this machine shows, while it is valid.
struct PairingCode {
  std::string Code;
  base::time::Time Expires;  // in the local zone
};

// One machine in a paired machine's telling, as machines send it to each
// other: the certificate is Base64 in JSON.
struct Through {
  std::string Fingerprint;
  std::string Cert;
  std::string Name;
  std::string Address;  // where the telling machine reaches it
  int64_t Hops = 0;     // from the telling machine: 1 for its own peers
};

// ---- household ----

// The colours a person may have, in the order the page offers them.
inline constexpr std::array<std::string_view, 6> PersonColours = {"blue", "violet", "green",
                                                                  "amber", "teal", "grey"};

struct Person {
  int64_t ID = 0;
  std::string Name;
  std::string Colour;
  std::string Username;  // the account that is this person, or empty
  int64_t Devices = 0;   // how many devices the person owns

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// ---- device sightings ----

struct DeviceSeen {
  std::string MAC;
  base::time::Time FirstSeen;  // in UTC
  base::time::Time LastSeen;
  std::string LastAddr;
  std::string LastIface;
  std::string Name;  // as the device last gave it over DHCP

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// What RecordDevicesSeen found.
struct Sighted {
  std::vector<std::string> added;  // MACs never seen before, in the batch's order
  bool wasEmpty = false;           // nothing had been seen before this batch
};

// ---- traffic ----

// One reading of an interface's cumulative byte counters.
struct TrafficSample {
  base::time::Time At;  // whole seconds, in the local zone
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

// One five-minute bucket, in bytes per second.
struct CoarseSample {
  base::time::Time At;  // the bucket's start, in UTC
  double InAvg = 0;
  double OutAvg = 0;
  double InPeak = 0;
  double OutPeak = 0;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// ---- blocklists ----

struct Blocklist {
  std::string ID;
  std::string Name;
  std::string URL;
  bool Enabled = false;
  base::time::Time LastTry;  // in UTC; the zero time before the first attempt
  base::time::Time LastOK;   // the zero time before the first good download
  std::string LastError;
  int64_t Names = 0;
  int64_t SkippedLines = 0;  // lines of the last good download too long to read
  std::string ETag;          // validators of the last good download; never shown
  std::string Modified;
  base::time::Time Added;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// ---- far-end names ----

struct FarName {
  std::string Key;  // "name:" or "addr:" and what the far end is known by
  std::string Name;
  std::string SetBy;
  base::time::Time SetAt;  // in the local zone

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

}  // namespace zevra::store

namespace zevra::base::json {

// Machines exchange tellings, so the certificate keeps the form a Go peer
// writes for bytes: standard Base64 with padding.
template <>
struct Codec<store::Through> {
  static void Encode(Encoder& e, const store::Through& v);
  static Error Decode(Decoder& d, store::Through& out);
  static std::string TypeName() { return "store.Through"; }
};

}  // namespace zevra::base::json
