/*
 * Splits URLs and query strings into their parts and writes them back, following the rules of Go's
 * net/url. shouldEscape holds the table of which byte may stand as it is in which part; escaping,
 * unescaping and the quick tests for plain paths all rest on it. ParseURL cuts off the fragment
 * and ParseRequestURI does not, and both rely on parse, which takes off scheme, query and
 * authority in that order and leaves the path to setPath. A path is kept unescaped, along with its
 * written form when escaping would not give that back, so that printing a parsed URL keeps its
 * spelling.
 */
#include "internal/base/http/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/format/format.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

namespace {

using format::Errorf;

// Names the part of a URL a byte stands in. It selects the reserved characters that stay
// unescaped, and for kHost and kZone it also makes unescape refuse input it would let through
// elsewhere.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Takes only digits for which isHex holds; any other character gives a meaningless number. 'b'
// gives 'b' - 'a' + 10 = 11.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's shouldEscape.
bool shouldEscape(unsigned char c, Mode mode) {
  // In the C locale bytes from 0x80 up are not alphanumeric, so UTF-8 text falls through to the
  // end and is escaped byte by byte.
  if (std::isalnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Only characters that would end or split the part need an escape. In a whole path that is
      // '?', which would start the query; a single segment must also protect '/', ';' and ','. For
      // a host the characters that get this far, '/', '?' and '@', leave the switch and are
      // escaped.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". A space becomes '+'
// only in a query component and "%20" elsewhere. A real '+' in a query component is written "%2B",
// so the two stay distinct when read back.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte is unsigned, so that c >> 4 is an index from 0 to 15 for values from 0x80 up as well.
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The size test comes first and keeps the two digit reads in range. With "%4" at the end, 0
      // + 2 >= 2 holds and the escape is refused; "%41" gives 2 >= 3, which does not. The text
      // quoted in the error is cut to what is left of the string.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape %s", format::Quote(bad));
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is '/'.
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host escapes only bytes beyond ASCII and the "%25" of a zone: an
      // escaped ASCII byte is one a host may not hold (a line break, say)
      // or one it needs no escape for. A zone may also escape a space and
      // any byte a host may hold as it is.
      const bool escaped_percent = s.substr(i, 3) == "%25";
      // So "%C3" passes in a host, and "%41" is refused although it is just an 'A'.
      if (mode == Mode::kHost && v < 0x80 && !escaped_percent) {
        return Errorf("invalid URL escape %s", format::Quote(s.substr(i, 3)));
      }
      // In a zone "%20" and "%41" pass, and "%0A" does not, because a host could not hold a line
      // break as it stands.
      if (mode == Mode::kZone && !escaped_percent && v < 0x80 && v != ' ' && shouldEscape(v, Mode::kHost)) {
        return Errorf("invalid URL escape %s", format::Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      // Unescaped ASCII that escape would have to rewrite, such as a space or '/', is an error in
      // a host. Bytes from 0x80 up are taken as they are, and '%' never gets here.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        return Errorf("invalid character %s in host name", format::Quote(std::string_view(&s[i], 1)));
      }
      out += c;
    }
  }
  return out;
}

// Go's validEncoded: s holds only bytes that may stand unescaped in a path,
// or escapes.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        // '[' and ']' are accepted in a written path although escape would encode them, so a path
        // spelled with them keeps its spelling. A '%' is let through without a look at its digits;
        // EscapedPath runs unescape afterwards, which checks them.
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Wraps the cause with %w, so callers can still test for it with errors::Is, and quotes the URL as
// it was given.
Error parseError(std::string_view raw, const Error& err) {
  return Errorf("parse %s: %w", format::Quote(raw), err);
}

// The scheme and the rest, or an error for a URL that starts with ':'.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none.
      if (i == 0) return std::pair<std::string, std::string_view>("", raw);
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>(scheme, raw.substr(i + 1));
    }
    return std::pair<std::string, std::string_view>("", raw);
  }
  return std::pair<std::string, std::string_view>("", raw);
}

