/*
 * Plays the relay in-process for tests, over real TCP and TLS, and lets a test steer its answers
 * and read back what it heard. A task serves each accepted connection, and a machine's first line,
 * its Hello, picks the path. The paths meet in announce: it writes an Open line on a machine's
 * control connection and parks a channel in waiting_, and the machine's later "data" connection
 * carrying the same id hands its stream over through that channel. Join then copies bytes between
 * that stream and the visitor or dialler. mu_ guards the shared maps and lists and is let go
 * before lines are written or a data stream is awaited.
 */
#include "tests/relay/testrelay.h"

#include <chrono>
#include <thread>

#include "internal/base/context/context.h"
#include "internal/base/json/json.h"
#include "internal/base/net/addr.h"
#include "internal/base/time/clock.h"
#include "internal/base/tls/tls.h"
#include "internal/fleet/fleet.h"

namespace zevra::testrelay {

namespace {

namespace crypto = base::crypto;
using base::time::kSecond;

// Bounds the handshake, the wait for a Hello, the wait for a data connection and the read of a
// dialled machine's first bytes, so a silent peer ends its task instead of hanging the test.
constexpr base::time::Duration kWithin = 20 * kSecond;

base::time::SteadyTime in(base::time::Duration d) { return base::time::SystemClock().Steady() + d; }

}  // namespace

Result<Authority> Authority::Make() {
  Authority a;
  ZEVRA_ASSIGN_OR_RETURN(a.key, crypto::GenerateP256());
  crypto::CertificateTemplate t;
  t.common_name = "zevra test relay authority";
  // Starting an hour back keeps the certificate valid for a checker whose clock runs a little
  // behind.
  t.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(48);
  t.is_ca = true;
  t.key_usage = crypto::kCertSign | crypto::kDigitalSignature;
  ZEVRA_ASSIGN_OR_RETURN(a.cert, crypto::CreateSelfSigned(t, a.key));
  return a;
}

Result<base::tls::Certificate> Authority::Issue(const std::string& name) const {
  ZEVRA_ASSIGN_OR_RETURN(crypto::PrivateKey k, crypto::GenerateP256());
  crypto::CertificateTemplate t;
  t.common_name = name;
  // TLS clients match the host against the DNS names, not the common name, so the name has to be
  // here too.
  t.dns_names = {name};
  t.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(48);
  t.ext_key_usage = crypto::kServerAuth;
  ZEVRA_ASSIGN_OR_RETURN(crypto::Certificate c, crypto::CreateCertificate(t, k.Public(), cert, key));
  base::tls::Certificate out;
  out.chain = {c};
  out.key = k;
  return out;
}

// A machine's live control connection.
struct Relay::control {
  http::Conn conn;
  std::string name;
  bool outside = false;  // asked for and granted
  // Held for each line written to conn, so lines from different tasks do not mix. It is taken
  // after mu_ is released, so a slow machine does not stall the whole relay.
  std::mutex wmu;
};

void Join(http::Conn a, http::Conn b) {
  // When reading ends or a write fails, only the write side of the target is closed: it sees the
  // end of the bytes while its own answer can still flow the other way. The full closes come after
  // both directions are done.
  auto pump = [](http::Conn from, http::Conn to) {
    char buf[32 * 1024];
    for (;;) {
      Result<size_t> n = from.Read(buf, sizeof buf);
      if (!n.ok()) break;
      if (!to.Write(std::string_view(buf, *n)).ok()) break;
    }
    (void)to.CloseWrite();
  };
  std::thread other(pump, b, a);
  pump(a, b);
  other.join();
  (void)a.Close();
  (void)b.Close();
}

Relay::Relay(Options opts) : opts_(std::move(opts)) {}

Relay::~Relay() { Close(); }

Error Relay::Listen(const std::string& address) {
  ZEVRA_ASSIGN_OR_RETURN(machines_, http::Listen("tcp", address));
  http::ListenerPtr l = machines_;
  // The task holds its own pointer to the listener. Accept fails once Close has closed it, and
  // that ends the loop.
  tasks_.Go([this, l] {
    for (;;) {
      Result<http::Conn> c = l->Accept();
      if (!c.ok()) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Kept so that Close can cut the connection and wake a task blocked reading it.
        open_.push_back(*c);
      }
      tasks_.Go([this, c = *c] { serveMachine(c); });
    }
  });
  return Error();
}

