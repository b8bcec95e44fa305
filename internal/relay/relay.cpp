/*
 * Speaks the line protocol with the relay over TLS and turns its announcements into connections
 * for a local server. An exchange starts in connect, which dials, shakes hands and checks the
 * protocol; askReply then sends the Hello and judges the Reply. Run repeats such an exchange to
 * keep a control connection, and starts a task per announced visitor that ends in the caller's
 * put. Run, Block, Unblock and Kick share the status, the current connection and the blocks under
 * mu_, which is released before anything is written; wmu_ keeps the lines on the control
 * connection whole.
 */
#include "internal/relay/relay.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/tls/tls.h"

namespace zevra::relay {

namespace {

using base::format::Errorf;

constexpr Duration kDialWithin = 10 * base::time::kSecond;
// Covers the handshake and the Hello and Reply lines of every exchange.
constexpr Duration kExchangeWithin = 15 * base::time::kSecond;
// The relay pings at least this often; silence longer means it is gone.
constexpr Duration kSilence = 180 * base::time::kSecond;
constexpr Duration kWriteWithin = 15 * base::time::kSecond;
constexpr Duration kFirstWait = 2 * base::time::kSecond;
constexpr Duration kLongestWait = 60 * base::time::kSecond;

const char* const kEnded = "the connection to the relay ended; making it again";

// Network deadlines are taken from the system clock, not from Client::Clock, so replacing that
// clock moves the back-off and the silence limit but not these.
base::time::SteadyTime steadyIn(Duration d) { return base::time::SystemClock().Steady() + d; }

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

const Error errRefused = base::errors::New("the relay refused");

}  // namespace

const Error ErrLineTooLong = base::errors::New("a line too long");

void Hello::JsonFields(base::json::Fields& f) {
  f("op", op);
  f("code", code, base::json::kOmitEmpty);
  f("name", name, base::json::kOmitEmpty);
  f("outside", outside, base::json::kOmitEmpty);
  f("id", id, base::json::kOmitEmpty);
}

void Peer::JsonFields(base::json::Fields& f) {
  f("name", name, base::json::kOmitEmpty);
  f("fingerprint", fingerprint, base::json::kOmitEmpty);
}

void Reply::JsonFields(base::json::Fields& f) {
  f("ok", ok, base::json::kOmitEmpty);
  f("problem", problem, base::json::kOmitEmpty);
  f("name", name, base::json::kOmitEmpty);
  f("zevras", zevras, base::json::kOmitEmpty);
  f("held", held, base::json::kOmitEmpty);
}

void Open::JsonFields(base::json::Fields& f) {
  f("open", open, base::json::kOmitEmpty);
  f("kind", kind, base::json::kOmitEmpty);
  f("from", from, base::json::kOmitEmpty);
  f("ping", ping, base::json::kOmitEmpty);
}

void Say::JsonFields(base::json::Fields& f) {
  f("ping", ping, base::json::kOmitEmpty);
  f("block", block, base::json::kOmitEmpty);
  f("until", until, base::json::kOmitEmpty);
  f("unblock", unblock, base::json::kOmitEmpty);
}

template <class T>
std::string Line(const T& msg) {
  return base::json::Marshal(msg).value_or("{}") + "\n";
}
// The template's body is in this source file, so a message type can be used elsewhere only if it
// is instantiated here.
template std::string Line(const Hello&);
template std::string Line(const Reply&);
template std::string Line(const Open&);
template std::string Line(const Say&);

// ---- lineConn ----

Result<std::string> lineConn::ReadLine() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // No newline was found, so a full buffer can never become a line. 4095 bytes and a newline
    // still pass, because the newline is looked for first; 4096 bytes without one do not. Reading
    // at most the room left keeps buf_ within kLineMax.
    if (buf_.size() >= kLineMax) return ErrLineTooLong;
    char chunk[kLineMax];
    Result<size_t> n = conn_.Read(chunk, kLineMax - buf_.size());
    if (!n.ok()) {
      buf_.clear();
      return n.error();
    }
    buf_.append(chunk, *n);
  }
}

