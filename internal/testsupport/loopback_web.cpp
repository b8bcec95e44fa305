/*
 * Serves the given handler from a thread that lives as long as the object, and copies each
 * request's header under a lock before the handler sees the request.
 */
#include "internal/testsupport/loopback_web.h"

#include <cstdlib>
#include <utility>

namespace zevra::testsupport {

namespace http = base::http;

LoopbackWeb::LoopbackWeb(http::Handler h, const std::string& bind) {
  server_.handler = [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      http::Header seen = r.header;
      seen.Set("X-Test-Path", r.url.RequestURI());
      seen_.push_back(std::move(seen));
    }
    // Runs after the lock is released, so a handler may itself call Seen or Count.
    h(w, r);
  };
  auto ln = http::Listen("tcp", bind);
  if (!ln.ok()) std::abort();
  // Port 0 lets the kernel choose, so the real port is known only from the listener.
  addr_ = (*ln)->Address().address;
  serving_ = std::thread([this, l = *ln] { (void)server_.Serve(l); });
}

LoopbackWeb::~LoopbackWeb() {
  (void)server_.Close();
  serving_.join();
}

std::string LoopbackWeb::URL(const std::string& path) const { return "http://" + addr_ + path; }

std::vector<http::Header> LoopbackWeb::Seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

size_t LoopbackWeb::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

}  // namespace zevra::testsupport
