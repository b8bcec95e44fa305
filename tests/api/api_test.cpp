// zevra-api as a program: started on a loopback port with a configuration
// under a temporary directory, a stand-in broker and a stand-in module on
// Unix sockets, driven with our own HTTP client and with curl and openssl.
// Each test runs in a network namespace of its own, and so does the program
// it starts: whatever the program looks up or reaches stays in there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/standin_test.h"
#include "internal/base/exec/exec.h"
#include "internal/base/fs/io.h"
#include "internal/base/http/client.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/base/tls/tls.h"
#include "internal/store/store.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/standin_pauses.h"
#include "internal/testsupport/walock.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace standin = api::standin;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string apiBin() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d != nullptr ? d : "build/bin") + "/zevra-api";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int freePort() {
  auto l = http::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return 0;
  std::string a = (*l)->Address().address;
  (void)(*l)->Close();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

base::exec::Output runOnce(const std::vector<std::string>& argv) {
  base::exec::Command cmd;
  cmd.argv = argv;
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 60 * base::time::kSecond);
  auto out = base::exec::Run(ctx, cmd);
  cancel();
  return out.ok() ? *out : base::exec::Output();
}

using standin::Answer;

// One namespace for the whole test program, entered by the first test
// before it starts any thread: helper threads that outlive a test (the
// one that starts programs among them) stay in the namespace they began in.
testsupport::NetNamespace& testNamespace() {
  static testsupport::NetNamespace ns("zevra-api-e2e");
  return ns;
}
bool inNamespace() {
  static const bool entered = testNamespace().Enter();
  return entered;
}

class ApiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inNamespace()) GTEST_SKIP() << testNamespace().Why();
    port_ = freePort();
    ASSERT_GT(port_, 0);
    std::filesystem::create_directories(dir_.File("web"));
    std::filesystem::create_directories(dir_.File("modules/net/ui"));
    std::ofstream(dir_.File("web/index.html")) << "<title>zevra</title>";
    std::ofstream(dir_.File("modules/net/module.json"))
        << R"({"id":"net","name":"Network","api_version":1,"socket":")" << dir_.File("net.sock") << "\"}";
    web_.follow_redirects = false;
  }
  void TearDown() override {
    if (running_) {
      proc_.Signal(SIGKILL);
      proc_.Wait();
    }
  }

  void conf(const std::string& extra) {
    std::ofstream(dir_.File("zevra.conf")) << "db = " << dir_.File("db/zevra.db") << "\n"
                                           << "broker_socket = " << dir_.File("broker.sock") << "\n"
                                           << "module_dir = " << dir_.File("modules") << "\n"
                                           << "web_dir = " << dir_.File("web") << "\n"
                                           << "owners_dir = " << dir_.File("owners") << "\n"
                                           << "blocklist_dir = " << dir_.File("blocklists")
                                           << "\n"
                                           // Public addresses by default: a loopback
                                           // port nothing listens on stands in.
                                           << "blocklist_default_1_url = http://127.0.0.1:9/hosts\n"
                                           << "blocklist_default_2_url = http://127.0.0.1:9/domains\n"
                                           << "owners_url = http://127.0.0.1:9/ip2asn.tsv.gz\n"
                                           << "upgrade_dir = " << dir_.File("upgrade") << "\n"
                                           << "update_url = http://127.0.0.1:9/releases\n"
                                           << "acme_cert_dir = " << dir_.File("acme") << "\n"
                                           << "listen = 127.0.0.1:" << port_ << listen_more_ << "\n"
                                           << extra;
  }

  void account(const std::string& name, const std::string& password) {
    std::filesystem::create_directories(dir_.File("db"));
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE((*st)->CreateUser(base::context::Background(), name, "", password, {"admin"}).ok());
    ASSERT_TRUE((*st)->Close().ok());
  }

  // Starts the program and waits for its "listening on" line (up to 30 s).
  void start() {
    log_fd_ = ::open(dir_.File("api.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    base::exec::Command cmd;
    cmd.argv = {apiBin(), "-f", dir_.File("zevra.conf")};
    cmd.stdout_to = base::exec::Stream::kFile;
    cmd.stderr_to = base::exec::Stream::kFile;
    cmd.stdout_file = log_fd_;
    cmd.stderr_file = log_fd_;
    cmd.env_add = {"ZEVRA_LISTEN_FDS="};
    auto p = base::exec::Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc_ = *p;
    running_ = true;
    testsupport::Seen seen =
        testsupport::WaitForInFile(dir_.File("api.log"),
                                   "listening on " + scheme_ + "://127.0.0.1:", testsupport::Match::kSubstring);
    ASSERT_TRUE(seen.found) << seen.text;
  }

  base::exec::Exit stop(int sig = SIGTERM) {
    proc_.Signal(sig);
    base::exec::Exit e = proc_.Wait();
    running_ = false;
    ::close(log_fd_);
    return e;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::NewRequest(base::context::Background(), method,
                                "http://127.0.0.1:" + std::to_string(port_) + path,
                                body.empty() ? http::Body() : http::Body::FromString(body));
    EXPECT_TRUE(req.ok());
    if (!cookie_.empty()) req->header.Set("Cookie", "zevra_session=" + cookie_);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = web_.Do(*req);
    Answer a;
    if (!resp.ok()) return a;
    a.status = resp->status_code;
    a.header = resp->header;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
      if (c.name == "zevra_session") cookie_ = c.value;
    }
    return a;
  }

  std::string signIn(const std::string& name, const std::string& password) {
    Answer a = call("POST", "/api/session", R"({"username":")" + name + R"(","password":")" + password + "\"}");
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value d = a.doc();
    return d.is_object() ? std::string(d.at("csrf").as_string()) : "";
  }

  testsupport::TempDir dir_;
  int port_ = 0;
  std::string listen_more_;  // ", address:port" of listeners besides loopback's
  std::string scheme_ = "http";

  // The configuration lines of a certificate made for the addresses, which
  // start then waits for the https listener of; empty when openssl failed.
  std::string tlsLines(const std::string& addresses) {
    std::string alt;
    for (size_t at = 0; at < addresses.size();) {
      size_t comma = addresses.find(',', at);
      std::string one = addresses.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      alt += (alt.empty() ? "subjectAltName=IP:" : ",IP:") + one;
      at = comma == std::string::npos ? addresses.size() : comma + 1;
    }
    base::exec::Output made = runOnce({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                                       "-addext", alt, "-keyout", dir_.File("k.pem"), "-out", dir_.File("c.pem")});
    if (!made.exit.Success()) return "";
    scheme_ = "https";
    return "tls_cert = " + dir_.File("c.pem") + "\ntls_key = " + dir_.File("k.pem") + "\n";
  }
  int log_fd_ = -1;
  base::exec::Process proc_;
  bool running_ = false;
  http::Client web_;
  std::string cookie_;
};

TEST_F(ApiProgram, VersionAndRefusedListenAddresses) {
  base::exec::Output v = runOnce({apiBin(), "-f", "/nonexistent", "-v"});
  EXPECT_EQ(v.stdout_data, "zevra-api 1.179.0\n");
  EXPECT_EQ(v.stderr_data, "");
  EXPECT_TRUE(v.exit.Success());

  struct Case {
    std::string listen;
    std::string message;
  } cases[] = {
      {"localhost:8080", "fatal: listen: \"localhost\" is not an IP address; use an address, not a hostname"},
      {"8080", "fatal: listen: \"8080\" should look like \"address:port\""},
      {"*:" + std::to_string(port_), "fatal: listen = :" + std::to_string(port_) + " is not a loopback address"},
  };
  for (const Case& c : cases) {
    conf("listen = " + c.listen + "\napi_unveil = no\n");
    base::exec::Output out = runOnce({apiBin(), "-f", dir_.File("zevra.conf")});
    EXPECT_EQ(out.exit.code, 1) << c.listen;
    EXPECT_THAT(out.stderr_data, HasSubstr(c.message));
  }
  base::exec::Output missing = runOnce({apiBin(), "-f", dir_.File("nothere.conf")});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_THAT(missing.stderr_data, HasSubstr("fatal: "));
  EXPECT_EQ(runOnce({apiBin(), "-bogus"}).exit.code, 2);
}

TEST_F(ApiProgram, ADefaultListIdThatIsNoListIdStopsTheStart) {
  conf("blocklist_default_2_id = Ads!\napi_unveil = no\n");
  base::exec::Output out = runOnce({apiBin(), "-f", dir_.File("zevra.conf")});
  EXPECT_EQ(out.exit.code, 1);
  EXPECT_THAT(out.stderr_data,
              HasSubstr("fatal: blocklist_default_2_id: \"Ads!\" is not a list id (^[a-z0-9][a-z0-9-]{0,31}$)"));
}

