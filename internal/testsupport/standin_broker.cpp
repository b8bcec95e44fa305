/*
 * Answers verb frames on a Unix socket from a table of scripted handlers. One thread accepts
 * connections and gives each its own worker, which loops in serve(): read a frame, record it, look
 * up its handler and delay, write one response. mu_ guards the tables, the record and the lists of
 * workers and connections. start() and stop() test accept_ without that lock, so call them from
 * one controlling thread.
 */
#include "internal/testsupport/standin_broker.h"

#include <stdexcept>
#include <utility>

#include "internal/base/json/json.h"

namespace zevra::testsupport {

namespace proto = broker::proto;

StandinBroker::StandinBroker(std::string path) : path_(std::move(path)) { start(); }

StandinBroker::~StandinBroker() { stop(); }

void StandinBroker::on(const std::string& verb, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[verb] = std::move(h);
}

void StandinBroker::result(const std::string& verb, const std::string& json) {
  // json is captured by value because the handler outlives this call.
  on(verb, [json](const proto::Request& req) {
    proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    r.Result = base::json::Raw(json);
    return r;
  });
}

void StandinBroker::fail(const std::string& verb, const std::string& code, const std::string& message) {
  on(verb, [code, message](const proto::Request& req) {
    proto::Response r;
    r.ID = req.ID;
    r.Error = proto::Error{code, message};
    return r;
  });
}

void StandinBroker::delay(const std::string& verb, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[verb] = d;
}

size_t StandinBroker::countOf(const std::string& verb) { return receivedOf(verb).size(); }

std::vector<proto::Request> StandinBroker::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<proto::Request> StandinBroker::receivedOf(const std::string& verb) {
  std::vector<proto::Request> out;
  for (proto::Request& r : received()) {
    if (r.Verb == verb) out.push_back(std::move(r));
  }
  return out;
}

void StandinBroker::start() {
  if (accept_.joinable()) return;
  {
    // Reset before a new worker can run, or the first delayed answer after a restart would give up
    // at once.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  auto ln = base::net::Listen("unix", path_);
  if (!ln.ok()) throw std::runtime_error("stand-in broker: " + ln.error().message());
  ln_ = std::move(*ln);
  accept_ = std::thread([this] {
    for (;;) {
      auto c = ln_.Accept();
      if (!c.ok()) return;
      auto conn = std::make_shared<base::net::Conn>(std::move(*c));
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(conn);
      workers_.emplace_back([this, conn] { serve(*conn); });
    }
  });
}

void StandinBroker::stop() {
  if (!accept_.joinable()) return;
  (void)ln_.Close();
  // With the accepting thread gone, no connection or worker can be added behind the swap below.
  accept_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    for (const auto& c : conns_) (void)c->Close();
    workers.swap(workers_);
  }
  // Joined without mu_, since a worker in serve() may still need it to finish.
  for (std::thread& t : workers) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  conns_.clear();
}

void StandinBroker::serve(base::net::Conn& conn) {
  for (;;) {
    proto::Request req;
    if (!proto::ReadFrame(conn, req).ok()) return;
    Handler h;
    {
      std::unique_lock<std::mutex> lock(mu_);
      received_.push_back(req);
      auto it = handlers_.find(req.Verb);
      if (it != handlers_.end()) h = it->second;
      auto d = delays_.find(req.Verb);
      // Waiting releases mu_, so other connections go on; true means stop() was called, false that
      // the delay ran out and the answer is due.
      if (d != delays_.end() && wake_.wait_for(lock, d->second, [this] { return stopping_; })) return;
    }
    proto::Response resp;
    resp.ID = req.ID;
    if (h) {
      // h is a copy run without mu_, so a handler may itself call on() or received().
      resp = h(req);
      resp.ID = req.ID;
    } else if (req.Verb == "core.ping") {
      resp.OK = true;
      resp.Result = base::json::Raw(R"({"pong":true,"broker":"1.179.0","os":"linux","actor":")" + req.Actor.User +
                                    R"("})");
    } else {
      resp.Error = proto::Error{"ENOVERB", "no such verb: " + req.Verb};
    }
    if (!proto::WriteFrame(conn, resp).ok()) return;
  }
}

}  // namespace zevra::testsupport
