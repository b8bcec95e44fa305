/*
 * Keeps, reads and writes HTTP header fields, and builds on them dates, cookies, media types and
 * the check of Transfer-Encoding. A header's fields sit in one list, into which a shared,
 * ready-written block may be slotted; readers walk the two in place, and spread() merges them as
 * soon as a caller needs one list or changes a key the block holds. The parsers share nextPart and
 * trimOWS for splitting and the token table for names, and pass views into the header's own
 * strings, so these hold only while the header stays unchanged. Cookie expiry times go through
 * FormatTime on the way out and ParseTime on the way in.
 */
#include "internal/base/http/header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "internal/base/format/format.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

namespace {

// Header names and the tokens compared here are ASCII by definition, so
// the tests are plain byte arithmetic, whatever the process's locale.
constexpr std::array<bool, 256> kTokenBytes = [] {
  // Every byte starts out false, so blanks, control bytes, separators such as ':' and all bytes
  // from 0x80 up are refused without being listed.
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) t[static_cast<unsigned char>(*p)] = true;
  return t;
}();

// Takes an unsigned char because a plain char may be negative for bytes from 0x80 up and would
// index before the table; callers cast first.
bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes the next part of s up to sep (or its end) into part, trimmed, and
// drops it from s; false once s is used up. Parts may come out empty (an
// empty text is one empty part); taking the last leaves s a null view,
// which is how the end is told from an empty last part.
bool nextPart(std::string_view& s, char sep, std::string_view& part) {
  // Tests the pointer and not the length: for "a," the first call leaves an empty view that still
  // points into the text, so the second call yields the empty last part, and only the third
  // returns false.
  if (s.data() == nullptr) return false;
  const size_t i = s.find(sep);
  part = trimOWS(s.substr(0, i));
  // The npos case must be split off, since npos + 1 wraps to 0 and substr(0) would hand back the
  // same text for ever.
  s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
  return true;
}

}  // namespace

// Upper-cases the first letter and each letter after a '-', and lower-cases the rest:
// "x-request-ID" becomes "X-Request-Id". An empty key comes back empty.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // Returns the key as given, not out, because out may be half rewritten by the time the bad
    // byte turns up.
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(key);
    c = upper ? upperASCII(c) : detail::LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

namespace {

// Appends "Key: value\r\n" for each field to out, sized once and copied
// into place: an answer carries a dozen fields, and appending piece by
// piece costs each piece a check of room.
size_t wireSize(const std::vector<Header::Field>& fields, size_t from, size_t to) {
  size_t size = 0;
  // The 4 covers ": " and "\r\n". The value is counted before trimming, so the sum is an upper
  // bound: "Host" with " a " counts 11 bytes, while appendWire writes the 9 of "Host: a\r\n".
  for (size_t i = from; i < to; ++i) size += fields[i].first.size() + fields[i].second.size() + 4;
  return size;
}

void appendWire(std::string& out, const std::vector<Header::Field>& fields, size_t from, size_t to) {
  const size_t at = out.size();
  // Grows to the upper bound first, so the raw copies below need no check of room. The write
  // pointer is taken after this, since the resize may move the buffer.
  out.resize(at + wireSize(fields, from, to));
  char* const begin = out.data() + at;
  char* p = begin;
  for (size_t i = from; i < to; ++i) {
    const auto& [k, v] = fields[i];
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = ':';
    *p++ = ' ';
    const std::string_view value = trimOWS(v);
    std::memcpy(p, value.data(), value.size());
    // Line breaks are rare; two quick searches spare the byte-by-byte pass.
    if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
      // Works on the copy in out, so the stored value keeps its line breaks. Each one becomes one
      // blank, which leaves the length, and thus p, right.
      for (char* c = p; c < p + value.size(); ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
      }
    }
    p += value.size();
    *p++ = '\r';
    *p++ = '\n';
  }
  // Cuts off the bytes that wireSize counted but trimming left unused; without this the text would
  // end in zero bytes.
  out.resize(at + static_cast<size_t>(p - begin));
}

}  // namespace

