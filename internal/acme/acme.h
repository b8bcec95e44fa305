// A small ACME client (RFC 8555) that obtains a certificate for one DNS
// name by the dns-01 challenge. The account key is ECDSA P-256 and every
// request is a JWS signed with ES256. The client keeps no files: keys come
// in and go out as values. One client serves one issuance, used by one
// task from start to end, so it needs no lock.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::base::http {
class Client;
struct Response;
}  // namespace zevra::base::http

namespace zevra::acme {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// The problem document an authority answers with; carried as an error's
// payload, its text the shortened type and the detail.
struct Problem {
  std::string Type;
  std::string Detail;
  int64_t Status = 0;
  std::string Text() const;
  void JsonFields(base::json::Fields& f);
};

// Publishes and withdraws a challenge's TXT record. Present returns once
// the record is published and visible.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual Error Present(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual Error CleanUp(const Context& ctx, const std::string& name, const std::string& value) = 0;
};

Result<base::crypto::PrivateKey> NewKey();
Result<std::string> KeyPEM(const base::crypto::PrivateKey& key);
// The first PEM block of text, whatever its type, read as an SEC 1 key.
Result<base::crypto::PrivateKey> ParseKey(std::string_view text);
// The JWK text of a P-256 public key, members in the order RFC 7638 sorts them.
Result<std::string> JWK(const base::crypto::PublicKey& key);
Result<std::string> Thumbprint(const base::crypto::PublicKey& key);
// The TXT record value for a challenge token.
Result<std::string> DNSValue(const std::string& token, const base::crypto::PublicKey& key);

class Client {
 public:
  std::string Directory;
  base::crypto::PrivateKey Key;
  // When unset every request gets a fresh client limited to 30 s that
  // checks HTTPS against the system's roots.
  base::http::Client* HTTP = nullptr;
  // The wait before each poll; 2 s when not positive.
  base::time::Duration Poll;

  // Makes or finds the account of Key.
  Error Register(const Context& ctx, const std::string& email);
  // The PEM chain for name, over the public half of cert_key.
  Result<std::string> Obtain(const Context& ctx, const std::string& name, const base::crypto::PrivateKey& cert_key,
                             Solver& solver);

  // The account's URL once Register has run.
  const std::string& AccountURL() const { return kid; }

  struct directory {
    std::string NewNonce, NewAccount, NewOrder;
    void JsonFields(base::json::Fields& f);
  };

 private:
  struct answer {
    int status = 0;
    std::string location;
    std::string content_type;
    std::string body;
    std::string nonce;        // Replay-Nonce, possibly empty
    std::string status_text;  // "200 OK"
  };

  Error discover(const Context& ctx);
  Error freshNonce(const Context& ctx);
  Result<std::string> sign(const std::string& url, const std::string* payload, bool with_jwk);
  Result<answer> send(const Context& ctx, const std::string& method, const std::string& url, const std::string& body);
  // payload null: POST-as-GET. into, when set, takes a JSON answer.
  template <class T>
  Result<answer> post(const Context& ctx, const std::string& url, const std::string* payload, bool with_jwk, T* into);
  Result<answer> postRaw(const Context& ctx, const std::string& url, const std::string* payload, bool with_jwk);
  Error authorize(const Context& ctx, const std::string& url, Solver& solver);
  Error sleep(const Context& ctx);

  directory dir;
  std::string kid;
  std::string nonce;
};

}  // namespace zevra::acme
