#include "internal/base/json/json.h"

#include <boost/json/value.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"

namespace zevra::base::json {

using format::Format;

namespace {

// Deeper documents are refused, so that decoding (which recurses for dynamic
// values) keeps its stack small on any thread.
constexpr size_t kMaxDepth = 1000;

// A type failure travelling up to Unmarshal, which words it.
const Error kPending = Error::New("json: type failure");

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII bytes that go into a string literal as they are (Go's htmlSafeSet).
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = false;
    safe[static_cast<int>('\\')] = false;
    safe[static_cast<int>('<')] = false;
    safe[static_cast<int>('>')] = false;
    safe[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;

// Eight bytes at a time: a word with the high bit of each byte set where
// the byte is not in kSafe (below 0x20, from 0x80 up, or one of " \ < > &).
// Bytes above the first flagged one may be flagged wrongly (a borrow runs
// upward), so only the lowest flag is read.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

constexpr uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t BytesOf(uint64_t w, unsigned char c) { return ZeroBytes(w ^ (kOnes * c)); }

// Below 0x20 or from 0x80 up in one test; " (0x22) and & (0x26) are the two
// bytes that 0x04 set makes 0x26, < (0x3c) and > (0x3e) the two that 0x02
// set makes 0x3e.
constexpr uint64_t UnsafeBytes(uint64_t w) {
  return ((((w - kOnes * 0x20) & ~w) | w) & kHighs) | BytesOf(w | kOnes * 0x04, '&') |
         BytesOf(w | kOnes * 0x02, '>') | BytesOf(w, '\\');
}

// The eight bytes at p as a word whose lowest byte is p[0].
uint64_t LoadWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The index of the first byte from i on that stops(word) flags (the high
// bit of each such byte, the lowest byte first), or n; eight bytes at a
// time, and byte by byte through plain(byte) in a text shorter than eight.
template <class Stops, class Plain>
size_t WordRun(const unsigned char* p, size_t i, size_t n, Stops stops, Plain plain) {
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t m = stops(LoadWord(p + i)); m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  if (n >= 8 && i < n) {
    // The last eight bytes, shifted so that p[i] is the lowest: the zero
    // bytes shifted in from the top are flagged, so the first flag is at
    // a flagged byte or at n.
    const uint64_t m = stops(LoadWord(p + n - 8) >> (8 * (8 - (n - i))));
    return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  while (i < n && plain(p[i])) ++i;
  return i;
}

// The index of the first byte from i on that is not in kSafe, or n.
size_t SafeRun(const unsigned char* p, size_t i, size_t n) {
  return WordRun(
      p, i, n, [](uint64_t w) { return UnsafeBytes(w); }, [](unsigned char c) { return c < 0x80 && kSafe.safe[c]; });
}

// The index of the first byte from i on that ends a run of plain bytes in
// a string literal being checked (below 0x20, " or \\), or n.
size_t StringRun(const unsigned char* p, size_t i, size_t n) {
  return WordRun(
      p, i, n,
      [](uint64_t w) { return (((w - kOnes * 0x20) & ~w) & kHighs) | BytesOf(w, '"') | BytesOf(w, '\\'); },
      [](unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; });
}

// Appends s as a string literal, lead (when not 0) before it and tail
// (when not 0) after it: a member's key is ,"key":
void AppendQuoted(std::string* out, std::string_view s, char lead = 0, char tail = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = SafeRun(p, 0, n);
  if (i == n) {
    // Nothing to escape (every key, as a rule): one growth of the output.
    const size_t at = out->size();
    const size_t pre = lead != 0 ? 1 : 0;
    out->resize(at + pre + n + 2 + (tail != 0 ? 1 : 0));
    char* d = out->data() + at;
    if (pre != 0) *d++ = lead;
    d[0] = '"';
    if (n != 0) std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    if (tail != 0) d[n + 2] = tail;
    return;
  }
  out->reserve(out->size() + n + 8);
  if (lead != 0) out->push_back(lead);
  out->push_back('"');
  size_t start = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // Not in kSafe, else SafeRun would have passed it.
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      start = ++i;
    } else {
      const format::Rune r = format::DecodeRune(s.substr(i));
      if (format::IsInvalid(r)) {
        out->append(s.data() + start, i - start);
        *out += "\\ufffd";
        start = ++i;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out->append(s.data() + start, i - start);
        *out += "\\u202";
        out->push_back(kHex[r.rune & 0xF]);
        i += r.size;
        start = i;
      } else {
        i += r.size;
      }
    }
    i = SafeRun(p, i, n);
  }
  out->append(s.data() + start, n - start);
  out->push_back('"');
  if (tail != 0) out->push_back(tail);
}

// Go's quoteChar: the byte as a rune, quoted with single quotes.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  format::AppendRune(&r, static_cast<unsigned char>(c));
  std::string q = format::Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error SyntaxFailure(std::string message, size_t offset) {
  return Error::WithPayload(std::move(message), SyntaxError{offset}, ErrSyntax);
}

// Checks the syntax of one value, iteratively, with Go's error texts.
class Scanner {
 public:
  // depth: the brackets open around the text, for a value checked in
  // place inside a larger one; they count towards the limit.
  explicit Scanner(std::string_view s, size_t depth = 0) : s_(s), depth_(depth) {}

  size_t pos() const { return i_; }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  Error Fail(std::string_view context) const {
    if (i_ >= s_.size()) return Eof();
    return SyntaxFailure("invalid character " + QuoteChar(s_[i_]) + " " + std::string(context), i_);
  }

  Error Eof() const { return SyntaxFailure("unexpected end of JSON input", s_.size()); }

  Error Value() {
    // The open brackets: a short text holds the usual few in place.
    std::string stack;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      const char c = s_[i_];
      bool done_value = true;
      if (c == '{' || c == '[') {
        if (depth_ + stack.size() >= kMaxDepth) return Fail("exceeded max depth");
        stack.push_back(c);
        ++i_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          stack.pop_back();
        } else if (c == '{') {
          ZEVRA_RETURN_IF_ERROR(Key());
          done_value = false;
        } else {
          done_value = false;
        }
      } else if (c == '"') {
        ZEVRA_RETURN_IF_ERROR(String());
      } else if (c == '-' || IsDigit(c)) {
        ZEVRA_RETURN_IF_ERROR(Number());
      } else if (c == 't') {
        ZEVRA_RETURN_IF_ERROR(Literal("true"));
      } else if (c == 'f') {
        ZEVRA_RETURN_IF_ERROR(Literal("false"));
      } else if (c == 'n') {
        ZEVRA_RETURN_IF_ERROR(Literal("null"));
      } else {
        return Fail("looking for beginning of value");
      }
      if (!done_value) continue;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return Error();
        SkipSpace();
        if (i_ >= s_.size()) return Eof();
        const char d = s_[i_];
        if (stack.back() == '{') {
          if (d == ',') {
            ++i_;
            SkipSpace();
            ZEVRA_RETURN_IF_ERROR(Key());
            break;
          }
          if (d == '}') {
            ++i_;
            stack.pop_back();
            continue;
          }
          return Fail("after object key:value pair");
        }
        if (d == ',') {
          ++i_;
          break;
        }
        if (d == ']') {
          ++i_;
          stack.pop_back();
          continue;
        }
        return Fail("after array element");
      }
    }
  }

