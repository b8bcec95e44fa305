// The broker's table of verbs: the only operations it performs for its
// callers. Verb families fill it at start-up; the verb server looks verbs
// up by name for every request, confinement takes the paths they need from
// it, and "core.verbs" lists it.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::server {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;

// One path a verb touches inside the broker's confinement, with the letters
// of what it does there: "r" read, "w" write, "x" execute, "c" create.
struct UnveilPath {
  std::string Path;
  std::string Perms;
  bool operator==(const UnveilPath&) const = default;
};

// What a verb's Run gives back. How it was built decides how the server
// treats it: only a result made as a map (FromMap, Declined) is looked at
// for a declined answer ("ok" false, with a "problem" for the user); a
// record made with Of is passed on as it is, even when it has an "ok"
// member of its own.
class VerbResult {
 public:
  // A map from text to values, written with its keys sorted.
  using Map = std::map<std::string, json::Value>;

  // No result: the answer has no `result` member.
  VerbResult() = default;

  // A record (anything json::Marshal takes), encoded now; an encoding
  // failure shows when the server encodes the answer.
  template <class T>
  static VerbResult Of(const T& record) {
    VerbResult r;
    r.kind_ = Kind::kRecord;
    errors::Result<std::string> text = json::Marshal(record);
    if (text.ok()) {
      r.text_ = std::move(*text);
    } else {
      r.err_ = text.error();
    }
    return r;
  }

  static VerbResult FromMap(Map m);
  // The declined answer {"ok": false, "problem": problem}.
  static VerbResult Declined(std::string problem);

  bool empty() const { return kind_ == Kind::kNone; }
  // The map, when the result was built as one; nullptr otherwise.
  const Map* map() const { return kind_ == Kind::kMap ? &map_ : nullptr; }
  // True for a map whose member "ok" is the boolean false.
  bool declined() const;
  // A declined map's "problem" when it is a non-empty string, else "".
  std::string problem() const;

  // The JSON text of the result; an empty Raw for no result.
  errors::Result<json::Raw> Encode() const;

 private:
  enum class Kind { kNone, kRecord, kMap };
  Kind kind_ = Kind::kNone;
  std::string text_;
  errors::Error err_;
  Map map_;
};

struct Verb {
  // "module.subject.action"; the lookup key and the audit record's verb.
  std::string Name;
  // The owning module ("core" for the web tier's own verbs).
  std::string Module;
  // Further caller modules that may call it (also when it is core-only).
  std::vector<std::string> AlsoFor;
  // Only zevra-api (module "core") and the AlsoFor modules may call it.
  bool CoreOnly = false;
  std::string Summary;
  bool Mutates = false;
  // The arguments hold secrets: the audit gets no hash of them.
  bool Sensitive = false;
  // Called often: successes are counted into audit summaries.
  bool HighVolume = false;
  std::vector<UnveilPath> Needs;

  // Optional argument check, called with the raw argument bytes.
  std::function<errors::Error(const json::Raw& args)> Validate;
  // Required: does the work under ctx, whose deadline it must honour.
  std::function<errors::Result<VerbResult>(const Context& ctx, const proto::Request& req)> Run;
  // Optional: the audit detail of a successful call.
  std::function<std::string(const json::Raw& args)> Detail;
};

// What "core.verbs" lists of one verb.
struct VerbInfo {
  std::string name;
  std::string module;
  std::string summary;
  bool mutates = false;
  void JsonFields(json::Fields& f);
  bool operator==(const VerbInfo&) const = default;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers v. A mistake in the record is a programming error that must
  // stop the broker at start-up: the failure says which.
  [[nodiscard]] errors::Error Add(Verb v);
  // The verb of exactly that name, or nullptr. Verbs are never removed, so
  // the pointer stays good for the registry's life.
  const Verb* Lookup(std::string_view name) const;
  // One entry per path any verb needs, with every letter any of them
  // needs, sorted by path.
  std::vector<UnveilPath> Unveils() const;
  // Every verb, sorted by name.
  std::vector<VerbInfo> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Verb, std::less<>> verbs_;
};

}  // namespace zevra::broker::server
