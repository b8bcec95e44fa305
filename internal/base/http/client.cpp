#include "internal/base/http/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "internal/base/format/format.h"
#include "internal/base/http/layer.h"
#include "internal/base/http/wire.h"

namespace zevra::base::http {

namespace {

// Runs one of Beast's reads of an answer. Beast's fields throw on a name or
// value longer than 64 KiB: such an answer is taken as malformed, as one
// over the header limit is.
template <class Read>
void readGuarded(detail::error_code& ec, Read read) {
  try {
    read();
  } catch (const std::length_error&) {
    ec = detail::bhttp::error::header_limit;
  }
}

using detail::ConnStream;
using format::Errorf;
using Clock = std::chrono::steady_clock;

const Error ErrHeaderTimeout = errors::New("net/http: timeout awaiting response headers");

// A connection of the pool, with its parser's read-ahead buffer.
struct PooledConn {
  explicit PooledConn(Conn c) : conn(c), stream(std::move(c)), buf(1 << 20) {}
  Conn conn;
  ConnStream stream;
  boost::beast::flat_buffer buf;
  bool reused = false;
  uint64_t id = 0;
};
using PooledPtr = std::shared_ptr<PooledConn>;

std::string urlErrorOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); i++) op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return op;
}

bool needsContentLengthZero(const std::string& method) { return method != "GET" && method != "HEAD"; }

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Idle {
    PooledPtr pc;
    time::Timer timer;
  };
  struct HostPool {
    std::deque<Idle> idle;
    int total = 0;
  };

  explicit Impl(Client* c) : owner(c) {}

  std::mutex mu;
  std::condition_variable cv;
  Client* owner;  // nullptr once the client is gone
  std::map<std::string, HostPool> pools;
  uint64_t next_id = 0;
  TLSClientConfigPtr tls_source;
  TLSClientConfigPtr tls_effective;

  // The TLS settings with "http/1.1" offered by ALPN when they offer
  // nothing; with mu held.
  TLSClientConfigPtr tlsLocked(const TLSLayer& layer) {
    TLSClientConfigPtr want = owner ? owner->tls : nullptr;
    if (!tls_effective || want != tls_source) {
      tls_source = want;
      tls_effective = layer.client_with_alpn(want, "http/1.1");
    }
    return tls_effective;
  }

  Result<PooledPtr> get(const Context& ctx, const std::string& key, bool https, const std::string& addr,
                        const std::string& hostname) {
    auto self = shared_from_this();
    context::AfterFuncHandle wake = context::AfterFunc(ctx, [self] {
      std::lock_guard<std::mutex> lock(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      HostPool& pool = pools[key];
      while (!pool.idle.empty()) {
        Idle it = std::move(pool.idle.back());
        pool.idle.pop_back();
        it.timer.Stop();
        detail::UnwatchConn(it.pc->conn);
        if (detail::HasBuffered(it.pc->conn) || !detail::IsOpen(it.pc->conn)) {
          // Bytes from the server on an idle connection answer nothing we
          // asked; the connection is in an unknown state.
          (void)it.pc->conn.Close();
          pool.total--;
          continue;
        }
        it.pc->reused = true;
        wake.Stop();
        return it.pc;
      }
      const int max = owner ? owner->max_conns_per_host : 0;
      if (max <= 0 || pool.total < max) {
        pool.total++;
        break;
      }
      if (ctx.Done()) {
        wake.Stop();
        return ctx.Err();
      }
      cv.wait(lock);
    }
    const uint64_t id = ++next_id;
    DialFunc dial = owner ? owner->dial : DialFunc();
    DialFunc dial_tls = owner ? owner->dial_tls : DialFunc();
    const TLSLayer* layer = GetTLSLayer();
    TLSClientConfigPtr tls = https && !dial_tls && layer ? tlsLocked(*layer) : nullptr;
    const Duration hs = owner ? owner->tls_handshake_timeout : Duration();
    lock.unlock();
    wake.Stop();

    Result<Conn> c = Error();
    if (https && dial_tls) {
      c = dial_tls(ctx, "tcp", addr);
    } else if (https && !layer) {
      c = ErrNoTLSLayer;
    } else {
      c = dial ? dial(ctx, "tcp", addr) : Dial(ctx, "tcp", addr);
      if (c.ok() && https) {
        auto [hctx, cancel] =
            hs > Duration() ? context::WithTimeout(ctx, hs) : context::WithCancel(ctx);
        c = layer->client(hctx, *c, tls, hostname);
        cancel();
      }
    }
    if (!c.ok()) {
      std::lock_guard<std::mutex> g(mu);
      pools[key].total--;
      cv.notify_all();
      return c.error();
    }
    auto pc = std::make_shared<PooledConn>(*c);
    pc->id = id;
    return pc;
  }

  // Gives a connection back after its exchange: to the pool when it can
  // carry another request, else closed.
  void release(const std::string& key, const PooledPtr& pc, bool reusable) {
    std::unique_lock<std::mutex> lock(mu);
    HostPool& pool = pools[key];
    const bool keep = reusable && owner && !owner->disable_keep_alives && pc->buf.size() == 0 &&
                      static_cast<int>(pool.idle.size()) < std::max(owner->max_idle_conns_per_host, 0);
    if (!keep) {
      pool.total--;
      cv.notify_all();
      lock.unlock();
      (void)pc->conn.Close();
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t id = pc->id;
    auto drop = [weak, key, id] {
      if (auto self = weak.lock()) self->dropIdle(key, id);
    };
    Idle it{pc, time::Timer()};
    if (owner->idle_conn_timeout > Duration()) it.timer = time::SystemClock().After(owner->idle_conn_timeout, drop);
    pool.idle.push_back(std::move(it));
    cv.notify_all();
    lock.unlock();
    // A server that closes the idle connection takes it out of the pool
    // at once, before a request could be sent on it.
    detail::WatchConn(pc->conn, drop);
  }

  void dropIdle(const std::string& key, uint64_t id) {
    PooledPtr victim;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = pools.find(key);
      if (it == pools.end()) return;
      auto& idle = it->second.idle;
      for (auto i = idle.begin(); i != idle.end(); ++i) {
        if (i->pc->id == id) {
          victim = i->pc;
          i->timer.Stop();
          idle.erase(i);
          it->second.total--;
          cv.notify_all();
          break;
        }
      }
    }
    if (victim) (void)victim->conn.Close();
  }

  void closeIdle() {
    std::vector<PooledPtr> victims;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [key, pool] : pools) {
        for (auto& it : pool.idle) {
          it.timer.Stop();
          victims.push_back(it.pc);
          pool.total--;
        }
        pool.idle.clear();
      }
      cv.notify_all();
    }
    for (auto& pc : victims) (void)pc->conn.Close();
  }
};

