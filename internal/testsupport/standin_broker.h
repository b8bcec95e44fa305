// A stand-in for zevra-brokerd in the tests of the programs that call it:
// it answers verb frames on a Unix socket with what each test tells it and
// records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net/net.h"
#include "internal/broker/proto/proto.h"

namespace zevra::testsupport {

// Each verb gets the answer its handler gives, or for verbs without one
// {"pong": true, ...} for core.ping and ENOVERB otherwise. Every request is
// kept whole: its verb, its arguments as the raw bytes sent and its actor.
class StandinBroker {
 public:
  using Handler = std::function<broker::proto::Response(const broker::proto::Request&)>;

  // Listens on path at once; throws std::runtime_error when it cannot.
  explicit StandinBroker(std::string path);
  ~StandinBroker();
  StandinBroker(const StandinBroker&) = delete;
  StandinBroker& operator=(const StandinBroker&) = delete;

  void on(const std::string& verb, Handler h);
  // Answers verb with json as the verb's result object.
  void result(const std::string& verb, const std::string& json);
  // Answers verb with the broker error code: message.
  void fail(const std::string& verb, const std::string& code, const std::string& message);
  // Holds every answer to verb back for d before it is sent, as a broker
  // busy with slow work; stop() ends the wait at once and sends nothing.
  void delay(const std::string& verb, std::chrono::milliseconds d);
  // How many requests for verb have arrived so far (the wait of a test
  // that must see a call begin before it acts).
  size_t countOf(const std::string& verb);

  std::vector<broker::proto::Request> received();
  std::vector<broker::proto::Request> receivedOf(const std::string& verb);

  // Closes the socket and every connection, as a broker that went away;
  // start() listens again, for tests of a caller that reconnects.
  void stop();
  void start();

 private:
  void serve(base::net::Conn& conn);

  const std::string path_;
  base::net::Listener ln_;
  std::thread accept_;
  std::mutex mu_;
  // Registered by the accepting thread before the connection's own thread
  // starts, so stop() closes every one of them and its joins always end.
  std::vector<std::thread> workers_;
  std::list<std::shared_ptr<base::net::Conn>> conns_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<broker::proto::Request> received_;
  // Set by stop(): a delayed answer gives up.
  bool stopping_ = false;
  std::condition_variable wake_;
};

}  // namespace zevra::testsupport
