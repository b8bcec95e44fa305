// TLS over any Conn with OpenSSL on memory buffers: certificates chosen
// per handshake, client certificates checked by a CA or left to the caller
// (pinning), ALPN, and the connection state with exported keying material.
#include "internal/base/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "internal/base/crypto/native.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/http/layer.h"
#include "internal/base/net/ip.h"

namespace zevra::base::tls {

using format::Errorf;
using http::ErrClosed;
using http::ErrEOF;
using time::SteadyTime;

namespace detail {
namespace {

// What the callbacks of one handshake need; reached from the SSL object.
struct HandshakeState {
  bool server = false;
  ServerConfigPtr server_base;
  ServerConfigPtr server_chosen;
  ClientConfigPtr client;
  ClientHelloInfo hello;
  bool hello_seen = false;
  std::string server_name;
  // Why a callback ended the handshake, told to the caller instead of
  // OpenSSL's alert text.
  Error failure;
};

int stateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

HandshakeState* stateOf(SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, stateIndex())); }

crypto::Certificate certOf(X509* x) {
  X509_up_ref(x);
  return crypto::WrapCertificate(x);
}

// The peer's chain, leaf first, from the leaf and the stack it came with
// (which holds the leaf too on a client, not on a server).
std::vector<crypto::Certificate> chainOf(X509* leaf, STACK_OF(X509) * sk) {
  std::vector<crypto::Certificate> out;
  if (leaf) out.push_back(certOf(leaf));
  for (int i = 0; sk && i < sk_X509_num(sk); i++) {
    X509* c = sk_X509_value(sk, i);
    if (leaf && X509_cmp(c, leaf) == 0) continue;
    out.push_back(certOf(c));
  }
  return out;
}

std::string lastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "error " + std::to_string(e);
}

Error useCertificate(SSL* ssl, const Certificate& cert) {
  if (!cert) return errors::New("tls: no certificates configured");
  if (SSL_use_certificate(ssl, crypto::NativeCertificate(cert.chain[0])) != 1 ||
      SSL_use_PrivateKey(ssl, crypto::NativeKey(cert.key)) != 1) {
    return Errorf("tls: certificate not usable: %s", lastSslError());
  }
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < cert.chain.size(); i++) {
    if (SSL_add1_chain_cert(ssl, crypto::NativeCertificate(cert.chain[i])) != 1) {
      return Errorf("tls: chain certificate not usable: %s", lastSslError());
    }
  }
  return Error();
}

template <class Fn>
auto guarded(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("tls: callback failed: %s", e.what());
  }
}