TEST_F(ApiProgram, SignInForwardsProxyAndStopsOnSIGTERM) {
  account("admin", "zevra");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  broker.result("core.os.state", R"({"auto":false,"slot":"03:00"})");
  // The module's stream holds its second line back until the browser has
  // read the first: only a proxy that passes each line on at once lets the
  // stream go on.
  std::atomic<bool> first_read{false};
  standin::Module net(dir_.File("net.sock"), [&first_read](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    (void)w.Write("{\"n\":1}\n");
    (void)w.Flush();
    testsupport::WaitFor([&first_read] { return first_read.load(); });
    (void)w.Write(first_read ? "{\"n\":2}\n" : "{\"late\":true}\n");
  });
  conf("");
  start();
  EXPECT_THAT(readAll(dir_.File("api.log")),
              HasSubstr("account(s) admin still use the published password; each must choose a new one"));

  Answer health = call("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(call("GET", "/api/session").status, 401);
  Answer page = call("GET", "/somewhere");
  EXPECT_EQ(page.body, "<title>zevra</title>");

  std::string csrf = signIn("admin", "zevra");
  Answer who = call("GET", "/api/session");
  EXPECT_EQ(who.status, 200);
  EXPECT_TRUE(who.doc().at("user").at("must_change_password").as_bool());
  EXPECT_EQ(call("GET", "/api/os").status, 403);
  EXPECT_EQ(call("POST", "/api/session/password", R"({"current":"zevra","new":"mine-now-7"})").status, 403);
  Answer changed = call("POST", "/api/session/password", R"({"current":"zevra","new":"mine-now-7"})",
                        {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(changed.status, 200) << changed.body;

  // A change without the token is refused before the broker hears of it.
  Answer refused = call("POST", "/api/broker/ping", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("\"csrf\""));
  for (const auto& req : broker.receivedOf("core.ping")) EXPECT_EQ(req.Actor.User, "health");

  Answer os = call("GET", "/api/os");
  EXPECT_EQ(os.status, 200);
  EXPECT_EQ(os.body, "{\"auto\":false,\"slot\":\"03:00\"}\n");
  auto calls = broker.receivedOf("core.os.state");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Actor.User, "admin");
  EXPECT_EQ(calls[0].Actor.UserID, 1);
  EXPECT_EQ(calls[0].Actor.SessionID.size(), 16u);
  EXPECT_EQ(calls[0].Actor.RemoteAddr, "127.0.0.1");
  EXPECT_EQ(calls[0].Actor.RequestID, os.header.Get("X-Request-Id"));

  {
    auto req = http::NewRequest(base::context::Background(), "GET",
                                "http://127.0.0.1:" + std::to_string(port_) + "/api/m/net/flows");
    ASSERT_TRUE(req.ok());
    req->header.Set("Cookie", "zevra_session=" + cookie_);
    req->header.Set("X-Zevra-User", "mallory");
    req->header.Set("X-Zevra-Granted-By", "mallory");
    auto resp = web_.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      auto n = resp->body.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "{\"n\":1}\n");
    first_read = true;
    auto rest = resp->body.ReadAll();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(got + *rest, "{\"n\":1}\n{\"n\":2}\n");
  }
  ASSERT_FALSE(net.seen().empty());
  // The browser's identity headers never reach the module; the proxy's own do.
  EXPECT_EQ(net.seen().back().Get("X-Zevra-User"), "admin");
  EXPECT_EQ(net.seen().back().Values("X-Zevra-User").size(), 1u);
  EXPECT_EQ(net.seen().back().Get("X-Zevra-Granted-By"), "");
  EXPECT_EQ(net.seen().back().Get("X-Zevra-User-Id"), "1");
  EXPECT_EQ(net.seen().back().Get("X-Zevra-Remote"), "127.0.0.1");

  broker.stop();
  Answer down = call("GET", "/api/os");
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.body, HasSubstr("EUNAVAIL: broker unreachable: "));

  net.stop();
  std::filesystem::remove(dir_.File("net.sock"));
  // Reached while still marked up, the proxy answers 502; once a check has
  // marked the daemon down (the module list rechecks), 503.
  EXPECT_EQ(call("GET", "/api/m/net/flows").status, 502);
  EXPECT_EQ(call("GET", "/api/modules").status, 200);
  Answer gone = call("GET", "/api/m/net/flows");
  EXPECT_EQ(gone.status, 503);
  EXPECT_THAT(gone.body, HasSubstr("Network is installed but its daemon is not running."));

  std::string status = readAll("/proc/" + std::to_string(proc_.Pid()) + "/status");
  bool landlock = readAll(dir_.File("api.log")).find("landlock abi") != std::string::npos;
  if (landlock) {
    EXPECT_THAT(status, HasSubstr("NoNewPrivs:\t1"));
  }

  base::exec::Exit e = stop();
  EXPECT_TRUE(e.Success()) << e.String();
  EXPECT_THAT(readAll(dir_.File("api.log")), HasSubstr("shutting down"));
}

// The sign-in limit, the lockout, phone pairing and a refused permission,
// as the running program answers them and writes them to the audit trail.
TEST_F(ApiProgram, SignInLimitLockoutPhoneAndRefusalAudit) {
  account("admin", "admins-pass-1");
  account("eve", "eves-pass-1");
  {
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->CreateUser(base::context::Background(), "otto", "", "ottos-pass-1", {"operator"}).ok());
    ASSERT_TRUE((*st)->Close().ok());
  }
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  conf("");
  start();
  auto login = [&](const std::string& name, const std::string& password, const std::string& extra = "") {
    return call("POST", "/api/session",
                R"({"username":")" + name + R"(","password":")" + password + "\"" + extra + "}");
  };
  // Read by this process while the program runs: what it wrote must be
  // there for others at once, not only once it has closed the database.
  auto audits = [&](const std::string& action) {
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    std::vector<store::AuditEntry> out;
    if (!st.ok()) return out;
    store::AuditQuery q;
    q.Action = action;
    q.Limit = 100;
    auto list = (*st)->ListAudit(base::context::Background(), q);
    if (list.ok()) out = *list;
    (void)(*st)->Close();
    return out;
  };

  // Attempts 1 to 6: five failures lock the account, then even the right
  // password is refused, as a wrong one is.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("eve", "wrong").code(), "bad_credentials");
  Answer locked = login("eve", "eves-pass-1");
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.code(), "bad_credentials");
  EXPECT_EQ(audits("core.session.login")[0].Detail, "account locked");

  // Attempt 7: a sign-in that pairs a phone.
  Answer paired = login("admin", "admins-pass-1", R"(,"device":{"name":" Kitchen  phone "})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.doc().at("phone").at("name").as_string(), "Kitchen phone");
  EXPECT_EQ(paired.doc().at("phone").at("token").as_string().size(), 64u);
  EXPECT_TRUE(paired.doc().at("addresses").is_array());
  auto pairs = audits("core.phone.pair");
  ASSERT_EQ(pairs.size(), 1u) << readAll(dir_.File("api.log"));
  EXPECT_EQ(pairs[0].Detail, "paired Kitchen phone");
  EXPECT_EQ(pairs[0].Actor, "admin");

  // Attempt 8: an operator asks for an administrator's page.
  cookie_.clear();
  ASSERT_EQ(login("otto", "ottos-pass-1").status, 200);
  Answer refused = call("GET", "/api/os");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), "forbidden");
  EXPECT_EQ(refused.errorField("hint"), "Required permission: zevra.admin");
  auto denied = audits("core.access.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Actor, "otto");
  EXPECT_EQ(denied[0].Target, "zevra.admin");
  EXPECT_EQ(denied[0].Detail, "GET /api/os");
  EXPECT_EQ(denied[0].RequestID, refused.header.Get("X-Request-Id"));
  EXPECT_TRUE(broker.receivedOf("core.os.state").empty());

  // Attempts 9 and 10 still count; the 11th within the minute is refused,
  // right password or not.
  EXPECT_EQ(login("nobody", "x").status, 401);
  EXPECT_EQ(call("POST", "/api/session", "not json").status, 400);
  Answer limited = login("admin", "admins-pass-1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rate_limited");
  EXPECT_EQ(audits("core.session.login")[0].Detail, "rate limited");
  EXPECT_TRUE(stop().Success());
}

TEST_F(ApiProgram, HandedDownListenersAndTheRedirectServer) {
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  std::vector<base::net::Listener> handed;
  for (int i = 0; i < 3; ++i) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    handed.push_back(std::move(*l));
  }
  auto portOf = [](const base::net::Listener& l) {
    const std::string& a = l.Address().address;
    return a.substr(a.rfind(':') + 1);
  };
  conf("");
  log_fd_ = ::open(dir_.File("api.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::exec::Command cmd;
  cmd.argv = {apiBin(), "-f", dir_.File("zevra.conf")};
  cmd.stdout_to = cmd.stderr_to = base::exec::Stream::kFile;
  cmd.stdout_file = cmd.stderr_file = log_fd_;
  cmd.env_add = {"ZEVRA_LISTEN_FDS=api-0,redirect-0,api-1"};
  for (const auto& l : handed) cmd.extra_files.push_back(l.fd());
  auto p = base::exec::Start(cmd);
  ASSERT_TRUE(p.ok());
  proc_ = *p;
  running_ = true;
  const std::string api0 = portOf(handed[0]);
  testsupport::Seen seen =
      testsupport::WaitForInFile(dir_.File("api.log"), "listening on http://127.0.0.1:" + api0 + " ",
                                 testsupport::Match::kSubstring);
  ASSERT_TRUE(seen.found) << seen.text;

  auto get = [&](const std::string& port, const std::string& host, const std::string& path) {
    auto req = http::NewRequest(base::context::Background(), "GET", "http://127.0.0.1:" + port + path);
    EXPECT_TRUE(req.ok());
    if (!host.empty()) req->host = host;
    auto resp = web_.Do(*req);
    Answer a;
    if (!resp.ok()) return a;
    a.status = resp->status_code;
    a.header = resp->header;
    return a;
  };
  EXPECT_EQ(get(api0, "", "/api/health").status, 200);
  EXPECT_EQ(get(portOf(handed[2]), "", "/api/health").status, 200);
  struct Case {
    std::string host, path, location;
  } cases[] = {
      {"[fe80::1]:80", "/", "https://[fe80::1]:" + api0 + "/"},
      {"10.0.0.1", "/a?b=1", "https://10.0.0.1:" + api0 + "/a?b=1"},
  };
  for (const Case& c : cases) {
    Answer a = get(portOf(handed[1]), c.host, c.path);
    EXPECT_EQ(a.status, 308) << c.host;
    EXPECT_EQ(a.header.Get("Location"), c.location);
  }
  // Targets that name a host of their own, as they reach the plain port:
  // the host they name is the request's host, once, and only the path and
  // query follow it; CONNECT and "*" have no path to give.
  struct Raw {
    std::string method, target, answer;
  } raws[] = {
      {"GET", "http://evil.example/p?q=1", "308 https://evil.example:" + api0 + "/p?q=1"},
      {"OPTIONS", "*", "400 "},
      {"CONNECT", "evil.example:443", "400 "},
  };
  for (const Raw& c : raws) {
    base::exec::Output got = runOnce({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{location}", "-X",
                                      c.method, "--request-target", c.target,
                                      "http://127.0.0.1:" + portOf(handed[1]) + "/"});
    EXPECT_EQ(got.stdout_data, c.answer) << c.method << " " << c.target;
  }
  EXPECT_TRUE(stop().Success());
}

TEST_F(ApiProgram, HealthDegradedWithoutBroker) {
  conf("");
  start();
  Answer a = call("GET", "/api/health");
  EXPECT_EQ(a.status, 503);
  EXPECT_THAT(a.body, HasSubstr("\"degraded\""));
  EXPECT_TRUE(stop(SIGINT).Success());
}

// Every probe reads the database: one another program holds locked is
// degraded at the very next probe, however recently one answered, and
// answers again once the program lets go.
TEST_F(ApiProgram, HealthReadsTheDatabaseOnEveryProbe) {
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  conf("");
  start();
  ASSERT_EQ(call("GET", "/api/health").status, 200);
  testsupport::WalIndexHolder holder(dir_.File("db/zevra.db-shm"));
  ASSERT_TRUE(holder.held());
  Answer locked = call("GET", "/api/health");
  holder.Release();
  EXPECT_EQ(locked.status, 503) << locked.body;
  EXPECT_THAT(locked.body, HasSubstr("\"degraded\""));
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  EXPECT_TRUE(stop(SIGINT).Success());
}

// With a certificate the program also starts its fleet side, which
// multicasts on every interface it may speak on: it runs in a network
// namespace of its own that has only loopback.
TEST_F(ApiProgram, HTTPSWithOpensslCertificate) {
  if (::access("/usr/bin/openssl", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs openssl and curl";
  }
  testsupport::NetNamespace ns("zapitls");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  ASSERT_EQ(ns.Exec("ip link set lo up"), 0);
  const std::vector<std::string> inside = {"ip", "netns", "exec", ns.Name()};
  base::exec::Output made =
      runOnce({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-subj", "/CN=127.0.0.1", "-days", "1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
               dir_.File("k.pem"), "-out", dir_.File("c.pem")});
  ASSERT_TRUE(made.exit.Success()) << made.stderr_data;
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  conf("tls_cert = " + dir_.File("c.pem") + "\ntls_key = " + dir_.File("k.pem") + "\n");
  log_fd_ = -1;
  // start() looks for the http scheme; with TLS the line names https.
  int fd = ::open(dir_.File("api.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::exec::Command cmd;
  cmd.argv = inside;
  cmd.argv.insert(cmd.argv.end(), {apiBin(), "-f", dir_.File("zevra.conf")});
  cmd.stdout_to = cmd.stderr_to = base::exec::Stream::kFile;
  cmd.stdout_file = cmd.stderr_file = fd;
  auto p = base::exec::Start(cmd);
  ASSERT_TRUE(p.ok());
  proc_ = *p;
  running_ = true;
  log_fd_ = fd;
  testsupport::Seen seen = testsupport::WaitForInFile(dir_.File("api.log"),
                                                      "listening on https://127.0.0.1:", testsupport::Match::kSubstring);
  ASSERT_TRUE(seen.found) << seen.text;
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/api/health";
  auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), inside.begin(), inside.end());
    return runOnce(argv);
  };
  base::exec::Output ok = in_ns({"curl", "-s", "--cacert", dir_.File("c.pem"), "-o", "/dev/null", "-w",
                                 "%{http_code} %{ssl_verify_result}", url});
  EXPECT_EQ(ok.stdout_data, "200 0");
  // A host in the request target is held to the Host field's rule: no
  // escaped line break nor any byte a Host field may not hold reaches a
  // handler, whatever the Host field says.
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1/api/health", "200"},
           {"http://a%0D%0Ab/api/health", "400"},
           {"http://a<b>/api/health", "400"},
           {"http://%C3%BC/api/health", "400"},
       }) {
    base::exec::Output got = in_ns({"curl", "-s", "--cacert", dir_.File("c.pem"), "-o", "/dev/null", "-w",
                                    "%{http_code}", "--request-target", target, url});
    EXPECT_EQ(got.stdout_data, want) << target;
  }
  // The page's files: ranges that overlap get the whole file, not parts
  // that together are larger than it.
  const std::string page = "https://127.0.0.1:" + std::to_string(port_) + "/";
  for (const auto& [range, want] : std::vector<std::pair<std::string, std::string>>{
           {"bytes=0-3", "206 4"},
           {"bytes=0-3,2-5", "200 20"},
           {"bytes=0-0,0-0,0-0", "200 20"},
       }) {
    base::exec::Output got = in_ns({"curl", "-s", "--cacert", dir_.File("c.pem"), "-o", "/dev/null", "-w",
                                    "%{http_code} %{size_download}", "-H", "Range: " + range, page});
    EXPECT_EQ(got.stdout_data, want) << range;
  }
  base::exec::Output old = in_ns({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                  "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_FALSE(old.exit.Success()) << old.stdout_data;
  EXPECT_TRUE(stop().Success());
}

}  // namespace
}  // namespace zevra

