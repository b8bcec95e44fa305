// Caps on the connections a program's servers hold open at once. Every
// connection holds a descriptor (and, while its TLS handshake or request
// runs, a thread), so a stranger who opens many and sends nothing would
// otherwise use up the process's descriptors and leave the household's
// own clients unanswered. A connection over a cap is closed as soon as it
// is accepted, unanswered; those already held are kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/net/ip.h"

namespace zevra::base::http {

// Made with std::make_shared: each slot keeps the limits it counts in.
class ConnLimits : public std::enable_shared_from_this<ConnLimits> {
 public:
  struct Options {
    // Connections in all (0: no cap).
    int most = 0;
    // Connections from one client address (0: no cap); loopback, which
    // may be a proxy every client comes through, has none.
    int per_client = 0;
    // Of most, the slots only near clients may take, so that far ones
    // never fill them all.
    int kept_for_near = 0;
    // Whether a client is near (loopback, a directly connected network);
    // none: every client is far.
    std::function<bool(const net::IP&)> near;
    // Whether a client is a proxy that other clients come through (the
    // configured trusted proxies): like loopback, not one client, so
    // per_client does not hold for it; most still does.
    std::function<bool(const net::IP&)> proxy;
  };
  explicit ConnLimits(Options opts);

  // A connection from remote (its "host:port"), held until the slot goes;
  // empty, with the reason in why, when it is over a cap. A remote that
  // is no IP address (a Unix peer) counts only towards most.
  std::shared_ptr<void> Take(std::string_view remote, std::string* why);

  // True at most once every interval, for the log line of a refusal: a
  // stranger who is refused a thousand times a second must not fill the
  // journal.
  bool ShouldLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(60));

  const Options& options() const { return opts_; }

 private:
  struct Slot;
  void release(const std::string& key);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, int> per_client_;
  int total_ = 0;
  std::chrono::steady_clock::time_point logged_{};
};

}  // namespace zevra::base::http
