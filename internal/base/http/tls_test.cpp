/*
 * Runs the TLS support of the HTTP server and client end to end, against curl, against openssl's
 * s_client and against each other. A typical test takes a fresh config and the fixture's
 * certificates, adjusts the config, starts a TestServer with it and makes requests. Where the
 * result of the handshake matters, the TLSReport handler writes the server's view of it into the
 * body, so that one string comparison checks server name, protocol, peer and version together. The
 * later tests go below that level: TLS carried inside TLS over a socket pair, work with no TLS
 * layer set, and key pairs read from PEM.
 */
#include "internal/base/tls/tls.h"

#include <future>

#include "gtest/gtest.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/httptest_test.h"
#include "internal/base/http/layer.h"
#include "internal/base/http/server.h"

namespace zevra::base::http {
namespace {

using namespace std::chrono_literals;
using httptest::Certs;
using httptest::RunTool;
using httptest::TempDir;
using httptest::TestServer;

// Gives "nobody" both for a plain connection and for TLS without a client certificate. Otherwise
// it reads the first certificate of the chain, which in TLS is the sender's own; its issuers
// follow it.
std::string peerName(const Request& r) {
  if (!r.tls || r.tls->peer_certificates.empty()) return "nobody";
  return r.tls->peer_certificates[0].SubjectCommonName();
}

// Writes what the handler saw of the connection's TLS state.
Handler TLSReport() {
  // The tests compare this text whole, so a change to its wording or order breaks them. A server
  // name the client did not send leaves its field empty: a request to an IP address reports "sni=
  // alpn=http/1.1 ...".
  return [](ResponseWriter& w, Request& r) {
    if (!r.tls) {
      (void)w.Write("plain");
      return;
    }
    (void)w.Write("sni=" + r.tls->server_name + " alpn=" + r.tls->negotiated_protocol + " peer=" + peerName(r) +
                  " tls13=" + (r.tls->version == base::tls::Version::kTLS13 ? "yes" : "no"));
  };
}

// GoogleTest builds a new fixture for each test, so the directory and the certificates are not
// shared between tests.
class TLSTest : public ::testing::Test {
 protected:
  // Has to stay above certs_: members are initialised in the order they are declared, and certs_
  // is built from this directory.
  TempDir dir_;
  Certs certs_{dir_};

