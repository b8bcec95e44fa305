/*
 * Checks the parser line by line, the resolver file byte for byte, and the download against a web
 * server on the loopback interface. The download tests share a fixture: a test sets status_ and
 * body_, calls fetch(), and may then read from web_.Seen() the headers that were sent. The handler
 * reads both fields at each request, so one test can change the answer between two downloads.
 */
#include "internal/blocklist/blocklist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testsupport/loopback_web.h"

namespace zevra::blocklist {
namespace {

namespace http = base::http;
using ::testing::ElementsAre;
using testsupport::LoopbackWeb;

TEST(Parse, LinesOfEitherLayout) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // The longest label allowed. The case that adds one more 'a' makes it 64 characters and gives no
  // name.
  const std::string label63(63, 'a');
  const std::vector<Case> cases = {
      {"0.0.0.0 ads.tracker.test # tracker", {"ads.tracker.test"}},
      {"Ads.Tracker.TEST.", {"ads.tracker.test"}},
      {"127.0.0.1 localhost", {}},
      {"::1 ip6-localhost", {}},
      {"0.0.0.0 0.0.0.0", {}},
      {"0.0.0.0 a.test b.test", {}},
      {"192.168.1.1 x.test", {}},
      {"router", {}},
      {"_dmarc.mail.test", {"_dmarc.mail.test"}},
      {"||ads.test^", {}},
      {label63 + ".test", {label63 + ".test"}},
      {label63 + "a.test", {}},
      {"-ads.test", {}},
      {"ads-.test", {}},
      {"a..test", {}},
      {"\t:: \tspaced.test\r", {"spaced.test"}},
      {"127.0.0.1\tLOCALHOST.", {}},
      {"# only a comment", {}},
      {"x.test.. ", {}},
  };
  // Each line is parsed with and without a line end, since the last line of a list may lack one.
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line + "\n"), c.want) << c.line;
    EXPECT_EQ(Parse(c.line), c.want) << c.line << " (no line end)";
  }
}

TEST(Parse, OneEntryEachSortedAndALongLineSkipped) {
  // The '\r' is trimmed as white space, and "A.test." equals "a.test" only once its case and final
  // dot are gone.
  EXPECT_THAT(Parse("b.test\r\nA.test.\n0.0.0.0 a.test\n\nb.test\n"), ElementsAre("a.test", "b.test"));
  // A line of 65,536 bytes with its line end is read; one byte more is
  // skipped, and what follows it read on.
  // A name of n bytes: labels of nine x's, then one that makes up the rest.
  auto name = [](size_t n) {
    std::string s;
    while (n - s.size() > 16) s += "xxxxxxxxx.";
    // The loop leaves 7 to 16 bytes, so the last label is 3 to 12 x's and "test". For 65,535
    // bytes, 15 are left: 11 x's and "test".
    return s + std::string(n - s.size() - 4, 'x') + "test";
  };
  // Starts at -1, so that the 0 expected below shows that Parse wrote it.
  int64_t skipped = -1;
  const std::string fits = name(65535);
  // The long name begins with 'x' and so sorts after the two short ones.
  EXPECT_THAT(Parse("a.test\n" + fits + "\nb.test\n", &skipped), ElementsAre("a.test", "b.test", fits));
  EXPECT_EQ(skipped, 0);
  const std::string over = name(65536) + "\n";
  EXPECT_THAT(Parse("a.test\n" + over + "b.test\n" + over + "c.test", &skipped),
              ElementsAre("a.test", "b.test", "c.test"));
  EXPECT_EQ(skipped, 2);
}

TEST(Render, TheFileByteForByte) {
  EXPECT_EQ(Render("My list", {"a.test", "b.test"}),
            "# My list -- 2 names, written by the zevra\n"
            "# Generated. Edits here are replaced when the list is fetched again.\n"
            "address=/a.test/\n"
            "address=/b.test/\n");
  EXPECT_EQ(Render("Empty", {}),
            "# Empty -- 0 names, written by the zevra\n"
            "# Generated. Edits here are replaced when the list is fetched again.\n");
}