Error Relay::ListenVisitors(const std::string& address) {
  ZEVRA_ASSIGN_OR_RETURN(visitors_, http::Listen("tcp", address));
  http::ListenerPtr l = visitors_;
  tasks_.Go([this, l] {
    for (;;) {
      Result<http::Conn> c = l->Accept();
      if (!c.ok()) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_.push_back(*c);
      }
      tasks_.Go([this, c = *c] { serveVisitor(c); });
    }
  });
  return Error();
}

std::string Relay::Address() const { return machines_ ? machines_->Address().address : ""; }

std::string Relay::Port() const {
  Result<base::net::HostPort> hp = base::net::SplitHostPort(Address());
  return hp.ok() ? hp->port : "";
}

std::string Relay::VisitorAddress() const { return visitors_ ? visitors_->Address().address : ""; }

// Everything a task may be blocked on is closed before the wait: the channels announce receives
// from, the listeners, then the connections. mu_ must be free during the wait, because tasks lock
// it on their way out.
void Relay::Close() {
  std::vector<http::Conn> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    open.swap(open_);
    for (auto& [id, ch] : waiting_) ch->Close();
  }
  if (machines_) (void)machines_->Close();
  if (visitors_) (void)visitors_->Close();
  for (http::Conn& c : open) (void)c.Close();
  tasks_.Wait();
}

void Relay::Refuse(const std::string& op, const std::string& problem) {
  std::lock_guard<std::mutex> lock(mu_);
  // An entry with an empty problem still refuses, since serveMachine looks for the entry and not
  // its text. Allow is what removes it.
  refuse_[op] = problem;
}

void Relay::Allow(const std::string& op) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_.erase(op);
}

void Relay::Hold(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read once per connection, after its Hello, so control connections already answered keep what
  // they were granted. An empty reason grants outside access again.
  hold_ = reason;
}

void Relay::InnerWithReply(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  inner_with_reply_ = on;
}

bool Relay::SendControl(const std::string& name, const std::string& line) {
  std::shared_ptr<control> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = controls_by_name_.find(name);
    if (it == controls_by_name_.end()) return false;
    // The shared pointer keeps the control alive for the write below even if its connection ends
    // and serveMachine drops it from the map.
    c = it->second;
  }
  std::lock_guard<std::mutex> w(c->wmu);
  return c->conn.Write(line + "\n").ok();
}

// Only closes the connection. The read loop in serveMachine then fails and removes the name, so
// the name may still be listed for a moment after this returns.
void Relay::Drop(const std::string& name) {
  std::shared_ptr<control> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = controls_by_name_.find(name);
    if (it == controls_by_name_.end()) return;
    c = it->second;
  }
  (void)c->conn.Close();
}

void Relay::record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
  changed_.notify_all();
}

std::vector<std::string> Relay::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// Starts from the first line ever heard, so an old match returns at once; seen carries over
// between wakeups, so no line is tested twice. Gives nothing after 20 seconds in all. pred runs
// with mu_ held and must not call methods of this Relay that lock it.
std::optional<std::string> Relay::WaitLine(const std::function<bool(const std::string&)>& pred) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) return lines_[seen];
    }
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<std::string> Relay::Hellos(const std::string& op) {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    // A plain prefix test: it counts on "op" being the first key, written without spaces.
    // {"op":"join","name":"a"} matches join, {"name":"a","op":"join"} does not.
    if (l.rfind("{\"op\":\"" + op + "\"", 0) == 0) out.push_back(l);
  }
  return out;
}

// Reconnects count again, and the number does not fall when a connection ends.
int Relay::Controls() {
  std::lock_guard<std::mutex> lock(mu_);
  return controls_;
}

std::vector<relay::Peer> Relay::Joined() {
  std::lock_guard<std::mutex> lock(mu_);
  return joined_;
}

void Relay::SetJoined(std::vector<relay::Peer> peers) {
  std::lock_guard<std::mutex> lock(mu_);
  joined_ = std::move(peers);
}

// An entry outlives its end time and goes only when a machine sends an unblock for it;
// serveVisitor compares the end with the clock.
std::map<std::string, int64_t> Relay::Blocks() {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_;
}

bool Relay::reply(relay::lineConn& c, const relay::Reply& r) { return c.WriteLine(relay::Line(r)).ok(); }

