/*
 * Maps each record of the access point to its JSON members: a JsonFields method hands its fields,
 * one by one with their names, to the Fields object it is given.
 */
#include "internal/base/json/json.h"
#include "internal/hostapdconf/hostapdconf.h"

namespace zevra::hostapdconf {

void Channel::JsonFields(base::json::Fields& f) {
  f("number", Number);
  f("mhz", MHz);
  f("disabled", Disabled, base::json::kOmitEmpty);
  f("no_ir", NoIR, base::json::kOmitEmpty);
  f("radar", Radar, base::json::kOmitEmpty);
}

void Radio::JsonFields(base::json::Fields& f) {
  f("phy", Phy);
  f("ap", AP);
  f("bands", Bands);
}

void Settings::JsonFields(base::json::Fields& f) {
  f("iface", Iface);
  f("ssid", SSID);
  // The passphrase is an ordinary member, so encoded settings hold the secret in readable form.
  f("passphrase", Passphrase);
  f("band", Band);
  f("channel", Channel);
  f("country", Country);
}

void Station::JsonFields(base::json::Fields& f) {
  f("mac", MAC);
  f("signal_dbm", SignalDBm, base::json::kOmitEmpty);
  f("connected_sec", ConnectedSec);
  f("inactive_ms", InactiveMs);
  f("tx_mbps", TxMbps);
  f("rx_mbps", RxMbps);
}

}  // namespace zevra::hostapdconf