  // Makes a new object on each call, so a test can change its fields without touching the config
  // of another server in the same test. It leaves client_auth alone; a test that wants client
  // certificates sets it.
  std::shared_ptr<base::tls::ServerConfig> ServerConfig() {
    auto cfg = std::make_shared<base::tls::ServerConfig>();
    cfg->certificates = {certs_.server};
    return cfg;
  }
  // Names the test CA as the only root. A server passes if its certificate chains to that CA, and
  // the self-signed pinned identity does not.
  std::shared_ptr<base::tls::ClientConfig> ClientConfig() {
    auto cfg = std::make_shared<base::tls::ClientConfig>();
    cfg->root_cas = {certs_.ca};
    return cfg;
  }
  void NeedTool(const char* name) {
    if (!httptest::HaveTool(name)) GTEST_SKIP() << name << " is not installed";
  }
};

TEST_F(TLSTest, CurlWithClientCertificate) {
  NeedTool("curl");
  auto cfg = ServerConfig();
  // Two conditions at once: the client has to send a certificate, and it has to chain to
  // client_cas. The three curl runs below meet both, miss the first and miss the second.
  cfg->client_auth = base::tls::ClientAuth::kRequireAndVerifyClientCert;
  cfg->client_cas = {certs_.ca};
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = cfg; }, true);
  const std::string url = "https://localhost:" + srv.port() + "/";
  auto r = RunTool({"curl", "-sS", "--cacert", certs_.ca_file, "--cert", certs_.client_file, "--key",
                    certs_.client_key_file, url});
  ASSERT_EQ(r.status, 0) << r.err;
  // ServerConfig sets no next_protos, yet http/1.1 is expected here: the HTTP server has to offer
  // it without being told. "alice" is the common name in the client's certificate.
  EXPECT_EQ(r.out, "sni=localhost alpn=http/1.1 peer=alice tls13=yes");
  // Without a certificate the handshake fails.
  r = RunTool({"curl", "-sS", "--cacert", certs_.ca_file, url});
  EXPECT_NE(r.status, 0) << r.out;
  // A certificate from an unknown issuer is refused as well.
  r = RunTool({"curl", "-sS", "--cacert", certs_.ca_file, "--cert", certs_.pinned_file, "--key",
               certs_.pinned_key_file, url});
  EXPECT_NE(r.status, 0) << r.out;
  // Looks for a single entry, which either of the two refused runs may have written. The port
  // after the last colon differs from run to run and is left out.
  EXPECT_NE(srv.Log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << srv.Log();
}

// A client that gives up on an answer ends its request's context at once,
// also when it says goodbye over TLS first (curl sends close_notify before
// it closes), which leaves bytes waiting on the socket.
TEST_F(TLSTest, AClientThatGivesUpEndsTheRequestsContext) {
  NeedTool("curl");
  // Declared before srv and so destroyed after it, since the handler writes to it from the
  // server's side.
  std::promise<Error> ended;
  TestServer srv(
      [&](ResponseWriter&, Request& r) {
        // Bounded, so that a context that never ends fails the test rather
        // than hangs it.
        auto [bound, cancel] = context::WithTimeout(r.ctx(), 60s);
        bound.Wait();
        // Tells the two endings apart. If the client's departure ended the request's context, its
        // own error is passed on, which should be ErrCanceled. If just the 60 second bound ran
        // out, the bound's error is passed on and the last expectation fails.
        ended.set_value(r.ctx().Done() ? r.ctx().Err() : bound.Err());
        cancel();
      },
      [&](Server& s) { s.tls = ServerConfig(); }, true);
  auto r = RunTool({"curl", "-sS", "--max-time", "1", "--cacert", certs_.ca_file,
                    "https://localhost:" + srv.port() + "/"});
  EXPECT_NE(r.status, 0) << "curl gave up";
  auto fut = ended.get_future();
  // Waits longer than the handler's 60 second bound, so a context that never ends is reported by
  // the error check below and not as a missing result.
  ASSERT_EQ(fut.wait_for(90s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(fut.get(), context::ErrCanceled)) << "the request ran until its own bound";
}

TEST_F(TLSTest, CertificateChosenByServerNameWithCurlResolve) {
  NeedTool("curl");
  auto cfg = ServerConfig();
  // Called with the client's hello, before a certificate is sent. Any name but other.test, and a
  // hello without a name, falls through to the usual server certificate.
  cfg->get_certificate = [this](const base::tls::ClientHelloInfo& hello) -> Result<base::tls::Certificate> {
    if (hello.server_name == "other.test") return certs_.other;
    return certs_.server;
  };
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = cfg; }, true);
  for (std::string name : {"other.test", "example.test"}) {
    SCOPED_TRACE(name);
    auto r = RunTool({"curl", "-sS", "--cacert", certs_.ca_file, "--resolve", name + ":" + srv.port() + ":127.0.0.1",
                      "https://" + name + ":" + srv.port() + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sni=" + name + " alpn=http/1.1 peer=nobody tls13=yes");
  }
}

TEST_F(TLSTest, OpenSSLClientALPN) {
  NeedTool("openssl");
  auto cfg = ServerConfig();
  // An explicit list takes the place of the server's default offer, so http/1.1 has to be named
  // here for the second case to find a match.
  cfg->next_protos = {"zevra-relay/1", "http/1.1"};
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = cfg; }, true);
  struct Case {
    std::string offer;
    std::string want;
  };
  // One case for each way the choice can go: the offer matches; of two offers only the second is
  // known; nothing matches. In the last the server must refuse the handshake with an alert, not go
  // on without a protocol.
  for (const Case& tc : std::vector<Case>{{"zevra-relay/1", "ALPN protocol: zevra-relay/1"},
                                          {"h2,http/1.1", "ALPN protocol: http/1.1"},
                                          {"h2", "no application protocol"}}) {
    SCOPED_TRACE(tc.offer);
    auto r = RunTool({"openssl", "s_client", "-connect", srv.addr(), "-servername", "localhost", "-CAfile",
                      certs_.ca_file, "-alpn", tc.offer},
                     "");
    // Searches both streams, as s_client reports the agreed protocol and a failed handshake in
    // different places.
    EXPECT_NE((r.out + r.err).find(tc.want), std::string::npos) << r.out << r.err;
  }
}

