// JSON as the whole system speaks it: broker frames, state files and HTTP
// bodies. The rules are those of Go's encoding/json, because the formats were
// first written by Go programs and peers and stored files rely on them:
//
//   - keys are written in the order the mapping lists them; std::map keys sorted;
//   - members flagged kOmitEmpty are left out when empty (false, 0, "", an
//     empty list or map, an absent Raw, a null Value, an empty optional);
//   - strings are escaped as Go does: <, > and & as \u003c \u003e \u0026,
//     U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd;
//   - floats are written as Go writes them (integral floats without ".0",
//     exponent form below 1e-6 and from 1e21 on); NaN and infinities fail;
//   - MarshalIndent is Go's MarshalIndent.
//
// Decoding is strict: the input must be one valid JSON value (optionally
// only the first value is read), wrong types fail naming the member,
// unknown members fail when asked, members flagged kRequired fail when
// absent or null, duplicate keys let the last one win,
// null leaves scalars and structs unchanged (as in Go) and empties optional
// values, lists and maps. Raw members keep the bytes of their value exactly
// as they stood in the input.
//
// A struct maps to JSON through one function that lists its members, used
// for both directions:
//
//   struct Actor {
//     std::string user;
//     int64_t user_id = 0;
//     std::string session_id;
//     void JsonFields(json::Fields& f) {
//       f("user", user);
//       f("user_id", user_id);
//       f("session_id", session_id, json::kOmitEmpty);
//     }
//   };
//
// The function is not a template, so it may be defined in a .cpp file with
// only a forward declaration of json::Fields in the struct's header. A type
// that cannot take a member function gets a free function
// `void JsonFields(json::Fields&, T&)` found by argument-dependent lookup.
// A type with its own text form specialises json::Codec<T> (see below).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {

using errors::Error;
using errors::Result;

// Dynamic documents. Include "internal/base/json/value.h" to use them.
using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Kinds of failure, for errors::Is. The texts of the errors themselves are
// Go's where Go has one.
inline const Error ErrSyntax = Error::New("json: syntax error");
inline const Error ErrUnmarshalType = Error::New("json: cannot unmarshal");
inline const Error ErrUnknownField = Error::New("json: unknown field");
inline const Error ErrMissingField = Error::New("json: missing field");
inline const Error ErrUnsupportedValue = Error::New("json: unsupported value");
inline const Error ErrInvalidValue = Error::New("json: invalid value");

// Payloads, found with errors::As.
struct SyntaxError {
  size_t offset = 0;  // bytes read before the fault
};
struct TypeError {
  std::string value;  // "string", "number 1.5", "bool", "array", "object"
  std::string field;  // "actor.user_id", "items[2].name"; empty at the top
  std::string type;   // "int64", "string", "[]string", "object"
};
struct UnknownFieldError {
  std::string name;
};
struct MissingFieldError {
  std::string name;
};

// A member kept as the JSON text of its value. Decoding stores the bytes of
// the value exactly as they stood in the input (whitespace inside included);
// an absent member leaves it empty and a null member makes it "null", so the
// two can be told apart. Encoding writes it compacted, as Go does; a Raw
// that ToRaw made holds Marshal's own text, valid and compact already, and
// is written as it stands.
class Raw;
template <class T>
Result<Raw> ToRaw(const T& v);

class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)) {}

  // True when no value was given (absent member).
  bool empty() const { return text_.empty(); }
  bool IsNull() const { return text_ == "null"; }
  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  void clear() {
    text_.clear();
    encoded_ = false;
  }
  // The text is Marshal's own (made by ToRaw).
  bool encoded() const { return encoded_; }

  bool operator==(const Raw& other) const { return text_ == other.text_; }

 private:
  template <class T>
  friend Result<Raw> ToRaw(const T& v);

  std::string text_;
  bool encoded_ = false;
};

// Member flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;
// Decoding: the member must be there, and not null, or the decode fails
// naming it (a body that leaves out what a request needs is no request).
// Encoding ignores it.
inline constexpr unsigned kRequired = 1u << 1;

