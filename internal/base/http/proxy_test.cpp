/*
 * Runs the reverse proxy end to end: a front TestServer hands its requests to a ReverseProxy whose
 * Client dials a Unix socket, where a second server plays the module. The tests follow a request
 * and its answer through header rewriting, streaming and failure, and the last one calls SetURL
 * alone without a server. Building the proxy does not connect it, so a test may start its module
 * later, or not at all, on the path the fixture holds.
 */
#include "internal/base/http/proxy.h"

#include "gtest/gtest.h"
#include "internal/base/http/httptest_test.h"

namespace zevra::base::http {
namespace {

using namespace std::chrono_literals;
using httptest::Latch;
using httptest::TempDir;
using httptest::TestServer;

// Both written by the error handler and compared whole by the tests: a 502 with this body proves
// that the handler answered, since the proxy's default 502 has no body.
constexpr std::string_view kUnavailable =
    "{\"error\":{\"code\":\"module_unavailable\",\"message\":\"The module is installed but not responding. Check "
    "that its daemon is running.\"}}";

// A proxy like the module proxy: "/api/m/net/..." goes to "/..." on a Unix
// socket, with an identity header of its own.
std::shared_ptr<ReverseProxy> moduleProxy(const std::string& sock, std::string* logged = nullptr) {
  auto client = std::make_shared<Client>();
  client->dial = UnixDialer(sock);
  client->max_idle_conns_per_host = 8;
  client->response_header_timeout = 30 * time::kSecond;
  auto p = std::make_shared<ReverseProxy>();
  p->transport = client;
  p->rewrite = [](ProxyRequest& pr) {
    // "/api/m/net/clients" leaves "/clients", which loses its slash and gets it back below; the
    // bare "/api/m/net" leaves nothing and becomes "/". The path must start with the prefix, as
    // only its length is cut.
    std::string rest = pr.in.url.path.substr(std::string("/api/m/net").size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    pr.out.url.path = "/" + rest;
    // The escaped spelling still belongs to the path with its prefix, so it must not stay beside
    // the new one.
    pr.out.url.raw_path.clear();
    // Comes after the path is cut, because SetURL joins the target's path before whatever out
    // holds. This target has no path or query, so "/clients?all=1" passes unchanged.
    pr.SetURL(*ParseURL("http://module"));
    pr.SetXForwarded();
    pr.out.host = "module";
    // Set, not added to: a value the client sent under this name is replaced.
    pr.out.header.Set("X-Zevra-User", "alice");
  };
  // The string behind logged is held by pointer and must outlive the proxy; null turns the record
  // off.
  p->error_handler = [logged](ResponseWriter& w, Request&, const Error& err) {
    if (logged) *logged = "module net proxy: " + err.message();
    // Must precede WriteHeader, after which changes to the fields no longer reach the answer.
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(kStatusBadGateway);
    (void)w.Write(kUnavailable);
  };
  return p;
}

// A body whose length is not known in advance: n bytes of 'u', then "end".
class UnsizedReader : public BodyReader {
 public:
  explicit UnsizedReader(size_t n) : left_(n) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (left_ > 0) {
      const size_t n = std::min(len, left_);
      std::fill_n(buf, n, 'u');
      left_ -= n;
      return n;
    }
    // The tail goes out once, in a read of its own, and the end is reported only on the read after
    // it.
    if (ended_) return ErrEOF;
    ended_ = true;
    std::copy_n("end", 3, buf);
    return size_t{3};
  }

 private:
  size_t left_;
  bool ended_ = false;
};

class ProxyTest : public ::testing::Test {
 protected:
  // Declared before sock_, which is built from it. The servers are locals of the test bodies, so
  // they are gone before the directory is.
  TempDir dir_;
  std::string sock_ = dir_ / "net.sock";
};

TEST_F(ProxyTest, RewritesAndStripsHeaders) {
  TestServer upstream(
      [](ResponseWriter& w, Request& r) {
        std::string report = r.method + " " + r.url.RequestURI() + " host=" + r.host;
        for (const char* k : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Zevra-User", "X-Drop",
                              "X-Keep", "Keep-Alive", "Connection", "Te"}) {
          report += std::string(" ") + k + "=" + r.header.Get(k);
        }
        // Naming X-Secret here makes it hop-by-hop, so the proxy must drop it from the answer
        // while X-Zevra-Change passes.
        w.header().Set("Connection", "X-Secret");
        w.header().Set("X-Secret", "hop");
        w.header().Set("X-Zevra-Change", "none");
        (void)w.Write(report);
      },
      {}, false, sock_);
  auto proxy = moduleProxy(sock_);
  TestServer front([proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });

