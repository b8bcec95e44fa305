#include "internal/acme/acme.h"

#include <memory>
#include <optional>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/format/format.h"
#include "internal/base/http/client.h"
#include "internal/base/http/header.h"
#include "internal/base/http/message.h"

namespace zevra::acme {

using base::format::Errorf;
namespace crypto = base::crypto;
namespace http = base::http;

namespace {

constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";
constexpr size_t kMaxAnswer = 1 << 20;
constexpr int kMaxPolls = 61;

std::string b64(std::string_view data) { return crypto::Base64Encode(data, crypto::Base64::kRawUrl); }

struct challenge {
  std::string Type, URL, Token, Status;
  std::optional<Problem> Error_;
  void JsonFields(base::json::Fields& f) {
    f("type", Type);
    f("url", URL);
    f("token", Token);
    f("status", Status);
    f("error", Error_);
  }
};

struct identifier {
  std::string Value;
  void JsonFields(base::json::Fields& f) { f("value", Value); }
};

struct authz {
  std::string Status;
  identifier Identifier;
  std::vector<challenge> Challenges;
  void JsonFields(base::json::Fields& f) {
    f("status", Status);
    f("identifier", Identifier);
    f("challenges", Challenges);
  }
};

struct order {
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize, Certificate;
  std::optional<Problem> Error_;
  void JsonFields(base::json::Fields& f) {
    f("status", Status);
    f("authorizations", Authorizations);
    f("finalize", Finalize);
    f("certificate", Certificate);
    f("error", Error_);
  }
};

Error problemError(const Problem& p) { return Error::WithPayload(p.Text(), p); }

// The first PEM block of text: its type and its bytes.
struct pemBlock {
  std::string type;
  std::string der;
};
std::optional<pemBlock> firstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  const size_t type_end = text.find("-----", b + kBegin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  pemBlock out;
  out.type = std::string(text.substr(b + kBegin.size(), type_end - b - kBegin.size()));
  const std::string end = "-----END " + out.type + "-----";
  const size_t body = type_end + 5;
  const size_t e = text.find(end, body);
  if (e == std::string_view::npos) return std::nullopt;
  std::string b64text;
  for (char c : text.substr(body, e - body)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64text += c;
  }
  Result<crypto::Bytes> der = crypto::Base64Decode(b64text);
  if (!der.ok()) return std::nullopt;
  out.der = *der;
  return out;
}

}  // namespace

std::string Problem::Text() const {
  std::string t = Type;
  if (t.rfind(kErrorPrefix, 0) == 0) t.erase(0, kErrorPrefix.size());
  if (!Detail.empty()) t += ": " + Detail;
  return t;
}

void Problem::JsonFields(base::json::Fields& f) {
  f("type", Type);
  f("detail", Detail);
  f("status", Status);
}

void Client::directory::JsonFields(base::json::Fields& f) {
  f("newNonce", NewNonce);
  f("newAccount", NewAccount);
  f("newOrder", NewOrder);
}

Result<crypto::PrivateKey> NewKey() { return crypto::GenerateP256(); }

Result<std::string> KeyPEM(const crypto::PrivateKey& key) { return key.EcPem(); }

Result<crypto::PrivateKey> ParseKey(std::string_view text) {
  std::optional<pemBlock> block = firstPem(text);
  if (!block) return Error::New("no key in it");
  // Whatever the block calls itself, its bytes are read as SEC 1.
  std::string pem = "-----BEGIN EC PRIVATE KEY-----\n" + crypto::Base64Encode(block->der) +
                    "\n-----END EC PRIVATE KEY-----\n";
  return crypto::ParsePrivateKeyPem(pem);
}

Result<std::string> JWK(const crypto::PublicKey& key) {
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes raw, key.Raw());
  if (raw.size() != 65 || raw[0] != 0x04) return Error::New("acme: the account key is not a P-256 key");
  return R"({"crv":"P-256","kty":"EC","x":")" + b64(raw.substr(1, 32)) + R"(","y":")" + b64(raw.substr(33, 32)) +
         R"("})";
}

Result<std::string> Thumbprint(const crypto::PublicKey& key) {
  ZEVRA_ASSIGN_OR_RETURN(std::string jwk, JWK(key));
  return b64(crypto::Sha256(jwk));
}

Result<std::string> DNSValue(const std::string& token, const crypto::PublicKey& key) {
  ZEVRA_ASSIGN_OR_RETURN(std::string thumb, Thumbprint(key));
  return b64(crypto::Sha256(token + "." + thumb));
}