struct DecodeOptions {
  // A member the target does not list is an error (Go's DisallowUnknownFields).
  bool disallow_unknown_fields = false;
  // Read only the first JSON value and ignore what follows it (Go's
  // json.Decoder.Decode); otherwise anything but white space after the
  // value is an error.
  bool first_value_only = false;
};

class Encoder;
class Decoder;

template <class T, class Enable = void>
struct Codec;

namespace detail {

using TypeNameFn = std::string (*)();

struct FieldOps {
  void (*encode)(Encoder&, const void*);
  Error (*decode)(Decoder&, void*);
  bool (*empty)(const void*);
};

template <class T>
struct Thunks;

}  // namespace detail

// The list of members of one struct, filled by its JsonFields function.
class Fields {
 public:
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  template <class T>
  void operator()(std::string_view name, T& member, unsigned flags = 0) {
    static_assert(!std::is_const_v<T>, "JsonFields must list modifiable members");
    Add(Entry{name, flags, &member, &detail::Thunks<T>::kOps});
  }

  struct Entry {
    std::string_view name;
    unsigned flags;
    void* member;
    const detail::FieldOps* ops;
  };

  size_t size() const { return n_ + more_.size(); }
  const Entry& operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr size_t kInline = 16;
  void Add(const Entry& e) {
    if (n_ < kInline) {
      inline_[n_++] = e;
    } else {
      more_.push_back(e);
    }
  }
  Entry inline_[kInline];
  size_t n_ = 0;
  std::vector<Entry> more_;
};

// Writes JSON text. Custom codecs use the value writers; the first failure
// is kept and returned by Marshal.
class Encoder {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // bits is 64 for double, 32 for float (Go's shortest float32 text).
  void Float(double v, int bits = 64);
  void String(std::string_view s);
  // A value given as JSON text: validated, then written compacted.
  void RawText(std::string_view text);
  // A value's text as Marshal wrote it, valid and compact: written as it
  // stands.
  void EncodedText(std::string_view text) { out_ += text; }
  void DynamicValue(const Value& v);

  void BeginObject() { out_ += '{'; }
  void EndObject() { out_ += '}'; }
  void BeginArray() { out_ += '['; }
  void EndArray() { out_ += ']'; }
  void Comma() { out_ += ','; }
  // Writes the key and the colon.
  void Key(std::string_view key);

  void Struct(const Fields& fields);

  // Records a failure; only the first is kept.
  void Fail(Error err);
  const Error& error() const { return err_; }
  std::string& out() { return out_; }

 private:
  std::string out_;
  Error err_;
};

// Reads JSON text that has already been checked to be valid. Custom codecs
// read exactly one value with one of the readers. Every reader leaves its
// target unchanged on null, except where noted.
class Decoder {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Decoder(std::string_view data, const DecodeOptions& opts) : data_(data), opts_(opts) {}

  // Checks the input and prepares reading its (first) value.
  Error Start();

  Kind Peek();

  Error ReadBool(bool* out);
  Error ReadInt(int64_t* out, int64_t min, int64_t max, detail::TypeNameFn type);
  Error ReadUint(uint64_t* out, uint64_t max, detail::TypeNameFn type);
  Error ReadFloat(double* out, detail::TypeNameFn type);
  Error ReadFloat32(float* out, detail::TypeNameFn type);
  Error ReadString(std::string* out, detail::TypeNameFn type);
  // The exact text of the value; "null" for null.
  Error ReadRaw(std::string* out);
  // Sets out to the value; null sets it to null.
  Error ReadValue(Value* out);
  Error ReadStruct(const Fields& fields, detail::TypeNameFn type);

  // Lists and maps: Begin* answers whether the value is null (then nothing
  // more is to be read), Next* whether one more element or member follows.
  Error BeginArray(bool* is_null, detail::TypeNameFn type);
  bool NextElement();
  Error BeginObject(bool* is_null, detail::TypeNameFn type);
  bool NextMember(std::string* key);

  void Skip();

  // A type failure at the current value: its kind against the wanted type.
  Error TypeFailure(detail::TypeNameFn type);

  // On the way out of a failure each level notes where it was, so the
  // final error names the whole member path.
  void NoteIndex(size_t i);
  void NoteKey(std::string_view key);