 private:
  Error Key() {
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] != '"') return Fail("looking for beginning of object key string");
    ZEVRA_RETURN_IF_ERROR(String());
    SkipSpace();
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] != ':') return Fail("after object key");
    ++i_;
    return Error();
  }

  Error String() {
    ++i_;
    const size_t n = s_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    for (;;) {
      i_ = StringRun(p, i_, n);
      if (i_ >= n) return Eof();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c != '\\') return Fail("in string literal");
      ++i_;
      if (i_ >= n) return Eof();
      const char e = s_[i_];
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= n) return Eof();
          if (!IsHex(s_[i_])) return Fail("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) return Fail("in string escape code");
      ++i_;
    }
  }

  Error Number() {
    const size_t n = s_.size();
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= n) return Eof();
      if (!IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < n && s_[i_] == '.') {
      ++i_;
      if (i_ >= n) return Eof();
      if (!IsDigit(s_[i_])) return Fail("after decimal point in numeric literal");
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n) return Eof();
      if (!IsDigit(s_[i_])) return Fail("in exponent of numeric literal");
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    return Error();
  }

  Error Literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) {
        i_ = s_.size();
        return Eof();
      }
      if (s_[i_ + k] != word[k]) {
        i_ += k;
        return Fail(Format("in literal %s (expecting %s)", word, QuoteChar(word[k])));
      }
    }
    i_ += word.size();
    return Error();
  }

  std::string_view s_;
  size_t depth_;
  size_t i_ = 0;
};

