// The backup archive: one file that carries this machine's configuration
// away, readable only with the passphrase it was sealed under. Other
// machines read it, so its layout is fixed byte for byte:
//
//   "ZEVRABACKUP1"        12 bytes, the magic
//   n                     4 bytes, unsigned big-endian: the header's length
//   header                n bytes of compact JSON (Header, members in order)
//   sealed body           AES-256-GCM of the gzip of the contents, then the
//                         16-byte tag, with the header bytes as they stand
//                         in the file as additional data
//
// The key is PBKDF2-HMAC-SHA-512 of the passphrase over the header's salt
// and rounds. A change to any byte, header included, makes Open refuse with
// ErrPassphrase. Plain functions without state; nothing is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::backup {

using base::errors::Error;
using base::errors::Result;
namespace json = base::json;

// The format this code writes; readers take anything below 2.
inline constexpr int64_t Format = 1;
inline constexpr int Rounds = 600000;
inline constexpr size_t KeyLen = 32;
inline constexpr size_t SaltSz = 16;
inline constexpr std::string_view kMagic = "ZEVRABACKUP1";
// A crafted header could ask for any amount of key derivation before the
// tag is checked; past this the file is refused unread.
inline constexpr int64_t kMaxRounds = 10000000;
// The most decompressed contents read, so a small file cannot make the
// broker hold gigabytes.
inline constexpr size_t kMaxContents = 268435456;

// Bytes written in JSON as standard base64 with padding.
struct B64 {
  std::string bytes;
  bool operator==(const B64&) const = default;
};

struct Header {
  std::string Magic{};
  int64_t Format = 0;
  std::string Zevra{};
  std::string Host{};
  base::time::Time CreatedAt{};
  std::string KDF{};
  int64_t Rounds = 0;
  B64 Salt{};
  B64 Nonce{};

  void JsonFields(json::Fields& f);
};

// The one refusal of a body that does not authenticate: a wrong passphrase,
// a changed header and a damaged body read alike. Callers tell it by text.
extern const Error ErrPassphrase;

// The key for a passphrase, a salt and a count of rounds: the 32 bytes of
// PBKDF2-HMAC-SHA-512. A parameter so tests can count derivations.
using Deriver = std::function<std::string(std::string_view passphrase, std::string_view salt, int rounds)>;
std::string pbkdf2Key(std::string_view passphrase, std::string_view salt, int rounds);

// The archive of payload. The caller fills Zevra, Host and CreatedAt of the
// header; every other member is set here.
Result<std::string> Seal(std::string_view payload, std::string_view passphrase, Header h);
// The header alone; no passphrase needed.
Result<Header> ReadHeader(std::string_view archive);

struct Opened {
  std::string contents;
  Header header;
};
Result<Opened> Open(std::string_view archive, std::string_view passphrase, const Deriver& derive = pbkdf2Key);

// The download's name: host-YYYY-MM-DD-HHMM.zevrabackup, in t's own zone.
std::string Filename(std::string_view host, const base::time::Time& t);

// gzip (RFC 1952) in memory, one member at the default level; and back,
// stopping quietly after limit bytes.
Result<std::string> gzipBytes(std::string_view data);
Result<std::string> gunzipBytes(std::string_view data, size_t limit);

}  // namespace zevra::backup

namespace zevra::base::json {
template <>
struct Codec<backup::B64> {
  static void Encode(Encoder& e, const backup::B64& v);
  static Error Decode(Decoder& d, backup::B64& out);
  static bool Empty(const backup::B64& v) { return v.bytes.empty(); }
  static std::string TypeName() { return "[]uint8"; }
};
}  // namespace zevra::base::json
