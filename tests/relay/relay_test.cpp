// zevra-api with TLS in a network namespace of its own, and the test relay
// in another (this test program, moved there), joined by one veth pair.
// zevra-api dials the relay by name on port 443 and trusts the system's
// roots, so it runs in a private mount namespace whose /etc/hosts names the
// relay and whose CA bundle is the test authority's alone. Visitors "from
// the internet" are curl inside the relay's namespace, from an address
// only that namespace has. Nothing here touches the machine's own network
// or files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/json/value.h"
#include "internal/store/store.h"
#include "internal/testsupport/api_program.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "tests/relay/testrelay.h"

namespace zevra {
namespace {

namespace json = base::json;
using testing::HasSubstr;

constexpr const char* kRelayName = "relay.zevra.test";
constexpr const char* kHome = "home.zevra.test";
constexpr const char* kVisitor = "203.0.113.5";

std::string apiBin() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d != nullptr ? d : "build/bin") + "/zevra-api";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RelayPrograms : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl", "/usr/bin/unshare"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    }
    if (::access("/etc/ssl/certs/ca-certificates.crt", F_OK) != 0) GTEST_SKIP() << "needs a CA bundle to cover";
    if (!api_.ok()) GTEST_SKIP() << api_.Why();
    if (!net_.ok()) GTEST_SKIP() << net_.Why();
    std::string out;
    ASSERT_EQ(api_.Exec("ip link set lo up && ip link add lan0 type veth peer name lan1 netns " + net_.Name() +
                            " && ip addr add 10.48.0.1/24 dev lan0 && ip link set lan0 up",
                        &out),
              0)
        << out;
    ASSERT_EQ(net_.Exec("ip link set lo up && ip addr add 10.48.0.2/24 dev lan1 && ip link set lan1 up && "
                        "ip addr add " + std::string(kVisitor) + "/32 dev lo",
                        &out),
              0)
        << out;
    // This thread, and the relay's threads it starts, live in the relay's
    // namespace from here on.
    ASSERT_TRUE(net_.Enter()) << net_.Why();

    auto ca = testrelay::Authority::Make();
    ASSERT_TRUE(ca.ok());
    testrelay::Options o;
    o.cert = *ca->Issue(kRelayName);
    o.codes = {"ABCDEFGHIJKLMNOP"};
    relay_ = std::make_unique<testrelay::Relay>(o);
    std::ofstream(dir_.File("ca.pem")) << ca->cert.Pem();
    std::ofstream(dir_.File("hosts")) << "127.0.0.1 localhost\n10.48.0.2 " << kRelayName << "\n";
    std::filesystem::create_directories(dir_.File("empty"));

