/*
 * Sends requests through a TestServer to the file handlers and checks the status, headers and body
 * that come back. SetUp builds the tree before each test, with the served part under web and one
 * file beside it. Two of the tests list their requests as Case tables, which Check runs in order
 * against a single server. The multipart answer has a test of its own, because its boundary is
 * random and the expected body has to be built from the response header.
 */
#include "internal/base/http/file_server.h"

#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "internal/base/http/httptest_test.h"

namespace zevra::base::http {
namespace {

using httptest::TempDir;
using httptest::TestServer;
using httptest::WriteFile;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "web/docs");
    std::filesystem::create_directories(dir_ / "web/empty/sub");
    WriteFile(dir_ / "web/index.html", "<html>start page</html>");
    WriteFile(dir_ / "web/app.js", "console.log(1)");
    // The length is given because the first byte is zero; without it the string would end there
    // and the file would be empty.
    WriteFile(dir_ / "web/data.bin", std::string("\x00\x01\x02\x03", 4));
    WriteFile(dir_ / "web/notes", "plain words");
    WriteFile(dir_ / "web/digits.txt", "0123456789");
    WriteFile(dir_ / "web/letters.txt", "abcdefghijklmnopqrstuvwxyz");
    WriteFile(dir_ / "web/nothing.txt", "");
    WriteFile(dir_ / "web/docs/index.html", "<html>docs</html>");
    WriteFile(dir_ / "web/empty/a&b.txt", "x");
    // Lies one level above the served root, so the dot-dot case fails if its content, or anything
    // but a 404, comes back.
    WriteFile(dir_ / "secret.txt", "outside the root");
    // A known modification time, for the conditional requests.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, (dir_ / "web/digits.txt").c_str(), times, 0);
  }

  // One request and its expected answer. method stands last with a default, so that the rows for
  // GET can leave it out.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::vector<std::pair<std::string, std::string>> want_headers;
    std::string want_body;  // checked when not "*"
    std::string method = "GET";
  };

  void Check(const Handler& h, const std::vector<Case>& cases) {
    TestServer srv(h);
    Client client;
    // Following a redirect would hide the 301 and its Location, which several cases check.
    client.follow_redirects = false;
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto req = NewRequest(context::Background(), tc.method, srv.URL(tc.path));
      ASSERT_TRUE(req.ok());
      for (const auto& [k, v] : tc.headers) req->header.Set(k, v);
      // A failed ASSERT leaves Check at once, so the cases after it do not run; a failed EXPECT
      // lets them go on.
      auto resp = client.Do(*req);
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status_code, tc.status);
      // Only the headers listed are compared. The 304 case expects an empty Content-Type, which is
      // how it checks that the header was removed.
      for (const auto& [k, v] : tc.want_headers) EXPECT_EQ(resp->header.Get(k), v) << k;
      std::string body = httptest::BodyOf(*resp);
      if (tc.want_body != "*") {
        EXPECT_EQ(body, tc.want_body);
      }
    }
  }

  TempDir dir_;
};

