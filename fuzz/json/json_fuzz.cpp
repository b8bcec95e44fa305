// The strict decoder on arbitrary input: it must never crash, and whatever
// it accepts must encode, and decode again to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"

namespace {

namespace json = zevra::base::json;

struct Inner {
  std::string name;
  int64_t n = 0;
  std::vector<double> xs;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("n", n, json::kOmitEmpty);
    f("xs", xs, json::kOmitEmpty);
  }
};

// Inner is reached here both through an optional and through a list, so one input can exercise
// nested objects, arrays and a map together.
struct Target {
  std::string id;
  bool ok = false;
  uint32_t count = 0;
  float ratio = 0;
  json::Raw args;
  json::Value any;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> labels;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("ok", ok, json::kOmitEmpty);
    f("count", count, json::kOmitEmpty);
    f("ratio", ratio, json::kOmitEmpty);
    f("args", args, json::kOmitEmpty);
    f("any", any, json::kOmitEmpty);
    f("inner", inner, json::kOmitEmpty);
    f("list", list, json::kOmitEmpty);
    f("labels", labels, json::kOmitEmpty);
  }
};

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Compares the two encoded texts rather than the values, so T needs no equality operator, only
// decoding, encoding and a default state.
template <class T>
void RoundTrip(std::string_view data, const json::DecodeOptions& opts) {
  T v{};
  // Refused input is a normal outcome; the checks below bind only what the decoder accepted.
  if (!json::Unmarshal(data, v, opts).ok()) return;
  auto text = json::Marshal(v);
  if (!text.ok()) Fail("marshal of a decoded value failed", text.error().message());
  T again{};
  // Decoded without opts: the encoder's text must be readable under the default options, whichever
  // ones let the input in.
  if (json::Error err = json::Unmarshal(*text, again); !err.ok()) Fail("our own output does not decode", err.message() + ": " + *text);
  auto text2 = json::Marshal(again);
  // The ok() test comes first because a failed result holds no text to compare.
  if (!text2.ok() || *text2 != *text) Fail("encoding is not stable", *text);
  if (!json::Indent(*text, "", "  ").ok()) Fail("our own output does not indent", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view of the fuzzer's buffer, which has no terminating NUL, so the length must travel with
  // it.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  json::DecodeOptions first;
  first.first_value_only = true;
  RoundTrip<Target>(in, strict);
  RoundTrip<Target>(in, first);
  RoundTrip<json::Value>(in, json::DecodeOptions{});
  RoundTrip<json::Raw>(in, json::DecodeOptions{});

  const bool valid = json::Valid(in);
  auto compact = json::Compact(in);
  // Past this check valid implies that compact holds a text, which the next line relies on when it
  // dereferences it.
  if (valid != compact.ok()) Fail("Valid and Compact disagree", std::string(in));
  if (valid && !json::Valid(*compact)) Fail("compacted text is not valid", *compact);
  return 0;
}
