/*
 * Runs the HTTP server against real sockets and compares what comes back, often byte for byte,
 * using curl, the package's own client and hand-written requests. A typical test gives TestServer
 * a handler and a function that changes settings, sends bytes through Exchange or a dialled
 * connection, and reads the answer until the server closes. Handlers run on the server's threads,
 * so what they share with the test goes through a mutex, an atomic, a Latch or a promise. These
 * are declared before the server, so that it is destroyed first. Tests about idle connections and
 * fairness also read the process-wide counts in detail, which other tests' connections share.
 */
#include "internal/base/http/server.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "gtest/gtest.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/http/conn_impl.h"
#include "internal/base/http/detail.h"
#include "internal/base/http/httptest_test.h"
#include "internal/base/tls/tls.h"
#include "internal/testsupport/wait.h"

namespace zevra::base::http {
namespace {

using namespace std::chrono_literals;
using httptest::Latch;
using httptest::ReadAll;
using httptest::ReadUntil;
using httptest::RunTool;
using httptest::TempDir;
using httptest::TestServer;

// Reports the request back to the client: its metadata goes into X- fields and its body becomes
// the answer's body. The body is read before anything is written, and a failed read is answered as
// "error: " with the message, so the client sees the cause.
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.body.ReadAll();
    w.header().Set("Content-Type", "text/plain");
    w.header().Set("X-Method", r.method);
    w.header().Set("X-Path", r.url.path);
    w.header().Set("X-Query", r.url.raw_query);
    w.header().Set("X-Length", std::to_string(r.content_length));
    // The first coding is looked at only when there is one; a request without a Transfer-Encoding
    // is reported as "no".
    w.header().Set("X-Chunked", r.transfer_encoding.empty() ? "no" : r.transfer_encoding[0]);
    w.header().Set("X-Remote", r.remote_addr);
    (void)w.Write(body.ok() ? *body : "error: " + body.error().message());
  };
}

// Sends raw bytes on a new connection and gives everything the server
// answers before it closes.
std::string Exchange(const std::string& addr, std::string_view request, std::chrono::milliseconds limit = 20s) {
  // A failed dial comes back as text, so the caller's comparison fails and its message shows the
  // reason.
  auto c = Dial(context::Background(), "tcp", addr);
  if (!c.ok()) return "dial: " + c.error().message();
  (void)c->Write(request);
  // This returns once the server ends the connection, so the request should make it do so: by
  // asking for Connection: close, by being HTTP/1.0, or by being refused. A kept-alive connection
  // holds the call until a server timeout closes it or the limit runs out.
  return ReadAll(*c, limit);
}

// Fixture for the tests that run the curl program. A skip in SetUp also keeps the test's body from
// running, so a machine without curl reports these tests as skipped and not as failed.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!httptest::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
  }
  // googletest makes a new fixture object for each test, so each has a TempDir of its own for
  // upload files and sockets.
  TempDir dir_;
};

// Tells whether the connection was reused from the server's side: remote_addr holds the client's
// port, so two requests with the same value came over one connection.
TEST_F(CurlTest, PlainRequestsAndKeepAlive) {
  // Guards remotes, which the handler fills on a server thread and the test reads on its own.
  std::mutex mu;
  std::vector<std::string> remotes;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      // The inner block ends the lock before the answer is written, so the lock is not held during
      // output.
      std::lock_guard<std::mutex> lock(mu);
      remotes.push_back(r.remote_addr);
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("hello " + r.url.path + "\n");
  });
  // Two URLs in one run: curl keeps the connection for the second.
  auto r = RunTool({"curl", "-sS", "-D", "-", srv.URL("/a"), srv.URL("/b?x=1")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.out;
  // "hello /a\n" is 9 bytes. The second answer is as long, because url.path is "/b" without the
  // query.
  EXPECT_NE(r.out.find("Content-Length: 9\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Date: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello /a\n"), std::string::npos);
  EXPECT_NE(r.out.find("hello /b\n"), std::string::npos);
  std::lock_guard<std::mutex> lock(mu);
  // The size is asserted first, since the comparison below reads both elements.
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], remotes[1]) << "the second request came on a new connection";
}

// Sends 200000 bytes as a chunked upload that waits for the interim answer, and expects the same
// bytes back from Echo.
TEST_F(CurlTest, ChunkedUploadWithContinue) {
  TestServer srv(Echo());
  std::string data(200000, 'x');
  // Marks every 97th byte with a letter that depends on its position: 'a' at 0, 't' at 97 (97 % 26
  // is 19), 'm' at 194. A body of x alone would hide pieces that were swapped or repeated.
  for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>('a' + i % 26);
  const std::string file = httptest::WriteFile(dir_ / "upload", data);
  // curl holds the chunked body back until the server's interim answer.
  auto r = RunTool({"curl", "-sS", "-D", "-", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
                    "--expect100-timeout", "10", "--data-binary", "@" + file, srv.URL("/up")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 100 Continue"), std::string::npos) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("X-Chunked: chunked"), std::string::npos);
  // A chunked request declares no length, and content_length says so with -1.
  EXPECT_NE(r.out.find("X-Length: -1"), std::string::npos);
  EXPECT_NE(r.out.find("X-Method: POST"), std::string::npos);
  // curl prints the header blocks into the same output (-D -), so only the tail, as long as the
  // upload, is compared with it.
  EXPECT_EQ(r.out.substr(r.out.size() - data.size()), data);
}

// Serves on a socket file in place of a TCP port. The host "module" in the URL is never looked up,
// because curl connects to the given socket; the path and the query must still arrive apart.
TEST_F(CurlTest, UnixSocket) {
  const std::string sock = dir_ / "api.sock";
  TestServer srv(Echo(), {}, false, sock);
  auto r = RunTool({"curl", "-sS", "-i", "--unix-socket", sock, "http://module/clients?all=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("X-Path: /clients"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Query: all=1"), std::string::npos);
  // curl's end of the socket is bound to no path, and the server labels such a peer "@".
  EXPECT_NE(r.out.find("X-Remote: @"), std::string::npos);
}

// Posts three times through one Client and compares the X-Remote that Echo reports. The answer's
// body is read in each turn before the next request goes out.
TEST(Server, OwnClientKeepsConnectionsAlive) {
  TestServer srv(Echo());
  Client client;
  std::string first;
  for (int i = 0; i < 3; i++) {
    auto resp = client.Post(context::Background(), srv.URL("/p"), "text/plain", Body::FromString("body " + std::to_string(i)));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    // "body 0" to "body 2" are 6 bytes each, and the client must declare that length.
    EXPECT_EQ(resp->header.Get("X-Length"), "6");
    EXPECT_EQ(httptest::BodyOf(*resp), "body " + std::to_string(i));
    // The first request's address is the reference for the later ones.
    if (i == 0) first = resp->header.Get("X-Remote");
    EXPECT_EQ(resp->header.Get("X-Remote"), first) << "request " << i << " came on another connection";
  }
}

// In a process of its own each time: the loops are the process's, made
// when the first connection needs them.
TEST(Loops, AtMostTheLimitSetBeforeTheFirstConnection) {
  // In this style googletest runs the test program anew for each death test, so the child starts
  // without loops. A plain fork would carry over whatever state earlier tests had left in the
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t set;
  // Counts the cores this process may run on, not those of the machine: under an affinity mask of
  // two cores the test expects two loops.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  struct Case {
    int limit;  // 0: none set
    int want;
  };
  // The limit is an upper bound and never adds loops. With 4 cores the cases give 4, 2, 1 and, for
  // a limit of 7, again 4; with 1 core the limit of 2 still gives 1.
  for (const Case& c : std::vector<Case>{{0, cores}, {2, std::min(2, cores)}, {1, 1}, {cores + 3, cores}}) {
    SCOPED_TRACE(c.limit);
    // The child reports its count of loops as its exit status. A status holds only 8 bits, so the
    // count is capped at 200 on both sides, and 250 stands for a request that was not answered.
    // std::_Exit leaves without running destructors, so the count is taken while the server still
    // stands.
    EXPECT_EXIT(
        {
          if (c.limit > 0) LimitLoops(c.limit);
          TestServer srv(Echo());
          Client client;
          auto resp = client.Get(context::Background(), srv.URL("/p"));
          LimitLoops(cores + 1);  // once they run, it changes nothing
          const bool answered = resp.ok() && resp->status_code == 200;
          std::_Exit(answered ? static_cast<int>(std::min<size_t>(detail::LoopsCount(), 200)) : 250);
        },
        ::testing::ExitedWithCode(std::min(c.want, 200)), "");
  }
}

// The sizes lie around the points where the hex number gains a digit: 15 is "f", 16 is "10", 255
// is "ff", 4096 is "1000". Starting from "head" shows that AppendChunk adds to what is there and
// does not replace it.
TEST(Chunk, SizeInHexThenTheDataAppended) {
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{255}, size_t{4096}, size_t{0x10000}, size_t{0xabcde}}) {
    const std::string data(n, 'x');
    std::string out = "head";
    detail::AppendChunk(out, data);
    // Large enough for any size: a 64-bit number has at most 16 hex digits, to which the line end
    // and the terminating zero add three.
    char want[32];
    std::snprintf(want, sizeof want, "%zx\r\n", n);
    EXPECT_EQ(out, "head" + std::string(want) + data + "\r\n") << n;
  }
}

