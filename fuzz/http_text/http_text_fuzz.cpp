// Arbitrary text for one of the readers of request parts that come from
// outside (URLs and request targets, queries and their escaping, HTTP
// dates, Cookie and Set-Cookie fields): nothing may crash, and what a reader
// accepts, printed and read again, must give the same parts (a cookie set
// holds still once printed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/base/http/header.h"
#include "internal/base/http/url.h"

namespace {

namespace http = zevra::base::http;

[[noreturn]] void Fail(const char* what, const std::string& in, const std::string& out) {
  std::fprintf(stderr, "%s:\n  in:  %s\n  out: %s\n", what, in.c_str(), out.c_str());
  std::abort();
}

std::string Parts(const http::URL& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + u.userinfo + (u.has_userinfo ? "@" : "") +
         " host=" + u.host + " path=" + u.path + " raw_path=" + u.EscapedPath() + " query=" + u.raw_query +
         (u.force_query ? "?" : "") + " fragment=" + u.fragment;
}

void CheckURL(const std::string& s, bool request_uri) {
  auto u = request_uri ? http::ParseRequestURI(s) : http::ParseURL(s);
  if (!u.ok()) return;
  const std::string printed = u->String();
  auto again = request_uri ? http::ParseRequestURI(printed) : http::ParseURL(printed);
  if (!again.ok()) Fail("a printed URL does not parse", s, printed + ": " + again.error().message());
  // A path alone is printed so that it reads as a path: "./" before a first
  // segment with a colon (a path of its own), the second slash of a leading
  // "//" escaped (the same path).
  http::URL want = *u;
  if (u->scheme.empty() && u->host.empty() && !u->has_userinfo && u->opaque.empty()) {
    const std::string escaped = u->EscapedPath();
    if (printed.rfind("./", 0) == 0 && escaped.rfind("./", 0) != 0) {
      want.path = "./" + u->path;
      want.raw_path = "./" + escaped;
    } else if (escaped.rfind("//", 0) == 0) {
      want.raw_path = "/%2F" + escaped.substr(2);
    }
  }
  if (Parts(*again) != Parts(want)) Fail("a printed URL parses differently", Parts(want), Parts(*again));
  if (again->String() != printed) Fail("a URL prints differently the second time", printed, again->String());
}

void CheckQuery(const std::string& s) {
  auto [v, err] = http::ParseQuery(s);
  const std::string encoded = v.Encode();
  auto [again, err2] = http::ParseQuery(encoded);
  if (!err2.ok()) Fail("an encoded query does not parse", s, encoded + ": " + err2.message());
  // Encode sorts by key and keeps the order of one key's values.
  std::vector<http::Values::Pair> want = v.pairs();
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (again.pairs() != want) Fail("an encoded query parses differently", s, encoded);
  (void)err;
}

void CheckEscapes(const std::string& s) {
  auto q = http::QueryUnescape(http::QueryEscape(s));
  if (!q.ok() || *q != s) Fail("a query escape does not unescape to itself", s, http::QueryEscape(s));
  auto p = http::PathUnescape(http::PathEscape(s));
  if (!p.ok() || *p != s) Fail("a path escape does not unescape to itself", s, http::PathEscape(s));
  (void)http::QueryUnescape(s);
  (void)http::PathUnescape(s);
}

void CheckTime(const std::string& s) {
  auto t = http::ParseTime(s);
  if (!t.ok()) return;
  const std::string printed = http::FormatTime(*t);
  auto again = http::ParseTime(printed);
  if (!again.ok()) Fail("a printed date does not parse", s, printed + ": " + again.error().message());
  if (!(*again == *t)) Fail("a printed date parses to another time", s, printed);
}

void CheckCookies(const std::string& s) {
  http::Header h;
  h.Add("Cookie", s);
  const std::vector<http::Cookie> cookies = http::ReadCookies(h);
  std::string written;
  for (const auto& c : cookies) written += (written.empty() ? "" : "; ") + c.name + "=\"" + c.value + "\"";
  http::Header h2;
  h2.Add("Cookie", written);
  const std::vector<http::Cookie> again = http::ReadCookies(h2);
  if (again.size() != cookies.size()) Fail("cookies written back read as another number", s, written);
  for (size_t i = 0; i < again.size(); i++) {
    if (again[i].name != cookies[i].name || again[i].value != cookies[i].value) {
      Fail("a cookie written back reads differently", s, written);
    }
  }
}

// One cookie read from its printed text, or nullopt.
std::optional<http::Cookie> ReadOne(const std::string& printed) {
  http::Header h;
  h.Add("Set-Cookie", printed);
  auto cookies = http::ReadSetCookies(h);
  if (cookies.size() != 1) return std::nullopt;
  return cookies[0];
}

void CheckSetCookie(const std::string& s) {
  http::Header h;
  h.Add("Set-Cookie", s);
  for (const auto& c : http::ReadSetCookies(h)) {
    // Printing cleans attributes it would not send as read (a domain that
    // is no host name, bytes no path may hold), so after one round the
    // printed text must hold still.
    const std::string printed = c.String();
    if (printed.empty()) Fail("a cookie that was read does not print", s, "");
    auto once = ReadOne(printed);
    if (!once || once->name != c.name || once->value != c.value) Fail("a printed cookie reads differently", s, printed);
    const std::string again = once->String();
    auto twice = ReadOne(again);
    if (!twice || twice->String() != again) Fail("a cookie prints differently each round", printed, again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t which = in.ConsumeIntegral<uint8_t>();
  const std::string s = in.ConsumeRemainingBytesAsString();
  switch (which % 7) {
    case 0: CheckURL(s, false); break;
    case 1: CheckURL(s, true); break;
    case 2: CheckQuery(s); break;
    case 3: CheckEscapes(s); break;
    case 4: CheckTime(s); break;
    case 5: CheckCookies(s); break;
    default: CheckSetCookie(s); break;
  }
  return 0;
}