// Whether a number text that the float parser found out of range is tiny
// (it then reads as zero, as Go's ParseFloat has it) rather than huge.
bool IsTiny(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  bool nonzero = false;
  long mag = 0;
  long int_digits = 0;
  for (; i < n && IsDigit(t[i]); ++i) {
    if (!nonzero && t[i] != '0') {
      nonzero = true;
      mag = -int_digits;
    }
    ++int_digits;
  }
  if (nonzero) mag += int_digits - 1;
  if (i < n && t[i] == '.') {
    ++i;
    long k = 0;
    for (; i < n && IsDigit(t[i]); ++i) {
      ++k;
      if (!nonzero && t[i] != '0') {
        nonzero = true;
        mag = -k;
      }
    }
  }
  long exp = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < n && IsDigit(t[i]); ++i) {
      if (exp < 1000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return nonzero && mag + exp < 0;
}

template <class F>
bool ParseFloatText(std::string_view text, F* out) {
  F v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size() && IsTiny(text)) {
    *out = text[0] == '-' ? -F(0) : F(0);
    return true;
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

// Go's float encoding: the shortest digits that read back as the same
// float, fixed notation unless the magnitude is below 1e-6 or from 1e21.
void AppendFloat(std::string* out, double f, int bits) {
  char buf[64];
  std::to_chars_result r{};
  bool eform = false;
  if (bits == 32) {
    const float g = static_cast<float>(f);
    r = std::to_chars(buf, buf + sizeof buf, g, std::chars_format::scientific);
    const float a = std::fabs(g);
    eform = a != 0 && (a < 1e-6f || a >= 1e21f);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const double a = std::fabs(f);
    eform = a != 0 && (a < 1e-6 || a >= 1e21);
  }
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (!t.empty() && t[0] == '-') {
    out->push_back('-');
    t.remove_prefix(1);
  }
  const size_t epos = t.find('e');
  std::string digits;
  for (char c : t.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view es = t.substr(epos + 1);
  const bool eneg = !es.empty() && es[0] == '-';
  if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (eneg) exp = -exp;

  if (eform) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    *out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    *out += digits;
    out->append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out->append(digits, 0, static_cast<size_t>(exp + 1));
    out->push_back('.');
    out->append(digits, static_cast<size_t>(exp + 1));
  } else {
    *out += "0.";
    out->append(static_cast<size_t>(-exp - 1), '0');
    *out += digits;
  }
}

// Whether compacting valid JSON text may change it: it holds white space,
// one of < > &, or a byte from 0x80 up (U+2028 and U+2029 start so). Text
// that Marshal wrote holds none of them as a rule.
bool MayChangeInCompact(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = LoadWord(p + i);
    // Below 0x21 or from 0x80 up, or one of the three.
    const uint64_t m = ((((w - kOnes * 0x21) & ~w) | w) & kHighs) | BytesOf(w, '<') | BytesOf(w, '>') | BytesOf(w, '&');
    if (m != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] <= 0x20 || p[i] >= 0x80 || p[i] == '<' || p[i] == '>' || p[i] == '&') return true;
  }
  return false;
}