// Checks how the end of an answer is marked: by a length, by chunks, or by closing the connection.
// Each case lists pieces that must occur in the raw answer and pieces that must not.
TEST(Server, ResponseFraming) {
  struct Case {
    std::string name;
    Handler handler;
    std::string request;
    std::vector<std::string> want;
    std::vector<std::string> unwanted;
  };
  // 5000 is 1388 in hex, the chunk size one case looks for; the body goes out as a single chunk
  // since it is written in one call.
  const std::string big(5000, 'b');
  // The first body is 28 bytes long, the length its case expects. In the last case the CR and the
  // LF of the value each become a blank, giving "a  Set-Cookie: evil=1", so the text stays inside
  // X-Note and starts no field of its own.
  std::vector<Case> cases = {
      {"small body gets a length and a sniffed type",
       [](ResponseWriter& w, Request&) { (void)w.Write("<html><body>hi</body></html>"); },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 28\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
       {"chunked"}},
      {"large body is chunked",
       [&](ResponseWriter& w, Request&) { (void)w.Write(big); },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n1388\r\n", "\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"flushed body is chunked",
       [](ResponseWriter& w, Request&) {
         (void)w.Write("a");
         (void)w.Flush();
         (void)w.Write("b");
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"HTTP/1.0 without length ends with the connection",
       [&](ResponseWriter& w, Request&) { (void)w.Write(big); },
       "GET / HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Connection: close\r\n"},
       {"chunked", "Content-Length"}},
      {"HEAD counts but sends nothing",
       [](ResponseWriter& w, Request&) { (void)w.Write("12345"); },
       "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 5\r\n"},
       {"12345"}},
      {"204 carries no body",
       [](ResponseWriter& w, Request&) {
         // A 204 has no body by the protocol, so the write must fail and the answer must carry
         // neither a length nor chunks.
         w.WriteHeader(204);
         EXPECT_TRUE(errors::Is(w.Write("x").error(), ErrBodyNotAllowed));
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "chunked"}},
      {"declared length is kept",
       [](ResponseWriter& w, Request&) {
         // The handler promises 3 bytes and keeps to it with "abc"; the fourth is refused with
         // ErrContentLength and not sent, because a client would take it for the start of the next
         // answer.
         w.header().Set("Content-Length", "3");
         (void)w.Write("abc");
         EXPECT_TRUE(errors::Is(w.Write("d").error(), ErrContentLength));
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3\r\n", "\r\n\r\nabc"},
       {"abcd"}},
      {"cookies are set one field each",
       [](ResponseWriter& w, Request&) {
         // One Cookie object is used twice with only the name changed, so "other" carries the same
         // value and HttpOnly. The second SetCookie must add a field and not replace the first.
         Cookie a;
         a.name = "zevra_session";
         a.value = "t";
         a.http_only = true;
         SetCookie(w, a);
         a.name = "other";
         SetCookie(w, a);
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Set-Cookie: zevra_session=t; HttpOnly\r\nSet-Cookie: other=t; HttpOnly\r\n"},
       {}},
      {"the handler's own framing fields are found in any case",
       [](ResponseWriter& w, Request&) {
         // AddRaw keeps the spelling it is given, as the expected "transfer-encoding" shows, so
         // the server has to look for framing fields without regard to case. The chunked coding
         // wins, and the length of 99, which does not fit the 3 bytes written, is dropped.
         w.header().AddRaw("content-length", "99");
         w.header().AddRaw("transfer-encoding", "chunked");
         (void)w.Write("abc");
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"transfer-encoding: chunked\r\n", "\r\n3\r\nabc\r\n0\r\n\r\n"},
       {"content-length", "Content-Length"}},
      {"a coding the handler named is dropped for a length",
       [](ResponseWriter& w, Request&) {
         // The body is complete when the handler returns, so the server can send a length of 3;
         // the handler's coding has to go, since a message framed by both would be ambiguous.
         w.header().Set("Transfer-Encoding", "gzip");
         (void)w.Write("abc");
       },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3\r\n"},
       {"gzip", "Transfer-Encoding"}},
      {"header values cannot add fields",
       [](ResponseWriter& w, Request&) { w.header().Set("X-Note", "a\r\nSet-Cookie: evil=1"); },
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"X-Note: a  Set-Cookie: evil=1\r\n"},
       {"\r\nSet-Cookie"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own handler and therefore its own server, which is gone before the next
    // case starts.
    TestServer srv(tc.handler);
    std::string got = Exchange(srv.addr(), tc.request);
    for (const auto& w : tc.want) EXPECT_NE(got.find(w), std::string::npos) << "missing " << w << " in\n" << got;
    // The search is case-sensitive and covers head and body alike. That is why a case may list
    // both "content-length" and "Content-Length", and why its body must not contain an unwanted
    // word.
    for (const auto& u : tc.unwanted) EXPECT_EQ(got.find(u), std::string::npos) << "unexpected " << u << " in\n" << got;
  }
}

// The head of an answer byte for byte: the handler's fields in their
// order (a block of shared ones where it was added), a field of theirs the
// server must change changed in its place, and the fields the server adds
// after them, Date first.
TEST(Server, AnswerHeadInOrder) {
  struct Case {
    std::string name;
    Handler handler;
    std::string request;
    std::string want;  // with the Date's value as D
  };
  // One block is shared by pointer with the handler's header. Its two fields must appear where
  // AddBlock was called, between X-Id and Content-Type.
  auto block = std::make_shared<const Header::Block>(
      std::vector<Header::Field>{{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"a length and the type sniffed",
       [](ResponseWriter& w, Request&) {
         // The handler sets neither a type nor a length, so both are added after Date, followed by
         // the Connection field the request asked for.
         w.header().Set("X-A", "1");
         (void)w.Write("abc");
       },
       get,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc"},
      {"the handler's type, a block and a status without a text",
       [&](ResponseWriter& w, Request&) {
         w.header().AddRaw("X-Id", "7");
         w.header().AddBlock(block);
         w.header().Set("Content-Type", "application/json");
         // 299 has no standard reason phrase, so the status line is filled with "status code 299".
         w.WriteHeader(299);
         (void)w.Write("{}");
       },
       get,
       "HTTP/1.1 299 status code 299\r\nX-Id: 7\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
       "Content-Type: application/json\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {"the handler's Connection and length changed in place",
       [](ResponseWriter& w, Request&) {
         // The client asked for the connection to be closed, so the handler's "keep-alive" has to
         // become "close". It changes where it stands, ahead of Content-Length, and no second
         // Connection field is added at the end.
         w.header().Set("Connection", "keep-alive");
         w.header().Set("Content-Length", "3");
         w.header().Set("X-B", "2");
         (void)w.Write("abc");
       },
       get,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nX-B: 2\r\nDate: D\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nabc"},
      {"HEAD: the length the handler set, no type sniffed",
       [](ResponseWriter& w, Request&) {
         // Set turns the name into its canonical form. The length of 99 stays although 3 bytes are
         // written: an answer to HEAD sends no body, so the field can describe what a GET would
         // bring.
         w.header().Set("content-length", "99");
         w.header().Set("X-C", "3");
         (void)w.Write("abc");
       },
       "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nX-C: 3\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"flushed: chunked",
       [](ResponseWriter& w, Request&) {
         // The flush sends the head before the handler has returned, when the body's length is
         // still unknown, so the body goes out in chunks: "a" as one chunk of size 1, then the
         // closing chunk of size 0.
         w.header().Set("X-D", "4");
         (void)w.Write("a");
         (void)w.Flush();
       },
       get,
       "HTTP/1.1 200 OK\r\nX-D: 4\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\n\r\n"},
      {"the handler's coding made chunked in place",
       [](ResponseWriter& w, Request&) {
         // With a flush the body must be chunked, so "gzip" is rewritten to "chunked" in its
         // place. No type is sniffed here, unlike in the case before, as the handler had named a
         // coding.
         w.header().Set("Transfer-Encoding", "gzip");
         w.header().Set("X-E", "5");
         (void)w.Write("a");
         (void)w.Flush();
       },
       get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-E: 5\r\nDate: D\r\nConnection: close\r\n\r\n"
       "1\r\na\r\n0\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       [](ResponseWriter& w, Request&) {
         // HTTP/1.0 closes after an answer by default, so staying open takes both a length, which
         // marks the body's end, and an explicit "Connection: keep-alive".
         w.header().Set("Content-Type", "text/plain");
         (void)w.Write("x");
       },
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx"},
      {"an interim answer before the final one",
       [](ResponseWriter& w, Request&) {
         // A 1xx status does not complete the answer: the 103 goes out at once with the fields set
         // so far, and the 204 follows with the same fields. Only the final answer gets a Date.
         w.header().Set("Link", "</a.css>; rel=preload");
         w.WriteHeader(103);
         w.WriteHeader(204);
       },
       get,
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 204 No Content\r\nLink: </a.css>; rel=preload\r\nDate: D\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(tc.handler);
    // Exchange does not serve here, because the HTTP/1.0 case leaves its connection open and
    // reading to the end would have to wait.
    const auto c = Dial(context::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok());
    Conn conn = *c;
    (void)conn.Write(tc.request);
    // The HTTP/1.0 answer leaves the connection open: read up to its body.
    std::string got = tc.request.find("HTTP/1.0") != std::string::npos ? ReadUntil(conn, "\r\n\r\nx")
                                                                        : ReadAll(conn, 20s);
    // Replaces the only part of the answer that changes from run to run. The searched text is 8
    // bytes long, so the value starts at date + 8; the search for its end starts at date + 2, past
    // the line break that was just found.
    const size_t date = got.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << got;
    const size_t end = got.find("\r\n", date + 2);
    got.replace(date + 8, end - date - 8, "D");
    EXPECT_EQ(got, tc.want);
  }
}

// The server must recognise fields the handler set itself, one of them in small letters, and not
// add its own beside them. The request would keep the connection alive, so it is the handler's
// "Connection: close" that lets Exchange finish.
TEST(Server, TheHandlersOwnDateAndConnectionStandAlone) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().AddRaw("date", "Mon, 01 Jan 2024 00:00:00 GMT");
    w.header().Set("Connection", "close");
    (void)w.Write("x");
  });
  // Kept alive as asked, but the handler closes it: the answer says so once.
  const std::string got = Exchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Counts the places where the text occurs, with regard to case: "Date:" does not match the
  // handler's "date:", so a count of 0 means that the server added none.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = got.find(what); at != std::string::npos; at = got.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"), 1u) << got;
  EXPECT_EQ(count("Date:"), 0u) << got;
  EXPECT_EQ(count("Connection: close\r\n"), 1u) << got;
}

// Sends one bad request on each connection to a single server. Each must be refused before the
// handler runs, and the server must still answer a good request afterwards.
TEST(Server, BadInputIsAnsweredAndTheServerGoesOn) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // the start of the answer; "" for a silent close
  };
  // With 4000 bytes in one value the header goes well over the limit of 1024 set below, while the
  // other requests stay under it.
  const std::string huge_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'h') + "\r\n\r\n";
  std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"request line without version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"control byte in a header", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"two Host headers, named in other cases", "GET / HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header"},
      // A host in the request target is held to the Host field's rule.
      {"a line break escaped in the target's host", "GET http://a%0D%0Ab/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bytes no Host holds in the target's host", "GET http://a<b>/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed host in the request target"},
      {"a byte beyond ASCII in the target's host", "GET http://%C3%BC/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed host in the request target"},
      {"oversized header", huge_header, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"oversized body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"unknown expectation, named in capitals",
       "POST / HTTP/1.1\r\nHost: x\r\nEXPECT: magic\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 417 Expectation Failed\r\n"},
      {"header never finished", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout\r\n"},
      {"connection that says nothing", "", ""},
  };
  std::atomic<int> served{0};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        served++;
        (void)w.Write("ok");
      },
      [](Server& s) {
        // The limits are small so that short requests can exceed them: the 1000-byte body is ten
        // times the body limit. The header time of 200 ms ends the last two cases, one with a 408
        // for an unfinished header, the other without an answer, as nothing had been sent.
        s.max_header_bytes = 1024;
        s.max_body_bytes = 100;
        s.read_header_timeout = 200ms;
      });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = Exchange(srv.addr(), tc.request);
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << got;
    // A refusal has to announce the close, because the rest of the input can no longer be divided
    // into requests reliably. The silent connection gets no answer that could say so.
    if (!tc.want.empty()) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
  }
  // The counter is checked after the whole table: a single refused request that reached the
  // handler would show here.
  EXPECT_EQ(served.load(), 0);
  std::string good = Exchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(good.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(served.load(), 1);
}

