// A web server on a loopback port that a test starts for a download it
// checks: the handler is the test's, every request's header is recorded,
// and nothing ever leaves the machine.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/server.h"

namespace zevra::testsupport {

class LoopbackWeb {
 public:
  // On bind ("address:port") where given, say an address of a namespace's
  // port when made inside it.
  explicit LoopbackWeb(base::http::Handler h, const std::string& bind = "127.0.0.1:0");
  ~LoopbackWeb();
  LoopbackWeb(const LoopbackWeb&) = delete;
  LoopbackWeb& operator=(const LoopbackWeb&) = delete;

  // "http://127.0.0.1:PORT" (or the address bound) followed by path.
  std::string URL(const std::string& path) const;
  // The headers of the requests so far, each with "X-Test-Path" added.
  std::vector<base::http::Header> Seen();
  size_t Count();

 private:
  base::http::Server server_;
  std::string addr_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<base::http::Header> seen_;
};

}  // namespace zevra::testsupport
