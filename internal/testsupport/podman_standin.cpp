/*
 * Answers a few libpod requests over HTTP on a Unix socket, served from a thread of its own. Test
 * threads set entries, failures and a slow prefix under mu_; serve takes the same lock to record
 * the request and copy what it needs, then builds the JSON without holding it.
 */
#include "internal/testsupport/podman_standin.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"

namespace zevra::testsupport {

namespace http = base::http;
namespace json = base::json;

PodmanStandin::PodmanStandin(std::string socket) : socket_(std::move(socket)) {
  server_.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  auto ln = http::Listen("unix", socket_);
  if (!ln.ok()) std::abort();
  serving_ = std::thread([this, l = *ln] { (void)server_.Serve(l); });
}

PodmanStandin::~PodmanStandin() {
  // Frees a handler held in the slow loop, which ends on released_ alone; without this it would go
  // on polling while the server is closed and the thread joined.
  Release();
  (void)server_.Close();
  serving_.join();
}

void PodmanStandin::SetEntries(std::vector<Entry> entries) {
  std::lock_guard<std::mutex> l(mu_);
  entries_ = std::move(entries);
}

void PodmanStandin::Fail(const std::string& prefix, int status, const std::string& body) {
  std::lock_guard<std::mutex> l(mu_);
  fail_[prefix] = {status, body};
}

void PodmanStandin::Slow(const std::string& prefix) {
  std::lock_guard<std::mutex> l(mu_);
  slow_ = prefix;
  released_ = false;
}

void PodmanStandin::Release() {
  std::lock_guard<std::mutex> l(mu_);
  released_ = true;
}

std::vector<std::string> PodmanStandin::Seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void PodmanStandin::serve(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.url.path;
  bool slow = false;
  std::vector<Entry> entries;
  std::pair<int, std::string> fail{0, ""};
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(path + (r.url.raw_query.empty() ? "" : "?" + r.url.raw_query));
    slow = !slow_.empty() && path.rfind(slow_, 0) == 0;
    // Copied, so a request held by Slow answers with the entries of its arrival, even after a
    // later SetEntries.
    entries = entries_;
    // There is no early exit: when several prefixes match, the last one in fail_'s order wins.
    // Status 0 means no failure.
    for (const auto& [prefix, answer] : fail_) {
      if (path.rfind(prefix, 0) == 0) fail = answer;
    }
  }
  // A slow answer waits for the test, or for the client to give up and
  // the server to close.
  while (slow) {
    // Sleeps before it checks, so a matching request that comes after Release still takes one
    // round of 10 ms. The lock is dropped at the end of each round, which lets Release in.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(mu_);
    slow = !released_;
  }
  w.header().Set("Content-Type", "application/json");
  if (fail.first != 0) {
    w.WriteHeader(fail.first);
    (void)w.Write(fail.second);
    return;
  }
  json::Value answer;
  if (path == "/v4.0.0/libpod/version") {
    json::Object o;
    o["Version"] = "4.3.1";
    o["APIVersion"] = "4.3.1";
    answer = std::move(o);
  } else if (path == "/v4.0.0/libpod/containers/json") {
    json::Array list;
    for (const Entry& e : entries) {
      json::Object o;
      o["Id"] = json::Value(e.id);
      json::Array names;
      for (const std::string& n : e.names) names.emplace_back(json::Value(n));
      o["Names"] = std::move(names);
      // An entry named web gets images.invalid/x/web:1; the .invalid domain is reserved and never
      // resolves.
      o["Image"] = "images.invalid/x/" + (e.names.empty() ? std::string("none") : e.names[0]) + ":1";
      o["State"] = json::Value(e.state);
      o["StartedAt"] = e.started;
      o["ExitCode"] = 0;
      o["Restarts"] = 0;
      o["Ports"] = nullptr;
      o["Networks"] = json::Array{json::Value("host")};
      json::Object labels;
      for (const auto& [k, v] : e.labels) labels[k] = json::Value(v);
      o["Labels"] = std::move(labels);
      o["IsInfra"] = e.infra;
      o["Pod"] = "";
      list.emplace_back(std::move(o));
    }
    answer = std::move(list);
  } else if (path == "/v4.0.0/libpod/containers/stats") {
    json::Array stats;
    for (const Entry& e : entries) {
      // Stats go by the first name, so an entry without names is left out here though the list
      // above still shows it.
      if (e.state != "running" || e.names.empty()) continue;
      json::Object o;
      o["Name"] = json::Value(e.names[0]);
      o["MemUsage"] = e.mem;
      o["MemLimit"] = int64_t{1} << 30;
      stats.emplace_back(std::move(o));
    }
    json::Object o;
    o["Error"] = nullptr;
    o["Stats"] = std::move(stats);
    answer = std::move(o);
  } else {
    w.WriteHeader(404);
    (void)w.Write(R"({"cause":"no such path","message":"no such path","response":404})");
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(*json::Marshal(answer));
}

}  // namespace zevra::testsupport