Result<http::Conn> Relay::announce(const std::string& name, const std::string& kind, const std::string& from) {
  std::shared_ptr<control> c;
  // Room for one stream lets the "data" task hand it over without waiting for the receiver.
  auto ch = std::make_shared<base::sync::Channel<http::Conn>>(1);
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = controls_by_name_.find(name);
    if (it == controls_by_name_.end()) return base::errors::New(name + " is not connected");
    c = it->second;
    id = "o" + std::to_string(++next_id_);
    // Registered before the Open line is written, since the machine may answer before Write
    // returns. Ids run "o1", "o2" and so on.
    waiting_[id] = ch;
  }
  bool sent = false;
  {
    std::lock_guard<std::mutex> w(c->wmu);
    sent = c->conn.Write(relay::Line(relay::Open{id, kind, from, false})).ok();
  }
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), kWithin);
  // Nothing comes back if the write failed, the time ran out or Close closed the channel; all
  // three end as "did not answer".
  std::optional<http::Conn> data = sent ? ch->Recv(ctx) : std::nullopt;
  cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From here a late data connection with this id finds no channel, and serveMachine closes it.
    waiting_.erase(id);
  }
  if (!data) return base::errors::New(name + " did not answer");
  return *data;
}

Result<http::Conn> Relay::Visit(const std::string& name, const std::string& kind, const std::string& from) {
  ZEVRA_ASSIGN_OR_RETURN(http::Conn data, announce(name, kind, from));
  ZEVRA_ASSIGN_OR_RETURN(auto pair, http::SocketPair());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Close has to end the caller's side as well, or the Join task below could keep it waiting.
    open_.push_back(pair.first);
  }
  tasks_.Go([data, b = pair.second] { Join(data, b); });
  return pair.first;
}

void Relay::serveVisitor(http::Conn raw) {
  const std::string from = raw.RemoteAddr().address;
  std::string host = from;
  if (auto hp = base::net::SplitHostPort(from); hp.ok()) host = hp->host;
  std::string to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto b = blocks_.find(host);
    // The end itself is no longer blocked: with an end of 1000, a visitor at 999 is turned away
    // and one at 1000 is let through.
    if (b != blocks_.end() && b->second > base::time::SystemClock().Now().Unix()) {
      (void)raw.Close();
      return;
    }
    to = opts_.visitors_to;
    for (auto& [name, c] : controls_by_name_) {
      // The map is sorted, so without a configured machine the first granted one by name wins, not
      // the first to connect: "attic" before "barn".
      if (to.empty() && c->outside) to = name;
    }
  }
  Result<http::Conn> data = announce(to, "outside", from);
  if (!data.ok()) {
    (void)raw.Close();
    return;
  }
  Join(raw, *data);
}

