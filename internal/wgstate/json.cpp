#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/wgstate/wgstate.h"

// Times travel in JSON as Go writes them: RFC 3339 with the fraction of a
// second only when there is one, the zero time as 0001-01-01T00:00:00Z.
template <>
struct zevra::base::json::Codec<zevra::base::time::Time> {
  static void Encode(Encoder& e, const time::Time& t) { e.String(t.FormatRFC3339Nano()); }
  static Error Decode(Decoder& d, time::Time& out) {
    if (d.Peek() == Decoder::Kind::kNull) {
      d.Skip();
      return Error();
    }
    std::string text;
    ZEVRA_RETURN_IF_ERROR(d.ReadString(&text, [] { return std::string("time.Time"); }));
    ZEVRA_ASSIGN_OR_RETURN(out, time::ParseRFC3339(text));
    return Error();
  }
  static std::string TypeName() { return "time.Time"; }
};

namespace zevra::wgstate {

void Peer::JsonFields(base::json::Fields& f) {
  f("public_key", PublicKey);
  f("has_preshared_key", HasPresharedKey);
  f("endpoint", Endpoint, base::json::kOmitEmpty);
  f("allowed_ips", AllowedIPs);
  f("last_handshake", LastHandshake);
  f("rx_bytes", RxBytes);
  f("tx_bytes", TxBytes);
  f("keepalive", Keepalive, base::json::kOmitEmpty);
}

void Interface::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("public_key", PublicKey);
  f("listen_port", ListenPort);
  f("peers", Peers);
}

}  // namespace zevra::wgstate
