// The machine's fleet identity and the small pure helpers of pairing: the
// one-time codes a person reads off one machine and types into another, and
// the proofs by which two machines show each other, over one TLS
// connection, that they hold the same code.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"
#include "internal/base/tls/tls.h"
#include "internal/fleet/wire.h"

namespace zevra::fleet {

using base::errors::Error;
using base::errors::Result;

// The machine's long-lived identity: a self-signed Ed25519 certificate with
// its key, presented on every fleet connection in both directions.
struct Identity {
  base::tls::Certificate Cert;  // the chain (one certificate) and its key
  base::crypto::Certificate Leaf;
  std::string Fingerprint;  // 64 lower-case hex characters
};

// Loads the identity from "identity.crt" and "identity.key" in dir, or
// makes a new one when either file is missing, its files given to uid and
// gid unless either is below 0. An identity that is there but cannot be
// used is an error, and nothing is replaced.
Result<Identity> LoadOrCreate(const std::string& dir, int uid = -1, int gid = -1);

// The machine's name from its host name: up to the first dot (unless the
// dot comes first), "zevra" for none.
std::string MachineName(std::string_view hostname);

// The label the machine announces itself under by mDNS: its name, "-" and
// the first four characters of Short of its fingerprint.
std::string InstanceLabel(std::string_view name, std::string_view fingerprint);

// The name the machine is reached under by mDNS: the label, lower-cased,
// followed by ".local".
std::string LocalName(std::string_view name, std::string_view fingerprint);

// The SHA-256 of the certificate's SubjectPublicKeyInfo, lower-case hex: a
// certificate re-issued for the same key keeps it.
std::string Fingerprint(const base::crypto::Certificate& cert);

// The first 16 characters, upper-cased, in groups of four joined by "-".
std::string Short(std::string_view fingerprint);

// The 26 characters codes are made of: no 0, 1, 5, I, L, O, S, U, V or Z,
// which people misread.
inline constexpr std::string_view kCodeAlphabet = "2346789ABCDEFGHJKMNPQRTWXY";

// A new normalised ten-character code.
Result<std::string> NewCode();
// Upper-cased, without spaces, tabs and "-"; the alphabet is not checked.
std::string Normalize(std::string_view typed);
// XXXX-XXXX-XX for a ten-character code, else the normalised text.
std::string Format(std::string_view code);

// 32 bytes of keying material exported from the connection under the
// fleet's label, without a context: the same on both ends of one TLS 1.3
// connection, different on every other.
Result<std::string> Exporter(const base::tls::State& state);
// The pairing key of a code (any form) on the connection whose exported
// bytes are given.
std::string PairKey(std::string_view code, std::string_view exported);
// The proof of role (kJoinerLabel or kHostLabel); the joiner's fingerprint
// always comes first, whichever side computes it.
std::string Proof(std::string_view key, std::string_view role, std::string_view joiner_fp,
                  std::string_view host_fp);
// Whether got is the proof expected, compared in constant time.
bool CheckProof(std::string_view key, std::string_view role, std::string_view joiner_fp, std::string_view host_fp,
                std::string_view got);

}  // namespace zevra::fleet
