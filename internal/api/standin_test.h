// Stand-ins for the tests of zevra-api beside testsupport's broker: a
// module program that serves HTTP on a Unix socket and records what it was
// sent, and the reader of an answer's JSON envelope.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"

namespace zevra::api::standin {

// What a request answered, with readers of the JSON envelope.
struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
  base::json::Value doc() const {
    auto v = base::json::Parse(body);
    return v.ok() ? *v : base::json::Value();
  }
  std::string code() const {
    base::json::Value d = doc();
    if (!d.is_object() || !d.as_object().contains("error")) return "";
    return std::string(d.at("error").at("code").as_string());
  }
  std::string errorField(const char* k) const {
    base::json::Value d = doc();
    if (!d.is_object() || !d.as_object().contains("error")) return "";
    const base::json::Object& e = d.at("error").as_object();
    return e.contains(k) ? std::string(e.at(k).as_string()) : "";
  }
};

// A module program: an HTTP server on a Unix socket whose handler the test
// gives; it records the header of every request.
class Module {
 public:
  Module(std::string path, base::http::Handler h) : path_(std::move(path)), server_(wrap(std::move(h))) {
    auto ln = base::http::Listen("unix", path_);
    if (!ln.ok()) std::abort();
    serving_ = std::thread([this, l = *ln] { (void)server_.Serve(l); });
  }
  ~Module() { stop(); }
  void stop() {
    if (!serving_.joinable()) return;
    (void)server_.Close();
    serving_.join();
  }
  std::vector<base::http::Header> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  base::http::Handler wrap(base::http::Handler h) {
    return [this, h = std::move(h)](base::http::ResponseWriter& w, base::http::Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        base::http::Header hd = r.header;
        hd.Set("X-Test-Path", r.url.RequestURI());
        hd.Set("X-Test-Method", r.method);
        seen_.push_back(hd);
      }
      h(w, r);
    };
  }
  std::string path_;
  base::http::Server server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<base::http::Header> seen_;
};

}  // namespace zevra::api::standin
