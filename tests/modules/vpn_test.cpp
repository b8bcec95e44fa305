// The VPN module against the stand-in broker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "tests/modules/harness.h"

namespace zevra::modtest {
namespace {

// Opens GET /events and returns the connection, whose bytes the test reads.
int openStream(const std::string& socket, const std::string& grants) {
  // The caller owns the returned descriptor and has to close it. A result of -1 means the connect
  // or the write did not succeed, so it must be checked before reading.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size limit keeps the path and its terminating NUL inside sun_path, which is a short fixed
  // array.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The blank line ends the headers and no body follows, so the request is complete as it stands.
  std::string req = "GET /events HTTP/1.1\r\nHost: m\r\nX-Zevra-Grants: " + grants + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  return fd;
}

// The broker's replies are scripted before the wait for readiness, because the module's own
// watcher asks vpn.conf.model without any request from the test.
TEST(VPNModule, ForwardingScrubAndReads) {
  Module m("zevra-mod-vpn-linux", {});
  m.broker_->result("vpn.conf.model", R"({"unavailable":"the stored tunnel could not be read"})");
  m.broker_->fail("vpn.state", "EFAILED", "wg show failed");
  m.broker_->result("vpn.conf.render",
                    R"({"body":"[Interface]\nprivatekey = abc\n","model":{"private_key":"k","listen_port":51820,)"
                    R"("peers":[{"preshared_key":"p","name":"a"},"plain"]}})");
  m.broker_->result("vpn.peer.create", R"({"config":"[Interface]\nPrivateKey = devicekey\n"})");
  m.broker_->fail("vpn.conf.confirm", "EFAILED", "no commit is awaiting confirmation");
  m.broker_->result("vpn.conf.commit", R"({"token":"v1"})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  // The request has no body, yet the answer is 403 and not 400: the grant is checked before the
  // body is looked at.
  HTTPReply r = m.Do("POST", "/render", "vpn.access", nullptr);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Required permission: vpn.conf.write"), std::string::npos) << r.body;

  std::string empty;
  r = m.Do("POST", "/confirm", "vpn.conf.write", &empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Expected a JSON object."), std::string::npos);
  EXPECT_EQ(m.broker_->countOf("vpn.conf.confirm"), 0u) << "no broker call for a bad body";

  std::string body = "{}";
  // The wildcard grant covers vpn.conf.write, which /render requires. Scrubbing drops private_key
  // and preshared_key from the model, at the top and inside peers, and passes the peer that is a
  // plain string unchanged. In the text the key's line stays, with its value replaced.
  r = m.Do("POST", "/render", "vpn.**", &body);
  EXPECT_EQ(r.body,
            "{\"body\":\"[Interface]\\nprivatekey = (kept on the zevra)\\n\",\"model\":{\"listen_port\":51820,"
            "\"peers\":[{\"name\":\"a\"},\"plain\"]}}\n");
  r = m.Do("POST", "/peers", "vpn.conf.write", &body);
  EXPECT_EQ(r.body, "{\"config\":\"[Interface]\\nPrivateKey = devicekey\\n\"}\n") << "provisioning keeps its key";
  // A broker failure still travels as HTTP 200; the code and the message are joined into one
  // "error" string.
  r = m.Do("POST", "/confirm", "vpn.conf.write", &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"EFAILED: no commit is awaiting confirmation\"}\n");

  // An "unavailable" model, a failed state and an unscripted pending query each become null, so
  // the object keeps its three keys.
  r = m.Do("GET", "/overview", "vpn.access");
  EXPECT_EQ(r.body, "{\"model\":null,\"pending\":null,\"state\":null}\n");
  r = m.Do("GET", "/cards", "vpn.access");
  EXPECT_NE(r.body.find("\"caption\":\"no tunnel set up\""), std::string::npos) << r.body;
  // An id that is not among this module's cards is left out, not refused.
  r = m.Do("GET", "/cards?ids=status", "vpn.access");
  EXPECT_EQ(r.body, "{\"cards\":{}}\n");
  r = m.Do("GET", "/pending", "vpn.access");
  EXPECT_EQ(r.body, "{\"pending\":null}\n") << "ENOVERB from the stand-in";

  std::string apply = R"({"body":"[Interface]\n","note":"n"})";
  r = m.Do("POST", "/apply", "vpn.conf.write", &apply);
  EXPECT_EQ(r.body, "{\"token\":\"v1\"}\n");
  auto commits = m.broker_->receivedOf("vpn.conf.commit");
  ASSERT_EQ(commits.size(), 1u);
  // The text is compared whole, so key order counts. The request had no model, and the broker is
  // sent an explicit null for it.
  EXPECT_EQ(commits[0].Args.text(), R"({"body":"[Interface]\n","model":null,"note":"n"})");
  std::string no_body = R"({"model":{}})";
  r = m.Do("POST", "/apply", "vpn.conf.write", &no_body);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Expected a rendered configuration."), std::string::npos);

  // The watcher asks as "activity".
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Requests may have asked the same verb under another user, so the whole list is searched and
    // one match is enough.
    for (const auto& q : m.broker_->receivedOf("vpn.conf.model")) {
      if (q.Actor.User == "activity") return true;
    }
    return false;
  }));
}

TEST(VPNModule, WithoutABroker) {
  Module m("zevra-mod-vpn-linux", {}, false);
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  EXPECT_NE(m.child_->Output().find("no -broker: this module can do nothing without it"), std::string::npos);
  // A body that is not JSON still gets 503, so the absent broker is reported before the body is
  // parsed. The weaker grant below gets 403, so permission comes before both.
  std::string body = "not json";
  HTTPReply r = m.Do("POST", "/apply", "vpn.conf.write", &body);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("no_broker"), std::string::npos);
  EXPECT_EQ(m.Do("POST", "/apply", "vpn.access", &body).status, 403);
  r = m.Do("GET", "/overview", "vpn.access");
  EXPECT_EQ(r.body, "{\"unavailable\":\"the privileged helper is not running\"}\n");
  r = m.Do("GET", "/cards", "vpn.access");
  EXPECT_NE(r.body.find("\"caption\":\"not reporting\""), std::string::npos) << r.body;

  EXPECT_EQ(m.Do("GET", "/events", "").status, 403);
  // With the grant, the stream opens and sends its epoch even though there is no broker to watch.
  int fd = openStream(m.socket_, "vpn.access");
  ASSERT_GE(fd, 0);
  testsupport::Seen seen = testsupport::WaitForInStream(fd, "{\"epoch\":\"", testsupport::Match::kSubstring);
  ::close(fd);
  EXPECT_TRUE(seen.found) << seen.text;
  // Only the text read up to the match is searched here.
  EXPECT_EQ(seen.text.find("moment"), std::string::npos);
}

}  // namespace
}  // namespace zevra::modtest
