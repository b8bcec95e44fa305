/*
 * Pins down how header fields are stored, looked up and written to the wire, and how dates,
 * cookies and media types turn into text and back. Many tests walk a table of inputs and wanted
 * results and put the input in the failure message, so that a failing row can be told. The block
 * test instead builds two headers side by side and demands that they agree, and the cookie test
 * holds FirstCookie against ReadCookies in the same way. Tests share no state: headers and tables
 * are local to the test that uses them.
 */
#include "internal/base/http/header.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace zevra::base::http {
namespace {

// Each part between hyphens gets a capital and then small letters, with no exception for
// well-known short forms: "www" becomes "Www". A key with a space or a colon comes back untouched,
// not partly recased.
TEST(Header, CanonicalKeys) {
  struct Case {
    std::string in, want;
  };
  for (const auto& tc : std::vector<Case>{{"content-type", "Content-Type"},
                                          {"X-ZEVRA-USER", "X-Zevra-User"},
                                          {"x-csrf-token", "X-Csrf-Token"},
                                          {"www-authenticate", "Www-Authenticate"},
                                          {"", ""},
                                          {"with space", "with space"},
                                          {"bad:colon", "bad:colon"}}) {
    EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want) << tc.in;
  }
}

// A block reads, changes and goes on the wire as the same fields added
// one by one would, wherever it stands and whatever is done after it.
TEST(Header, ABlockActsAsItsFieldsAddedOneByOne) {
  const std::vector<Header::Field> fields = {{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"},
                                             {"Vary", "Origin"}};
  // One block serves all the cases, and "a second block" adds it twice to the same header.
  // Changing a header after AddBlock must therefore leave the shared fields alone, or later cases
  // would start from a different block.
  auto block = std::make_shared<const Header::Block>(fields);
  struct Case {
    std::string name;
    // before runs ahead of the block and after runs behind it, so a case can put fields on either
    // side.
    std::function<void(Header&)> before, after;
  };
  const auto none = [](Header&) {};
  const std::vector<Case> cases = {
      {"alone", none, none},
      {"after a field", [](Header& h) { h.AddRaw("X-Request-Id", "abc"); }, none},
      {"fields after it", none, [](Header& h) { h.Set("Content-Type", "text/plain"); h.Add("Date", "today"); }},
      {"one of its keys set", none, [](Header& h) { h.Set("x-frame-options", "SAMEORIGIN"); }},
      {"one of its keys added", none, [](Header& h) { h.Add("Vary", "Cookie"); }},
      {"one of its keys gone", [](Header& h) { h.AddRaw("A", "1"); },
       [](Header& h) { h.Del("referrer-policy"); h.AddRaw("B", "2"); }},
      {"a key before it set twice over",
       [](Header& h) { h.AddRaw("A", "1"); h.AddRaw("B", "2"); h.AddRaw("A", "3"); },
       [](Header& h) { h.Set("a", "4"); h.AddRaw("C", "5"); }},
      {"a key on both sides gone",
       [](Header& h) { h.AddRaw("A", "1"); h.AddRaw("B", "2"); },
       [](Header& h) { h.AddRaw("A", "3"); h.Del("A"); h.Set("Vary", "*"); }},
      {"a second block", [](Header& h) { h.AddRaw("A", "1"); }, [&](Header& h) { h.AddBlock(block); }},
  };
  for (const Case& tc : cases) {
    Header with, plain;
    tc.before(with);
    tc.before(plain);
    with.AddBlock(block);
    for (const auto& [k, v] : fields) plain.AddRaw(k, v);
    // Here after adds the block itself. Running it on plain too would put a block in the reference
    // header, so plain gets the same fields one by one instead.
    const bool second = tc.name == "a second block";
    tc.after(with);
    if (second) {
      for (const auto& [k, v] : fields) plain.AddRaw(k, v);
    } else {
      tc.after(plain);
    }
    EXPECT_EQ(with.size(), plain.size()) << tc.name;
    EXPECT_EQ(with.WireSize(), plain.WireSize()) << tc.name;
    EXPECT_EQ(with.Wire(), plain.Wire()) << tc.name;
    // The keys mix spellings, and some are absent in many cases: for "alone", A, C and Date have
    // to be missing from both headers alike.
    for (std::string_view key : {"X-Frame-Options", "vary", "Referrer-Policy", "A", "C", "Date"}) {
      EXPECT_EQ(with.Has(key), plain.Has(key)) << tc.name << " " << key;
      EXPECT_EQ(with.Get(key), plain.Get(key)) << tc.name << " " << key;
      EXPECT_EQ(with.Values(key), plain.Values(key)) << tc.name << " " << key;
    }
    EXPECT_EQ(HeaderHasToken(with, "Vary", "origin"), HeaderHasToken(plain, "Vary", "origin")) << tc.name;
    // ForEach and the lookups run before with.fields(), which by the note on the last check copies
    // the block in. Moved behind that call, they would no longer test a header as AddBlock left
    // it.
    std::vector<Header::Field> seen;
    with.ForEach([&](const std::string& k, const std::string& v) { seen.emplace_back(k, v); });
    EXPECT_EQ(seen, plain.fields()) << tc.name;
    EXPECT_EQ(with.fields(), plain.fields()) << tc.name;
    EXPECT_EQ(with.Wire(), plain.Wire()) << tc.name;  // and once copied in
  }
  // A block alone must count as content for empty(), and clear() must drop it along with the
  // header's own fields.
  Header h;
  h.AddBlock(block);
  EXPECT_FALSE(h.empty());
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.Wire(), "");
}

