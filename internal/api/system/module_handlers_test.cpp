#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

// Walks one module through its life: proxied reads, audited changes, refusals, page files, and at
// last a stopped daemon. The steps share one server and one growing list of seen requests, so the
// counts depend on their order.
TEST_F(ApiTest, ModuleProxyAndPageFiles) {
  moduleManifest("net");
  std::ofstream(dir_.File("modules/net/ui/app.js")) << "module page";
  // Lies outside the module's ui directory, as the target of the path that climbs out further
  // down.
  std::ofstream(dir_.File("secret.txt")) << "outside";
  // The path picks the answer: "/gone" refuses, "/quiet" reports no change, others send two lines
  // with a flush between. The handler sees paths without the "/api/m/net" prefix.
  standin::Module mod(dir_.File("net.sock"), [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/gone") {
      w.WriteHeader(403);
      return;
    }
    if (r.url.path == "/quiet") w.header().Set("X-Zevra-Change", "none");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"line\":1}\n");
    (void)w.Flush();
    (void)w.Write("{\"line\":2}\n");
  });
  user("lee", "lees-password");
  user("max", "maxs-password", {"auditor"});
  start();
  Browser b = signIn("lee", "lees-password");

  // The browser claims to be another user. The module must see "lee", and one value only, so the
  // proxy replaces the header and doesn't add to it.
  Answer a = call("GET", "/api/m/net/line?x=1", "", &b, {{"X-Zevra-User", "mallory"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"line\":1}\n{\"line\":2}\n");
  auto seen = mod.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("X-Test-Path"), "/line?x=1");
  EXPECT_EQ(seen[0].Get("X-Zevra-User"), "lee");
  EXPECT_EQ(seen[0].Values("X-Zevra-User").size(), 1u);
  EXPECT_EQ(seen[0].Get("X-Zevra-Grants"), "**");
  EXPECT_EQ(seen[0].Get("X-Zevra-Remote"), "127.0.0.1");
  // The module gets the same request id as the browser, so both ends can be matched.
  EXPECT_EQ(seen[0].Get("X-Zevra-Request-Id"), a.header.Get("X-Request-Id"));
  EXPECT_TRUE(auditOf("net.line").empty());

  // Naming the identity headers in Connection does not take them away.
  EXPECT_EQ(call("GET", "/api/m/net/line", "", &b,
                 {{"Connection", "X-Zevra-User, x-zevra-grants,X-Zevra-Remote , X-Own-Hop"}, {"X-Own-Hop", "1"}})
                .status,
            200);
  seen = mod.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Get("X-Zevra-User"), "lee");
  EXPECT_EQ(seen[1].Get("X-Zevra-Grants"), "**");
  EXPECT_EQ(seen[1].Get("X-Zevra-Remote"), "127.0.0.1");
  // A header named in Connection is dropped, which shows that the list was honoured while the
  // identity headers stayed.
  EXPECT_EQ(seen[1].Get("X-Own-Hop"), "");

  EXPECT_EQ(call("POST", "/api/m/net/dhcp/reservations/5", "{}", &b).status, 200);
  // The action comes from the module id and the path, with the trailing "5" left out.
  ASSERT_TRUE(awaitAudit("net.dhcp.reservations"));
  auto changed = auditOf("net.dhcp.reservations");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Result, "ok");
  EXPECT_EQ(changed[0].Detail, "POST 200");
  EXPECT_EQ(call("POST", "/api/m/net/gone", "{}", &b).status, 403);
  // The answer can reach the browser before the proxy has written its
  // entry, so wait for the entry's event.
  ASSERT_TRUE(awaitAudit("net.gone"));
  EXPECT_EQ(auditOf("net.gone")[0].Result, "denied");
  call("POST", "/api/m/net/quiet", "{}", &b);
  EXPECT_TRUE(auditOf("net.quiet").empty());

  // The module is installed and the caller may use it, so it is the "/_" check that answers.
  EXPECT_EQ(call("GET", "/api/m/net/_events", "", &b).code(), "not_found");
  EXPECT_EQ(call("GET", "/api/m/nope/x", "", &b).code(), "no_module");
  // The route ends in a slash, so the bare id is redirected.
  EXPECT_EQ(call("GET", "/api/m/net", "", &b).status, 301);

  Browser other = signIn("max", "maxs-password");
  Answer refused = call("GET", "/api/m/net/line", "", &other);
  EXPECT_EQ(refused.status, 403);
  // The hint names the permission made from the id, "net" plus ".access".
  EXPECT_EQ(refused.errorField("hint"), "Required permission: net.access");

  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).body, "module page");
  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).header.Get("X-Content-Type-Options"), "nosniff");
  // "%2e%2e" decodes to "..", so the path cleans to "/secret.txt". The answer is a redirect there,
  // not the file's content.
  Answer up = call("GET", "/modules/net/%2e%2e/%2e%2e/secret.txt", "", &b);
  EXPECT_EQ(up.status, 301);
  EXPECT_EQ(up.header.Get("Location"), "/secret.txt");
  // Asked before index.html is written below, so the directory has no page and gives a 404.
  EXPECT_EQ(call("GET", "/modules/net/", "", &b).status, 404);
  // A name with a NUL byte names no file, not the file before the NUL.
  EXPECT_EQ(call("GET", "/modules/net/app.js%00", "", &b).status, 404);
  EXPECT_EQ(call("GET", "/modules/net/app.js%00.png", "", &b).status, 404);
  std::ofstream(dir_.File("modules/net/ui/index.html")) << "page";
  // The index page has one address, the directory's own, and its file name redirects there.
  Answer index = call("GET", "/modules/net/index.html", "", &b);
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header.Get("Location"), "./");

  // Recheck marks the module down. The request then runs its own recheck, which also fails, and
  // answers 503.
  mod.stop();
  std::filesystem::remove(dir_.File("net.sock"));
  registry_->Recheck();
  Answer gone = call("GET", "/api/m/net/line", "", &b);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.code(), "module_unavailable");
}