Header::Block::Block(std::vector<Field> fields) : fields_(std::move(fields)) {
  // Reads the member and not the parameter, which has been moved from by now. The text is made
  // once here, and fields_ must not change later or the two would disagree.
  appendWire(wire_, fields_, 0, fields_.size());
}

bool Header::Block::Holds(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return detail::EqualFold(f.first, key); });
}

void Header::AddBlock(std::shared_ptr<const Block> block) {
  // The old block has to be merged before the new position is taken, as merging lengthens the
  // list. With 3 own fields around a block of 4, the list grows to 7 and the new block stands at
  // 7, after all of them.
  if (block_) spread();
  block_at_ = fields_.size();
  block_ = std::move(block);
}

// Const because fields() calls it on const headers; it changes only the mutable members, and the
// order ForEach shows stays the same. The insert may move the whole list, so references into
// fields_ taken earlier no longer hold. The shared block is copied from, not moved, since other
// headers may hold it too.
void Header::spread() const {
  if (!block_) return;
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(block_at_), block_->fields_.begin(),
                 block_->fields_.end());
  block_.reset();
  block_at_ = 0;
}

// Compacts the list in one pass, moving each kept field down over the removed ones. It touches
// only the header's own fields, so callers spread the block first if it holds the key.
void Header::erase(std::string_view key, size_t from) {
  size_t kept = from;
  size_t at = block_at_;
  for (size_t i = from; i < fields_.size(); ++i) {
    if (detail::EqualFold(fields_[i].first, key)) {
      // Each field removed from before the block moves the block's place down by one. With fields
      // A, B, A, C and the block at 3, removing A from index 1 on leaves A, B, C and the block at
      // 2, still just before C. The test uses the old block_at_, because i counts old positions.
      if (i < block_at_) --at;
      continue;
    }
    // Skips the move while nothing has been removed yet, which would assign a field to itself.
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
  if (block_) block_at_ = at;
}

std::string Header::Get(std::string_view key) const {
  const std::string* found = nullptr;
  ForEach([&](const std::string& k, const std::string& v) {
    // ForEach cannot be stopped early, so the null test is what keeps the first match from being
    // overwritten by a later one. The pointer stays good because the walk changes nothing.
    if (found == nullptr && detail::EqualFold(k, key)) found = &v;
  });
  return found ? *found : "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  ForEach([&](const std::string& k, const std::string& v) {
    if (detail::EqualFold(k, key)) out.push_back(v);
  });
  return out;
}

bool Header::Has(std::string_view key) const {
  if (block_ && block_->Holds(key)) return true;
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return detail::EqualFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string_view value) {
  // Must come before the search below: merging may move the list and so void the iterator, and a
  // value held only by the block would be missed. A block without the key stays shared.
  if (block_ && block_->Holds(key)) spread();
  // The first field keeps its place, so a header set twice stays where it
  // was first written.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return detail::EqualFold(f.first, key); });
  if (it == fields_.end()) {
    Add(key, value);
    return;
  }
  it->second = std::string(value);
  // Starts just behind the field that was rewritten, so only the later duplicates go.
  erase(key, static_cast<size_t>(it - fields_.begin()) + 1);
}

// Makes the key canonical on the way in. Lookups ignore case, but GroupRepeatedFields compares
// keys byte for byte and relies on this form.
void Header::Add(std::string_view key, std::string_view value) { AddRaw(CanonicalHeaderKey(key), std::string(value)); }

void Header::Del(std::string_view key) {
  // A shared block cannot lose a field, so its fields are copied in first; otherwise the key would
  // still be found in the block after the delete.
  if (block_ && block_->Holds(key)) spread();
  erase(key, 0);
}

size_t Header::WireSize() const { return wireSize(fields_, 0, fields_.size()) + (block_ ? block_->wire_.size() : 0); }

