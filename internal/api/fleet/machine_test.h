// Machines for the fleet's tests: each with its own database, fleet
// directory and HTTPS port on loopback, in one process. mDNS is kept off
// (no multicast leaves these tests), and a machine may have a stand-in
// broker on a socket of its own.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/net/addr.h"
#include "internal/base/tls/tls.h"
#include "internal/broker/client.h"
#include "internal/modreg/registry.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {

using standin::Answer;

// One machine: its database, its fleet and its HTTPS port on loopback.
class Machine {
 public:
  // blocked: the fleet directory cannot be made, so the fleet never starts.
  // with_broker: a stand-in broker answers on the machine's broker socket.
  // tweak changes the settings before the server is made.
  // listen: the address its HTTPS port is on.
  explicit Machine(std::string host, bool blocked = false, bool with_broker = false,
                   const std::function<void(Config&)>& tweak = {}, const std::string& listen = "127.0.0.1")
      : host_(std::move(host)) {
    // The database lives in the machine's own temporary directory, so two machines in one test
    // share no state on disk and meet only through their HTTPS ports.
    auto st = store::Store::Open(dir_.File("zevra.db"));
    EXPECT_TRUE(st.ok());
    store_ = std::move(*st);
    for (const events::Channel& ch : CoreChannels()) EXPECT_TRUE(hub_.Register(ch).ok());
    registry_ = std::make_unique<modreg::Registry>(hub_, base::log::Logger::Discard());
    Config cfg;
    cfg.Store = store_.get();
    cfg.Hub = &hub_;
    cfg.Modules = registry_.get();
    cfg.Logger = base::log::Logger::Discard();
    cfg.HostName = [h = host_] { return h; };
    cfg.MDNSListen = []() -> Result<std::unique_ptr<mdns::PacketConn>> {
      return base::errors::New("no multicast in unit tests");
    };
    cfg.UpgradeDir = dir_.File("upgrade");
    if (with_broker) {
      broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
      client_ = broker::NewClient(dir_.File("broker.sock"), 5 * base::time::kSecond);
      cfg.Broker = client_.get();
    }
    // Runs after the settings above, so a test can override any of them, and before cfg is moved
    // into the server, after which a change here would reach nothing.
    if (tweak) tweak(cfg);
    server_ = std::make_unique<Server>(std::move(cfg));
    // Port 0 lets the system pick a free port, so several machines can run in one process without
    // clashing. The listener must exist before startFleet, which is told the real port.
    auto ln = http::Listen("tcp", base::net::JoinHostPort(listen, "0"));
    EXPECT_TRUE(ln.ok());
    addr_ = (*ln)->Address().address;
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    cancel_ = cancel;
    // A plain file takes the name the fleet directory needs, so startFleet fails and the
    // expectation below turns round: blocked machines must report an error.
    if (blocked) std::ofstream(dir_.File("fleet")) << "not a directory";
    Error started = server_->startFleet(ctx, dir_.File("fleet"), port_);
    EXPECT_EQ(started.ok(), !blocked) << started.message();
    // The HTTPS certificate has a directory apart from the fleet's, so a blocked machine can still
    // serve its ordinary routes.
    Result<fleet::Identity> web_id = fleet::LoadOrCreate(dir_.File("https"));
    auto base_tls = std::make_shared<base::tls::ServerConfig>();
    base_tls->certificates = {web_id->Cert};
    base_tls->min_version = base::tls::Version::kTLS12;
    web_.tls = server_->FleetTLS(base_tls);
    web_.handler = server_->Handler();
    web_.error_log = base::log::Logger::Discard();
    // The thread uses web_ through this, so its TLS settings, handler and log are all set before
    // it starts. The lambda keeps its own copy of the listener handle, because ln ends with the
    // constructor.
    serving_ = std::thread([this, l = *ln] { (void)web_.ServeTLS(l); });
    auto tls = std::make_shared<base::tls::ClientConfig>();
    // The certificate was made a moment ago in a temporary directory and no authority signed it,
    // so ordinary verification would fail each call.
    tls->insecure_skip_verify = true;
    browser_.tls = tls;
    // A redirect comes back as the answer itself, so tests can check its status and headers.
    browser_.follow_redirects = false;
  }

