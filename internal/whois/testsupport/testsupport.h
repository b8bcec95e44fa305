// A stand-in for the master's side of the who-is line, for the tests of
// the broker and the install daemon. It answers as the master does: one
// line {"child": name} per request line {"pid": n}, the empty name for an
// unknown process or a pid of 0 or less; a line that is not such a request,
// or one longer than 64 KiB, ends the service without an answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/net/net.h"
#include "internal/whois/server.h"

namespace zevra::whois::testsupport {

using whois::Lookup;

// Serves conn until it ends, then closes it.
void ServeConn(base::net::Conn conn, const Lookup& lookup);

// A socket pair whose master end is served by ServeConn on a thread of its
// own; Child() is the end a broker would inherit.
class Master {
 public:
  explicit Master(Lookup lookup);
  ~Master();  // Stop()
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // The child's end; call once.
  base::net::Conn Child();
  // Ends the service, as when the master goes away.
  void Stop();
  // How many requests the service has read.
  int Questions() const { return questions_->load(); }

 private:
  base::net::Conn child_;
  // Shared with the service's thread, which may end first (when the
  // child's end is closed).
  std::shared_ptr<base::net::Conn> master_;
  std::shared_ptr<std::atomic<int>> questions_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

}  // namespace zevra::whois::testsupport