// The request line and fields as the handler gets them: names canonical,
// values without the blanks around them, a name that comes again beside
// its first, Host and the framing fields taken out, trailers passed over.
TEST(Server, RequestAsTheHandlerSeesIt) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // Twenty different names, then the fourth one again in small letters. The repeat arrives after
  // X-F19, yet the handler must find it directly behind X-F3, which is where many_want puts it.
  std::string many, many_want;
  for (int i = 0; i < 20; i++) many += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  many += "x-f3: again\r\n";
  for (int i = 0; i < 20; i++) {
    many_want += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    if (i == 3) many_want += "X-F3: again\n";
  }
  // 70000 is more than 65535, the largest number 16 bits can hold, so a value's length kept in 16
  // bits would show up as a wrong size.
  const std::string big(70000, 'v');
  const std::vector<Case> cases = {
      {"names made canonical, values trimmed",
       "BREW /pot?sugar=1 HTTP/1.1\r\nhost: x\r\nx-one:  1 \r\nX-TWO:\t2\t\r\nX-Empty:\r\nConnection: close\r\n\r\n",
       "BREW /pot?sugar=1 HTTP/1.1 host=x\nX-One: 1\nX-Two: 2\nX-Empty: \nConnection: close\nbody="},
      {"names the parser knows made canonical as any other",
       "GET / HTTP/1.1\r\nHost: x\r\naccept-ENCODING: gzip\r\nwww-authenticate: a\r\ncontent-md5: b\r\nDNT: 1\r\n"
       "TE: trailers\r\nX-Forwarded-For: c\r\nconnection: close\r\n\r\n",
       "GET / HTTP/1.1 host=x\nAccept-Encoding: gzip\nWww-Authenticate: a\nContent-Md5: b\nDnt: 1\nTe: trailers\n"
       "X-Forwarded-For: c\nConnection: close\nbody="},
      {"a name that comes again joins its first",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-B: 2\r\nx-a: 3\r\nX-C: 4\r\nX-B: 5\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1 host=x\nX-A: 1\nX-A: 3\nX-B: 2\nX-B: 5\nX-C: 4\nConnection: close\nbody="},
      {"many fields, one name again",
       "GET / HTTP/1.1\r\nHost: x\r\n" + many + "Connection: close\r\n\r\n",
       "GET / HTTP/1.1 host=x\n" + many_want + "Connection: close\nbody="},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", "GET /old HTTP/1.0 host=\nbody="},
      {"chunked body with a trailer",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "POST /up HTTP/1.1 host=x\nConnection: close\nbody=abc"},
      {"a value longer than 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1 host=x\nX-Big: 70000 bytes, all v\nConnection: close\nbody="},
  };
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The body is read to its end before the fields are listed, so a trailer wrongly merged into
    // the header would appear in the list.
    auto body = r.body.ReadAll();
    std::string out = r.method + " " + r.request_uri + " " + r.proto + " host=" + r.host + "\n";
    for (const auto& [k, v] : r.header.fields()) {
      // A long value is told by its size, which keeps the answer short.
      const bool all_v = v.find_first_not_of('v') == std::string::npos;
      // The 70000-byte value is reported as "70000 bytes, all v". A value with another byte in it
      // is written out in full and so fails the comparison.
      out += k + ": " + (v.size() > 100 && all_v ? std::to_string(v.size()) + " bytes, all v" : v) + "\n";
    }
    out += "body=" + (body.ok() ? *body : "<" + body.error().message() + ">");
    (void)w.Write(out);
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string got = Exchange(srv.addr(), tc.request);
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
    // Skips the 8 bytes of the version and compares the 9 that follow, so that the one check fits
    // answers to HTTP/1.0 and HTTP/1.1.
    EXPECT_EQ(got.substr(8, 9), " 200 OK\r\n") << got.substr(0, 200);
    // The body is compared as it came over the wire, which works only while the answer is short
    // enough to go out with a length and without chunk sizes.
    EXPECT_EQ(got.substr(head_end + 4), tc.want);
  }
}