Result<Client::answer> Client::send(const Context& ctx, const std::string& method, const std::string& url,
                                    const std::string& body) {
  std::unique_ptr<http::Client> fresh;
  http::Client* c = HTTP;
  if (c == nullptr) {
    fresh = std::make_unique<http::Client>();
    fresh->timeout = 30 * base::time::kSecond;
    c = fresh.get();
  }
  ZEVRA_ASSIGN_OR_RETURN(http::Request req,
                         http::NewRequest(ctx, method, url, method == "POST" ? http::Body::FromString(body) : http::Body()));
  if (method == "POST") req.header.Set("Content-Type", "application/jose+json");
  ZEVRA_ASSIGN_OR_RETURN(http::Response resp, c->Do(req));
  answer a;
  a.status = resp.status_code;
  a.location = resp.header.Get("Location");
  a.content_type = resp.header.Get("Content-Type");
  a.nonce = resp.header.Get("Replay-Nonce");
  a.status_text = resp.status;
  if (method != "HEAD") {
    char buf[16 << 10];
    while (a.body.size() < kMaxAnswer) {
      Result<size_t> n = resp.body.Read(buf, std::min(sizeof buf, kMaxAnswer - a.body.size()));
      if (!n.ok()) break;
      a.body.append(buf, *n);
    }
  }
  (void)resp.body.Close();
  return a;
}

Error Client::discover(const Context& ctx) {
  if (!dir.NewOrder.empty()) return Error();
  ZEVRA_ASSIGN_OR_RETURN(answer a, send(ctx, "GET", Directory, ""));
  if (a.status != 200) return Errorf("the ACME directory answered %s", a.status_text);
  return base::json::Unmarshal(a.body, dir);
}

Error Client::freshNonce(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(answer a, send(ctx, "HEAD", dir.NewNonce, ""));
  nonce = a.nonce;
  if (nonce.empty()) return Error::New("the ACME server gave no nonce");
  return Error();
}

Result<std::string> Client::sign(const std::string& url, const std::string* payload, bool with_jwk) {
  std::string header = R"({"alg":"ES256",)";
  if (with_jwk) {
    ZEVRA_ASSIGN_OR_RETURN(std::string jwk, JWK(Key.Public()));
    header += R"("jwk":)" + jwk;
  } else {
    header += R"("kid":)" + base::json::Quote(kid);
  }
  header += R"(,"nonce":)" + base::json::Quote(nonce) + R"(,"url":)" + base::json::Quote(url) + "}";
  const std::string protected_b64 = b64(header);
  const std::string payload_b64 = payload ? b64(*payload) : "";
  const std::string input = protected_b64 + "." + payload_b64;
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes der, crypto::Sign(Key, input));
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes raw, crypto::EcdsaDerToRaw(der));
  return R"({"payload":")" + payload_b64 + R"(","protected":")" + protected_b64 + R"(","signature":")" + b64(raw) +
         R"("})";
}

Result<Client::answer> Client::postRaw(const Context& ctx, const std::string& url, const std::string* payload,
                                       bool with_jwk) {
  for (int attempt = 0;; ++attempt) {
    if (nonce.empty()) ZEVRA_RETURN_IF_ERROR(freshNonce(ctx));
    ZEVRA_ASSIGN_OR_RETURN(std::string body, sign(url, payload, with_jwk));
    nonce.clear();
    ZEVRA_ASSIGN_OR_RETURN(answer a, send(ctx, "POST", url, body));
    nonce = a.nonce;
    if (a.status < 400) return a;
    Problem p;
    (void)base::json::Unmarshal(a.body, p);
    if (p.Type == "urn:ietf:params:acme:error:badNonce" && attempt == 0) continue;
    if (p.Type.empty()) {
      p.Type = a.status_text;
      p.Status = a.status;
    }
    return problemError(p);
  }
}

template <class T>
Result<Client::answer> Client::post(const Context& ctx, const std::string& url, const std::string* payload,
                                    bool with_jwk, T* into) {
  ZEVRA_ASSIGN_OR_RETURN(answer a, postRaw(ctx, url, payload, with_jwk));
  if (into != nullptr && !a.body.empty() && a.content_type.find("json") != std::string::npos) {
    ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(a.body, *into));
  }
  return a;
}

Error Client::Register(const Context& ctx, const std::string& email) {
  ZEVRA_RETURN_IF_ERROR(discover(ctx));
  std::string payload = "{";
  if (!email.empty()) payload += R"("contact":[)" + base::json::Quote("mailto:" + email) + "],";
  payload += R"("termsOfServiceAgreed":true})";
  Result<answer> a = postRaw(ctx, dir.NewAccount, &payload, true);
  if (!a.ok()) return Errorf("making the account: %w", a.error());
  if (a->location.empty()) return Error::New("the ACME server did not say the account's address");
  kid = a->location;
  return Error();
}