namespace {

// One response body being read; gives the connection back at its end.
struct Exchange {
  std::shared_ptr<Client::Impl> impl;
  std::string key;
  PooledPtr pc;
  std::optional<detail::bhttp::response_parser<detail::bhttp::buffer_body>> parser;
  Context ctx;
  context::AfterFuncHandle closer;
  context::CancelFunc cancel_timeout;
  std::mutex mu;
  bool done = false;
  bool finished = false;
  bool broken = false;  // the request could not be sent whole
  Error err;

  ~Exchange() { finish(false); }

  void finish(bool reusable) {
    if (finished) return;
    finished = true;
    closer.Stop();
    if (cancel_timeout) cancel_timeout();
    if (!reusable) (void)pc->conn.Close();
    impl->release(key, pc,
                  reusable && !broken && parser && parser->is_done() && !parser->need_eof() && parser->keep_alive());
  }
};

class ClientBody : public BodyReader {
 public:
  explicit ClientBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~ClientBody() override { (void)Close(); }

  Result<size_t> Read(char* out, size_t len) override {
    std::lock_guard<std::mutex> lock(ex_->mu);
    Exchange& ex = *ex_;
    if (ex.finished && !ex.done) return !ex.err.ok() ? ex.err : ErrBodyReadAfterClose;
    if (!ex.err.ok()) return ex.err;
    if (ex.done || len == 0) return ErrEOF;
    auto& parser = *ex.parser;
    for (;;) {
      auto& body = parser.get().body();
      body.data = out;
      body.size = len;
      detail::error_code ec;
      ex.pc->stream.clear_err();
      readGuarded(ec, [&] { detail::bhttp::read_some(ex.pc->stream, ex.pc->buf, parser, ec); });
      if (ec == detail::bhttp::error::need_buffer) ec = {};
      const size_t n = len - body.size;
      if (ec && parser.need_eof() && parser.is_done()) {
        ec = {};
      }
      if (ec) {
        if (ex.ctx.Done()) {
          ex.err = ex.ctx.Err();
        } else if (!ex.pc->stream.err().ok()) {
          ex.err = errors::Is(ex.pc->stream.err(), ErrEOF) ? fs::ErrUnexpectedEOF : ex.pc->stream.err();
        } else {
          ex.err = Errorf("net/http: malformed response body: %s", ec.message());
        }
        ex.finish(false);
        return ex.err;
      }
      if (parser.is_done()) {
        ex.done = true;
        ex.finish(true);
      }
      if (n > 0) return n;
      if (ex.done) return ErrEOF;
    }
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(ex_->mu);
    // A body left unread closes its connection: reading to the end of
    // a large answer just to reuse it would cost more than a new one.
    ex_->finish(ex_->done);
    return Error();
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

// The request line, header and framing.
std::string requestHead(const Request& req, bool close, bool chunked, int64_t length) {
  std::string head = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\n";
  head += "Host: " + (req.host.empty() ? req.url.host : req.host) + "\r\n";
  Header h = req.header;
  for (const char* k : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) h.Del(k);
  if (close && !HeaderHasToken(h, "Connection", "close")) h.Set("Connection", "close");
  if (chunked) {
    h.Set("Transfer-Encoding", "chunked");
  } else if (length > 0 || needsContentLengthZero(req.method)) {
    h.Set("Content-Length", std::to_string(length));
  }
  head += h.Wire();
  head += "\r\n";
  return head;
}

Error writeRequest(Conn& c, Request& req, bool close) {
  const bool has_body = !req.body.empty() && req.content_length != 0;
  const int64_t length = has_body ? req.content_length : 0;
  const bool chunked = has_body && length < 0;
  std::string out = requestHead(req, close, chunked, length);
  if (!has_body) return c.Write(out).error();
  char buf[32 * 1024];
  int64_t sent = 0;
  for (;;) {
    auto n = req.body.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (!errors::Is(n.error(), ErrEOF)) return n.error();
      break;
    }
    std::string_view data(buf, *n);
    if (!chunked) {
      if (sent + static_cast<int64_t>(data.size()) > length) {
        return Errorf("http: ContentLength=%d with Body length %d", length, sent + static_cast<int64_t>(data.size()));
      }
      out.append(data);
    } else {
      detail::AppendChunk(out, data);
    }
    sent += static_cast<int64_t>(data.size());
    if (out.size() >= sizeof buf) {
      ZEVRA_RETURN_IF_ERROR(c.Write(out).error());
      out.clear();
    }
  }
  if (!chunked && sent != length) return Errorf("http: ContentLength=%d with Body length %d", length, sent);
  if (chunked) out += "0\r\n\r\n";
  return c.Write(out).error();
}

}  // namespace

DialFunc UnixDialer(std::string path) {
  return [path](const Context& ctx, std::string_view, std::string_view) { return Dial(ctx, "unix", path); };
}

Client::Client() : impl_(std::make_shared<Impl>(this)) {}

Client::~Client() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->owner = nullptr;
  }
  impl_->closeIdle();
}