// Over TLS 1.2 the server takes only ECDHE with AES-GCM or
// ChaCha20-Poly1305, whatever its certificate's key.
TEST_F(TLSTest, TLS12SuitesAreForwardSecretAEADOnly) {
  NeedTool("openssl");
  TestServer srv(
      TLSReport(), [&](Server& s) { s.tls = ServerConfig(); }, true);
  struct Case {
    std::string suites;
    bool taken;
  };
  // The first three rows pair ECDSA with RSA suites, so the result does not hang on the kind of
  // key in the certificate. The refused rows each miss one thing: the CBC suites are not AEAD, the
  // plain AES128-GCM-SHA256 kind has no ephemeral key exchange and so no forward secrecy, and DHE
  // has both in its GCM suite but is not ECDHE.
  for (const Case& tc : std::vector<Case>{
           {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", true},
           {"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384", true},
           {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", true},
           {"ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", false},
           {"ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256", false},
           {"AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA", false},
           {"DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA", false},
       }) {
    SCOPED_TRACE(tc.suites);
    auto r = RunTool({"openssl", "s_client", "-connect", srv.addr(), "-servername", "localhost", "-CAfile",
                      certs_.ca_file, "-tls1_2", "-cipher", tc.suites},
                     "");
    // Asks for the positive line as well as the absence of "(NONE)". If openssl stops before it
    // prints a session summary, neither text is there, and that must count as not taken.
    const bool taken = (r.out + r.err).find("Cipher is (NONE)") == std::string::npos &&
                       (r.out + r.err).find("New, TLSv1.2, Cipher is ") != std::string::npos;
    EXPECT_EQ(taken, tc.taken) << r.out << r.err;
  }
}

TEST_F(TLSTest, OpenSSLClientCertificateRequestedButNotVerified) {
  NeedTool("openssl");
  auto cfg = ServerConfig();
  // Asks for a certificate but neither insists on one nor checks its issuer. The self-signed one
  // gets through, and the callback below is the only check on it.
  cfg->client_auth = base::tls::ClientAuth::kRequestClientCert;
  std::mutex mu;
  std::vector<std::string> pins;
  // The caller's own check sees the chain as sent: here it records the
  // fingerprint it would pin.
  cfg->verify_peer_certificate = [&](const std::vector<crypto::Certificate>& chain) -> Error {
    // The callback runs on the server's side of the connection while the test body runs here, so
    // both take the lock before they touch pins.
    std::lock_guard<std::mutex> lock(mu);
    pins.push_back(crypto::HexEncode(chain.at(0).Fingerprint()));
    return Error();
  };
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = cfg; }, true);
  // "Connection: close" and -ign_eof belong together. The option keeps s_client reading after its
  // input ends, and the header makes the server close once it has answered, which is what ends the
  // tool.
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto r = RunTool({"openssl", "s_client", "-connect", srv.addr(), "-servername", "localhost", "-ign_eof", "-cert",
                    certs_.pinned_file, "-key", certs_.pinned_key_file},
                   request);
  EXPECT_NE(r.out.find("peer=pinned peer"), std::string::npos) << r.out << r.err;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one entry: the check ran once for the one handshake so far. The count is taken
    // before the second client connects.
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0], crypto::HexEncode(certs_.pinned.chain[0].Fingerprint()));
  }
  // Asked for, not required: a client without one gets through.
  r = RunTool({"openssl", "s_client", "-connect", srv.addr(), "-servername", "localhost", "-ign_eof"}, request);
  EXPECT_NE(r.out.find("peer=nobody"), std::string::npos) << r.out << r.err;
}