namespace zevra {
namespace {

// The running program's event stream: heartbeats at the configured period
// with their six keys, and a goodbye on SIGTERM.
TEST_F(ApiProgram, EventStreamHeartbeatsAndSaysGoodbyeOnSIGTERM) {
  account("admin", "pw-admin-1234");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  conf("heartbeat_interval = 100ms\n");
  start();
  signIn("admin", "pw-admin-1234");
  Answer home = call("GET", "/api/home");
  EXPECT_EQ(home.status, 200);
  // Cards not fetched within the answer's second come as events; the
  // catalogue and the channels are always there.
  EXPECT_THAT(home.body, HasSubstr("{\"catalog\":[{\"key\":\"core/health\",\"module\":\"core\","));
  EXPECT_THAT(home.body, HasSubstr("\"home.cards.sys.access\""));
  auto req = http::NewRequest(base::context::Background(), "GET",
                              "http://127.0.0.1:" + std::to_string(port_) + "/api/events?ch=core.heartbeat");
  ASSERT_TRUE(req.ok());
  req->header.Set("Cookie", "zevra_session=" + cookie_);
  auto resp = web_.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(resp->status_code, 200);
  std::string got;
  char buf[4096];
  auto until = [&](const std::string& want) {
    while (got.find(want) == std::string::npos) {
      auto n = resp->body.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
  };
  until("\"type\":\"tick\"");
  until("}}\n\n");
  EXPECT_THAT(got, StartsWith("event: ready\ndata: {\"subscribed\":[\"core.heartbeat\"],\"refused\":null,"
                              "\"heartbeat\":15}\n\nretry: 3000\n\n"));
  EXPECT_THAT(got, HasSubstr("\nevent: core.heartbeat\ndata: {\"id\":"));
  EXPECT_THAT(got, HasSubstr(",\"type\":\"tick\","));
  EXPECT_THAT(got, HasSubstr("\"data\":{\"goroutines\":"));
  EXPECT_THAT(got, HasSubstr(",\"heap_kb\":"));
  EXPECT_THAT(got, HasSubstr(",\"modules\":1,\"subscribers\":1,\"time\":\""));
  EXPECT_THAT(got, HasSubstr("Z\",\"uptime\":"));
  proc_.Signal(SIGTERM);
  until("event: closed\n");
  until("\n\n");
  auto rest = resp->body.ReadAll();
  if (rest.ok()) got += *rest;
  EXPECT_THAT(got, HasSubstr("event: closed\ndata: {\"reason\":\"server shutting down\"}\n\n"));
  base::exec::Exit e = proc_.Wait();
  running_ = false;
  ::close(log_fd_);
  EXPECT_TRUE(e.Success()) << e.String();
}

// A Linux password step still waiting for the broker when the program is
// told to stop runs to its end on an open broker client and database: what
// requests started is waited for before those close.
TEST_F(ApiProgram, APasswordStepInFlightEndsBeforeTheProgramCloses) {
  account("admin", "a-good-password");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  // The housekeeping loop reconciles the Linux logins at its start; a
  // broker without the verb would switch them off for good.
  broker.result("core.ssh.reconcile", R"({"accounts":[]})");
  broker.result("core.ssh.password", R"({"ok":true,"changed":true})");
  broker.delay("core.ssh.password", std::chrono::milliseconds(2000));
  conf("");
  start();
  signIn("admin", "a-good-password");
  ASSERT_TRUE(testsupport::WaitFor([&] { return broker.countOf("core.ssh.password") == 1; }));
  base::exec::Exit e = stop();
  EXPECT_TRUE(e.Success()) << e.String();
  std::string log = readAll(dir_.File("api.log"));
  EXPECT_THAT(log, HasSubstr("shutting down"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("was not set")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("a-good-password")));
}

}  // namespace
}  // namespace zevra

namespace zevra {
namespace {

// A body of n bytes made as it is sent, never held whole.
class generatedBody : public http::BodyReader {
 public:
  explicit generatedBody(int64_t n) : left_(n) {}
  base::errors::Result<size_t> Read(char* buf, size_t len) override {
    if (left_ == 0) return base::fs::ErrEOF;
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
    std::memset(buf, 'z', n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

std::string sqlite(const std::string& db, const std::string& query) {
  base::exec::Output out = runOnce({"sqlite3", db, query});
  return out.stdout_data;
}

// Switching, bundles and the pending list as the running program answers
// them, with what it writes to the audit trail read by sqlite3.
TEST_F(ApiProgram, ModuleSwitchBundleUploadAndPendingChanges) {
  if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/sha256sum", X_OK) != 0) {
    GTEST_SKIP() << "needs sqlite3 and sha256sum";
  }
  account("admin", "pw-admin-1234");
  std::filesystem::create_directories(dir_.File("modules/fw/ui"));
  std::ofstream(dir_.File("modules/fw/module.json"))
      << R"({"id":"fw","name":"Firewall","api_version":1,"socket":")" << dir_.File("fw.sock")
      << R"(","permissions":[{"name":"fw.access","summary":"See it."},{"name":"fw.write","summary":"Change it."}]})";
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  broker.result("core.modules.state", R"({"modules":[{"id":"net","enabled":true},{"id":"fw","enabled":true}]})");
  broker.result("core.modules.set", R"({"ok":true,"changed":false})");
  broker.result("core.modules.install", R"({"ok":true,"job":{"id":"j1","state":"running"}})");
  broker.result("core.upgrade.state", R"({"version":"1.179.0","pending":null})");
  standin::Module fw(dir_.File("fw.sock"), [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    if (r.url.path == "/pending") (void)w.Write(R"({"pending":{"token":"t1","deadline":"x","remaining_sec":30}})");
  });
  conf("");
  start();
  const std::string csrf = signIn("admin", "pw-admin-1234");
  ASSERT_EQ(call("POST", "/api/session/password", R"({"current":"pw-admin-1234","new":"pw-admin-5678"})",
                 {{"X-CSRF-Token", csrf}})
                .status,
            200);
  const std::vector<std::pair<std::string, std::string>> token = {{"X-CSRF-Token", csrf}};

  Answer refused = call("POST", "/api/modules/fw", "{}", token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.errorField("message"), "Say whether to enable or disable it.");
  EXPECT_EQ(broker.countOf("core.modules.set"), 0u);
  EXPECT_EQ(call("POST", "/api/modules/fw", R"({"enabled":true})", token).status, 200);
  EXPECT_EQ(sqlite(dir_.File("db/zevra.db"),
                   "SELECT actor, action, target, result, detail FROM audit WHERE action LIKE 'core.module.%'"),
            "admin|core.module.enable|fw|ok|Firewall was already enabled\n");