    std::filesystem::create_directories(dir_.File("db"));
    std::filesystem::create_directories(dir_.File("web"));
    std::filesystem::create_directories(dir_.File("modules"));
    std::filesystem::create_directories(dir_.File("acme"));
    {
      auto st = store::Store::Open(dir_.File("db/zevra.db"));
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE((*st)->CreateUser(base::context::Background(), "ann", "", "ann-password-1", {"admin"}).ok());
      ASSERT_TRUE((*st)->Close().ok());
    }
    ASSERT_EQ(testsupport::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                              "/CN=zevra -days 1 -keyout " + dir_.File("k.pem") + " -out " + dir_.File("c.pem"),
                              &out),
              0)
        << out;
    broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
    std::ofstream(dir_.File("zevra.conf")) << testsupport::ApiConf(dir_);
  }

  void TearDown() override {
    stop();
    if (relay_) relay_->Close();
  }

  // The machine's named certificate, whose name the relay knows it by.
  void nameIt() {
    std::string out;
    ASSERT_EQ(testsupport::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                              "/CN=" + std::string(kHome) + " -addext subjectAltName=DNS:" + kHome +
                                  " -days 1 -keyout " + dir_.File("acme/key.pem") + " -out " +
                                  dir_.File("acme/cert.pem"),
                              &out),
              0)
        << out;
    std::ofstream(dir_.File("acme/name")) << kHome << "\n";
  }

  // Only once zevra-api runs: a child started later would inherit the
  // listening sockets and keep the port open after the relay closes.
  void listen() {
    ASSERT_TRUE(relay_->Listen("10.48.0.2:443").ok());
    ASSERT_TRUE(relay_->ListenVisitors("0.0.0.0:8444").ok());
  }

  void start() {
    const std::string inner = "mount --bind " + dir_.File("hosts") + " /etc/hosts && mount --bind " +
                              dir_.File("ca.pem") + " /etc/ssl/certs/ca-certificates.crt && exec " + apiBin() +
                              " -f " + dir_.File("zevra.conf");
    testsupport::ChildOptions opts;
    opts.netns = api_.Name();
    opts.env = {{"ZEVRA_LISTEN_FDS", ""},
                {"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"},
                {"SSL_CERT_DIR", dir_.File("empty")}};
    const std::string log = dir_.File("api" + std::to_string(++starts_) + ".log");
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", inner},
        log, opts);
    testsupport::Seen seen = testsupport::WaitForInFile(log, "listening on https://", testsupport::Match::kSubstring);
    ASSERT_TRUE(seen.found) << seen.text;
    json::Value login = call("POST", "/api/session", R"({"username":"ann","password":"ann-password-1"})");
    ASSERT_TRUE(login.is_object()) << this->log();
    csrf_ = std::string(login.at("csrf").as_string());
  }

  void stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait();
    child_.reset();
  }

  // One API call by the administrator with curl inside zevra-api's
  // namespace; the JSON answer, or null.
  json::Value call(const std::string& method, const std::string& path, const std::string& body = "",
                   int* status = nullptr) {
    std::ofstream(dir_.File("body.json")) << body;
    std::string cmd = "curl -s -k -o " + dir_.File("answer.json") + " -w '%{http_code}' -b " + dir_.File("jar") +
                      " -c " + dir_.File("jar") + " -X " + method + " -H 'X-CSRF-Token: " + csrf_ +
                      "' -H 'Content-Type: application/json' https://127.0.0.1:8443" + path;
    if (!body.empty()) cmd += " --data-binary @" + dir_.File("body.json");
    std::string code;
    api_.Exec(cmd, &code);
    if (status != nullptr) *status = std::atoi(code.c_str());
    auto v = json::Parse(readFile(dir_.File("answer.json")));
    return v.ok() ? *v : json::Value();
  }

  // A visitor from the internet: curl in the relay's namespace, from its
  // own address, to the relay's visitors' port; the status.
  int visit(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& extra = "") {
    std::string cmd = "curl -s -k -o /dev/null -w '%{http_code}' --interface " + std::string(kVisitor) +
                      " --resolve " + kHome + ":8444:" + kVisitor + " -X " + method + " " + extra +
                      " -H 'Content-Type: application/json' https://" + kHome + ":8444" + path;
    if (!body.empty()) cmd += " --data-binary " + shellQuote(body);
    std::string code;
    net_.Exec(cmd, &code);
    return std::atoi(code.c_str());
  }

  std::string log() const { return child_ ? child_->Output() : ""; }
  std::string conf() const { return readFile(dir_.File("db/fleet/relay.json")); }

  testsupport::NetNamespace api_{"zrelaya"};
  testsupport::NetNamespace net_{"zrelayr"};
  testsupport::TempDir dir_{"relay-e2e"};
  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<testsupport::Child> child_;
  std::string csrf_;
  int starts_ = 0;
};

