// The JSON forms of manifests and modules.
#include "internal/base/json/json.h"
#include "internal/modreg/manifest.h"

namespace zevra::modreg {

using base::json::Fields;
using base::json::kOmitEmpty;

void Service::JsonFields(Fields& f) {
  f("name", Name);
  f("proto", Proto);
  f("port", Port);
  f("scope", Scope);
  f("note", Note, kOmitEmpty);
}

void Nav::JsonFields(Fields& f) {
  f("section", Section);
  f("label", Label);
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
  f("permissions", Permissions);
  f("channels", Channels);
  f("verbs", Verbs);
  f("cards", Cards, kOmitEmpty);
  f("events", Events, kOmitEmpty);
}

namespace {

// A module with its switch time as text, the form it travels in.
struct moduleWire {
  Module m;
  std::string changed;

  void JsonFields(Fields& f) {
    m.Manifest::JsonFields(f);
    f("available", m.Available);
    f("problem", m.Problem, kOmitEmpty);
    f("enabled", m.Enabled);
    f("why", m.Why, kOmitEmpty);
    f("forced_off", m.ForcedOff, kOmitEmpty);
    f("missing", m.Missing, kOmitEmpty);
    f("download_size", m.DownloadSize, kOmitEmpty);
    f("changed", changed, kOmitEmpty);
    f("by", m.By, kOmitEmpty);
    f("effect", m.Effect, kOmitEmpty);
    f("notice", m.Notice, kOmitEmpty);
    f("apps", m.Apps, kOmitEmpty);
  }
};

}  // namespace

}  // namespace zevra::modreg

namespace zevra::base::json {

void Codec<modreg::Module>::Encode(Encoder& e, const modreg::Module& m) {
  modreg::moduleWire w{m, m.Changed ? m.Changed->FormatRFC3339Nano() : std::string()};
  Codec<modreg::moduleWire>::Encode(e, w);
}

Error Codec<modreg::Module>::Decode(Decoder& d, modreg::Module& m) {
  modreg::moduleWire w{m, ""};
  ZEVRA_RETURN_IF_ERROR(Codec<modreg::moduleWire>::Decode(d, w));
  m = std::move(w.m);
  if (w.changed.empty()) {
    m.Changed.reset();
  } else {
    ZEVRA_ASSIGN_OR_RETURN(m.Changed, time::ParseRFC3339(w.changed));
  }
  return Error();
}

}  // namespace zevra::base::json
