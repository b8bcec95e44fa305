/*
 * Runs the URL parser, printer, escapers and query reader over literal inputs and compares parsed
 * fields, printed text or whole error messages. Most tests loop over a local table of cases, so a
 * new case is usually one more row. The tests share no state and can run in any order. Within a
 * loop, an ASSERT on ok() comes before the result is dereferenced; when it fails it ends that
 * whole test, so later rows are not tried.
 */
#include "internal/base/http/url.h"

#include "gtest/gtest.h"

namespace zevra::base::http {
namespace {

TEST(URL, ParseAndPrint) {
  struct Case {
    std::string in;
    std::string scheme, host, path, raw_path, query, fragment;
    std::string out;  // String(); "" means the same as in
  };
  // raw_path is filled only where escaping path afresh would not give the input back. "/a%20b"
  // reads as "/a b", which escapes to "/a%20b" again, so it stays empty; "/a%2Fb" reads as "/a/b",
  // which would print with a real slash, so the escaped form is kept.
  std::vector<Case> cases = {
      {"http://www.example.test", "http", "www.example.test", "", "", "", "", ""},
      {"http://www.example.test/", "http", "www.example.test", "/", "", "", "", ""},
      {"https://[fe80::1]:8443/a?b=1#top", "https", "[fe80::1]:8443", "/a", "", "b=1", "top", ""},
      // A link-local peer: the zone's "%25" is an escape, read once.
      {"http://[fe80::1%25eth0]:8080/", "http", "[fe80::1%eth0]:8080", "/", "", "", "", ""},
      {"http://[fe80::1%25%65th0]/", "http", "[fe80::1%eth0]", "/", "", "", "", "http://[fe80::1%25eth0]/"},
      {"http://[fe80::1%25%C3%BC]/", "http", "[fe80::1%\xc3\xbc]", "/", "", "", "", ""},
      {"http://module/clients?ids=a,b", "http", "module", "/clients", "", "ids=a,b", "", ""},
      {"http://h/a%20b", "http", "h", "/a b", "", "", "", ""},
      {"http://h/a%2Fb", "http", "h", "/a/b", "/a%2Fb", "", "", ""},
      {"http://h/?", "http", "h", "/", "", "", "", ""},
      // Nothing escaped and nothing to escape; then bytes the path escapes.
      {"http://h/a:b@c~_-.=/d", "http", "h", "/a:b@c~_-.=/d", "", "", "", ""},
      {"http://h/\xc3\xbc", "http", "h", "/\xc3\xbc", "/\xc3\xbc", "", "", "http://h/%C3%BC"},
      {"/relative/path?x", "", "", "/relative/path", "", "x", "", ""},
      {"HTTP://H/", "http", "H", "/", "", "", "", "http://H/"},
      {"mailto:someone@example.test", "mailto", "", "", "", "", "", ""},
      {"http://user@h/", "http", "h", "/", "", "", "", ""},
      // A host escapes bytes beyond ASCII, and "%" as "%25".
      {"http://%C3%BC/", "http", "\xc3\xbc", "/", "", "", "", ""},
      {"http://a%25b/", "http", "a%b", "/", "", "", "", ""},
      // A path alone that starts "//" prints as a path, not as a host.
      {"/%2Fh/a b", "", "", "//h/a b", "/%2Fh/a b", "", "", "/%2Fh/a%20b"},
      {"/%2F%2F", "", "", "///", "/%2F%2F", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, tc.scheme);
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->path, tc.path);
    EXPECT_EQ(u->raw_path, tc.raw_path);
    EXPECT_EQ(u->raw_query, tc.query);
    EXPECT_EQ(u->fragment, tc.fragment);
    // The only check on parts the table has no column for: the opaque text of "mailto:", the user
    // before "@" and the bare "?" must all survive into the printed URL.
    EXPECT_EQ(u->String(), tc.out.empty() ? tc.in : tc.out);
  }
}

// An empty want means the input must parse; otherwise the whole message has to match, including
// the quoted input, where the byte 0x7f shows as \x7f.
TEST(URL, Errors) {
  struct Case {
    std::string in, want;
  };
  // "a:b/c" has a valid scheme, while "1:x" does not because a scheme cannot start with a digit,
  // so its colon falls into the first path segment. In the zone of an IPv6 host "%20" is accepted
  // but "%0A" is not.
  for (const auto& tc : std::vector<Case>{
           {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
           {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
           {":foo", "parse \":foo\": missing protocol scheme"},
           {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
           {"a:b/c", ""},  // an opaque URL, not an error
           {"1:x", "parse \"1:x\": first path segment in URL cannot contain colon"},
           {"http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
           // A host may not escape an ASCII byte other than "%": not a line
           // break, nor a byte it could hold as it is.
           {"http://a%0D%0Ab/", "parse \"http://a%0D%0Ab/\": invalid URL escape \"%0D\""},
           {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
           {"http://[fe80::1%25a%0Ab]/", "parse \"http://[fe80::1%25a%0Ab]/\": invalid URL escape \"%0A\""},
           {"http://[fe80::%31%25eth0]/", "parse \"http://[fe80::%31%25eth0]/\": invalid URL escape \"%31\""},
           {"http://[fe80::1%25a%20b]/", ""},
       }) {
    auto u = ParseURL(tc.in);
    if (tc.want.empty()) {
      EXPECT_TRUE(u.ok()) << tc.in;
    } else {
      ASSERT_FALSE(u.ok()) << tc.in;
      EXPECT_EQ(u.error().message(), tc.want);
    }
  }
}

// A request's target read in parts: a plain path is its own path with
// nothing else, and a byte that is not plain (a query, an escape, a
// fragment, a byte to escape) is read as such.
TEST(URL, RequestTargetParts) {
  struct Case {
    std::string in;
    std::string path, raw_path, raw_query, host;
    // The default lets rows leave this out; only "/a?" sets it.
    bool force_query = false;
  };
  // "//twice/a" stays a path here and names no host. "/a!b" keeps a raw_path equal to its path,
  // because the default escaping would also escape the "!".
  for (const auto& tc : std::vector<Case>{
           {"/", "/", "", "", ""},
           {"/api/health", "/api/health", "", "", ""},
           {"//twice/a", "//twice/a", "", "", ""},
           {"/a:b@c;d=e,f+g$h&i~j_k-l.m/Z9", "/a:b@c;d=e,f+g$h&i~j_k-l.m/Z9", "", "", ""},
           {"/a?b=1", "/a", "", "b=1", ""},
           {"/a?", "/a", "", "", "", true},
           {"/a%41", "/aA", "/a%41", "", ""},
           {"/a%2Fb", "/a/b", "/a%2Fb", "", ""},
           {"/a!b", "/a!b", "/a!b", "", ""},
           {"/a b", "/a b", "/a b", "", ""},
           {"http://h:1/x", "/x", "", "", "h:1"},
       }) {
    SCOPED_TRACE(tc.in);
    auto u = ParseRequestURI(tc.in);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->path, tc.path);
    EXPECT_EQ(u->raw_path, tc.raw_path);
    EXPECT_EQ(u->raw_query, tc.raw_query);
    EXPECT_EQ(u->force_query, tc.force_query);
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->fragment, "");
    // In these rows a scheme and a host come together or not at all.
    EXPECT_EQ(u->scheme.empty(), tc.host.empty());
  }
  for (std::string_view bad : {"/a\x01b", "/a\x7f", "http://a%0D%0Ab/", "http://a%20b/"}) {
    EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
  }
}

TEST(URL, RequestTargets) {
  struct Case {
    std::string in;
    bool ok;
    std::string request_uri;
  };
  for (const auto& tc : std::vector<Case>{
           {"/", true, "/"},
           {"/a b", true, "/a%20b"},
           {"/a?x=1&y", true, "/a?x=1&y"},
           {"*", true, "*"},
           {"http://other/x", true, "/x"},
           {"relative", false, ""},
           {"", false, ""},
           {"/a#frag", true, "/a%23frag"},
       }) {
    SCOPED_TRACE(tc.in);
    auto u = ParseRequestURI(tc.in);
    ASSERT_EQ(u.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(u->RequestURI(), tc.request_uri);
    }
  }
  // The colons inside the brackets belong to the address; only what follows "]:" is the port.
  URL u = *ParseURL("http://[::1]:8080/x");
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "8080");
  u = *ParseURL("http://example.test/x");
  EXPECT_EQ(u.Hostname(), "example.test");
  EXPECT_EQ(u.Port(), "");
}

TEST(URL, Escaping) {
  struct Case {
    std::string in, query, path;
  };
  // '=' and '&' separate query parts, so only QueryEscape changes them; '/' and '?' are escaped by
  // both. "ü" is two bytes in UTF-8 and gives two escapes.
  for (const auto& tc : std::vector<Case>{
           {"", "", ""},
           {"abc-_.~123", "abc-_.~123", "abc-_.~123"},
           {"a b", "a+b", "a%20b"},
           {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
           {"ü", "%C3%BC", "%C3%BC"},
           {"100%", "100%25", "100%25"},
       }) {
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.in;
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.in;
    EXPECT_EQ(*QueryUnescape(tc.query), tc.in);
    EXPECT_EQ(*PathUnescape(tc.path), tc.in);
  }
  // '+' means a space only in a query; a path segment keeps it as it is.
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_EQ(QueryUnescape("%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(URL, Queries) {
  // Two pairs are dropped, c for its escape and d for its ';'. The error is the one for c, which
  // comes first.
  auto [v, err] = ParseQuery("b=2&a=1&a=x+y&flag&c=%zz&d=1;e=2");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "x y"}));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_FALSE(v.Has("c"));
  EXPECT_FALSE(v.Has("d"));
  // Sorting moves a before b, yet "1" stays ahead of "x y". A key given without '=' has an empty
  // value and prints as "flag=".
  EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2&flag=");
  // Set replaces both values of a with one.
  v.Set("a", "&");
  v.Del("flag");
  EXPECT_EQ(v.Encode(), "a=%26&b=2");
  EXPECT_EQ(ParseURL("http://h/?ids=a%2Cb")->Query().Get("ids"), "a,b");
}

}  // namespace
}  // namespace zevra::base::http