TEST_F(RelayPrograms, JoinVisitorsBlocksAndLeave) {
  // Without a named certificate the machine has no name to join by.
  start();
  int status = 0;
  json::Value a = call("POST", "/api/relay/join", R"({"code":"relay.zevra.test/ABCD-EFGH-IJKL-MNOP"})", &status);
  EXPECT_EQ(status, 409) << log();
  EXPECT_EQ(a.at("error").at("code").as_string(), "no_name");
  stop();
  nameIt();
  start();
  listen();

  a = call("POST", "/api/relay/join", R"({"code":"relay.zevra.test/ABCD-EFGH-IJKL-MNO"})", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(a.at("error").at("code").as_string(), "bad_code");

  // Blanks, capitals and a trailing dot.
  a = call("POST", "/api/relay/join", R"({"code":"  RELAY.Zevra.Test./abcd-efgh ijkl-mnop "})", &status);
  ASSERT_EQ(status, 200) << json::Marshal(a).value_or("") << log();
  EXPECT_TRUE(a.at("connected").as_bool()) << json::Marshal(a).value_or("");
  EXPECT_THAT(relay_->Hellos("join"),
              testing::ElementsAre(R"({"op":"join","code":"ABCDEFGHIJKLMNOP","name":"home.zevra.test"})"));
  std::regex shape(
      "\\{\n  \"relay\": \"relay\\.zevra\\.test\",\n  \"outside\": false,\n  \"joined\": \"[0-9T:.-]+Z\",\n"
      "  \"name\": \"home\\.zevra\\.test\"\n\\}\n");
  EXPECT_TRUE(std::regex_match(conf(), shape)) << conf();
  struct stat sb{};
  ASSERT_EQ(::stat(dir_.File("db/fleet/relay.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_THAT(log(), HasSubstr("relay relay.zevra.test: connected (from outside: false)"));

  // Outside access while the relay holds it: refused with the reason, the
  // old wish kept in the file and sent on the next control connection.
  relay_->Hold("The name does not point at the relay yet.");
  a = call("POST", "/api/relay/outside", R"({"on":true})", &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(a.at("error").at("code").as_string(), "refused");
  EXPECT_EQ(a.at("error").at("message").as_string(), "The name does not point at the relay yet.");
  EXPECT_THAT(conf(), HasSubstr("\"outside\": false"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return relay_->Hellos("control").size() == 3; }));
  EXPECT_EQ(relay_->Hellos("control")[2], R"({"op":"control","name":"home.zevra.test"})");

  relay_->Hold("");
  a = call("POST", "/api/relay/outside", R"({"on":true})", &status);
  ASSERT_EQ(status, 200) << json::Marshal(a).value_or("");
  EXPECT_TRUE(a.at("outside").as_bool());
  EXPECT_EQ(relay_->Hellos("control").back(), R"({"op":"control","name":"home.zevra.test","outside":true})");

  // A visitor's TLS through a data connection reaches the API, which logs
  // the visitor's own address.
  EXPECT_EQ(visit("GET", "/api/health"), 200) << log();
  testsupport::Seen seen = testsupport::WaitForInFile(child_->OutputPath(), std::string(kVisitor) + " GET /api/health",
                                                      testsupport::Match::kSubstring);
  EXPECT_TRUE(seen.found) << seen.text;

  // Ten failed sign-ins from that visitor block it at the relay.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(visit("POST", "/api/session", R"({"username":"ann","password":"wrong"})"), 401) << i;
  }
  auto said = relay_->WaitLine([](const std::string& l) { return l.rfind("{\"block\":\"203.0.113.5\",\"until\":", 0) == 0; });
  EXPECT_TRUE(said.has_value());
  seen = testsupport::WaitForInFile(child_->OutputPath(), "relay: 203.0.113.5 blocked until ",
                                    testsupport::Match::kSubstring);
  EXPECT_TRUE(seen.found) << seen.text;
  json::Value audit = call("GET", "/api/audit?action=core.relay.block");
  EXPECT_THAT(json::Marshal(audit).value_or(""), HasSubstr("core.relay.block")) << json::Marshal(audit).value_or("");
  a = call("POST", "/api/relay/unblock", R"({"address":"::ffff:203.0.113.5"})", &status);
  EXPECT_EQ(status, 200) << json::Marshal(a).value_or("");
  EXPECT_TRUE(relay_->WaitLine([](const std::string& l) { return l == R"({"unblock":"203.0.113.5"})"; }));

  // Leaving with the relay gone still forgets it here.
  relay_->Close();
  a = call("POST", "/api/relay/leave", "", &status);
  EXPECT_EQ(status, 200) << json::Marshal(a).value_or("");
  EXPECT_THAT(std::string(a.at("note").as_string()), testing::EndsWith("zevra-relay remove home.zevra.test"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("db/fleet/relay.json")));
}

}  // namespace
}  // namespace zevra
