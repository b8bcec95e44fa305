/*
 * Packs a payload into a passphrase-protected archive and unpacks it again. Seal compresses,
 * derives a key, encodes the header and encrypts with that header as additional data; Open takes
 * the same steps in reverse, after checking the header's values. The exact header bytes tie the
 * two together, so they are kept as a view into the file and are not encoded anew. The gzip
 * helpers wrap zlib, and the codec at the end carries salt and nonce as base64 text inside the
 * JSON header.
 */
#include "internal/backup/archive.h"

#include <zlib.h>

#include <algorithm>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/base/json/time_codec.h"
#include "internal/secret/secret.h"

namespace zevra::backup {

namespace crypto = base::crypto;
using base::format::Errorf;

const Error ErrPassphrase =
    Error::New("the archive would not open: either the passphrase is wrong or the file is damaged");

// One list serves both directions, so these keys are part of the file format. Open authenticates
// the bytes found in the file, so a new order here leaves existing archives readable, but a
// renamed key would no longer match theirs.
void Header::JsonFields(json::Fields& f) {
  f("magic", Magic);
  f("format", Format);
  f("zevra", Zevra);
  f("host", Host);
  f("created_at", CreatedAt);
  f("kdf", KDF);
  f("rounds", Rounds);
  f("salt", Salt);
  f("nonce", Nonce);
}

std::string pbkdf2Key(std::string_view passphrase, std::string_view salt, int rounds) {
  return secret::DeriveKey(passphrase, salt, rounds);
}

namespace {

constexpr size_t kPrefix = 16;  // the magic and the header's length

// Needs at least four bytes. Each goes through uint8_t first, since a signed char of 0x80 or more
// would spread its sign over the higher bits. The bytes 00 00 01 2C give 256 + 44 = 300.
uint32_t bigEndian32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// The header's bytes exactly as they stand in the file.
Result<std::string_view> headerBytes(std::string_view archive) {
  // The size test comes first so that the length field at offsets 12 to 15 can be read below. The
  // view returned points into archive, which has to outlive it.
  if (archive.size() < kPrefix || archive.substr(0, kMagic.size()) != kMagic) {
    return Error::New("this is not a zevra backup file");
  }
  const uint32_t n = bigEndian32(archive.substr(12, 4));
  if (static_cast<uint64_t>(n) > static_cast<uint32_t>(archive.size() - kPrefix)) {
    return Error::New("the backup file is truncated");
  }
  return archive.substr(kPrefix, n);
}

Result<Header> parseHeader(std::string_view bytes) {
  Header h;
  if (Error err = json::Unmarshal(bytes, h); !err.ok()) {
    return Errorf("the backup file's header could not be read: %w", err);
  }
  // A header without the member keeps the default 0 and passes, as does 1; 2 and above are
  // refused.
  if (h.Format >= 2) {
    return Errorf("this backup was written by a newer zevra (format %d, this one understands %d)", h.Format,
                  Format);
  }
  return h;
}

}  // namespace

Result<std::string> Seal(std::string_view payload, std::string_view passphrase, Header h) {
  if (passphrase.empty()) return Error::New("a passphrase is required");
  h.Magic = std::string(kMagic);
  h.Format = Format;
  h.KDF = "pbkdf2-sha512";
  h.Rounds = Rounds;
  h.Salt.bytes = crypto::RandomBytes(SaltSz);
  // Compression comes before encryption because encrypted bytes no longer compress.
  ZEVRA_ASSIGN_OR_RETURN(std::string compressed, gzipBytes(payload));
  const std::string key = pbkdf2Key(passphrase, h.Salt.bytes, Rounds);
  // Salt and nonce are drawn anew for each archive, so sealing the same payload twice gives
  // different files. Both have to be in h before it is encoded, as Open reads them from there.
  h.Nonce.bytes = crypto::RandomBytes(crypto::kGcmNonceSize);
  ZEVRA_ASSIGN_OR_RETURN(std::string header, json::Marshal(h));
  ZEVRA_ASSIGN_OR_RETURN(std::string sealed, crypto::SealAesGcm(key, h.Nonce.bytes, compressed, header));
  std::string out(kMagic);
  const uint32_t n = static_cast<uint32_t>(header.size());
  // Highest byte first, matching bigEndian32: a 300-byte header is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out += header;
  out += sealed;
  return out;
}

// The values are returned as the file states them, unauthenticated; only Open checks them against
// the tag.
Result<Header> ReadHeader(std::string_view archive) {
  ZEVRA_ASSIGN_OR_RETURN(std::string_view bytes, headerBytes(archive));
  return parseHeader(bytes);
}

Result<Opened> Open(std::string_view archive, std::string_view passphrase, const Deriver& derive) {
  ZEVRA_ASSIGN_OR_RETURN(std::string_view bytes, headerBytes(archive));
  ZEVRA_ASSIGN_OR_RETURN(Header h, parseHeader(bytes));
  const Error incomplete = Error::New("the backup file's header is incomplete");
  if (h.Rounds <= 0 || h.Salt.bytes.empty() || h.Nonce.bytes.empty()) return incomplete;
  // Before any key is derived: the work is what a crafted file would cost.
  if (h.Rounds > kMaxRounds) {
    return Error::New("the backup file asks for an unreasonable amount of work to open and has been refused");
  }
  // Rounds lies between 1 and 10,000,000 here, so the cast to int loses nothing. The count comes
  // from the file and not from the constant, which lets archives written with another count still
  // open.
  const std::string key = derive(passphrase, h.Salt.bytes, static_cast<int>(h.Rounds));
  if (h.Nonce.bytes.size() != crypto::kGcmNonceSize) return incomplete;
  Result<std::string> compressed =
      crypto::OpenAesGcm(key, h.Nonce.bytes, archive.substr(kPrefix + bytes.size()), bytes);
  if (!compressed.ok()) return ErrPassphrase;
  Result<std::string> contents = gunzipBytes(*compressed, kMaxContents);
  if (!contents.ok()) return Errorf("the backup's contents could not be read: %w", contents.error());
  return Opened{.contents = std::move(*contents), .header = std::move(h)};
}

std::string Filename(std::string_view host, const base::time::Time& t) {
  std::string name;
  // Walks by character, not by byte, so a multi-byte letter becomes one dash and not several. "my
  // host.lan" turns into "my-host-lan", and an empty host falls back to a fixed name. The step of
  // at least 1 keeps the loop moving.
  for (size_t i = 0; i < host.size();) {
    const base::format::Rune r = base::format::DecodeRune(host.substr(i));
    const char c = host[i];
    const bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '_');
    name.push_back(keep ? c : '-');
    i += std::max<size_t>(r.size, 1);
  }
  if (name.empty()) name = "zevra";
  // Every "/" became "-", so the name is its own last element.
  return name + "-" + t.Format("2006-01-02-1504") + ".zevrabackup";
}

Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: the compressor could not be set up");
  }
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before the result is tested, so that the compressor's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression did not finish");
  return out;
}

