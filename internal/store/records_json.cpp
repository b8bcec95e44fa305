// The JSON forms of this machine's own records. A peer's certificate and
// facts, and a blocklist's validators, have none.
#include "internal/base/crypto/crypto.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/store/records.h"

namespace zevra::base::json {

namespace {

// Through as it stands in JSON, with the certificate as text, so the ordinary field codec can do
// the reading and writing.
struct throughWire {
  std::string fingerprint;
  std::string cert;  // Base64
  std::string name;
  std::string address;
  int64_t hops = 0;
  void JsonFields(Fields& f) {
    f("fingerprint", fingerprint);
    f("cert", cert);
    f("name", name);
    f("address", address);
    f("hops", hops);
  }
};

}  // namespace

void Codec<store::Through>::Encode(Encoder& e, const store::Through& v) {
  // Filled by position, so the values must follow the order in which throughWire declares its
  // members.
  throughWire w{v.Fingerprint, crypto::Base64Encode(v.Cert), v.Name, v.Address, v.Hops};
  Codec<throughWire>::Encode(e, w);
}

Error Codec<store::Through>::Decode(Decoder& d, store::Through& out) {
  // Starts from what out already holds, so a member the decoder leaves alone comes back unchanged,
  // the certificate through Base64 and back.
  throughWire w{out.Fingerprint, crypto::Base64Encode(out.Cert), out.Name, out.Address, out.Hops};
  ZEVRA_RETURN_IF_ERROR(Codec<throughWire>::Decode(d, w));
  ZEVRA_ASSIGN_OR_RETURN(std::string cert, crypto::Base64Decode(w.cert));
  // out is assigned last, in one step: a failed read or a certificate that is not Base64 returns
  // earlier and leaves it as it was.
  out = store::Through{std::move(w.fingerprint), std::move(cert), std::move(w.name), std::move(w.address), w.hops};
  return Error();
}

}  // namespace zevra::base::json

namespace zevra::store {

namespace json = base::json;
using json::kOmitEmpty;

void Peer::JsonFields(json::Fields& f) {
  f("fingerprint", Fingerprint);
  f("name", Name);
  f("address", Address);
  f("paired_at", PairedAt);
  f("paired_by", PairedBy);
  f("last_seen", LastSeen);
  f("facts_at", FactsAt);
  f("share", Share);
  // A directly paired machine has these three empty or 0, so they appear only for one seen through
  // another.
  f("via", Via, kOmitEmpty);
  f("via_name", ViaName, kOmitEmpty);
  f("hops", Hops, kOmitEmpty);
}

void Person::JsonFields(json::Fields& f) {
  f("id", ID);
  f("name", Name);
  f("colour", Colour);
  f("username", Username, kOmitEmpty);
  // Written even at 0, while username is there only for a person with an account.
  f("devices", Devices);
}

void DeviceSeen::JsonFields(json::Fields& f) {
  f("mac", MAC);
  f("first_seen", FirstSeen);
  f("last_seen", LastSeen);
  f("last_addr", LastAddr, kOmitEmpty);
  f("last_iface", LastIface, kOmitEmpty);
  f("name", Name, kOmitEmpty);
}

void CoarseSample::JsonFields(json::Fields& f) {
  f("at", At);
  f("in_avg", InAvg);
  f("out_avg", OutAvg);
  f("in_peak", InPeak);
  f("out_peak", OutPeak);
}

void Blocklist::JsonFields(json::Fields& f) {
  f("id", ID);
  f("name", Name);
  f("url", URL);
  f("enabled", Enabled);
  // Both times are written even before the first attempt, as the zero time; an empty last_error is
  // left out.
  f("last_try", LastTry);
  f("last_ok", LastOK);
  f("last_error", LastError, kOmitEmpty);
  f("names", Names);
  f("skipped_lines", SkippedLines, kOmitEmpty);
  f("added", Added);
}

void FarName::JsonFields(json::Fields& f) {
  f("key", Key);
  f("name", Name);
  f("set_by", SetBy, kOmitEmpty);
  f("set_at", SetAt);
}

}  // namespace zevra::store