// Each request hides a second one after the body it declares. Whatever a
// proxy in front made of the framing, the server must either read the body
// exactly as declared (and then answer the hidden one as the next request,
// which is what it is) or refuse before any handler and end the connection.
TEST(Server, FramingThatCouldHideARequestIsRefused) {
  // Complete and valid by itself: if a server misjudged where the first body ends, this would be
  // answered as a request of its own.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /first HTTP/1.1\r\nHost: x\r\n";
  // Begins with the blank line that ends the header, so the cases put it straight after the line
  // end of their last field.
  const std::string chunked_body = "\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // the start of the first answer
    int answers;       // how many the connection carries before it ends
  };
  // A well-formed coding the server does not know gets 501. Framing that is malformed or
  // contradicts itself gets 400, also when an unknown coding stands beside a length. The
  // connection carries a single answer in both cases; only the last three framings let the hidden
  // request be answered too.
  const std::vector<Case> cases = {
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n" + hidden, "HTTP/1.1 501 Not Implemented\r\n", 1},
      {"unknown coding, named in small letters", post + "transfer-encoding: gzip\r\n\r\n" + hidden,
       "HTTP/1.1 501 Not Implemented\r\n", 1},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + hidden, "HTTP/1.1 501 Not Implemented\r\n", 1},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n" + chunked_body + hidden,
       "HTTP/1.1 501 Not Implemented\r\n", 1},
      {"a coding before chunked in fields of their own",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n" + chunked_body + hidden,
       "HTTP/1.1 501 Not Implemented\r\n", 1},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"empty list element", post + "Transfer-Encoding: chunked,\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"empty value", post + "Transfer-Encoding: \r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request", 1},
      {"not a token", post + "Transfer-Encoding: \"chunked\"\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"unknown coding beside a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + hidden, "HTTP/1.1 400 Bad Request", 1},
      {"length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n" + chunked_body + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"chunked in HTTP/1.0", "POST /first HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + chunked_body +
       hidden, "HTTP/1.1 400 Bad Request", 1},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"two different lengths, named in other letters",
       post + "content-length: 5\r\nCONTENT-LENGTH: 6\r\n\r\nhello!" + hidden, "HTTP/1.1 400 Bad Request", 1},
      {"length then chunked, named in small letters",
       post + "content-length: 5\r\ntransfer-encoding: chunked\r\n" + chunked_body + hidden, "HTTP/1.1 400 Bad Request",
       1},
      {"a blank before the colon", post + "Content-Length : 5\r\n\r\nhello" + hidden, "HTTP/1.1 400 Bad Request", 1},
      {"Host twice, named in other letters",
       "POST /first HTTP/1.1\r\nHost: x\r\nhost: y\r\nContent-Length: 5\r\n\r\nhello" + hidden,
       "HTTP/1.1 400 Bad Request", 1},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello" + hidden, "HTTP/1.1 400 Bad Request", 1},
      {"length that is no number", post + "Content-Length: 5x\r\n\r\nhello" + hidden, "HTTP/1.1 400 Bad Request",
       1},
      {"no Host", "POST /first HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + hidden, "HTTP/1.1 400 Bad Request",
       1},
      {"body over the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x') + hidden,
       "HTTP/1.1 413 Request Entity Too Large\r\n", 1},
      // Sound framings: the body is read as declared and the next request
      // follows it.
      {"chunked in any case", post + "Transfer-Encoding: CHUNKED\r\n" + chunked_body + hidden,
       "HTTP/1.1 200 OK\r\n", 2},
      {"chunked with blanks around it", post + "Transfer-Encoding:  chunked \r\n" + chunked_body + hidden,
       "HTTP/1.1 200 OK\r\n", 2},
      {"a length", post + "Content-Length: 5\r\n\r\nhello" + hidden, "HTTP/1.1 200 OK\r\n", 2},
  };
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto body = r.body.ReadAll();
        {
          std::lock_guard<std::mutex> lock(mu);
          // Path and body are joined by a blank, so the hidden request, which has no body, is
          // recorded as "/hidden " with the blank at its end.
          seen.push_back(r.url.path + " " + (body.ok() ? *body : "<" + body.error().message() + ">"));
        }
        (void)w.Write(r.url.path + "\n");
      },
      [](Server& s) {
        s.max_body_bytes = 100;
        // The hidden request does not ask for a close, so after the sound framings it is this
        // timeout that ends the connection and lets Exchange return.
        s.idle_timeout = 200 * time::kMillisecond;
      });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // One server handles the whole table, so what the case before recorded has to go first.
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    const std::string got = Exchange(srv.addr(), tc.request);
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << got;
    int answers = 0;
    for (size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("HTTP/1.", at + 1)) {
      // Counts a status line only at the start of the data or after a line end. The handler ends
      // its body with "\n" for this reason: the next answer follows the body directly and would
      // otherwise not be counted.
      if (at == 0 || got[at - 1] == '\n') answers++;
    }
    EXPECT_EQ(answers, tc.answers) << got;
    std::lock_guard<std::mutex> lock(mu);
    if (tc.answers == 1) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      // googletest evaluates the streamed message only when the check fails, so front() is called
      // only when seen has an element.
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      // Both requests must arrive whole and in order, the first with exactly the body it declared.
      EXPECT_EQ(seen, (std::vector<std::string>{"/first hello", "/hidden "}));
    }
  }
}