bool validOptionalPort(std::string_view port) {
  // No port at all and a lone ':' are both accepted; after the colon only digits may follow.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Everything after the last ']' has to be a port. Colons inside the brackets belong to the
    // address and are not looked at.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return errors::New("missing ']' in host");
    std::string_view port = host.substr(i + 1);
    if (!validOptionalPort(port)) return Errorf("invalid port %s after host", format::Quote(port));
    // A zone (RFC 6874, "%25" and its name) has escapes of its own; the rest
    // is unescaped as any host, so that printing and reading again give the
    // same host.
    if (size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" is read in three pieces: "[fe80::1", "%25en0", which becomes "%en0",
      // and "]:80". The result is "[fe80::1%en0]:80", with brackets and port still in it; Hostname
      // and Port take them apart later.
      ZEVRA_ASSIGN_OR_RETURN(std::string before, unescape(host.substr(0, zone), Mode::kHost));
      ZEVRA_ASSIGN_OR_RETURN(std::string name, unescape(host.substr(zone, i - zone), Mode::kZone));
      ZEVRA_ASSIGN_OR_RETURN(std::string after, unescape(host.substr(i), Mode::kHost));
      return before + name + after;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view port = host.substr(i);
    if (!validOptionalPort(port)) return Errorf("invalid port %s after host", format::Quote(port));
  }
  return unescape(host, Mode::kHost);
}

Error setPath(URL& u, std::string_view p) {
  // As a rule a request's path holds nothing escaped and nothing to
  // escape: then it is its own unescaped and escaped form.
  if (std::none_of(p.begin(), p.end(), [](unsigned char c) { return shouldEscape(c, Mode::kPath); })) {
    u.path = std::string(p);
    u.raw_path.clear();
    return Error();
  }
  auto path = unescape(p, Mode::kPath);
  if (!path.ok()) return path.error();
  u.path = *path;
  const std::string esc = escape(u.path, Mode::kPath);
  // raw_path is filled only when it says more than path does. "/a%20b" gives "/a b", which escapes
  // back to the same text, so it stays empty. "/a%2Fb" gives "/a/b", which escapes to "/a/b", so
  // the written form is kept or the escaped slash would be lost.
  u.raw_path = (esc == p) ? "" : std::string(p);
  return Error();
}

Result<URL> parse(std::string_view raw, bool via_request) {
  // Checked before any splitting, so that no part can carry a line break into a request line or
  // header. The byte is unsigned, and UTF-8 passes.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return errors::New("net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return errors::New("empty url");
  URL u;
  // The target of a server-wide OPTIONS request. It has no leading '/', so the checks below would
  // refuse it in a request.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  ZEVRA_ASSIGN_OR_RETURN(auto scheme_rest, getScheme(raw));
  u.scheme = scheme_rest.first;
  std::string_view rest = scheme_rest.second;

  if (rest.size() > 0 && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      // A scheme without a slash after it, as in "mailto:a@b": the remainder "a@b" is kept as it
      // stands and not read as host or path. The query has been taken off already.
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return errors::New("invalid URI for request");
    // Reached for text such as "1a:b/c", where getScheme found no scheme. The colon at 2 comes
    // before the slash at 4, so the first segment could be mistaken for a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return errors::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = std::string_view();
    }
    // The last '@' divides, so "a@b@h" has the user part "a@b" and the host "h". The user part
    // keeps its written form, and String writes it back unchanged.
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    ZEVRA_ASSIGN_OR_RETURN(u.host, parseHost(host));
  }
  ZEVRA_RETURN_IF_ERROR(setPath(u, rest));
  return u;
}

}  // namespace

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  // Returns the first value in order of insertion. A missing key and an empty value both give "";
  // Has tells them apart.
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

void Values::Set(std::string_view key, std::string_view value) {
  // Drops all earlier values of the key, and the new pair goes to the end of the list, not to the
  // old place.
  Del(key);
  Add(key, value);
}

void Values::Add(std::string_view key, std::string_view value) { pairs_.emplace_back(key, value); }

void Values::Del(std::string_view key) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; }),
               pairs_.end());
}