// An exported value depends on the session's secrets, the label, the context and the length. Both
// ends of one connection must get the same bytes, and a second connection gets others, which is
// why the openssl part compares against its own response and not against the first one.
TEST_F(TLSTest, ExportedKeyingMaterialMatchesOnBothEnds) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // 32 bytes give 64 hex digits, so the body is 64 + 1 + 64 = 129 characters: the value with
        // a context, a space, then the value without one.
        auto with = r.tls->ExportKeyingMaterial("EXPORTER-zevra-test", std::string_view("channel"), 32);
        auto without = r.tls->ExportKeyingMaterial("EXPORTER-zevra-test", std::nullopt, 32);
        (void)w.Write(crypto::HexEncode(*with) + " " + crypto::HexEncode(*without));
      },
      [&](Server& s) { s.tls = ServerConfig(); }, true);
  Client client;
  client.tls = ClientConfig();
  auto resp = client.Get(context::Background(), "https://localhost:" + srv.port() + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_TRUE(resp->tls);
  EXPECT_EQ(resp->tls->version, base::tls::Version::kTLS13);
  auto with = resp->tls->ExportKeyingMaterial("EXPORTER-zevra-test", std::string_view("channel"), 32);
  auto without = resp->tls->ExportKeyingMaterial("EXPORTER-zevra-test", std::nullopt, 32);
  ASSERT_TRUE(with.ok()) << with.error().message();
  const std::string server_side = httptest::BodyOf(*resp);
  EXPECT_EQ(server_side, crypto::HexEncode(*with) + " " + crypto::HexEncode(*without));
  // Same connection, context and length, but another label: the result has to differ, or two uses
  // of the exporter would share a key.
  EXPECT_NE(*with, *resp->tls->ExportKeyingMaterial("EXPORTER-other", std::string_view("channel"), 32));

  // openssl's own client exports without a context; it prints the value.
  if (!httptest::HaveTool("openssl")) return;
  auto r = RunTool({"openssl", "s_client", "-connect", srv.addr(), "-servername", "localhost", "-ign_eof",
                    "-keymatexport", "EXPORTER-zevra-test", "-keymatexportlen", "32"},
                   "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const size_t at = r.out.find("Keying material: ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  // "Keying material: " is 17 characters long, and the 64 hex digits of the 32 bytes follow it.
  // They are lowered next, because openssl prints capitals and HexEncode's text is compared as it
  // stands.
  std::string theirs = r.out.substr(at + 17, 64);
  for (char& c : theirs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last blank line is the one between the response's headers and its body, so the 129
  // characters after it are the handler's text.
  const std::string served = r.out.substr(r.out.rfind("\r\n\r\n") + 4, 129);
  // Skips the first value and the space, 64 + 1 = 65, to reach the value exported without a
  // context, the kind openssl computed.
  EXPECT_EQ(served.substr(65, 64), theirs) << r.out;
}

TEST_F(TLSTest, PinnedPeersOnBothSides) {
  // Machine to machine: both present self-signed identities and each
  // checks the other's fingerprint itself.
  auto pin = [](const crypto::Certificate& want) {
    // Captures the certificate by value, because the returned function is kept in a config and is
    // called after pin has returned. An empty chain is refused before chain[0] is read.
    return [want](const std::vector<crypto::Certificate>& chain) -> Error {
      if (chain.empty() || !chain[0].Equal(want)) return errors::New("peer is not the paired machine");
      return Error();
    };
  };
  auto cfg = std::make_shared<base::tls::ServerConfig>();
  cfg->certificates = {certs_.pinned};
  // A certificate is required but its issuer is not checked, so the pin alone decides who may
  // connect.
  cfg->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  cfg->verify_peer_certificate = pin(certs_.pinned.chain[0]);
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = cfg; }, true);

  struct Case {
    std::string name;
    crypto::Certificate server_pin;
    bool client_cert;
    std::string want_error;  // "" for success
  };
  // Both machines use the same pinned identity here, so one certificate serves as the right pin on
  // either side. The second case fails in the client's check, the third in the server's demand for
  // a certificate.
  std::vector<Case> cases = {
      {"both pins hold", certs_.pinned.chain[0], true, ""},
      {"client pins another server", certs_.other.chain[0], true, "peer is not the paired machine"},
      {"client without certificate", certs_.pinned.chain[0], false, "tls"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ccfg = std::make_shared<base::tls::ClientConfig>();
    // Turns off the usual check of chain and name, which a self-signed certificate reached by IP
    // address would not pass. The pin callback takes its place and must always be set along with
    // it.
    ccfg->insecure_skip_verify = true;
    ccfg->verify_peer_certificate = pin(tc.server_pin);
    if (tc.client_cert) ccfg->certificates = {certs_.pinned};
    Client client;
    client.tls = ccfg;
    auto resp = client.Get(context::Background(), "https://" + srv.addr() + "/");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(httptest::BodyOf(*resp), "sni= alpn=http/1.1 peer=pinned peer tls13=yes");
    } else {
      ASSERT_FALSE(resp.ok());
      // In the third case the refusal comes from the server. Under TLS 1.3 a client may finish its
      // own handshake before it learns of that, so the case asks for no more than "tls" in the
      // message.
      EXPECT_NE(resp.error().message().find(tc.want_error), std::string::npos) << resp.error().message();
    }
  }
}

