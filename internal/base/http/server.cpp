#include "internal/base/http/server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/beast/http/empty_body.hpp>

#include "internal/base/format/format.h"
#include "internal/base/http/layer.h"
#include "internal/base/http/wire.h"

namespace zevra::base::http {

const Error ErrServerClosed = errors::New("http: Server closed");

namespace {

using detail::ConnStream;
using format::Errorf;
using format::Format;
using Clock = std::chrono::steady_clock;

// A response shorter than this, from a handler that did not flush, gets a
// Content-Length; a longer one is sent chunked.
constexpr size_t kBufferBeforeChunking = 2048;
constexpr size_t kOutBuffer = 4096;
// The unread rest of a request body the server reads past after the
// handler, to keep the connection; a longer rest closes it.
constexpr int64_t kMaxPostHandlerRead = 256 << 10;
// How long a closing connection waits for the client to take the answer
// before the socket goes, so that unread request bytes do not make the
// kernel reset the connection under the answer.
constexpr auto kLingerClose = std::chrono::milliseconds(500);
// How long a kept-alive connection keeps its thread waiting for the next
// request; a quieter one waits in the poller without a thread, and gets
// one back from the pool when its next request starts.
constexpr auto kThreadIdle = std::chrono::milliseconds(50);
// How long a thread of the pool waits for work before it ends, and how
// many may wait: the threads that 2,000 connections going quiet at once
// give back end at once, all but these.
constexpr auto kWorkerIdle = std::chrono::seconds(5);
constexpr size_t kMostIdleWorkers = 16;

SteadyTime after(Duration d) { return d > Duration() ? Clock::now() + d.Chrono() : SteadyTime{}; }

// The Date field of an answer as it goes on the wire, formatted once a
// second per thread.
const std::string& dateLine() {
  thread_local int64_t sec = -1;
  thread_local std::string line;
  const time::Time now = time::SystemClock().Now();
  if (now.Unix() != sec) {
    sec = now.Unix();
    line = "Date: " + FormatTime(now) + "\r\n";
  }
  return line;
}

bool bodyAllowedForStatus(int s) { return !(s >= 100 && s <= 199) && s != 204 && s != 304; }

bool validHostHeader(std::string_view h) {
  // Read through a table: every request has one.
  static constexpr std::array<bool, 256> kHostBytes = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (const char* p = "!$%&'()*+,-.:;=[]_~"; *p != '\0'; ++p) t[static_cast<unsigned char>(*p)] = true;
    return t;
  }();
  return std::all_of(h.begin(), h.end(), [](char c) { return kHostBytes[static_cast<unsigned char>(c)]; });
}

using detail::EqualFold;

// A request line that names a well-formed version other than 1.x.
bool otherVersion(const boost::beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) &&
         v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

// Appends the status line of an answer to out; code has three digits.
void appendStatusLine(std::string& out, bool http11, int code) {
  const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  const std::string_view number(digits, 3);
  const std::string_view text = detail::StatusTextView(code);
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += number;
  out += ' ';
  if (text.empty()) {
    out += "status code ";
    out += number;
  } else {
    out += text;
  }
  out += "\r\n";
}

// Appends "key: value\r\n" to out.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Room for any status line: the longest reason phrase is 31 bytes.
constexpr size_t kStatusLineRoom = 64;
// Room for the fields the server adds but a sniffed Content-Type: Date,
// Content-Length or Transfer-Encoding, and Connection.
constexpr size_t kAddedFieldsRoom = 128;

// Beast's reading of a request that keeps nothing of it: whether what came
// is a fault is all it tells. Beast's own fields would throw on a value
// longer than 64 KiB.
class HeaderProbe : public detail::bhttp::basic_parser<true> {
  using string_view = boost::beast::string_view;
  void on_request_impl(detail::bhttp::verb, string_view, string_view, int, detail::error_code&) override {}
  void on_response_impl(int, string_view, int, detail::error_code&) override {}
  void on_field_impl(detail::bhttp::field, string_view, string_view, detail::error_code&) override {}
  void on_header_impl(detail::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, detail::error_code&) override {}
  size_t on_body_impl(string_view, detail::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, detail::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view, detail::error_code&) override { return 0; }
  void on_finish_impl(detail::error_code&) override {}
};

// Whether the parser can finish with what buf holds: the whole header, or
// a fault it will refuse.
bool parseable(const boost::beast::flat_buffer& buf, size_t header_limit) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  if (data.find("\r\n\r\n") != std::string_view::npos) return true;
  HeaderProbe p;
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  detail::error_code ec;
  p.put(buf.data(), ec);
  return ec != detail::bhttp::error::need_more;
}

// Reads what has come into buf until the parser can finish; false when
// the socket has no more yet. A failure to read is left to the parser's
// own read, which reports it.
bool awaitHeader(ConnStream& stream, boost::beast::flat_buffer& buf, size_t header_limit) {
  for (;;) {
    if (parseable(buf, header_limit) || buf.size() >= buf.max_size()) return true;
    const size_t room = std::min<size_t>(4096, buf.max_size() - buf.size());
    auto n = stream.TryRead(static_cast<char*>(buf.prepare(room).data()), room);
    if (!n.ok()) return true;
    if (*n == 0) return false;
    buf.commit(*n);
  }
}

// The canonical key of a field. Beast knows a name in whatever case it
// comes, and the canonical key depends on nothing else: a field of a name
// it knows (up to the last it knew when this was built) takes its key
// from a table made once.
std::string canonicalKey(detail::bhttp::field f, std::string_view name) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k(static_cast<size_t>(detail::bhttp::field::xref) + 1);
    for (size_t i = 1; i < k.size(); ++i) {
      const auto known = detail::bhttp::to_string(static_cast<detail::bhttp::field>(i));
      k[i] = CanonicalHeaderKey(std::string_view(known.data(), known.size()));
    }
    return k;
  }();
  const size_t i = static_cast<size_t>(f);
  if (f != detail::bhttp::field::unknown && i < keys.size()) return keys[i];
  return CanonicalHeaderKey(name);
}