int onClientHello(SSL* ssl, int* alert, void*) {
  HandshakeState* st = stateOf(ssl);
  if (!st || !st->server || st->hello_seen) return SSL_CLIENT_HELLO_SUCCESS;
  st->hello_seen = true;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5) {
    const size_t list = static_cast<size_t>(p[0]) << 8 | p[1];
    if (list + 2 <= len && p[2] == TLSEXT_NAMETYPE_host_name) {
      const size_t n = static_cast<size_t>(p[3]) << 8 | p[4];
      if (5 + n <= len) st->hello.server_name.assign(reinterpret_cast<const char*>(p + 5), n);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 && len >= 2) {
    const size_t end = std::min(len, 2 + (static_cast<size_t>(p[0]) << 8 | p[1]));
    for (size_t pos = 2; pos < end && pos + 1 + p[pos] <= end; pos += 1 + p[pos]) {
      st->hello.supported_protos.emplace_back(reinterpret_cast<const char*>(p + pos + 1), p[pos]);
    }
  }
  st->server_name = st->hello.server_name;

  Error err = guarded([&]() -> Error {
    ServerConfigPtr chosen = st->server_base;
    if (chosen->get_config_for_client) {
      auto r = chosen->get_config_for_client(st->hello);
      if (!r.ok()) return r.error();
      if (*r) chosen = *r;
    }
    st->server_chosen = chosen;
    Certificate cert;
    if (chosen->get_certificate) {
      auto r = chosen->get_certificate(st->hello);
      if (!r.ok()) return r.error();
      cert = *r;
    } else if (!chosen->certificates.empty()) {
      cert = chosen->certificates[0];
    }
    ZEVRA_RETURN_IF_ERROR(useCertificate(ssl, cert));
    if (chosen != st->server_base) {
      // A session resumes only under the configuration and certificate
      // it was made with, never one made under another name.
      unsigned char sid[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (X509_digest(crypto::NativeCertificate(cert.chain[0]), EVP_sha256(), sid, &n) != 1 ||
          SSL_set_session_id_context(ssl, sid, std::min<unsigned int>(n, SSL_MAX_SID_CTX_LENGTH)) != 1) {
        return Errorf("tls: session context: %s", lastSslError());
      }
    }
    if (chosen->session_tickets_disabled) {
      // Every handshake a full one, with the client's certificate each
      // time: no ticket is sent, and no session is kept to resume.
      SSL_set_options(ssl, SSL_OP_NO_TICKET);
      SSL_set_num_tickets(ssl, 0);
      SSL_set_not_resumable_session_callback(ssl, [](SSL*, int) { return 1; });
    }
    int mode = SSL_VERIFY_NONE;
    switch (chosen->client_auth) {
      case ClientAuth::kNoClientCert: break;
      case ClientAuth::kRequestClientCert:
      case ClientAuth::kVerifyClientCertIfGiven: mode = SSL_VERIFY_PEER; break;
      case ClientAuth::kRequireAnyClientCert:
      case ClientAuth::kRequireAndVerifyClientCert: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    }
    SSL_set_verify(ssl, mode, nullptr);
    SSL_set_min_proto_version(ssl, static_cast<int>(chosen->min_version));
    SSL_set_max_proto_version(ssl, static_cast<int>(chosen->max_version));
    return Error();
  });
  if (!err.ok()) {
    st->failure = err;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  HandshakeState* st = stateOf(ssl);
  if (!st || !st->server_chosen || st->server_chosen->next_protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const std::string& want : st->server_chosen->next_protos) {
    for (unsigned pos = 0; pos < inlen && pos + 1 + in[pos] <= inlen; pos += 1 + in[pos]) {
      if (std::string_view(reinterpret_cast<const char*>(in + pos + 1), in[pos]) == want) {
        *out = in + pos + 1;
        *outlen = in[pos];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  std::string offered;
  for (const auto& p : st->hello.supported_protos) offered += (offered.empty() ? "" : " ") + p;
  st->failure = Errorf("tls: client requested unsupported application protocols ([%s])", offered);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Replaces OpenSSL's chain check: the verifying modes check the chain
// against the configured roots (the system's for a client without its
// own), then the caller's own check runs on the chain as sent.
int onVerify(X509_STORE_CTX* x, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = ssl ? stateOf(ssl) : nullptr;
  if (!st) return 0;
  bool verify_chain = false;
  const std::vector<crypto::Certificate>* roots = nullptr;
  const VerifyPeerFunc* check = nullptr;
  if (st->server) {
    const auto& cfg = *st->server_chosen;
    verify_chain = cfg.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                   cfg.client_auth == ClientAuth::kRequireAndVerifyClientCert;
    roots = &cfg.client_cas;
    check = &cfg.verify_peer_certificate;
  } else {
    verify_chain = !st->client->insecure_skip_verify;
    roots = &st->client->root_cas;
    check = &st->client->verify_peer_certificate;
  }
  if (verify_chain) {
    STACK_OF(X509)* trusted = nullptr;
    if (!roots->empty()) {
      trusted = sk_X509_new_null();
      for (const auto& c : *roots) sk_X509_push(trusted, crypto::NativeCertificate(c));
      X509_STORE_CTX_set0_trusted_stack(x, trusted);
    } else if (st->server) {
      st->failure = errors::New("tls: no client certificate authorities configured");
      return 0;
    }
    const int ok = X509_verify_cert(x);
    if (trusted) {
      X509_STORE_CTX_set0_trusted_stack(x, nullptr);
      sk_X509_free(trusted);
    }
    if (ok != 1) {
      st->failure =
          Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
      return 0;
    }
  }
  if (*check) {
    std::vector<crypto::Certificate> chain = chainOf(X509_STORE_CTX_get0_cert(x), X509_STORE_CTX_get0_untrusted(x));
    Error err = guarded([&] { return (*check)(chain); });
    if (!err.ok()) {
      st->failure = err;
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

// ---- contexts, one per configuration ----

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

template <class Config, class Build>
Result<CtxPtr> cachedCtx(const std::shared_ptr<const Config>& cfg, Build build) {
  static std::mutex mu;
  static std::map<const void*, std::pair<std::weak_ptr<const void>, CtxPtr>> cache;
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second.first.expired() ? cache.erase(it) : std::next(it);
  }
  if (auto it = cache.find(cfg.get()); it != cache.end()) return it->second.second;
  ZEVRA_ASSIGN_OR_RETURN(CtxPtr ctx, build(*cfg));
  cache[cfg.get()] = {std::weak_ptr<const void>(cfg), ctx};
  return ctx;
}

constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void commonOptions(SSL_CTX* ctx, Version min, Version max, bool no_tickets) {
  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(min));
  SSL_CTX_set_max_proto_version(ctx, static_cast<int>(max));
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (no_tickets) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  SSL_CTX_set_cert_verify_callback(ctx, onVerify, nullptr);
}

Result<CtxPtr> serverCtx(const ServerConfigPtr& cfg) {
  return cachedCtx(cfg, [](const ServerConfig& c) -> Result<CtxPtr> {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()), CtxFree());
    if (!ctx) return Errorf("tls: %s", lastSslError());
    commonOptions(ctx.get(), c.min_version, c.max_version, c.session_tickets_disabled);
    // Below TLS 1.3 only forward-secret AEAD suites are offered: ECDHE
    // with AES-GCM or ChaCha20-Poly1305, never CBC or a static RSA key
    // exchange. TLS 1.3's own suites are all of that kind already.
    if (SSL_CTX_set_cipher_list(ctx.get(), kTLS12Suites) != 1) return Errorf("tls: %s", lastSslError());
    static const unsigned char kSid[] = "zevra";
    SSL_CTX_set_session_id_context(ctx.get(), kSid, sizeof kSid - 1);
    SSL_CTX_set_client_hello_cb(ctx.get(), onClientHello, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx.get(), onAlpn, nullptr);
    return ctx;
  });
}

Result<CtxPtr> clientCtx(const ClientConfigPtr& cfg) {
  return cachedCtx(cfg, [](const ClientConfig& c) -> Result<CtxPtr> {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
    if (!ctx) return Errorf("tls: %s", lastSslError());
    commonOptions(ctx.get(), c.min_version, c.max_version, c.session_tickets_disabled);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (c.root_cas.empty() && !c.insecure_skip_verify && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Errorf("tls: system roots: %s", lastSslError());
    }
    return ctx;
  });
}

// ---- the stream ----

constexpr size_t kRecordChunk = 16 * 1024;

// TLS over any Conn: OpenSSL works on two memory buffers, the bytes read
// from the connection below and the bytes it makes for it. Every SSL call
// holds mu_; none holds it while the connection below reads or writes, so
// a write blocked on a slow peer never stops a read. One thread at a time
// reads from below (the others wait for what it brings); the records made
// under the lock are queued in order and sent by one thread at a time.
// Deadlines are the connection's below, so those set on this one carry
// through to the socket, whatever the layers.
class TlsStream : public http::Stream {
 public:
  TlsStream(Conn lower, SSL* ssl, std::unique_ptr<HandshakeState> st)
      : lower_(std::move(lower)), ssl_(ssl), st_(std::move(st)), in_(kRecordChunk) {
    SSL_set_ex_data(ssl_, stateIndex(), st_.get());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both from here
  }
  ~TlsStream() override { SSL_free(ssl_); }

  Result<size_t> Read(char* buf, size_t len) override {
    const int want = static_cast<int>(std::min<size_t>(len, INT_MAX));
    int code = 0;
    std::string why;
    Result<int> rc = drive([&] { return SSL_read(ssl_, buf, want); }, &code, &why, false);
    if (!rc.ok()) return rc.error();
    if (*rc > 0) return static_cast<size_t>(*rc);
    if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    return Errorf("read: %s", why);
  }

  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      // A record's worth at a time, so that what waits to go stays small.
      const int n = static_cast<int>(std::min(data.size() - done, kRecordChunk));
      int code = 0;
      std::string why;
      Result<int> rc = drive([&] { return SSL_write(ssl_, data.data() + done, n); }, &code, &why, true);
      if (!rc.ok()) return rc.error();
      if (*rc <= 0) return Errorf("write: %s", why);
      done += static_cast<size_t>(*rc);
    }
    return done;
  }

  void SetReadDeadline(SteadyTime when) override { lower_.SetReadDeadline(when); }
  void SetWriteDeadline(SteadyTime when) override { lower_.SetWriteDeadline(when); }
  // The closing alert is not sent: every HTTP message here has its own
  // end, and a peer waiting for the alert would hold a closing connection.
  Error Close() override { return lower_.Close(); }
  Error CloseWrite() override { return lower_.CloseWrite(); }
  int Fd() const override { return http::ConnFd(lower_); }
  const State* TLS() const override { return ready_ ? &state_ : nullptr; }
  bool Pending() override {
    std::lock_guard<std::mutex> lock(mu_);
    return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0;
  }

  // The handshake, as client or server; the error is the caller's text.
  Error Handshake(bool server) {
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
    int code = 0;
    std::string why;
    Result<int> rc = drive([&] { return SSL_do_handshake(ssl_); }, &code, &why, true);
    if (!st_->failure.ok()) return st_->failure;
    if (!rc.ok()) {
      if (errors::Is(rc.error(), ErrEOF)) return Errorf("tls: handshake: %w", ErrEOF);
      return Errorf("tls: handshake: %w", rc.error());
    }
    if (*rc != 1) return Errorf("tls: handshake: %s", why);
    return Error();
  }

  // Fills the state once the handshake is over.
  void Finish(const std::weak_ptr<http::detail::ConnHandle>& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    state_.version = SSL_version(ssl_) == TLS1_3_VERSION ? Version::kTLS13 : Version::kTLS12;
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
      const char* name = SSL_CIPHER_standard_name(c);
      state_.cipher_suite = name ? name : SSL_CIPHER_get_name(c);
    }
    state_.server_name = st_->server_name;
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn) state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    X509* leaf = SSL_get1_peer_certificate(ssl_);
    state_.peer_certificates = chainOf(leaf, SSL_get_peer_cert_chain(ssl_));
    if (leaf) X509_free(leaf);
    state_.did_resume = SSL_session_reused(ssl_) == 1;
    state_.exporter = [owner, this](std::string_view label, std::optional<std::string_view> context,
                                    size_t length) -> Result<std::string> {
      auto self = owner.lock();  // keeps this stream while it runs
      if (!self) return ErrClosed;
      std::string out(length, '\0');
      const std::string lbl(label);
      int rc = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        rc = SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), length, lbl.data(),
                                        lbl.size(),
                                        context ? reinterpret_cast<const unsigned char*>(context->data()) : nullptr,
                                        context ? context->size() : 0, context ? 1 : 0);
      }
      if (rc != 1) return Errorf("crypto/tls: ExportKeyingMaterial failed: %s", lastSslError());
      return out;
    };
    ready_ = true;
  }

 private:
  // Runs op (an SSL call) under mu_ until it needs nothing more from below,
  // sending what it made; code gets SSL_get_error's verdict on the last
  // call and why OpenSSL's reason when it failed. A failure from below comes back as it is; the end of the stream
  // below, inside a record or not, is ErrEOF (a peer that closes without
  // the closing alert ends the stream as plainly as one that sends it).
  Result<int> drive(const std::function<int()>& op, int* code, std::string* why, bool wait_for_output) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ERR_clear_error();
      const int rc = op();
      *code = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // Taken now: the error queue is the thread's, and a layer below
      // clears it.
      if (*code == SSL_ERROR_SSL) {
        *why = lastSslError();
      } else if (*code != SSL_ERROR_NONE && *code != SSL_ERROR_WANT_READ && *code != SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        *why = "tls error " + std::to_string(*code);
      }
      if (const uint64_t seq = queueOutputLocked(); seq != 0) {
        // A reader does not wait behind a writer for its own few bytes
        // (an alert, a key update): the sender takes them along.
        Error err = flushLocked(lock, seq, wait_for_output || *code == SSL_ERROR_SSL);
        if (!err.ok() && *code != SSL_ERROR_SSL) return err;
      }
      if (*code != SSL_ERROR_WANT_READ) return rc;
      if (lower_reading_) {
        cv_.wait(lock, [&] { return !lower_reading_; });
        continue;
      }
      lower_reading_ = true;
      lock.unlock();
      Result<size_t> n = lower_.Read(in_.data(), in_.size());
      lock.lock();
      lower_reading_ = false;
      cv_.notify_all();
      if (!n.ok()) return n.error();
      BIO_write(rbio_, in_.data(), static_cast<int>(*n));
    }
  }

  // Moves what OpenSSL made into the send queue; its number, 0 for none.
  uint64_t queueOutputLocked() {
    const size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return 0;
    std::string chunk(pending, '\0');
    const int n = BIO_read(wbio_, chunk.data(), static_cast<int>(pending));
    chunk.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out_.emplace_back(++queued_, std::move(chunk));
    return queued_;
  }

  // Sends the queue in order until chunk seq has gone (or, without wait,
  // until someone else is sending it); with mu_ held, released while
  // writing.
  Error flushLocked(std::unique_lock<std::mutex>& lock, uint64_t seq, bool wait) {
    for (;;) {
      if (sent_ >= seq) return Error();
      if (!werr_.ok()) return werr_;
      if (sending_) {
        if (!wait) return Error();
        cv_.wait(lock);
        continue;
      }
      sending_ = true;
      while (!out_.empty() && werr_.ok()) {
        std::pair<uint64_t, std::string> chunk = std::move(out_.front());
        out_.pop_front();
        lock.unlock();
        Result<size_t> w = lower_.Write(chunk.second);
        lock.lock();
        if (w.ok()) {
          sent_ = chunk.first;
        } else {
          werr_ = w.error();
        }
      }
      sending_ = false;
      cv_.notify_all();
    }
  }

  Conn lower_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::unique_ptr<HandshakeState> st_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool lower_reading_ = false;
  std::vector<char> in_;  // the one reader's buffer
  std::deque<std::pair<uint64_t, std::string>> out_;
  uint64_t queued_ = 0;
  uint64_t sent_ = 0;
  bool sending_ = false;
  Error werr_;

  State state_;
  std::atomic<bool> ready_{false};
};

