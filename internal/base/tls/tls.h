// TLS over any base/http connection, with OpenSSL: certificates chosen per
// handshake, client certificates checked by a CA or left to the caller
// (pinning), ALPN, and the connection's state with exported keying
// material. A program that links this component has HTTPS in base/http's
// Server and Client; one that does not loads no TLS library at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"

namespace zevra::base::tls {

using context::Context;
using errors::Error;
using errors::Result;
using http::Addr;
using http::Conn;

enum class Version : uint16_t { kTLS12 = 0x0303, kTLS13 = 0x0304 };

// A certificate chain (leaf first) with the leaf's private key.
struct Certificate {
  std::vector<crypto::Certificate> chain;
  crypto::PrivateKey key;
  explicit operator bool() const { return !chain.empty() && key; }
};

// A pair from PEM texts, or from the two files holding them. The key must
// belong to the first certificate.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// What a server asks of a client's certificate. The two "Any" modes ask for
// one without checking it against a CA: the caller checks it itself (a
// pinned fingerprint) in verify_peer_certificate.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,     // asked for, not required, not verified
  kRequireAnyClientCert,  // required, not verified
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// What a client's hello said, for choosing a configuration per connection.
struct ClientHelloInfo {
  std::string server_name;                    // SNI; "" when none was sent
  std::vector<std::string> supported_protos;  // ALPN, in the client's order
  Addr local_addr;
  Addr remote_addr;
};

// Called with the peer's chain, leaf first, during the handshake; an error
// ends the handshake. It runs after the chain check, or instead of it for
// the unverified modes and insecure_skip_verify.
using VerifyPeerFunc = std::function<Error(const std::vector<crypto::Certificate>& chain)>;

struct ServerConfig;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// A server's TLS settings. A configuration in use must not change; make a
// new one instead.
struct ServerConfig {
  // The first is served unless get_certificate chooses.
  std::vector<Certificate> certificates;
  // Chooses the certificate per handshake (by server name, say).
  std::function<Result<Certificate>(const ClientHelloInfo&)> get_certificate;
  // Chooses the whole configuration per handshake; nullptr keeps this one.
  std::function<Result<ServerConfigPtr>(const ClientHelloInfo&)> get_config_for_client;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<crypto::Certificate> client_cas;  // for the verifying modes
  VerifyPeerFunc verify_peer_certificate;
  // ALPN, in the server's order of preference. A client that offers
  // protocols none of which is here fails the handshake.
  std::vector<std::string> next_protos;
  Version min_version = Version::kTLS12;
  Version max_version = Version::kTLS13;
  // No session is resumed under this configuration: each handshake is a
  // full one. A configuration chosen per handshake resumes only its own
  // sessions in any case, never those of another.
  bool session_tickets_disabled = false;
};

struct ClientConfig;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

struct ClientConfig {
  // The name sent as SNI and checked against the certificate; taken from
  // the dialled host when empty. An IP address is checked but not sent.
  std::string server_name;
  // The roots the server's chain must reach; empty means the system's.
  std::vector<crypto::Certificate> root_cas;
  // Skips the chain and name check (a pinned peer is then checked in
  // verify_peer_certificate).
  bool insecure_skip_verify = false;
  VerifyPeerFunc verify_peer_certificate;
  // The client certificate, sent when the server asks for one.
  std::vector<Certificate> certificates;
  std::vector<std::string> next_protos;
  Version min_version = Version::kTLS12;
  Version max_version = Version::kTLS13;
  bool session_tickets_disabled = false;
};

// The state of a TLS connection after its handshake.
struct State {
  Version version = Version::kTLS12;
  std::string cipher_suite;                            // OpenSSL's name, "TLS_AES_128_GCM_SHA256"
  std::string server_name;                             // the SNI the client asked for
  std::string negotiated_protocol;                     // ALPN; "" when none
  std::vector<crypto::Certificate> peer_certificates;  // leaf first
  bool did_resume = false;

  // Keying material exported under label (RFC 5705, RFC 8446 7.5), length
  // bytes. Without a context and with an empty one differ in TLS 1.2 only.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::optional<std::string_view> context,
                                           size_t length) const;

  std::function<Result<std::string>(std::string_view, std::optional<std::string_view>, size_t)> exporter;
};

// TLS over conn, as client or as server, after a handshake that ctx bounds.
// The handshake takes over conn; on failure it is closed. A client config
// without server_name uses host (the dialled host name) in its place.
Result<Conn> Client(const Context& ctx, Conn conn, ClientConfigPtr config, std::string_view host = "");
Result<Conn> Server(const Context& ctx, Conn conn, ServerConfigPtr config);

}  // namespace zevra::base::tls
