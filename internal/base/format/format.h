// Go-style formatting of messages: Format("listen on %s: %w", addr, err).
//
// Verbs: %s %d %v %q %w %x %X %T %t %c %f %e %g %o %b %%, with flags
// '-' '+' '0' ' ' '#', widths and precisions (also '*'). %q quotes as Go's
// strconv.Quote does; %v of a list prints "[a b]". A type with a
// `std::string String() const` member prints through it. Mismatches are
// written the way Go writes them ("%!d(string=x)", "%!s(MISSING)").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::format {

using errors::Error;

// One argument, with its Go type name for %T and mismatch texts.
struct Arg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kList, kBytes };
  Kind kind = Kind::kString;
  std::string s;  // kString, kBytes
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Error err;
  std::vector<Arg> list;
  std::string type;  // Go's name: "string", "int", "[]string", "*errors.errorString"
};

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <class T, class = void>
struct IsRange : std::false_type {};
template <class T>
struct IsRange<T, std::void_t<decltype(std::declval<const T&>().begin()),
                              decltype(std::declval<const T&>().end()),
                              typename T::value_type>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

inline Arg MakeArg(const Arg& v) { return v; }
inline Arg MakeArg(std::string_view v) { Arg a; a.s = std::string(v); a.type = "string"; return a; }
inline Arg MakeArg(const std::string& v) { return MakeArg(std::string_view(v)); }
inline Arg MakeArg(const char* v) { return MakeArg(std::string_view(v ? v : "")); }
inline Arg MakeArg(char* v) { return MakeArg(static_cast<const char*>(v)); }
inline Arg MakeArg(bool v) { Arg a; a.kind = Arg::Kind::kBool; a.b = v; a.type = "bool"; return a; }
inline Arg MakeArg(const Error& v) {
  Arg a;
  a.kind = Arg::Kind::kError;
  a.err = v;
  a.type = "*errors.errorString";
  return a;
}
inline Arg MakeArg(const std::vector<uint8_t>& v) {
  Arg a;
  a.kind = Arg::Kind::kBytes;
  a.s.assign(v.begin(), v.end());
  a.type = "[]uint8";
  return a;
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, char>) {
    a.s = std::string(1, v);
    a.type = "string";
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
    a.type = std::is_same_v<T, int> ? "int"
             : sizeof(T) == 8       ? "int64"
             : sizeof(T) == 4       ? "int32"
             : sizeof(T) == 2       ? "int16"
                                    : "int8";
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
    a.type = std::is_same_v<T, unsigned> ? "uint"
             : sizeof(T) == 8            ? "uint64"
             : sizeof(T) == 4            ? "uint32"
             : sizeof(T) == 2            ? "uint16"
                                         : "uint8";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.type = sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (HasString<T>::value) {
    a.s = v.String();
    a.type = "string";
  } else if constexpr (IsRange<T>::value) {
    a.kind = Arg::Kind::kList;
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    Arg proto = MakeArg(typename T::value_type{});
    a.type = "[]" + proto.type;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return a;
}

template <class T>
Arg MakeArg(const std::optional<T>& v) {
  if (!v) {
    Arg a;
    a.s = "<nil>";
    a.type = "<nil>";
    return a;
  }
  return MakeArg(*v);
}

// Formats with a list of already made arguments.
std::string FormatArgs(std::string_view fmt, std::span<const Arg> args);

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const Arg list[] = {MakeArg(args)..., Arg{}};
  return FormatArgs(fmt, std::span<const Arg>(list, sizeof...(Args)));
}

// Like Format, but returns an Error; the argument of the first %w becomes
// its cause, so Is and As see through it.
Error ErrorfArgs(std::string_view fmt, std::span<const Arg> args);

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const Arg list[] = {MakeArg(args)..., Arg{}};
  return ErrorfArgs(fmt, std::span<const Arg>(list, sizeof...(Args)));
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Go's strconv.FormatFloat(f, 'g', -1, 64), the %v form of a float.
std::string FormatFloatShortest(double f);
// Go's strings.TrimSpace for ASCII white space: s without the blanks, tabs,
// line ends, vertical tabs and form feeds at either end.
std::string_view TrimSpace(std::string_view s);
// One of those white-space bytes.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace zevra::base::format