bool isIP(const std::string& host) { return net::IP::Parse(host).has_value(); }

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// The handshake on the caller's thread; ctx's end closes the connection
// below, which ends whatever wait the handshake is in.
Result<Conn> handshake(const Context& ctx, const Conn& conn, SSL* ssl, std::unique_ptr<HandshakeState> st) {
  const bool server = st->server;
  auto t = std::make_unique<TlsStream>(conn, ssl, std::move(st));
  TlsStream* tp = t.get();
  Conn tls = http::ConnOverStream(std::move(t), conn.LocalAddr(), conn.RemoteAddr());
  std::weak_ptr<http::detail::ConnHandle> lower = conn.handle();
  context::AfterFuncHandle stop = context::AfterFunc(ctx, [lower] {
    if (auto h = lower.lock()) (void)Conn(std::move(h)).Close();
  });
  Error err = tp->Handshake(server);
  stop.Stop();
  if (err.ok() && ctx.Done()) err = Errorf("tls: handshake: %w", ctx.Err());
  if (!err.ok()) {
    (void)tls.Close();
    if (ctx.Done()) return Errorf("tls: handshake: %w", ctx.Err());
    return err;
  }
  tp->Finish(tls.handle());
  return tls;
}
}  // namespace
}  // namespace detail

Result<Conn> Client(const Context& ctx, Conn conn, ClientConfigPtr config, std::string_view host) {
  if (!conn) return ErrClosed;
  if (!config) config = std::make_shared<ClientConfig>();
  auto fail = [&](const Error& err) {
    (void)conn.Close();
    return err;
  };
  auto ctxp = detail::clientCtx(config);
  if (!ctxp.ok()) return fail(ctxp.error());
  const std::string name = config->server_name.empty() ? std::string(host) : config->server_name;
  if (name.empty() && !config->insecure_skip_verify) {
    return fail(errors::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  }
  SSL* ssl = SSL_new(ctxp->get());
  if (!ssl) return fail(Errorf("tls: %s", detail::lastSslError()));
  auto st = std::make_unique<detail::HandshakeState>();
  st->client = config;
  if (!name.empty() && !detail::isIP(name)) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    st->server_name = name;
    if (!config->insecure_skip_verify) SSL_set1_host(ssl, name.c_str());
  } else if (!name.empty() && !config->insecure_skip_verify) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!config->next_protos.empty()) {
    const std::string wire = detail::alpnWire(config->next_protos);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (!config->certificates.empty()) {
    if (Error err = detail::useCertificate(ssl, config->certificates[0]); !err.ok()) {
      SSL_free(ssl);
      return fail(err);
    }
  }
  return detail::handshake(ctx, conn, ssl, std::move(st));
}

