#include "internal/base/json/time_codec.h"

#include <cstdint>
#include <limits>

namespace zevra::base::json {

void Codec<time::Time>::Encode(Encoder& e, const time::Time& t) {
  // The text is digits and "-:.TZ+", none of which is escaped: it is
  // written with its quotes in one piece, without a string of its own.
  char buf[time::kRFC3339NanoMaxLen + 2];
  buf[0] = '"';
  const size_t n = t.PutRFC3339Nano(buf + 1);
  buf[n + 1] = '"';
  e.out().append(buf, n + 2);
}

Error Codec<time::Time>::Decode(Decoder& d, time::Time& out) {
  // ReadString would hand back an empty text for null, which is no time.
  if (d.Peek() == Decoder::Kind::kNull) {
    d.Skip();
    return Error();
  }
  std::string text;
  ZEVRA_RETURN_IF_ERROR(d.ReadString(&text, &TypeName));
  ZEVRA_ASSIGN_OR_RETURN(out, time::ParseRFC3339(text));
  return Error();
}

Error Codec<time::Duration>::Decode(Decoder& d, time::Duration& out) {
  int64_t ns = out.Nanoseconds();
  ZEVRA_RETURN_IF_ERROR(
      d.ReadInt(&ns, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &TypeName));
  out = time::Duration::FromNanoseconds(ns);
  return Error();
}

}  // namespace zevra::base::json
