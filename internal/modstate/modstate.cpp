/*
 * Converts the module state between JSON text and a File, and answers from a File whether one
 * module is on. Load decodes through wireFile and the Entry codec, then fills in entries for
 * renamed ids; Save goes the other way through Encode. Resolve looks up exactly the id it is
 * given, so a choice stored under an old id reaches the current one only through the copy Load
 * makes.
 */
#include "internal/modstate/modstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/durable/durable.h"

namespace zevra::base::json {

// Entries keep their keys in the file's order: enabled, changed, by; the
// last two are left out when empty, which the time type alone cannot say.
template <>
struct Codec<modstate::Entry> {
  struct wire {
    bool enabled = false;
    std::optional<time::Time> changed;
    std::string by;
    void JsonFields(Fields& f) {
      f("enabled", enabled);
      f("changed", changed, kOmitEmpty);
      f("by", by, kOmitEmpty);
    }
  };
  static void Encode(Encoder& e, const modstate::Entry& v) {
    wire w{v.Enabled, std::nullopt, v.By};
    if (!v.Changed.IsZero()) w.changed = v.Changed;
    Codec<wire>::Encode(e, w);
  }
  static Error Decode(Decoder& d, modstate::Entry& out) {
    wire w{out.Enabled, std::nullopt, out.By};
    ZEVRA_RETURN_IF_ERROR(Codec<wire>::Decode(d, w));
    out.Enabled = w.enabled;
    // When the key is absent the time becomes zero, whatever out held before the call.
    out.Changed = w.changed ? *w.changed : time::Time();
    out.By = w.by;
    return Error();
  }
  static std::string TypeName() { return "modstate.Entry"; }
};

}  // namespace zevra::base::json

namespace zevra::modstate {

namespace {

namespace json = base::json;
using base::format::Errorf;

struct wireFile {
  int64_t version = 0;
  std::optional<std::map<std::string, Entry>> modules;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("modules", modules);
  }
};

}  // namespace

std::vector<std::string> Disabled(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (const std::string& id : ids) {
    for (const auto& [old_id, current] : Renamed) {
      // The loop runs over ids, not out, so growing out is harmless and an appended id is not
      // itself looked up in Renamed. Nothing is deduplicated.
      if (id == old_id) out.push_back(current);
    }
  }
  return out;
}

std::pair<bool, Why> Resolve(std::string_view id, bool base, bool forced_off, bool default_off, const File& state) {
  if (forced_off) return {false, Why(kWhyForcedOff)};
  if (base) return {true, Why(kWhyBase)};
  auto e = state.Modules.find(std::string(id));
  if (e != state.Modules.end()) return {e->second.Enabled, Why(kWhyChosen)};
  return {!default_off, Why(kWhyDefault)};
}

std::pair<File, Error> Load(std::string_view path) {
  // Root reads it, below the directory the API's account may write: never
  // through a link or from a pipe, nor from a directory of another's.
  base::errors::Result<std::string> text = base::fs::ReadFileNoFollow(path);
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return {File{}, Error()};
    return {File{}, text.error()};
  }
  wireFile w;
  if (Error err = json::Unmarshal(*text, w); !err.ok()) return {File{}, Errorf("%s: %w", path, err)};
  // Only a higher number is refused: a file without a version decodes as 0 and loads. The number
  // is not copied into the File, which keeps kVersion.
  if (w.version > kVersion) {
    return {File{}, Errorf("%s is version %d; this zevra reads %d", path, w.version, kVersion)};
  }
  File f;
  if (w.modules) f.Modules = std::move(*w.modules);
  for (const auto& [old_id, current] : Renamed) {
    auto old_entry = f.Modules.find(old_id);
    // The count check keeps a choice already made for the current id. The old entry stays, so a
    // later Save writes both; inserting into a map leaves old_entry valid.
    if (old_entry != f.Modules.end() && !f.Modules.count(current)) f.Modules[current] = old_entry->second;
  }
  return {std::move(f), Error()};
}

base::errors::Result<std::string> Encode(const File& f) {
  wireFile w;
  // f.Version is ignored here, so a File holding 7 is still written as version 1.
  w.version = kVersion;
  w.modules = f.Modules;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(w, "", "  "));
  text += '\n';
  return text;
}

Error Save(std::string_view path, const File& f) {
  // Encoding comes first, so a failure there leaves the disk untouched, directories included.
  ZEVRA_ASSIGN_OR_RETURN(std::string text, Encode(f));
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Dir(path), 0750));
  return durable::WriteFile(path, text, 0640);
}

}  // namespace zevra::modstate
