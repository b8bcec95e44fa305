#include "internal/acme/acme.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/http/header.h"
#include "internal/base/http/message.h"
#include "internal/base/fs/file.h"
#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/tls/tls.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::acme {
namespace {

namespace crypto = base::crypto;
namespace http = base::http;

std::string unb64(const std::string& s) {
  Result<crypto::Bytes> b = crypto::Base64Decode(s, crypto::Base64::kRawUrl);
  return b.ok() ? *b : "";
}

struct jws {
  std::string payload, protected_, signature;
  void JsonFields(base::json::Fields& f) {
    f("payload", payload);
    f("protected", protected_);
    f("signature", signature);
  }
};
struct jwk {
  std::string crv, kty, x, y;
  void JsonFields(base::json::Fields& f) {
    f("crv", crv);
    f("kty", kty);
    f("x", x);
    f("y", y);
  }
};
struct protectedHeader {
  std::string alg, kid, nonce, url;
  std::optional<jwk> key;
  void JsonFields(base::json::Fields& f) {
    f("alg", alg);
    f("jwk", key);
    f("kid", kid);
    f("nonce", nonce);
    f("url", url);
  }
};

// An ACME authority in miniature: it checks every signature and nonce the
// way a real one does, and its answers are set by each test.
class Authority {
 public:
  Authority() : web_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  std::string URL(const std::string& path) const { return web_.URL(path); }

  int directory_status = 200;
  int bad_nonces = 0;              // POSTs answered with badNonce first
  bool order_problem_untyped = false;
  std::string identifier = "home.example.org";
  std::string authz_status = "pending";
  int authz_polls_to_decide = 1;   // -1: never decided
  std::string decided = "valid";   // or "invalid"
  int order_polls_to_valid = 2;    // after finalize: "processing" until then
  std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

  std::mutex mu;
  int accounts = 0;
  int authz_polls = 0;
  int challenge_answers = 0;
  std::vector<std::string> faults;  // what the client got wrong
  crypto::PublicKey account;

 private:
  std::string nonce() {
    std::string n = "n" + std::to_string(++nonce_seq_);
    issued_.insert(n);
    return n;
  }
  static void json(http::ResponseWriter& w, int status, const std::string& body,
                   const std::string& type = "application/json") {
    w.header().Set("Content-Type", type);
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string path = r.url.path;
    w.header().Set("Replay-Nonce", nonce());
    if (path == "/dir") {
      json(w, directory_status,
           R"({"newNonce":")" + URL("/nonce") + R"(","newAccount":")" + URL("/account") + R"(","newOrder":")" +
               URL("/order") + R"(","meta":{}})");
      return;
    }
    if (path == "/nonce") {
      w.WriteHeader(200);
      return;
    }
    Result<std::string> body = r.body.ReadAll();
    jws j;
    protectedHeader h;
    if (!body.ok() || !base::json::Unmarshal(*body, j).ok() || !base::json::Unmarshal(unb64(j.protected_), h).ok()) {
      faults.push_back("undecodable request to " + path);
      return json(w, 400, R"({"type":"urn:ietf:params:acme:error:malformed"})");
    }
    if (r.header.Get("Content-Type") != "application/jose+json") faults.push_back("content type");
    if (h.alg != "ES256" || h.url != URL(path)) faults.push_back("header " + unb64(j.protected_));
    if (!issued_.erase(h.nonce)) faults.push_back("nonce " + h.nonce + " not issued or spent");
    crypto::PublicKey key = account;
    if (h.key) {
      if (path != "/account" || !h.kid.empty()) faults.push_back("jwk outside newAccount");
      key = *crypto::P256PublicKeyFromRaw("\x04" + unb64(h.key->x) + unb64(h.key->y));
    } else if (h.kid != URL("/acct/1")) {
      faults.push_back("kid " + h.kid);
    }
    Result<crypto::Bytes> der = crypto::EcdsaRawToDer(unb64(j.signature));
    if (!key || !der.ok() || !crypto::Verify(key, j.protected_ + "." + j.payload, *der)) {
      faults.push_back("bad signature on " + path);
    }
    if (bad_nonces > 0) {
      --bad_nonces;
      return json(w, 400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
                  "application/problem+json");
    }
    const std::string payload = unb64(j.payload);
    if (path == "/account") {
      if (!account) account = key;
      if (!account.Equal(key)) faults.push_back("second account key");
      ++accounts;
      w.header().Set("Location", URL("/acct/1"));
      return json(w, accounts == 1 ? 201 : 200, R"({"status":"valid"})");
    }
    if (path == "/order") {
      if (order_problem_untyped) return json(w, 403, "{}");
      if (payload != R"({"identifiers":[{"type":"dns","value":")" + identifier + R"("}]})") {
        faults.push_back("order " + payload);
      }
      w.header().Set("Location", URL("/order/1"));
      return json(w, 201, orderJSON("pending"));
    }
    if (path == "/authz/1") {
      if (!payload.empty()) faults.push_back("POST-as-GET with a payload");
      std::string status = authz_status;
      if (challenge_answers > 0) {
        ++authz_polls;
        if (authz_polls_to_decide >= 0 && authz_polls >= authz_polls_to_decide) status = decided;
      }
      const std::string err = status == "invalid" ? R"(,"error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no TXT record"})" : "";
      return json(w, 200,
                  R"({"status":")" + status + R"(","identifier":{"type":"dns","value":")" + identifier +
                      R"("},"challenges":[{"type":"http-01","url":"x","token":"t0","status":"pending"},)" +
                      R"({"type":"dns-01","url":")" + URL("/chall/1") + R"(","token":"tok-1","status":"pending")" +
                      err + "}]}");
    }
    if (path == "/chall/1") {
      if (payload != "{}") faults.push_back("challenge answer " + payload);
      ++challenge_answers;
      return json(w, 200, R"({"type":"dns-01","status":"processing"})");
    }
    if (path == "/finalize") {
      finalized_ = true;
      csr_ = unb64(payload.substr(8, payload.size() - 10));
      return json(w, 200, orderJSON(order_polls_to_valid == 0 ? "valid" : "processing"));
    }
    if (path == "/order/1") {
      ++order_polls_;
      return json(w, 200, orderJSON(finalized_ && order_polls_ >= order_polls_to_valid ? "valid" : "processing"));
    }
    if (path == "/cert/1") {
      return json(w, 200, certificate, "application/pem-certificate-chain");
    }
    json(w, 404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no such thing"})");
  }
  std::string orderJSON(const std::string& status) {
    return R"({"status":")" + status + R"(","authorizations":[")" + URL("/authz/1") + R"("],"finalize":")" +
           URL("/finalize") + R"(","certificate":")" + URL("/cert/1") + R"("})";
  }

  testsupport::LoopbackWeb web_;
  int nonce_seq_ = 0;
  std::set<std::string> issued_;
  bool finalized_ = false;
  int order_polls_ = 0;
  std::string csr_;
};