  // The final error of a failed decode.
  Error Finish(Error err);

  size_t offset() const { return pos_; }

 private:
  struct Seg {
    std::string name;
    size_t index;
    bool is_index;
  };
  void SkipSpace();
  // True when the value is of kind want. Otherwise false: a null is
  // skipped (err stays empty) and another kind sets err to a type failure.
  bool Expect(Kind want, Error* err, detail::TypeNameFn type);
  std::string_view NumberText();
  Error NumberFailure(std::string_view text, detail::TypeNameFn type);
  void ReadStringBody(std::string* out);
  std::string_view KeyView(std::string* scratch);
  Error ReadValueAt(Value* out);

  std::string_view data_;
  DecodeOptions opts_;
  size_t pos_ = 0;
  // The pending type failure, while it travels up.
  std::optional<TypeError> failure_;
  std::vector<Seg> path_;
};

namespace detail {

bool ValueIsNull(const Value& v);

template <class T, class = void>
struct HasMemberFields : std::false_type {};
template <class T>
struct HasMemberFields<T, std::void_t<decltype(std::declval<T&>().JsonFields(std::declval<Fields&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasFreeFields : std::false_type {};
template <class T>
struct HasFreeFields<T, std::void_t<decltype(JsonFields(std::declval<Fields&>(), std::declval<T&>()))>>
    : std::true_type {};

template <class T>
void ListFields(Fields& f, T& v) {
  if constexpr (HasMemberFields<T>::value) {
    v.JsonFields(f);
  } else {
    static_assert(HasFreeFields<T>::value,
                  "no JSON mapping: give the type a JsonFields(json::Fields&) member, a free "
                  "JsonFields(json::Fields&, T&) or a json::Codec<T> specialisation");
    JsonFields(f, v);
  }
}

template <class T>
std::string IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (std::is_same_v<T, int>) return "int";
    return "int" + std::to_string(sizeof(T) * 8);
  } else {
    if constexpr (std::is_same_v<T, unsigned>) return "uint";
    return "uint" + std::to_string(sizeof(T) * 8);
  }
}

template <class T, class = void>
struct HasEmpty : std::false_type {};
template <class T>
struct HasEmpty<T, std::void_t<decltype(Codec<T>::Empty(std::declval<const T&>()))>> : std::true_type {};

template <class T, class = void>
struct HasTypeName : std::false_type {};
template <class T>
struct HasTypeName<T, std::void_t<decltype(Codec<T>::TypeName())>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasEmpty<T>::value) {
    return Codec<T>::Empty(v);
  } else {
    return false;
  }
}

template <class T>
std::string TypeNameOf() {
  if constexpr (HasTypeName<T>::value) {
    return Codec<T>::TypeName();
  } else {
    return "object";
  }
}

template <class T>
struct Thunks {
  static void Encode(Encoder& e, const void* p) { Codec<T>::Encode(e, *static_cast<const T*>(p)); }
  static Error Decode(Decoder& d, void* p) { return Codec<T>::Decode(d, *static_cast<T*>(p)); }
  static bool Empty(const void* p) { return IsEmpty(*static_cast<const T*>(p)); }
  static constexpr FieldOps kOps = {&Encode, &Decode, &Empty};
};

template <class T>
inline constexpr bool kIsScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

}  // namespace detail

// How one type is written and read. The primary template covers bool,
// integers, floats, enums (as their number), std::string, Raw, Value and
// structs with a JsonFields function; partial specialisations below cover
// std::optional, std::vector and std::map with string keys; time::Time and
// time::Duration have theirs in time_codec.h. Specialise it, once and in a
// header, for a type with its own text form:
//
//   template <> struct json::Codec<Version> {
//     static void Encode(json::Encoder& e, const Version& v) { e.String(v.String()); }
//     static json::Error Decode(json::Decoder& d, Version& out);  // ReadString, then parse
//     static bool Empty(const Version& v) { return v.IsZero(); }  // optional
//     static std::string TypeName() { return "version"; }         // optional
//   };
template <class T, class Enable>
struct Codec {
  static_assert(!std::is_same_v<T, char>, "char has no JSON form; use std::string or an integer type");
  static_assert(!std::is_pointer_v<T>, "pointers have no JSON form; use std::optional");