std::string Values::Encode() const {
  std::vector<Pair> sorted = pairs_;
  // The sort is stable, so values of one key keep their order: b=2, a=1, b=1 becomes
  // "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Returns what could be read together with the first error, so a caller may use one without the
// other. "a=1&b=%zz&c=3" gives a and c plus the error for "%zz".
std::pair<Values, Error> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looked for before unescaping, so a semicolon written as "%3B" is accepted as part of a
    // value.
    if (part.find(';') != std::string_view::npos) {
      if (first.ok()) first = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // Only the first '=' divides: "a=b=c" has the value "b=c". Without one the whole part is the
    // key and its value is empty, so "k" reads like "k=".
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key.ok()) {
      if (first.ok()) first = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value.ok()) {
      if (first.ok()) first = value.error();
      continue;
    }
    values.Add(*key, *value);
  }
  return {std::move(values), first};
}

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }
// Meant for one segment: a '/' in it becomes "%2F" and cannot add a level to the path. Unlike in a
// query, '+' means itself in both directions.
std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }

// ---- URL ----

std::string URL::EscapedPath() const {
  // Uses the written form only while it still decodes to path. When a caller has changed path
  // alone, the stale raw_path is passed over and path is escaped anew.
  if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) buf += "//";
      if (has_userinfo) buf += userinfo + "@";
      // The '%' before a zone turns into "%25" again here, which is the form parseHost expects.
      if (!host.empty()) buf += escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Keeps host and path apart: host "h" with path "a" prints as "//h/a" and not as "//ha".
    if (!p.empty() && p.front() != '/' && !host.empty()) buf += "/";
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme, and a path alone that starts "//" as a host: its second
      // slash is written escaped, which reads back as the same path.
      size_t colon = p.find(':');
      size_t slash = p.find('/');
      // "a:b" is written "./a:b", and "//x" becomes "/%2Fx".
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) buf = "./";
      if (p.rfind("//", 0) == 0) p.replace(0, 2, "/%2F");
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + escape(fragment, Mode::kFragment);
  return buf;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // "[::1]:80" has its ']' at 4, so the three characters from 1 on, "::1", are the name. If the
    // bracket is never closed, everything after '[' is returned.
    size_t i = h.find(']');
    return std::string(i == std::string_view::npos ? h.substr(1) : h.substr(1, i - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon, at 2, lies before the ']' at 4 and belongs to the address, so there
  // is no port. In "[::1]:80" the colon at 5 comes after it and "80" is returned.
  if (h.find(']') != std::string_view::npos && h.find(']') > colon) return "";
  std::string_view port = h.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return "";
  }
  return std::string(port);
}

// Parses raw_query anew on each call and drops the error, so malformed pairs are simply absent.
// Changes to the result do not reach the URL.
Values URL::Query() const { return ParseQuery(raw_query).first; }

Result<URL> ParseURL(std::string_view raw) {
  std::string_view rest = raw;
  std::string_view frag;
  // Split off before anything else, so that a '?' after the '#' belongs to the fragment: "/a#b?c"
  // has no query.
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  auto u = parse(rest, false);
  if (!u.ok()) return parseError(raw, u.error());
  if (!frag.empty()) {
    auto f = unescape(frag, Mode::kFragment);
    if (!f.ok()) return parseError(raw, f.error());
    u->fragment = *f;
  }
  return u;
}

namespace detail {

// Unlike ParseURL it does not split at '#': "/a#b" gives the path "/a#b". On an error u is left as
// it was.
Error ParseRequestURIInto(std::string_view raw, URL& u) {
  // As a rule a request names a plain path: a "/" and bytes that need no
  // escape (so no query, fragment, escape or control byte). The full parse
  // of one gives the path as it stands and nothing else.
  static const std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = !shouldEscape(static_cast<unsigned char>(c), Mode::kPath);
    return t;
  }();
  if (!raw.empty() && raw.front() == '/' &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; })) {
    // Sets path and no other field, so u has to come in blank; the full parse below replaces all
    // of it.
    u.path.assign(raw.data(), raw.size());
    return Error();
  }
  auto parsed = parse(raw, true);
  if (!parsed.ok()) return parseError(raw, parsed.error());
  u = std::move(*parsed);
  return Error();
}

}  // namespace detail

Result<URL> ParseRequestURI(std::string_view raw) {
  // A new URL, as the short way through ParseRequestURIInto requires.
  URL u;
  ZEVRA_RETURN_IF_ERROR(detail::ParseRequestURIInto(raw, u));
  return u;
}

}  // namespace zevra::base::http