Error Client::sleep(const Context& ctx) {
  const base::time::Duration d = Poll.Nanoseconds() > 0 ? Poll : 2 * base::time::kSecond;
  if (!base::context::Sleep(ctx, d)) return ctx.Err();
  return Error();
}

Error Client::authorize(const Context& ctx, const std::string& url, Solver& solver) {
  authz az;
  if (Result<answer> a = post(ctx, url, nullptr, false, &az); !a.ok()) return a.error();
  if (az.Status == "valid") return Error();
  const challenge* ch = nullptr;
  for (const challenge& c : az.Challenges) {
    if (c.Type == "dns-01") {
      ch = &c;
      break;
    }
  }
  if (ch == nullptr) return Error::New("the ACME server offered no DNS challenge");
  std::string domain = az.Identifier.Value;
  if (domain.rfind("*.", 0) == 0) domain.erase(0, 2);
  const std::string name = "_acme-challenge." + domain;
  ZEVRA_ASSIGN_OR_RETURN(std::string value, DNSValue(ch->Token, Key.Public()));
  const std::string challenge_url = ch->URL;
  if (Error err = solver.Present(ctx, name, value); !err.ok()) {
    return Errorf("the DNS record for the challenge: %w", err);
  }
  // The record comes down on every way out, also after the issuance's own
  // context has ended.
  struct cleanUp {
    Solver& s;
    const std::string& n;
    const std::string& v;
    ~cleanUp() { (void)s.CleanUp(base::context::Background(), n, v); }
  } guard{solver, name, value};
  const std::string empty = "{}";
  if (Result<answer> a = postRaw(ctx, challenge_url, &empty, false); !a.ok()) {
    return Errorf("answering the challenge: %w", a.error());
  }
  for (int i = 0; i < kMaxPolls; ++i) {
    ZEVRA_RETURN_IF_ERROR(sleep(ctx));
    authz now;
    if (Result<answer> a = post(ctx, url, nullptr, false, &now); !a.ok()) return a.error();
    if (now.Status == "valid") return Error();
    if (now.Status == "invalid") {
      for (const challenge& c : now.Challenges) {
        if (c.Type == "dns-01" && c.Error_) return Errorf("the challenge failed: %w", problemError(*c.Error_));
      }
      return Error::New("the challenge failed");
    }
  }
  return Error::New("the challenge was not decided in two minutes");
}

Result<std::string> Client::Obtain(const Context& ctx, const std::string& name, const crypto::PrivateKey& cert_key,
                                   Solver& solver) {
  if (kid.empty()) return Error::New("no account: Register first");
  const std::string payload = R"({"identifiers":[{"type":"dns","value":)" + base::json::Quote(name) + "}]}";
  order o;
  Result<answer> made = post(ctx, dir.NewOrder, &payload, false, &o);
  if (!made.ok()) return Errorf("ordering: %w", made.error());
  const std::string order_url = made->location;
  for (const std::string& az : o.Authorizations) ZEVRA_RETURN_IF_ERROR(authorize(ctx, az, solver));
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes csr, crypto::CreateCertificateRequest(name, {name}, cert_key));
  const std::string finalize = R"({"csr":")" + b64(csr) + R"("})";
  if (Result<answer> a = post(ctx, o.Finalize, &finalize, false, &o); !a.ok()) {
    return Errorf("finishing the order: %w", a.error());
  }
  for (int polls = 0;; ++polls) {
    if (o.Status == "valid") {
      Result<answer> cert = postRaw(ctx, o.Certificate, nullptr, false);
      if (!cert.ok()) return Errorf("fetching the certificate: %w", cert.error());
      std::optional<pemBlock> first = firstPem(cert->body);
      if (!first || first->type != "CERTIFICATE") return Error::New("what came back is not a certificate");
      return cert->body;
    }
    if (o.Status == "invalid" || polls >= kMaxPolls) {
      if (o.Error_) return Errorf("the order failed: %w", problemError(*o.Error_));
      return Errorf("the order is %s", o.Status);
    }
    ZEVRA_RETURN_IF_ERROR(sleep(ctx));
    if (Result<answer> a = post(ctx, order_url, nullptr, false, &o); !a.ok()) return a.error();
  }
}

}  // namespace zevra::acme
