// X.509 certificates: reading PEM and DER, making self-signed and CA-signed
// certificates, fingerprints and chain verification.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"

namespace zevra::base::crypto {

using TimePoint = std::chrono::system_clock::time_point;

// Key usage bits (RFC 5280 4.2.1.3) and extended key usages.
inline constexpr unsigned kDigitalSignature = 1u << 0;
inline constexpr unsigned kKeyEncipherment = 1u << 1;
inline constexpr unsigned kKeyAgreement = 1u << 2;
inline constexpr unsigned kCertSign = 1u << 3;
inline constexpr unsigned kCrlSign = 1u << 4;

inline constexpr unsigned kServerAuth = 1u << 0;
inline constexpr unsigned kClientAuth = 1u << 1;

// What a new certificate says.
struct CertificateTemplate {
  std::string common_name;
  std::string organization;  // left out when empty
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 text
  TimePoint not_before;
  TimePoint not_after;
  unsigned key_usage = kDigitalSignature;
  unsigned ext_key_usage = 0;
  bool is_ca = false;
  Bytes serial;  // big-endian; empty gives 128 random bits
};

struct CertHandle;  // defined where OpenSSL is included

class Certificate {
 public:
  Certificate() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  Bytes Der() const;
  std::string Pem() const;

  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;
  std::vector<std::string> DnsNames() const;
  std::vector<std::string> IpAddresses() const;
  TimePoint NotBefore() const;
  TimePoint NotAfter() const;
  bool IsCa() const;
  std::string SerialHex() const;  // lower case, no leading zeros
  PublicKey SubjectPublicKey() const;
  // The digest of the DER form.
  Bytes Fingerprint(Hash h = Hash::kSha256) const;

  bool Equal(const Certificate& other) const;

  const std::shared_ptr<const CertHandle>& handle() const { return handle_; }
  explicit Certificate(std::shared_ptr<const CertHandle> h) : handle_(std::move(h)) {}

 private:
  std::shared_ptr<const CertHandle> handle_;
};

// Every "CERTIFICATE" block of the text, in order; other blocks are passed
// over. No certificate at all is an error.
Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem);
// The first certificate of the text.
Result<Certificate> ParseCertificatePem(std::string_view pem);
Result<Certificate> ParseCertificateDer(std::string_view der);

// Signed by key itself: Ed25519 keys sign as Ed25519, others with SHA-256.
Result<Certificate> CreateSelfSigned(const CertificateTemplate& tmpl, const PrivateKey& key);
// For subject, signed by issuer_key on behalf of the CA certificate issuer.
Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject,
                                      const Certificate& issuer, const PrivateKey& issuer_key);

// A PKCS #10 certificate request, DER, for common_name and dns_names, signed
// by key (SHA-256 for ECDSA and RSA keys).
Result<Bytes> CreateCertificateRequest(const std::string& common_name, const std::vector<std::string>& dns_names,
                                       const PrivateKey& key);

struct VerifyOptions {
  std::vector<Certificate> intermediates;
  std::optional<TimePoint> at;  // the current time when unset
  std::string dns_name;         // checked against the leaf when set
  unsigned ext_key_usage = 0;   // kServerAuth or kClientAuth demanded of the chain
};

// Checks that leaf chains up to one of roots. As in Go, every certificate
// in roots is a trust anchor, self-signed or not.
Error VerifyChain(const Certificate& leaf, const std::vector<Certificate>& roots, const VerifyOptions& opts = {});

}  // namespace zevra::base::crypto