TEST_F(TLSTest, ClientChecksChainNameAndVersion) {
  auto cfg12 = ServerConfig();
  // Caps this server at 1.2, so a client that does not object ends up there, and one with a
  // minimum of 1.3 shares no version with it.
  cfg12->max_version = base::tls::Version::kTLS12;
  TestServer srv12(TLSReport(), [&](Server& s) { s.tls = cfg12; }, true);
  TestServer srv(TLSReport(), [&](Server& s) { s.tls = ServerConfig(); }, true);

  struct Case {
    std::string name;
    std::string url;
    // Applied to a fresh client config for each case, so that one case's change does not carry
    // over to the next.
    std::function<void(base::tls::ClientConfig&)> tweak;
    std::string want;  // body on success, else a part of the error
    bool ok;
  };
  // The third and fourth case go to the same address. The name to check is taken from the URL,
  // here the IP address, unless server_name overrides it. An IP address is checked against the
  // certificate but is not sent as a server name, hence "sni=" with nothing after it.
  std::vector<Case> cases = {
      {"TLS 1.2 is spoken when the server wants it", "https://localhost:" + srv12.port() + "/",
       [](base::tls::ClientConfig&) {}, "sni=localhost alpn=http/1.1 peer=nobody tls13=no", true},
      {"a client that wants 1.3 refuses 1.2", "https://localhost:" + srv12.port() + "/",
       [](base::tls::ClientConfig& c) { c.min_version = base::tls::Version::kTLS13; }, "tls: handshake", false},
      {"an IP address is checked against the certificate", "https://127.0.0.1:" + srv.port() + "/",
       [](base::tls::ClientConfig&) {}, "sni= alpn=http/1.1 peer=nobody tls13=yes", true},
      {"a name the certificate does not hold", "https://127.0.0.1:" + srv.port() + "/",
       [](base::tls::ClientConfig& c) { c.server_name = "elsewhere.test"; }, "tls: failed to verify certificate", false},
      {"an unknown issuer", "https://localhost:" + srv.port() + "/",
       [this](base::tls::ClientConfig& c) { c.root_cas = {certs_.pinned.chain[0]}; },
       "tls: failed to verify certificate", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ccfg = ClientConfig();
    tc.tweak(*ccfg);
    Client client;
    client.tls = ccfg;
    auto resp = client.Get(context::Background(), tc.url);
    if (tc.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(httptest::BodyOf(*resp), tc.want);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().message().find(tc.want), std::string::npos) << resp.error().message();
    }
  }
}

// The relay's data path: an outer TLS connection carries a line of its own
// protocol, then a visitor's TLS inside it, which our HTTP server ends.
TEST_F(TLSTest, TLSInsideTLSHandedToTheServer) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Conn near = pair->first, far = pair->second;
  auto outer_server = std::make_shared<base::tls::ServerConfig>();
  outer_server->certificates = {certs_.other};
  outer_server->next_protos = {"zevra-relay/1"};
  auto outer_client = ClientConfig();
  // The carrier is a socket pair with no host name behind it, so the name to verify has to be
  // given. It matches certs_.other, which the outer server presents.
  outer_client->server_name = "other.test";
  outer_client->next_protos = {"zevra-relay/1"};
  outer_client->session_tickets_disabled = true;

  // The two handshakes wait for each other's messages, so one of them needs a thread of its own;
  // run one after the other here, the first would block for good.
  auto far_tls =
      std::async(std::launch::async, [&] { return base::tls::Server(context::Background(), far, outer_server); });
  auto near_tls = base::tls::Client(context::Background(), near, outer_client);
  ASSERT_TRUE(near_tls.ok()) << near_tls.error().message();
  auto relay_side = far_tls.get();
  ASSERT_TRUE(relay_side.ok()) << relay_side.error().message();
  EXPECT_EQ(near_tls->TLS()->negotiated_protocol, "zevra-relay/1");

  // The machine's side reads the announcement line with a reader that may
  // take more than the line, and puts the rest back.
  Server srv(TLSReport());
  srv.tls = ServerConfig();
  std::thread machine([&] {
    Conn c = *relay_side;
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) return;
      got.append(buf, *n);
    }
    // Whatever followed the line is the start of the visitor's TLS hello. Without it the inner
    // handshake would begin in the middle of a record. If the read ended exactly at the newline,
    // an empty string is put back.
    c.Unread(got.substr(got.find('\n') + 1));
    c.SetAddrs(Addr{"relay", "relay:outside"}, Addr{"relay", "198.51.100.9:5000"});
    (void)srv.ServeConn(c, true);
  });
  Client visitor;
  visitor.tls = ClientConfig();
  Conn carrier = *near_tls;
  // Ignores the address it is asked for and returns the outer connection, after writing the
  // announcement on it. The client starts its own TLS only on what dial returns, so the line goes
  // out ahead of the hello.
  visitor.dial = [carrier](const Context&, std::string_view, std::string_view) -> Result<Conn> {
    Conn c = carrier;
    if (auto w = c.Write("{\"op\":\"data\",\"id\":\"7\"}\n"); !w.ok()) return w.error();
    return c;
  };
  auto resp = visitor.Get(context::Background(), "https://localhost/");
  // Joined before the first assertion on the response: a failing ASSERT leaves the test at once,
  // and destroying a std::thread that is still joinable ends the whole program.
  machine.join();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(httptest::BodyOf(*resp), "sni=localhost alpn=http/1.1 peer=nobody tls13=yes");
}