Result<Conn> Server(const Context& ctx, Conn conn, ServerConfigPtr config) {
  if (!conn) return ErrClosed;
  auto fail = [&](const Error& err) {
    (void)conn.Close();
    return err;
  };
  if (!config) return fail(errors::New("tls: no server configuration"));
  auto ctxp = detail::serverCtx(config);
  if (!ctxp.ok()) return fail(ctxp.error());
  SSL* ssl = SSL_new(ctxp->get());
  if (!ssl) return fail(Errorf("tls: %s", detail::lastSslError()));
  auto st = std::make_unique<detail::HandshakeState>();
  st->server = true;
  st->server_base = config;
  st->hello.local_addr = conn.LocalAddr();
  st->hello.remote_addr = conn.RemoteAddr();
  return detail::handshake(ctx, conn, ssl, std::move(st));
}

// ---- key pairs ----

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate out;
  auto certs = crypto::ParseCertificatesPem(cert_pem);
  if (!certs.ok()) return Errorf("tls: failed to find any PEM data in certificate input: %w", certs.error());
  auto key = crypto::ParsePrivateKeyPem(key_pem);
  if (!key.ok()) return Errorf("tls: failed to parse private key: %w", key.error());
  if (!certs->front().SubjectPublicKey().Equal(key->Public())) {
    return errors::New("tls: private key does not match public key");
  }
  out.chain = std::move(*certs);
  out.key = std::move(*key);
  return out;
}

