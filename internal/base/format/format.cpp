/*
 * Expands Go-style format strings against arguments that carry their kind and type name. Run scans
 * the format, fills a Spec from the flags, width, precision and verb of one directive, takes the
 * next argument and passes both to FormatOne. That function chooses by kind and verb, has a helper
 * build the text, and lets Pad apply the width last. A wrong verb or argument count does not fail
 * the call but leaves a "%!" note in the result. Errors are built the same way, with Run also
 * reporting the first non-nil error given to %w.
 */
#include "internal/base/format/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/base/format/utf8.h"

namespace zevra::base::format {
namespace {

// One parsed directive. A width or prec of -1 means not given, which differs from 0: with
// precision 0 the integer 0 prints as nothing, without a precision it prints as "0".
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// An approximation of Go's unicode.IsPrint for runes outside ASCII: the
// spaces, format characters, controls and private-use runes are not printable.
bool IsPrintRune(uint32_t r) {
  // The ASCII space counts as printable here, unlike the other spaces rejected below.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void AppendEscapedRune(std::string* out, uint32_t r, char quote) {
  // Must come before the printable test, since the quote and the backslash are printable and would
  // go out unescaped. The other kind of quote is left as it is.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  // A rune that gets here fits in 7 bits, so two hex digits are enough: 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    out->push_back(kHexLower[r >> 4]);
    out->push_back(kHexLower[r & 0xF]);
  } else if (r < 0x10000) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexLower[(r >> shift) & 0xF]);
  } else {
    *out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out->push_back(kHexLower[(r >> shift) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // A byte that does not decode is written as its own \xNN and skipped alone, so decoding
    // resumes at the very next byte and no input is lost.
    if (IsInvalid(r)) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(&out, r.rune, quote);
    s.remove_prefix(r.size);
  }
  out.push_back(quote);
  return out;
}

void Pad(std::string* out, std::string_view body, const Spec& sp, bool allow_zero) {
  // Width is measured in runes, not bytes: a two-byte "é" padded to 3 still gets two spaces.
  size_t len = RuneCount(body);
  // The negative test has to come first, because a width of -1 cast to size_t would be huge. Text
  // that is already wide enough is never cut.
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    *out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    *out += body;
    out->append(fill, ' ');
  } else if (sp.zero && allow_zero) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    *out += body.substr(0, sign);
    // The sign has been written by now, so -5 in width 4 becomes -005 and not 00-5.
    out->append(fill, '0');
    *out += body.substr(sign);
  } else {
    out->append(fill, ' ');
    *out += body;
  }
}

