/*
 * Parses a command line into typed values, following the rules of Go's flag package. Each
 * definition puts a heap-allocated Value into formal_ and hands back a pointer into it, so options
 * must be defined before parsing and read afterwards. Parse copies the arguments into args_ and
 * ParseOne takes them off the front, one option a round, until an operand, "--" or an error stops
 * it; what is left in args_ are the operands. actual_ records the names that were set
 * successfully. Errors found in an option go through Fail, which prints the message and the usage
 * before returning it.
 */
#include "internal/base/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/base/format/format.h"
#include "internal/base/log/log.h"

namespace zevra::base::flags {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// The errors Go's flag package puts in place of strconv's.
const Error kErrParse = Error::New("parse error");
const Error kErrRange = Error::New("value out of range");

// Sets the lower-case bit: 'X' (0x58) becomes 'x' (0x78). Other characters may change too, but
// none of them turns into a letter, so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// strconv's rule for underscores in base-prefixed literals: only between
// digits, or between the prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' a digit or the prefix, '_' an
  // underscore, '!' anything else. So "0x_1f" and "1_000" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): a sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary, with underscores between digits.
Error ParseInt(std::string_view text, int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return kErrParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kErrParse;
  int base = 10;
  if (s[0] == '0') {
    // At least three characters are required so that a digit follows the prefix. A bare "0x" falls
    // through to octal, where the 'x' is refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" is 8 and "08" is an error. A plain "0" leaves nothing to scan, so n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // The smallest n whose product with base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162. Checking against it before multiplying keeps the product from wrapping.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  for (char c : s) {
    int d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return kErrParse;
    }
    // Letters count as 10 to 35 whatever the base, so this one test refuses '9' in octal and 'g'
    // in hex.
    if (d >= base) return kErrParse;
    // Out of range ends the scan at once, as in strconv.
    if (n >= cutoff) return kErrRange;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product can fit and the sum still wrap: 18446744073709551610 + 6 gives 0, which is less
    // than n.
    if (n1 < n) return kErrRange;
    n = n1;
  }
  // The scan skipped underscores, so their places are checked here on the whole text, because the
  // rule depends on the prefix already cut from s.
  if (underscores && !UnderscoreOK(text)) return kErrParse;
  // 2^63 is one more than the largest int64_t but is the magnitude of the smallest, so it is
  // accepted with a minus sign and refused without one.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return kErrRange;
  if (neg && n > limit) return kErrRange;
  // Negating while still unsigned avoids signed overflow when n is 2^63. out is written here
  // alone, so a failed parse leaves it untouched.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return Error();
}

// strconv.ParseBool.
Error ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return Error();
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return Error();
    }
  }
  return kErrParse;
}

class StringValue : public Value {
 public:
  explicit StringValue(std::string_view def) : v(def) {}
  Error Set(std::string_view text) override {
    v = std::string(text);
    return Error();
  }
  std::string String() const override { return v; }
  std::string TypeName() const override { return "string"; }
  std::string v;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool def) : v(def) {}
  Error Set(std::string_view text) override { return ParseBool(text, v); }
  std::string String() const override { return v ? "true" : "false"; }
  // Tells ParseOne not to take the next argument as this option's value.
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return ""; }
  bool v;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t def) : v(def) {}
  Error Set(std::string_view text) override {
    int64_t n = 0;
    ZEVRA_RETURN_IF_ERROR(ParseInt(text, n));
    v = n;
    return Error();
  }
  std::string String() const override { return std::to_string(v); }
  std::string TypeName() const override { return "int"; }
  int64_t v;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(time::Duration def) : v(def) {}
  Error Set(std::string_view text) override {
    auto d = time::ParseDuration(text);
    // The detail of the duration error is dropped, so a bad duration is reported as "parse error",
    // like a bad number.
    if (!d.ok()) return kErrParse;
    v = *d;
    return Error();
  }
  std::string String() const override { return v.String(); }
  std::string TypeName() const override { return "duration"; }
  time::Duration v;
};

class StringsValue : public Value {
 public:
  Error Set(std::string_view text) override {
    // Repeating the option adds to the list. Text is not split at commas: "a,b" stays one element,
    // although String joins elements with commas.
    v.emplace_back(text);
    return Error();
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ',';
      out += v[i];
    }
    return out;
  }
  std::string TypeName() const override { return "value"; }
  std::vector<std::string> v;
};

class FuncValue : public Value {
 public:
  explicit FuncValue(std::function<Error(std::string_view)> f) : fn(std::move(f)) {}
  // Nothing is stored; an error from the callback becomes the reason in ParseOne's message.
  Error Set(std::string_view text) override { return fn(text); }
  std::string String() const override { return ""; }
  std::function<Error(std::string_view)> fn;
};

