// The fixture of zevra-api's handler tests: the server over a real
// database, a stand-in broker and the module registry, served on a
// loopback port, and a browser's calls to it.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/server.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {

namespace json = base::json;
using standin::Answer;

// A signed-in browser: its cookie and CSRF token.
struct Browser {
  std::string cookie;
  std::string csrf;
};

// SetUp prepares the parts but serves nothing, so a test can add users and module manifests before
// it calls start. Calls over HTTP, signIn among them, work only after that.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redirects come back as they are, so a test can check their status and headers.
    web_.follow_redirects = false;
    broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
    auto st = store::Store::Open(dir_.File("zevra.db"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    // Has to come before start, which subscribes to core.audit.
    for (const events::Channel& ch : CoreChannels()) ASSERT_TRUE(hub_.Register(ch).ok());
    client_ = broker::NewClient(dir_.File("broker.sock"), 5 * base::time::kSecond);
    std::filesystem::create_directories(dir_.File("modules"));
    std::filesystem::create_directories(dir_.File("web"));
    std::ofstream(dir_.File("web/index.html")) << "<title>start</title>";
  }

  // Loads the modules found at this moment, so manifests must be written before. tweak runs last
  // and can change any setting made here.
  void start(bool with_web = true, const std::function<void(Config&)>& tweak = {}) {
    registry_ = std::make_unique<modreg::Registry>(hub_, base::log::Logger::Discard());
    for (const Error& problem : registry_->Load(dir_.File("modules"))) ADD_FAILURE() << problem.message();
    Config cfg;
    // The server gets plain pointers to the store, hub, broker client and registry; the fixture
    // owns them and must outlive it.
    cfg.Store = store_.get();
    cfg.Hub = &hub_;
    cfg.Broker = client_.get();
    cfg.Modules = registry_.get();
    cfg.Logger = base::log::Logger::Discard();
    if (with_web) cfg.WebDir = dir_.File("web");
    if (tweak) tweak(cfg);
    server_ = std::make_unique<Server>(std::move(cfg));
    // Taken before the server listens, so awaitAudit also sees the first requests. It counts as
    // one subscriber in every test that calls start.
    auto sub = hub_.Subscribe({"core.audit"});
    ASSERT_TRUE(sub.ok());
    audits_ = *sub;
    http_.handler = server_->Handler();
    // Port 0 lets the system pick a free one; the real address is read back below.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    addr_ = (*ln)->Address().address;
    serving_ = std::thread([this, l = *ln] { (void)http_.Serve(l); });
  }

  void TearDown() override {
    // Not joinable if the test did not call start or start stopped early; then there is nothing to
    // shut down.
    if (serving_.joinable()) {
      // As the program does: the shutdown signal ends the event streams,
      // then the server waits for every handler before the Server they use
      // goes away.
      server_->OnShutdown();
      auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 20 * base::time::kSecond);
      (void)http_.Shutdown(ctx);
      cancel();
      (void)http_.Close();
      serving_.join();
    }
    // Gone before the members it points to are destroyed.
    server_.reset();
  }

  // Reads the whole answer, so it does not suit a request whose body stays open. If the request
  // fails, the test is marked failed and an empty Answer comes back.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const Browser* b = nullptr, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::NewRequest(base::context::Background(), method, "http://" + addr_ + path,
                                body.empty() ? http::Body() : http::Body::FromString(body));
    EXPECT_TRUE(req.ok());
    if (b != nullptr) {
      req->header.Set("Cookie", "zevra_session=" + b->cookie);
      if (!b->csrf.empty()) req->header.Set("X-CSRF-Token", b->csrf);
    }
    // Bodies are JSON, as the page sends them.
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = web_.Do(*req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    Answer a;
    if (!resp.ok()) return a;
    a.status = resp->status_code;
    a.header = resp->header;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    return a;
  }

  // Goes straight to the store, so it works before start. Gives 0 if the user could not be made.
  int64_t user(const std::string& name, const std::string& password, std::vector<std::string> roles = {"admin"}) {
    auto id = store_->CreateUser(base::context::Background(), name, "", password, roles);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // extra is put in just before the closing brace, so it must start with a comma. Nothing is
  // escaped: a quote in the name or password would break the JSON.
  Answer login(const std::string& name, const std::string& password, const std::string& extra = "") {
    return call("POST", "/api/session",
                R"({"username":")" + name + R"(","password":")" + password + "\"" + extra + "}");
  }

  // The session comes from the Set-Cookie header and the CSRF token from the JSON body.
  Browser signIn(const std::string& name, const std::string& password) {
    Answer a = login(name, password);
    EXPECT_EQ(a.status, 200) << a.body;
    Browser b;
    for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
      if (c.name == "zevra_session") b.cookie = c.value;
    }
    json::Value d = a.doc();
    if (d.is_object()) b.csrf = std::string(d.at("csrf").as_string());
    return b;
  }

  // At most 100 entries. A failed query looks the same as no entries.
  std::vector<store::AuditEntry> auditOf(const std::string& action) {
    store::AuditQuery q;
    q.Action = action;
    q.Limit = 100;
    auto list = store_->ListAudit(base::context::Background(), q);
    return list.ok() ? *list : std::vector<store::AuditEntry>{};
  }

  // Waits for the audit event of action on the hub.
  bool awaitAudit(const std::string& action) {
    // The 10 s are counted anew for each event, so other events arriving prolong the wait. Events
    // that do not match are used up, so actions must be awaited in the order they happen.
    for (;;) {
      auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
      std::optional<events::EventPtr> ev = audits_->Events().Recv(ctx);
      cancel();
      if (!ev.has_value()) return false;
      // The quotes make it match a whole JSON string, not the start of a longer action name.
      if ((*ev)->Data.text().find("\"" + action + "\"") != std::string::npos) return true;
    }
  }

  // Call it before start, which loads the manifests. extra follows the last field and must start
  // with a comma. The socket is just named here, not created.
  void moduleManifest(const std::string& id, const std::string& extra = "") {
    std::filesystem::create_directories(dir_.File("modules/" + id + "/ui"));
    std::ofstream(dir_.File("modules/" + id + "/module.json"))
        << R"({"id":")" << id << R"(","name":"Net )" << id << R"(","api_version":1,"socket":")"
        << (dir_.File(id + ".sock")) << "\"" << extra << "}";
  }

  // Declared first and so destroyed last, after the store and the broker that have files in it.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<store::Store> store_;
  events::Hub hub_;
  std::unique_ptr<broker::Client> client_;
  std::unique_ptr<modreg::Registry> registry_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<events::Sub> audits_;
  http::Server http_;
  http::Client web_;
  std::string addr_;
  std::thread serving_;
};

}  // namespace zevra::api