void Client::CloseIdleConnections() { impl_->closeIdle(); }

Result<Response> Client::Get(const Context& ctx, std::string_view url) {
  ZEVRA_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "GET", url));
  return Do(req);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, std::string_view content_type, Body body) {
  ZEVRA_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "POST", url, std::move(body)));
  req.header.Set("Content-Type", content_type);
  return Do(req);
}

Result<Response> Client::RoundTrip(Request& req) { return roundTrip(req, nullptr); }

Result<Response> Client::roundTrip(Request& req, context::CancelFunc on_finish) {
  auto fail = [&](const Error& err) -> Error {
    // on_finish may end req's context (the client's time limit), so its
    // state is taken first.
    const bool ended = req.ctx().Done();
    if (on_finish) on_finish();
    if (ended) return req.ctx().Err();
    return err;
  };
  const std::string scheme = req.url.scheme;
  if (scheme != "http" && scheme != "https") return fail(Errorf("unsupported protocol scheme %q", scheme));
  if (req.url.host.empty()) return fail(errors::New("http: no Host in request URL"));
  const bool https = scheme == "https";
  std::string hostname = req.url.Hostname();
  std::string port = req.url.Port();
  if (port.empty()) port = https ? "443" : "80";
  const std::string addr = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + port;
  const std::string key = scheme + "://" + addr;
  const Context& ctx = req.ctx();
  const bool replayable = req.body.empty() || req.content_length == 0;
  const bool close = req.close || disable_keep_alives;

  for (int attempt = 0;; attempt++) {
    auto got = impl_->get(ctx, key, https, addr, hostname);
    if (!got.ok()) return fail(got.error());
    PooledPtr pc = *got;
    Conn conn = pc->conn;
    auto ex = std::make_shared<Exchange>();
    ex->impl = impl_;
    ex->key = key;
    ex->pc = pc;
    ex->ctx = ctx;
    ex->closer = context::AfterFunc(ctx, [conn]() mutable { (void)conn.Close(); });
    // A connection the server closed while it waited in the pool fails
    // before any answer: such a request is sent once more on a new one.
    auto retry = [&] { return attempt == 0 && pc->reused && replayable && !ctx.Done(); };

    Error write_err = writeRequest(conn, req, close);
    if (!write_err.ok() && retry()) {
      ex->finish(false);
      continue;
    }

    bool header_timed_out = false;
    detail::error_code ec;
    for (;;) {
      auto& parser = ex->parser.emplace();
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      if (req.method == "HEAD") parser.skip(true);
      conn.SetReadDeadline(response_header_timeout > Duration() ? Clock::now() + response_header_timeout.Chrono()
                                                               : SteadyTime{});
      pc->stream.clear_err();
      readGuarded(ec, [&] { detail::bhttp::read_header(pc->stream, pc->buf, parser, ec); });
      conn.SetReadDeadline(SteadyTime{});
      if (ec) {
        header_timed_out = !pc->stream.err().ok() && errors::Is(pc->stream.err(), ErrTimeout);
        break;
      }
      const int code = parser.get().result_int();
      // An interim answer (100 Continue): the real one follows.
      if (code >= 100 && code <= 199 && code != 101) continue;
      break;
    }
    auto& parser = *ex->parser;
    if (ec) {
      const bool nothing = !parser.got_some() && pc->buf.size() == 0;
      ex->finish(false);
      // A server that answered before taking the whole body (413, say)
      // and closed: its answer counts when it came, else the write failure.
      if (!write_err.ok()) return fail(write_err);
      if (nothing && retry()) continue;
      if (header_timed_out) return fail(ErrHeaderTimeout);
      if (!pc->stream.err().ok()) return fail(pc->stream.err());
      return fail(Errorf("net/http: malformed response: %s", ec.message()));
    }

    auto& msg = parser.get();
    Response resp;
    resp.status_code = msg.result_int();
    resp.status = std::to_string(resp.status_code) + " " + std::string(msg.reason());
    resp.proto_major = 1;
    resp.proto_minor = static_cast<int>(msg.version() % 10);
    resp.proto = resp.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    detail::CopyFields(msg, resp.header);
    // An answer this side might frame differently from the server (or from
    // a proxy between) would leave the rest of the connection out of step:
    // it is refused, and the connection with it.
    if (const detail::FramingFault f = detail::CheckFraming(resp.header, resp.proto_minor); !f.ok()) {
      ex->finish(false);
      return fail(Errorf("net/http: malformed response: %s", f.reason));
    }
    // 1xx, 204 and 304 answers carry no body, whatever length they
    // declare; only to HEAD is it the length of what GET would bring.
    const bool bodiless = resp.status_code / 100 == 1 || resp.status_code == 204 || resp.status_code == 304;
    if (bodiless && req.method != "HEAD") {
      resp.content_length = 0;
    } else if (parser.chunked()) {
      resp.transfer_encoding = {"chunked"};
      resp.header.Del("Transfer-Encoding");
      resp.content_length = -1;
    } else if (auto cl = parser.content_length()) {
      resp.content_length = static_cast<int64_t>(*cl);
    } else {
      resp.content_length = parser.is_done() ? 0 : -1;
    }
    resp.close = !parser.keep_alive();
    if (const base::tls::State* t = conn.TLS()) resp.tls = GetTLSLayer()->copy_state(*t);
    ex->cancel_timeout = on_finish;
    if (!write_err.ok()) {
      resp.close = true;
      ex->broken = true;
    }
    if (parser.is_done()) {
      ex->done = true;
      ex->finish(!close);
      resp.body = Body::FromString("");
    } else {
      resp.body = Body(std::make_shared<ClientBody>(ex), resp.content_length);
    }
    return resp;
  }
}