  // A megabyte of bundle lands in the spool byte for byte.
  std::string bundle(1 << 20, '\0');
  for (size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(dir_.File("sent.tar.gz"), std::ios::binary) << bundle;
  Answer stored = call("POST", "/api/modules/fw/bundle", bundle, token);
  EXPECT_EQ(stored.status, 200) << stored.body;
  const std::string spool = dir_.File("upgrade/spool/bundle.tar.gz");
  EXPECT_EQ(runOnce({"sha256sum", spool}).stdout_data.substr(0, 64),
            runOnce({"sha256sum", dir_.File("sent.tar.gz")}).stdout_data.substr(0, 64));
  EXPECT_FALSE(std::filesystem::exists(spool + ".part"));
  ASSERT_EQ(broker.receivedOf("core.modules.install").size(), 1u);
  EXPECT_EQ(broker.receivedOf("core.modules.install")[0].Args.text(), R"({"id":"fw","source":"bundle"})");

  // The limit counts what arrives: exactly 512 MiB is a bundle, one byte
  // more is not, and nothing of it stays.
  auto upload = [&](int64_t n) {
    auto req = http::NewRequest(base::context::Background(), "POST",
                                "http://127.0.0.1:" + std::to_string(port_) + "/api/modules/fw/bundle",
                                http::Body(std::make_shared<generatedBody>(n)));
    EXPECT_TRUE(req.ok());
    req->header.Set("Cookie", "zevra_session=" + cookie_);
    req->header.Set("X-CSRF-Token", csrf);
    auto resp = web_.Do(*req);
    if (!resp.ok()) return Answer();
    Answer a;
    a.status = resp->status_code;
    auto all = resp->body.ReadAll();
    if (all.ok()) a.body = *all;
    return a;
  };
  EXPECT_EQ(upload(536'870'912).status, 200);
  EXPECT_EQ(std::filesystem::file_size(spool), 536'870'912u);
  Answer big = upload(536'870'913);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.code(), "too_large");
  EXPECT_EQ(big.errorField("hint"), "The limit is 512 MB.");
  EXPECT_FALSE(std::filesystem::exists(spool + ".part"));
  EXPECT_EQ(broker.receivedOf("core.modules.install").size(), 2u);

  // A connection that ends before its body has.
  {
    auto conn = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(conn.ok());
    std::string head = "POST /api/modules/fw/bundle HTTP/1.1\r\nHost: zevra\r\nCookie: zevra_session=" + cookie_ +
                       "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x');
    ASSERT_TRUE(conn->Write(head).ok());
    ASSERT_TRUE(conn->CloseWrite().ok());
    std::string answer;
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(answer, HasSubstr("\"upload_failed\""));
  }
  EXPECT_FALSE(std::filesystem::exists(spool + ".part"));

  Answer pending = call("GET", "/api/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_THAT(pending.body, HasSubstr(R"({"pending":[{"subject":"fw","name":"the firewall ruleset","token":"t1",)"
                                      R"("remaining_sec":30,"deadline":")"));
  EXPECT_THAT(pending.body, HasSubstr(R"("may_keep":true,"confirm":"/api/m/fw/confirm",)"));
  EXPECT_TRUE(stop().Success());
}

// The housekeeping loop at its own periods: the first health run reaches
// the Health card and the activity feed, and the traffic tick rolls the
// readings up.
TEST_F(ApiProgram, HousekeepingRollsTrafficUpAndTheFirstHealthRunIsShown) {
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "needs sqlite3";
  account("admin", "pw-admin-1234");
  std::filesystem::create_directories(dir_.File("modules/sys/ui"));
  std::ofstream(dir_.File("modules/sys/module.json"))
      << R"({"id":"sys","name":"System","api_version":1,"socket":")" << dir_.File("sys.sock") << "\"}";
  standin::Module sys(dir_.File("sys.sock"), [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.url.path == "/overview" ? 200 : 404);
    (void)w.Write(R"({"host":{"ncpu":2},"load":[0.1,0.1,0.1],"sensors":{},)"
                  R"("disks":[{"mount_point":"/var/db/zevra","used_pct":95}]})");
  });
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  broker.result("core.modules.state", R"({"modules":[{"id":"net","enabled":true},{"id":"sys","enabled":true}]})");
  const std::string db = dir_.File("db/zevra.db");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string rows;
  for (int i = 0; i < 4; ++i) {
    rows += (i ? "," : "") + std::string("(") + std::to_string(now - 1200 + i * 60) + ",'eth0'," +
            std::to_string(1000 + i * 60000) + "," + std::to_string(500 + i * 30000) + ")";
  }
  ASSERT_EQ(sqlite(db, "INSERT INTO net_traffic (ts, interface, bytes_in, bytes_out) VALUES " + rows + ";"), "");
  conf("");
  start();
  auto said = [&] { return sqlite(db, "SELECT level || ' ' || text FROM activity"); };
  ASSERT_TRUE(testsupport::WaitFor([&] { return said().find("warn /var/db/zevra is 95") != std::string::npos; },
                                   std::chrono::seconds(30)));
  signIn("admin", "pw-admin-1234");
  // A card not fetched within the answer's second comes with a later one.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return call("GET", "/api/home").body.find("\"core/health\":{\"type\":\"list\",\"level\":\"warn\",\"msg\":") !=
           std::string::npos;
  }));
  // The traffic tick comes a minute after the start.
  ASSERT_TRUE(testsupport::WaitFor([&] { return sqlite(db, "SELECT count(*) FROM net_traffic_5m") != "0\n"; },
                                   std::chrono::seconds(150)));
  base::exec::Exit e = stop();
  EXPECT_TRUE(e.Success()) << e.String() << "\n" << readAll(dir_.File("api.log"));
}


// The household page against the running program: pauses kept by a broker
// that records them, the network and Wi-Fi modules on their sockets, and
// the list files of the ad pause.
TEST_F(ApiProgram, HouseholdPausesRulesActionsAndPeople) {
  const std::string phone = "aa:bb:cc:00:00:01", tablet = "aa:bb:cc:00:00:02";
  int64_t tom = 0, benp = 0;
  {
    std::filesystem::create_directories(dir_.File("db"));
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto ctx = base::context::Background();
    for (auto [name, display, role] : {std::tuple{"anna", "Anna", "admin"}, std::tuple{"ben", "Ben", "household"},
                                       std::tuple{"cara", "Cara", "household"}}) {
      auto id = (*st)->CreateUser(ctx, name, display, std::string("pw-") + name + "-1234", {role});
      ASSERT_TRUE(id.ok()) << id.error().message();
    }
    tom = (*st)->AddPerson(ctx, "Tom", "teal", "")->ID;
    benp = (*st)->AddPerson(ctx, "Ben", "blue", "ben")->ID;
    ASSERT_TRUE((*st)->SetDeviceOwner(ctx, phone, tom).ok());
    ASSERT_TRUE((*st)->AddBlocklist(ctx, "ads", "Ads", "http://127.0.0.1:9/ads").ok());
    ASSERT_TRUE((*st)->Close().ok());
  }
  for (const std::string id : {"wifi", "dns"}) {
    std::filesystem::create_directories(dir_.File("modules/" + id + "/ui"));
    std::ofstream(dir_.File("modules/" + id + "/module.json"))
        << R"({"id":")" << id << R"(","name":")" << id << R"(","api_version":1,"socket":")"
        << dir_.File(id + ".sock") << "\"}";
  }
  // A list file set aside by an ad pause whose end was never recorded.
  std::filesystem::create_directories(dir_.File("blocklists"));
  std::ofstream(dir_.File("blocklists/ads.conf.paused")) << "address=/ads.test/\n";

  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  testsupport::StandinPauses pauses(broker);
  broker.result("core.modules.state",
                R"({"modules":[{"id":"net","enabled":true},{"id":"wifi","enabled":true},{"id":"dns","enabled":true}]})");
  broker.result("dns.blocklist.reload", R"({"ok":true,"names":1})");
  broker.result("core.system.reboot", R"({"ok":true,"in_seconds":5})");
  broker.result("core.uplink.restart", R"({"ok":true,"iface":"wan0"})");
  standin::Module net(dir_.File("net.sock"), [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    if (r.url.path == "/reachability") (void)w.Write(R"({"reachable":true})");
    if (r.url.path == "/pulse") (void)w.Write(R"({"devices":[{"mac":"AA:BB:CC:00:00:02","name":"tab"}]})");
  });
  standin::Module wifi(dir_.File("wifi.sock"), [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.url.path == "/overview" ? 200 : 404);
    (void)w.Write(R"({"settings":{"ssid":"Home","passphrase":"sesame-123"},"running":true,"join_code":["#"]})");
  });
  conf("");
  start();
  // The household tick at start puts the stale file back and reloads.
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(dir_.File("blocklists/ads.conf")); }));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("blocklists/ads.conf.paused")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return broker.countOf("dns.blocklist.reload") == 1; }));

  struct who {
    std::string cookie, csrf;
  };
  auto as = [&](const std::string& name) {
    cookie_.clear();
    who w;
    w.csrf = signIn(name, "pw-" + name + "-1234");
    w.cookie = cookie_;
    return w;
  };
  const who anna = as("anna"), ben = as("ben"), cara = as("cara");
  auto post = [&](const who& u, const std::string& path, const std::string& body) {
    cookie_ = u.cookie;
    return call("POST", path, body, {{"X-CSRF-Token", u.csrf}});
  };
  auto act = [&](const who& u, const std::string& action, const std::string& body) {
    Answer a = post(u, "/api/household/" + action, body);
    EXPECT_EQ(a.status, 200) << action << " " << body << " " << a.body;
    return a.doc();
  };
  auto ok = [&](const who& u, const std::string& action, const std::string& body) {
    json::Value d = act(u, action, body);
    EXPECT_TRUE(d.is_object() && d.at("ok").as_bool()) << action << " " << body;
  };

  // The network page's route, for a device.
  EXPECT_EQ(post(anna, "/api/device-pause", R"({"mac":")" + tablet + "\"}").status, 200);
  EXPECT_EQ(pauses.of(tablet).by, "anna");
  cookie_ = anna.cookie;
  EXPECT_THAT(call("GET", "/api/device-pause").body, HasSubstr(tablet));
  EXPECT_EQ(post(anna, "/api/device-pause", R"({"mac":")" + tablet + R"(","resume":true})").status, 200);
  EXPECT_TRUE(pauses.all().empty());

  // The household page's: a device, a refusal, a person and everyone.
  ok(cara, "pause", R"({"mac":")" + tablet + "\"}");
  EXPECT_EQ(std::string(act(ben, "pause", R"({"mac":")" + tablet + R"(","resume":true})").at("problem").as_string()),
            "Cara paused it; only Cara or Anna can change that.");
  ok(cara, "pause", R"({"mac":")" + tablet + R"(","resume":true})");
  ok(ben, "pause", R"({"person":)" + std::to_string(tom) + "}");
  EXPECT_EQ(pauses.of(phone).person, tom);
  ok(ben, "pause", R"({"everyone":true})");
  EXPECT_EQ(pauses.of("everyone").by, "ben");
  ok(ben, "pause", R"({"everyone":true,"resume":true})");
  EXPECT_TRUE(pauses.of("everyone").mac.empty());

  // Giving the phone to Ben lifts Tom's pause of it; Tom can then go.
  EXPECT_EQ(post(anna, "/api/device-owner", R"({"mac":")" + phone + R"(","person_id":)" + std::to_string(benp) + "}")
                .status,
            200);
  EXPECT_TRUE(pauses.of(phone).mac.empty());
  EXPECT_EQ(post(anna, "/api/people/" + std::to_string(tom), R"({"action":"remove","name":"Tom"})").status, 200);
  EXPECT_EQ(sqlite(dir_.File("db/zevra.db"), "SELECT count(*) FROM household_state WHERE k LIKE 'pause.person.%'"),
            "0\n");

  // A schedule that covers now pauses within the request; without windows
  // it goes, and so does its pause.
  const base::time::Time now = base::time::SystemClock().Now().Local();
  const std::string from = now.Add(base::time::Duration() - base::time::kHour).Format("15:04");
  const std::string to = now.Add(base::time::kHour).Format("15:04");
  const std::string window = R"([{"from":")" + from + R"(","to":")" + to + R"("}])";
  ok(ben, "schedule", R"({"mac":")" + tablet + R"(","school":)" + window + R"(,"weekend":)" + window + "}");
  EXPECT_EQ(pauses.of(tablet).by, "(schedule)");
  ok(ben, "schedule", R"({"mac":")" + tablet + "\"}");
  EXPECT_TRUE(pauses.all().empty());

  // The page, as a member of the household sees it.
  cookie_ = ben.cookie;
  json::Value page = call("GET", "/api/household").doc();
  EXPECT_EQ(std::string(page.at("you").as_string()), "Ben");
  EXPECT_EQ(std::string(page.at("tell").as_string()), "Anna");
  EXPECT_EQ(std::string(page.at("status").at("state").as_string()), "well");
  EXPECT_EQ(std::string(page.at("wifi").at("password").as_string()), "sesame-123");
  EXPECT_TRUE(page.at("ads").at("available").as_bool());
  EXPECT_EQ(page.at("pause").at("people").as_array().size(), 1u);

  // The four actions, each twice, and an action that is not one.
  ok(ben, "tell", "");
  EXPECT_TRUE(act(ben, "tell", "").at("already").as_bool());
  EXPECT_EQ(act(ben, "router", "").at("back_in_seconds").as_int64(), 120);
  EXPECT_FALSE(act(ben, "router", "").at("ok").as_bool());
  ok(ben, "connection", "");
  EXPECT_FALSE(act(ben, "connection", "").at("ok").as_bool());
  EXPECT_EQ(broker.countOf("core.system.reboot") + broker.countOf("core.uplink.restart"), 2u);
  ok(ben, "ads", R"({"pause":true})");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("blocklists/ads.conf.paused")));
  ok(ben, "ads", "");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("blocklists/ads.conf")));
  EXPECT_EQ(broker.countOf("dns.blocklist.reload"), 3u);
  EXPECT_EQ(post(ben, "/api/household/Ads", "{}").status, 404);
  EXPECT_THAT(readAll(dir_.File("api.log")), ::testing::Not(HasSubstr("sesame-123")));

  base::exec::Exit e = stop();
  EXPECT_TRUE(e.Success()) << e.String() << "\n" << readAll(dir_.File("api.log"));
}

