// Stand-ins for the tests of zevra-api: a broker that answers verb frames
// on a Unix socket and records every request it receives, and a module
// program that serves HTTP on a Unix socket and records what it was sent.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/broker/proto/proto.h"

namespace zevra::api::standin {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zevra-api-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
  std::string path;
};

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

// The broker: each verb gets the answer its handler gives, or for verbs
// without one {"pong": true, ...} for core.ping and ENOVERB otherwise.
class Broker {
 public:
  using Handler = std::function<broker::proto::Response(const broker::proto::Request&)>;

  explicit Broker(std::string path) : path_(std::move(path)) { start(); }
  ~Broker() { stop(); }

  void on(const std::string& verb, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[verb] = std::move(h);
  }
  // Answers verb with result as the verb's result object.
  void result(const std::string& verb, const std::string& json) {
    on(verb, [json](const broker::proto::Request& req) {
      broker::proto::Response r;
      r.ID = req.ID;
      r.OK = true;
      r.Result = base::json::Raw(json);
      return r;
    });
  }
  std::vector<broker::proto::Request> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<broker::proto::Request> receivedOf(const std::string& verb) {
    std::vector<broker::proto::Request> out;
    for (auto& r : received()) {
      if (r.Verb == verb) out.push_back(r);
    }
    return out;
  }

  void stop() {
    if (!accept_.joinable()) return;
    (void)ln_.Close();
    accept_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (base::net::Conn* c : conns_) (void)c->Close();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }
  void start() {
    auto ln = base::net::Listen("unix", path_);
    if (!ln.ok()) std::abort();
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_.Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([this, conn = std::move(*c)]() mutable { serve(conn); });
      }
    });
  }

 private:
  void serve(base::net::Conn& conn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(&conn);
    }
    for (;;) {
      broker::proto::Request req;
      if (broker::proto::ReadFrame(conn, req)) break;
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(req);
        auto it = handlers_.find(req.Verb);
        if (it != handlers_.end()) h = it->second;
      }
      broker::proto::Response resp;
      resp.ID = req.ID;
      if (h) {
        resp = h(req);
        resp.ID = req.ID;
      } else if (req.Verb == "core.ping") {
        resp.OK = true;
        resp.Result = base::json::Raw(R"({"pong":true,"broker":"1.179.0","os":"linux","actor":")" + req.Actor.User +
                                      R"("})");
      } else {
        resp.Error = broker::proto::Error{"ENOVERB", "no such verb: " + req.Verb};
      }
      if (broker::proto::WriteFrame(conn, resp)) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_.remove(&conn);
  }

  const std::string path_;
  base::net::Listener ln_;
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::list<base::net::Conn*> conns_;
  std::map<std::string, Handler> handlers_;
  std::vector<broker::proto::Request> received_;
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