  ~Machine() {
    // The order matters: the fleet's context is cancelled first, then the server is told to stop,
    // then the port is closed to end ServeTLS.
    cancel_();
    server_->OnShutdown();
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 20 * base::time::kSecond);
    (void)web_.Shutdown(ctx);
    cancel();
    (void)web_.Close();
    // Returns only once ServeTLS has returned, hence after Shutdown and Close. A std::thread
    // destroyed while still joinable would end the whole process.
    serving_.join();
    server_->tasks().Wait();
    // The server was given raw pointers to the store, hub, registry and broker client, so it goes
    // before them, and only after its background tasks have finished.
    server_.reset();
  }

  void admin() {
    // The account is written straight to the store, so no session is needed to make it. If this
    // fails, ASSERT leaves admin() and no sign-in is tried.
    ASSERT_TRUE(store_->CreateUser(base::context::Background(), "ann", "", "ann-password-1", {"admin"}).ok());
    signIn();
  }

  // ann's browser session, afresh: another machine's copy of ann, which
  // sharing brings, ends the one made with the copy here.
  void signIn() {
    // call() sends whatever these hold, so they are emptied first to keep the old session out of
    // the new sign-in.
    cookie_.clear();
    csrf_.clear();
    Answer a = call("POST", "/api/session", R"({"username":"ann","password":"ann-password-1"})");
    ASSERT_EQ(a.status, 200) << a.body;
    for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
      if (c.name == "zevra_session") cookie_ = c.value;
    }
    // The token arrives in the JSON body, not in a cookie. call() sends it back as X-CSRF-Token
    // from here on.
    csrf_ = std::string(a.doc().at("csrf").as_string());
  }

  // Sends a request to this machine as its browser would, with the cookie and token signIn() kept,
  // if any. Failing to connect counts as a test failure here, unlike in fleetCall.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto req = http::NewRequest(base::context::Background(), method, "https://" + addr_ + path,
                                body.empty() ? http::Body() : http::Body::FromString(body));
    EXPECT_TRUE(req.ok());
    if (!cookie_.empty()) req->header.Set("Cookie", "zevra_session=" + cookie_);
    if (!csrf_.empty()) req->header.Set("X-CSRF-Token", csrf_);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    Answer a;
    auto resp = browser_.Do(*req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    if (!resp.ok()) return a;
    a.status = resp->status_code;
    a.header = resp->header;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    return a;
  }

  // A fleet request of this machine's identity to another machine.
  Answer fleetCall(const Machine& to, const std::string& method, const std::string& path,
                   const std::string& body = "", const fleet::Identity* as = nullptr) {
    // A new client without keep-alive for each call, so a connection opened with one identity is
    // never reused for a call made with another.
    http::Client c;
    c.tls = fleetClientTLS(as != nullptr ? *as : id(), "");
    c.disable_keep_alives = true;
    auto req = http::NewRequest(base::context::Background(), method, "https://" + to.addr_ + path,
                                body.empty() ? http::Body() : http::Body::FromString(body));
    EXPECT_TRUE(req.ok());
    Answer a;
    auto resp = c.Do(*req);
    if (!resp.ok()) {
      // A refused connection is a result a test may want, so it is not reported as a failure: the
      // error's text becomes the body and the status keeps its initial value.
      a.body = resp.error().message();
      return a;
    }
    a.status = resp->status_code;
    a.header = resp->header;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    return a;
  }

  // Needs a fleet that has started, so not a blocked machine. The reference points into the
  // fleet's state and must not be used after that state is gone.
  const fleet::Identity& id() const { return server_->fleetReady()->id; }
  Server& server() { return *server_; }
  const std::string& fp() const { return id().Fingerprint; }
  std::string address() const { return addr_; }
  int port() const { return port_; }
  store::Store& st() { return *store_; }
  // Only for a machine made with with_broker; otherwise this dereferences null.
  testsupport::StandinBroker& brokerStandin() { return *broker_; }
  events::Hub& hub() { return hub_; }
  std::string dir(const std::string& f) const { return dir_.File(f); }

  // Goes through the real route, so sign in with admin() first. A failure is recorded and gives an
  // empty string.
  std::string code() {
    Answer a = call("POST", "/api/fleet/code");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? std::string(a.doc().at("code").as_string()) : "";
  }

  // Called on the machine that joins, with the code the host gave out. The values are pasted into
  // the JSON unescaped, so they must hold no quotes or backslashes.
  Answer pair(const Machine& host, const std::string& code, const std::string& fingerprint = "") {
    return call("POST", "/api/fleet/pair",
                R"({"address":")" + host.address() + R"(","code":")" + code + R"(","fingerprint":")" + fingerprint +
                    "\"}");
  }

  // A failed read looks the same as having no peers, so a test that expects an empty list cannot
  // tell the two apart.
  std::vector<store::Peer> peers() {
    auto p = store_->Peers(base::context::Background());
    return p.ok() ? *p : std::vector<store::Peer>{};
  }

  std::vector<store::AuditEntry> audits(const std::string& action) {
    store::AuditQuery q;
    q.Action = action;
    q.Limit = 100;
    auto list = store_->ListAudit(base::context::Background(), q);
    return list.ok() ? *list : std::vector<store::AuditEntry>{};
  }

 private:
  std::string host_;
  // Members are destroyed in reverse order, so the directory must stay above the store and the
  // broker, whose files are in it.
  testsupport::TempDir dir_{"fleet-machine"};
  std::unique_ptr<store::Store> store_;
  events::Hub hub_;
  std::unique_ptr<modreg::Registry> registry_;
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<broker::Client> client_;
  std::unique_ptr<Server> server_;
  http::Server web_;
  std::thread serving_;
  std::string addr_;
  int port_ = 0;
  base::context::CancelFunc cancel_;
  http::Client browser_;
  std::string cookie_, csrf_;
};

}  // namespace zevra::api
