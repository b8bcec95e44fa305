// The asking side of the master's who-is line: the broker (and the install
// daemon) learn a peer's process id from its socket and ask the master,
// which alone knows which of its children runs under that id.
//
// One request and one answer per line: {"pid":1234} goes out, {"child":
// "api"} comes back (an empty name for a process that is not one of the
// master's children). Questions are asked one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/net/net.h"
#include "internal/base/time/time.h"

namespace zevra::whois {

// Every failure of the line ("whois: the master cannot be asked").
extern const base::errors::Error ErrUnreachable;

class Client {
 public:
  // Asks over conn, the inherited end of the master's socket pair. Each
  // exchange must be over within timeout.
  explicit Client(base::net::Conn conn, base::time::Duration timeout = 3 * base::time::kSecond);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The name of the master's child running as pid, empty when there is
  // none. Any failure closes the line for good: a late answer could
  // otherwise be taken for the answer to a later question. From then on
  // every call fails with ErrUnreachable at once.
  base::errors::Result<std::string> Who(int32_t pid);

 private:
  std::mutex mu_;
  base::net::Conn conn_;
  base::fs::LineReader reader_;
  base::time::Duration timeout_;
  bool dead_ = false;
};

}  // namespace zevra::whois
