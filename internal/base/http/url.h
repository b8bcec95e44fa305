// URLs, query strings and their escaping, as Go's net/url reads and writes
// them, so that paths, redirects and query parameters come out byte for byte
// as browsers and peers expect.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::http {

using errors::Error;
using errors::Result;

// Query parameters in the order they were given; one key may repeat.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

  // "a=1&b=2", sorted by key (values of one key keep their order), each
  // part escaped with QueryEscape.
  std::string Encode() const;

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=x+y". Pairs holding a ';' or a bad escape are left out and
// the first such problem is returned beside the values, as Go does.
std::pair<Values, Error> ParseQuery(std::string_view query);

// Escaping of one query component ("a b" gives "a+b") and of one path
// segment ("a b/c" gives "a%20b%2Fc"), and their inverses. Unescaping
// fails on a '%' that two hexadecimal digits do not follow.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// A parsed URL: scheme://user@host/path?raw_query#fragment. path is
// unescaped; raw_path keeps the escaped form when it differs from the
// default escaping of path (as with "%2F" inside a segment).
struct URL {
  std::string scheme;
  std::string opaque;    // the part after "scheme:" of a URL without "//"
  std::string userinfo;  // as written, escaped
  bool has_userinfo = false;
  std::string host;  // "host" or "host:port"; IPv6 in brackets
  std::string path;
  std::string raw_path;
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;
  std::string fragment;

  // The whole URL in Go's canonical text.
  std::string String() const;
  // The path escaped for the wire.
  std::string EscapedPath() const;
  // What goes on a request line: the escaped path ("/" when empty) and the
  // query.
  std::string RequestURI() const;
  // The host without port and brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The query parameters; malformed pairs are passed over.
  Values Query() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Go's url.Parse: absolute or relative URLs, with a fragment.
Result<URL> ParseURL(std::string_view raw);
// Go's url.ParseRequestURI: what a request line carries (an absolute path,
// an absolute URL or "*"); no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

}  // namespace zevra::base::http