// Beast's reading of a request, with the request line and the fields put
// straight into the Request being served rather than into Beast's own
// fields, which cost an allocation each and a copy after; the body goes
// into the reader's buffer as Beast's buffer_body puts it.
class RequestParser : public detail::bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req), header_(&req.header) {}

  // HTTP/1.1 is 11.
  unsigned version() const { return version_; }

  // Where the next body bytes go, and the room left there; a read stops
  // with need_buffer once it is full.
  char* body_data = nullptr;
  size_t body_size = 0;

  // The Host fields are counted, the first one's value kept, and left out
  // of the request's fields; of the few fields the server reads, whether
  // they came at all.
  size_t hosts = 0;
  std::string host;
  bool has_transfer_encoding = false;
  bool has_expect = false;

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(detail::bhttp::verb, string_view method, string_view target, int version,
                       detail::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.request_uri.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, detail::error_code&) override {}

  void on_field_impl(detail::bhttp::field f, string_view name, string_view value, detail::error_code&) override {
    // Trailers of a chunked body are read past, as before.
    if (header_ == nullptr) return;
    switch (f) {
      case detail::bhttp::field::host:
        if (hosts++ == 0) host.assign(value.data(), value.size());
        return;
      case detail::bhttp::field::transfer_encoding: has_transfer_encoding = true; break;
      case detail::bhttp::field::expect: has_expect = true; break;
      default: break;
    }
    // Beast gives the value without the blanks around it.
    header_->AddRaw(canonicalKey(f, std::string_view(name.data(), name.size())), std::string(value.data(), value.size()));
  }

  void on_header_impl(detail::error_code&) override {
    detail::GroupRepeatedFields(*header_);
    header_ = nullptr;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, detail::error_code&) override {}
  size_t on_body_impl(string_view body, detail::error_code& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, detail::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, detail::error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(detail::error_code&) override {}

  size_t put(string_view body, detail::error_code& ec) {
    if (body_data == nullptr) {
      ec = detail::bhttp::error::need_buffer;
      return 0;
    }
    const size_t n = std::min(body_size, body.size());
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = detail::bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  Header* header_;
  unsigned version_ = 0;
};

// One request's parser and the state of its body, which the body reader
// holds: it outlives nothing, since once the handler has returned, reads
// fail.
struct Exchange : BodyReader {
  Exchange(ConnStream& s, boost::beast::flat_buffer& b, Request& req) : stream(s), buf(b), parser(req) {}
  std::mutex mu;
  ConnStream& stream;
  boost::beast::flat_buffer& buf;
  RequestParser parser;
  bool done = false;      // the whole body has been read
  bool finished = false;  // the handler has returned
  bool expect_continue = false;
  bool continue_sent = false;
  bool header_sent = false;  // no 100 Continue once the answer has begun
  int64_t read = 0;
  int64_t limit = 0;
  Error err;
  std::function<void()> on_done;

  Result<size_t> Read(char* out, size_t len) override {
    std::lock_guard<std::mutex> lock(mu);
    return readLocked(out, len);
  }

  void markDone() {
    done = true;
    if (on_done) on_done();
  }

  // One read of body bytes into out; with mu held.
  Result<size_t> readLocked(char* out, size_t len) {
    if (finished) return ErrBodyReadAfterClose;
    if (!err.ok()) return err;
    if (done || len == 0) return ErrEOF;
    if (expect_continue && !continue_sent && !header_sent) {
      continue_sent = true;
      if (auto w = stream.conn().Write("HTTP/1.1 100 Continue\r\n\r\n"); !w.ok()) {
        err = w.error();
        return err;
      }
    }
    for (;;) {
      parser.body_data = out;
      parser.body_size = len;
      detail::error_code ec;
      stream.clear_err();
      detail::bhttp::read_some(stream, buf, parser, ec);
      if (ec == detail::bhttp::error::need_buffer) ec = {};
      const size_t n = len - parser.body_size;
      if (ec) {
        if (!stream.err().ok()) {
          err = errors::Is(stream.err(), ErrEOF) ? fs::ErrUnexpectedEOF : stream.err();
        } else {
          err = Errorf("http: malformed request body: %s", ec.message());
        }
        return err;
      }
      if (parser.is_done()) markDone();
      if (n > 0) {
        read += static_cast<int64_t>(n);
        if (limit > 0 && read > limit) {
          err = ErrBodyTooLarge;
          return err;
        }
        return n;
      }
      if (done) return ErrEOF;
    }
  }

  // Reads past at most max further body bytes; true when the body ended.
  bool discard(int64_t max) {
    std::lock_guard<std::mutex> lock(mu);
    char scratch[16 * 1024];
    int64_t total = 0;
    while (!done && err.ok() && total <= max) {
      auto n = readLocked(scratch, sizeof scratch);
      if (!n.ok()) break;
      total += static_cast<int64_t>(*n);
    }
    return done && err.ok();
  }
};

}  // namespace

// One served connection, as Shutdown sees it. Every request writes it, on
// the core of the connection's loop: on cache lines of its own, so that
// the connections made one after another and served on other cores do not
// share them.
struct alignas(64) ConnState {
  enum class Phase { kNew, kActive, kIdle };
  Conn conn;
  // Guards phase and cancel_request, which change with every request: a
  // lock of the connection's own rather than the server's, which every
  // core's requests would share. Taken after the server's.
  std::mutex mu;
  Phase phase = Phase::kNew;
  // Waiting in the poller, with no thread: whoever clears it (the next
  // request, the idle time-out, Shutdown) takes the connection over.
  bool parked = false;
  // The running request's cancel function, which lives on its thread's
  // stack while it runs: whoever needs one (Close, the watch) copies it.
  const context::CancelFunc* cancel_request = nullptr;
  // The epoch of the watch that may fire for the running request.
  uint64_t armed = 0;
  // Served from the event loops (a plain socket): whoever takes it from
  // its loop serves it, or closes and forgets it. What follows is the
  // taker's alone.
  bool looped = false;
  bool first = true;          // no request read yet
  SteadyTime accepted;        // when the first request's header time began
  SteadyTime began;           // when the current request's header time began
  std::string partial;        // the start of a request whose header has not all come
  // The watch for a client that goes away while a request runs, made once
  // and handed to the connection for each request and back, until it
  // fires; a new one, of the next epoch, follows one that fired.
  std::function<void()> watch;
  uint64_t watch_epoch = 0;
  // Its place under the server's caps, given back when it goes.
  std::shared_ptr<void> slot;

  // What the watch of that epoch runs: the end of the request it was
  // armed for, if that one still runs.
  void cancelWatched(uint64_t epoch) {
    context::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (armed != epoch || cancel_request == nullptr) return;
      cancel = *cancel_request;
    }
    cancel();
  }
};

