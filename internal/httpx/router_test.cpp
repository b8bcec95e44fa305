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

// Each route answers its pattern and the wildcard values it was given.
Router routes(std::initializer_list<const char*> patterns) {
  Router mux;
  for (const char* p : patterns) {
    mux.Handle(p, [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(r.pattern + " id=" + r.PathValue("id") + " path=" + r.PathValue("path"));
    });
  }
  return mux;
}

Router sample() {
  return routes({"GET /a/{id}", "GET /a/new", "POST /a/{id}", "/sub/", "/sub/deep/", "GET /files/{id}/{path...}",
                 "/b/{id}", "GET /b/{id}", "/p/{id}/q", "/p/q/{id}", "/w/", "/w/{id}", "GET /t/{id}",
                 "GET /t/{path}", "POST /sub", "GET /files/{id}"});
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;  // empty: not checked
  const char* location;
  const char* allow;
};

void check(const Router& mux, std::initializer_list<Case> cases) {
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
}

TEST(Router, MatchesRedirectsAndRefuses) {
  const Router mux = sample();
  check(mux, {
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
      {"GET", "/files/7/a/b/", 200, "GET /files/{id}/{path...} id=7 path=a/b/", "", ""},
      {"GET", "/files/7/a", 200, "GET /files/{id}/{path...} id=7 path=a", "", ""},
      {"GET", "/files/7/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/", 200,
       "GET /files/{id}/{path...} id=7 path=a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/", "", ""},
      // The rest may be empty. A pattern that goes on beats the one it
      // extends, so the rest takes "/files/7" too, and sends it on to the
      // rest's root with its final slash.
      {"GET", "/files/7/", 200, "GET /files/{id}/{path...} id=7 path=", "", ""},
      {"GET", "/files/7", 301, "", "/files/7/", ""},
      // A method beats none; the segments decide before it, the first
      // that differs in kind; a wildcard beats a subtree; of two patterns
      // alike the first added wins.
      {"GET", "/b/x", 200, "GET /b/{id} id=x path=", "", ""},
      {"PUT", "/b/x", 200, "/b/{id} id=x path=", "", ""},
      {"GET", "/p/q/q", 200, "/p/q/{id} id=q path=", "", ""},
      {"GET", "/p/z/q", 200, "/p/{id}/q id=z path=", "", ""},
      {"GET", "/p/z/x", 404, "404 page not found\n", "", ""},
      {"GET", "/w/x", 200, "/w/{id} id=x path=", "", ""},
      {"GET", "/w/x/y", 200, "/w/ id= path=", "", ""},
      {"GET", "/t/x", 200, "GET /t/{id} id=x path=", "", ""},
      // Only other methods take the path: 405 with all of them.
      {"DELETE", "/a/x", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"DELETE", "/files/7", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/a/x/more", 404, "404 page not found\n", "", ""},
      {"GET", "/a/x/", 404, "404 page not found\n", "", ""},
      // A subtree's root without its slash, and paths not in clean form,
      // are sent on with the query as it came; the subtree's root goes
      // before a 405 and before a less specific subtree.
      {"GET", "/sub?q=1", 301, "", "/sub/?q=1", ""},
      {"POST", "/sub", 200, "POST /sub id= path=", "", ""},
      {"GET", "/sub/deep", 301, "", "/sub/deep/", ""},
      {"GET", "/a//x", 301, "", "/a/x", ""},
      {"GET", "/sub//deep/", 301, "", "/sub/deep/", ""},
      {"GET", "/a/./b/../x?y", 301, "", "/a/x?y", ""},
      {"GET", "/../a/x", 301, "", "/a/x", ""},
      {"GET", "/a/x/..", 301, "", "/a", ""},
      {"GET", "/sub/./", 301, "", "/sub/", ""},
      // Names that only begin or end with dots are no dot segments.
      {"GET", "/a/...", 200, "GET /a/{id} id=... path=", "", ""},
      {"GET", "/a/.x", 200, "GET /a/{id} id=.x path=", "", ""},
      {"GET", "/a/x.", 200, "GET /a/{id} id=x. path=", "", ""},
      // CONNECT is not sent on, but routed by its clean path.
      {"CONNECT", "/a/./x", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      // A backslash is sent escaped, so no browser reads the target as
      // another host.
      {"GET", "/%5Cevil.example/.", 301, "", "/%5Cevil.example", ""},
  });
  EXPECT_EQ(mux.Patterns().size(), 16u);
  EXPECT_EQ(mux.Patterns()[3], "/sub/");
}

// zevra-api's shape: the web pages as the subtree "/" under the API.
TEST(Router, TheRootSubtreeTakesWhatNoOtherRouteDoes) {
  const Router mux = routes({"/", "GET /api/session", "POST /api/session", "/api/m/{id}/"});
  check(mux, {
      {"GET", "/", 200, "/ id= path=", "", ""},
      {"GET", "/index.html", 200, "/ id= path=", "", ""},
      {"GET", "/api/session", 200, "GET /api/session id= path=", "", ""},
      {"HEAD", "/api/session", 200, "GET /api/session id= path=", "", ""},
      // A route for every method is no 405.
      {"DELETE", "/api/session", 200, "/ id= path=", "", ""},
      {"GET", "/api/session/", 200, "/ id= path=", "", ""},
      {"GET", "/api/nothing/here", 200, "/ id= path=", "", ""},
      {"GET", "/api/m/net/dhcp/leases", 200, "/api/m/{id}/ id=net path=", "", ""},
      {"GET", "/api/m/net", 301, "", "/api/m/net/", ""},
      {"GET", "/api/m", 200, "/ id= path=", "", ""},
      {"GET", "//", 301, "", "/", ""},
  });
}

TEST(Router, CleanPath) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("a/b"), "/a/b");
  EXPECT_EQ(CleanPath("*"), "/*");
  EXPECT_EQ(CleanPath("/a/b/."), "/a/b");
  EXPECT_EQ(CleanPath("/a/b/./"), "/a/b/");
  // Clean already: as it came.
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/a/.b/c./.../"), "/a/.b/c./.../");
}

}  // namespace
}  // namespace zevra::httpx
