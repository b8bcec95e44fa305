// The JSON forms of manifests and modules.
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/modreg/manifest.h"

namespace zevra::modreg {

using base::json::Fields;
using base::json::kOmitEmpty;

void Service::JsonFields(Fields& f) {
  f("name", Name);
  f("proto", Proto);
  f("port", Port);
  f("scope", Scope);
  // The empty note is dropped, so a service without one ends at its scope; the four keys above are
  // written even when empty.
  f("note", Note, kOmitEmpty);
}

void Nav::JsonFields(Fields& f) {
  f("section", Section);
  f("label", Label);
  // Order is written even at 0, so a default Nav becomes {"section":"","label":"","order":0},
  // without find.
  f("order", Order);
  f("find", Find, kOmitEmpty);
}

void Permission::JsonFields(Fields& f) {
  f("name", Name);
  f("summary", Summary);
}

void ChannelDef::JsonFields(Fields& f) {
  f("name", Name);
  f("perm", Perm);
  f("desc", Desc);
  f("delivery", Delivery);
  f("replay", Replay);
}

// One list serves both writing and reading. The order of the calls is the order of the keys in the
// output, which the tests compare as exact text.
void Manifest::JsonFields(Fields& f) {
  f("id", ID);
  f("name", Name);
  f("summary", Summary);
  f("version", Version);
  f("api_version", APIVersion);
  f("socket", Socket);
  f("run_as", RunAs);
  f("capabilities", Capabilities, kOmitEmpty);
  f("reads", Reads, kOmitEmpty);
  f("exec", Exec, kOmitEmpty);
  f("args", Args, kOmitEmpty);
  f("provides", Provides, kOmitEmpty);
  f("wants_state", WantsState, kOmitEmpty);
  f("wants_memory", WantsMemory, kOmitEmpty);
  f("wants_zevra_port", WantsZevraPort, kOmitEmpty);
  f("base", Base, kOmitEmpty);
  f("packages", Packages, kOmitEmpty);
  f("group", Group, kOmitEmpty);
  f("part_of", PartOf, kOmitEmpty);
  f("requires", Requires, kOmitEmpty);
  f("hidden", Hidden, kOmitEmpty);
  f("default_off", DefaultOff, kOmitEmpty);
  f("ui", UI);
  f("nav", Nav);
  // These three go without kOmitEmpty on purpose: an unset list is written as null and a set but
  // empty one as [], and reading keeps the two apart.
  f("permissions", Permissions);
  f("channels", Channels);
  f("verbs", Verbs);
  f("cards", Cards, kOmitEmpty);
  f("events", Events, kOmitEmpty);
}

void Module::JsonFields(Fields& f) {
  // Must come first and on the same Fields, so that the manifest's keys lead and share one object
  // with the module's own. Dir is not passed to f, so it is never written or read back.
  Manifest::JsonFields(f);
  f("available", Available);
  f("problem", Problem, kOmitEmpty);
  f("enabled", Enabled);
  f("why", Why, kOmitEmpty);
  f("forced_off", ForcedOff, kOmitEmpty);
  f("missing", Missing, kOmitEmpty);
  f("download_size", DownloadSize, kOmitEmpty);
  f("changed", Changed, kOmitEmpty);
  f("by", By, kOmitEmpty);
  f("effect", Effect, kOmitEmpty);
  f("notice", Notice, kOmitEmpty);
  f("apps", Apps, kOmitEmpty);
}

}  // namespace zevra::modreg