// Clients slow with their header get 408 and no handler: one that keeps
// sending it a byte at a time (the header time runs from the start, not
// from the last byte), and one that waited before its first byte (the
// header time of a connection's first request starts with the connection).
TEST(Server, SlowHeadersTimeOut) {
  // Each case is a client's way of being slow together with a header time it must exceed. The
  // client runs on its own thread while the test reads the answer.
  struct Case {
    std::string name;
    Duration header_timeout;
    // Sends on c until stop or until a write fails.
    std::function<void(Conn& c, const std::atomic<bool>& stop)> send;
  };
  std::vector<Case> cases = {
      {"header trickled byte by byte", 200 * time::kMillisecond,
       [](Conn& c, const std::atomic<bool>& stop) {
         if (!c.Write("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ").ok()) return;
         // A byte comes every 20 ms, ten times as often as the 200 ms limit. If the time started
         // again with each byte the header would never time out, so the client stops by itself
         // after 20 s.
         const auto until = std::chrono::steady_clock::now() + 20s;
         while (!stop && std::chrono::steady_clock::now() < until) {
           if (!c.Write("a").ok()) return;
           std::this_thread::sleep_for(20ms);
         }
       }},
      {"first byte late, the rest past the time counted from the connection but within that from the first byte",
       2 * time::kSecond,
       [](Conn& c, const std::atomic<bool>&) {
         // The header time is 2 s. The first byte comes at 1 s and the rest at 2.6 s: 0.6 s too
         // late when counted from the connection, yet within the 3 s that counting from the first
         // byte would allow. Only the wrong way of counting serves this request.
         std::this_thread::sleep_for(1s);
         if (!c.Write("G").ok()) return;
         std::this_thread::sleep_for(1600ms);
         (void)c.Write("ET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> served{0};
    TestServer srv(
        [&](ResponseWriter& w, Request&) {
          served++;
          (void)w.Write("ok");
        },
        [&](Server& s) { s.read_header_timeout = tc.header_timeout; });
    auto c = Dial(context::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok());
    std::atomic<bool> stop{false};
    // The thread works with a copy of the Conn, which stands for the same connection, so one side
    // can write while the test reads.
    std::thread client([&, conn = *c]() mutable { tc.send(conn, stop); });
    std::string got = ReadAll(*c, 20s);
    // Set before the join, so that a client still sending its bytes leaves its loop. The join
    // comes before the end of the turn because the thread uses stop and tc by reference.
    stop = true;
    client.join();
    // The compared text is exactly the 30 bytes of the status line.
    EXPECT_EQ(got.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n") << got;
    EXPECT_EQ(served.load(), 0);
  }
}

// One slow client never holds up another's request: not one whose header
// or body trickles in, nor a handler that waits or computes. Connections
// are spread over the event loops in turn, so that of as many more as
// there are loops one shares the slow one's.
TEST(Server, SlowClientDelaysNoOtherRequest) {
  // Each case blocks the server at a different point: in the header, in the body, in a handler
  // that waits, and in one that keeps its thread busy.
  struct Case {
    std::string name;
    std::string start;  // what the slow client sends first
    std::string rest;   // and once every other request was answered
    bool in_handler;    // the server is in the handler meanwhile
  };
  const std::vector<Case> cases = {
      {"header cut short", "GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow:", " a\r\n\r\n", false},
      {"body cut short", "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nabcd", "efgh", true},
      {"handler that waits", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"handler that computes", "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Latch entered, release;
    std::atomic<bool> released{false};
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/wait" || r.url.path == "/spin" || r.url.path == "/slow") {
        // Opened before the body is read, so the test learns that the handler is running even
        // while half of the body is still to come.
        entered.Open();
        if (r.url.path == "/wait") release.Wait();
        // Keeps the thread busy without a blocking call, so nothing in the handler tells the
        // server that it is held up. The flag is atomic, which makes the loop see the change from
        // the test's thread.
        while (r.url.path == "/spin" && !released) {
        }
        auto body = r.body.ReadAll();
        (void)w.Write("slow " + (body.ok() ? *body : body.error().message()));
        return;
      }
      (void)w.Write("quick");
    });
    auto slow = Dial(context::Background(), "tcp", srv.addr());
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow->Write(tc.start).ok());
    if (tc.in_handler) {
      // The quick requests must not start until the handler really occupies its thread, or they
      // could be served before it and prove nothing.
      ASSERT_TRUE(entered.Wait());
    }
    // Makes one connection more than there are loops. With 4 loops, 5 quick connections go round
    // all of them, so at least one lands on the loop that holds the slow one.
    for (size_t i = 0; i <= detail::LoopsCount(); i++) {
      auto c = Dial(context::Background(), "tcp", srv.addr());
      ASSERT_TRUE(c.ok());
      (void)c->Write("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string got = ReadAll(*c, 20s);
      EXPECT_NE(got.find("\r\n\r\nquick"), std::string::npos) << i << ": " << got;
    }
    // The flag ends the handler that computes and the latch the one that waits; both come before
    // the read below, which needs the handler to finish.
    released = true;
    release.Open();
    ASSERT_TRUE(slow->Write(tc.rest).ok());
    // Reads only up to a known text, because the slow request did not ask for a close and the
    // connection stays open after the answer.
    const std::string got = ReadUntil(*slow, "slow ");
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  }
}

// A chunked body declares no length that could be refused at once, so the limit of 10 acts during
// reading: the first chunk of 8 bytes fits, the second would make 16, and ReadAll fails. The
// handler itself then turns the error into a 413.
TEST(Server, ChunkedBodyOverTheLimitFailsTheRead) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        auto body = r.body.ReadAll();
        if (errors::Is(body.error(), ErrBodyTooLarge)) {
          WriteError(w, "too large", kStatusRequestEntityTooLarge);
          return;
        }
        (void)w.Write("read " + std::to_string(body->size()));
      },
      [](Server& s) { s.max_body_bytes = 10; });
  std::string got = Exchange(srv.addr(),
                             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n"
                             "8\r\n12345678\r\n0\r\n\r\n");
  EXPECT_EQ(got.substr(0, 38), "HTTP/1.1 413 Request Entity Too Large\r") << got;
  EXPECT_NE(got.find("too large\n"), std::string::npos);
}

// Three requests arrive in one write and the last asks for the close. The order of the paths in
// the joined answers shows the order of serving.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.url.path); });
  std::string got = Exchange(srv.addr(),
                             "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t a = got.find("/one"), b = got.find("/two"), c = got.find("/three");
  // Checking the last one is enough: a missing "/one" or "/two" gives npos, the largest value, and
  // fails one of the comparisons below.
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A header that has not all come is looked at as it comes, to know whether
// to wait for the rest: a value longer than 64 KiB in what came must leave
// the server standing, as it does in a whole one.
TEST(Server, LongValueInAHeaderNotAllComeIsNoFault) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // The fields are whole, but the blank line that ends a header is missing, so the server has to
  // look at the long value while it still waits for more.
  const std::string cut = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'v') + "\r\nX-After: 1\r\n";
  {
    auto c = Dial(context::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(c->Write(cut).ok());
    // Ends the client's sending side, so the server learns that the rest will not come, while its
    // answer can still be read. What it answers is not checked here; the request after it is the
    // test.
    ASSERT_TRUE(c->CloseWrite().ok());
    (void)ReadAll(*c, 20s);
  }
  const std::string got = Exchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got.substr(0, 200);
}