std::string Header::Wire() const {
  std::string out;
  AppendWire(out);
  return out;
}

void Header::AppendWire(std::string& out) const {
  if (!block_) {
    appendWire(out, fields_, 0, fields_.size());
    return;
  }
  // One reservation covers the three appends below, which would otherwise each be free to move the
  // buffer.
  out.reserve(out.size() + WireSize());
  // Writes the own fields before the block, then the block's ready text, then the own fields after
  // it, the same order in which ForEach visits them.
  appendWire(out, fields_, 0, block_at_);
  out += block_->wire_;
  appendWire(out, fields_, block_at_, fields_.size());
}

bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token) {
  // Read in place: asked of every request and answer.
  bool found = false;
  h.ForEach([&](const std::string& k, const std::string& v) {
    // Once the token is found the remaining fields are still visited, and this test makes them
    // cost next to nothing. The return below leaves only the lambda, not the walk.
    if (found || !detail::EqualFold(k, key)) return;
    std::string_view rest = v;
    for (std::string_view part; nextPart(rest, ',', part);) {
      // Compares the whole trimmed element, so "close" is found in "keep-alive, Close" but not in
      // "closed".
      if (detail::EqualFold(part, token)) {
        found = true;
        return;
      }
    }
  });
  return found;
}

namespace detail {

// The views point at string literals and so stay valid for the life of the program. A code without
// a case, such as 306, gives an empty view.
std::string_view StatusTextView(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace detail

std::string StatusText(int code) { return std::string(detail::StatusTextView(code)); }

// ---- dates ----

namespace {

// Sunday comes first because FormatTime uses the weekday number as the index; the order must not
// change.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small reader over the fixed-layout date texts.
struct DateScanner {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Reads as many digits as it finds up to max_digits and fails below min_digits. After an earlier
  // failure it reads none and returns 0. Callers ask for at most four digits, so v cannot
  // overflow.
  int Num(size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < max_digits && n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
      v = v * 10 + (s[n] - '0');
      n++;
    }
    if (n < min_digits) ok = false;
    s.remove_prefix(std::min(n, s.size()));
    return v;
  }
  int Month() {
    for (size_t i = 0; i < kMonths.size(); i++) {
      if (s.substr(0, 3) == kMonths[i]) {
        s.remove_prefix(3);
        return static_cast<int>(i) + 1;
      }
    }
    ok = false;
    return 0;
  }
  // Takes the first word that s begins with, case and all, and does not look at what follows.
  // "Sunday" read with the short names leaves "day", which the next literal then refuses.
  void Word(const std::array<std::string_view, 7>& words) {
    for (auto w : words) {
      if (s.substr(0, w.size()) == w) {
        s.remove_prefix(w.size());
        return;
      }
    }
    ok = false;
  }
  void Clock(int& h, int& m, int& sec) {
    h = Num(2, 2);
    Lit(":");
    m = Num(2, 2);
    Lit(":");
    sec = Num(2, 2);
  }
};

// The month is checked before it indexes the table. February is listed with 29 days and the last
// line takes the 29th back in common years: 2000 and 2024 have it, 1900 and 2023 do not. A second
// of 60 is refused.
bool validDate(int year, int month, int day, int h, int m, int s) {
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || h > 23 || m > 59 || s > 59) return false;
  if (day > kDaysIn[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

}  // namespace

std::string FormatTime(const time::Time& t) {
  // Converted before any part is read, so that weekday, date and clock all belong to the same UTC
  // moment; near midnight the local day may differ.
  const time::Time u = t.UTC();
  return format::Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(u.Weekday())], u.Day(),
                        kMonths[static_cast<size_t>(u.Month() - 1)], u.Year(), u.Hour(), u.Minute(), u.Second());
}

Result<time::Time> ParseTime(std::string_view text) {
  // The three layouts HTTP/1.1 allows, a field after each '%': a and A the
  // short and long weekday, d the day, e the day with a blank before one
  // digit, b the month, Y and y the year in four and two digits, T the
  // clock; anything else stands for itself.
  static constexpr std::string_view kLayouts[] = {"%a, %d %b %Y %T GMT", "%A, %d-%b-%y %T GMT", "%a %b %e %T %Y"};
  for (std::string_view layout : kLayouts) {
    // Every layout starts again from the full text with a fresh scanner. "Sunday, 06-Nov-94
    // 08:49:37 GMT" fails the first layout at the "d" after "Sun", then fits the second and gives
    // 1994.
    DateScanner sc{text};
    int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
    for (size_t i = 0; i < layout.size(); i++) {
      // The second test lets a '%' at the very end of a layout count as a literal, so that the ++i
      // below never reads past the end.
      if (layout[i] != '%' || i + 1 == layout.size()) {
        sc.Lit(layout.substr(i, 1));
        continue;
      }
      switch (layout[++i]) {
        case 'a': sc.Word(kDays); break;
        case 'A': sc.Word(kLongDays); break;
        case 'd': day = sc.Num(2, 2); break;
        case 'e':
          // The layout's own blank has been eaten by now, so this takes the padding one: "Nov  6"
          // and "Nov 16" both read. Only one blank is skipped.
          if (!sc.s.empty() && sc.s.front() == ' ') sc.s.remove_prefix(1);
          day = sc.Num(1, 2);
          break;
        case 'b': month = sc.Month(); break;
        case 'Y': year = sc.Num(4, 4); break;
        case 'y':
          // Two-digit years as Go reads them: 69..99 are 1900s, the rest 2000s.
          year = sc.Num(2, 2);
          year += year >= 69 ? 1900 : 2000;
          break;
        case 'T': sc.Clock(h, m, sec); break;
        default: sc.ok = false;
      }
    }
    // Requires the text to be used up, so trailing bytes are an error. The weekday only has to be
    // a known name; it is not checked against the date.
    if (sc.ok && sc.s.empty() && validDate(year, month, day, h, m, sec)) {
      return time::DateUTC(year, month, day, h, m, sec);
    }
  }
  return format::Errorf("parsing time %s: not an HTTP date", format::Quote(text));
}

// ---- cookies ----

namespace {

// Read through a table: every signed-in request checks its whole token.
constexpr std::array<bool, 256> kCookieValueBytes = [] {
  std::array<bool, 256> t{};
  // Printable ASCII, with blank and comma allowed, though sanitizeCookieValue puts quotes round a
  // value that holds either.
  for (int b = 0x20; b < 0x7f; ++b) t[b] = b != '"' && b != ';' && b != '\\';
  return t;
}();

bool validCookieValueByte(unsigned char b) { return kCookieValueBytes[b]; }

bool validCookieName(std::string_view name) {
  // Needed because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

// The value without its double quotes, or false when it holds a byte no
// cookie value may hold.
bool parseCookieValue(std::string_view raw, std::string_view& out) {
  // The length test keeps a lone '"' from counting as both quotes; it is then refused by the loop.
  // A pair with nothing between them gives an empty value.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!validCookieValueByte(c)) return false;
  }
  // Set only on success. As raw is a copy of the view, a caller may pass the same variable for
  // both arguments, as eachCookie does.
  out = raw;
  return true;
}

std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validCookieValueByte(c)) out += static_cast<char>(c);
  }
  // Tested after the bad bytes are dropped, so the quotes added here are the only ones in the
  // result: a b;c comes out as "a bc" in quotes, which parseCookieValue takes off again.
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

