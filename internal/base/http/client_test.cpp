/*
 * Drives Client against servers running in the test's own process and checks what a caller can
 * see: status, body text, exact error text, and whether the next request gets its own answer.
 * TestServer runs a handler given by the test, while RawServer is given the literal bytes to send.
 * Handlers run while the test's thread is blocked in Get or Do, so what both touch goes through a
 * mutex, an atomic, a promise or a Latch. Latches also fix the order of events where a test
 * depends on it.
 */
#include "internal/base/http/client.h"

#include <future>

#include "gtest/gtest.h"
#include "internal/base/http/httptest_test.h"

namespace zevra::base::http {
namespace {

using namespace std::chrono_literals;
using httptest::Latch;
using httptest::TempDir;
using httptest::TestServer;

// Reads one byte at a time, so nothing past the newline is taken from the body. A failed read ends
// up in the returned text as "<message>", so the caller's EXPECT_EQ shows the error beside
// whatever part of the line had arrived.
std::string readLine(Body& body) {
  std::string line;
  char c;
  // back() on an empty string is undefined, so the emptiness test has to come first.
  while (line.empty() || line.back() != '\n') {
    auto n = body.Read(&c, 1);
    if (!n.ok()) return line + "<" + n.error().message() + ">";
    line += c;
  }
  return line;
}

// The server holds back each later step until the client has read the line before it. A client
// that gathered the body before handing it out would block here instead of passing.
TEST(Client, FollowsAnNDJSONStreamLineByLineAndStopsWithItsContext) {
  Latch second, third;
  std::promise<Error> handler_end;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"seq\":1}\n");
    (void)w.Flush();
    second.Wait();
    (void)w.Write("{\"seq\":2}\n");
    (void)w.Flush();
    third.Wait();
    // Blocks until the request's own context ends on the server side. Nothing more is written, so
    // the client leaving is what lets the handler finish and report through the promise.
    r.ctx().Wait();
    handler_end.set_value(r.ctx().Err());
  });
  Client client;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto req = NewRequest(ctx, "GET", srv.URL("/events"));
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // A chunked body has no length known in advance, which is reported as -1 and not as 0, the value
  // for an answer without a body.
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_EQ(resp->transfer_encoding, std::vector<std::string>{"chunked"});
  EXPECT_EQ(readLine(resp->body), "{\"seq\":1}\n");
  second.Open();
  EXPECT_EQ(readLine(resp->body), "{\"seq\":2}\n");
  third.Open();
  // The main thread is about to block in Read, so the cancel must come from another one; the 50 ms
  // give Read time to be waiting by then. The init capture copies cancel, since a structured
  // binding cannot be captured by plain name before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  char buf[16];
  auto n = resp->body.Read(buf, sizeof buf);
  // Joined ahead of the ASSERT, which returns from the test on failure: destroying a thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), context::ErrCanceled)) << n.error().message();
  // The wait is bounded, so a server that misses the disconnect gives a failure with a message
  // here and not a silent hang.
  auto fut = handler_end.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "the server did not see the client go";
}