// Requests that follow one another on a connection are served on one
// thread, one after another: each answer and each request has only its own
// fields and bytes, whatever the one before had.
TEST(Server, RequestsInTurnShareNothing) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/big") {
      // Leaves as much behind as it can for the next request: a field of its own and a body of
      // 3000 bytes, bb8 in hex.
      w.header().Set("X-Big", "1");
      (void)w.Write(std::string(3000, 'b'));
      return;
    }
    if (r.url.path == "/abort") {
      (void)w.Write(std::string(3000, 'a'));  // held, never sent
      // Gives the answer up while its body is still held back, so the client gets no bytes at all.
      w.Abort();
      return;
    }
    if (r.url.path == "/refused") {
      w.header().Set("X-Refused", "1");
      (void)w.Write("not sent");
      w.WriteHeader(500);  // superfluous: the answer has begun
      return;
    }
    std::string fields;
    // Lists the fields this request was given, so one left over from an earlier request would show
    // in the answer.
    for (const auto& [k, v] : r.header.fields()) fields += k + "=" + v + ";";
    (void)w.Write("s " + fields);
  });
  std::string got = Exchange(srv.addr(),
                             "GET /big HTTP/1.1\r\nHost: x\r\nX-Req: one\r\nX-Other: 2\r\n\r\n"
                             "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"
                             "HEAD /refused HTTP/1.1\r\nHost: x\r\nX-Req: three\r\n\r\n"
                             "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Replaces each answer's Date value. The search goes on from at + 2, which steps past the match
  // just handled.
  for (size_t at = got.find("\r\nDate: "); at != std::string::npos; at = got.find("\r\nDate: ", at + 2)) {
    got.replace(at + 8, got.find("\r\n", at + 2) - at - 8, "D");
  }
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  // The whole stream is compared. The second request has no fields to list, so its answer is the 2
  // bytes "s "; the HEAD counts the 8 bytes of "not sent" without sending them; the last lists
  // "Connection=close;", which makes 19 bytes.
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nX-Big: 1\r\nDate: D\r\n" + plain +
                     "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'b') + "\r\n0\r\n\r\n" +
                     "HTTP/1.1 200 OK\r\nDate: D\r\n" + plain + "Content-Length: 2\r\n\r\ns " +
                     "HTTP/1.1 200 OK\r\nX-Refused: 1\r\nDate: D\r\nContent-Length: 8\r\n\r\n" +
                     "HTTP/1.1 200 OK\r\nDate: D\r\n" + plain + "Content-Length: 19\r\nConnection: close\r\n\r\n" +
                     "s Connection=close;");

  // An answer cut off leaves nothing behind for the next one its thread
  // serves: one of as many new connections as there are loops comes to
  // the loop of the one cut off.
  EXPECT_EQ(Exchange(srv.addr(), "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  for (size_t i = 0; i < detail::LoopsCount(); i++) {
    std::string next = Exchange(srv.addr(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(next.substr(0, 17), "HTTP/1.1 200 OK\r\n") << next.substr(0, 100);
    // The cut-off body was made of the letter a, so a run of it here would come from the earlier
    // answer's buffer.
    EXPECT_EQ(next.find("aaa"), std::string::npos) << next.substr(0, 100);
  }
}

// An exception from a handler must stay within its request: the connection ends without an answer,
// the cause is logged, and a new connection is served as usual.
TEST(Server, HandlerThatThrowsLosesOnlyItsConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("kaput");
    (void)w.Write("fine");
  });
  std::string got = Exchange(srv.addr(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "");
  // The log is read as soon as the client sees the close, so the server has to write the entry
  // before it closes. The port changes from run to run and is left out of the search.
  EXPECT_NE(srv.Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << srv.Log();
  EXPECT_NE(srv.Log().find("kaput"), std::string::npos);
  got = Exchange(srv.addr(), "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("fine"), std::string::npos);
}

// A server-sent stream, plain and over TLS as the API serves it: each
// flushed event reaches the client before the handler writes the next, the
// stream outlives the read timeout, and the client leaving ends the
// handler's context.
TEST(Server, EventStreamOutlivesReadTimeoutAndEndsWithTheClient) {
  TempDir dir;
  httptest::Certs certs(dir);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The two latches keep the handler in step with the client: it writes the second event only
    // after the first has been read and the read timeout has gone by.
    Latch first_seen, past_timeout;
    std::promise<Error> ended;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          w.header().Set("Content-Type", "text/event-stream");
          (void)w.Write("data: one\n\n");
          (void)w.Flush();
          first_seen.Wait();
          past_timeout.Wait();
          (void)w.Write("data: two\n\n");
          (void)w.Flush();
          // Nothing in the handler reads or writes any more, so only the server's own watch on the
          // connection can end this wait.
          r.ctx().Wait();
          ended.set_value(r.ctx().Err());
        },
        [&](Server& s) {
          // The header time, which also bounds the handshake, is ample; the
          // read timeout is short, and the stream must outlive it.
          s.read_header_timeout = 20s;
          s.read_timeout = 100ms;
          if (tls) {
            auto cfg = std::make_shared<base::tls::ServerConfig>();
            cfg->certificates = {certs.server};
            s.tls = cfg;
          }
        },
        tls);
    Client client;
    if (tls) {
      auto cfg = std::make_shared<base::tls::ClientConfig>();
      cfg->root_cas = {certs.ca};
      client.tls = cfg;
    }
    auto resp = client.Get(context::Background(),
                           tls ? "https://localhost:" + srv.port() + "/events" : srv.URL("/events"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
    char buf[64];
    // One read must give exactly one event. The second cannot be mixed in, since the handler is
    // still held by the latches.
    auto n = resp->body.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
    first_seen.Open();
    // 250 ms is two and a half times the read timeout of 100 ms, so a deadline that still applied
    // would have ended the stream before the second event.
    std::this_thread::sleep_for(250ms);  // well past the server's read timeout
    past_timeout.Open();
    n = resp->body.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "data: two\n\n");
    (void)resp->body.Close();  // the client goes away
    auto fut = ended.get_future();
    // Waits with a limit before get(), which would otherwise block for ever if the context never
    // ended.
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "the handler's context did not end";
    EXPECT_TRUE(errors::Is(fut.get(), context::ErrCanceled));
  }
}

// The watch for a client that goes away serves each request of a
// kept-alive connection in turn: a later one still ends with the client.
TEST(Server, LaterRequestOfAConnectionEndsWithTheClient) {
  TempDir dir;
  httptest::Certs certs(dir);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::mutex mu;
    std::vector<std::string> remotes;
    std::promise<Error> ended;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          {
            // Recorded for each request, the quick ones too, to show later that the waiting
            // request came over the same connection.
            std::lock_guard<std::mutex> lock(mu);
            remotes.push_back(r.remote_addr);
          }
          if (r.url.path != "/wait") {
            (void)w.Write("quick");
            return;
          }
          (void)w.Write("waiting");
          (void)w.Flush();
          r.ctx().Wait();
          ended.set_value(r.ctx().Err());
        },
        [&](Server& s) {
          if (tls) {
            auto cfg = std::make_shared<base::tls::ServerConfig>();
            cfg->certificates = {certs.server};
            s.tls = cfg;
          }
        },
        tls);
    Client client;
    if (tls) {
      auto cfg = std::make_shared<base::tls::ClientConfig>();
      cfg->root_cas = {certs.ca};
      client.tls = cfg;
    }
    const std::string base = tls ? "https://localhost:" + srv.port() : "http://" + srv.addr();
    // Two complete requests come first, so that the watch has already been used and ended twice
    // when the long one begins.
    for (int i = 0; i < 2; i++) {
      auto quick = client.Get(context::Background(), base + "/quick");
      ASSERT_TRUE(quick.ok()) << quick.error().message();
      EXPECT_EQ(httptest::BodyOf(*quick), "quick");
    }
    auto resp = client.Get(context::Background(), base + "/wait");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    char buf[64];
    auto n = resp->body.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "waiting");
    {
      std::lock_guard<std::mutex> lock(mu);
      // The text "waiting" has been read by now, so the handler has already added the third entry.
      ASSERT_EQ(remotes.size(), 3u);
      EXPECT_EQ(remotes[2], remotes[0]) << "the requests came on more than one connection";
    }
    (void)resp->body.Close();  // the client goes away
    auto fut = ended.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "the handler's context did not end";
    EXPECT_TRUE(errors::Is(fut.get(), context::ErrCanceled));
  }
}