std::string sanitizeCookiePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // A ';' would end the attribute and let the rest of the path read as another one, so it is
    // dropped. Quotes and backslashes stay, unlike in a cookie value.
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

bool validCookieDomain(std::string_view d) {
  // One leading dot is accepted and not counted in the length; Cookie::String leaves it out when
  // writing.
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return false;
  // A name of empty labels is no host name: printed without its first
  // dot, it would read as another domain than the one it was.
  if (d.front() == '.' || d.find("..") != std::string_view::npos) return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
  });
}

// Drops empty parts, so "a;;b;" gives just "a" and "b". The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> splitTrim(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view part; nextPart(s, sep, part);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Calls fn(name, value) for each well-formed pair of every Cookie header,
// in order, with the value's double quotes taken off, until fn returns
// false. The views point into h.
template <class Fn>
void eachCookie(const Header& h, Fn fn) {
  // fields() first merges a shared block into the list, so the views handed to fn point into the
  // header itself. fn must not change the header while the loop runs.
  for (const auto& [key, line] : h.fields()) {
    if (!detail::EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    for (std::string_view part; nextPart(rest, ';', part);) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      // Cuts at the first '=', so "t=a=b" has the value "a=b". The name is not trimmed again: "t
      // =a" is passed over, because a blank is no token byte. A part without '=' is a name with an
      // empty value.
      const std::string_view n = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(n) || !parseCookieValue(v, v)) continue;
      if (!fn(n, v)) return;
    }
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Builds the name and value first and then only the attributes that are set. A domain that fails
// the check is left out, while the rest of the cookie is still written.
std::string Cookie::String() const {
  if (!validCookieName(name)) return "";
  std::string b = name + "=" + sanitizeCookieValue(value);
  if (!path.empty()) b += "; Path=" + sanitizeCookiePath(path);
  if (!domain.empty() && validCookieDomain(domain)) {
    b += "; Domain=" + (domain.front() == '.' ? domain.substr(1) : domain);
  }
  if (!expires.IsZero() && expires.UTC().Year() >= 1601) b += "; Expires=" + FormatTime(expires);
  // Zero writes nothing, which is why "delete now" needs a negative number here and ReadSetCookies
  // turns a received 0 into -1.
  if (max_age > 0) {
    b += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    b += "; Max-Age=0";
  }
  if (http_only) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: b += "; SameSite=Lax"; break;
    case SameSite::kStrict: b += "; SameSite=Strict"; break;
    case SameSite::kNone: b += "; SameSite=None"; break;
  }
  return b;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view name) {
  std::vector<Cookie> out;
  eachCookie(h, [&](std::string_view n, std::string_view v) {
    if (name.empty() || n == name) {
      Cookie c;
      c.name = std::string(n);
      c.value = std::string(v);
      out.push_back(std::move(c));
    }
    // Returning true goes on to the next pair, so a name sent twice gives two cookies.
    return true;
  });
  return out;
}

