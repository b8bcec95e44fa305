// A self-signed certificate for a fuzz target's own TLS peer, made once
// per name the program asks for.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/tls/tls.h"

namespace zevra::fuzz {

inline base::tls::Certificate SelfSigned(const std::string& name) {
  namespace crypto = base::crypto;
  auto key = crypto::GenerateP256();
  if (!key.ok()) std::abort();
  crypto::CertificateTemplate t;
  t.common_name = name;
  t.dns_names = {name};
  t.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  t.ext_key_usage = crypto::kServerAuth | crypto::kClientAuth;
  t.key_usage = crypto::kDigitalSignature;
  auto cert = crypto::CreateSelfSigned(t, *key);
  if (!cert.ok()) std::abort();
  return base::tls::Certificate{{*cert}, *key};
}

}  // namespace zevra::fuzz