// A raw upload as the page sends one, its body generated as it goes out.
Answer postStream(int port, const std::string& path, const std::string& cookie, const std::string& csrf,
                  http::Body body) {
  auto req = http::NewRequest(base::context::Background(), "POST", "http://127.0.0.1:" + std::to_string(port) + path,
                              std::move(body));
  EXPECT_TRUE(req.ok());
  req->header.Set("Cookie", "zevra_session=" + cookie);
  req->header.Set("X-CSRF-Token", csrf);
  http::Client client;
  auto resp = client.Do(*req);
  Answer a;
  if (!resp.ok()) return a;
  a.status = resp->status_code;
  a.header = resp->header;
  auto all = resp->body.ReadAll();
  if (all.ok()) a.body = *all;
  return a;
}

// The answer to a request whose connection ends before its body has.
std::string cutShort(int port, const std::string& path, const std::string& cookie, const std::string& csrf) {
  auto conn = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) return "";
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: zevra\r\nCookie: zevra_session=" + cookie +
                     "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 1000000\r\n\r\n" + std::string(70000, 'x');
  if (!conn->Write(head).ok() || !conn->CloseWrite().ok()) return "";
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    answer.append(buf, *n);
  }
  return answer;
}

// Release uploads through the running program into the spool, with the
// stage verb standing in for the install daemon that takes the file away.
TEST_F(ApiProgram, ReleaseUploadsLandInTheSpoolAndLeaveNothingHalfWritten) {
  if (::access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "needs sha256sum";
  account("admin", "pw-admin-1234");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string spool = dir_.File("upgrade/spool/");
  std::atomic<bool> decline{false};
  std::atomic<int64_t> staged_size{-1};
  broker.on("core.upgrade.stage", [&](const broker::proto::Request& req) {
    std::error_code ec;
    staged_size = static_cast<int64_t>(std::filesystem::file_size(spool + "incoming.tar.gz", ec));
    if (ec) staged_size = -1;
    std::filesystem::remove(spool + "incoming.tar.gz", ec);
    broker::proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    r.Result = json::Raw(decline ? R"({"ok":false,"problem":"the archive is not a zevra release"})"
                                 : R"({"ok":true,"version":"1.180.0","files":3,"from":"1.179.0"})");
    return r;
  });
  conf("");
  start();
  const std::string csrf = signIn("admin", "pw-admin-1234");
  auto noParts = [&] {
    return !std::filesystem::exists(spool + "incoming.tar.gz.part") &&
           !std::filesystem::exists(spool + "release.tar.gz.part") &&
           !std::filesystem::exists(spool + "release.json.part");
  };
  auto fetched = [&] {
    std::ofstream(spool + "fetched.json") << R"({"version":"1.178.0","from":"attic","at":"2026-01-01T00:00:00Z"})";
  };

  // A megabyte, staged: the kept copy is the upload, described truly.
  std::string release(1 << 20, '\0');
  for (size_t i = 0; i < release.size(); ++i) release[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(dir_.File("sent.tar.gz"), std::ios::binary) << release;
  std::filesystem::create_directories(spool);
  fetched();
  Answer staged = postStream(port_, "/api/upgrade/upload", cookie_, csrf, http::Body::FromString(release));
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.body, R"({"files":3,"from":"1.179.0","ok":true,"version":"1.180.0"})"
                         "\n");
  EXPECT_EQ(staged_size, 1 << 20);
  const std::string kept_sum = runOnce({"sha256sum", spool + "release.tar.gz"}).stdout_data.substr(0, 64);
  EXPECT_EQ(kept_sum, runOnce({"sha256sum", dir_.File("sent.tar.gz")}).stdout_data.substr(0, 64));
  json::Value meta = *json::Parse(readAll(spool + "release.json"));
  EXPECT_EQ(std::string(meta.at("version").as_string()), "1.180.0");
  EXPECT_EQ(meta.at("size").as_int64(), static_cast<int64_t>(std::filesystem::file_size(spool + "release.tar.gz")));
  EXPECT_EQ(std::string(meta.at("sha256").as_string()), kept_sum);
  EXPECT_FALSE(meta.as_object().contains("from"));
  EXPECT_FALSE(std::filesystem::exists(spool + "fetched.json"));
  EXPECT_TRUE(noParts());

  // A declined stage keeps the earlier copy and still forgets the fetch.
  decline = true;
  fetched();
  Answer declined = postStream(port_, "/api/upgrade/upload", cookie_, csrf, http::Body::FromString("not a release"));
  EXPECT_EQ(declined.status, 200);
  EXPECT_THAT(declined.body, HasSubstr(R"("ok":false)"));
  EXPECT_EQ(runOnce({"sha256sum", spool + "release.tar.gz"}).stdout_data.substr(0, 64), kept_sum);
  EXPECT_FALSE(std::filesystem::exists(spool + "fetched.json"));
  EXPECT_TRUE(noParts());
  decline = false;

  // The limit counts what arrives: exactly 256 MiB is a release, one byte
  // more is not and is never staged.
  Answer biggest = postStream(port_, "/api/upgrade/upload", cookie_, csrf,
                              http::Body(std::make_shared<generatedBody>(268'435'456)));
  EXPECT_EQ(biggest.status, 200) << biggest.body;
  EXPECT_EQ(staged_size, 268'435'456);
  EXPECT_EQ(std::filesystem::file_size(spool + "release.tar.gz"), 268'435'456u);
  const size_t stages = broker.countOf("core.upgrade.stage");
  Answer over = postStream(port_, "/api/upgrade/upload", cookie_, csrf,
                           http::Body(std::make_shared<generatedBody>(268'435'457)));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.code(), "too_large");
  EXPECT_EQ(over.errorField("hint"), "The limit is 256 MB.");
  EXPECT_TRUE(noParts());

  // A connection that ends half-way.
  std::string cut = cutShort(port_, "/api/upgrade/upload", cookie_, csrf);
  EXPECT_THAT(cut, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(cut, HasSubstr("\"upload_failed\""));
  EXPECT_TRUE(noParts());
  EXPECT_EQ(broker.countOf("core.upgrade.stage"), stages);

  // A stage call that fails leaves the upload for the next look, and the
  // fetched release as it was.
  broker.fail("core.upgrade.stage", "EFAILED", "the installer is not running");
  fetched();
  Answer failed = postStream(port_, "/api/upgrade/upload", cookie_, csrf, http::Body::FromString("a release"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.code(), "broker");
  EXPECT_EQ(readAll(spool + "incoming.tar.gz"), "a release");
  EXPECT_TRUE(std::filesystem::exists(spool + "fetched.json"));
  EXPECT_TRUE(noParts());
  EXPECT_TRUE(stop().Success());
}

std::vector<std::string> usernamesIn(const std::string& accounts) {
  std::vector<std::string> out;
  auto v = json::Parse(accounts);
  if (!v.ok() || !v->is_array()) return out;
  for (const json::Value& a : v->as_array()) out.emplace_back(a.at("username").as_string());
  return out;
}

// A backup's download and the restores of its accounts, read back from the
// database with sqlite3.
TEST_F(ApiProgram, BackupsCarryTheAccountsAndRestoresWriteThemBack) {
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "needs sqlite3";
  account("admin", "pw-admin-1234");
  account("olga", "pw-olga-1234");
  account("zed", "zevra");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  broker.result("core.ssh.reconcile", R"({"ok":true,"accounts":[]})");
  broker.result("core.ssh.state", R"({"accounts":{},"machine":{}})");
  const std::string archive = std::string("sealed\0bytes\xff", 13);
  broker.result("core.backup.create",
                R"({"ok":true,"filename":"attic-2026-01-01-1200.zevrabackup","size":13,)"
                R"("missing":{"wg":"unreadable","dhcp":"gone"},"archive":"c2VhbGVkAGJ5dGVz/w=="})");
  conf("");
  start();
  const std::string csrf = signIn("admin", "pw-admin-1234");
  const std::vector<std::pair<std::string, std::string>> token = {{"X-CSRF-Token", csrf}};
  const std::string db = dir_.File("db/zevra.db");

  Answer made = call("POST", "/api/backup", R"({"passphrase":"a long passphrase"})", token);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, archive);
  EXPECT_EQ(made.header.Get("Cache-Control"), "no-store, no-cache, must-revalidate, private");
  EXPECT_EQ(made.header.Get("Pragma"), "no-cache");
  EXPECT_EQ(made.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(made.header.Get("Content-Disposition"), R"(attachment; filename="attic-2026-01-01-1200.zevrabackup")");
  EXPECT_EQ(made.header.Get("X-Zevra-Backup-Missing"), R"({"dhcp":"gone","wg":"unreadable"})");
  ASSERT_EQ(broker.receivedOf("core.backup.create").size(), 1u);
  json::Value sent = *json::Parse(broker.receivedOf("core.backup.create")[0].Args.text());
  EXPECT_EQ(std::string(sent.at("passphrase").as_string()), "a long passphrase");
  const std::string before = *json::Marshal(sent.at("accounts"));
  EXPECT_THAT(usernamesIn(before), ::testing::ElementsAre("admin", "olga", "zed"));

  // A name from the broker that could end the header, and nothing missing.
  broker.result("core.backup.create", R"({"ok":true,"filename":"x\"\r\nSet-Cookie: a=b","missing":{},)"
                                      R"("archive":"c2VhbGVk"})");
  Answer hostile = call("POST", "/api/backup", R"({"passphrase":"a long passphrase"})", token);
  EXPECT_EQ(hostile.status, 200);
  EXPECT_EQ(hostile.header.Get("Content-Disposition"), R"(attachment; filename="zevra.zevrabackup")");
  EXPECT_EQ(hostile.header.Get("Set-Cookie"), "");
  EXPECT_FALSE(hostile.header.Has("X-Zevra-Backup-Missing"));

  // An archive beyond the 256 KiB of an ordinary body still reaches the
  // broker, with the usernames to compare.
  broker.result("core.backup.preview", R"({"ok":false,"need_passphrase":true,"from":"attic"})");
  Answer preview = call("POST", "/api/backup/preview", R"({"archive":")" + std::string(300 << 10, 'A') + "\"}", token);
  EXPECT_EQ(preview.status, 200) << preview.body;
  ASSERT_EQ(broker.receivedOf("core.backup.preview").size(), 1u);
  json::Value asked = *json::Parse(broker.receivedOf("core.backup.preview")[0].Args.text());
  EXPECT_EQ(asked.at("archive").as_string().size(), 300u << 10);
  EXPECT_EQ(*json::Marshal(asked.at("accounts")), R"(["admin","olga","zed"])");

  // The restore brings admin, pia and zoe; olga and zed are gone, olga
  // signed out. zoe holds the published password, so she must choose
  // another before anything else.
  web_.follow_redirects = false;
  std::string admin_cookie = cookie_;
  (void)signIn("olga", "pw-olga-1234");
  const std::string olga_cookie = cookie_;
  cookie_ = admin_cookie;
  json::Value records = *json::Parse(before);
  json::Value pia = records.as_array()[1];
  pia.as_object()["username"] = "pia";
  json::Value zoe = records.as_array()[2];
  zoe.as_object()["username"] = "zoe";
  const std::string backup = "[" + *json::Marshal(records.as_array()[0]) + "," + *json::Marshal(pia) + "," +
                             *json::Marshal(zoe) + "]";
  broker.result("core.backup.restore", R"({"ok":true,"wrote":["dhcp"],"deadline":"2026-01-01T00:10:00Z","accounts":)" +
                                           backup + "}");
  // The broker learns that the accounts were written only once they are.
  broker.fail("core.backup.restore.accounts", "EFAILED", "the broker was restarted");
  Answer unnoted = call("POST", "/api/backup/restore", R"({"archive":"QQ==","passphrase":"a long passphrase"})", token);
  EXPECT_EQ(unnoted.status, 500) << unnoted.body;
  EXPECT_THAT(unnoted.errorField("message"), HasSubstr("so the restore cannot be kept; undo it"));
  broker.result("core.backup.restore.accounts", R"({"ok":true})");
  const size_t noted = broker.countOf("core.backup.restore.accounts");
  const size_t reconciles = broker.countOf("core.ssh.reconcile");
  Answer restored = call("POST", "/api/backup/restore", R"({"archive":"QQ==","passphrase":"a long passphrase"})", token);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(broker.countOf("core.backup.restore.accounts"), noted + 1);
  EXPECT_EQ(restored.body, R"({"deadline":"2026-01-01T00:10:00Z","ok":true,"wrote":["dhcp"]})"
                           "\n");
  EXPECT_EQ(sqlite(db, "SELECT username, must_change_pw FROM users ORDER BY username"), "admin|0\npia|0\nzoe|1\n");
  EXPECT_THAT(usernamesIn(*json::Marshal(json::Parse(broker.receivedOf("core.backup.restore")[0].Args.text())
                                             ->at("current_accounts"))),
              ::testing::ElementsAre("admin", "olga", "zed"));
  EXPECT_GT(broker.countOf("core.ssh.reconcile"), reconciles);
  EXPECT_THAT(broker.receivedOf("core.ssh.reconcile").back().Args.text(), HasSubstr(R"("username":"zoe")"));
  cookie_ = olga_cookie;
  EXPECT_EQ(call("GET", "/api/session").status, 401);
  cookie_ = admin_cookie;

  // Undo writes the snapshot back.
  broker.result("core.backup.restore.undo", R"({"ok":true,"accounts":)" + before + "}");
  Answer undone = call("POST", "/api/backup/restore/undo", "", token);
  EXPECT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(undone.body, "{\"ok\":true}\n");
  EXPECT_EQ(sqlite(db, "SELECT username FROM users ORDER BY username"), "admin\nolga\nzed\n");
  EXPECT_THAT(broker.receivedOf("core.ssh.reconcile").back().Args.text(), HasSubstr(R"("username":"olga")"));
  const std::string hashes = sqlite(db, "SELECT username, pw_hash FROM users ORDER BY username");

  // A backup without accounts is put back; when putting it back fails, the
  // answer says so instead of calling it undone.
  broker.result("core.backup.restore", R"({"ok":true,"wrote":["dhcp"],"accounts":[]})");
  Answer empty = call("POST", "/api/backup/restore", R"({"archive":"QQ==","passphrase":"a long passphrase"})", token);
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.code(), "restore");
  EXPECT_EQ(empty.errorField("message"),
            "the files were restored but the accounts could not be, so the restore was undone: "
            "the backup contains no accounts; restoring it would leave no way to sign in");
  broker.fail("core.backup.restore.undo", "EFAILED", "the snapshot is gone");
  Answer stuck = call("POST", "/api/backup/restore", R"({"archive":"QQ==","passphrase":"a long passphrase"})", token);
  EXPECT_EQ(stuck.status, 500);
  EXPECT_THAT(stuck.errorField("message"), ::testing::Not(HasSubstr("so the restore was undone")));
  EXPECT_THAT(stuck.errorField("message"), HasSubstr("the snapshot is gone"));
  EXPECT_THAT(stuck.errorField("message"), HasSubstr("undo the restore by hand"));
  EXPECT_EQ(sqlite(db, "SELECT username, pw_hash FROM users ORDER BY username"), hashes);
  EXPECT_THAT(readAll(dir_.File("api.log")), ::testing::Not(HasSubstr("pw_hash")));
  EXPECT_TRUE(stop().Success());
}