Error lineConn::WriteLine(std::string_view line) {
  Result<size_t> n = conn_.Write(line);
  return n.ok() ? Error() : n.error();
}

http::Conn lineConn::Release() {
  if (!buf_.empty()) conn_.Unread(buf_);
  buf_.clear();
  return conn_;
}

// ---- addresses ----

std::string Addr::String() const {
  // For example {"site", "", true} gives "relay:site", and {"site", "far.lan", false} gives
  // "relay:far.lan".
  if (Local) return "relay:" + Kind;
  if (Kind == "outside") return From;
  return "relay:" + From;
}

// ---- the listener ----

struct Listener::State : base::sync::Waiter {
  // Set once and never cleared; it ends the waits of Accept and of Put alike.
  bool done = false;
  // The connection Put offers; taken by one Accept.
  std::optional<http::Conn> offered;
  uint64_t offers = 0;  // counts offers, so a Put knows its own was taken
  uint64_t taken = 0;
};

Listener::Listener() : s_(std::make_shared<State>()) {}

Result<http::Conn> Listener::Accept() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done || s_->offered.has_value(); });
  // The offer is looked at before done, so a connection already offered when the listener closes
  // can still be accepted. Put then finds it counted in taken and leaves it alone.
  if (s_->offered.has_value()) {
    http::Conn c = std::move(*s_->offered);
    s_->offered.reset();
    s_->taken++;
    s_->cv.notify_all();
    return c;
  }
  return http::ErrClosed;
}

Error Listener::Close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->done = true;
  s_->cv.notify_all();
  return Error();
}

http::Addr Listener::Address() const { return Addr{"listener", "", true}.HTTP(); }

void Listener::Put(const Conn& c) {
  std::unique_lock<std::mutex> lock(s_->mu);
  // One offer at a time: a second Put waits for the slot.
  s_->cv.wait(lock, [&] { return s_->done || !s_->offered.has_value(); });
  if (s_->done) {
    // The connection is closed after the lock is let go, so the close holds up no other user of
    // the listener.
    lock.unlock();
    http::Conn conn = c.conn;
    (void)conn.Close();
    return;
  }
  s_->offered = c.conn;
  // An empty slot would not prove that this offer was taken, since another Put may have filled it
  // again by the time this one wakes. With numbers it is plain: the third offer has mine = 3 and
  // waits until taken reaches 3.
  const uint64_t mine = ++s_->offers;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->taken >= mine || s_->done; });
  if (s_->taken >= mine) return;
  // Closed before anyone took it.
  std::optional<http::Conn> left = std::move(s_->offered);
  // Moving out of an optional leaves it holding a moved-from value, so the slot has to be emptied
  // explicitly.
  s_->offered.reset();
  lock.unlock();
  if (left) (void)left->Close();
}

// ---- the client ----

base::time::Clock& Client::clock() const { return Clock != nullptr ? *Clock : base::time::SystemClock(); }