// What became of one request.
enum class Outcome { kKeep, kClose, kPartial };

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Server* s) : owner(s) {}

  Server* owner;
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu; read without it where a stale answer only delays.
  std::atomic<bool> shutting_down{false};
  std::vector<ListenerPtr> listeners;
  std::set<std::shared_ptr<ConnState>> conns;
  size_t threads = 0;
  std::vector<std::function<void()>> on_shutdown;
  TLSServerConfigPtr tls_source;
  TLSServerConfigPtr tls_effective;

  // The pool of threads that serve connections. Its own lock: the poller's
  // callbacks hand work to it while Shutdown, under mu, waits for them.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> jobs;
  size_t workers = 0;
  size_t idle_workers = 0;
  bool pool_stopping = false;

  bool stopping() { return shutting_down.load(); }

  // Runs fn on a thread of its own, counted so that the destructor waits.
  bool spawn(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads++;
    }
    try {
      std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
        fn();
        // What fn holds (a connection and its state) goes before the count
        // lets the destructor, and maybe the program, go on: destroyed
        // after, it could outlive the objects it refers to at exit.
        fn = nullptr;
        std::lock_guard<std::mutex> lock(self->mu);
        self->threads--;
        self->cv.notify_all();
      }).detach();
      return true;
    } catch (const std::exception& e) {
      owner->error_log.Printf("http: cannot start a thread: %s", e.what());
      std::lock_guard<std::mutex> lock(mu);
      threads--;
      cv.notify_all();
      return false;
    }
  }

  // Runs job on a thread of the pool, started when none is free.
  bool post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(qmu);
    jobs.push_back(std::move(job));
    if (idle_workers >= jobs.size()) {
      qcv.notify_one();
      return true;
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      workers++;
      return true;
    } catch (const std::exception& e) {
      jobs.pop_back();
      owner->error_log.Printf("http: cannot start a thread: %s", e.what());
      return false;
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(qmu);
    for (;;) {
      while (jobs.empty()) {
        if (pool_stopping || idle_workers >= kMostIdleWorkers) {
          workers--;
          qcv.notify_all();
          return;
        }
        idle_workers++;
        const bool woken = qcv.wait_for(lock, kWorkerIdle, [&] { return !jobs.empty() || pool_stopping; });
        idle_workers--;
        if (!woken) {
          workers--;
          qcv.notify_all();
          return;
        }
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      // What the job holds (a connection and its state) goes before the
      // count lets the destructor, and maybe the program, go on.
      job = nullptr;
      lock.lock();
    }
  }

  // Ends the pool once nothing is left to hand to it.
  void stopPool() {
    std::unique_lock<std::mutex> lock(qmu);
    pool_stopping = true;
    qcv.notify_all();
    qcv.wait(lock, [&] { return workers == 0; });
  }

  // Moves a connection to phase; false, and it stays, once Shutdown has
  // begun: the caller lets it go. Shutdown closes what is not active after
  // it set its flag, so a connection that goes idle then is closed by one
  // of the two.
  bool setPhase(const std::shared_ptr<ConnState>& cs, ConnState::Phase phase) {
    std::lock_guard<std::mutex> lock(cs->mu);
    if (shutting_down) return false;
    cs->phase = phase;
    return true;
  }

  void forgetConn(const std::shared_ptr<ConnState>& cs) {
    (void)cs->conn.Close();
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(cs);
    cv.notify_all();
  }

  // Forgets a connection served on a loop's thread, which no pool or
  // count waits for: the caller's reference, the last one, goes under the
  // lock, so that the destructor, and maybe the program, goes on only
  // after the connection is destroyed. Destroyed later, it could outlive
  // the objects it refers to at exit.
  void forgetLast(std::shared_ptr<ConnState> cs) {
    (void)cs->conn.Close();
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(cs);
    cs.reset();
    cv.notify_all();
  }

  // Hands a quiet kept-alive connection to the poller until its next
  // request or its idle deadline; false when it stays with this thread.
  bool park(const std::shared_ptr<ConnState>& cs, const Conn& c, SteadyTime deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) return false;
      cs->parked = true;
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<ConnState> weak_cs = cs;
    const bool parked = detail::ParkConn(c, deadline, [weak, weak_cs](bool ready) {
      auto self = weak.lock();
      if (!self) return;
      (void)self->post([self, weak_cs, ready] {
        auto cs = weak_cs.lock();
        if (cs) self->unpark(cs, ready);
      });
    });
    if (!parked) {
      std::lock_guard<std::mutex> lock(mu);
      cs->parked = false;
    }
    return parked;
  }

  void unpark(const std::shared_ptr<ConnState>& cs, bool ready) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!cs->parked) return;  // Shutdown took it
      cs->parked = false;
      if (shutting_down) ready = false;
    }
    if (ready && serveRequests(cs, cs->conn, false)) return;
    forgetConn(cs);
  }

  // Closes a connection that waits in the poller and forgets it; with mu
  // held. False for one that has a thread.
  bool dropParkedLocked(const std::shared_ptr<ConnState>& cs) {
    if (cs->looped) {
      if (!detail::TakeConn(cs->conn)) return false;
      (void)cs->conn.Close();
      return true;
    }
    if (!cs->parked) return false;
    cs->parked = false;
    (void)cs->conn.Close();
    return true;
  }

  TLSServerConfigPtr tlsConfig() {
    std::lock_guard<std::mutex> lock(mu);
    if (owner->tls != tls_source) {
      tls_source = owner->tls;
      tls_effective = GetTLSLayer()->server_with_alpn(tls_source, "http/1.1");
    }
    return tls_effective;
  }

  Error startConn(Conn c, bool tls, std::shared_ptr<void> slot = nullptr) {
    auto cs = std::make_shared<ConnState>();
    cs->conn = c;
    cs->slot = std::move(slot);
    cs->accepted = Clock::now();
    cs->looped = !tls;
    {
      // Into the set and into a loop at one go: Close, which takes the
      // lock, then finds it either waiting in its loop, to be taken and
      // closed there, or with a thread of its own, which forgets it.
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) {
        (void)c.Close();
        return ErrServerClosed;
      }
      conns.insert(cs);
      if (cs->looped) {
        std::weak_ptr<ConnState> weak_cs = cs;
        const Duration wait = headerTimeout();
        // A state that can still be had is in the set: it leaves only once
        // taken from its loop, by Close or by its last turn here, and the
        // server's destructor waits for the set to empty, so this is there
        // too. Its count of references, which every core's requests would
        // move, is left alone.
        if (detail::AttachConn(
                c,
                [this, weak_cs](bool timed_out) {
                  auto cs = weak_cs.lock();
                  if (cs && !serveLooped(cs, timed_out)) forgetLast(std::move(cs));
                },
                wait > Duration() ? cs->accepted + wait.Chrono() : SteadyTime{})) {
          return Error();
        }
        cs->looped = false;
      }
    }
    bool started = post([this, cs, tls] {
      if (!serveConn(cs, tls)) forgetConn(cs);
    });
    if (!started) {
      (void)c.Close();
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(cs);
    }
    return Error();
  }

  Error serve(const ListenerPtr& l, bool tls) {
    if (tls && !owner->tls) return errors::New("http: ServeTLS needs a TLS configuration");
    if (tls && !GetTLSLayer()) return ErrNoTLSLayer;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) {
        // Closed as Close would have closed it, had it come first: left
        // open, it would take connections that nothing ever answers.
        (void)l->Close();
        return ErrServerClosed;
      }
      listeners.push_back(l);
    }
    auto forget = [&] {
      std::lock_guard<std::mutex> lock(mu);
      listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
    };
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) {
        if (stopping()) {
          forget();
          return ErrServerClosed;
        }
        if (errors::Is(c.error(), ErrClosed)) {
          forget();
          return c.error();
        }
        // Out of descriptors and the like: wait a little, as Go does.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        owner->error_log.Printf("http: Accept error: %v; retrying in %v", c.error(), Duration(delay));
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, delay, [&] { return shutting_down.load(); });
        continue;
      }
      delay = std::chrono::milliseconds(0);
      std::shared_ptr<void> slot;
      if (owner->conn_limits) {
        std::string why;
        slot = owner->conn_limits->Take(c->RemoteAddr().address, &why);
        if (!slot) {
          // The newest over a cap goes at once, before it costs a thread
          // or a handshake; those already held are kept.
          (void)c->Close();
          if (owner->conn_limits->ShouldLog()) {
            owner->error_log.Printf("http: closed a connection from %s at once: %s (said at most once a minute)",
                                    c->RemoteAddr().address, why);
          }
          continue;
        }
      }
      if (!startConn(*c, tls, std::move(slot)).ok()) {
        forget();
        return ErrServerClosed;
      }
    }
  }

  // Answers a request the server refuses before any handler sees it, then
  // lets the connection go.
  void refuse(Conn& c, std::string_view status) {
    c.SetWriteDeadline(after(std::chrono::seconds(5)));
    (void)c.Write(Format("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                         status, status));
    lingerClose(c);
  }

  void lingerClose(Conn& c) {
    (void)c.CloseWrite();
    c.SetReadDeadline(Clock::now() + kLingerClose);
    char scratch[4096];
    while (c.Read(scratch, sizeof scratch).ok()) {
    }
  }

  // Closes every connection; gives the cancel functions of the running
  // requests, to be called without the lock.
  std::vector<context::CancelFunc> cutLocked() {
    std::vector<context::CancelFunc> cancels;
    for (auto it = conns.begin(); it != conns.end();) {
      const auto& cs = *it;
      // Taken first: a connection waiting in a loop, once closed, could no
      // longer be taken from it.
      if (dropParkedLocked(cs)) {
        it = conns.erase(it);
        continue;
      }
      (void)cs->conn.Close();
      std::lock_guard<std::mutex> clock(cs->mu);
      if (cs->cancel_request) cancels.push_back(*cs->cancel_request);
      ++it;
    }
    cv.notify_all();
    return cancels;
  }

  Duration headerTimeout() const {
    return owner->read_header_timeout > Duration() ? owner->read_header_timeout : owner->read_timeout;
  }
  Duration idleTimeout() const { return owner->idle_timeout > Duration() ? owner->idle_timeout : owner->read_timeout; }

  // Serve a connection's requests: true when it waits in the poller, false
  // when it is done with (the caller closes and forgets it).
  bool serveConn(const std::shared_ptr<ConnState>& cs, bool tls);
  bool serveRequests(const std::shared_ptr<ConnState>& cs, Conn c, bool first);
  // Serves a connection taken from its loop, on the loop's thread: true
  // when it waits in its loop again, false when it is done with (the
  // caller forgets it once nothing here holds it).
  bool serveLooped(const std::shared_ptr<ConnState>& cs, bool timed_out);
  // Reads and answers one request whose first bytes are in buf. With try_only the
  // header is read from what has come, kPartial when it has not all come.
  Outcome serveRequest(const std::shared_ptr<ConnState>& cs, Conn& c, ConnStream& stream,
                       boost::beast::flat_buffer& buf, SteadyTime t0, bool try_only);
};

namespace {

// The buffers and field lists of a request and its answer, which the
// requests a thread serves one after another hand on, so that each finds
// the room the last one made rather than allocating its own. Whatever
// grew large is let go rather than kept.
struct Scratch {
  std::string out;  // the answer's bytes on their way out
  std::string pre;  // its body, held until its framing is known
  Header request;   // the request's fields, empty
  Header answer;    // the answer's fields, empty

  static constexpr size_t kMostKeptBytes = 64 << 10;
  static constexpr size_t kMostKeptFields = 64;

  static void Keep(std::string& to, std::string& from) {
    from.clear();
    if (from.capacity() <= kMostKeptBytes) to.swap(from);
  }
  static void Keep(Header& to, Header& from) {
    if (from.size() > kMostKeptFields) return;
    from.clear();
    to = std::move(from);
  }
};

// The thread's Scratch for the request served on it, while it is served;
// a request served on a thread that already serves one (none does as a
// rule) gets one of its own.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch mine;
    thread_local bool taken = false;
    if (taken) {
      own_.emplace();
      s_ = &*own_;
    } else {
      taken = true;
      taken_ = &taken;
      s_ = &mine;
    }
  }
  ~ScratchLease() {
    if (taken_) *taken_ = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Scratch& get() { return *s_; }

 private:
  Scratch* s_ = nullptr;
  bool* taken_ = nullptr;
  std::optional<Scratch> own_;
};

// The writer of one answer on a connection.
class ServerResponse : public ResponseWriter {
 public:
  // on_write_error is held by reference: the request's cancel function,
  // which outlives the writer.
  ServerResponse(Server& s, Conn& c, Request& req, Exchange& ex, const std::function<void()>& on_write_error,
                 const std::atomic<bool>& stopping, Scratch& scratch)
      : s_(s),
        c_(c),
        req_(req),
        ex_(ex),
        on_write_error_(on_write_error),
        stopping_(stopping),
        scratch_(scratch),
        header_(std::move(scratch.answer)),
        pre_(std::move(scratch.pre)),
        out_(std::move(scratch.out)) {
    head_ = req.method == "HEAD";
  }
  ~ServerResponse() {
    // After WriteHeader the fields moved to sent_, with their room.
    Scratch::Keep(scratch_.answer, wrote_header_ ? sent_ : header_);
    Scratch::Keep(scratch_.pre, pre_);
    Scratch::Keep(scratch_.out, out_);
  }
  ServerResponse(const ServerResponse&) = delete;
  ServerResponse& operator=(const ServerResponse&) = delete;

  // Changes made after WriteHeader must not reach the answer: the fields
  // moved to sent_ then, and a late caller gets a copy of its own (rare,
  // so the common answer copies nothing).
  Header& header() override {
    if (moved_header_) {
      moved_header_ = false;
      header_ = sent_;
    }
    return header_;
  }

  void WriteHeader(int code) override {
    if (wrote_header_ || aborted_) {
      if (!aborted_) s_.error_log.Print("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) {
      s_.error_log.Printf("http: invalid WriteHeader code %d", code);
      code = kStatusInternalServerError;
    }
    if (code >= 100 && code <= 199 && code != kStatusSwitchingProtocols) {
      // An interim answer goes out at once; the final one follows.
      {
        std::lock_guard<std::mutex> lock(ex_.mu);
        if (code == kStatusContinue) {
          if (ex_.continue_sent) return;
          ex_.continue_sent = true;
        }
      }
      out_.reserve(out_.size() + kStatusLineRoom + header_.WireSize() + 2);
      appendStatusLine(out_, true, code);
      header_.AppendWire(out_);
      out_ += "\r\n";
      send();
      return;
    }
    wrote_header_ = true;
    status_ = code;
    sent_ = std::move(header_);
    header_.clear();
    moved_header_ = true;
    if (std::string cl = sent_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0 && std::isdigit(static_cast<unsigned char>(cl[0]))) {
        declared_ = v;
      } else {
        s_.error_log.Printf("http: invalid Content-Length of %q", cl);
        sent_.Del("Content-Length");
      }
    }
  }

  Result<size_t> Write(std::string_view data) override {
    if (aborted_) return ErrClosed;
    if (!werr_.ok()) return werr_;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!bodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return ErrContentLength;
    written_ += static_cast<int64_t>(data.size());
    if (head_ || data.empty()) return data.size();
    if (!committed_) {
      pre_.append(data);
      if (pre_.size() <= kBufferBeforeChunking) return data.size();
      commit(false);
    } else {
      if (chunked_) {
        detail::AppendChunk(out_, data);
      } else {
        out_.append(data);
      }
    }
    if (out_.size() >= kOutBuffer) send();
    if (!werr_.ok()) return werr_;
    return data.size();
  }

  Error Flush() override {
    if (aborted_) return ErrClosed;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!committed_) commit(false);
    flushed_ = true;
    send();
    return werr_;
  }

  Error SetReadDeadline(SteadyTime when) override {
    c_.SetReadDeadline(when);
    return Error();
  }
  Error SetWriteDeadline(SteadyTime when) override {
    c_.SetWriteDeadline(when);
    return Error();
  }

  void Abort() override {
    aborted_ = true;
    close_after_ = true;
    (void)c_.Close();
  }

  // Completes the answer once the handler has returned.
  void Finish() {
    if (aborted_ || !werr_.ok()) return;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!committed_) commit(true);
    if (chunked_) out_ += "0\r\n\r\n";
    send();
    if (!head_ && declared_ >= 0 && bodyAllowedForStatus(status_) && written_ != declared_) close_after_ = true;
  }

  bool close_after() const { return close_after_ || aborted_ || !werr_.ok(); }

 private:
  // Decides the framing, writes the status line and header, and puts the
  // buffered body bytes behind them.
  void commit(bool final) {
    committed_ = true;
    {
      std::lock_guard<std::mutex> lock(ex_.mu);
      ex_.header_sent = true;
    }
    // Like Go: an unread request body is read past before the answer
    // starts (up to a limit), since many clients send the whole request
    // before they read anything.
    discardRequestBody();
    Header& h = sent_;
    const bool allowed = bodyAllowedForStatus(status_);
    // One pass over the handler's fields finds the few read or changed
    // here, rather than a search of them all for each.
    bool has_date = false, has_type = false, has_te = false, has_length = false, has_connection = false;
    std::string te;  // the first Transfer-Encoding
    h.ForEach([&](const std::string& k, const std::string& v) {
      switch (k.size()) {
        case 4: has_date = has_date || EqualFold(k, "Date"); break;
        case 10: has_connection = has_connection || EqualFold(k, "Connection"); break;
        case 12: has_type = has_type || EqualFold(k, "Content-Type"); break;
        case 14: has_length = has_length || EqualFold(k, "Content-Length"); break;
        case 17:
          if (!has_te && EqualFold(k, "Transfer-Encoding")) {
            has_te = true;
            te = v;
          }
          break;
        default: break;
      }
    });
    auto drop_te = [&] {
      if (has_te) h.Del("Transfer-Encoding");
    };
    // The fields the server adds where the handler set none go on the wire
    // after the handler's, Date first, straight from here: a field the
    // handler set is changed in its place.
    std::string type;
    if (allowed && !has_type && te.empty() && !pre_.empty()) type = DetectContentType(pre_);
    char length[24];
    std::string_view add_length;
    bool add_chunked = false;
    std::string_view add_connection;
    if (!allowed) {
      drop_te();
    } else if (EqualFold(te, "chunked")) {
      if (has_length) h.Del("Content-Length");
      chunked_ = !head_;
    } else if (declared_ >= 0) {
      drop_te();
    } else if (final && !flushed_ && !(head_ && written_ == 0)) {
      drop_te();
      const auto [end, ec] = std::to_chars(length, length + sizeof length, written_);
      (void)ec;
      if (has_length) {
        h.Set("Content-Length", std::string_view(length, static_cast<size_t>(end - length)));
      } else {
        add_length = std::string_view(length, static_cast<size_t>(end - length));
      }
      declared_ = written_;
    } else if (head_) {
      drop_te();
    } else if (req_.ProtoAtLeast(1, 1)) {
      if (has_te) {
        h.Set("Transfer-Encoding", "chunked");
      } else {
        add_chunked = true;
      }
      chunked_ = true;
    } else {
      // An HTTP/1.0 client reads to the end of the connection.
      drop_te();
      close_after_ = true;
    }
    const bool asked_close = has_connection && HeaderHasToken(h, "Connection", "close");
    std::string_view connection;
    if (req_.close || close_after_ || asked_close || stopping_.load()) {
      close_after_ = true;
      if (!asked_close) connection = "close";
    } else if (!req_.ProtoAtLeast(1, 1)) {
      connection = "keep-alive";
    }
    if (!connection.empty()) {
      if (has_connection) {
        h.Set("Connection", connection);
      } else {
        add_connection = connection;
      }
    }
    // The status line, the fields and a first body part written into one
    // buffer sized once.
    out_.reserve(out_.size() + kStatusLineRoom + h.WireSize() + kAddedFieldsRoom + type.size() + 2 +
                 (head_ ? 0 : pre_.size() + 32));
    appendStatusLine(out_, req_.ProtoAtLeast(1, 1), status_);
    h.AppendWire(out_);
    if (!has_date) out_ += dateLine();
    if (!type.empty()) appendField(out_, "Content-Type", type);
    if (!add_length.empty()) appendField(out_, "Content-Length", add_length);
    if (add_chunked) out_ += "Transfer-Encoding: chunked\r\n";
    if (!add_connection.empty()) appendField(out_, "Connection", add_connection);
    out_ += "\r\n";
    if (!pre_.empty() && !head_) {
      if (chunked_) {
        detail::AppendChunk(out_, pre_);
      } else {
        out_ += pre_;
      }
    }
    pre_.clear();
  }

  void discardRequestBody() {
    if (req_.content_length == 0) return;
    bool done = false, wait_continue = false;
    {
      std::lock_guard<std::mutex> lock(ex_.mu);
      done = ex_.done;
      // The client holds its body back for our 100 Continue, which was
      // never sent: what comes next on the wire is unknown.
      wait_continue = ex_.expect_continue && !ex_.continue_sent;
    }
    if (done) return;
    if (wait_continue || !ex_.discard(kMaxPostHandlerRead)) close_after_ = true;
  }

  void send() {
    if (out_.empty() || !werr_.ok()) return;
    auto r = c_.Write(out_);
    out_.clear();
    if (!r.ok()) {
      werr_ = r.error();
      close_after_ = true;
      if (on_write_error_) on_write_error_();
    }
  }

 private:
  Server& s_;
  Conn& c_;
  Request& req_;
  Exchange& ex_;
  const std::function<void()>& on_write_error_;
  const std::atomic<bool>& stopping_;  // the server's shutting_down
  Scratch& scratch_;
  Header header_;
  Header sent_;
  bool moved_header_ = false;
  int status_ = kStatusOK;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool flushed_ = false;
  bool aborted_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  // Taken from the scratch and given back to it, empty.
  std::string pre_;
  std::string out_;
  Error werr_;
};

}  // namespace