struct RecordingSolver : Solver {
  std::vector<std::string> calls;
  Error present_err;
  Error Present(const Context&, const std::string& name, const std::string& value) override {
    calls.push_back("present " + name + " " + value);
    return present_err;
  }
  Error CleanUp(const Context& ctx, const std::string& name, const std::string& value) override {
    calls.push_back(std::string(ctx.Done() ? "ended " : "") + "cleanup " + name + " " + value);
    return Error();
  }
};

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Directory = ca_.URL("/dir");
    client_.Key = *NewKey();
    client_.Poll = base::time::kMillisecond;
    cert_key_ = *NewKey();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(ca_.mu);
    EXPECT_TRUE(ca_.faults.empty()) << ca_.faults.front();
  }
  std::string value() { return *DNSValue("tok-1", client_.Key.Public()); }

  Authority ca_;
  Client client_;
  crypto::PrivateKey cert_key_;
  RecordingSolver solver_;
  Context ctx_;
};

TEST_F(AcmeTest, RegistersOnceAndObtainsAChain) {
  ASSERT_TRUE(client_.Register(ctx_, "admin@example.org").ok());
  Client again;
  again.Directory = client_.Directory;
  again.Key = client_.Key;
  ASSERT_TRUE(again.Register(ctx_, "").ok());
  EXPECT_EQ(ca_.accounts, 2);  // the same account, found again

  Result<std::string> chain = client_.Obtain(ctx_, "home.example.org", cert_key_, solver_);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(*chain, ca_.certificate);
  const std::string rec = "_acme-challenge.home.example.org " + value();
  EXPECT_EQ(solver_.calls, (std::vector<std::string>{"present " + rec, "cleanup " + rec}));
}

