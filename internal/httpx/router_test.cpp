#include "internal/httpx/router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/http/url.h"

namespace zevra::httpx {
namespace {

namespace http = base::http;

// What the router answered: the status, the two headers it may set, and
// the body (for a route: its pattern and the wildcard values it was given).
struct Answered : http::ResponseWriter {
  http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::errors::Result<size_t> Write(std::string_view d) override {
    WriteHeader(http::kStatusOK);
    body += d;
    return d.size();
  }
  http::Header h;
  int status = 0;
  std::string body;
};

Router sample() {
  Router mux;
  for (const char* p : {"GET /a/{id}", "GET /a/new", "POST /a/{id}", "/sub/", "/sub/deep/",
                        "GET /files/{id}/{path...}"}) {
    mux.Handle(p, [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(r.pattern + " id=" + r.PathValue("id") + " path=" + r.PathValue("path"));
    });
  }
  return mux;
}

TEST(Router, MatchesRedirectsAndRefuses) {
  const Router mux = sample();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // empty: not checked
    const char* location;
    const char* allow;
  } cases[] = {
      // The most specific pattern wins: a literal over a wildcard, a
      // longer path over its subtree, and GET takes HEAD too.
      {"GET", "/a/new", 200, "GET /a/new id= path=", "", ""},
      {"GET", "/a/x", 200, "GET /a/{id} id=x path=", "", ""},
      {"HEAD", "/a/x", 200, "GET /a/{id} id=x path=", "", ""},
      {"POST", "/a/x", 200, "POST /a/{id} id=x path=", "", ""},
      {"PUT", "/sub/", 200, "/sub/ id= path=", "", ""},
      {"GET", "/sub/x/y", 200, "/sub/ id= path=", "", ""},
      {"GET", "/sub/deep/z", 200, "/sub/deep/ id= path=", "", ""},
      {"GET", "/files/7/a/b/c", 200, "GET /files/{id}/{path...} id=7 path=a/b/c", "", ""},
      {"GET", "/files/7/a/", 200, "GET /files/{id}/{path...} id=7 path=a/", "", ""},
      // Only other methods take the path: 405 with all of them.
      {"DELETE", "/a/x", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/a/x/more", 404, "404 page not found\n", "", ""},
      // A subtree's root without its slash, and paths not in clean form,
      // are sent on with the query as it came.
      {"GET", "/sub?q=1", 301, "", "/sub/?q=1", ""},
      {"GET", "/a//x", 301, "", "/a/x", ""},
      {"GET", "/a/./b/../x?y", 301, "", "/a/x?y", ""},
      // A backslash is sent escaped, so no browser reads the target as
      // another host.
      {"GET", "/%5Cevil.example/.", 301, "", "/%5Cevil.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request r;
    r.method = c.method;
    r.url = *http::ParseRequestURI(c.target);
    Answered w;
    mux.Serve(w, r);
    EXPECT_EQ(w.status, c.status);
    if (*c.body != '\0') {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.h.Get("Location"), c.location);
    EXPECT_EQ(w.h.Get("Allow"), c.allow);
  }
  EXPECT_EQ(mux.Patterns().size(), 6u);
  EXPECT_EQ(mux.Patterns()[3], "/sub/");
}

TEST(Router, CleanPath) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d/");
  EXPECT_EQ(CleanPath("/.."), "/");
}

}  // namespace
}  // namespace zevra::httpx