bool Server::Impl::serveConn(const std::shared_ptr<ConnState>& cs, bool tls) {
  Server& s = *owner;
  Conn c = cs->conn;
  if (tls) {
    const Duration hs = s.read_header_timeout > Duration() ? s.read_header_timeout : s.read_timeout;
    auto [hctx, cancel] = hs > Duration() ? context::WithTimeout(context::Background(), hs)
                                          : context::WithCancel(context::Background());
    auto t = GetTLSLayer()->server(hctx, c, tlsConfig());
    cancel();
    if (!t.ok()) {
      if (!stopping()) s.error_log.Printf("http: TLS handshake error from %s: %v", c.RemoteAddr().address, t.error());
      return false;
    }
    c = *t;
    std::lock_guard<std::mutex> lock(mu);
    cs->conn = c;
  }
  return serveRequests(cs, c, true);
}

bool Server::Impl::serveRequests(const std::shared_ptr<ConnState>& cs, Conn c, bool first) {
  Server& s = *owner;
  ConnStream stream(c);
  boost::beast::flat_buffer buf(s.max_header_bytes + 64 * 1024);
  for (;;) {
    // The header time of the first request runs from the accept (or the
    // handshake), so that a client cannot add the wait for its first byte
    // to it; that of a later one from its first byte.
    const SteadyTime waited_from = Clock::now();
    // Wait for the first bytes of the next request: the idle time of a
    // kept-alive connection, where Shutdown may close it.
    if (buf.size() == 0) {
      const Duration wait = first ? (s.read_header_timeout > Duration() ? s.read_header_timeout : s.read_timeout)
                                  : (s.idle_timeout > Duration() ? s.idle_timeout : s.read_timeout);
      const SteadyTime idle_end = after(wait);
      if (!setPhase(cs, first ? ConnState::Phase::kNew : ConnState::Phase::kIdle)) return false;
      detail::error_code ec;
      size_t n = 0;
      bool got = false;
      const SteadyTime spell = Clock::now() + kThreadIdle;
      if (!first && (idle_end == SteadyTime{} || spell < idle_end)) {
        c.SetReadDeadline(spell);
        stream.clear_err();
        n = stream.read_some(buf.prepare(4096), ec);
        if (!ec) {
          got = true;
        } else if (!errors::Is(stream.err(), ErrTimeout)) {
          return false;
        } else if (park(cs, c, idle_end)) {
          return true;
        }
      }
      if (!got) {
        c.SetReadDeadline(idle_end);
        n = stream.read_some(buf.prepare(4096), ec);
        if (ec) return false;
      }
      buf.commit(n);
    }
    if (!setPhase(cs, ConnState::Phase::kActive)) return false;

    const SteadyTime t0 = first ? waited_from : Clock::now();
    if (serveRequest(cs, c, stream, buf, t0, false) != Outcome::kKeep) return false;
    first = false;
  }
}

