/*
 * Runs Get against web servers started for each test and checks both what the caller gets and what
 * the servers saw. The first tests cover the request headers, the byte caps of ReadAll and CopyTo
 * and the time limit, with asks that carry no reach. The last one joins two network namespaces,
 * starts servers on both sides and walks a table of addresses and redirects, so hops are judged
 * against real interfaces. Its servers must be up before the table is walked, and their request
 * counts are read at the end.
 */
#include "internal/download/download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::download {
namespace {

namespace http = base::http;
using testsupport::LoopbackWeb;

// The tests look for this very error with errors::Is, which tells a passed cap from a failed read.
const Error kTooBig = base::errors::New("too big");

// Accept, the validators and reach stay unset, so a test sets only what it is about.
Ask ask(std::string url) {
  Ask a;
  a.url = std::move(url);
  a.user_agent = "zevra-test/1";
  a.limit = 30 * base::time::kSecond;
  return a;
}

TEST(Download, SendsOnlyItsOwnHeadersAndFollowsRedirects) {
  LoopbackWeb web([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/moved") {
      http::Redirect(w, r, "/list", 302);
      return;
    }
    w.header().Set("ETag", "\"v2\"");
    w.header().Set("Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT");
    (void)w.Write("a.test\n");
  });
  http::Client client;
  Ask a = ask(web.URL("/moved"));
  a.accept = "text/plain";
  a.etag = "\"v1\"";
  a.modified = "Sun, 13 Dec 2026 10:00:00 GMT";
  auto got = Get(base::context::Background(), client, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->status(), 200);
  EXPECT_EQ((*got)->etag(), "\"v2\"");
  EXPECT_EQ((*got)->modified(), "Mon, 14 Dec 2026 10:00:00 GMT");
  auto body = (*got)->ReadAll(100, kTooBig);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "a.test\n");
  std::vector<http::Header> seen = web.Seen();
  // One request for /moved and one for /list; the loop wants the same headers on both, validators
  // included.
  ASSERT_EQ(seen.size(), 2u);
  for (const http::Header& h : seen) {
    EXPECT_EQ(h.Get("User-Agent"), "zevra-test/1");
    EXPECT_EQ(h.Get("Accept"), "text/plain");
    EXPECT_EQ(h.Get("If-None-Match"), "\"v1\"");
    EXPECT_EQ(h.Get("If-Modified-Since"), "Sun, 13 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(h.Get("Cookie"), "");
    EXPECT_EQ(h.Get("Authorization"), "");
  }
  EXPECT_EQ(seen[1].Get("X-Test-Path"), "/list");
}

TEST(Download, NoValidatorsNoConditionalHeaders) {
  LoopbackWeb web([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); });
  http::Client client;
  auto got = Get(base::context::Background(), client, ask(web.URL("/")));
  ASSERT_TRUE(got.ok());
  // Destroys the Answer, closing its body, before the server's record is read.
  got->reset();
  ASSERT_EQ(web.Count(), 1u);
  EXPECT_FALSE(web.Seen()[0].Has("If-None-Match"));
  EXPECT_FALSE(web.Seen()[0].Has("If-Modified-Since"));
  EXPECT_FALSE(web.Seen()[0].Has("Accept"));
}

TEST(Download, TheCapCountsEveryByte) {
  const std::string body(1000, 'x');
  LoopbackWeb web([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); });
  http::Client client;
  // The body is 1000 bytes: a cap of 1000 is just met, and 999 is passed by one byte.
  for (size_t cap : {size_t{1000}, size_t{999}}) {
    auto got = Get(base::context::Background(), client, ask(web.URL("/")));
    ASSERT_TRUE(got.ok());
    auto all = (*got)->ReadAll(cap, kTooBig);
    if (cap == 1000) {
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->size(), 1000u);
    } else {
      EXPECT_TRUE(base::errors::Is(all.error(), kTooBig)) << all.error().message();
    }
  }
}

TEST(Download, CopyToStopsPastTheCap) {
  const std::string body(1000, 'x');
  LoopbackWeb web([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); });
  http::Client client;
  testsupport::TempDir dir;
  for (int64_t cap : {int64_t{1000}, int64_t{999}}) {
    auto got = Get(base::context::Background(), client, ask(web.URL("/")));
    ASSERT_TRUE(got.ok());
    const std::string path = dir.File("copy-" + std::to_string(cap));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Error err = (*got)->CopyTo(fd, path, cap, kTooBig);
    ::close(fd);
    if (cap == 1000) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    } else {
      EXPECT_TRUE(base::errors::Is(err, kTooBig)) << err.message();
    }
  }
}

TEST(Download, TheTimeLimitEndsAStalledBody) {
  // Keeps the handler waiting until release(), which has to run before web is destroyed at the end
  // of the test, while the handler would otherwise still be held.
  auto [held, release] = base::context::WithCancel(base::context::Background());
  LoopbackWeb web([held = held](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("partial");
    (void)w.Flush();
    held.Wait();
  });
  http::Client client;
  Ask a = ask(web.URL("/"));
  a.limit = 200 * base::time::kMillisecond;
  auto got = Get(base::context::Background(), client, a);
  // The limit may strike while the header is awaited or during the body; either counts. The 7
  // bytes of "partial" are under the cap of 100, so they cannot bring about kTooBig.
  Error err = got.ok() ? (*got)->ReadAll(100, kTooBig).error() : got.error();
  EXPECT_FALSE(err.ok());
  release();
}

