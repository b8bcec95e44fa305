// SSH public keys as administrators paste them from a ".pub" file: checked
// line by line, with a sentence for whatever is wrong, and normalised
// before they are stored and written into a keys file sshd reads.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"

namespace zevra::sshaccounts {

struct PublicKey {
  // As labelled on the line.
  std::string Type{};
  // "SHA256:" and the unpadded Base64 of the key data's digest, as
  // OpenSSH prints it.
  std::string Fingerprint{};
  // At most 100 code points.
  std::string Comment{};
  // The label, the key data as given and the comment, single blanks
  // between them.
  std::string Line{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const PublicKey&) const = default;
};

// Whether OpenSSH's key format names this type and it is one accepted
// here (exactly, case included).
bool sshKeyType(std::string_view label);

// The key of one line, or the sentence that tells the user what is wrong.
// Reads no file and runs no program.
base::errors::Result<PublicKey> parsePublicKey(std::string_view line);

}  // namespace zevra::sshaccounts