class FetchTest : public ::testing::Test {
 protected:
  // The server's answer: status, body and validators.
  int status_ = 200;
  std::string body_;
  // Declared after status_ and body_, which its handler reads through this: members are destroyed
  // in reverse order, so both outlive the server.
  LoopbackWeb web_{[this](http::ResponseWriter& w, http::Request&) {
    w.header().Set("ETag", "\"new\"");
    w.header().Set("Last-Modified", "Tue, 15 Dec 2026 08:00:00 GMT");
    w.WriteHeader(status_);
    // A 304 carries no body in HTTP.
    if (status_ != 304) (void)w.Write(body_);
  }};
  http::Client client_;

  base::errors::Result<Result> fetch(const std::string& etag = "", const std::string& modified = "") {
    return Fetch(base::context::Background(), client_, web_.URL("/list.txt"), etag, modified);
  }
};

TEST_F(FetchTest, AGoodListWithItsValidators) {
  body_ = "# hosts\n0.0.0.0 b.test\n0.0.0.0 a.test\n";
  auto r = fetch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Unchanged);
  EXPECT_THAT(r->Domains, ElementsAre("a.test", "b.test"));
  EXPECT_EQ(r->ETag, "\"new\"");
  EXPECT_EQ(r->Modified, "Tue, 15 Dec 2026 08:00:00 GMT");
  http::Header seen = web_.Seen().at(0);
  EXPECT_EQ(seen.Get("User-Agent"), "zevra-blocklist/1");
  EXPECT_EQ(seen.Get("Accept"), "text/plain, */*");
}

TEST_F(FetchTest, NotModifiedGivesBackWhatWasSent) {
  status_ = 304;
  // These validators differ from the "new" ones the server sends with its 304 too, so the checks
  // below tell which pair Fetch gave back.
  auto r = fetch("\"old\"", "Mon, 14 Dec 2026 08:00:00 GMT");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Unchanged);
  EXPECT_TRUE(r->Domains.empty());
  EXPECT_EQ(r->ETag, "\"old\"");
  EXPECT_EQ(r->Modified, "Mon, 14 Dec 2026 08:00:00 GMT");
  http::Header seen = web_.Seen().at(0);
  EXPECT_EQ(seen.Get("If-None-Match"), "\"old\"");
  EXPECT_EQ(seen.Get("If-Modified-Since"), "Mon, 14 Dec 2026 08:00:00 GMT");
}

TEST_F(FetchTest, Refusals) {
  status_ = 404;
  body_ = "a.test\n";
  EXPECT_EQ(fetch().error().message(), "HTTP 404");
  status_ = 200;
  body_ = "# nothing\n# but comments\n";
  EXPECT_EQ(fetch().error().message(), "the download contained no domains");
  // The length is given because the bytes include a zero, where a plain C string would end.
  body_ = std::string("\xff\xfe\x00\x01", 4);
  EXPECT_EQ(fetch().error().message(), "the download contained no domains");
}

TEST_F(FetchTest, ThirtyTwoMebibytesAndNotOneByteMore) {
  const size_t cap = 32 * 1024 * 1024;
  body_ = "x.test\n";
  // A comment line of 1,024 bytes. After the 7 bytes of "x.test\n", 32,767 of them fit, and 1,016
  // '#' and a line end fill the remaining 1,017 bytes.
  const std::string pad = "#" + std::string(1022, 'p') + "\n";
  while (body_.size() + pad.size() <= cap) body_ += pad;
  while (body_.size() < cap - 1) body_ += '#';
  body_ += '\n';
  ASSERT_EQ(body_.size(), cap);
  auto r = fetch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->Domains, ElementsAre("x.test"));
  // An empty line more: no new name, but one byte over the cap.
  body_ += "\n";
  auto over = fetch();
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::errors::Is(over.error(), ErrTooLarge));
  EXPECT_EQ(over.error().message(), "the list is larger than this zevra will download");
}

}  // namespace
}  // namespace zevra::blocklist
