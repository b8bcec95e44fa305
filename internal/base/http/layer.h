// What a layer over a connection (TLS, in base/tls) builds on: the stream
// interface behind every Conn, a Conn made from such a stream, and the hooks
// through which a Server and a Client reach a TLS layer. base/http carries
// no TLS of its own, so that a program serving only plain HTTP (over a Unix
// socket, say) loads no TLS library; a program that links base/tls has it
// set the hooks before main runs.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/http/conn.h"

namespace zevra::base::http {

// One layer of a connection. Read and Write may run at the same time on
// two threads; Close from a third wakes both.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual void SetReadDeadline(SteadyTime when) = 0;
  virtual void SetWriteDeadline(SteadyTime when) = 0;
  virtual Error Close() = 0;
  virtual Error CloseWrite() = 0;
  // The socket at the bottom of the layers, for the poller; -1 for none.
  // It stays open until Close.
  virtual int Fd() const = 0;
  // The TLS state once a handshake is over; nullptr for a plain layer.
  virtual const base::tls::State* TLS() const { return nullptr; }
  // Bytes taken from below that a Read would give without touching the
  // socket (decrypted, or still to decrypt).
  virtual bool Pending() { return false; }
  // What has arrived, without waiting: 0 when nothing has. Only a layer
  // whose bytes are the socket's own can tell; the others fail.
  virtual Result<size_t> TryRead(char* buf, size_t len);
};

// A connection over s, labelled with the addresses given.
Conn ConnOverStream(std::unique_ptr<Stream> s, Addr local, Addr remote);
// The socket at the bottom of c's layers; -1 for none.
int ConnFd(const Conn& c);

// The TLS layer as the Server and the Client call it.
struct TLSLayer {
  // The configuration with proto offered (client) or chosen (server) by
  // ALPN when it names no protocol of its own; a client's default
  // configuration when config is nullptr.
  TLSServerConfigPtr (*server_with_alpn)(const TLSServerConfigPtr& config, std::string_view proto);
  TLSClientConfigPtr (*client_with_alpn)(const TLSClientConfigPtr& config, std::string_view proto);
  // The handshakes, as base/tls's Server and Client do them.
  Result<Conn> (*server)(const Context& ctx, Conn conn, TLSServerConfigPtr config);
  Result<Conn> (*client)(const Context& ctx, Conn conn, TLSClientConfigPtr config, std::string_view host);
  // A copy of a connection's state, for a Response to keep.
  std::shared_ptr<const base::tls::State> (*copy_state)(const base::tls::State& state);
};

// Set once, by base/tls, before main; nullptr while no TLS layer is linked.
// HTTPS and ServeTLS then fail with ErrNoTLSLayer.
void SetTLSLayer(const TLSLayer* layer);
const TLSLayer* GetTLSLayer();

}  // namespace zevra::base::http