  static void Encode(Encoder& e, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      e.Bool(v);
    } else if constexpr (std::is_enum_v<T>) {
      Codec<std::underlying_type_t<T>>::Encode(e, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      e.Int(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      e.Uint(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      e.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
    } else if constexpr (std::is_same_v<T, std::string>) {
      e.String(v);
    } else if constexpr (std::is_same_v<T, Raw>) {
      if (v.empty()) {
        e.Null();
      } else if (v.encoded()) {
        e.EncodedText(v.view());
      } else {
        e.RawText(v.view());
      }
    } else if constexpr (std::is_same_v<T, Value>) {
      e.DynamicValue(v);
    } else {
      Fields f;
      detail::ListFields(f, const_cast<T&>(v));
      e.Struct(f);
    }
  }

  static Error Decode(Decoder& d, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return d.ReadBool(&v);
    } else if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      U u = static_cast<U>(v);
      ZEVRA_RETURN_IF_ERROR(Codec<U>::Decode(d, u));
      v = static_cast<T>(u);
      return Error();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x = v;
      ZEVRA_RETURN_IF_ERROR(d.ReadInt(&x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      &detail::IntTypeName<T>));
      v = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x = v;
      ZEVRA_RETURN_IF_ERROR(d.ReadUint(&x, std::numeric_limits<T>::max(), &detail::IntTypeName<T>));
      v = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_same_v<T, float>) {
      return d.ReadFloat32(&v, &TypeName);
    } else if constexpr (std::is_floating_point_v<T>) {
      double x = v;
      ZEVRA_RETURN_IF_ERROR(d.ReadFloat(&x, &TypeName));
      v = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return d.ReadString(&v, &TypeName);
    } else if constexpr (std::is_same_v<T, Raw>) {
      std::string text;
      ZEVRA_RETURN_IF_ERROR(d.ReadRaw(&text));
      v = Raw(std::move(text));
      return Error();
    } else if constexpr (std::is_same_v<T, Value>) {
      return d.ReadValue(&v);
    } else {
      Fields f;
      detail::ListFields(f, v);
      return d.ReadStruct(f, &TypeName);
    }
  }

  static bool Empty(const T& v) {
    if constexpr (detail::kIsScalar<T>) {
      return v == T{};
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw>) {
      return v.empty();
    } else if constexpr (std::is_same_v<T, Value>) {
      return detail::ValueIsNull(v);
    } else {
      return false;  // Go never omits a struct
    }
  }

  static std::string TypeName() {
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_enum_v<T>) {
      return detail::IntTypeName<std::underlying_type_t<T>>();
    } else if constexpr (std::is_integral_v<T>) {
      return detail::IntTypeName<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      return sizeof(T) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, Value>) {
      return "any";
    } else {
      return "object";
    }
  }
};

// Go's pointer: empty is null (and omitted under kOmitEmpty); null empties it.
template <class E>
struct Codec<std::optional<E>> {
  static void Encode(Encoder& e, const std::optional<E>& v) {
    if (v) {
      Codec<E>::Encode(e, *v);
    } else {
      e.Null();
    }
  }
  static Error Decode(Decoder& d, std::optional<E>& v) {
    if (d.Peek() == Decoder::Kind::kNull) {
      d.Skip();
      v.reset();
      return Error();
    }
    if (!v) v.emplace();
    return Codec<E>::Decode(d, *v);
  }
  static bool Empty(const std::optional<E>& v) { return !v.has_value(); }
  static std::string TypeName() { return detail::TypeNameOf<E>(); }
};

