/*
 * Names the JSON members of a peer and an interface in one list per type, used for both writing
 * and reading, so renaming one changes both directions.
 */
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/wgstate/wgstate.h"

namespace zevra::wgstate {

void Peer::JsonFields(base::json::Fields& f) {
  f("public_key", PublicKey);
  f("has_preshared_key", HasPresharedKey);
  // Left out when empty, unlike allowed_ips, which is then written as [].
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
