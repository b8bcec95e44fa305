// A stand-in for zevra-brokerd in the tests of the programs that call it:
// it answers verb frames on a Unix socket with what each test tells it and
// records every request it receives.
#pragma once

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
// {"pong": true, ...} for core.ping and ENOVERB otherwise.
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
  std::vector<broker::proto::Request> received_;
};

}  // namespace zevra::testsupport