  auto req = NewRequest(context::Background(), "GET", front.URL("/api/m/net/clients?all=1"));
  req->header.Set("Connection", "X-Drop");
  req->header.Set("X-Drop", "1");
  req->header.Set("Keep-Alive", "timeout=5");
  req->header.Set("X-Keep", "yes");
  // Must not show up upstream: incoming X-Forwarded-* fields leave the copy before rewrite runs,
  // so SetXForwarded finds no list to extend and writes the client's address alone.
  req->header.Set("X-Forwarded-For", "6.6.6.6");
  // Te is hop-by-hop, yet the expected report keeps "trailers" and loses only "deflate".
  req->header.Set("Te", "trailers, deflate");
  Client client;
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(httptest::BodyOf(*resp),
            "GET /clients?all=1 host=module X-Forwarded-For=127.0.0.1 X-Forwarded-Host=" + front.addr() +
                " X-Forwarded-Proto=http X-Zevra-User=alice X-Drop= X-Keep=yes Keep-Alive= Connection= Te=trailers");
  EXPECT_EQ(resp->header.Get("X-Secret"), "");
  EXPECT_EQ(resp->header.Get("X-Zevra-Change"), "none");

  // The bare module prefix reaches the module's root.
  resp = client.Get(context::Background(), front.URL("/api/m/net"));
  ASSERT_TRUE(resp.ok());
  // The sixth character is the space after the path, so a longer path would fail too.
  EXPECT_EQ(httptest::BodyOf(*resp).substr(0, 6), "GET / ");
}

TEST_F(ProxyTest, StreamsBothWays) {
  // Declared before the upstream server, whose handler refers to it.
  Latch next_line;
  TestServer upstream(
      [&](ResponseWriter& w, Request& r) {
        if (r.method == "POST") {
          auto body = r.body.ReadAll();
          (void)w.Write("got " + std::to_string(body->size()) + " bytes ending " + body->substr(body->size() - 3));
          return;
        }
        w.header().Set("Content-Type", "application/x-ndjson");
        (void)w.Write("{\"n\":1}\n");
        (void)w.Flush();
        // Holds the second line until the client has read the first. A proxy that gathered the
        // answer before passing it on would leave both sides waiting.
        next_line.Wait();
        (void)w.Write("{\"n\":2}\n");
      },
      {}, false, sock_);
  auto proxy = moduleProxy(sock_);
  TestServer front([proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  Client client;

  // An event stream reaches the client a line at a time.
  auto resp = client.Get(context::Background(), front.URL("/api/m/net/events"));
  ASSERT_TRUE(resp.ok());
  char buf[64];
  auto n = resp->body.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "{\"n\":1}\n");
  next_line.Open();
  EXPECT_EQ(httptest::BodyOf(*resp), "{\"n\":2}\n");

  // An upload of unknown length passes to the module as it comes.
  auto req = NewRequest(context::Background(), "POST", front.URL("/api/m/net/upload"));
  req->body = Body(std::make_shared<UnsizedReader>(300000));  // sent chunked
  // Marks the length as unknown; 0 would mean no body.
  req->content_length = -1;
  resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // 300000 filler bytes and the 3 of "end"; the ending shows that the tail was not lost.
  EXPECT_EQ(httptest::BodyOf(*resp), "got 300003 bytes ending end");
}

TEST_F(ProxyTest, UpstreamFailures) {
  std::string logged;
  auto proxy = moduleProxy(sock_, &logged);
  TestServer front([proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  Client client;

  // No module behind the socket: the caller's own answer.
  auto resp = client.Get(context::Background(), front.URL("/api/m/net/x"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_code, 502);
  EXPECT_EQ(httptest::BodyOf(*resp), kUnavailable);
  // Nothing has created the socket file yet, so the dial itself fails. The upstream server must
  // therefore start only after this check.
  EXPECT_EQ(logged, "module net proxy: dial unix " + sock_ + ": connect: no such file or directory");

  // A module that breaks off in the middle of its answer: the client sees
  // a broken answer, not a short one.
  TestServer upstream(
      [](ResponseWriter& w, Request&) {
        (void)w.Write(std::string(5000, 'a'));
        (void)w.Flush();
        // The flush has already sent the 200 and a chunked start. The throw skips Finish, so the
        // closing zero chunk never goes out, and the proxy can only break its own answer, as the
        // status has gone.
        throw std::runtime_error("module crashed");
      },
      {}, false, sock_);
  resp = client.Get(context::Background(), front.URL("/api/m/net/big"));
  ASSERT_TRUE(resp.ok());
  auto body = resp->body.ReadAll();
  EXPECT_FALSE(body.ok());

  // modify_response sees the answer first; its error goes to the handler.
  proxy->modify_response = [](Response& r) -> Error {
    if (r.status_code == 200) return errors::New("refused by modify_response");
    return Error();
  };
  resp = client.Get(context::Background(), front.URL("/api/m/net/big"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_code, 502);
  EXPECT_EQ(logged, "module net proxy: refused by modify_response");
}

// A module whose answer could be framed two ways gets the caller's error
// answer, and the answer it hid never reaches the next caller.
TEST_F(ProxyTest, AnswerThatCouldHideAnotherIsRefused) {
  // Read by its Content-Length, the first answer ends after "hello", and the second would wait on
  // the connection as the reply to the next request.
  httptest::RawServer module(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhidden",
      "unix", sock_);
  std::string logged;
  auto proxy = moduleProxy(sock_, &logged);
  TestServer front([proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  Client client;
  auto resp = client.Get(context::Background(), front.URL("/api/m/net/first"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 502);
  EXPECT_EQ(httptest::BodyOf(*resp), kUnavailable);
  EXPECT_NE(logged.find("both Transfer-Encoding and Content-Length"), std::string::npos) << logged;
  resp = client.Get(context::Background(), front.URL("/api/m/net/next"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  // "hidden" here would mean that the refused connection had been used again.
  EXPECT_EQ(httptest::BodyOf(*resp), "fresh");
}

TEST(Proxy, SetURLJoinsPathsAndQueries) {
  struct Case {
    std::string target, in, want;
  };
  // The cases cover one slash at the join whether or not the target ends in one, the target's
  // query first, and escaped slashes kept as %2F on both sides.
  std::vector<Case> cases = {
      {"http://up", "/a?x=1", "http://up/a?x=1"},
      {"http://up/base/", "/a", "http://up/base/a"},
      {"http://up/base", "/a", "http://up/base/a"},
      {"http://up/base?k=v", "/a?x=1", "http://up/base/a?k=v&x=1"},
      {"http://up/b%2Fc/", "/d%2Fe", "http://up/b%2Fc/d%2Fe"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " + " + tc.in);
    Request in, out;
    out.url = *ParseRequestURI(tc.in);
    // Holds references, so both requests must outlive it; in stays empty, since the URL to change
    // is already in out.
    ProxyRequest pr{in, out};
    pr.SetURL(*ParseURL(tc.target));
    EXPECT_EQ(out.url.String(), tc.want);
  }
}

}  // namespace
}  // namespace zevra::base::http