// Gives back a TLS connection on which nothing has been sent yet, with the exchange deadline
// already running. Whoever keeps the connection longer must clear that deadline, as Run, data and
// DialZevra do.
Result<lineConn> Client::connect(const Context& ctx) {
  const std::string port = Port.empty() ? "443" : Port;
  // A colon in Relay marks an IPv6 address, which needs brackets to set it apart from the port:
  // "fd00::1" becomes "[fd00::1]:443".
  const std::string address =
      Relay.find(':') != std::string::npos ? "[" + Relay + "]:" + port : Relay + ":" + port;
  Result<http::Conn> raw = http::ErrClosed;
  if (Dial) {
    raw = Dial(ctx, "tcp", address);
  } else {
    base::context::Scoped dialling(base::context::WithTimeout(ctx, kDialWithin));
    raw = http::Dial(dialling, "tcp", address);
  }
  if (!raw.ok()) return raw.error();
  raw->SetDeadline(steadyIn(kExchangeWithin));
  auto cfg = std::make_shared<base::tls::ClientConfig>();
  cfg->server_name = Relay;
  cfg->root_cas = Roots;
  cfg->certificates = {Identity};
  cfg->next_protos = {std::string(kProtocol)};
  cfg->min_version = base::tls::Version::kTLS13;
  cfg->session_tickets_disabled = true;
  // The deadline on the TCP connection does not reach the TLS layer over
  // it, so the handshake is bounded by a context as well.
  base::context::Scoped shaking(base::context::WithTimeout(ctx, kExchangeWithin));
  Result<http::Conn> tls = base::tls::Client(shaking, *raw, cfg, Relay);
  if (!tls.ok()) return tls.error();
  // From here the deadlines that count are the TLS connection's; the one
  // below it must not cut a control connection that lives for days.
  raw->SetDeadline(base::time::SteadyTime());
  const base::tls::State* st = tls->TLS();
  // A finished handshake does not yet prove that the other end speaks this protocol; the server
  // may have selected none. Checking here means that no Hello, and so no join code, goes to such a
  // server.
  if (st == nullptr || st->negotiated_protocol != kProtocol) {
    (void)tls->Close();
    return base::errors::New(Relay + " is not a zevra relay");
  }
  // The 15 seconds for the Hello and Reply count anew from here, after the handshake.
  tls->SetDeadline(steadyIn(kExchangeWithin));
  return lineConn(*tls);
}

// On success the connection is still open and belongs to the caller; on each failure after connect
// it is closed here. A Reply without ok counts as a failure, with the relay's own text as the
// error when it gives one.
Result<std::pair<lineConn, Reply>> Client::askReply(const Context& ctx, const Hello& hello) {
  ZEVRA_ASSIGN_OR_RETURN(lineConn c, connect(ctx));
  if (Error err = c.WriteLine(Line(hello)); !err.ok()) {
    (void)c.conn().Close();
    return err;
  }
  Result<std::string> line = c.ReadLine();
  if (!line.ok()) {
    (void)c.conn().Close();
    return line.error();
  }
  Reply reply;
  if (Error err = base::json::Unmarshal(*line, reply); !err.ok()) {
    (void)c.conn().Close();
    return err;
  }
  if (!reply.ok) {
    (void)c.conn().Close();
    return reply.problem.empty() ? errRefused : base::errors::New(reply.problem);
  }
  return std::make_pair(std::move(c), std::move(reply));
}

Error Client::Join(const Context& ctx, std::string_view code, std::string_view name) {
  Hello h{"join", NormalizeCode(code), CleanName(name), false, ""};
  ZEVRA_ASSIGN_OR_RETURN(auto got, askReply(ctx, h));
  (void)got.first.conn().Close();
  return Error();
}

Error Client::Leave(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(auto got, askReply(ctx, Hello{"leave", "", "", false, ""}));
  (void)got.first.conn().Close();
  return Error();
}

Result<std::vector<Peer>> Client::Zevras(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(lineConn c, connect(ctx));
  // Closes the connection on every way out, including the early returns hidden in the macros
  // below.
  struct closer {
    lineConn& c;
    ~closer() { (void)c.conn().Close(); }
  } closing{c};
  ZEVRA_RETURN_IF_ERROR(c.WriteLine(Line(Hello{"zevras", "", "", false, ""})));
  ZEVRA_ASSIGN_OR_RETURN(std::string line, c.ReadLine());
  Reply reply;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(line, reply));
  // The relay's problem text is passed on as it is, even when empty.
  if (!reply.ok) return base::errors::New(reply.problem);
  return reply.zevras;
}

Result<http::Conn> Client::DialZevra(const Context& ctx, std::string_view name) {
  ZEVRA_ASSIGN_OR_RETURN(auto got, askReply(ctx, Hello{"dial", "", CleanName(name), false, ""}));
  // The relay may send the far machine's first bytes right behind its Reply, and then they are
  // already in the line reader. Release puts them back in front of the stream; taking conn()
  // instead would lose them.
  http::Conn c = got.first.Release();
  c.SetDeadline(base::time::SteadyTime());
  return c;
}

