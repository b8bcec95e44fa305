// The layer this component gives base/http: set before main in a program
// that links it, the ALPN defaults the Server and the Client get from it,
// and handshakes through it over a socket pair.
#include "internal/base/http/layer.h"

#include <chrono>
#include <future>

#include "gtest/gtest.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/tls/tls.h"

namespace zevra::base::tls {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for "localhost".
Certificate Localhost() {
  auto now = std::chrono::system_clock::now();
  Certificate c;
  c.key = *crypto::GenerateP256();
  crypto::CertificateTemplate t;
  t.common_name = "localhost";
  t.dns_names = {"localhost"};
  t.not_before = now - 1h;
  t.not_after = now + 24h;
  t.ext_key_usage = crypto::kServerAuth;
  t.key_usage = crypto::kDigitalSignature;
  c.chain = {*crypto::CreateSelfSigned(t, c.key)};
  return c;
}

TEST(Layer, IsSetBeforeMainWithoutBeingCalled) {
  // Nothing in this program had to name the layer for it to be there.
  const http::TLSLayer* layer = http::GetTLSLayer();
  ASSERT_NE(layer, nullptr);
  EXPECT_NE(layer->server, nullptr);
  EXPECT_NE(layer->client, nullptr);
}

TEST(Layer, ALPNIsDefaultedOnlyWhereTheConfigurationNamesNone) {
  const http::TLSLayer& layer = *http::GetTLSLayer();

  auto bare = std::make_shared<ServerConfig>();
  bare->certificates = {Localhost()};
  ServerConfigPtr served = layer.server_with_alpn(bare, "http/1.1");
  ASSERT_NE(served, nullptr);
  EXPECT_NE(served.get(), bare.get());
  EXPECT_EQ(served->next_protos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(served->certificates.size(), 1u);
  EXPECT_TRUE(bare->next_protos.empty()) << "the caller's configuration must stay as it was";

  auto own = std::make_shared<ServerConfig>();
  own->next_protos = {"zevra-relay/1"};
  EXPECT_EQ(layer.server_with_alpn(own, "http/1.1").get(), own.get());
  EXPECT_EQ(layer.server_with_alpn(nullptr, "http/1.1"), nullptr);

  ClientConfigPtr fresh = layer.client_with_alpn(nullptr, "http/1.1");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->next_protos, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE(fresh->root_cas.empty());
  EXPECT_FALSE(fresh->insecure_skip_verify);

  auto mine = std::make_shared<ClientConfig>();
  mine->server_name = "example.test";
  mine->next_protos = {"h2"};
  ClientConfigPtr kept = layer.client_with_alpn(mine, "http/1.1");
  EXPECT_EQ(kept->next_protos, std::vector<std::string>{"h2"});
  EXPECT_EQ(kept->server_name, "example.test");
}

TEST(Layer, HandshakesOverASocketPairAndCopiesTheState) {
  const http::TLSLayer& layer = *http::GetTLSLayer();
  Certificate cert = Localhost();
  auto server_cfg = std::make_shared<ServerConfig>();
  server_cfg->certificates = {cert};
  auto client_cfg = std::make_shared<ClientConfig>();
  client_cfg->root_cas = {cert.chain[0]};

  auto pair = http::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto far = std::async(std::launch::async, [&] {
    return layer.server(context::Background(), pair->second, layer.server_with_alpn(server_cfg, "http/1.1"));
  });
  auto near =
      layer.client(context::Background(), pair->first, layer.client_with_alpn(client_cfg, "http/1.1"), "localhost");
  ASSERT_TRUE(near.ok()) << near.error().message();
  auto served = far.get();
  ASSERT_TRUE(served.ok()) << served.error().message();

  ASSERT_NE(near->TLS(), nullptr);
  EXPECT_EQ(near->TLS()->negotiated_protocol, "http/1.1");
  ASSERT_NE(served->TLS(), nullptr);
  EXPECT_EQ(served->TLS()->server_name, "localhost");

  std::shared_ptr<const State> copy = layer.copy_state(*near->TLS());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), near->TLS());
  EXPECT_EQ(copy->version, near->TLS()->version);
  EXPECT_EQ(copy->cipher_suite, near->TLS()->cipher_suite);
  ASSERT_EQ(copy->peer_certificates.size(), 1u);
  EXPECT_TRUE(copy->peer_certificates[0].Equal(cert.chain[0]));
  auto theirs = served->TLS()->ExportKeyingMaterial("EXPORTER-zevra-test", std::nullopt, 32);
  auto ours = copy->ExportKeyingMaterial("EXPORTER-zevra-test", std::nullopt, 32);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  EXPECT_EQ(*ours, *theirs);

  ASSERT_TRUE(near->Write("ping").ok());
  char buf[8];
  auto n = served->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "ping");
}

}  // namespace
}  // namespace zevra::base::tls