// Both uploads declare 4 bytes and send 2, against a read timeout of 150 ms. "/long" first moves
// its deadline 10 s ahead and gets the rest after 300 ms, so it reads all 4 bytes; "/short" keeps
// the server's deadline and its read fails.
TEST(Server, HandlerExtendsItsReadDeadlineForAnUpload) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.url.path == "/long") (void)w.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
        auto body = r.body.ReadAll();
        (void)w.Write(body.ok() ? "got " + std::to_string(body->size()) : "failed: " + body.error().message());
      },
      [](Server& s) { s.read_timeout = 150ms; });
  for (std::string path : {"/short", "/long"}) {
    SCOPED_TRACE(path);
    auto c = Dial(context::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok());
    (void)c->Write("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
    // The short upload never sends the rest, so its read must run out
    // however late the server gets to it; the long one sends it well past
    // the read timeout.
    if (path == "/long") {
      // Twice the read timeout, so without the extended deadline this upload would fail as the
      // short one does.
      std::this_thread::sleep_for(300ms);
      (void)c->Write("cd");
    }
    std::string got = ReadAll(*c, 20s);
    if (path == "/long") {
      EXPECT_NE(got.find("got 4"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("failed: "), std::string::npos) << got;
      // The cause is checked too: a connection that ended early would also fail the read, but with
      // another error.
      EXPECT_NE(got.find("i/o timeout"), std::string::npos) << got;
    }
  }
}

// A connection made elsewhere (one end of a socket pair, as the relay
// hands them over) is served like an accepted one, with its own labels.
TEST(Server, HandedOverConnectionIsServedLikeAnAcceptedOne) {
  Server srv([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.method + " " + r.url.path + " from " + r.remote_addr + " on " + r.local_addr.address + " tls=" +
                  (r.tls ? "yes" : "no"));
  });
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ours, theirs] = *pair;
  // The first address is the server's own side and the second the peer's: the handler finds them
  // as local_addr and remote_addr.
  theirs.SetAddrs(Addr{"relay", "relay:outside"}, Addr{"relay", "203.0.113.7:4242"});
  ASSERT_TRUE(srv.ServeConn(theirs).ok());
  (void)ours.Write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first request leaves the connection open, so the test reads up to the last words of the
  // answer and then sends the next request over the same pair.
  std::string got = ReadUntil(ours, "tls=no");
  EXPECT_NE(got.find("GET /a from 203.0.113.7:4242 on relay:outside tls=no"), std::string::npos) << got;
  (void)ours.Write("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got = ReadAll(ours);
  EXPECT_NE(got.find("GET /b from"), std::string::npos) << got;
  (void)srv.Close();
  // After Close the call must refuse any connection with ErrServerClosed rather than take one that
  // nobody would serve.
  EXPECT_TRUE(errors::Is(srv.ServeConn(theirs), ErrServerClosed));
}

// Listeners opened elsewhere: by base/net (a socket file with its mode, as
// the master makes them) or inherited as a bare descriptor.
TEST(Server, ServesAdoptedListeners) {
  TempDir dir;
  const std::string sock = dir / "mod.sock";
  auto nl = net::ListenUnix(sock, 0660);
  ASSERT_TRUE(nl.ok()) << nl.error().message();
  // The listener is moved in, so nl is not used after this.
  auto l = ListenerFromNet(std::move(*nl));
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->Address().address, sock);
  // Port 0 lets the system pick a free one; the client later asks tcp for the address it got.
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  auto inherited = ListenerFromFd(tcp->fd());
  ASSERT_TRUE(inherited.ok()) << inherited.error().message();

  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write("via " + r.local_addr.network); });
  // Serve blocks until the server closes, so each of the two listeners needs a thread. One server
  // answers on both.
  std::thread a([&] { (void)srv.Serve(*l); });
  std::thread b([&] { (void)srv.Serve(*inherited); });
  Client over_unix;
  // The client connects through this dialer, so the host in its URL is not looked up.
  over_unix.dial = UnixDialer(sock);
  auto r = over_unix.Get(context::Background(), "http://module/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(httptest::BodyOf(*r), "via unix");
  Client client;
  r = client.Get(context::Background(), "http://" + tcp->Address().address + "/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(httptest::BodyOf(*r), "via tcp");
  (void)srv.Close();
  // The joins come after Close, which is what makes both Serve calls return.
  a.join();
  b.join();
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket file outlived the listener";

  // A descriptor that is no listener is refused.
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  // One end of a socket pair is a valid socket but not a listening one, so this has to fail with a
  // clear message here and not later in accept.
  auto bad = ListenerFromFd(pair->first.fd());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("not a listening socket"), std::string::npos) << bad.error().message();
}

// A listener of another package's making, as the relay's: connections
// are put in one by one, and Accept fails with ErrClosed once closed.
class PutListener : public Listener {
 public:
  Result<Conn> Accept() override {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits under the lock for a connection or the close. The condition is checked again after
    // each wake-up, so a wake-up without cause does no harm.
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The close comes before the queue: connections still queued when the listener closes are no
    // longer given out.
    if (closed_) return ErrClosed;
    Conn c = queue_.front();
    queue_.erase(queue_.begin());
    return c;
  }
  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so an Accept between its check and its wait cannot miss it; notify_all
    // then wakes all threads that wait.
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  Addr Address() const override { return Addr{"relay", "relay:listener"}; }
  void Put(Conn c) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(c));
    cv_.notify_all();
  }

 private:
  // Guards closed_ and queue_, which the server's accepting thread and the test both use.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Conn> queue_;
};

// Shows that Serve needs nothing but the Listener interface: connections come from a queue, and
// the labels put on them reach the handler as remote_addr.
TEST(Server, ServesAListenerOfItsOwn) {
  auto l = std::make_shared<PutListener>();
  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write("from " + r.remote_addr); });
  std::promise<Error> served;
  std::thread t([&] { served.set_value(srv.Serve(l)); });
  for (int i = 0; i < 2; i++) {
    auto pair = SocketPair();
    ASSERT_TRUE(pair.ok());
    pair->second.SetAddrs(Addr{"relay", "relay:site"}, Addr{"relay", "relay:peer" + std::to_string(i) + ".test"});
    l->Put(pair->second);
    (void)pair->first.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadAll(pair->first).find("from relay:peer" + std::to_string(i) + ".test"), std::string::npos);
  }
  EXPECT_TRUE(srv.Shutdown(context::Background()).ok());
  t.join();
  // Shutdown closes the listener, whose Accept then fails with ErrClosed. Serve must report the
  // server's own ErrServerClosed and not pass that error on.
  EXPECT_TRUE(errors::Is(served.get_future().get(), ErrServerClosed));
}

// Shuts down while an event stream runs. Either the shutdown hook ends the stream within the time
// given, or the time runs out and the server cuts it; Shutdown's result and the handler's context
// must both tell which it was.
TEST(Server, ShutdownWaitsForRequestsThenCutsStreams) {
  struct Case {
    std::string name;
    bool hook_ends_stream;  // the shutdown hook ends the stream itself
    bool want_error;
    Duration grace;  // ample where the stream ends by itself, short where it must be cut
  };
  for (const Case& tc : std::vector<Case>{{"stream ended by the hook", true, false, 20 * time::kSecond},
                                          {"stream cut after the grace", false, true, 300 * time::kMillisecond}}) {
    SCOPED_TRACE(tc.name);
    Latch started, stop;
    std::promise<Error> handler_end;
    auto srv = std::make_unique<TestServer>(
        [&](ResponseWriter& w, Request& r) {
          (void)w.Write("data: hello\n\n");
          (void)w.Flush();
          started.Open();
          // The stream runs until the client, the server or the hook ends it.
          while (!r.ctx().WaitFor(20 * time::kMillisecond)) {
            if (stop.Wait(0ms)) {
              (void)w.Write("data: closed\n\n");
              break;
            }
          }
          // Holds no error when the hook ended the stream, since the context was still alive then,
          // and an error when the server cut it.
          handler_end.set_value(r.ctx().Err());
        },
        [&](Server& s) {
          if (tc.hook_ends_stream) s.RegisterOnShutdown([&] { stop.Open(); });
        });
    Client client;
    auto resp = client.Get(context::Background(), srv->URL("/events"));
    ASSERT_TRUE(resp.ok());
    // Makes sure that a request is running when Shutdown begins; otherwise there might be nothing
    // to wait for.
    ASSERT_TRUE(started.Wait());
    // A kept-alive connection with nothing running is closed at once.
    auto idle = Dial(context::Background(), "tcp", srv->addr());
    ASSERT_TRUE(idle.ok());

    auto [ctx, cancel] = context::WithTimeout(context::Background(), tc.grace);
    Error err = srv->server().Shutdown(ctx);
    cancel();
    EXPECT_EQ(!err.ok(), tc.want_error) << err.message();
    if (tc.want_error) {
      EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded));
    }
    EXPECT_TRUE(errors::Is(srv->Join(), ErrServerClosed));
    auto fut = handler_end.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    // The handler's context must have ended with an error in exactly the case in which Shutdown
    // returned one.
    EXPECT_EQ(!fut.get().ok(), tc.want_error);
    std::string rest = httptest::BodyOf(*resp);
    if (!tc.want_error) {
      EXPECT_NE(rest.find("data: closed"), std::string::npos) << rest;
    }
    // The connection never sent a request, so it must end without a single byte of answer.
    EXPECT_EQ(ReadAll(*idle, 20s), "");
    // New connections are refused once the listener is closed.
    EXPECT_FALSE(Dial(context::Background(), "tcp", srv->addr()).ok());
  }
}