namespace {
Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fs::PathError("open", path, errno);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fs::PathError("read", path, EIO);
  return out;
}
}  // namespace

Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  ZEVRA_ASSIGN_OR_RETURN(std::string cert, readFile(cert_file));
  ZEVRA_ASSIGN_OR_RETURN(std::string key, readFile(key_file));
  return X509KeyPair(cert, key);
}

Result<std::string> State::ExportKeyingMaterial(std::string_view label, std::optional<std::string_view> ctx,
                                                size_t length) const {
  if (!exporter) return errors::New("crypto/tls: ExportKeyingMaterial is unavailable");
  return exporter(label, ctx, length);
}

// ---- the layer base/http's Server and Client call ----

namespace {

ServerConfigPtr serverWithAlpn(const ServerConfigPtr& config, std::string_view proto) {
  if (!config || !config->next_protos.empty()) return config;
  auto copy = std::make_shared<ServerConfig>(*config);
  copy->next_protos = {std::string(proto)};
  return copy;
}

ClientConfigPtr clientWithAlpn(const ClientConfigPtr& config, std::string_view proto) {
  auto copy = config ? std::make_shared<ClientConfig>(*config) : std::make_shared<ClientConfig>();
  if (copy->next_protos.empty()) copy->next_protos = {std::string(proto)};
  return copy;
}

Result<Conn> clientHandshake(const Context& ctx, Conn conn, ClientConfigPtr config, std::string_view host) {
  return Client(ctx, std::move(conn), std::move(config), host);
}

std::shared_ptr<const State> copyState(const State& state) { return std::make_shared<State>(state); }

constexpr http::TLSLayer kLayer{serverWithAlpn, clientWithAlpn, Server, clientHandshake, copyState};

}  // namespace

// Named in the link options of every program that links this component
// (CMakeLists.txt), so that the linker takes this file in whatever else the
// program calls, and the layer is set before main.
extern "C" const bool zevra_base_tls_layer = [] {
  http::SetTLSLayer(&kLayer);
  return true;
}();

}  // namespace zevra::base::tls