// Takes sign and magnitude apart so that the lowest int64, whose magnitude does not fit in an
// int64, can be printed.
std::string IntText(bool negative, uint64_t mag, const Spec& sp, int base, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string d;
  if (mag == 0) {
    d = "0";
  }
  // Digits come out lowest first and are inserted at the front: 31 in base 16 gives "f", then
  // "1f". Zero never enters the loop, hence the case above.
  while (mag) {
    d.insert(d.begin(), digits[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  // Precision is a minimum number of digits, so 7 with precision 3 is "007".
  if (sp.prec >= 0) {
    if (sp.prec == 0 && d == "0") d.clear();
    while (d.size() < static_cast<size_t>(sp.prec)) d.insert(d.begin(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal gets its 0 only if the digits do not start with one already, as they may after zero
    // filling by precision.
    if (base == 8 && (d.empty() || d[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + d;
}

// Shortest digits and decimal exponent of f (f > 0, finite): f = 0.d1d2... * 10^dp.
void ShortestDigits(double f, std::string* digits, int* dp) {
  char buf[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sv.find('e');
  std::string mant(sv.substr(0, e));
  // For 125 the buffer holds "1.25e+02": the digits become "125" and dp is 2 + 1 = 3, since 0.125
  // * 10^3 is 125.
  int exp10 = std::atoi(std::string(sv.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant) {
    if (c != '.') digits->push_back(c);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp10 + 1;
}

// Writes the sign always and at least two digits: 6 gives "+06", -7 gives "-07", 100 gives "+100".
std::string ExpText(int exp) {
  std::string s = exp < 0 ? "-" : "+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s += "0";
  s += std::to_string(a);
  return s;
}

std::string FloatText(double f, const Spec& sp) {
  std::string sign;
  // signbit also catches negative zero, which a comparison with 0 would miss; it prints as "-0".
  // From here on f is not negative, as ShortestDigits needs.
  if (std::signbit(f) && !std::isnan(f)) {
    sign = "-";
    f = -f;
  } else if (sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  if (std::isnan(f)) return (sp.plus ? "+" : sp.space ? " " : "") + std::string("NaN");
  if (std::isinf(f)) return sign + "Inf";
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    // Zero has to leave here because ShortestDigits requires f > 0.
    if (f == 0) return sign + "0";
    std::string digs;
    int dp;
    ShortestDigits(f, &digs, &dp);
    int exp = dp - 1;
    if (exp < -4 || exp >= 6) {
      std::string s = digs.substr(0, 1);
      if (digs.size() > 1) s += "." + digs.substr(1);
      return sign + s + (verb == 'G' ? "E" : "e") + ExpText(exp);
    }
    std::string s;
    // The point goes before the digits: 0.00125 has digits "125" and dp -2, so two zeros are put
    // between "0." and "125".
    if (dp <= 0) {
      s = "0." + std::string(static_cast<size_t>(-dp), '0') + digs;
    } else if (static_cast<size_t>(dp) >= digs.size()) {
      // The digits end before the point does, so zeros fill up: 1200 is "12" with dp 4, giving
      // "1200".
      s = digs + std::string(static_cast<size_t>(dp) - digs.size(), '0');
    } else {
      // The point falls inside the digits: 12.5 is "125" with dp 2, split after "12".
      s = digs.substr(0, static_cast<size_t>(dp)) + "." + digs.substr(static_cast<size_t>(dp));
    }
    return sign + s;
  }
  char buf[512];
  int prec = sp.prec < 0 ? 6 : sp.prec;
  // Forms a C format such as "%.*f", with the precision passed as an argument. The verb goes in
  // unchecked, so callers must pass a floating-point one.
  char cfmt[8] = {'%', '.', '*', verb, 0};
  std::snprintf(buf, sizeof buf, cfmt, prec, f);
  // C writes at least two exponent digits, as Go does.
  return sign + std::string(buf);
}

// Declared ahead because ListText and ValueText call each other for nested lists.
std::string ListText(const Arg& a, const Spec& sp);

// Gives the plain value without quotes or padding, for use inside the notes that BadVerb writes.
std::string ValueText(const Arg& a, const Spec& sp) {
  switch (a.kind) {
    case Arg::Kind::kString:
    case Arg::Kind::kBytes:
      return a.s;
    case Arg::Kind::kInt:
      // Negating in unsigned arithmetic avoids signed overflow: for the lowest int64, 0 - 2^63
      // wraps to 2^63, its true magnitude.
      return IntText(a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), sp, 10, false);
    case Arg::Kind::kUint:
      return IntText(false, a.u, sp, 10, false);
    case Arg::Kind::kFloat: {
      Spec g = sp;
      g.verb = 'g';
      return FloatText(a.f, g);
    }
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
    case Arg::Kind::kError:
      return a.err.message();
    case Arg::Kind::kList:
      return ListText(a, sp);
  }
  return "";
}

std::string ListText(const Arg& a, const Spec& sp) {
  std::string s = "[";
  for (size_t i = 0; i < a.list.size(); ++i) {
    if (i) s += " ";
    Spec inner = sp;
    inner.width = -1;
    s += ValueText(a.list[i], inner);
  }
  return s + "]";
}

// Builds the note for a verb the kind does not support: %t with the integer 5 gives "%!t(", the
// type name, "=5)".
std::string BadVerb(const Arg& a, char verb) {
  std::string s = "%!";
  s.push_back(verb);
  s += "(";
  if (a.kind == Arg::Kind::kError && a.err.ok()) return s + "<nil>)";
  Spec v;
  v.verb = 'v';
  s += a.type + "=" + ValueText(a, v) + ")";
  return s;
}

// The space flag separates bytes and the sharp flag adds a prefix, once or per byte if both are
// set. For "ab": 6162, "61 62", 0x6162 or "0x61 0x62".
std::string HexOfBytes(std::string_view s, const Spec& sp, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i) out.push_back(' ');
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

void FormatOne(std::string* out, const Arg& a, const Spec& sp) {
  const char verb = sp.verb;
  // An unsupported verb on a list yields one note for the whole list instead of one per element.
  if (a.kind == Arg::Kind::kList && verb != 'T' && verb != 'v' && verb != 's' && verb != 'q' && verb != 'd' &&
      verb != 'x' && verb != 'X') {
    *out += BadVerb(a, verb);
    return;
  }
  // Handled before the switch because the type name does not depend on the kind.
  if (verb == 'T') {
    Pad(out, a.kind == Arg::Kind::kError && a.err.ok() ? "<nil>" : a.type, sp, false);
    return;
  }
  if (a.kind == Arg::Kind::kList) {
    std::string s = "[";
    for (size_t i = 0; i < a.list.size(); ++i) {
      if (i) s += " ";
      Spec inner = sp;
      inner.width = -1;
      FormatOne(&s, a.list[i], inner);
    }
    s += "]";
    Pad(out, s, sp, false);
    return;
  }
  switch (a.kind) {
    case Arg::Kind::kError:
      if (a.err.ok()) {
        *out += verb == 'v' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)";
        return;
      }
      // 'w' arrives here from Run once the error has been recorded, and prints like 'v'.
      if (verb == 'v' || verb == 's' || verb == 'w') {
        Pad(out, a.err.message(), sp, false);
      } else if (verb == 'q') {
        Pad(out, QuoteWith(a.err.message(), '"'), sp, false);
      } else if (verb == 'x' || verb == 'X') {
        Pad(out, HexOfBytes(a.err.message(), sp, verb == 'X'), sp, false);
      } else {
        *out += BadVerb(a, verb);
      }
      return;
    case Arg::Kind::kString:
    case Arg::Kind::kBytes: {
      if (verb == 's' || verb == 'v') {
        std::string_view body = a.s;
        std::string cut;
        if (sp.prec >= 0) {
          // Precision counts runes.
          size_t pos = 0;
          // Counts runes while pos moves in bytes, so a multi-byte character is never split:
          // precision 2 on "héllo" keeps "hé", three bytes.
          for (int n = 0; n < sp.prec && pos < body.size(); ++n) pos += DecodeRune(body.substr(pos)).size;
          cut = std::string(body.substr(0, pos));
          body = cut;
        }
        if (a.kind == Arg::Kind::kBytes && verb == 'v') {
          std::string s = "[";
          for (size_t i = 0; i < a.s.size(); ++i) {
            if (i) s += " ";
            // Without the unsigned cast, bytes from 0x80 up would print as negative numbers where
            // char is signed.
            s += std::to_string(static_cast<unsigned char>(a.s[i]));
          }
          Pad(out, s + "]", sp, false);
          return;
        }
        Pad(out, body, sp, false);
      } else if (verb == 'q') {
        Pad(out, QuoteWith(a.s, '"'), sp, false);
      } else if (verb == 'x' || verb == 'X') {
        Pad(out, HexOfBytes(a.s, sp, verb == 'X'), sp, false);
      } else {
        *out += BadVerb(a, verb);
      }
      return;
    }
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(out, a.b ? "true" : "false", sp, false);
      } else {
        *out += BadVerb(a, verb);
      }
      return;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
      uint64_t mag = a.kind == Arg::Kind::kUint ? a.u
                     : neg                     ? 0 - static_cast<uint64_t>(a.i)
                                               : static_cast<uint64_t>(a.i);
      // With a precision the zero flag is ignored and spaces fill the width: 7 under %05.3d is
      // "007" after two spaces.
      bool zero_ok = sp.prec < 0;
      switch (verb) {
        case 'd':
        case 'v':
          Pad(out, IntText(neg, mag, sp, 10, false), sp, zero_ok);
          return;
        case 'x':
          Pad(out, IntText(neg, mag, sp, 16, false), sp, zero_ok);
          return;
        case 'X':
          Pad(out, IntText(neg, mag, sp, 16, true), sp, zero_ok);
          return;
        case 'o':
          Pad(out, IntText(neg, mag, sp, 8, false), sp, zero_ok);
          return;
        case 'b':
          Pad(out, IntText(neg, mag, sp, 2, false), sp, zero_ok);
          return;
        case 'c':
        case 'q': {
          // A negative number or one above the last Unicode code point becomes U+FFFD, the
          // replacement character.
          uint32_t r = neg || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag);
          std::string enc;
          if (verb == 'q') {
            enc = "'";
            AppendEscapedRune(&enc, r, '\'');
            enc += "'";
          } else {
            // %c writes the rune itself, printable or not.
            AppendRune(&enc, r);
          }
          Pad(out, enc, sp, false);
          return;
        }
        // Integers are not converted for floating-point verbs; these end in the note like any
        // unknown verb.
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        default:
          *out += BadVerb(a, verb);
          return;
      }
    }
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          // Unlike integers, floats keep zero padding with a precision: -3.5 under %08.2f is
          // -0003.50.
          Pad(out, FloatText(a.f, sp), sp, true);
          return;
        default:
          *out += BadVerb(a, verb);
          return;
      }
    // Lists have returned above; the case keeps the switch complete.
    case Arg::Kind::kList:
      return;
  }
}

// wrapped may be null, as it is for plain formatting; otherwise the caller must set *wrapped to
// null first.
std::string Run(std::string_view fmt, std::span<const Arg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      // Copies everything up to the next % in one piece.
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order. A leading 0 is taken here, so %05d means the zero flag and
    // width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    // Reads a number from the format or, for '*', from the next argument, which is used up before
    // the value itself: %*d with 5 and 42 prints 42 in width 5.
    auto read_num = [&](int* dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < args.size()) {
          const Arg& a = args[argi++];
          if (a.kind == Arg::Kind::kInt) *dst = static_cast<int>(a.i);
          else if (a.kind == Arg::Kind::kUint) *dst = static_cast<int>(a.u);
          else out += "%!(BADWIDTH)";
          // A negative width means left-justify with its absolute value. A negative precision is
          // left alone and later counts as not given.
          if (*dst < 0 && dst == &sp.width) {
            sp.minus = true;
            *dst = -*dst;
          }
        }
        return;
      }
      // Starting at -1 tells "no digits" from an explicit 0, so *dst keeps its earlier value when
      // there is no number.
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (fmt[i] - '0');
        ++i;
      }
      if (n >= 0) *dst = n;
    };
    read_num(&sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A bare point means precision 0, so %.f prints no decimals instead of the default six.
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    // Must follow the reading of the width, because a negative '*' width also sets minus.
    if (sp.minus) sp.zero = false;
    // A literal percent sign takes no argument, so this comes before the check for a missing one.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (sp.verb == 'w') {
      if (a.kind == Arg::Kind::kError) {
        // Records the first non-nil error only; later ones are printed but not wrapped. The
        // pointer refers into args and is valid no longer than they are.
        if (!a.err.ok() && wrapped && !*wrapped) *wrapped = &a.err;
        if (a.err.ok()) {
          out += "%!w(<nil>)";
          continue;
        }
      } else {
        out += BadVerb(a, 'w');
        continue;
      }
    }
    FormatOne(&out, a, sp);
  }
  // Arguments left over are listed with type and value, so a mismatch shows in the text.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Spec v;
      v.verb = 'v';
      out += args[k].type + "=";
      FormatOne(&out, args[k], v);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const Arg> args) { return Run(fmt, args, nullptr); }

Error ErrorfArgs(std::string_view fmt, std::span<const Arg> args) {
  const Error* wrapped = nullptr;
  std::string msg = Run(fmt, args, &wrapped);
  // Wraps before returning, while the argument that wrapped points to still exists.
  if (wrapped) return Error::Wrap(std::move(msg), *wrapped);
  return Error::New(std::move(msg));
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

// Returns a view into the caller's text without copying, so that text must outlive the result.
// Blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatFloatShortest(double f) {
  // Precision stays at -1, which together with 'g' selects the shortest-digits branch of
  // FloatText.
  Spec sp;
  sp.verb = 'g';
  return FloatText(f, sp);
}

}  // namespace zevra::base::format