// Appends valid JSON text without insignificant white space, escaping in
// strings what Marshal escapes (Go's compact with escapeHTML). The bytes
// between the ones that matter are appended a run at a time.
void AppendCompact(std::string* out, std::string_view s) {
  if (!MayChangeInCompact(s)) {
    out->append(s);
    return;
  }
  out->reserve(out->size() + s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Outside strings: up to white space or the start of a string.
    size_t j = i;
    while (j < n && !IsSpace(s[j]) && s[j] != '"') ++j;
    out->append(s.data() + i, j - i);
    if (j >= n) break;
    if (s[j] != '"') {
      i = j + 1;
      continue;
    }
    // A string, from its opening quote to its closing one.
    out->push_back('"');
    i = j + 1;
    for (;;) {
      j = i;
      while (j < n && s[j] != '"' && s[j] != '\\' && s[j] != '<' && s[j] != '>' && s[j] != '&' && s[j] != '\xE2') ++j;
      out->append(s.data() + i, j - i);
      if (j >= n) return;
      const char c = s[j];
      if (c == '"') {
        out->push_back('"');
        i = j + 1;
        break;
      }
      if (c == '\\') {
        // The escape and the byte it escapes.
        out->append(s.data() + j, std::min<size_t>(2, n - j));
        i = j + 2;
      } else if (c == '\xE2') {
        if (j + 2 < n && s[j + 1] == '\x80' && (s[j + 2] == '\xA8' || s[j + 2] == '\xA9')) {
          *out += "\\u202";
          out->push_back(kHex[s[j + 2] & 0xF]);
          i = j + 3;
        } else {
          out->push_back(c);
          i = j + 1;
        }
      } else {
        *out += "\\u00";
        out->push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out->push_back(kHex[c & 0xF]);
        i = j + 1;
      }
      if (i >= n) return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

void Encoder::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Float(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    const char* text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    Fail(Error::Wrap(Format("json: unsupported value: %s", text), ErrUnsupportedValue));
    out_ += "null";
    return;
  }
  AppendFloat(&out_, v, bits);
}

void Encoder::String(std::string_view s) { AppendQuoted(&out_, s); }

void Encoder::Key(std::string_view key) { AppendQuoted(&out_, key, 0, ':'); }

void Encoder::RawText(std::string_view text) {
  if (Error err = Validate(text); !err.ok()) {
    Fail(Error::Wrap(Format("json: invalid raw value: %s", err.message()), ErrInvalidValue));
    out_ += "null";
    return;
  }
  AppendCompact(&out_, text);
}

void Encoder::DynamicValue(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Float(v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      BeginArray();
      bool first = true;
      for (const Value& x : v.get_array()) {
        if (!first) Comma();
        first = false;
        DynamicValue(x);
      }
      EndArray();
      break;
    }
    case boost::json::kind::object: {
      BeginObject();
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) Comma();
        first = false;
        Key(std::string_view(kv.key().data(), kv.key().size()));
        DynamicValue(kv.value());
      }
      EndObject();
      break;
    }
  }
}

void Encoder::Struct(const Fields& fields) {
  out_ += '{';
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Fields::Entry& e = fields[i];
    if ((e.flags & kOmitEmpty) && e.ops->empty(e.member)) continue;
    AppendQuoted(&out_, e.name, first ? 0 : ',', ':');
    first = false;
    e.ops->encode(*this, e.member);
  }
  out_ += '}';
}

void Encoder::Fail(Error err) {
  if (err_.ok()) err_ = std::move(err);
}

// ---------------------------------------------------------------------------
// Decoder

Error Decoder::Start() {
  Scanner sc(data_);
  ZEVRA_RETURN_IF_ERROR(sc.Value());
  if (opts_.first_value_only) {
    data_ = data_.substr(0, sc.pos());
  } else {
    sc.SkipSpace();
    if (sc.pos() < data_.size()) return sc.Fail("after top-level value");
  }
  pos_ = 0;
  return Error();
}

void Decoder::SkipSpace() {
  while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
}

Decoder::Kind Decoder::Peek() {
  SkipSpace();
  if (pos_ >= data_.size()) return Kind::kNull;
  switch (data_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

void Decoder::Skip() {
  SkipSpace();
  const size_t n = data_.size();
  if (pos_ >= n) return;
  auto skip_string = [&] {
    ++pos_;
    while (pos_ < n) {
      const char c = data_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '"') {
        ++pos_;
        return;
      } else {
        ++pos_;
      }
    }
  };
  const char c = data_[pos_];
  if (c == '"') {
    skip_string();
  } else if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos_ < n) {
      const char d = data_[pos_];
      if (d == '"') {
        skip_string();
        continue;
      }
      ++pos_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return;
      }
    }
  } else {
    while (pos_ < n && !IsSpace(data_[pos_]) && data_[pos_] != ',' && data_[pos_] != '}' && data_[pos_] != ']') ++pos_;
  }
  if (pos_ > n) pos_ = n;
}