TEST_F(FileServerTest, ServesTheTree) {
  // The same moment as the 1700000000 seconds that SetUp stamps on digits.txt; the two must change
  // together.
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  // Exactly kMaxRanges one-byte ranges. They are sent alone for a 206, and with a seventeenth
  // added for the whole file.
  const std::string sixteen = "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15";
  // The refused range lists each single out one rule. 0-4,3-5 asks for 5 + 3 = 8 bytes of 10, so
  // the overlap and not the total turns it down. The 17 single bytes of letters.txt are fewer than
  // its 26 and share none, so only their number does. The accepted lists with several ranges leave
  // the body unchecked with "*", as the boundary cannot be known beforehand.
  std::vector<Case> cases = {
      {"root serves its index", "/", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>start page</html>"},
      {"type by extension", "/app.js", {}, 200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Content-Length", "14"}},
       "console.log(1)"},
      {"type sniffed: binary", "/data.bin", {}, 200, {{"Content-Type", "application/octet-stream"}}, "*"},
      {"type sniffed: text", "/notes", {}, 200, {{"Content-Type", "text/plain; charset=utf-8"}}, "plain words"},
      {"directory without slash is redirected", "/docs", {}, 301, {{"Location", "docs/"}}, ""},
      {"directory serves its index", "/docs/", {}, 200, {}, "<html>docs</html>"},
      {"index.html goes to its directory", "/docs/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"file with slash is redirected", "/app.js/", {}, 301, {{"Location", "../app.js"}}, ""},
      {"query kept on redirects", "/docs?x=1", {}, 301, {{"Location", "docs/?x=1"}}, ""},
      {"directory listing", "/empty/", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}},
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n"},
      {"missing file", "/nope.css", {}, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"},
      {"dot-dot cannot leave the root", "/../secret.txt", {}, 404, {}, "404 page not found\n"},
      {"last modified", "/digits.txt", {}, 200, {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}}, "0123456789"},
      {"not modified since", "/digits.txt", {{"If-Modified-Since", modified}}, 304, {{"Content-Type", ""}}, ""},
      {"modified since an earlier time", "/digits.txt", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200,
       {}, "0123456789"},
      {"unmodified-since fails", "/digits.txt", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, {}, ""},
      {"one range", "/digits.txt", {{"Range", "bytes=2-4"}}, 206,
       {{"Content-Range", "bytes 2-4/10"}, {"Content-Length", "3"}}, "234"},
      {"suffix range", "/digits.txt", {{"Range", "bytes=-3"}}, 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
      {"open range", "/digits.txt", {{"Range", "bytes=8-"}}, 206, {{"Content-Range", "bytes 8-9/10"}}, "89"},
      {"range past the end", "/digits.txt", {{"Range", "bytes=20-30"}}, 416, {{"Content-Range", "bytes */10"}},
       "invalid range: failed to overlap\n"},
      {"malformed range", "/digits.txt", {{"Range", "bytes=a-b"}}, 416, {}, "invalid range\n"},
      {"a suffix of no bytes", "/digits.txt", {{"Range", "bytes=-0"}}, 416, {{"Content-Range", "bytes */10"}},
       "invalid range: failed to overlap\n"},
      {"a suffix of an empty file", "/nothing.txt", {{"Range", "bytes=-3"}}, 416, {{"Content-Range", "bytes */0"}},
       "invalid range: failed to overlap\n"},
      {"a suffix of no bytes beside a range", "/digits.txt", {{"Range", "bytes=-0,1-2"}}, 206,
       {{"Content-Range", "bytes 1-2/10"}}, "12"},
      {"range with a stale If-Range", "/digits.txt",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, {}, "0123456789"},
      {"range with a current If-Range", "/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}}, 206, {}, "0"},
      {"HEAD sends the length only", "/digits.txt", {}, 200, {{"Content-Length", "10"}}, "", "HEAD"},
      // Ranges that would make the answer larger than the file get the whole.
      {"ranges that overlap", "/digits.txt", {{"Range", "bytes=0-4,3-5"}}, 200, {{"Content-Length", "10"}},
       "0123456789"},
      {"a range inside another", "/digits.txt", {{"Range", "bytes=0-5,5-5"}}, 200, {}, "0123456789"},
      {"the same range twice", "/digits.txt", {{"Range", "bytes=-2,8-9"}}, 200, {}, "0123456789"},
      {"more than 16 ranges", "/letters.txt", {{"Range", sixteen + ",16-16"}}, 200, {}, "abcdefghijklmnopqrstuvwxyz"},
      {"16 ranges", "/letters.txt", {{"Range", sixteen}}, 206, {}, "*"},
      {"ranges that touch", "/digits.txt", {{"Range", "bytes=0-1,2-3"}}, 206, {}, "*"},
  };
  Check(FileServer(dir_ / "web"), cases);
}

TEST_F(FileServerTest, SeveralRangesComeAsMultipart) {
  TestServer srv(FileServer(dir_ / "web"));
  Client client;
  auto req = NewRequest(context::Background(), "GET", srv.URL("/digits.txt"));
  req->header.Set("Range", "bytes=0-1,5-6");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_code, 206);
  const std::string type = resp->header.Get("Content-Type");
  // 31 is the length of this prefix, so what follows it in the header is the boundary.
  ASSERT_EQ(type.substr(0, 31), "multipart/byteranges; boundary=");
  const std::string b = type.substr(31);
  const std::string body = httptest::BodyOf(*resp);
  // Fixes the framing byte by byte: no line break before the first boundary, one before each later
  // boundary, and two more dashes after the last.
  EXPECT_EQ(body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                      b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" + b +
                      "--\r\n");
  // The server adds up the length before it writes the body, so this catches a part head or the
  // closing line being miscounted.
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(body.size()));
}

TEST_F(FileServerTest, ServeFileSendsOneFile) {
  const std::string web = dir_ / "web";
  // web is captured by value, so the handler holds its own copy of the path.
  Handler h = [web](ResponseWriter& w, Request& r) {
    // As the module file route does: a path made below a page folder.
    w.header().Set("X-Content-Type-Options", "nosniff");
    ServeFile(w, r, web + r.url.path);
  };
  // The dot-dot request would lead to a file that exists, so its 400 shows that the segment itself
  // is refused and not a failed lookup.
  std::vector<Case> cases = {
      {"a file", "/app.js", {}, 200, {{"X-Content-Type-Options", "nosniff"}}, "console.log(1)"},
      {"dot-dot is refused", "/docs/../app.js", {}, 400, {}, "invalid URL path\n"},
      {"index.html goes to ./", "/docs/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"a range", "/digits.txt", {{"Range", "bytes=9-"}}, 206, {}, "9"},
  };
  Check(h, cases);
}

}  // namespace
}  // namespace zevra::base::http
