#include "internal/base/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

#include "internal/base/crypto/native.h"
#include "internal/base/crypto/ossl.h"
#include "internal/base/format/format.h"

namespace zevra::base::crypto {

using format::Format;

namespace {

using ossl::BioPtr;
using ossl::BioText;
using ossl::MemBio;
using ossl::U;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string NameEntry(const X509_NAME* name, int nid) {
  if (name == nullptr) return "";
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

TimePoint FromAsn1(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

time_t ToTimeT(TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

// Names of the fixed vocabulary OpenSSL's extension parser takes; no text
// from the caller ever reaches that parser.
std::string KeyUsageText(unsigned ku) {
  std::string s = "critical";
  if (ku & kDigitalSignature) s += ",digitalSignature";
  if (ku & kKeyEncipherment) s += ",keyEncipherment";
  if (ku & kKeyAgreement) s += ",keyAgreement";
  if (ku & kCertSign) s += ",keyCertSign";
  if (ku & kCrlSign) s += ",cRLSign";
  return s;
}

std::string ExtKeyUsageText(unsigned eku) {
  std::string s;
  if (eku & kServerAuth) s += "serverAuth";
  if (eku & kClientAuth) s += std::string(s.empty() ? "" : ",") + "clientAuth";
  return s;
}

Error AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return OpenSslError(Format("x509: extension %s", OBJ_nid2sn(nid)));
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("x509: add extension");
  return Error();
}

bool ValidDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    // Host name characters, '*' for wildcards and '_' seen in service names.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '*' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error PushDnsNames(GENERAL_NAMES* names, const std::vector<std::string>& dns_names) {
  for (const std::string& dns : dns_names) {
    if (!ValidDnsName(dns)) return Error::New(Format("x509: invalid DNS name %q", dns));
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (s == nullptr || g == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      return OpenSslError("x509: DNS name");
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  return Error();
}

Error AddSubjectAltNames(X509* x, const CertificateTemplate& tmpl) {
  if (tmpl.dns_names.empty() && tmpl.ip_addresses.empty()) return Error();
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return OpenSslError("x509: subject alternative names");
  auto fail = [&](Error err) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return err;
  };
  if (Error err = PushDnsNames(names, tmpl.dns_names); !err.ok()) return fail(err);
  for (const std::string& ip : tmpl.ip_addresses) {
    ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
    if (o == nullptr) {
      ERR_clear_error();
      return fail(Error::New(Format("x509: invalid IP address %q", ip)));
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) {
      ASN1_OCTET_STRING_free(o);
      return fail(OpenSslError("x509: IP address"));
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    sk_GENERAL_NAME_push(names, g);
  }
  // Without a subject the names are all there is, so they are critical.
  const int critical = tmpl.common_name.empty() && tmpl.organization.empty() ? 1 : 0;
  const int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, critical, X509V3_ADD_DEFAULT);
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  if (ok != 1) return OpenSslError("x509: subject alternative names");
  return Error();
}

Error SetSerial(X509* x, const Bytes& given) {
  Bytes serial = given;
  if (serial.empty()) {
    serial = RandomBytes(16);
    serial[0] = static_cast<char>(serial[0] & 0x7F);  // positive
    if (serial[0] == 0) serial[0] = 1;               // and full length
  }
  BIGNUM* bn = BN_bin2bn(U(serial), static_cast<int>(serial.size()), nullptr);
  if (bn == nullptr) return OpenSslError("x509: serial number");
  ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (i == nullptr) return OpenSslError("x509: serial number");
  const int ok = X509_set_serialNumber(x, i);
  ASN1_INTEGER_free(i);
  if (ok != 1) return OpenSslError("x509: serial number");
  return Error();
}

Error SetSubject(X509* x, const CertificateTemplate& tmpl) {
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](int nid, const std::string& v) -> Error {
    if (v.empty()) return Error();
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, U(v), static_cast<int>(v.size()), -1, 0) != 1) {
      return OpenSslError("x509: subject name");
    }
    return Error();
  };
  ZEVRA_RETURN_IF_ERROR(add(NID_organizationName, tmpl.organization));
  return add(NID_commonName, tmpl.common_name);
}

// Makes and signs a certificate; issuer is null for a self-signed one.
Result<Certificate> Make(const CertificateTemplate& tmpl, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signer) {
  if (subject_key == nullptr || signer == nullptr) return Error::New("x509: no key");
  if (tmpl.not_after <= tmpl.not_before) return Error::New("x509: validity ends before it starts");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return OpenSslError("x509: new certificate");
  ZEVRA_RETURN_IF_ERROR(SetSerial(x.get(), tmpl.serial));
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), ToTimeT(tmpl.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), ToTimeT(tmpl.not_after)) == nullptr) {
    return OpenSslError("x509: validity");
  }
  ZEVRA_RETURN_IF_ERROR(SetSubject(x.get(), tmpl));
  X509* issuer_cert = issuer != nullptr ? issuer : x.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_cert)) != 1 ||
      X509_set_pubkey(x.get(), subject_key) != 1) {
    return OpenSslError("x509: issuer or key");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, x.get(), nullptr, nullptr, 0);
  ZEVRA_RETURN_IF_ERROR(
      AddExt(x.get(), &ctx, NID_basic_constraints, tmpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  if (tmpl.key_usage != 0) ZEVRA_RETURN_IF_ERROR(AddExt(x.get(), &ctx, NID_key_usage, KeyUsageText(tmpl.key_usage)));
  if (tmpl.ext_key_usage != 0) {
    ZEVRA_RETURN_IF_ERROR(AddExt(x.get(), &ctx, NID_ext_key_usage, ExtKeyUsageText(tmpl.ext_key_usage)));
  }
  ZEVRA_RETURN_IF_ERROR(AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash"));
  if (issuer != nullptr) ZEVRA_RETURN_IF_ERROR(AddExt(x.get(), &ctx, NID_authority_key_identifier, "keyid"));
  ZEVRA_RETURN_IF_ERROR(AddSubjectAltNames(x.get(), tmpl));

  const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), signer, md) <= 0) return OpenSslError("x509: sign certificate");
  return WrapCertificate(x.release());
}

}  // namespace