Error Client::say(const http::Conn& c, const Say& msg) {
  // Run answers pings while Block and Unblock write from other threads. Holding wmu_ for the whole
  // write keeps one line from landing inside another, and the write deadline limits how long a
  // stalled relay can hold the others up.
  std::lock_guard<std::mutex> lock(wmu_);
  http::Conn conn = c;
  conn.SetWriteDeadline(steadyIn(kWriteWithin));
  Result<size_t> n = conn.Write(Line(msg));
  return n.ok() ? Error() : n.error();
}

// Answers one announcement by its id. No Reply is read, because whatever follows this Hello is
// already the visitor's stream. A failure just ends the task: put is not called, and the control
// connection stays as it is.
void Client::data(const Context& ctx, const std::function<void(const Conn&)>& put, const Open& open) {
  Result<lineConn> c = connect(ctx);
  if (!c.ok()) return;
  if (Error err = c->WriteLine(Line(Hello{"data", "", "", false, open.open})); !err.ok()) {
    (void)c->conn().Close();
    return;
  }
  Conn in;
  in.Kind = open.kind;
  in.From = open.from;
  in.conn = c->Release();
  // Without this the exchange deadline would cut the visitor off after 15 seconds.
  in.conn.SetDeadline(base::time::SteadyTime());
  in.conn.SetAddrs(in.LocalAddr().HTTP(), in.RemoteAddr().HTTP());
  put(in);
}

// Each turn of the loop makes one control exchange. If that fails, the loop waits with back-off
// and tries again; if it succeeds, the connection is served until a read, a line that does not
// parse, a write of a ping or ctx ends it, and the next attempt follows without a wait.
void Client::Run(const Context& ctx, const std::function<std::string()>& name, const std::function<bool()>& outside,
                 const std::function<void(const Conn&)>& put) {
  std::shared_ptr<base::sync::Kick> kick;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Whichever of Run and Kick comes first makes the object, so both use the same one.
    if (!kick_) kick_ = std::make_shared<base::sync::Kick>();
    kick = kick_;
  }
  Duration wait = kFirstWait;
  while (!ctx.Done()) {
    const bool want_outside = outside();
    Hello hello{"control", "", name(), want_outside, ""};
    Result<std::pair<lineConn, Reply>> got = askReply(ctx, hello);
    if (!got.ok()) {
      const std::string problem = got.error().message();
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The same problem twice in a row is logged once. A connection in between sets Problem to
        // kEnded, so the next failure is logged again.
        if (problem != status_.Problem && Logger) Logger->Printf("relay %s: %v", Relay, problem);
        status_ = Status{};
        status_.Problem = problem;
      }
      // The first of: the wait, a kick, the end.
      auto [waiting, cancel] = base::context::WithCancel(ctx);
      base::time::Timer t = clock().After(wait, [cancel = cancel] { cancel(); });
      bool kicked = kick->Wait(waiting);
      t.Stop();
      cancel();
      if (ctx.Done()) return;
      // Without a kick the waits grow as 2, 4, 8, 16, 32 and then 60 seconds, as 64 is over the
      // limit. A kick starts them at 2 again.
      wait = kicked ? kFirstWait : std::min(wait * 2, kLongestWait);
      continue;
    }
    lineConn c = std::move(got->first);
    const Reply& reply = got->second;
    std::vector<Say> again;
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = Status{};
      status_.Connected = true;
      status_.Since = clock().Now().UTC();
      status_.Outside = want_outside && reply.held.empty();
      status_.Held = reply.held;
      // Publishing the connection and collecting the blocks happen under one lock. A Block that
      // comes earlier is in blocks_ and gets into the list; one that comes later finds current_
      // and sends itself. Either way the relay is told.
      current_ = c.conn();
      const Time now = clock().Now();
      for (auto it = blocks_.begin(); it != blocks_.end();) {
        // A block whose end is exactly now counts as over and is forgotten.
        if (now.Before(it->second)) {
          again.push_back(Say{false, it->first, it->second.Unix(), ""});
          ++it;
        } else {
          it = blocks_.erase(it);
        }
      }
    }
    // Sent after mu_ is released, since a write may take up to 15 seconds and status() must not
    // wait that long.
    for (const Say& s : again) (void)say(c.conn(), s);
    if (Logger) Logger->Printf("relay %s: connected (from outside: %v)", Relay, want_outside);
    http::Conn control = c.conn();
    // ReadLine takes no context, so closing the connection is how the end of ctx reaches a read
    // under way.
    base::context::AfterFuncHandle closing = base::context::AfterFunc(ctx, [control]() mutable { (void)control.Close(); });
    control.SetDeadline(base::time::SteadyTime());
    for (;;) {
      // Silence is measured on the client's clock: once it has lasted, the
      // read is woken with a deadline that has passed.
      base::time::Timer silent = clock().After(kSilence, [control]() mutable {
        // One nanosecond rather than zero, because a zero time is what clears a deadline in this
        // code.
        control.SetReadDeadline(base::time::SteadyTime(std::chrono::nanoseconds(1)));
      });
      Result<std::string> line = c.ReadLine();
      silent.Stop();
      if (!line.ok()) break;
      Open open;
      if (!base::json::Unmarshal(*line, open).ok()) break;
      // A ping is looked at first, so a line that carries both a ping and an open is answered as a
      // ping and its open is passed over. Announcements of another kind are skipped without ending
      // the connection.
      if (open.ping) {
        if (!say(control, Say{true, "", 0, ""}).ok()) break;
      } else if (!open.open.empty() && (open.kind == "outside" || open.kind == "site")) {
        // A task of its own, because put may block until a listener accepts, and pings must be
        // answered meanwhile. The captures are copies, as open is gone after this turn of the
        // loop.
        tasks_.Go([this, ctx, put, open] { data(ctx, put, open); });
      }
    }
    closing.Stop();
    (void)control.Close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // From here Block and Unblock only record their change; the next connect passes on the
      // blocks still running.
      current_.reset();
      status_ = Status{};
      status_.Problem = kEnded;
    }
    (void)kick->TryWait();
    if (ctx.Done()) return;
    if (Logger) Logger->Printf("relay %s: disconnected", Relay);
    wait = kFirstWait;
  }
}