// Covers the server's own reads, which need no signed-in user, and which error each kind of
// failure gives.
TEST_F(ApiTest, ModuleReadsAsHome) {
  moduleManifest("net");
  standin::Module mod(dir_.File("net.sock"), [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/missing") {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    // "/bad" answers 200 so that it passes the status check and fails in the JSON parser.
    w.WriteHeader(200);
    (void)w.Write(r.url.path == "/bad" ? "not json" : R"({"cards":[1,2],"extra":true})");
  });
  start();
  const Context ctx = base::context::Background();
  json::Value v;
  ASSERT_TRUE(server_->moduleGetAs(ctx, "net", "/cards?ids=a,b", "net.access", &v).ok());
  EXPECT_EQ(v.at("cards").as_array().size(), 2u);
  auto seen = mod.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The query travels as part of the path argument.
  EXPECT_EQ(seen[0].Get("X-Test-Path"), "/cards?ids=a,b");
  EXPECT_EQ(seen[0].Get("X-Zevra-User"), "home");
  EXPECT_EQ(seen[0].Get("X-Zevra-User-Id"), "0");
  EXPECT_EQ(seen[0].Get("X-Zevra-Grants"), "net.access");
  // No browser request stands behind this read, so neither the request id nor the remote address
  // is set.
  EXPECT_EQ(seen[0].Get("X-Zevra-Request-Id"), "");
  EXPECT_EQ(seen[0].Get("X-Zevra-Remote"), "");

  // Answers other than 200 and unknown modules are "unavailable"; a body
  // that is not JSON is the decoder's error.
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "net", "/missing", "net.access", &v), errModuleUnavailable));
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "nope", "/cards", "net.access", &v), errModuleUnavailable));
  Error bad = server_->moduleGetAs(ctx, "net", "/bad", "net.access", &v);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(base::errors::Is(bad, errModuleUnavailable));

  // A daemon that died since the last check gives the transport error;
  // once a check has marked it down, no connection is tried.
  mod.stop();
  std::filesystem::remove(dir_.File("net.sock"));
  Error gone = server_->moduleGetAs(ctx, "net", "/cards", "net.access", &v);
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(base::errors::Is(gone, errModuleUnavailable));
  registry_->Recheck();
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(ctx, "net", "/cards", "net.access", &v), errModuleUnavailable));
}

// The daemon runs throughout, so the refusals come from the switch alone. The empty list of seen
// requests at the end proves that neither the proxy nor moduleGetAs reached it.
TEST_F(ApiTest, ModuleSwitchedOffIsNeitherProxiedNorRead) {
  moduleManifest("net");
  standin::Module mod(dir_.File("net.sock"), [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  user("quinn", "quinns-password");
  start();
  modreg::State off;
  off.ID = "net";
  off.Enabled = false;
  registry_->SetStates({off});
  Browser b = signIn("quinn", "quinns-password");
  Answer a = call("GET", "/api/m/net/x", "", &b);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "module_not_enabled");
  // The message uses the module's display name, "Net net", not its id.
  EXPECT_EQ(a.errorField("message"), "Net net is disabled on this device.");
  EXPECT_EQ(call("GET", "/modules/net/app.js", "", &b).status, 404);
  json::Value v;
  EXPECT_TRUE(base::errors::Is(server_->moduleGetAs(base::context::Background(), "net", "/x", "net.access", &v),
                               errModuleUnavailable));
  EXPECT_TRUE(mod.seen().empty());
}

// Shows that a module marked down needs no full registry check to be served again.
TEST_F(ApiTest, ModuleMarkedDownIsProxiedAsSoonAsItAnswersAgain) {
  moduleManifest("net");
  auto answer = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("up");
  };
  auto first = std::make_unique<standin::Module>(dir_.File("net.sock"), answer);
  user("sam", "sams-password");
  start();
  Browser b = signIn("sam", "sams-password");
  first->stop();
  first.reset();
  std::filesystem::remove(dir_.File("net.sock"));
  registry_->Recheck();
  // The request's own recheck fails as well while the socket is gone.
  EXPECT_EQ(call("GET", "/api/m/net/x", "", &b).status, 503);
  // No Recheck follows, so the next request has to find the new daemon by itself.
  standin::Module again(dir_.File("net.sock"), answer);
  Answer a = call("GET", "/api/m/net/x", "", &b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "up");
  // The finding is kept in the registry and not just used for that one request.
  EXPECT_TRUE(registry_->Get("net")->Available);
}

}  // namespace
}  // namespace zevra::api