TEST(Header, ValuesKeepOrderAndIgnoreCase) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Set("Content-Type", "text/plain");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both cookies: the first field takes c=3 and the second goes, which leaves two
  // lines on the wire, not three.
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{"c=3"});
  EXPECT_EQ(h.fields().front().first, "Set-Cookie");  // kept its place, canonical
  EXPECT_EQ(h.Wire(), "Set-Cookie: c=3\r\nContent-Type: text/plain\r\n");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Get answers a missing key with an empty string, so only Has can tell an absent field from an
  // empty one.
  EXPECT_EQ(h.Get("missing"), "");
}

// CR and LF each become one space, so a value cannot begin a field of its own: "a\r\nSet-Cookie:
// b" stays on one line with two spaces after the a. An empty value still writes its key, colon and
// space.
TEST(Header, WireTrimsValuesAndBlanksLineBreaks) {
  struct Case {
    std::vector<Header::Field> fields;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"A", "  x \t"}}, "A: x\r\n"},
      {{{"X-Evil", "a\r\nSet-Cookie: b"}, {"B", ""}}, "X-Evil: a  Set-Cookie: b\r\nB: \r\n"},
      {{{"Content-Type", "text/plain"}, {"Content-Length", "12"}}, "Content-Type: text/plain\r\nContent-Length: 12\r\n"},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [k, v] : c.fields) h.AddRaw(k, v);
    EXPECT_EQ(h.Wire(), c.want);
    // Appended behind what the buffer holds already, within what WireSize allows.
    std::string out = "HTTP/1.1 200 OK\r\n";
    h.AppendWire(out);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + c.want);
    // WireSize is an upper bound, not the exact length, since trimming may shorten a value such as
    // "  x \t".
    EXPECT_LE(c.want.size(), h.WireSize());
  }
}

// Fields of the same key are searched together, each split at its commas, and case is ignored in
// both key and token. X-Custom is found in the second field only.
TEST(Header, Tokens) {
  Header h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Connection", "x-custom");
  EXPECT_TRUE(HeaderHasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HeaderHasToken(h, "Connection", "X-Custom"));
  EXPECT_FALSE(HeaderHasToken(h, "Connection", "close"));
}

TEST(Header, StatusTexts) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(308), "Permanent Redirect");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(599), "");
}