// A program that does not link base/tls has no layer: https and serving
// TLS fail with ErrNoTLSLayer before a byte goes out, and plain HTTP is
// served as ever.
TEST_F(TLSTest, WithoutATLSLayerHTTPSAndServeTLSFailPlainly) {
  TestServer plain([](ResponseWriter& w, Request&) { (void)w.Write("plain"); });
  // Kept so that it can be put back. The layer is shared by the whole program, and the other tests
  // here need it.
  const TLSLayer* layer = GetTLSLayer();
  ASSERT_NE(layer, nullptr);
  SetTLSLayer(nullptr);
  // Puts the layer back in its destructor, so that this also happens when an ASSERT below leaves
  // the test early.
  struct Restore {
    const TLSLayer* layer;
    ~Restore() { SetTLSLayer(layer); }
  } restore{layer};

  Client client;
  int dialled = 0;
  // Counts the attempts and then dials as usual. The count is still 0 after the https request,
  // which shows that it failed before a connection was opened; the plain request then goes through
  // the same function.
  client.dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    dialled++;
    return Dial(ctx, network, address);
  };
  auto secure = client.Get(context::Background(), "https://127.0.0.1:" + plain.port() + "/");
  ASSERT_FALSE(secure.ok());
  EXPECT_TRUE(errors::Is(secure.error(), ErrNoTLSLayer)) << secure.error().message();
  EXPECT_EQ(dialled, 0);
  auto resp = client.Get(context::Background(), "http://127.0.0.1:" + plain.port() + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(httptest::BodyOf(*resp), "plain");
  EXPECT_EQ(resp->tls, nullptr);

  Server srv(TLSReport());
  srv.tls = ServerConfig();
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(errors::Is(srv.ServeTLS(*l), ErrNoTLSLayer));
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  // The second argument asks for TLS on a connection that is already open. This path has to report
  // the missing layer just as ServeTLS does for a listener.
  EXPECT_TRUE(errors::Is(srv.ServeConn(pair->first, true), ErrNoTLSLayer));
  (void)(*l)->Close();
}

TEST_F(TLSTest, KeyPairsFromPEM) {
  auto pair = base::tls::X509KeyPair(certs_.server.chain[0].Pem(), *certs_.server.key.Pem());
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(pair->chain[0].Equal(certs_.server.chain[0]));
  // Both halves are valid PEM by themselves, but the key belongs to the client's certificate. The
  // pair must be refused on loading and not at the first handshake.
  auto mismatch = base::tls::X509KeyPair(certs_.server.chain[0].Pem(), *certs_.client.key.Pem());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
  // Neither file exists, and the system's own reason has to survive in the message.
  auto missing = base::tls::LoadX509KeyPair(dir_ / "none.pem", dir_ / "none.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  auto files = base::tls::LoadX509KeyPair(dir_ / "server.pem", dir_ / "server.key");
  EXPECT_TRUE(files.ok());
}

}  // namespace
}  // namespace zevra::base::http
