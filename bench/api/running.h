// zevra-api's server for the benchmarks of its answers: a real database, a
// stand-in broker, one signed-in administrator and the whole handler chain
// served on a loopback port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/server.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {

struct runningAPI {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::StandinBroker> broker;
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  std::unique_ptr<broker::Client> client;
  std::unique_ptr<Server> server;
  base::http::Server http;
  std::thread serving;
  std::string base;    // "http://127.0.0.1:port"
  std::string cookie;  // the administrator's session

  runningAPI() {
    broker = std::make_unique<testsupport::StandinBroker>(dir.File("broker.sock"));
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    for (const events::Channel& ch : CoreChannels()) (void)hub.Register(ch);
    client = broker::NewClient(dir.File("broker.sock"), base::time::Duration());
    (void)st->CreateUser(base::context::Background(), "bench", "", "bench-password", {"admin"});
  }
  // Serves; tweak sets what the benchmark needs beyond the defaults.
  void start(const std::function<void(Config&)>& tweak = {}) {
    Config cfg;
    cfg.Store = st.get();
    cfg.Hub = &hub;
    cfg.Broker = client.get();
    cfg.Logger = base::log::Logger::Discard();
    if (tweak) tweak(cfg);
    server = std::make_unique<Server>(std::move(cfg));
    http.handler = server->Handler();
    auto ln = base::http::Listen("tcp", "127.0.0.1:0");
    base = "http://" + (*ln)->Address().address;
    serving = std::thread([this, l = *ln] { (void)http.Serve(l); });
    base::http::Client c;
    auto resp = c.Post(base::context::Background(), base + "/api/session", "application/json",
                       base::http::Body::FromString(R"({"username":"bench","password":"bench-password"})"));
    for (const auto& k : base::http::ReadSetCookies(resp->header)) cookie = k.value;
    (void)resp->body.ReadAll();
  }
  ~runningAPI() {
    if (server != nullptr) server->OnShutdown();
    (void)http.Close();
    if (serving.joinable()) serving.join();
  }
};

}  // namespace zevra::api