Outcome Server::Impl::serveRequest(const std::shared_ptr<ConnState>& cs, Conn& c, ConnStream& stream,
                                   boost::beast::flat_buffer& buf, SteadyTime t0, bool try_only) {
  Server& s = *owner;
  // Read from what has come, the header's time is the loop's to keep.
  if (!try_only) {
    const Duration header_timeout = headerTimeout();
    c.SetReadDeadline(header_timeout > Duration() ? t0 + header_timeout.Chrono() : SteadyTime{});
  }
  // The parser takes a header in pieces (the request line, then fields),
  // and what it took is gone from buf: from what has come it is given only
  // a header it can finish, so that one cut in two waits whole in buf.
  if (try_only && !awaitHeader(stream, buf, s.max_header_bytes)) return Outcome::kPartial;
  Request req;
  ScratchLease lease;
  Scratch& scratch = lease.get();
  req.header = std::move(scratch.request);
  struct GiveBack {
    Scratch& scratch;
    Header& header;
    ~GiveBack() { Scratch::Keep(scratch.request, header); }
  } give_back{scratch, req.header};
  auto ex = std::make_shared<Exchange>(stream, buf, req);
  auto& parser = ex->parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(s.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  detail::error_code ec;
  stream.clear_err();
  stream.set_try_only(try_only);
  detail::bhttp::read_header(stream, buf, parser, ec);
  stream.set_try_only(false);
  if (ec == boost::asio::error::would_block) return Outcome::kPartial;
  if (ec) {
    if (!stream.err().ok()) {
      // A client that never finished its header; an idle one that went
      // away is let go without a word.
      if (errors::Is(stream.err(), ErrTimeout)) refuse(c, "408 Request Timeout");
      return Outcome::kClose;
    }
    if (ec == detail::bhttp::error::header_limit || ec == detail::bhttp::error::buffer_overflow) {
      refuse(c, "431 Request Header Fields Too Large");
    } else if (ec == detail::bhttp::error::bad_version && otherVersion(buf)) {
      refuse(c, "505 HTTP Version Not Supported");
    } else {
      refuse(c, "400 Bad Request");
    }
    return Outcome::kClose;
  }
  const unsigned version = parser.version();
  if (version / 10 != 1) {
    refuse(c, "505 HTTP Version Not Supported");
    return Outcome::kClose;
  }

  req.proto_major = 1;
  req.proto_minor = static_cast<int>(version % 10);
  if (req.proto_minor == 0) req.proto = "HTTP/1.0";
  if (req.method == "CONNECT" && !req.request_uri.empty() && req.request_uri[0] != '/') {
    req.url.host = req.request_uri;
  } else {
    if (!detail::ParseRequestURIInto(req.request_uri, req.url).ok()) {
      refuse(c, "400 Bad Request");
      return Outcome::kClose;
    }
  }
  // The one Host field is the rule, and its value is all that is kept.
  const size_t hosts = parser.hosts;
  std::string& host = parser.host;
  if (req.ProtoAtLeast(1, 1) && hosts == 0 && req.method != "CONNECT") {
    refuse(c, "400 Bad Request: missing required Host header");
    return Outcome::kClose;
  }
  if (hosts > 1) {
    refuse(c, "400 Bad Request: too many Host headers");
    return Outcome::kClose;
  }
  if (hosts == 1 && !validHostHeader(host)) {
    refuse(c, "400 Bad Request: malformed Host header");
    return Outcome::kClose;
  }
  // A host in the request target stands for the Host field: it is held to
  // the same rule.
  if (!req.url.host.empty() && !validHostHeader(req.url.host)) {
    refuse(c, "400 Bad Request: malformed host in the request target");
    return Outcome::kClose;
  }
  // A body whose end this side might see elsewhere than a proxy in
  // front does is never read: the connection goes with the answer.
  if (parser.has_transfer_encoding) {
    if (const detail::FramingFault f = detail::CheckFraming(req.header, req.proto_minor); !f.ok()) {
      refuse(c, f.status == kStatusNotImplemented ? "501 Not Implemented" : "400 Bad Request: " + f.reason);
      return Outcome::kClose;
    }
  }
  req.host = !req.url.host.empty() ? req.url.host : std::move(host);
  if (parser.chunked()) {
    req.transfer_encoding = {"chunked"};
    req.content_length = -1;
    req.header.Del("Transfer-Encoding");
    req.header.Del("Content-Length");
  } else if (auto cl = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  req.close = !parser.keep_alive();
  req.remote_addr = c.RemoteAddr().address;
  req.local_addr = c.LocalAddr();
  req.tls = c.TLS();

  const std::string expect = parser.has_expect ? req.header.Get("Expect") : std::string();
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) {
      refuse(c, "417 Expectation Failed");
      return Outcome::kClose;
    }
    ex->expect_continue = req.ProtoAtLeast(1, 1) && req.content_length != 0;
  }
  if (s.max_body_bytes > 0 && req.content_length > s.max_body_bytes) {
    refuse(c, "413 Request Entity Too Large");
    return Outcome::kClose;
  }
  ex->limit = s.max_body_bytes;

  // The whole request must be read by the read timeout; the answer
  // written by the write timeout from here. A request whose body is in
  // already (one without a body, as a rule) has its read deadline cleared
  // below, and none is set for it first.
  if (!parser.is_done()) c.SetReadDeadline(s.read_timeout > Duration() ? t0 + s.read_timeout.Chrono() : SteadyTime{});
  c.SetWriteDeadline(after(s.write_timeout));

  std::pair<context::Context, context::CancelFunc> request_ctx = context::WithCancel(s.base_context);
  const context::CancelFunc& cancel = request_ctx.second;
  req.set_ctx(std::move(request_ctx.first));
  if (!cs->watch) {
    const uint64_t epoch = ++cs->watch_epoch;
    cs->watch = [weak = std::weak_ptr<ConnState>(cs), epoch] {
      if (auto live = weak.lock()) live->cancelWatched(epoch);
    };
  }
  // Shown to Close and to the watch while the request runs, and taken
  // back before cancel goes, on every way out.
  struct ShownCancel {
    ConnState& cs;
    ShownCancel(ConnState& c, const context::CancelFunc& cancel) : cs(c) {
      std::lock_guard<std::mutex> lock(cs.mu);
      cs.cancel_request = &cancel;
      cs.armed = cs.watch_epoch;
    }
    ~ShownCancel() { hide(); }
    void hide() {
      std::lock_guard<std::mutex> lock(cs.mu);
      cs.cancel_request = nullptr;
      cs.armed = 0;
    }
  } shown(*cs, cancel);
  // Once the body is in, the read timeout no longer applies and the
  // connection is watched for a client that goes away. The body ends, if
  // at all, before the handler has returned (reads fail after), so c and
  // cs are taken by reference. The watch may fire as the request ends,
  // on another thread: it ends the request only while the epoch it was
  // armed with still stands.
  ex->on_done = [&c, &cs] {
    c.SetReadDeadline(SteadyTime{});
    std::function<void()> watch;
    watch.swap(cs->watch);
    detail::WatchConn(c, std::move(watch));
  };
  if (parser.is_done()) {
    ex->markDone();
  }
  req.body = Body(ex, req.content_length);

  ServerResponse w(s, c, req, *ex, cancel, shutting_down, scratch);
  bool crashed = false;
  try {
    if (s.handler) {
      s.handler(w, req);
    } else {
      NotFound(w, req);
    }
  } catch (const std::exception& e) {
    crashed = true;
    s.error_log.Printf("http: panic serving %s: %s", req.remote_addr, e.what());
  } catch (...) {
    crashed = true;
    s.error_log.Printf("http: panic serving %s: unknown exception", req.remote_addr);
  }
  if (!crashed) w.Finish();
  bool reusable = !crashed && !w.close_after();
  if (reusable && !ex->discard(kMaxPostHandlerRead)) reusable = false;
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->finished = true;
  }
  if (std::function<void()> back = detail::UnwatchConn(c)) cs->watch = std::move(back);
  cancel();
  shown.hide();
  if (!reusable) {
    if (!crashed) lingerClose(c);
    return Outcome::kClose;
  }
  c.SetWriteDeadline(SteadyTime{});
  return Outcome::kKeep;
}