// A download with a reach, in network namespaces of the test's own: this
// machine (the client's) with 10.9.0.1 and 198.51.100.1 on its port, and
// beyond that port a host of the household's network, 10.9.0.2, and one of
// the internet, 198.51.100.2. Each server's "/to?u=..." redirects to u.
TEST(Download, AReachKeepsEveryHopOffThisMachineAndOutsideKeepsOutOfTheHouse) {
  testsupport::NetNamespace here("zdlhere"), there("zdlthere");
  if (!here.ok() || !there.ok()) GTEST_SKIP() << "needs network namespaces of its own: " << here.Why() << there.Why();
  std::string out;
  ASSERT_EQ(here.Exec("ip link set lo up && ip link add p0 type veth peer name p1 && ip link set p1 netns " + there.Name() +
                          " && ip addr add 10.9.0.1/24 dev p0 && ip addr add 198.51.100.1/24 dev p0 && ip link set p0 up",
                      &out),
            0)
      << out;
  ASSERT_EQ(there.Exec("ip addr add 10.9.0.2/24 dev p1 && ip addr add 198.51.100.2/24 dev p1 && ip link set p1 up && "
                       "ip link set lo up",
                       &out),
            0)
      << out;
  auto serve = [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/to") {
      http::Redirect(w, r, r.url.Query().Get("u"), 302);
      return;
    }
    (void)w.Write("a.test\n");
  };
  // What this machine would answer: no hop may ever get it.
  auto secret = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("the secret of this machine\n"); };
  // A socket belongs to the network namespace it is made in, so the servers are started inside
  // Within; the optionals let them live on until their counts are read.
  std::optional<LoopbackWeb> outside, lan, mine, mine_loop;
  int raw = -1;
  ASSERT_EQ(there.Within([&] {
    outside.emplace(serve, "198.51.100.2:8080");
    lan.emplace(serve, "10.9.0.2:8081");
    // A host of the household's network that answers no web request.
    raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8084);
    ::inet_pton(AF_INET, "10.9.0.2", &a.sin_addr);
    // A failure is carried out of the lambda as -1, for the ASSERT_GE that follows.
    if (::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(raw, 8) != 0) raw = -1;
  }), "");
  ASSERT_GE(raw, 0);
  std::thread answering([raw] {
    for (int c; (c = ::accept(raw, nullptr, nullptr)) >= 0;) {
      (void)!::write(c, "SECRET-BANNER of the NAS\r\n\r\n", 28);
      ::close(c);
    }
  });
  // Runs on a failed ASSERT's early return too, since destroying a thread that is still joinable
  // ends the process. The shutdown makes accept fail and so ends the loop, join waits for that,
  // and only then is fd closed, so its number cannot be reused while the thread still needs it.
  struct stop {
    int fd;
    std::thread& t;
    ~stop() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
      ::close(fd);
    }
  } stopping{raw, answering};
  ASSERT_EQ(here.Within([&] {
    mine.emplace(secret, "10.9.0.1:8083");
    mine_loop.emplace(secret, "127.0.0.1:8082");
  }), "");

  const std::string pub = "http://198.51.100.2:8080", home = "http://10.9.0.2:8081";
  struct Case {
    std::string url, refused;  // refused: empty for a download that is made
  };
  const std::vector<Case> cases = {
      {pub + "/list", ""},
      {home + "/list", ""},
      {pub + "/to?u=" + pub + "/list", ""},
      {home + "/to?u=" + pub + "/list", ""},
      {pub + "/to?u=" + home + "/list", "an address of the internet sent it on to 10.9.0.2, inside a private network"},
      {pub + "/to?u=http://127.0.0.1:8082/", "127.0.0.1 is this machine itself"},
      {pub + "/to?u=http://10.9.0.1:8083/", "10.9.0.1 is an address of this machine"},
      {home + "/to?u=http://127.0.0.1:8082/", "127.0.0.1 is this machine itself"},
      {"http://127.0.0.1:8082/", "127.0.0.1 is this machine itself"},
      {"http://[::1]:8082/", "::1 is this machine itself"},
      {"http://localhost:8082/", "is this machine itself"},
      {"http://10.9.0.1:8083/", "10.9.0.1 is an address of this machine"},
      {"http://198.51.100.1:8083/", "198.51.100.1 is an address of this machine"},
      {"http://169.254.10.10/", "169.254.10.10 is a link-local address"},
      {"http://10.9.0.2:8084/", "a host of the household's network did not answer as a web server"},
  };
  ASSERT_EQ(here.Within([&] {
    const Reach reach = Reach::OfThisMachine();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      http::Client client;
      Ask a = ask(c.url);
      a.reach = reach;
      auto got = Get(base::context::Background(), client, a);
      if (c.refused.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        auto body = (*got)->ReadAll(100, kTooBig);
        EXPECT_EQ(body.value_or(""), "a.test\n");
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.refused), std::string::npos) << got.error().message();
      // The word comes from the host on port 8084, whose banner must not travel to the caller in
      // the error text.
      EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << got.error().message();
    }
  }), "");
  // The error texts alone do not show what was sent; the counts show that no request arrived.
  EXPECT_EQ(mine->Count(), 0u);
  EXPECT_EQ(mine_loop->Count(), 0u);
}

}  // namespace
}  // namespace zevra::download