// A verb's refusal of what the user sent is the user's to mend: 400 with
// the verb's own sentence, on the backup routes and the plain forwards
// alike. Any other failure of the call stays a gateway failure.
TEST_F(ApiProgram, AVerbRefusingTheArgumentsIsTheUsersMistake) {
  account("admin", "pw-admin-1234");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  broker.result("core.ssh.reconcile", R"({"ok":true,"accounts":[]})");
  conf("");
  start();
  const std::string csrf = signIn("admin", "pw-admin-1234");
  const std::vector<std::pair<std::string, std::string>> token = {{"X-CSRF-Token", csrf}};
  struct Case {
    const char* path;
    const char* body;
    const char* verb;
    const char* sentence;
  };
  const Case cases[] = {
      {"/api/backup", R"({"passphrase":"abc"})", "core.backup.create", "the passphrase must be at least 4 characters"},
      {"/api/backup/preview", R"({"archive":""})", "core.backup.preview", "no backup file was sent"},
      {"/api/backup/restore", R"({"archive":"QQ=="})", "core.backup.restore",
       "a backup file and its passphrase are required"},
      {"/api/shaping", R"({"down_mbps":-1})", "core.shaping.set", "the speed must be above zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    broker.fail(c.verb, "EBADARGS", c.sentence);
    Answer refused = call("POST", c.path, c.body, token);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.code(), "bad_request");
    EXPECT_EQ(refused.errorField("message"), c.sentence);
    broker.fail(c.verb, "EFAILED", "the disk is full");
    Answer failed = call("POST", c.path, c.body, token);
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_EQ(failed.code(), "broker");
    EXPECT_EQ(failed.errorField("message"), "EFAILED: the disk is full");
  }
  EXPECT_TRUE(stop().Success());
}

// The addresses of the machine, chosen among real ports of the test's own
// namespace: up, counted ports only, sorted as text.
TEST_F(ApiProgram, TheMachinesAddressesAreThoseOfItsHomePorts) {
  account("admin", "pw-admin-1234");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string links =
      "ip link add lan0 type veth peer name vethlan0 && ip link add eth7 type veth peer name vetheth7 && "
      "ip link add wg0 type veth peer name vethwg0 && ip link add docker0 type veth peer name vethdocker0 && "
      "ip link add eth9 type veth peer name vetheth9 && "
      "ip addr add 192.168.1.10/24 dev lan0 && ip addr add 10.0.0.9/8 dev lan0 && "
      "ip addr add 169.254.7.7/16 dev eth7 && ip addr add 192.168.1.2/24 dev eth7 && "
      "ip addr add 10.1.1.1/24 dev wg0 && ip addr add 172.17.0.1/16 dev docker0 && ip addr add 10.9.9.9/24 dev eth9 && "
      "for l in lan0 vethlan0 eth7 vetheth7 wg0 vethwg0 docker0 vethdocker0; do ip link set $l up; done";
  struct cleanup {
    ~cleanup() { (void)runOnce({"sh", "-c", "for l in lan0 eth7 wg0 docker0 eth9; do ip link del $l; done 2>/dev/null"}); }
  } drop_links;
  base::exec::Output made = runOnce({"sh", "-c", links});
  ASSERT_TRUE(made.exit.Success()) << made.stdout_data << made.stderr_data;
  conf("");
  start();
  (void)signIn("admin", "pw-admin-1234");
  Answer here = call("GET", "/api/hostname");
  ASSERT_EQ(here.status, 200) << here.body;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name(host);
  name = name.substr(0, name.find('.'));
  EXPECT_EQ(here.body, R"({"name":")" + name + R"(","addresses":["10.0.0.9","192.168.1.10","192.168.1.2"]})"
                                                "\n");
  EXPECT_TRUE(stop().Success());
}

}  // namespace
}  // namespace zevra

