/*
 * Turns one pasted line into a PublicKey or an error sentence. The line is trimmed and split into
 * blank-separated fields: the first must be an accepted type, the second Base64 that decodes to
 * SSH's wire form, and the type named inside that data must equal the label. RSA keys also pass a
 * size check, and the remaining fields become the comment. The fingerprint is taken over the
 * decoded data, while the stored line is rebuilt from the checked fields, so the original spacing
 * is not kept.
 */
#include "internal/sshaccounts/keys.h"

#include <cstdint>
#include <set>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/conftext/conftext.h"

namespace zevra::sshaccounts {

namespace {

using base::errors::Error;
using base::format::Errorf;

const std::set<std::string, std::less<>>& sshKeyTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "ssh-ed25519",
      "ssh-rsa",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  return kTypes;
}

// The first n code points of s (an invalid byte counts as one).
std::string cutRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // The byte offset moves by whole decoded code points, so the cut does not split a multi-byte
  // character.
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::format::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

// The strings of SSH's wire form: each a 4-byte big-endian length and that
// many bytes, to the end of the data.
bool wireStrings(std::string_view data, std::vector<std::string_view>* out) {
  while (!data.empty()) {
    if (data.size() < 4) return false;
    // Without the unsigned casts, a byte of 0x80 or more would be sign-extended where char is
    // signed and spoil the length.
    const uint32_t len = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                         (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                         (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                         uint32_t{static_cast<unsigned char>(data[3])};
    data.remove_prefix(4);
    if (len > data.size()) return false;
    out->push_back(data.substr(0, len));
    data.remove_prefix(len);
  }
  // Empty data fails too, which lets the caller read the first string without checking the count.
  return !out->empty();
}

// The bit length of an unsigned big-endian integer.
int64_t bitLength(std::string_view n) {
  // Leading zero bytes do not count: 257 bytes starting 00 80 give (257 - 1 - 1) * 8 = 2040, and
  // the top byte 0x80 adds 8, so 2048.
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  int64_t bits = static_cast<int64_t>(n.size() - i - 1) * 8;
  for (unsigned char top = static_cast<unsigned char>(n[i]); top != 0; top >>= 1) ++bits;
  return bits;
}

}  // namespace

void PublicKey::JsonFields(base::json::Fields& f) {
  f("type", Type);
  f("fingerprint", Fingerprint);
  f("comment", Comment, base::json::kOmitEmpty);
  f("line", Line);
}

bool sshKeyType(std::string_view label) { return sshKeyTypes().count(label) > 0; }

base::errors::Result<PublicKey> parsePublicKey(std::string_view raw) {
  const std::string_view line = conftext::TrimSpace(raw);
  if (line.empty()) return Error::New("an empty line is not a key");
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // Trimming comes first, so a trailing newline passes.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::New("a key is one line");
  }
  const std::vector<std::string> fields = conftext::Fields(line);
  if (fields.size() < 2) return Error::New("a key is its type, then the key, then an optional comment");
  const std::string& label = fields[0];
  if (!sshKeyType(label)) {
    if (label.find_first_of("=,") != std::string::npos) {
      return Error::New("options before a key (command=, from=, ...) are not accepted");
    }
    return Errorf("%q is not a key type SSH accepts; paste the whole line from your .pub file", cutRunes(label, 40));
  }
  base::errors::Result<std::string> data = base::crypto::Base64Decode(fields[1], base::crypto::Base64::kStd);
  if (!data.ok()) return Error::New("the key part is not valid base64; was it cut short when copying?");
  std::vector<std::string_view> parts;
  if (!wireStrings(*data, &parts)) return Error::New("the key data is damaged");
  // Once both names agree, the label can decide below whether the RSA size check applies.
  if (parts[0] != label) return Errorf("the key says it is %q but is labelled %q", cutRunes(parts[0], 40), label);
  if (label == "ssh-rsa") {
    if (parts.size() < 3) return Error::New("the RSA key is incomplete");
    const int64_t bits = bitLength(parts[2]);
    if (bits < 2048) return Errorf("an RSA key of %d bits is too weak; use ed25519 or RSA of at least 2048 bits", bits);
  }
  std::string comment;
  for (size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) comment += ' ';
    comment += fields[i];
  }
  // Runs before the cut to 100 code points, so a control character further along is refused as
  // well.
  for (size_t at = 0; at < comment.size();) {
    const base::format::Rune r = base::format::DecodeRune(std::string_view(comment).substr(at));
    if (r.rune < 32 || r.rune == 127) return Error::New("the comment holds control characters");
    at += r.size;
  }
  PublicKey k;
  k.Type = label;
  k.Fingerprint = "SHA256:" + base::crypto::Base64Encode(base::crypto::Sha256(*data), base::crypto::Base64::kRawStd);
  k.Comment = cutRunes(comment, 100);
  k.Line = label + " " + fields[1];
  if (!k.Comment.empty()) k.Line += " " + k.Comment;
  return k;
}

}  // namespace zevra::sshaccounts
