#include "internal/download/download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/context/context.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::download {
namespace {

namespace http = base::http;
using testsupport::LoopbackWeb;

const Error kTooBig = base::errors::New("too big");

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
  Error err = got.ok() ? (*got)->ReadAll(100, kTooBig).error() : got.error();
  EXPECT_FALSE(err.ok());
  release();
}

}  // namespace
}  // namespace zevra::download