bool Server::Impl::serveLooped(const std::shared_ptr<ConnState>& cs, bool timed_out) {
  Conn c = cs->conn;
  if (timed_out) {
    // The wait for a request, or for the rest of its header, is over; an
    // idle client is let go without a word.
    if (!cs->partial.empty()) refuse(c, "408 Request Timeout");
    return false;
  }
  // The thread's own buffer: a connection keeps bytes between its turns
  // only when a request is cut in two.
  thread_local boost::beast::flat_buffer buf;
  buf.max_size(owner->max_header_bytes + 64 * 1024);
  buf.clear();
  struct Shrink {
    ~Shrink() {
      buf.clear();
      if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
    }
  } shrink;
  if (!cs->partial.empty()) {
    buf.commit(boost::asio::buffer_copy(buf.prepare(cs->partial.size()), boost::asio::buffer(cs->partial)));
    std::string().swap(cs->partial);
  }
  ConnStream stream(c);
  for (;;) {
    if (buf.size() == 0) {
      // After a read that emptied the socket the loop tells of more: no
      // read that would find nothing.
      auto n = stream.drained() ? Result<size_t>(size_t{0})
                                : stream.TryRead(static_cast<char*>(buf.prepare(4096).data()), 4096);
      if (!n.ok()) break;  // the end of the stream, or closed
      if (*n == 0) {
        // Nothing more: the connection waits in its loop for the next
        // request, where Shutdown may close it.
        const Duration wait = cs->first ? headerTimeout() : idleTimeout();
        const SteadyTime end = wait <= Duration() ? SteadyTime{}
                               : cs->first        ? cs->accepted + wait.Chrono()
                                                  : after(wait);
        if (!setPhase(cs, cs->first ? ConnState::Phase::kNew : ConnState::Phase::kIdle)) break;
        if (detail::ReleaseConn(c, end)) return true;
        // Bytes came meanwhile.
        n = stream.TryRead(static_cast<char*>(buf.prepare(4096).data()), 4096);
        if (!n.ok()) break;
        if (*n == 0) continue;
      }
      buf.commit(*n);
      if (!setPhase(cs, ConnState::Phase::kActive)) break;
      // The header time of the first request runs from the accept, so that
      // a client cannot add the wait for its first byte to it; that of a
      // later one from its first byte.
      cs->began = cs->first ? cs->accepted : Clock::now();
    }
    const Outcome o = serveRequest(cs, c, stream, buf, cs->began, true);
    if (o == Outcome::kClose) break;
    if (o == Outcome::kPartial) {
      const Duration wait = headerTimeout();
      cs->partial.assign(static_cast<const char*>(buf.data().data()), buf.size());
      if (detail::ReleaseConn(c, wait > Duration() ? cs->began + wait.Chrono() : SteadyTime{})) return true;
      cs->partial.clear();  // more came: the header read goes on
      continue;
    }
    cs->first = false;
  }
  return false;
}