Error Decoder::TypeFailure(detail::TypeNameFn type) {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  failure_ = TypeError{kNames[static_cast<int>(Peek())], "", type()};
  Skip();
  return kPending;
}

Error Decoder::NumberFailure(std::string_view text, detail::TypeNameFn type) {
  failure_ = TypeError{"number " + std::string(text), "", type()};
  return kPending;
}

std::string_view Decoder::NumberText() {
  SkipSpace();
  const size_t start = pos_;
  while (pos_ < data_.size()) {
    const char c = data_[pos_];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++pos_;
  }
  return data_.substr(start, pos_ - start);
}

bool Decoder::Expect(Kind want, Error* err, detail::TypeNameFn type) {
  const Kind k = Peek();
  if (k == want) return true;
  if (k == Kind::kNull) {
    Skip();
  } else {
    *err = TypeFailure(type);
  }
  return false;
}

Error Decoder::ReadBool(bool* out) {
  Error err;
  if (!Expect(Kind::kBool, &err, [] { return std::string("bool"); })) return err;
  *out = data_[pos_] == 't';
  Skip();
  return Error();
}

Error Decoder::ReadInt(int64_t* out, int64_t min, int64_t max, detail::TypeNameFn type) {
  Error err;
  if (!Expect(Kind::kNumber, &err, type)) return err;
  std::string_view text = NumberText();
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) {
    return NumberFailure(text, type);
  }
  *out = v;
  return Error();
}

Error Decoder::ReadUint(uint64_t* out, uint64_t max, detail::TypeNameFn type) {
  Error err;
  if (!Expect(Kind::kNumber, &err, type)) return err;
  std::string_view text = NumberText();
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max) return NumberFailure(text, type);
  *out = v;
  return Error();
}

Error Decoder::ReadFloat(double* out, detail::TypeNameFn type) {
  Error err;
  if (!Expect(Kind::kNumber, &err, type)) return err;
  std::string_view text = NumberText();
  return ParseFloatText(text, out) ? Error() : NumberFailure(text, type);
}

Error Decoder::ReadFloat32(float* out, detail::TypeNameFn type) {
  Error err;
  if (!Expect(Kind::kNumber, &err, type)) return err;
  std::string_view text = NumberText();
  return ParseFloatText(text, out) ? Error() : NumberFailure(text, type);
}

void Decoder::ReadStringBody(std::string* out) {
  out->clear();
  const size_t n = data_.size();
  ++pos_;  // the opening quote
  while (pos_ < n) {
    const size_t start = pos_;
    while (pos_ < n && data_[pos_] != '"' && data_[pos_] != '\\' && static_cast<unsigned char>(data_[pos_]) < 0x80) {
      ++pos_;
    }
    out->append(data_.data() + start, pos_ - start);
    if (pos_ >= n) return;
    const char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') {
      const format::Rune r = format::DecodeRune(data_.substr(pos_));
      if (format::IsInvalid(r)) {
        format::AppendRune(out, format::kRuneError);
      } else {
        out->append(data_.data() + pos_, r.size);
      }
      pos_ += r.size;
      continue;
    }
    if (pos_ + 1 >= n) {
      pos_ = n;
      return;
    }
    const char e = data_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) -> int32_t {
          if (at + 4 > n) return -1;
          int32_t v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            if (!IsHex(data_[k])) return -1;
            v = v * 16 + HexVal(data_[k]);
          }
          return v;
        };
        int32_t r = hex4(pos_);
        if (r < 0) {
          pos_ = n;
          return;
        }
        pos_ += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate: only a high one followed by an escaped low one
          // makes a character; anything else is U+FFFD, as Go has it.
          int32_t r2 = -1;
          if (pos_ + 1 < n && data_[pos_] == '\\' && data_[pos_ + 1] == 'u') r2 = hex4(pos_ + 2);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
            pos_ += 6;
          } else {
            r = format::kRuneError;
          }
        }
        format::AppendRune(out, static_cast<uint32_t>(r));
        break;
      }
      default: out->push_back(e); break;  // " \ /
    }
  }
}

