// The relay client: how a machine is reached by its DNS name through
// zevra-relay, both by visitors from the internet and by other machines
// joined to the same relay.
//
// Every exchange is its own TLS 1.3 connection to the relay (ALPN
// "zevra-relay/1", the fleet identity as client certificate) that begins
// with one Hello line; every Hello but "data" gets one Reply line. Lines
// are one JSON object and a newline, at most 4096 bytes with the newline.
// The control connection stays open: the relay announces incoming
// connections on it (Open lines) and the machine answers each with a fresh
// data connection that the relay joins to the visitor. The visitor's TLS
// runs inside that stream and ends in zevra-api's HTTPS server, which
// accepts those connections through a Listener, so the relay carries only
// ciphertext.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/base/tls/tls.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::relay {

namespace http = base::http;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using base::time::Duration;
using base::time::Time;

// The one protocol a relay must select.
inline constexpr std::string_view kProtocol = "zevra-relay/1";
// A received line, newline included, fits this buffer.
inline constexpr size_t kLineMax = 4096;

// ---- the lines ----
// Members are written in the order listed, each but "op" left out when
// empty; members read that the client does not know are ignored.

// The first line on every connection.
struct Hello {
  std::string op;  // "join", "leave", "zevras", "dial", "control" or "data"
  std::string code;
  std::string name;
  bool outside = false;
  std::string id;
  void JsonFields(base::json::Fields& f);
};

// One machine joined to the relay.
struct Peer {
  std::string name;
  std::string fingerprint;  // 64 lower-case hex characters
  void JsonFields(base::json::Fields& f);
  bool operator==(const Peer&) const = default;
};

// The relay's answer to every Hello but "data".
struct Reply {
  bool ok = false;
  std::string problem;
  std::string name;
  std::vector<Peer> zevras;
  std::string held;
  void JsonFields(base::json::Fields& f);
};

// A line from the relay on the control connection.
struct Open {
  std::string open;
  std::string kind;  // "outside" or "site"
  std::string from;
  bool ping = false;
  void JsonFields(base::json::Fields& f);
};

// A line from the machine on the control connection.
struct Say {
  bool ping = false;
  std::string block;
  int64_t until = 0;  // Unix seconds
  std::string unblock;
  void JsonFields(base::json::Fields& f);
};

// The line of a message: compact JSON and a newline.
template <class T>
std::string Line(const T& msg);

extern const Error ErrLineTooLong;  // "a line too long"

// A connection with the one buffered reader every read of it goes
// through, so that bytes the relay sent right behind a line are not lost.
class lineConn {
 public:
  lineConn() = default;
  explicit lineConn(http::Conn c) : conn_(std::move(c)) {}

  // One line without its newline. ErrLineTooLong when the buffer fills
  // without one; the end of the stream before a newline is an error, and
  // the partial line is dropped.
  Result<std::string> ReadLine();
  Error WriteLine(std::string_view line);
  // The connection, with what the reader holds put back in front of it:
  // for whoever reads it next without this reader.
  http::Conn Release();
  http::Conn& conn() { return conn_; }

 private:
  http::Conn conn_;
  std::string buf_;
};

// ---- addresses and connections ----

// A relay address; network "relay".
struct Addr {
  std::string Kind;
  std::string From;
  bool Local = false;
  // "relay:" + Kind when Local; From alone for "outside"; else "relay:" +
  // From.
  std::string String() const;
  http::Addr HTTP() const { return {"relay", String()}; }
};

// One incoming connection: the relay stream (already labelled with the
// two relay addresses) and the announcement's kind and origin.
struct Conn {
  http::Conn conn;
  std::string Kind;
  std::string From;
  Addr RemoteAddr() const { return {Kind, From, false}; }
  Addr LocalAddr() const { return {Kind, "", true}; }
};

// The listener the HTTPS server serves relay connections from. Put hands
// one connection over and waits until Accept takes it; once the listener
// is closed, Put closes the connection instead.
class Listener : public http::Listener {
 public:
  Listener();
  Result<http::Conn> Accept() override;
  Error Close() override;
  // Its text is "relay:listener".
  http::Addr Address() const override;
  void Put(const Conn& c);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---- the client ----

struct Status {
  bool Connected = false;
  Time Since;  // when the last control Reply came, in UTC
  std::string Problem;
  bool Outside = false;  // asked for and not held
  std::string Held;
};

using DialFunc = std::function<Result<http::Conn>(const Context&, std::string_view network, std::string_view address)>;

class Client {
 public:
  std::string Relay;  // DNS name: the dial host and the TLS server name
  std::string Port;   // empty: "443"
  base::tls::Certificate Identity;
  std::vector<base::crypto::Certificate> Roots;  // empty: the system's roots
  DialFunc Dial;  // none: TCP with a 10 s limit
  std::optional<base::log::Logger> Logger;  // none: nothing is logged
  // The clock of the back-off waits and the control connection's silence
  // limit; none: the system clock.
  base::time::Clock* Clock = nullptr;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One-off exchanges, each on its own connection. ctx bounds the dial and
  // the handshake; 15 s bound the whole exchange.
  Error Join(const Context& ctx, std::string_view code, std::string_view name);
  Error Leave(const Context& ctx);
  Result<std::vector<Peer>> Zevras(const Context& ctx);
  // A raw stream to the named machine, without a deadline.
  Result<http::Conn> DialZevra(const Context& ctx, std::string_view name);

  // Keeps the control connection until ctx ends, handing every announced
  // connection to put (from a task of its own per announcement; put may
  // block). name and outside are asked afresh at each connect.
  void Run(const Context& ctx, const std::function<std::string()>& name, const std::function<bool()>& outside,
           const std::function<void(const Conn&)>& put);

  // Blocks passed to the relay now when connected, and again after every
  // reconnect while they last.
  void Block(const std::string& host, Time until);
  void Unblock(const std::string& host);
  Status status();
  // Makes Run reconnect (or retry) at once.
  void Kick();

 private:
  base::time::Clock& clock() const;
  Result<lineConn> connect(const Context& ctx);
  Result<std::pair<lineConn, Reply>> askReply(const Context& ctx, const Hello& hello);
  void data(const Context& ctx, const std::function<void(const Conn&)>& put, const Open& open);
  Error say(const http::Conn& c, const Say& msg);

  std::mutex mu_;  // guards what follows
  Status status_;
  std::optional<http::Conn> current_;
  std::shared_ptr<base::sync::Kick> kick_;
  std::map<std::string, Time> blocks_;

  std::mutex wmu_;  // serialises writes on the control connection
  base::sync::TaskGroup tasks_;  // the data connections being made
};

// ---- names and codes ----

// Dotted lower-case labels (letters, digits, inner hyphens, 1 to 63 each)
// ending in a label of 2 to 63 letters, 253 characters at most.
bool ValidName(std::string_view name);
// Trimmed, one trailing "." dropped, lower case.
std::string CleanName(std::string_view name);
// Trimmed, upper case, without "-" and spaces.
std::string NormalizeCode(std::string_view code);

}  // namespace zevra::relay