Server::Server(Handler h) : handler(std::move(h)), impl_(std::make_shared<Impl>(this)) {}

Server::~Server() {
  (void)Close();
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->threads == 0 && impl_->conns.empty(); });
  }
  impl_->stopPool();
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

Error Server::Serve(ListenerPtr l) { return impl_->serve(l, false); }
Error Server::ServeTLS(ListenerPtr l) { return impl_->serve(l, true); }

Error Server::ServeConn(Conn c, bool tls) {
  if (tls && !this->tls) return errors::New("http: ServeConn with TLS needs a TLS configuration");
  if (tls && !GetTLSLayer()) return ErrNoTLSLayer;
  return impl_->startConn(std::move(c), tls);
}

Error Server::Shutdown(const Context& ctx) {
  std::vector<ListenerPtr> ls;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->shutting_down = true;
    ls = impl_->listeners;
    hooks = impl_->on_shutdown;
  }
  for (auto& l : ls) (void)l->Close();
  for (auto& fn : hooks) impl_->spawn(fn);

  auto impl = impl_;
  context::AfterFuncHandle wake = context::AfterFunc(ctx, [impl] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (;;) {
    for (auto it = impl_->conns.begin(); it != impl_->conns.end();) {
      const auto& cs = *it;
      if (impl_->dropParkedLocked(cs)) {
        it = impl_->conns.erase(it);
        continue;
      }
      std::unique_lock<std::mutex> clock(cs->mu);
      const bool active = cs->phase == ConnState::Phase::kActive;
      clock.unlock();
      if (!active) (void)cs->conn.Close();
      ++it;
    }
    if (impl_->conns.empty()) {
      lock.unlock();
      wake.Stop();
      return Error();
    }
    if (ctx.Done()) break;
    impl_->cv.wait(lock);
  }
  // The grace is over: cut what is still open.
  std::vector<context::CancelFunc> cancels = impl_->cutLocked();
  lock.unlock();
  for (auto& cancel : cancels) cancel();
  wake.Stop();
  return ctx.Err();
}

Error Server::Close() {
  std::vector<ListenerPtr> ls;
  std::vector<context::CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->shutting_down = true;
    ls = impl_->listeners;
    cancels = impl_->cutLocked();
  }
  for (auto& l : ls) (void)l->Close();
  for (auto& cancel : cancels) cancel();
  return Error();
}

}  // namespace zevra::base::http