// Go's slice: decoding replaces the elements; null empties it. An empty
// vector is written as [].
template <class E, class A>
struct Codec<std::vector<E, A>> {
  static void Encode(Encoder& e, const std::vector<E, A>& v) {
    e.BeginArray();
    bool first = true;
    for (const E& x : v) {
      if (!first) e.Comma();
      first = false;
      Codec<E>::Encode(e, x);
    }
    e.EndArray();
  }
  static Error Decode(Decoder& d, std::vector<E, A>& v) {
    bool is_null = false;
    ZEVRA_RETURN_IF_ERROR(d.BeginArray(&is_null, &TypeName));
    v.clear();
    if (is_null) return Error();
    for (size_t i = 0; d.NextElement(); ++i) {
      E x{};
      if (Error err = Codec<E>::Decode(d, x); !err.ok()) {
        d.NoteIndex(i);
        return err;
      }
      v.push_back(std::move(x));
    }
    return Error();
  }
  static bool Empty(const std::vector<E, A>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + detail::TypeNameOf<E>(); }
};

// Go's map with string keys: written in sorted key order; decoding adds to
// what is there (as Go does); null empties it.
template <class E, class C, class A>
struct Codec<std::map<std::string, E, C, A>> {
  using Map = std::map<std::string, E, C, A>;
  static void Encode(Encoder& e, const Map& v) {
    e.BeginObject();
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) e.Comma();
      first = false;
      e.Key(k);
      Codec<E>::Encode(e, x);
    }
    e.EndObject();
  }
  static Error Decode(Decoder& d, Map& v) {
    bool is_null = false;
    ZEVRA_RETURN_IF_ERROR(d.BeginObject(&is_null, &TypeName));
    if (is_null) {
      v.clear();
      return Error();
    }
    std::string key;
    while (d.NextMember(&key)) {
      E& x = v[key];
      if (Error err = Codec<E>::Decode(d, x); !err.ok()) {
        d.NoteKey(key);
        return err;
      }
    }
    return Error();
  }
  static bool Empty(const Map& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + detail::TypeNameOf<E>(); }
};

// Go's json.Marshal.
template <class T>
Result<std::string> Marshal(const T& v) {
  Encoder e;
  // Most texts are a few hundred bytes: one allocation instead of a
  // doubling series.
  e.out().reserve(256);
  Codec<T>::Encode(e, v);
  if (!e.error().ok()) return e.error();
  return std::move(e.out());
}

// Go's json.Indent over valid JSON text: each element on its own line,
// starting with prefix and one indent per level; {} and [] stay empty.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// Go's json.MarshalIndent.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "", std::string_view indent = "  ") {
  ZEVRA_ASSIGN_OR_RETURN(std::string compact, Marshal(v));
  return Indent(compact, prefix, indent);
}

// Decodes data into out (Go's json.Unmarshal, or json.Decoder.Decode with
// first_value_only). Members absent from the input keep their values.
template <class T>
Error Unmarshal(std::string_view data, T& out, const DecodeOptions& opts = {}) {
  Decoder d(data, opts);
  ZEVRA_RETURN_IF_ERROR(d.Start());
  if (Error err = Codec<T>::Decode(d, out); !err.ok()) return d.Finish(std::move(err));
  return Error();
}

// Decodes into a fresh T.
template <class T>
Result<T> Decode(std::string_view data, const DecodeOptions& opts = {}) {
  T out{};
  ZEVRA_RETURN_IF_ERROR(Unmarshal(data, out, opts));
  return out;
}

// The value as JSON text in a Raw.
template <class T>
Result<Raw> ToRaw(const T& v) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, Marshal(v));
  Raw out(std::move(text));
  out.encoded_ = true;
  return out;
}

// Parses a dynamic document.
Result<Value> Parse(std::string_view data, const DecodeOptions& opts = {});

// The error of data as JSON text, empty when it is one valid value.
Error Validate(std::string_view data);
inline bool Valid(std::string_view data) { return Validate(data).ok(); }

// For a reader that takes a value out of a larger text in place: the
// length of the value data starts with (white space before it included),
// checked as Validate checks a whole text, or 0 when data does not start
// with a valid value. depth is the brackets open around it, which count
// towards the limit on nesting.
size_t ValueLength(std::string_view data, size_t depth);

// Go's json.Compact with HTML escaping, as Marshal writes raw members.
Result<std::string> Compact(std::string_view text);

// s as a JSON string literal, escaped as Go does.
std::string Quote(std::string_view s);

}  // namespace zevra::base::json