// Each answer carries a second one after the end it declares. The client
// must read the body exactly as declared (and then the connection may carry
// the next exchange), or refuse the answer and drop the connection, so that
// what a server (or a module behind a proxy) hides is never taken for the
// answer to a later request.
TEST(Client, FramingThatCouldHideAnAnswerIsRefused) {
  // A complete answer in its own right. If the client took it for the reply to /next, that body
  // would read "hidden" where the test wants "fresh".
  const std::string hidden = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhidden";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Starts with the blank line that closes the header, so it must follow a field that already ends
  // in CRLF. Then come one chunk of 5 bytes and the zero chunk with an empty trailer.
  const std::string chunked_body = "\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // a part of Do's error; "" when the answer is sound and its body is "hello"
    bool in_body = false;  // want is a part of the body's error instead, Do having gone well
  };
  // 64 KiB is 65536 bytes, so 70000 is past the limit by the value alone.
  const std::string big(70000, 'v');
  // The two rows with an empty want are sound and carry no hidden answer, so their connection may
  // be used again. The others append it right after the point where a lenient reader would stop.
  const std::vector<Case> cases = {
      {"unknown coding beside a length", ok + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + hidden,
       "both Transfer-Encoding and Content-Length"},
      {"unknown coding", ok + "Transfer-Encoding: gzip\r\n\r\nhello" + hidden, "unsupported transfer encoding"},
      {"a coding before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n" + chunked_body + hidden,
       "unsupported transfer encoding"},
      {"chunked not last", ok + "Transfer-Encoding: chunked, gzip\r\n" + chunked_body + hidden,
       "chunked is not the last coding"},
      {"empty list element", ok + "Transfer-Encoding: ,chunked\r\n" + chunked_body + hidden, "empty element"},
      {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n" + chunked_body + hidden,
       "HTTP/1.0"},
      {"length then chunked", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" + chunked_body + hidden,
       "malformed response"},
      {"two different lengths", ok + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello" + hidden,
       "malformed response"},
      {"signed length", ok + "Content-Length: +5\r\n\r\nhello" + hidden, "malformed response"},
      {"chunked in any case", ok + "Transfer-Encoding: Chunked\r\n" + chunked_body, ""},
      {"a field over 64 KiB", ok + "X-Big: " + big + "\r\nContent-Length: 5\r\n\r\nhello" + hidden,
       "malformed response"},
      {"a field over 64 KiB in the trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Big: " + big + "\r\n\r\n" + hidden,
       "malformed response", true},
      {"a length", ok + "Content-Length: 5\r\n\r\nhello", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::RawServer srv(tc.answer);
    Client client;
    // Bounds a client that misreads the framing and waits for bytes that will not come.
    client.timeout = 20 * time::kSecond;
    auto first = client.Get(context::Background(), srv.URL("/first"));
    if (tc.want.empty()) {
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_EQ(httptest::BodyOf(*first), "hello");
    } else if (tc.in_body) {
      // The header is sound and the oversized field sits in the trailer, after the zero chunk, so
      // the fault can only show once the body is read to its end.
      ASSERT_TRUE(first.ok()) << first.error().message();
      auto body = first->body.ReadAll();
      ASSERT_FALSE(body.ok()) << *body;
      EXPECT_NE(body.error().message().find(tc.want), std::string::npos) << "error: " << body.error().message();
    } else {
      ASSERT_FALSE(first.ok()) << first->status;
      EXPECT_NE(first.error().message().find(tc.want), std::string::npos) << "error: " << first.error().message();
    }
    // What comes next is the server's own answer to the next request, never
    // the one hidden in the first.
    auto next = client.Get(context::Background(), srv.URL("/next"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(httptest::BodyOf(*next), "fresh");
  }
}

// The length an answer reports is that of the body it carries: none for
// 204 and 304, whatever their Content-Length says, and for HEAD what the
// server declared.
TEST(Client, LengthOfAnswersWithoutABody) {
  // In the third row the 100 is an interim answer to be skipped; the result must come from the 304
  // after it, whose declared 9 still counts as 0.
  const struct {
    std::string method, answer;
    int64_t want;
  } cases[] = {
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 0},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 0},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 5},
      {"HEAD", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.answer);
    httptest::RawServer srv(tc.answer);
    Client client;
    client.timeout = 20 * time::kSecond;
    auto req = NewRequest(context::Background(), tc.method, srv.URL("/first"));
    ASSERT_TRUE(req.ok());
    auto first = client.Do(*req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->content_length, tc.want);
    // Only the GET with length 5 has bytes to read. HEAD also reports 5 but must give an empty
    // body at once, without waiting for 5 bytes.
    EXPECT_EQ(httptest::BodyOf(*first), tc.method == "GET" && tc.want ? "hello" : "");
    auto next = client.Get(context::Background(), srv.URL("/next"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(httptest::BodyOf(*next), "fresh");
  }
}

TEST(Client, TimeLimits) {
  // Declared before the server and so destroyed after it, since handlers may still be waiting on
  // it.
  Latch release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // /slow-header stalls before anything is written, while /slow-body sends the header and "part"
    // first, so each path runs into a different limit.
    if (r.url.path == "/slow-header") release.Wait();
    (void)w.Write("part");
    (void)w.Flush();
    if (r.url.path == "/slow-body") release.Wait();
  });
  struct Case {
    std::string name;
    std::string path;
    std::function<void(Client&)> setup;
    std::string want;  // a part of the error, from Do or from reading the body
  };
  std::vector<Case> cases = {
      {"response header timeout", "/slow-header", [](Client& c) { c.response_header_timeout = 100 * time::kMillisecond; },
       "Get \"" + srv.URL("/slow-header") + "\": net/http: timeout awaiting response headers"},
      {"whole-exchange timeout before the header", "/slow-header", [](Client& c) { c.timeout = 100 * time::kMillisecond; },
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"whole-exchange timeout during the body", "/slow-body", [](Client& c) { c.timeout = 150 * time::kMillisecond; },
       "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client;
    tc.setup(client);
    auto resp = client.Get(context::Background(), srv.URL(tc.path));
    // Folds both outcomes into one string. When the header came in time, the expected text has to
    // turn up in what BodyOf returns for a body cut short.
    std::string err = resp.ok() ? httptest::BodyOf(*resp) : resp.error().message();
    // EXPECT and not ASSERT: an early return would skip release.Open() and leave handlers blocked
    // on the latch.
    EXPECT_NE(err.find(tc.want), std::string::npos) << err;
  }
  release.Open();
}