Result<std::string> gunzipBytes(std::string_view data, size_t limit) {
  if (data.empty()) return Error::New("EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: the decompressor could not be set up");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  Error err;
  // Reaching the limit ends the loop without an error. With 10 bytes of room left and a full
  // 65536-byte buffer, 10 bytes are appended and the rest is dropped.
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    out.append(buf, std::min(got, limit - out.size()));
    if (rc == Z_STREAM_END) {
      // Members may follow one another, as gzip itself allows.
      if (zs.avail_in == 0) break;
      // The reset leaves next_in and avail_in alone, so decoding goes on at the next member. It
      // also sets total_in to zero, which makes the offset in a later error count from that
      // member's start.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress with no input left means the data stopped before the end of the stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Error::New("unexpected EOF");
    } else {
      const std::string msg = zs.msg != nullptr ? zs.msg : "";
      // The order of the tests matters: zlib's "incorrect header check" contains both words and
      // has to be reported as a header error.
      if (msg.find("header") != std::string::npos) {
        err = Error::New("gzip: invalid header");
      } else if (msg.find("check") != std::string::npos) {
        err = Error::New("gzip: invalid checksum");
      } else {
        err = Errorf("flate: corrupt input before offset %d", static_cast<int64_t>(zs.total_in));
      }
    }
    break;
  }
  inflateEnd(&zs);
  if (!err.ok()) return err;
  return out;
}

}  // namespace zevra::backup

namespace zevra::base::json {

void Codec<backup::B64>::Encode(Encoder& e, const backup::B64& v) { e.String(crypto::Base64Encode(v.bytes)); }

Error Codec<backup::B64>::Decode(Decoder& d, backup::B64& out) {
  // A JSON null yields empty bytes and no error; Open then rejects an empty salt or nonce as an
  // incomplete header.
  if (d.Peek() == Decoder::Kind::kNull) {
    d.Skip();
    out.bytes.clear();
    return Error();
  }
  std::string text;
  ZEVRA_RETURN_IF_ERROR(d.ReadString(&text, &TypeName));
  ZEVRA_ASSIGN_OR_RETURN(out.bytes, crypto::Base64Decode(text));
  return Error();
}

}  // namespace zevra::base::json
