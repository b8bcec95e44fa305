// A small libpod server on a Unix socket, standing in for Podman in tests:
// the version, the container list as the test sets it (labels, IsInfra),
// the memory statistics, Podman's error records, and a slow answer. Every
// request's path and query is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/server.h"

namespace zevra::testsupport {

class PodmanStandin {
 public:
  // One entry of the container list, as Podman writes it.
  struct Entry {
    std::string id;
    std::vector<std::string> names;
    std::string state = "running";
    std::map<std::string, std::string> labels;
    bool infra = false;
    int64_t started = 0;
    int64_t mem = 0;  // for the statistics
  };

  explicit PodmanStandin(std::string socket);
  ~PodmanStandin();
  PodmanStandin(const PodmanStandin&) = delete;
  PodmanStandin& operator=(const PodmanStandin&) = delete;

  const std::string& Socket() const { return socket_; }
  void SetEntries(std::vector<Entry> entries);
  // Every answer of paths starting with prefix is status with body.
  void Fail(const std::string& prefix, int status, const std::string& body);
  // Answers of paths starting with prefix wait until Release.
  void Slow(const std::string& prefix);
  void Release();
  // "path?query" of every request so far.
  std::vector<std::string> Seen();

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  std::string socket_;
  base::http::Server server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::map<std::string, std::pair<int, std::string>> fail_;
  std::string slow_;
  bool released_ = false;
  std::vector<std::string> seen_;
};

}  // namespace zevra::testsupport