// The block is stored before it is sent, so it is not lost when there is no connection or the
// write fails.
void Client::Block(const std::string& host, Time until) {
  std::optional<http::Conn> cur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blocks_[host] = until;
    cur = current_;
  }
  if (cur) (void)say(*cur, Say{false, host, until.Unix(), ""});
}

void Client::Unblock(const std::string& host) {
  std::optional<http::Conn> cur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blocks_.erase(host);
    cur = current_;
  }
  if (cur) (void)say(*cur, Say{false, "", 0, host});
}

Status Client::status() {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Covers both states of Run: the signal ends a back-off wait, and closing the current connection
// ends the read of a connected one.
void Client::Kick() {
  std::shared_ptr<base::sync::Kick> kick;
  std::optional<http::Conn> cur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!kick_) kick_ = std::make_shared<base::sync::Kick>();
    kick = kick_;
    cur = current_;
  }
  kick->Signal();
  if (cur) (void)cur->Close();
}

// ---- names and codes ----

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = name.substr(dot + 1);
  if (last.size() < 2 || last.size() > 63) return false;
  for (char c : last) {
    // Letters alone in the last label also rule out IPv4 addresses such as 192.168.1.1.
    if (c < 'a' || c > 'z') return false;
  }
  // The dot stays in, so each label, the last of them too, ends in one and find cannot miss:
  // "a.b.com" leaves "a.b.", which is cut into "a" and "b".
  std::string_view rest = name.substr(0, dot + 1);
  while (!rest.empty()) {
    size_t end = rest.find('.');
    std::string_view label = rest.substr(0, end);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    rest.remove_prefix(end + 1);
  }
  return true;
}

std::string CleanName(std::string_view name) {
  std::string out = trim(name);
  // Just one dot goes: "home.lan.." becomes "home.lan.", which ValidName still refuses.
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : trim(code)) {
    // Other white space inside the code stays; trim takes it off the ends only.
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace zevra::relay