namespace zevra {
namespace {

// A request of the test's own, made from whichever namespace the calling
// thread is in, with a cookie and CSRF token when given.
Answer ask(const std::string& method, const std::string& url, const std::string& body, const std::string& cookie = "",
           const std::string& csrf = "") {
  http::Client web;
  // The program's certificate is the test's own, made for this run.
  auto tls = std::make_shared<base::tls::ClientConfig>();
  tls->insecure_skip_verify = true;
  web.tls = tls;
  auto req = http::NewRequest(base::context::Background(), method, url,
                              body.empty() ? http::Body() : http::Body::FromString(body));
  Answer a;
  if (!req.ok()) return a;
  if (!cookie.empty()) req->header.Set("Cookie", "zevra_session=" + cookie);
  if (!csrf.empty()) req->header.Set("X-CSRF-Token", csrf);
  if (!body.empty()) req->header.Set("Content-Type", "application/json");
  auto resp = web.Do(*req);
  if (!resp.ok()) return a;
  a.status = resp->status_code;
  a.header = resp->header;
  auto all = resp->body.ReadAll();
  if (all.ok()) a.body = *all;
  return a;
}

std::string cookieOf(const Answer& a) {
  for (const http::Cookie& c : http::ReadSetCookies(a.header)) {
    if (c.name == "zevra_session") return c.value;
  }
  return "";
}

std::string signInBody(const std::string& name, const std::string& password, const std::string& extra = "") {
  return R"({"username":")" + name + R"(","password":")" + password + "\"" + extra + "}";
}

// A stranger beyond the machine's own networks (a routed address, as the
// internet is) fails the administrator's sign-in five times: that locks
// sign-in from outside only. At home the right password still signs in and
// the account keeps its shares; the stranger learns nothing from the
// answers (a locked account's wrong password reads as any wrong password,
// a real name as a made-up one). From a network of the machine's own
// ports, failures lock the home side as they always did.
TEST_F(ApiProgram, ALockFromBeyondTheHomeNetworksLeavesHomeAlone) {
  account("admin", "admins-pass-1");
  account("eve", "eves-pass-1");
  testsupport::NetNamespace far("zapifar");
  ASSERT_TRUE(far.ok()) << far.Why();
  // The test's namespace (the program's) holds 10.77.0.1 on the link to the
  // far namespace and 10.79.0.1 on its loopback; the far side reaches the
  // latter from 198.51.100.7, an address on none of the program's
  // networks, routed back through the link.
  ASSERT_EQ(testsupport::Veth(testNamespace(), "home0", "10.77.0.1/24", far, "far0", "10.77.0.2/24"), "");
  struct cleanup {
    ~cleanup() { (void)runOnce({"sh", "-c", "ip link del home0; ip addr del 10.79.0.1/32 dev lo; true"}); }
  } drop_links;
  ASSERT_EQ(testsupport::Sh("ip addr add 10.79.0.1/32 dev lo && ip route add 198.51.100.7/32 via 10.77.0.2"), 0);
  ASSERT_EQ(far.Exec("ip addr add 198.51.100.7/32 dev lo && ip route add 10.79.0.1/32 via 10.77.0.1 src 198.51.100.7"),
            0);
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string port = std::to_string(port_);
  listen_more_ = ", 10.77.0.1:" + port + ", 10.79.0.1:" + port;
  const std::string tls = tlsLines("127.0.0.1,10.77.0.1,10.79.0.1");
  ASSERT_FALSE(tls.empty());
  conf(tls);
  start();
  const std::string beyond = "https://10.79.0.1:" + port + "/api/session";
  const std::string lan = "https://10.77.0.1:" + port + "/api/session";
  const std::string here = "https://127.0.0.1:" + port + "/api/session";
  auto from_far = [&](const std::string& url, const std::string& body) {
    Answer a;
    std::string why = far.Within([&] { a = ask("POST", url, body); });
    EXPECT_EQ(why, "");
    return a;
  };

  for (int i = 0; i < 5; ++i) {
    Answer a = from_far(beyond, signInBody("admin", "wrong-" + std::to_string(i)));
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.code(), "bad_credentials") << "attempt " << i + 1;
  }
  // During the lock the right password reads as a wrong one, and a real
  // locked name as a made-up one: the same status, body and header names
  // (the request's id and the date aside).
  auto names = [](const Answer& a) {
    std::set<std::string> out;
    for (const auto& [key, value] : a.header.fields()) {
      if (key != "X-Request-Id" && key != "Date") out.insert(key);
    }
    return out;
  };
  const Answer wrong = from_far(beyond, signInBody("admin", "wrong-again"));
  EXPECT_EQ(wrong.code(), "bad_credentials") << wrong.body;
  EXPECT_TRUE(wrong.header.Has("X-Request-Id"));
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"admin", "admins-pass-1"}, {"nobody-here", "wrong"}, {"nobody-here", "admins-pass-1"}}) {
    SCOPED_TRACE(name + " / " + password);
    const Answer a = from_far(beyond, signInBody(name, password));
    EXPECT_EQ(a.status, wrong.status);
    EXPECT_EQ(a.body, wrong.body);
    EXPECT_EQ(names(a), names(wrong));
  }

  Answer home = ask("POST", here, signInBody("admin", "admins-pass-1"));
  EXPECT_EQ(home.status, 200) << home.body;
  {
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok());
    auto logins = (*st)->ShareLogins(base::context::Background());
    ASSERT_TRUE(logins.ok());
    std::vector<std::string> names;
    for (const store::ShareLogin& l : *logins) names.push_back(l.Username);
    EXPECT_THAT(names, ::testing::ElementsAre("admin", "eve"));
    (void)(*st)->Close();
  }

  // From the link's own network: home, whose lock holds at loopback too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(from_far(lan, signInBody("eve", "wrong")).code(), "bad_credentials");
  EXPECT_EQ(from_far(lan, signInBody("eve", "eves-pass-1")).code(), "bad_credentials");
  EXPECT_EQ(ask("POST", here, signInBody("eve", "eves-pass-1")).code(), "bad_credentials");
  {
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok());
    auto eve = (*st)->GetUser(base::context::Background(), 2);
    ASSERT_TRUE(eve.ok());
    EXPECT_TRUE(eve->LockedUntil.has_value()) << "the LAN's failures locked the home side";
    (void)(*st)->Close();
  }
  EXPECT_TRUE(stop().Success());
}

// A signed-in session guessing at its account's second factor: the fifth
// wrong code locks the session's code checks, the right one included, for
// the lock's time; each try is audited, and no answer counts the tries left.
TEST_F(ApiProgram, ASessionGuessingCodesIsStoppedAndAudited) {
  if (::access("/usr/bin/oathtool", X_OK) != 0) GTEST_SKIP() << "needs oathtool";
  constexpr const char* kKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  account("admin", "admins-pass-1");
  {
    auto st = store::Store::Open(dir_.File("db/zevra.db"));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->EnrolTOTP(base::context::Background(), 1, kKey).ok());
    (void)(*st)->Close();
  }
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string tls = tlsLines("127.0.0.1");
  ASSERT_FALSE(tls.empty());
  conf(tls);
  start();
  auto code = [&](const char* at) {
    std::string c = runOnce({"oathtool", "--totp", "-b", "-N", at, kKey}).stdout_data;
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
  };
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  Answer in =
      ask("POST", base + "/api/session", signInBody("admin", "admins-pass-1", R"(,"totp":")" + code("now") + "\""));
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = cookieOf(in);
  const std::string csrf(in.doc().at("csrf").as_string());
  auto remove = [&](const std::string& c) {
    return ask("POST", base + "/api/session/totp/remove", R"({"code":")" + c + "\"}", cookie, csrf);
  };
  for (int i = 0; i < 5; ++i) {
    Answer a = remove("00000" + std::to_string(i));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.errorField("message"), "That code is not right. Without the phone, an administrator can remove it.");
  }
  // The code of the step to come, which no sign-in has spent.
  Answer right = remove(code("now + 30 seconds"));
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_EQ(right.code(), "locked");
  EXPECT_THAT(right.body, ::testing::Not(HasSubstr("left")));
  Answer who = ask("GET", base + "/api/session", "", cookie);
  ASSERT_EQ(who.status, 200);
  EXPECT_TRUE(who.doc().at("user").at("totp_enabled").as_bool());

  auto st = store::Store::Open(dir_.File("db/zevra.db"));
  ASSERT_TRUE(st.ok());
  store::AuditQuery q;
  q.Action = "core.user.totp";
  auto entries = (*st)->ListAudit(base::context::Background(), q);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 6u);
  EXPECT_EQ((*entries)[0].Detail, "code to remove the second factor not checked: locked after wrong codes");
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ((*entries)[i].Result, "denied");
    EXPECT_EQ((*entries)[i].Detail, "wrong code to remove the second factor");
  }
  (void)(*st)->Close();
  EXPECT_TRUE(stop().Success());
}