// The zero value's text of each kind, to leave "(default ...)" out of the
// usage when the default is the zero value.
std::string ZeroText(const Value& v) {
  // These texts must equal what String gives for the zero value of the same class, since
  // PrintDefaults compares the two as strings.
  if (dynamic_cast<const BoolValue*>(&v)) return "false";
  if (dynamic_cast<const IntValue*>(&v)) return "0";
  if (dynamic_cast<const DurationValue*>(&v)) return "0s";
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name, WriteFunc output)
    : name_(std::move(name)), output_(output ? std::move(output) : WriteFunc(log::WriteStderr)) {}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (formal_.count(name) > 0) {
    // Like Go's panic: two definitions of one name is a bug in the program.
    std::string msg = name_.empty() ? format::Format("flag redefined: %s\n", name)
                                    : format::Format("%s flag redefined: %s\n", name_, name);
    log::WriteStderr(msg);
    std::abort();
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  // Taken before value is moved away, and before any parsing, so the usage shows the default even
  // after the option has been set.
  f.def_value = value->String();
  f.value = std::move(value);
  formal_.emplace(f.name, std::move(f));
}

// The pointer is taken before ownership passes to Var. Moving the owner does not move the heap
// object, so the pointer holds for as long as the definition does; the other typed definitions
// work the same way.
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(def);
  std::string* p = &v->v;
  Var(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = &v->v;
  Var(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = &v->v;
  Var(std::move(v), name, usage);
  return p;
}

time::Duration* FlagSet::Duration(std::string_view name, time::Duration def, std::string_view usage) {
  auto v = std::make_unique<DurationValue>(def);
  time::Duration* p = &v->v;
  Var(std::move(v), name, usage);
  return p;
}

std::vector<std::string>* FlagSet::Strings(std::string_view name, std::string_view usage) {
  auto v = std::make_unique<StringsValue>();
  std::vector<std::string>* p = &v->v;
  Var(std::move(v), name, usage);
  return p;
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Error(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn)), name, usage);
}

// Sets an option by name without printing anything on failure, unlike ParseOne. A refused value
// does not mark the option as set.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New(format::Format("no such flag -%s", name));
  ZEVRA_RETURN_IF_ERROR(it->second.value->Set(value));
  actual_[std::string(name)] = true;
  return Error();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    // A name in back quotes in the usage is shown after the option, and
    // the quotes are dropped from the text.
    std::string usage = flag.usage;
    std::string type = flag.value->TypeName();
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        // With the usage "read `file` first" the option is shown as "-name file" and the text
        // becomes "read file first". A single unpaired quote is left as it is.
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) b += " " + type;
    // One-letter booleans keep their usage on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (flag.def_value != ZeroText(*flag.value)) {
      if (dynamic_cast<const StringValue*>(flag.value.get())) {
        b += " (default " + format::Quote(flag.def_value) + ")";
      } else {
        b += " (default " + flag.def_value + ")";
      }
    }
    b += "\n";
    output_(b);
  }
}

void FlagSet::Usage() const {
  // A custom usage function replaces the whole text, the list of options included.
  if (usage_) {
    usage_();
    return;
  }
  output_(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::Fail(const std::string& msg) {
  output_(msg + "\n");
  Usage();
  return Error::New(msg);
}

// Returns true when an option was consumed and the next can be tried. False ends the parse: with
// err untouched at the end of the options, with err set on a failure or a help request.
bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" and a word without a dash are operands; they stay in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first '=' splits: "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty value,
  // which still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached when the program defined no option of that name, so its own -h or -help takes
    // precedence.
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp;
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Value& v = *it->second.value;
  // A boolean takes a value through '=' alone: "-v false" sets v to true and leaves "false" as the
  // first operand, which ends the options.
  if (v.IsBool()) {
    if (has_value) {
      if (Error e = v.Set(value); !e.ok()) {
        err = Fail(format::Format("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else if (Error e = v.Set("true"); !e.ok()) {
      err = Fail(format::Format("invalid boolean flag %s: %v", name, e));
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives -5 and even "--" would
    // be consumed as a value.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = v.Set(value); !e.ok()) {
      err = Fail(format::Format("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

// Options set before a failing one keep their new values; nothing is rolled back.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Error err;
    if (ParseOne(err)) continue;
    return err;
  }
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Error err = Parse(args);
  if (err.ok()) return;
  // _Exit does not flush stdio buffers or run exit handlers, so pending output is written out
  // first. A help request ends with status 0, any other error with 2.
  std::fflush(nullptr);
  std::_Exit(Is(err, ErrHelp) ? 0 : 2);
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  ParseOrExit(args);
}

}  // namespace zevra::base::flags