// ---------------------------------------------------------------------------

Bytes Certificate::Der() const {
  X509* x = NativeCertificate(*this);
  if (x == nullptr) return Bytes();
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  if (n <= 0) {
    ERR_clear_error();
    return Bytes();
  }
  Bytes b(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return b;
}

std::string Certificate::Pem() const {
  X509* x = NativeCertificate(*this);
  if (x == nullptr) return "";
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) {
    ERR_clear_error();
    return "";
  }
  return BioText(b.get());
}

std::string Certificate::SubjectCommonName() const {
  X509* x = NativeCertificate(*this);
  return x ? NameEntry(X509_get_subject_name(x), NID_commonName) : "";
}

std::string Certificate::IssuerCommonName() const {
  X509* x = NativeCertificate(*this);
  return x ? NameEntry(X509_get_issuer_name(x), NID_commonName) : "";
}

namespace {
template <class F>
void EachAltName(X509* x, F f) {
  if (x == nullptr) return;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) f(sk_GENERAL_NAME_value(names, i));
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
}
}  // namespace

std::vector<std::string> Certificate::DnsNames() const {
  std::vector<std::string> out;
  EachAltName(NativeCertificate(*this), [&](const GENERAL_NAME* g) {
    if (g->type != GEN_DNS) return;
    const ASN1_STRING* s = g->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> Certificate::IpAddresses() const {
  std::vector<std::string> out;
  EachAltName(NativeCertificate(*this), [&](const GENERAL_NAME* g) {
    if (g->type != GEN_IPADD) return;
    const ASN1_OCTET_STRING* s = g->d.iPAddress;
    const int len = ASN1_STRING_length(s);
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
    if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf) != nullptr) out.emplace_back(buf);
  });
  return out;
}

TimePoint Certificate::NotBefore() const {
  X509* x = NativeCertificate(*this);
  return x ? FromAsn1(X509_get0_notBefore(x)) : TimePoint();
}

TimePoint Certificate::NotAfter() const {
  X509* x = NativeCertificate(*this);
  return x ? FromAsn1(X509_get0_notAfter(x)) : TimePoint();
}

bool Certificate::IsCa() const {
  X509* x = NativeCertificate(*this);
  return x != nullptr && (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
}

std::string Certificate::SerialHex() const {
  X509* x = NativeCertificate(*this);
  if (x == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) {
    ERR_clear_error();
    return "";
  }
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = out.find_first_not_of('0');
  if (start == std::string::npos) return "0";
  return out.substr(start);
}

PublicKey Certificate::SubjectPublicKey() const {
  X509* x = NativeCertificate(*this);
  if (x == nullptr) return PublicKey();
  auto pub = PublicKeyOf(X509_get0_pubkey(x));
  return pub.ok() ? *pub : PublicKey();
}

Bytes Certificate::Fingerprint(Hash h) const { return Digest(h, Der()); }

bool Certificate::Equal(const Certificate& other) const {
  if (!*this || !other) return !*this && !other;
  return X509_cmp(NativeCertificate(*this), NativeCertificate(other)) == 0;
}

// ---------------------------------------------------------------------------

Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem) {
  BioPtr b = MemBio(pem);
  if (!b) return OpenSslError("x509: read PEM");
  std::vector<Certificate> out;
  ERR_clear_error();
  for (;;) {
    X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.push_back(WrapCertificate(x));
  }
  // Running out of blocks ends the loop with "no start line"; anything else
  // is a broken block.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0 && !(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
    return OpenSslError("x509: read PEM certificate");
  }
  ERR_clear_error();
  if (out.empty()) return Error::New("x509: no PEM certificate found");
  return out;
}