TEST(Header, Dates) {
  const time::Time t = time::DateUTC(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(FormatTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same instant in local time must still print as GMT, whatever zone the test runs in.
  EXPECT_EQ(FormatTime(t.Local()), "Sun, 06 Nov 1994 08:49:37 GMT");
  // These are the three date forms of HTTP. The second has a two-digit year, where 94 must give
  // 1994, and the third names no zone and is read as UTC.
  for (std::string in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseTime(in);
    // ASSERT rather than EXPECT, because the next line dereferences got, which holds no time after
    // a failed parse.
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_TRUE(got->Equal(t)) << in;
  }
  // A zone other than GMT, a day its month does not have and text after a full date are all
  // errors, not read as far as they go.
  for (std::string bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT", "yesterday",
                          "Sun, 06 Nov 1994 08:49:37 GMT junk"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST(Header, SetCookieText) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // Starts from a default Cookie, so a field that fill leaves alone keeps its default and must add
  // nothing to the text.
  auto make = [](const std::function<void(Cookie&)>& fill) {
    Cookie c;
    fill(c);
    return c;
  };
  Cookie session = make([](Cookie& c) {
    c.name = "zevra_session";
    c.value = "tok";
    c.path = "/";
    c.secure = c.http_only = true;
    c.same_site = SameSite::kStrict;
  });
  Cookie gone = make([](Cookie& c) {
    c.name = "zevra_session";
    c.path = "/";
    // A negative max_age is written as Max-Age=0, which tells the client to drop the cookie at
    // once; left at its default, no Max-Age is written.
    c.max_age = -1;
  });
  Cookie expiring = make([](Cookie& c) {
    c.name = "a";
    c.value = "b";
    c.expires = time::DateUTC(2027, 1, 2, 3, 4, 5);
  });
  Cookie spaced = make([](Cookie& c) { c.name = "q", c.value = "has space"; });
  // The semicolon, quote and backslash are dropped from the value, which leaves xyz, while the
  // space in the cookie above is kept by quoting the whole value.
  Cookie dirty = make([](Cookie& c) { c.name = "d", c.value = "x;\"y\\z"; });
  // One leading dot is dropped from the domain. A bad domain further down costs only its
  // attribute, whereas a bad name makes the whole text empty.
  Cookie domain = make([](Cookie& c) { c.name = "k", c.value = "v", c.domain = ".example.test"; });
  Cookie lax = make([](Cookie& c) {
    c.name = "l", c.value = "v", c.max_age = 60;
    c.same_site = SameSite::kLax;
  });
  Cookie none = make([](Cookie& c) {
    c.name = "n", c.value = "v", c.secure = true;
    c.same_site = SameSite::kNone;
  });
  Cookie badname = make([](Cookie& c) { c.name = "bad name", c.value = "v"; });
  Cookie dots = make([](Cookie& c) { c.name = "k", c.value = "v", c.domain = "..example.test"; });
  Cookie empty_label = make([](Cookie& c) { c.name = "k", c.value = "v", c.domain = "a..example.test"; });
  // Whole strings are compared, so the order of attributes is fixed as well: HttpOnly, Secure,
  // then SameSite, whatever order fill set them in.
  for (const auto& tc : std::vector<Case>{
           {session, "zevra_session=tok; Path=/; HttpOnly; Secure; SameSite=Strict"},
           {gone, "zevra_session=; Path=/; Max-Age=0"},
           {expiring, "a=b; Expires=Sat, 02 Jan 2027 03:04:05 GMT"},
           {spaced, "q=\"has space\""},
           {dirty, "d=xyz"},
           {domain, "k=v; Domain=example.test"},
           {lax, "l=v; Max-Age=60; SameSite=Lax"},
           {none, "n=v; Secure; SameSite=None"},
           {badname, ""},
           // A domain of empty labels is not sent.
           {dots, "k=v"},
           {empty_label, "k=v"},
       }) {
    EXPECT_EQ(tc.c.String(), tc.want);
  }
}

TEST(Header, ReadingCookies) {
  Header h;
  h.Add("Cookie", "zevra_session=abc; theme=\"dark\"; bad name=x; empty=");
  h.Add("Cookie", "zevra_session=second");
  std::vector<Cookie> all = ReadCookies(h);
  // "bad name=x" is passed over without ending the read, so the four are the first session, theme,
  // empty and the session of the second field. Index 2 is therefore empty.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].name, "theme");
  EXPECT_EQ(all[1].value, "dark");
  EXPECT_EQ(all[2].value, "");
  std::vector<Cookie> named = ReadCookies(h, "zevra_session");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].value, "abc");
  // FirstCookie reads in place what ReadCookies gives first.
  h.Add("Cookie", "; ;odd=\"a\\b\"; late=\"\"; theme=light");
  for (const std::string_view name : {"zevra_session", "theme", "empty", "late", "bad name", "bad", "odd", "gone", ""}) {
    SCOPED_TRACE(name);
    std::vector<Cookie> want = ReadCookies(h, name);
    std::optional<std::string_view> got = FirstCookie(h, name);
    // FirstCookie must find nothing for an empty name, whatever ReadCookies lists for it.
    if (name.empty() || want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want.front().value);
    }
  }
  EXPECT_EQ(FirstCookie(h, "theme"), std::optional<std::string_view>("dark"));
  // A cookie that is there with an empty value differs from one that is missing, which is why
  // FirstCookie returns an optional.
  EXPECT_EQ(FirstCookie(h, "late"), std::optional<std::string_view>(""));
  // A value holds printable ASCII but for the double quote, the semicolon
  // (which ends it) and the backslash; a value with any other byte is
  // passed over.
  for (int b = 0; b < 256; ++b) {
    // With a semicolon the value is just "a" and the z stands in a part of its own, so the byte
    // never lies inside a value.
    if (b == ';') continue;
    Header one;
    // The letters on both sides keep the byte inside the value, where it cannot be taken for blank
    // space at an edge or a closing quote. Appending a char also keeps byte 0.
    one.AddRaw("Cookie", std::string("k=a") + static_cast<char>(b) + "z");
    const bool valid = b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
    EXPECT_EQ(FirstCookie(one, "k").has_value(), valid) << "byte " << b;
  }

  Header set;
  // The Expires date holds a comma, so the attributes must be split at semicolons alone.
  set.Add("Set-Cookie", "id=a3fWa; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Secure; HttpOnly; Path=/x; SameSite=Lax");
  set.Add("Set-Cookie", "gone=; Max-Age=0");
  set.Add("Set-Cookie", "no-equals-sign");
  std::vector<Cookie> got = ReadSetCookies(set);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "a3fWa");
  EXPECT_TRUE(got[0].secure);
  EXPECT_TRUE(got[0].http_only);
  EXPECT_EQ(got[0].path, "/x");
  EXPECT_EQ(got[0].same_site, SameSite::kLax);
  EXPECT_TRUE(got[0].expires.Equal(time::DateUTC(2015, 10, 21, 7, 28, 0)));
  // Reading mirrors writing: Max-Age=0 comes back as -1, the value that is written as Max-Age=0.
  EXPECT_EQ(got[1].max_age, -1);
}

TEST(Header, MediaTypes) {
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  struct Case {
    std::string data, want;
  };
  // Leading blanks are skipped, and a tag must match as a whole name: "<b>" is HTML, "<bogus>" is
  // text although it starts with the same letter. JSON has no type of its own here, and control
  // bytes make the data binary. Rows with zero bytes give their length, as a plain literal would
  // end at the first one.
  for (const auto& tc : std::vector<Case>{
           {"", "text/plain; charset=utf-8"},
           {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
           {"<b>bold</b>", "text/html; charset=utf-8"},
           {"<bogus>", "text/plain; charset=utf-8"},
           {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
           {"%PDF-1.7", "application/pdf"},
           {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
           {"GIF89a...", "image/gif"},
           {"\xFF\xD8\xFF\xE0", "image/jpeg"},
           {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
           {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
           {"{\"json\": true}", "text/plain; charset=utf-8"},
           {std::string("\x00\x01", 2) + "binary", "application/octet-stream"},
       }) {
    EXPECT_EQ(DetectContentType(tc.data), tc.want) << tc.data;
  }
}

}  // namespace
}  // namespace zevra::base::http
