/*
 * Ties the members of the ruleset model to their JSON keys: each JsonFields passes its struct's
 * members, one by one, to the Fields object it is given. Ruleset comes last and passes lists of
 * the other three structs.
 */
#include "internal/base/json/json.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::nftconf {

using base::json::kOmitEmpty;

// The keys are also the last part of the paths Validate reports, such as rules[0].mac or
// nat[0].to_port, so a key renamed here has to be renamed there too.
void Rule::JsonFields(base::json::Fields& f) {
  f("id", ID);
  f("action", Action);
  f("chain", Chain);
  f("quick", Quick);
  f("log", Log);
  f("established", Established, kOmitEmpty);
  f("in", In, kOmitEmpty);
  f("out", Out, kOmitEmpty);
  f("proto", Proto, kOmitEmpty);
  f("from", From, kOmitEmpty);
  f("to", To, kOmitEmpty);
  f("port", Port, kOmitEmpty);
  f("label", Label, kOmitEmpty);
  f("uid", UID, kOmitEmpty);
  f("mac", MAC, kOmitEmpty);
}

void Set::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("type", Type);
  f("entries", Entries, kOmitEmpty);
}

void NATRule::JsonFields(base::json::Fields& f) {
  f("id", ID);
  f("kind", Kind);
  f("in", In, kOmitEmpty);
  f("out", Out, kOmitEmpty);
  f("from", From, kOmitEmpty);
  f("proto", Proto, kOmitEmpty);
  f("port", Port, kOmitEmpty);
  f("to", To, kOmitEmpty);
  f("to_port", ToPort, kOmitEmpty);
  f("label", Label, kOmitEmpty);
}

void Ruleset::JsonFields(base::json::Fields& f) {
  f("version", Version);
  f("table_name", TableName);
  f("forward_policy", ForwardPolicy);
  f("log_blocked", LogBlocked);
  f("sets", Sets);
  f("rules", Rules);
  f("nat", NAT, kOmitEmpty);
  f("share_connection", ShareConnection, kOmitEmpty);
  f("zevra_port", ZevraPort, kOmitEmpty);
  f("ssh_port", SSHPort, kOmitEmpty);
  f("custom", Custom);
}

}  // namespace zevra::nftconf