Result<Response> Client::Do(Request& req) {
  std::string url_text = req.url.String();
  std::string op = urlErrorOp(req.method);
  Context ctx = req.ctx();
  context::CancelFunc cancel_timeout;
  if (timeout > Duration()) {
    auto [c, cancel] = context::WithTimeout(ctx, timeout);
    ctx = c;
    cancel_timeout = cancel;
  }
  auto fail = [&](const Error& err) {
    // The time limit's context also ends when the exchange lets its timer
    // go: only its deadline is the time running out.
    const bool timed_out =
        timeout > Duration() && errors::Is(ctx.Err(), context::ErrDeadlineExceeded) && !req.ctx().Done();
    if (cancel_timeout) cancel_timeout();
    if (timed_out) {
      return Errorf("%s %q: %w (Client.Timeout exceeded while awaiting headers)", op, url_text, ctx.Err());
    }
    return Errorf("%s %q: %w", op, url_text, err);
  };
  Request cur = req.WithContext(ctx);
  for (int redirects = 0;; redirects++) {
    // The end of the final answer's body ends the time limit; an answer
    // that is followed elsewhere must not.
    auto final = std::make_shared<std::atomic<bool>>(true);
    context::CancelFunc on_finish;
    if (cancel_timeout) {
      on_finish = [final, cancel_timeout] {
        if (final->load()) cancel_timeout();
      };
    }
    auto resp = roundTrip(cur, on_finish);
    if (!resp.ok()) return fail(resp.error());
    const int code = resp->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = resp->header.Get("Location");
    if (!follow_redirects || !redirect || location.empty()) return resp;
    // The same method and body only where the status asks for it and
    // the body can be sent again.
    const bool keep_method = code == 307 || code == 308;
    if (keep_method && !cur.body.empty() && cur.content_length != 0) return resp;
    final->store(false);
    if (redirects >= 10) {
      (void)resp->body.Close();
      return fail(errors::New("stopped after 10 redirects"));
    }
    auto target = ParseURL(location);
    (void)resp->body.Close();
    if (!target.ok()) return fail(Errorf("failed to parse Location header %q: %w", location, target.error()));
    URL next = *target;
    if (next.scheme.empty()) next.scheme = cur.url.scheme;
    if (next.host.empty()) {
      next.host = cur.url.host;
      if (next.path.empty() || next.path[0] != '/') {
        const std::string& base = cur.url.path;
        next.path = base.substr(0, base.rfind('/') + 1) + next.path;
        next.raw_path.clear();
      }
    }
    Request follow = cur;
    follow.url = next;
    follow.host = next.host;
    if (!keep_method) {
      if (follow.method != "GET" && follow.method != "HEAD") follow.method = "GET";
      follow.body = Body();
      follow.content_length = 0;
      follow.header.Del("Content-Type");
      follow.header.Del("Content-Length");
    }
    // Credentials stay with the host they were meant for.
    if (next.Hostname() != cur.url.Hostname()) {
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) follow.header.Del(k);
    }
    cur = std::move(follow);
    url_text = cur.url.String();
    op = urlErrorOp(cur.method);
  }
}

}  // namespace zevra::base::http
