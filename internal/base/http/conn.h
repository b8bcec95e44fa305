// Connections under HTTP: TCP and Unix streams, connections handed over as
// descriptors, and TLS on top of any of them (also TLS inside TLS, as
// relayed connections need). The interface blocks, in Go's manner: every
// call can end through a deadline, Close from another thread wakes a
// blocked call, and one thread may read while another writes.
//
// Errors tell the endings apart (errors::Is):
//   ErrTimeout "i/o timeout"                       a deadline passed
//   ErrClosed  "use of closed network connection"  this side closed it
//   ErrEOF     "EOF"                               the peer ended the stream
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/fs/io.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::http {

using context::Context;
using errors::Error;
using errors::Result;
using time::Duration;
using time::SteadyTime;

// The same sentinels as base/net's, so that one test serves connections
// and listeners of either.
using net::ErrClosed;
using net::ErrTimeout;
using fs::ErrEOF;

namespace detail {
struct ConnHandle;
}

// An address with its network: ("tcp", "127.0.0.1:8080"), ("unix", a
// path, or "@" for an unnamed peer), or whatever a connection handed over
// is labelled with (("relay", "relay:outside")).
struct Addr {
  std::string network;
  std::string address;
  std::string String() const { return address; }
};

// ---- TLS ----

enum class TLSVersion : uint16_t { kTLS12 = 0x0303, kTLS13 = 0x0304 };

// A certificate chain (leaf first) with the leaf's private key.
struct TLSCertificate {
  std::vector<crypto::Certificate> chain;
  crypto::PrivateKey key;
  explicit operator bool() const { return !chain.empty() && key; }
};

// A pair from PEM texts, or from the two files holding them. The key must
// belong to the first certificate.
Result<TLSCertificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
Result<TLSCertificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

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

struct TLSServerConfig;
using TLSServerConfigPtr = std::shared_ptr<const TLSServerConfig>;

// A server's TLS settings. A configuration in use must not change; make a
// new one instead.
struct TLSServerConfig {
  // The first is served unless get_certificate chooses.
  std::vector<TLSCertificate> certificates;
  // Chooses the certificate per handshake (by server name, say).
  std::function<Result<TLSCertificate>(const ClientHelloInfo&)> get_certificate;
  // Chooses the whole configuration per handshake; nullptr keeps this one.
  std::function<Result<TLSServerConfigPtr>(const ClientHelloInfo&)> get_config_for_client;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<crypto::Certificate> client_cas;  // for the verifying modes
  VerifyPeerFunc verify_peer_certificate;
  // ALPN, in the server's order of preference. A client that offers
  // protocols none of which is here fails the handshake.
  std::vector<std::string> next_protos;
  TLSVersion min_version = TLSVersion::kTLS12;
  TLSVersion max_version = TLSVersion::kTLS13;
  bool session_tickets_disabled = false;
};

struct TLSClientConfig;
using TLSClientConfigPtr = std::shared_ptr<const TLSClientConfig>;

struct TLSClientConfig {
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
  std::vector<TLSCertificate> certificates;
  std::vector<std::string> next_protos;
  TLSVersion min_version = TLSVersion::kTLS12;
  TLSVersion max_version = TLSVersion::kTLS13;
  bool session_tickets_disabled = false;
};

// The state of a TLS connection after its handshake.
struct TLSState {
  TLSVersion version = TLSVersion::kTLS12;
  std::string cipher_suite;         // OpenSSL's name, "TLS_AES_128_GCM_SHA256"
  std::string server_name;          // the SNI the client asked for
  std::string negotiated_protocol;  // ALPN; "" when none
  std::vector<crypto::Certificate> peer_certificates;  // leaf first
  bool did_resume = false;

  // Keying material exported under label (RFC 5705, RFC 8446 7.5), length
  // bytes. Without a context and with an empty one differ in TLS 1.2 only.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::optional<std::string_view> context,
                                           size_t length) const;

  std::function<Result<std::string>(std::string_view, std::optional<std::string_view>, size_t)> exporter;
};

// A connected byte stream. Copies share one connection, which closes on
// Close or when the last copy goes.
class Conn {
 public:
  Conn();  // a connection that is already closed
  ~Conn();
  Conn(const Conn&);
  Conn& operator=(const Conn&);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  // Reads at most len bytes, blocking until at least one is there. ErrEOF
  // once the peer has ended the stream.
  Result<size_t> Read(char* buf, size_t len);
  // Writes all of data. A write that times out leaves the connection closed,
  // since the peer may have part of it.
  Result<size_t> Write(std::string_view data);

  // A zero time clears a deadline. Changing one wakes a blocked call, which
  // then sees it.
  void SetDeadline(SteadyTime when);
  void SetReadDeadline(SteadyTime when);
  void SetWriteDeadline(SteadyTime when);

  // Closes and wakes every blocked call. A second Close fails with
  // ErrClosed.
  Error Close();
  // Ends the stream towards the peer, which reads EOF; reading goes on.
  Error CloseWrite();

  const Addr& LocalAddr() const;
  const Addr& RemoteAddr() const;
  // Labels the connection with other addresses, before anything else uses
  // it (relayed connections show the relay's view of the visitor).
  void SetAddrs(Addr local, Addr remote);

  // The TLS state, or nullptr for a plain connection.
  const TLSState* TLS() const;

  // Puts bytes back in front of what is still to be read: a reader that
  // buffered past the end of its own protocol hands the rest on this way.
  void Unread(std::string_view data);

  // False for a default-made connection.
  explicit operator bool() const { return h_ != nullptr; }

  // For the implementation.
  explicit Conn(std::shared_ptr<detail::ConnHandle> h);
  const std::shared_ptr<detail::ConnHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<detail::ConnHandle> h_;
};

// Connects on network "tcp", "tcp4", "tcp6" ("host:port") or "unix" (a
// path) until ctx ends.
Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address);
// A connection on a duplicate of fd, a connected stream socket (a socket
// pair handed down, say); fd stays the caller's.
Result<Conn> ConnFromFd(int fd);
// A connection adopted from base/net (a descriptor handed down and checked
// there, say); c is closed once its descriptor has been taken over.
Result<Conn> ConnFromNet(net::Conn c);
// Two connected Unix stream sockets.
Result<std::pair<Conn, Conn>> SocketPair();

// TLS over conn, as client or as server, after a handshake that ctx bounds.
// The handshake takes over conn; on failure it is closed. A client config
// without server_name uses host (the dialled host name) in its place.
Result<Conn> TLSClient(const Context& ctx, Conn conn, TLSClientConfigPtr config, std::string_view host = "");
Result<Conn> TLSServer(const Context& ctx, Conn conn, TLSServerConfigPtr config);

// A source of connections for a Server. Implementations other than ours
// (the relay's handed-over connections) must make Accept fail with ErrClosed
// once Close was called.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<Conn> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listens on "tcp", "tcp4", "tcp6" ("host:port", ":port"; port 0 takes a
// free one) or "unix" (a path; the socket file is removed on Close).
Result<ListenerPtr> Listen(std::string_view network, std::string_view address);
// A listener on a duplicate of fd, a listening stream socket (inherited from
// the parent); fd stays the caller's.
Result<ListenerPtr> ListenerFromFd(int fd);
// A listener adopted from base/net (an inherited one, or one made with the
// socket file's mode): served here, kept open there until this one closes,
// so that a Unix listener removes its socket file then.
Result<ListenerPtr> ListenerFromNet(net::Listener l);

}  // namespace zevra::base::http