Result<Certificate> ParseCertificatePem(std::string_view pem) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<Certificate> all, ParseCertificatesPem(pem));
  return all.front();
}

Result<Certificate> ParseCertificateDer(std::string_view der) {
  ZEVRA_ASSIGN_OR_RETURN(X509 * x, ossl::D2iWhole(der, d2i_X509, X509_free, "x509: read DER certificate"));
  return WrapCertificate(x);
}

Result<Certificate> CreateSelfSigned(const CertificateTemplate& tmpl, const PrivateKey& key) {
  return Make(tmpl, NativeKey(key), nullptr, NativeKey(key));
}

Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject,
                                      const Certificate& issuer, const PrivateKey& issuer_key) {
  if (!issuer) return Error::New("x509: no issuer certificate");
  if (!issuer.IsCa()) return Error::New("x509: issuer is not a CA");
  if (!issuer.SubjectPublicKey().Equal(issuer_key.Public())) {
    return Error::New("x509: issuer key does not match the issuer certificate");
  }
  return Make(tmpl, NativeKey(subject), NativeCertificate(issuer), NativeKey(issuer_key));
}

Result<Bytes> CreateCertificateRequest(const std::string& common_name, const std::vector<std::string>& dns_names,
                                       const PrivateKey& key) {
  EVP_PKEY* pkey = NativeKey(key);
  if (pkey == nullptr) return Error::New("x509: no key");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return OpenSslError("x509: new certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!common_name.empty() && X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, U(common_name),
                                                         static_cast<int>(common_name.size()), -1, 0) != 1) {
    return OpenSslError("x509: subject name");
  }
  if (X509_REQ_set_pubkey(req.get(), pkey) != 1) return OpenSslError("x509: request key");
  if (!dns_names.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (names == nullptr) return OpenSslError("x509: subject alternative names");
    if (Error err = PushDnsNames(names, dns_names); !err.ok()) {
      sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
      return err;
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    const bool ok = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0 &&
                    X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return OpenSslError("x509: request extensions");
  }
  const EVP_MD* md = EVP_PKEY_is_a(pkey, "ED25519") ? nullptr : EVP_sha256();
  if (X509_REQ_sign(req.get(), pkey, md) <= 0) return OpenSslError("x509: sign certificate request");
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return OpenSslError("x509: encode certificate request");
  Bytes out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Error VerifyChain(const Certificate& leaf, const std::vector<Certificate>& roots, const VerifyOptions& opts) {
  if (!leaf) return Error::New("x509: no certificate");
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  auto cleanup = [&] {
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
  };
  if (store == nullptr || untrusted == nullptr || ctx == nullptr) {
    cleanup();
    return OpenSslError("x509: verify");
  }
  for (const Certificate& r : roots) {
    if (r) X509_STORE_add_cert(store, NativeCertificate(r));
  }
  for (const Certificate& c : opts.intermediates) {
    if (c) sk_X509_push(untrusted, NativeCertificate(c));
  }
  if (X509_STORE_CTX_init(ctx, store, NativeCertificate(leaf), untrusted) != 1) {
    cleanup();
    return OpenSslError("x509: verify");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (opts.at) X509_VERIFY_PARAM_set_time(param, ToTimeT(*opts.at));
  if (!opts.dns_name.empty()) X509_VERIFY_PARAM_set1_host(param, opts.dns_name.data(), opts.dns_name.size());
  if (opts.ext_key_usage & kServerAuth) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  if (opts.ext_key_usage & kClientAuth) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  const int ok = X509_verify_cert(ctx);
  Error err;
  if (ok != 1) {
    err = Error::New(Format("x509: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
  }
  ERR_clear_error();
  cleanup();
  return err;
}

}  // namespace zevra::base::crypto