std::string_view Decoder::KeyView(std::string* scratch) {
  SkipSpace();
  // Keys without escapes or non-ASCII bytes are used in place.
  size_t end = pos_ + 1;
  const size_t n = data_.size();
  while (end < n && data_[end] != '"' && data_[end] != '\\' && static_cast<unsigned char>(data_[end]) < 0x80) ++end;
  std::string_view key;
  if (end < n && data_[end] == '"') {
    key = data_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    ReadStringBody(scratch);
    key = *scratch;
  }
  SkipSpace();
  if (pos_ < n && data_[pos_] == ':') ++pos_;
  return key;
}

Error Decoder::ReadString(std::string* out, detail::TypeNameFn type) {
  Error err;
  if (!Expect(Kind::kString, &err, type)) return err;
  ReadStringBody(out);
  return Error();
}

Error Decoder::ReadRaw(std::string* out) {
  SkipSpace();
  const size_t start = pos_;
  Skip();
  out->assign(data_.data() + start, pos_ - start);
  return Error();
}

// Recursion is bounded by the depth limit that Start checked.
Error Decoder::ReadValue(Value* out) { return ReadValueAt(out); }

Error Decoder::ReadValueAt(Value* out) {
  switch (Peek()) {
    case Kind::kNull:
      Skip();
      *out = nullptr;
      return Error();
    case Kind::kBool:
      *out = data_[pos_] == 't';
      Skip();
      return Error();
    case Kind::kString: {
      std::string s;
      ReadStringBody(&s);
      *out = boost::json::string_view(s.data(), s.size());
      return Error();
    }
    case Kind::kNumber: {
      std::string_view text = NumberText();
      const char* b = text.data();
      const char* e = b + text.size();
      if (text.find_first_of(".eE") == std::string_view::npos) {
        int64_t i = 0;
        auto r = std::from_chars(b, e, i);
        // "-0" stays a float so that its sign survives, as it does in Go.
        if (r.ec == std::errc() && r.ptr == e && !(i == 0 && text[0] == '-')) {
          *out = i;
          return Error();
        }
        uint64_t u = 0;
        r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) {
          *out = u;
          return Error();
        }
      }
      double d = 0;
      if (!ParseFloatText(text, &d)) return NumberFailure(text, [] { return std::string("float64"); });
      *out = d;
      return Error();
    }
    case Kind::kArray: {
      auto& arr = out->emplace_array();
      ++pos_;
      for (size_t i = 0; NextElement(); ++i) {
        arr.emplace_back(nullptr);
        if (Error err = ReadValueAt(&arr.back()); !err.ok()) {
          NoteIndex(i);
          return err;
        }
      }
      return Error();
    }
    case Kind::kObject: {
      auto& obj = out->emplace_object();
      ++pos_;
      std::string key;
      while (NextMember(&key)) {
        Value& slot = obj[boost::json::string_view(key.data(), key.size())];
        if (Error err = ReadValueAt(&slot); !err.ok()) {
          NoteKey(key);
          return err;
        }
      }
      return Error();
    }
  }
  return Error();
}

Error Decoder::BeginArray(bool* is_null, detail::TypeNameFn type) {
  *is_null = Peek() == Kind::kNull;
  Error err;
  if (!Expect(Kind::kArray, &err, type)) return err;
  ++pos_;
  return Error();
}