void Relay::serveMachine(http::Conn raw) {
  auto cfg = std::make_shared<base::tls::ServerConfig>();
  cfg->certificates = {opts_.cert};
  cfg->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  cfg->min_version = base::tls::Version::kTLS13;
  if (opts_.select_alpn) cfg->next_protos = {std::string(relay::kProtocol)};
  raw.SetDeadline(in(kWithin));
  auto [hctx, hcancel] = base::context::WithTimeout(base::context::Background(), kWithin);
  Result<http::Conn> tls = base::tls::Server(hctx, raw, cfg);
  hcancel();
  if (!tls.ok()) return;
  tls->SetDeadline(in(kWithin));
  std::string fp;
  if (const base::tls::State* st = tls->TLS(); st != nullptr && !st->peer_certificates.empty()) {
    // The certificate's fingerprint is the machine's identity for the rest of the connection.
    fp = fleet::Fingerprint(st->peer_certificates.front());
  }
  relay::lineConn c(*tls);
  Result<std::string> line = c.ReadLine();
  if (!line.ok()) return;
  // Recorded before parsing and before any refusal, so tests also see Hellos that are malformed or
  // turned down.
  record(*line);
  relay::Hello hello;
  if (!base::json::Unmarshal(*line, hello).ok()) return;
  std::optional<std::string> refused;
  std::string hold;
  bool inner = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before the op is acted on, so a refused join or leave changes nothing in joined_.
    if (auto it = refuse_.find(hello.op); it != refuse_.end()) refused = it->second;
    hold = hold_;
    inner = inner_with_reply_;
  }
  if (refused) {
    relay::Reply r;
    r.problem = *refused;
    reply(c, r);
    (void)tls->Close();
    return;
  }
  relay::Reply ok;
  ok.ok = true;
  if (hello.op == "join") {
    if (!opts_.codes.empty() && opts_.codes.count(hello.code) == 0) {
      relay::Reply r;
      r.problem = "That join code is not one of this relay's.";
      reply(c, r);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Drops whatever shares the certificate or the name. With attic/F1 and barn/F2 joined, a
      // join as barn with F1 removes both and leaves barn/F1.
      std::erase_if(joined_, [&](const relay::Peer& p) { return p.fingerprint == fp || p.name == hello.name; });
      joined_.push_back({hello.name, fp});
    }
    ok.name = hello.name;
    reply(c, ok);
  } else if (hello.op == "leave") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(joined_, [&](const relay::Peer& p) { return p.fingerprint == fp; });
    }
    reply(c, ok);
  } else if (hello.op == "zevras") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ok.zevras = joined_;
    }
    reply(c, ok);
  } else if (hello.op == "control") {
    auto me = std::make_shared<control>();
    me->conn = *tls;
    me->name = hello.name;
    if (hello.outside) ok.held = hold;
    // A held machine is still connected and answered ok: with a hold of "later", one asking for
    // outside access gets held "later" and stays closed to visitors, while one that did not ask
    // gets no held text.
    me->outside = hello.outside && ok.held.empty();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A newer control connection takes over the name from an older one.
      controls_by_name_[hello.name] = me;
      controls_++;
    }
    {
      std::lock_guard<std::mutex> w(me->wmu);
      if (!reply(c, ok)) return;
    }
    // A control connection stays open as long as the machine likes, so the Hello's time limit must
    // not cut it.
    tls->SetDeadline(base::time::SteadyTime());
    for (;;) {
      Result<std::string> l = c.ReadLine();
      if (!l.ok()) break;
      record(*l);
      relay::Say s;
      // A line that does not parse stays recorded but changes no blocks.
      if (!base::json::Unmarshal(*l, s).ok()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (!s.block.empty()) blocks_[s.block] = s.until;
      if (!s.unblock.empty()) blocks_.erase(s.unblock);
    }
    (void)tls->Close();
    std::lock_guard<std::mutex> lock(mu_);
    // If the machine has reconnected meanwhile, the name belongs to the newer connection, and this
    // older one must leave it in place.
    if (auto it = controls_by_name_.find(hello.name); it != controls_by_name_.end() && it->second == me) {
      controls_by_name_.erase(it);
    }
  } else if (hello.op == "dial") {
    // The dialled machine is told the joined name of the caller, or its fingerprint if it has not
    // joined.
    std::string dialler = fp;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const relay::Peer& p : joined_) {
        if (p.fingerprint == fp) dialler = p.name;
      }
    }
    Result<http::Conn> data = announce(hello.name, "site", dialler);
    if (!data.ok()) {
      relay::Reply r;
      r.problem = data.error().message();
      reply(c, r);
      (void)tls->Close();
      return;
    }
    std::string first = relay::Line(ok);
    if (inner) {
      // What the dialled machine says first rides in the Reply's write.
      char buf[4096];
      data->SetReadDeadline(in(kWithin));
      Result<size_t> n = data->Read(buf, sizeof buf);
      data->SetReadDeadline(base::time::SteadyTime());
      // The bytes follow the Reply's line in one write, so the client has to cope with stream data
      // arriving right behind the Reply. If nothing came in time, the Reply goes alone.
      if (n.ok()) first.append(buf, *n);
    }
    if (!tls->Write(first).ok()) {
      (void)data->Close();
      return;
    }
    tls->SetDeadline(base::time::SteadyTime());
    Join(c.Release(), *data);
  } else if (hello.op == "data") {
    std::shared_ptr<base::sync::Channel<http::Conn>> ch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = waiting_.find(hello.id); it != waiting_.end()) ch = it->second;
    }
    http::Conn stream = c.Release();
    stream.SetDeadline(base::time::SteadyTime());
    // Closes the stream when the id is unknown or no longer awaited, or when its channel is closed
    // or already holds a stream.
    if (!ch || !ch->TrySend(stream)) (void)stream.Close();
  } else {
    relay::Reply r;
    r.problem = "What is " + hello.op + "?";
    reply(c, r);
  }
}

}  // namespace zevra::testrelay