std::optional<std::string_view> FirstCookie(const Header& h, std::string_view name) {
  std::optional<std::string_view> found;
  eachCookie(h, [&](std::string_view n, std::string_view v) {
    if (n != name) return true;
    // A cookie with an empty value gives an optional that holds an empty view, which is distinct
    // from finding no cookie.
    found = v;
    return false;
  });
  return found;
}

std::vector<Cookie> ReadSetCookies(const Header& h) {
  std::vector<Cookie> out;
  // Each field carries one cookie and is never split at commas, since an Expires date has one of
  // its own. The views below point into line, so everything kept is copied into the cookie.
  for (const auto& line : h.Values("Set-Cookie")) {
    std::vector<std::string_view> parts = splitTrim(line, ';');
    if (parts.empty()) continue;
    size_t eq = parts[0].find('=');
    // Stricter than eachCookie: here a first part without '=' drops the whole line, where a Cookie
    // header would give an empty value.
    if (eq == std::string_view::npos) continue;
    Cookie c;
    c.name = std::string(trimOWS(parts[0].substr(0, eq)));
    std::string_view value;
    if (!validCookieName(c.name) || !parseCookieValue(trimOWS(parts[0].substr(eq + 1)), value)) continue;
    c.value = std::string(value);
    for (size_t i = 1; i < parts.size(); i++) {
      size_t e = parts[i].find('=');
      // Attribute names match in any case and unknown ones are ignored. Of a repeated attribute
      // the last usable value wins.
      std::string attr = lower(trimOWS(parts[i].substr(0, e)));
      std::string_view val = e == std::string_view::npos ? std::string_view() : trimOWS(parts[i].substr(e + 1));
      if (attr == "path") {
        c.path = std::string(val);
      } else if (attr == "domain") {
        c.domain = std::string(val);
      } else if (attr == "expires") {
        // A date that cannot be read is ignored and leaves the cookie as it was.
        if (auto t = ParseTime(val); t.ok()) c.expires = *t;
      } else if (attr == "max-age") {
        std::string_view digits = val;
        const bool negative = !digits.empty() && digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        // At most 17 digits always fit an int64_t, so stoll cannot throw for range, and the digit
        // test rules out signs and blanks it would accept. Anything else leaves max_age alone.
        if (!digits.empty() && digits.size() < 18 &&
            std::all_of(digits.begin(), digits.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
          const int64_t n = std::stoll(std::string(digits));
          // "3600" stays 3600, while "0" and "-5" both become -1, because 0 in the struct means
          // that no Max-Age was given.
          c.max_age = (negative || n == 0) ? -1 : n;
        }
      } else if (attr == "secure") {
        c.secure = true;
      } else if (attr == "httponly") {
        c.http_only = true;
      } else if (attr == "samesite") {
        std::string s = lower(val);
        c.same_site = s == "lax" ? SameSite::kLax : s == "strict" ? SameSite::kStrict
                      : s == "none"                 ? SameSite::kNone
                                                    : SameSite::kDefault;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- media types ----

std::string TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Table entries must be lower case and start with the dot, as only the argument is lowered:
  // ".HTML" is found, "html" is not.
  const std::string e = lower(ext);
  for (const auto& [k, v] : kTypes) {
    if (k == e) return std::string(v);
  }
  return "";
}

// Tries the signatures in a fixed order and returns at the first hit: byte order marks, markup,
// exact leading bytes, the two container formats, and last a scan that tells text from binary.
// Empty data falls through to plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };

  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Markup signatures are looked for after leading white space, each
  // followed by a blank or '>' so that "<b" does not match "<body-less".
  std::string_view ws = data;
  while (!ws.empty() && std::strchr("\t\n\x0c\r ", ws.front()) != nullptr && ws.front() != 0) ws.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (std::string_view sig : kHtml) {
    // One byte more than the signature is needed, because the byte after it is read below. Text
    // that ends right after "<html" is therefore not taken for HTML.
    if (ws.size() <= sig.size()) continue;
    bool match = true;
    for (size_t i = 0; i < sig.size() && match; i++) {
      match = std::toupper(static_cast<unsigned char>(ws[i])) == static_cast<unsigned char>(sig[i]);
    }
    if (match && (ws[sig.size()] == ' ' || ws[sig.size()] == '>')) return "text/html; charset=utf-8";
  }
  if (ws.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Entries that begin with a zero byte need their length spelled out: a plain literal would end
  // at that byte, and the empty signature left over would match any data.
  static const std::pair<std::string_view, std::string_view> kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"ID3", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
  };
  for (const auto& [sig, type] : kExact) {
    if (starts(sig)) return std::string(type);
  }
  // The signature stands in two pieces with four varying bytes between them. The length tests come
  // first because substr throws when its start lies past the end.
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";

  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape pass as text, and so does every byte
    // from 0x7F up, which lets UTF-8 through.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// ---- message framing ----

namespace detail {

namespace {

// Whether two of the fields have one name; the keys are canonical.
bool hasRepeats(const std::vector<Header::Field>& fields) {
  // A request has a handful of fields: comparing each pair costs less
  // than sorting their names.
  if (fields.size() <= 16) {
    // At 16 fields this is at most 120 comparisons, with nothing allocated.
    for (size_t i = 1; i < fields.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (fields[i].first == fields[j].first) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.emplace_back(f.first);
  // Sorting puts equal names side by side, so looking at neighbours is enough. Only views are
  // sorted; the fields keep their order.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

// Rebuilds the header so that fields of one name stand together at the place of the first. A, B,
// A, C gets the groups 0, 1, 0, 3 and comes out as A, A, B, C. Without repeats the order is left
// as it is.
void GroupRepeatedFields(Header& h) {
  if (!hasRepeats(h.fields())) return;
  // A copy, because fields() returns the header's own list and clear() below empties it.
  std::vector<Header::Field> fields = h.fields();
  // Each field goes with the first of its name, in the order they came.
  std::unordered_map<std::string_view, size_t> first;
  std::vector<size_t> group(fields.size());
  // emplace leaves an existing entry alone and returns it, so each field gets the index of the
  // first field of its name.
  for (size_t i = 0; i < fields.size(); ++i) group[i] = first.emplace(fields[i].first, i).first->second;
  std::vector<size_t> order(fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort must be stable: fields of one group compare equal, and their values have to keep the
  // order in which they came.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return group[a] < group[b]; });
  h.clear();
  for (size_t i : order) h.AddRaw(std::move(fields[i].first), std::move(fields[i].second));
}

// Returns a 400 fault for a header that is malformed or contradicts itself, a 501 fault for a
// well-formed coding that is not supported, and an empty one otherwise. "chunked" alone passes,
// "gzip, chunked" gives 501, and "chunked, gzip" gives 400. The order of the tests decides which
// fault is reported.
FramingFault CheckFraming(const Header& h, int proto_minor) {
  const std::vector<std::string> values = h.Values("Transfer-Encoding");
  if (values.empty()) return {};
  auto malformed = [](std::string reason) { return FramingFault{400, std::move(reason)}; };
  // Every coding named, across all the fields, in order.
  std::vector<std::string_view> codings;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view element = trimOWS(rest.substr(0, comma));
      // Catches an empty value as well as "chunked," and "a,,b", since the loop also looks at what
      // follows the last comma.
      if (element.empty()) return malformed("empty element in Transfer-Encoding");
      const size_t semi = element.find(';');
      std::string_view name = trimOWS(element.substr(0, semi));
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return isTokenByte(static_cast<unsigned char>(c));
          })) {
        return malformed("malformed Transfer-Encoding");
      }
      // chunked takes no parameters; another coding's are its own affair,
      // and it is refused as unknown below.
      if (semi != std::string_view::npos && detail::EqualFold(name, "chunked")) {
        return malformed("malformed Transfer-Encoding");
      }
      // The names are views into values, which must stay alive and unchanged until the function
      // ends.
      codings.push_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The two fields each state where the body ends, so a message with both could be cut at
  // different places by different readers.
  if (h.Has("Content-Length")) return malformed("both Transfer-Encoding and Content-Length");
  if (proto_minor < 1) return malformed("Transfer-Encoding in an HTTP/1.0 message");
  const auto chunked = std::count_if(codings.begin(), codings.end(), [](std::string_view c) {
    return detail::EqualFold(c, "chunked");
  });
  if (chunked > 1) return malformed("chunked applied more than once");
  if (chunked == 1 && !detail::EqualFold(codings.back(), "chunked")) return malformed("chunked is not the last coding");
  // Only a single chunked gets past this. The 400 cases are gone by now, so what remains is a
  // well-formed list that names another coding.
  if (codings.size() != 1 || chunked != 1) {
    std::string list;
    for (const std::string& v : values) list += (list.empty() ? "" : ", ") + v;
    return FramingFault{501, format::Format("unsupported transfer encoding: %q", list)};
  }
  return {};
}

}  // namespace detail

}  // namespace zevra::base::http