TEST(Client, PoolReusesAndLimitsConnections) {
  std::mutex mu;
  std::vector<std::string> remotes;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The address includes the client's port, so equal entries mean one connection and different
      // entries mean two.
      remotes.push_back(r.remote_addr);
    }
    (void)w.Write(std::string(3000, 'x'));  // chunked: the body must be read to reuse
  });
  auto remotes_now = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return remotes;
  };

  // One connection per host at most: the second request waits for the
  // first body, then goes on the same connection.
  Client limited;
  limited.max_conns_per_host = 1;
  auto first = limited.Get(context::Background(), srv.URL("/1"));
  ASSERT_TRUE(first.ok());
  // Runs on another thread because this Get cannot finish until the first body has been read,
  // which the main thread does next. Called in line, it would wait for itself.
  auto second = std::async(std::launch::async, [&] { return limited.Get(context::Background(), srv.URL("/2")); });
  EXPECT_EQ(httptest::BodyOf(*first).size(), 3000u);
  auto got = second.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(httptest::BodyOf(*got).size(), 3000u);
  auto seen = remotes_now();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);

  // Without idle connections every request dials anew.
  Client fresh;
  fresh.max_idle_conns_per_host = 0;
  for (int i = 0; i < 2; i++) {
    auto r = fresh.Get(context::Background(), srv.URL("/x"));
    ASSERT_TRUE(r.ok());
    (void)httptest::BodyOf(*r);
  }
  seen = remotes_now();
  // The list also holds the two requests of the limited client, so those of this one are entries 2
  // and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2], seen[3]);
}

TEST(Client, ConnectionClosedByTheServerWhileIdleIsNotUsed) {
  std::atomic<int> served{0};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        served++;
        (void)w.Write("ok");
      },
      [](Server& s) { s.idle_timeout = 50ms; });
  Client client;
  for (int i = 0; i < 3; i++) {
    auto r = client.Get(context::Background(), srv.URL("/"));
    ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(httptest::BodyOf(*r), "ok");
    // 120 ms is well over the server's 50 ms idle limit, so the pooled connection is dead before
    // the next Get, which must dial again and not fail. The final count of 3 shows that no request
    // was served twice.
    std::this_thread::sleep_for(120ms);  // the server closes the idle connection meanwhile
  }
  EXPECT_EQ(served.load(), 3);
}