// A password reset by an administrator signs out every browser and phone
// that the old password opened, as switching the account off does; the
// first sign-in's forced change signs out all but the session making it.
TEST_F(ApiProgram, AResetSignsOutEverySessionAndPhoneOfTheAccount) {
  account("admin", "admins-pass-1");
  account("bob", "bobs-pass-1");
  account("fresh", "zevra");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string tls = tlsLines("127.0.0.1");
  ASSERT_FALSE(tls.empty());
  conf(tls);
  start();
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  auto sign_in = [&](const std::string& name, const std::string& password, const std::string& extra = "") {
    Answer a = ask("POST", base + "/api/session", signInBody(name, password, extra));
    EXPECT_EQ(a.status, 200) << a.body;
    return a;
  };
  auto alive = [&](const Answer& session) { return ask("GET", base + "/api/session", "", cookieOf(session)).status; };
  auto phone = [&](const Answer& paired) {
    const std::string token(paired.doc().at("phone").at("token").as_string());
    return ask("POST", base + "/api/session/device", R"({"token":")" + token + "\"}").status;
  };
  Answer admin = sign_in("admin", "admins-pass-1");
  const std::string admin_csrf(admin.doc().at("csrf").as_string());
  auto as_admin = [&](const std::string& method, const std::string& path, const std::string& body) {
    return ask(method, base + path, body, cookieOf(admin), admin_csrf);
  };

  Answer bob = sign_in("bob", "bobs-pass-1");
  Answer bobs_phone = sign_in("bob", "bobs-pass-1", R"(,"device":{"name":"bob's phone"})");
  ASSERT_EQ(alive(bob), 200);
  ASSERT_EQ(phone(bobs_phone), 200);
  Answer reset = as_admin("POST", "/api/users/2/password", R"({"password":"bobs-new-pass"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(alive(bob), 401);
  EXPECT_EQ(alive(bobs_phone), 401);
  EXPECT_EQ(phone(bobs_phone), 401);
  EXPECT_EQ(alive(admin), 200);

  Answer again = sign_in("bob", "bobs-new-pass");
  ASSERT_EQ(as_admin("POST", "/api/users/2/disabled", R"({"disabled":true})").status, 200);
  EXPECT_EQ(alive(again), 401);

  Answer first = sign_in("fresh", "zevra");
  Answer other = sign_in("fresh", "zevra");
  Answer change = ask("POST", base + "/api/session/password", R"({"current":"zevra","new":"freshly-chosen"})",
                      cookieOf(first), std::string(first.doc().at("csrf").as_string()));
  ASSERT_EQ(change.status, 200) << change.body;
  EXPECT_EQ(alive(first), 200);
  EXPECT_EQ(alive(other), 401);

  auto st = store::Store::Open(dir_.File("db/zevra.db"));
  ASSERT_TRUE(st.ok());
  store::AuditQuery q;
  q.Action = "core.session.end";
  auto entries = (*st)->ListAudit(base::context::Background(), q);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> details;
  for (const store::AuditEntry& e : *entries) details.push_back(e.Target + ": " + e.Detail);
  EXPECT_THAT(details, ::testing::ElementsAre(
                           "fresh: ended 1 session and 0 phone pairings: the first sign-in's password was changed",
                           "bob: ended 1 session and 0 phone pairings: the account was switched off",
                           "bob: ended 3 sessions and 1 phone pairing: its password was reset by an administrator"));
  (void)(*st)->Close();
  EXPECT_TRUE(stop().Success());
}

// A person changes their own password because someone else may know it:
// the change signs out every other browser and phone of the account. The
// session making it stays, and so does the phone it belongs to when it is
// a phone's session; the phone then still signs in with its token.
TEST_F(ApiProgram, AnOwnPasswordChangeSignsOutEveryOtherSessionAndPhone) {
  account("carol", "carols-pass-1");
  testsupport::StandinBroker broker(dir_.File("broker.sock"));
  const std::string tls = tlsLines("127.0.0.1");
  ASSERT_FALSE(tls.empty());
  conf(tls);
  start();
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  auto sign_in = [&](const std::string& password, const std::string& extra = "") {
    Answer a = ask("POST", base + "/api/session", signInBody("carol", password, extra));
    EXPECT_EQ(a.status, 200) << a.body;
    return a;
  };
  auto alive = [&](const Answer& session) { return ask("GET", base + "/api/session", "", cookieOf(session)).status; };
  auto token = [](const Answer& paired) { return std::string(paired.doc().at("phone").at("token").as_string()); };
  auto phone = [&](const std::string& t) {
    return ask("POST", base + "/api/session/device", R"({"token":")" + t + "\"}");
  };
  auto change = [&](const Answer& from, const std::string& current, const std::string& next) {
    return ask("POST", base + "/api/session/password", R"({"current":")" + current + R"(","new":")" + next + "\"}",
               cookieOf(from), std::string(from.doc().at("csrf").as_string()));
  };

  // From a browser: the other browser and the phone are signed out. (Nine
  // sign-ins in all, within the limiter's ten a minute.)
  Answer laptop = sign_in("carols-pass-1");
  Answer desktop = sign_in("carols-pass-1");
  const std::string first_phone = token(sign_in("carols-pass-1", R"(,"device":{"name":"one"})"));
  Answer changed = change(laptop, "carols-pass-1", "carols-pass-2");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(alive(laptop), 200);
  EXPECT_EQ(alive(desktop), 401);
  EXPECT_EQ(phone(first_phone).status, 401);

  // From a phone's session: that phone and its session stay, the browser
  // and the other phone go.
  const std::string mine = token(sign_in("carols-pass-2", R"(,"device":{"name":"mine"})"));
  const std::string theirs = token(sign_in("carols-pass-2", R"(,"device":{"name":"theirs"})"));
  Answer on_phone = phone(mine);
  ASSERT_EQ(on_phone.status, 200) << on_phone.body;
  changed = change(on_phone, "carols-pass-2", "carols-pass-3");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(alive(on_phone), 200);
  EXPECT_EQ(phone(mine).status, 200);
  EXPECT_EQ(phone(theirs).status, 401);
  EXPECT_EQ(alive(laptop), 401);

  auto st = store::Store::Open(dir_.File("db/zevra.db"));
  ASSERT_TRUE(st.ok());
  store::AuditQuery q;
  q.Action = "core.session.end";
  auto entries = (*st)->ListAudit(base::context::Background(), q);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> details;
  for (const store::AuditEntry& e : *entries) details.push_back(e.Target + ": " + e.Detail);
  EXPECT_THAT(details, ::testing::ElementsAre(
                           "carol: ended 3 sessions and 1 phone pairing: its owner changed its password",
                           "carol: ended 2 sessions and 1 phone pairing: its owner changed its password"));
  (void)(*st)->Close();
  EXPECT_TRUE(stop().Success());
}

// A connection from src, an address of the namespace the calling thread is
// in, to the "host:port" of an IPv4 address.
http::DialFunc dialFrom(std::string src) {
  using base::errors::Result;
  return [src](const base::context::Context&, std::string_view, std::string_view address) -> Result<http::Conn> {
    Result<base::net::HostPort> hp = base::net::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(hp->port.c_str())));
    if (::inet_pton(AF_INET, src.c_str(), &from.sin_addr) != 1 || ::inet_pton(AF_INET, hp->host.c_str(), &to.sin_addr) != 1) {
      return base::errors::New("not an IPv4 address");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::errors::New(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      const int e = errno;
      ::close(fd);
      return base::errors::New(std::strerror(e));
    }
    Result<http::Conn> c = http::ConnFromFd(fd);
    ::close(fd);
    return c;
  };
}

// A flood of refused sign-ins over HTTPS, from 8 and from 1,000 addresses
// of a namespace of the test's own: whatever it sends, the audit trail
// grows by at most the few rows a minute writes one by one and one row a
// minute that counts the rest, and those rows account for every refusal.
TEST_F(ApiProgram, AFloodOfRefusedSignInsAddsABoundedNumberOfAuditRows) {
  account("admin", "admins-pass-1");
  testsupport::NetNamespace far("zapiflood");
  ASSERT_TRUE(far.ok()) << far.Why();
  ASSERT_EQ(testsupport::Veth(testNamespace(), "flood0", "10.78.0.1/24", far, "far0", "10.78.0.2/24"), "");
  struct cleanup {
    ~cleanup() { (void)runOnce({"sh", "-c", "ip link del flood0; true"}); }
  } drop_links;
  // The far side's callers: 198.18.0.0/21 on its loopback, routed back here.
  const int kAddresses = 8 + 1000;
  auto caller = [](int i) { return "198.18." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  {
    std::ofstream batch(dir_.File("addresses"));
    for (int i = 0; i < kAddresses; ++i) batch << "addr add " << caller(i) << "/32 dev lo\n";
  }
  ASSERT_EQ(far.Exec("ip -batch " + testsupport::ShellQuote(dir_.File("addresses"))), 0);
  ASSERT_EQ(testsupport::Sh("ip route add 198.18.0.0/21 via 10.78.0.2"), 0);
  const std::string port = std::to_string(port_);
  listen_more_ = ", 10.78.0.1:" + port;
  const std::string tls = tlsLines("127.0.0.1,10.78.0.1");
  ASSERT_FALSE(tls.empty());
  conf(tls);
  start();
  const std::string base = "https://10.78.0.1:" + port;

  struct Case {
    const char* name;
    int first, addresses;
    int each;  // refused sign-ins from each address, after ten unreadable bodies
  } cases[] = {{"8 addresses", 0, 8, 150}, {"1,000 addresses", 8, 1000, 2}};
  auto minute = [] { return base::time::SystemClock().Now().Unix() / 60; };
  const int64_t began = minute();
  std::atomic<int> refused{0}, unexpected{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = far.Within([&] {
      std::vector<std::thread> workers;
      for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
          for (int i = c.first + t; i < c.first + c.addresses; i += 8) {
            http::Client web;
            auto conf_tls = std::make_shared<base::tls::ClientConfig>();
            conf_tls->insecure_skip_verify = true;
            web.tls = conf_tls;
            web.dial = dialFrom(caller(i));
            auto post = [&](const std::string& path, const std::string& body) {
              auto req = http::NewRequest(base::context::Background(), "POST", base + path, http::Body::FromString(body));
              if (!req.ok()) return 0;
              req->header.Set("Content-Type", "application/json");
              auto resp = web.Do(*req);
              if (!resp.ok()) return 0;
              (void)resp->body.ReadAll();
              return resp->status_code;
            };
            for (int j = 0; j < 10; ++j) {
              if (post("/api/session", "not json") != 400) unexpected++;
            }
            for (int j = 0; j < c.each; ++j) {
              // Refused by the limiter, or (should its minute have passed)
              // by the password: either way one refusal.
              const int status = post("/api/session", signInBody("admin", "wrong"));
              if (status == 429 || status == 401) {
                refused++;
              } else {
                unexpected++;
              }
            }
            if (post("/api/session/device", R"({"token":"made-up"})") == 429) {
              refused++;
            } else {
              unexpected++;
            }
          }
        });
      }
      for (std::thread& w : workers) w.join();
    });
    ASSERT_EQ(why, "");
  }
  const int64_t minutes = minute() - began + 1;
  EXPECT_EQ(unexpected.load(), 0);
  // What the last minute held back is written as the program ends.
  EXPECT_TRUE(stop().Success());

  auto st = store::Store::Open(dir_.File("db/zevra.db"));
  ASSERT_TRUE(st.ok());
  store::AuditQuery q;
  q.Action = "core.session.login";
  q.Limit = 500;
  auto rows = (*st)->ListAudit(base::context::Background(), q);
  ASSERT_TRUE(rows.ok());
  (void)(*st)->Close();
  // Twenty rows a minute one by one, and one that counts the rest.
  EXPECT_LE(static_cast<int64_t>(rows->size()), minutes * 21) << refused.load() << " refusals";
  int64_t counted = 0;
  int summaries = 0;
  for (const store::AuditEntry& e : *rows) {
    EXPECT_EQ(e.Result, "denied");
    if (e.Detail.rfind("held back ", 0) == 0) {
      summaries++;
      counted += std::atoll(e.Detail.c_str() + std::strlen("held back "));
    } else {
      counted++;
    }
  }
  EXPECT_GE(summaries, 1);
  EXPECT_EQ(counted, refused.load());
}

}  // namespace
}  // namespace zevra