bool Decoder::NextElement() {
  SkipSpace();
  if (pos_ >= data_.size()) return false;
  if (data_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (data_[pos_] == ',') ++pos_;
  return true;
}

Error Decoder::BeginObject(bool* is_null, detail::TypeNameFn type) {
  *is_null = Peek() == Kind::kNull;
  Error err;
  if (!Expect(Kind::kObject, &err, type)) return err;
  ++pos_;
  return Error();
}

bool Decoder::NextMember(std::string* key) {
  SkipSpace();
  if (pos_ >= data_.size()) return false;
  if (data_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (data_[pos_] == ',') ++pos_;
  std::string_view k = KeyView(key);
  if (k.data() != key->data()) key->assign(k);
  return true;
}

namespace {

Error missingField(std::string_view name) {
  std::string n(name);
  return Error::WithPayload(Format("json: missing field %q", n), MissingFieldError{n}, ErrMissingField);
}

}  // namespace

Error Decoder::ReadStruct(const Fields& fields, detail::TypeNameFn type) {
  Error err;
  const size_t count = fields.size();
  // The members that must be given, by index; none, as a rule.
  std::vector<size_t> required;
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].flags & kRequired) required.push_back(i);
  }
  if (!Expect(Kind::kObject, &err, type)) {
    // A null where a struct with required members belongs gives none of them.
    if (err.ok() && !required.empty()) return missingField(fields[required.front()].name);
    return err;
  }
  ++pos_;
  std::string scratch;
  size_t hint = 0;  // members usually come in the order they are listed
  auto missing = [&]() -> Error {
    for (size_t i : required) {
      if (i != count) return missingField(fields[i].name);
    }
    return Error();
  };
  for (;;) {
    SkipSpace();
    if (pos_ >= data_.size()) return missing();
    if (data_[pos_] == '}') {
      ++pos_;
      return missing();
    }
    if (data_[pos_] == ',') ++pos_;
    std::string_view key = KeyView(&scratch);
    const Fields::Entry* found = nullptr;
    size_t found_idx = 0;
    for (size_t j = 0; j < count; ++j) {
      const size_t idx = (hint + j) % count;
      if (fields[idx].name == key) {
        found = &fields[idx];
        found_idx = idx;
        hint = idx + 1;
        break;
      }
    }
    if (found == nullptr) {
      if (opts_.disallow_unknown_fields) {
        std::string name(key);
        return Error::WithPayload(Format("json: unknown field %q", name), UnknownFieldError{name}, ErrUnknownField);
      }
      Skip();
      continue;
    }
    if (found->flags & kRequired) {
      if (Peek() == Kind::kNull) return missingField(found->name);
      // Marked as given.
      for (size_t& i : required) {
        if (i == found_idx) i = count;
      }
    }
    if (Error err = found->ops->decode(*this, found->member); !err.ok()) {
      NoteKey(found->name);
      return err;
    }
  }
}

void Decoder::NoteIndex(size_t i) { path_.push_back(Seg{std::string(), i, true}); }

void Decoder::NoteKey(std::string_view key) { path_.push_back(Seg{std::string(key), 0, false}); }

Error Decoder::Finish(Error err) {
  if (err.ok() || errors::Is(err, ErrUnknownField) || errors::Is(err, ErrSyntax)) return err;
  std::string field;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it->is_index) {
      field += "[" + std::to_string(it->index) + "]";
    } else {
      if (!field.empty()) field += '.';
      field += it->name;
    }
  }
  if (failure_ && err.SameAs(kPending)) {
    TypeError te = *failure_;
    te.field = field;
    std::string msg = field.empty()
                          ? Format("json: cannot unmarshal %s into value of type %s", te.value, te.type)
                          : Format("json: cannot unmarshal %s into field %s of type %s", te.value, field, te.type);
    return Error::WithPayload(std::move(msg), std::move(te), ErrUnmarshalType);
  }
  if (field.empty()) return err;
  return Error::Wrap(Format("json: field %s: %s", field, err.message()), err);
}

// ---------------------------------------------------------------------------

namespace detail {
bool ValueIsNull(const Value& v) { return v.is_null(); }
}  // namespace detail

Result<Value> Parse(std::string_view data, const DecodeOptions& opts) {
  Decoder d(data, opts);
  ZEVRA_RETURN_IF_ERROR(d.Start());
  Value v;
  if (Error err = d.ReadValue(&v); !err.ok()) return d.Finish(std::move(err));
  return v;
}

Error Validate(std::string_view data) {
  Decoder d(data, DecodeOptions{});
  return d.Start();
}

size_t ValueLength(std::string_view data, size_t depth) {
  Scanner sc(data, depth);
  return sc.Value().ok() ? sc.pos() : 0;
}

Result<std::string> Compact(std::string_view text) {
  ZEVRA_RETURN_IF_ERROR(Validate(text));
  std::string out;
  out.reserve(text.size());
  AppendCompact(&out, text);
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  ZEVRA_RETURN_IF_ERROR(Validate(text));
  std::string out;
  out.reserve(text.size() * 2);
  auto newline = [&](int depth) {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  bool in_string = false;
  bool escaped = false;
  bool need_indent = false;
  int depth = 0;
  for (const char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        // The newline waits for the first element, so {} and [] stay empty.
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

}  // namespace zevra::base::json
