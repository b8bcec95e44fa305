// JSON forms of the time types, as Go's encoding/json writes them, so the
// files and frames that Go programs wrote read back the same:
//
//   - time::Time is a string in RFC 3339 with the fraction of a second only
//     when there is one (Go's RFC3339Nano); the zero time is
//     "0001-01-01T00:00:00Z". null leaves the time as it is. It is never
//     left out as empty, because Go never omits a struct.
//   - time::Duration is its count of nanoseconds as an integer (Go's
//     time.Duration is an int64); kOmitEmpty leaves out a zero duration.
//
// These are the only JSON codecs of the two types: include this header
// wherever a struct lists a member of either type, so every file of the
// program sees the same specialisation.
#pragma once

#include <string>

#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {

template <>
struct Codec<time::Time> {
  static void Encode(Encoder& e, const time::Time& t);
  static Error Decode(Decoder& d, time::Time& out);
  static std::string TypeName() { return "time.Time"; }
};

template <>
struct Codec<time::Duration> {
  static void Encode(Encoder& e, const time::Duration& d) { e.Int(d.Nanoseconds()); }
  static Error Decode(Decoder& d, time::Duration& out);
  static bool Empty(const time::Duration& d) { return d.Nanoseconds() == 0; }
  static std::string TypeName() { return "time.Duration"; }
};

}  // namespace zevra::base::json