TEST_F(AcmeTest, BadNonceIsRetriedOnce) {
  ca_.bad_nonces = 1;
  EXPECT_TRUE(client_.Register(ctx_, "").ok());
  ca_.bad_nonces = 2;
  Client other;
  other.Directory = client_.Directory;
  other.Key = *NewKey();
  Error err = other.Register(ctx_, "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "making the account: badNonce: stale");
  ASSERT_NE(base::errors::As<Problem>(err), nullptr);
  EXPECT_EQ(base::errors::As<Problem>(err)->Type, "urn:ietf:params:acme:error:badNonce");
}

TEST_F(AcmeTest, RefusalsAndTheirTexts) {
  ca_.directory_status = 201;
  Error err = client_.Register(ctx_, "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "the ACME directory answered 201 Created");

  ca_.directory_status = 200;
  Result<std::string> none = client_.Obtain(ctx_, "home.example.org", cert_key_, solver_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no account: Register first");

  ASSERT_TRUE(client_.Register(ctx_, "").ok());
  ca_.order_problem_untyped = true;
  Result<std::string> refused = client_.Obtain(ctx_, "home.example.org", cert_key_, solver_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ordering: 403 Forbidden");
  EXPECT_EQ(base::errors::As<Problem>(refused.error())->Status, 403);
}

TEST_F(AcmeTest, AuthorizationOutcomes) {
  struct Case {
    std::string what;
    std::string identifier, authz_status, decided;
    int polls_to_decide;
    std::string certificate;
    std::string want;  // empty: success
    bool presented;
    int polls;
  };
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      {"already valid", "home.example.org", "valid", "valid", 1, cert, "", false, 0},
      {"wildcard", "*.example.org", "pending", "valid", 1, cert, "", true, 1},
      {"challenge failed", "home.example.org", "pending", "invalid", 1, cert,
       "the challenge failed: unauthorized: no TXT record", true, 1},
      {"never decided", "home.example.org", "pending", "valid", -1, cert,
       "the challenge was not decided in two minutes", true, 61},
      {"not a certificate", "home.example.org", "pending", "valid", 1,
       "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n" + cert, "what came back is not a certificate",
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Authority ca;
    ca.identifier = c.identifier;
    ca.authz_status = c.authz_status;
    ca.decided = c.decided;
    ca.authz_polls_to_decide = c.polls_to_decide;
    ca.certificate = c.certificate;
    Client client;
    client.Directory = ca.URL("/dir");
    client.Key = *NewKey();
    client.Poll = base::time::kMillisecond;
    RecordingSolver solver;
    ASSERT_TRUE(client.Register(ctx_, "").ok());
    Result<std::string> chain = client.Obtain(ctx_, c.identifier, cert_key_, solver);
    EXPECT_EQ(chain.ok() ? "" : chain.error().message(), c.want);
    const std::string name =
        "_acme-challenge." + (c.identifier.rfind("*.", 0) == 0 ? c.identifier.substr(2) : c.identifier);
    const std::string rec = name + " " + *DNSValue("tok-1", client.Key.Public());
    const std::vector<std::string> want =
        c.presented ? std::vector<std::string>{"present " + rec, "cleanup " + rec} : std::vector<std::string>();
    EXPECT_EQ(solver.calls, want);
    std::lock_guard<std::mutex> lock(ca.mu);
    EXPECT_EQ(ca.authz_polls, c.polls);
    EXPECT_TRUE(ca.faults.empty()) << ca.faults.front();
  }
}

TEST_F(AcmeTest, RecordComesDownWhenTheContextEnds) {
  ASSERT_TRUE(client_.Register(ctx_, "").ok());
  ca_.authz_polls_to_decide = -1;
  client_.Poll = 10 * base::time::kMillisecond;
  auto [ctx, cancel] = base::context::WithCancel(ctx_);
  struct CancellingSolver : RecordingSolver {
    base::context::CancelFunc cancel;
    Error Present(const Context& c, const std::string& n, const std::string& v) override {
      cancel();  // the issuance is called off as soon as the record is up
      return RecordingSolver::Present(c, n, v);
    }
  } solver;
  solver.cancel = cancel;
  Result<std::string> chain = client_.Obtain(ctx, "home.example.org", cert_key_, solver);
  ASSERT_FALSE(chain.ok());
  ASSERT_EQ(solver.calls.size(), 2u);
  EXPECT_EQ(solver.calls[1].rfind("cleanup _acme-challenge.home.example.org ", 0), 0u) << solver.calls[1];
}

TEST(AcmeKeys, JwkThumbprintAndKeyText) {
  // Keys whose coordinate starts with a zero byte keep all 32 bytes.
  for (int i = 0, found = 0; i < 4000 && found == 0; ++i) {
    crypto::PrivateKey k = *NewKey();
    const crypto::Bytes raw = *k.Public().Raw();
    if (raw[1] != 0 && raw[33] != 0) continue;
    found = 1;
    const std::string jwk_text = *JWK(k.Public());
    EXPECT_EQ(jwk_text, R"({"crv":"P-256","kty":"EC","x":")" +
                            crypto::Base64Encode(raw.substr(1, 32), crypto::Base64::kRawUrl) + R"(","y":")" +
                            crypto::Base64Encode(raw.substr(33, 32), crypto::Base64::kRawUrl) + R"("})");
    EXPECT_EQ(unb64(crypto::Base64Encode(raw.substr(1, 32), crypto::Base64::kRawUrl)).size(), 32u);
    EXPECT_EQ(*Thumbprint(k.Public()), crypto::Base64Encode(crypto::Sha256(jwk_text), crypto::Base64::kRawUrl));
    EXPECT_EQ(DNSValue("tok", k.Public())->size(), 43u);
  }

  crypto::PrivateKey key = *NewKey();
  const std::string pem = *KeyPEM(key);
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(ParseKey(pem)->Public().Equal(key.Public()));
  // Any block type is read as SEC 1.
  std::string relabelled = pem;
  for (const char* from : {"BEGIN EC PRIVATE KEY", "END EC PRIVATE KEY"}) {
    const size_t at = relabelled.find(from);
    relabelled.replace(at, std::strlen(from), std::string(from).substr(0, 4) == "BEGI" ? "BEGIN THING" : "END THING");
  }
  EXPECT_TRUE(ParseKey("junk before\n" + relabelled)->Public().Equal(key.Public()));
  Result<crypto::PrivateKey> none = ParseKey("no pem here");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no key in it");
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The real authority software on loopback, its challenges taken as passed
// (it would otherwise ask public DNS), its TLS certificate made here.
TEST(AcmePebble, RegistersOnceAndObtainsACertificate) {
  if (::access("/usr/bin/pebble", X_OK) != 0) GTEST_SKIP() << "pebble is not installed";
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  testsupport::TempDir dir("acme-pebble");
  crypto::PrivateKey tls_key = *crypto::GenerateP256();
  crypto::CertificateTemplate t;
  t.common_name = "pebble";
  t.dns_names = {"localhost"};
  t.ip_addresses = {"127.0.0.1"};
  t.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
  t.ext_key_usage = crypto::kServerAuth;
  crypto::Certificate tls_cert = *crypto::CreateSelfSigned(t, tls_key);
  ASSERT_TRUE(base::fs::WriteFile(dir.File("cert.pem"), tls_cert.Pem(), 0600).ok());
  ASSERT_TRUE(base::fs::WriteFile(dir.File("key.pem"), *tls_key.Pem(), 0600).ok());
  const int port = freePort(), mgmt = freePort(), http_port = freePort(), tls_port = freePort();
  ASSERT_TRUE(port && mgmt && http_port && tls_port);
  const std::string cfg = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(port) +
                          R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmt) +
                          R"(","certificate":")" + dir.File("cert.pem") + R"(","privateKey":")" + dir.File("key.pem") +
                          R"(","httpPort":)" + std::to_string(http_port) + R"(,"tlsPort":)" +
                          std::to_string(tls_port) + R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  ASSERT_TRUE(base::fs::WriteFile(dir.File("pebble.json"), cfg, 0600).ok());
  testsupport::ChildOptions opts;
  opts.env = {{"PEBBLE_VA_ALWAYS_VALID", "1"}, {"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}};
  testsupport::Child pebble({"/usr/bin/pebble", "-config", dir.File("pebble.json"), "-dnsserver", "127.0.0.1:1"},
                            dir.File("pebble.log"), opts);
  testsupport::Seen up = testsupport::WaitForInFile(dir.File("pebble.log"), "Listening on: 127.0.0.1:" + std::to_string(port),
                                                    testsupport::Match::kSubstring);
  ASSERT_TRUE(up.found) << up.text;

  http::Client web;
  auto tls = std::make_shared<base::tls::ClientConfig>();
  tls->root_cas = {tls_cert};
  web.tls = tls;
  web.timeout = 30 * base::time::kSecond;
  Context ctx;
  Client client;
  client.Directory = "https://127.0.0.1:" + std::to_string(port) + "/dir";
  client.Key = *NewKey();
  client.HTTP = &web;
  client.Poll = 50 * base::time::kMillisecond;
  ASSERT_TRUE(client.Register(ctx, "admin@example.org").ok());
  Client again;
  again.Directory = client.Directory;
  again.Key = client.Key;
  again.HTTP = &web;
  ASSERT_TRUE(again.Register(ctx, "").ok());
  EXPECT_FALSE(client.AccountURL().empty());
  EXPECT_EQ(again.AccountURL(), client.AccountURL());

  RecordingSolver solver;
  crypto::PrivateKey cert_key = *NewKey();
  Result<std::string> chain = client.Obtain(ctx, "home.example.org", cert_key, solver);
  ASSERT_TRUE(chain.ok()) << chain.error().message() << "\n" << pebble.Output();
  EXPECT_EQ(solver.calls.size(), 2u);
  Result<crypto::Certificate> leaf = crypto::ParseCertificatePem(*chain);
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(leaf->SubjectPublicKey().Equal(cert_key.Public()));
  ASSERT_TRUE(base::fs::WriteFile(dir.File("chain.pem"), *chain, 0600).ok());
  const std::string cmd = "openssl x509 -in " + dir.File("chain.pem") + " -noout -ext subjectAltName 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("DNS:home.example.org"), std::string::npos) << out;
}

}  // namespace
}  // namespace zevra::acme