TEST(Client, Redirects) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.method + " " + r.host + r.url.RequestURI() + " cookie=" + r.header.Get("Cookie"));
    }
    const std::string& p = r.url.path;
    if (p == "/a") return Redirect(w, r, "b?x=1", kStatusFound);
    if (p == "/post") return Redirect(w, r, "/done", kStatusSeeOther);
    if (p == "/loop") return Redirect(w, r, "/loop", kStatusFound);
    // The target host comes from the request itself, so one server can play both the first host
    // and the other one.
    if (p == "/away") return Redirect(w, r, "http://" + r.header.Get("X-Other") + "/done", kStatusTemporaryRedirect);
    (void)w.Write("at " + r.url.RequestURI());
  });
  auto last = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.back();
  };
  Client client;
  auto r = client.Get(context::Background(), srv.URL("/a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(httptest::BodyOf(*r), "at /b?x=1");

  r = client.Post(context::Background(), srv.URL("/post"), "text/plain", Body::FromString("data"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(httptest::BodyOf(*r), "at /done");
  // The first 9 characters cover the method and the start of the host: a 303 turns the POST into a
  // GET.
  EXPECT_EQ(last().substr(0, 9), "GET 127.0");

  r = client.Get(context::Background(), srv.URL("/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/loop") + "\": stopped after 10 redirects");

  // The cookie stays with the host it was set for.
  auto req = NewRequest(context::Background(), "GET", srv.URL("/away"));
  req->header.Set("Cookie", "zevra_session=secret");
  req->header.Set("X-Other", "localhost:" + srv.port());
  r = client.Do(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(httptest::BodyOf(*r), "at /done");
  EXPECT_EQ(last(), "GET localhost:" + srv.port() + "/done cookie=");

  Client manual;
  manual.follow_redirects = false;
  r = manual.Get(context::Background(), srv.URL("/a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status_code, 302);
  // The handler passed "b?x=1"; the header already holds it resolved against /a, before any client
  // follows it.
  EXPECT_EQ(r->header.Get("Location"), "/b?x=1");
}

TEST(Client, AnswerBeforeTheWholeBodyIsTaken) {
  // "never" must not answer the upload, which exceeds 1000 bytes; the later GET without a body
  // does get it.
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("never"); },
                 [](Server& s) { s.max_body_bytes = 1000; });
  Client client;
  // 20 << 20 is 20 MiB, far more than the server accepts, so the answer comes while the client is
  // still sending. It must return that answer and not a write error.
  auto resp = client.Post(context::Background(), srv.URL("/upload"), "application/octet-stream",
                          Body::FromString(std::string(20 << 20, 'z')));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 413);
  EXPECT_EQ(httptest::BodyOf(*resp), "413 Request Entity Too Large");
  // The client goes on with a fresh connection.
  resp = client.Get(context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(httptest::BodyOf(*resp), "never");
}

TEST(Client, DialFailuresReadLikeGo) {
  TempDir dir;
  Client client;
  // Relies on nothing listening on port 1 of the loopback address.
  auto r = client.Get(context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");

  Client unix_client;
  // The directory exists but the socket file does not, hence "no such file". The error names the
  // socket path in its dial part and the URL in front.
  unix_client.dial = UnixDialer(dir / "missing.sock");
  r = unix_client.Get(context::Background(), "http://module/health");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"http://module/health\": dial unix " + (dir / "missing.sock") + ": connect: no such file or directory");

  r = client.Get(context::Background(), "ftp://example.test/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"ftp://example.test/\": unsupported protocol scheme \"ftp\"");
}

TEST(Client, UnixSocketWhateverTheHost) {
  // Made before the server, so the directory outlives the socket inside it.
  TempDir dir;
  const std::string sock = dir / "mod.sock";
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.host + " " + r.url.RequestURI()); }, {}, false,
                 sock);
  Client client;
  client.dial = UnixDialer(sock);
  auto r = client.Get(context::Background(), "http://module/cards?ids=a,b");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The name "module" is not resolved, yet it still reaches the handler as the request's host, and
  // the comma in the query arrives unescaped.
  EXPECT_EQ(httptest::BodyOf(*r), "module /cards?ids=a,b");
}

}  // namespace
}  // namespace zevra::base::http