// A connection that arrives while the server closes is closed all the
// same, whether it came before Close, during it or after, and even with
// no time-out that would end it later.
TEST(Server, CloseLeavesNoArrivingConnectionOpen) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto srv = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
    std::mutex mu;
    std::vector<Conn> conns;
    // Counts attempts, failed ones too, so the wait below is reached even when the listener closes
    // early; the 40 attempts are more than the highest round, 19.
    std::atomic<int> dialed{0};
    std::thread dialer([&] {
      for (int i = 0; i < 40; i++) {
        auto c = Dial(context::Background(), "tcp", srv->addr());
        dialed++;
        if (!c.ok()) continue;  // the listener has gone
        std::lock_guard<std::mutex> lock(mu);
        conns.push_back(*c);
      }
    });
    // The close falls at a different point of the arrivals each round.
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialed.load() >= round; }));
    (void)srv->server().Close();
    // After the join no other thread touches conns, so the loop below reads it without the lock.
    dialer.join();
    for (size_t i = 0; i < conns.size(); i++) {
      // The deadline tells the two outcomes apart: a closed connection fails with an end or a
      // reset, one left open with ErrTimeout.
      conns[i].SetReadDeadline(std::chrono::steady_clock::now() + 20s);
      char buf[64];
      auto n = conns[i].Read(buf, sizeof buf);
      // No request was sent, so any data would be wrong. Both ways of closing are accepted, since
      // the connection may not have been accepted yet when the listener closed.
      ASSERT_FALSE(n.ok()) << "connection " << i << " was answered";
      EXPECT_FALSE(errors::Is(n.error(), net::ErrTimeout)) << "connection " << i << " was left open";
    }
    srv.reset();
  }
}

// A server destroyed while kept-alive clients go on asking, at a different
// point of their requests each round: every connection ends rather than
// being left open, and the loops' threads use nothing of the server once it
// has gone (which the sanitizer builds see).
TEST(Server, DestroyedWhileKeptAliveClientsAsk) {
  constexpr int kClients = 8;
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    auto srv = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
    std::atomic<int> answers{0};
    std::atomic<int> left_open{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      // The address is copied when the thread is made, because srv may be destroyed while the
      // client still runs. The counters are used by reference, which is sound since the threads
      // are joined within the round.
      clients.emplace_back([&, addr = srv->addr()] {
        auto c = Dial(context::Background(), "tcp", addr);
        if (!c.ok()) return;
        c->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
        for (;;) {
          if (!c->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n").ok()) return;
          char buf[512];
          auto n = c->Read(buf, sizeof buf);
          if (!n.ok()) {
            // Only a read that runs into its deadline means that the connection was left open;
            // other errors are the end the test expects.
            if (errors::Is(n.error(), net::ErrTimeout)) left_open++;
            return;
          }
          answers++;
        }
      });
    }
    // The point of destruction moves with the round: after at least 8 answers in the first and 80
    // in the last. The clients go on asking meanwhile, so requests are under way when the server
    // goes.
    EXPECT_TRUE(testsupport::WaitFor([&] { return answers.load() >= kClients * (round + 1); }));
    srv.reset();
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(left_open.load(), 0);
  }
}

// The request does not ask for a close and no other timeout is set, so ReadAll can finish only
// because the server closes the idle connection.
TEST(Server, IdleConnectionIsClosedAfterIdleTimeout) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); },
                 [](Server& s) { s.idle_timeout = 100ms; });
  auto c = Dial(context::Background(), "tcp", srv.addr());
  ASSERT_TRUE(c.ok());
  (void)c->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadAll(*c, 20s);  // the answer, then the close after 100 ms idle
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The body must be the last thing sent: an idle connection is closed silently, without a 408
  // after the answer.
  EXPECT_EQ(got.substr(got.size() - 1), "x");
}

// A kept-alive connection that stays quiet waits without a thread (a plain
// one in the event loops, a TLS one in the poller): its next request is
// still served, and Shutdown closes one that is still waiting.
TEST(Server, QuietKeptAliveConnectionsWaitWithoutAThread) {
  TempDir dir;
  httptest::Certs certs(dir);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // Picks the count for the kind of connection: TLS ones wait in the poller, plain ones in the
    // event loops.
    auto waiting = [tls] { return tls ? detail::Poller::Get().Waiting() : detail::LoopsWaiting(); };
    TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("path " + r.url.path); },
                   [&](Server& s) {
                     // Longer than the limits of 20 s used below, so it is Shutdown and not the
                     // idle timeout that closes the second connection.
                     s.idle_timeout = 60 * time::kSecond;
                     if (tls) {
                       auto cfg = std::make_shared<base::tls::ServerConfig>();
                       cfg->certificates = {certs.server};
                       s.tls = cfg;
                     }
                   },
                   tls);
    // The counts belong to the whole process, so the test measures the increase and does not
    // expect a fixed number.
    const size_t before = waiting();
    std::vector<Conn> conns;
    for (int i = 0; i < 2; i++) {
      auto c = Dial(context::Background(), "tcp", srv.addr());
      ASSERT_TRUE(c.ok());
      if (tls) {
        auto cfg = std::make_shared<base::tls::ClientConfig>();
        cfg->root_cas = {certs.ca};
        // Replaces the plain connection with the TLS one made on top of it; the rest of the test
        // treats both kinds alike.
        c = base::tls::Client(context::Background(), *c, cfg, "localhost");
        ASSERT_TRUE(c.ok()) << c.error().message();
      }
      (void)c->Write("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(ReadUntil(*c, "path /first").find("path /first"), std::string::npos);
      // The copy keeps the connection in use after this turn of the loop, so that it can go quiet
      // and be counted.
      conns.push_back(*c);
    }
    // The client may see the answer before the server has put the connection away to wait, so the
    // count is polled and not read once.
    ASSERT_TRUE(testsupport::WaitFor([&] { return waiting() >= before + 2; }));

    (void)conns[0].Write("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first connection is woken and served again, while the second goes on waiting until the
    // shutdown.
    EXPECT_NE(ReadUntil(conns[0], "path /again").find("path /again"), std::string::npos);

    auto [ctx, cancel] = context::WithTimeout(context::Background(), 20 * time::kSecond);
    EXPECT_TRUE(srv.server().Shutdown(ctx).ok());
    cancel();
    // The waiting connection has to end without further bytes, its only answer having been read
    // before.
    EXPECT_EQ(ReadAll(conns[1], 20s), "");
    EXPECT_TRUE(errors::Is(srv.Join(), ErrServerClosed));
  }
}

}  // namespace
}  // namespace zevra::base::http
