// A relay of the tests' own, never shipped: just what the machine's relay
// client relies on. TLS 1.3 with a certificate from a test authority, ALPN
// "zevra-relay/1" (unless told not to select it), a client certificate
// asked for and taken as the machine's identity, one Hello and one Reply
// per connection, Open lines and pings on control connections, data
// connections joined to the announced visitor, "dial" joined to another
// machine's data connection, and every line it hears recorded.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/base/tls/tls.h"
#include "internal/relay/relay.h"

namespace zevra::testrelay {

namespace http = base::http;
using base::errors::Error;
using base::errors::Result;

// A certificate authority made for one test.
struct Authority {
  base::crypto::Certificate cert;
  base::crypto::PrivateKey key;
  static Result<Authority> Make();
  // A server certificate for name, signed by this authority.
  Result<base::tls::Certificate> Issue(const std::string& name) const;
};

struct Options {
  base::tls::Certificate cert;
  // False: the handshake completes without any ALPN protocol selected.
  bool select_alpn = true;
  // The join codes taken (as the client sends them); empty: any code.
  std::set<std::string> codes;
  // The machine visitors on the visitors' port are joined to; empty: the
  // first one whose outside access is granted.
  std::string visitors_to;
};

class Relay {
 public:
  explicit Relay(Options opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The machines' port, and the port visitors from the internet come to
  // (plain TCP carrying their TLS).
  Error Listen(const std::string& address);
  Error ListenVisitors(const std::string& address);
  std::string Address() const;
  std::string Port() const;
  std::string VisitorAddress() const;
  // Stops listening and cuts every connection.
  void Close();

  // Answers every Hello of op with a refusal carrying problem (which may
  // be empty); "" lifts it.
  void Refuse(const std::string& op, const std::string& problem);
  void Allow(const std::string& op);
  // Withholds outside access from control connections asking for it.
  void Hold(const std::string& reason);
  // Sends the dialled machine's first bytes in the same write as the
  // Reply to "dial".
  void InnerWithReply(bool on);

  // Writes a raw line (a newline is added) on the control connection of
  // the machine name; false when it has none.
  bool SendControl(const std::string& name, const std::string& line);
  // Cuts the control connection of name.
  void Drop(const std::string& name);

  // Every line heard, in order, one text each.
  std::vector<std::string> Lines();
  // Waits until some line heard satisfies pred; the matching line.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred);
  // The Hello lines of op heard so far.
  std::vector<std::string> Hellos(const std::string& op);
  // How many control Hellos were answered ok.
  int Controls();
  std::vector<relay::Peer> Joined();
  void SetJoined(std::vector<relay::Peer> peers);
  // The addresses blocked now, with their ends (Unix seconds).
  std::map<std::string, int64_t> Blocks();

  // Announces a connection of kind from from to the machine name and gives
  // the visitor's end of the stream joined to the machine's data
  // connection.
  Result<http::Conn> Visit(const std::string& name, const std::string& kind, const std::string& from);

 private:
  struct control;
  void serveMachine(http::Conn raw);
  void serveVisitor(http::Conn raw);
  void record(const std::string& line);
  bool reply(relay::lineConn& c, const relay::Reply& r);
  Result<http::Conn> announce(const std::string& name, const std::string& kind, const std::string& from);

  Options opts_;
  http::ListenerPtr machines_, visitors_;
  base::sync::TaskGroup tasks_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> refuse_;
  std::string hold_;
  bool inner_with_reply_ = false;
  int controls_ = 0;
  std::vector<relay::Peer> joined_;
  std::map<std::string, std::shared_ptr<control>> controls_by_name_;
  std::map<std::string, std::shared_ptr<base::sync::Channel<http::Conn>>> waiting_;  // open id -> data
  std::map<std::string, int64_t> blocks_;
  std::vector<http::Conn> open_;  // every connection, cut on Close
  uint64_t next_id_ = 0;
};

// Copies bytes both ways until both directions have ended, then closes
// both.
void Join(http::Conn a, http::Conn b);

}  // namespace zevra::testrelay
