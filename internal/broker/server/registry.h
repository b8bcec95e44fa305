// The broker's table of verbs: the only operations it performs for its
// callers. Verb families fill it at start-up; the verb server looks verbs
// up by name for every request, confinement takes the paths they need from
// it, and "core.verbs" lists it.
//
// How a verb family is written (every family follows this shape):
//  - It is one directory, internal/broker/<family>/, with one
//    `Register<Family>Verbs(Registry&, const <Family>Config&)`. Every seam
//    a test replaces (tool paths, clocks, readers of the system) is a
//    field of that Config; a family keeps no mutable globals.
//  - Each verb's arguments are a struct with JsonFields, decoded once by
//    TypedVerb. When the struct can be wrong beyond its JSON, it says so
//    with `errors::Error Problem() const` (a proto::Errorf(kEBADARGS, ...)).
//  - Rows are written with designated initializers:
//      return reg.Add(TypedVerb<hostnameArgs>(
//          {.Name = "core.hostname.set", .Module = "core", .CoreOnly = true, ...},
//          {.Run = [cfg](const Context& ctx, const hostnameArgs& a, const proto::Request& req) { ... },
//           .Detail = [](const hostnameArgs& a) { return "naming the device " + a.name; },
//           .BadArgs = "args must be a name"}));
//  - Patterns that check names live once, in tables.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::server {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;

// One path a verb touches inside the broker's confinement, with the letters
// of what it does there: "r" read, "w" write, "x" execute, "c" create.
struct UnveilPath {
  std::string Path{};
  std::string Perms{};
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

  // A record's text as json::Marshal writes it, written by the verb in a
  // way of its own that gives the same text (member by member, say); it
  // is passed on as it stands.
  static VerbResult OfText(std::string text) {
    VerbResult r;
    r.kind_ = Kind::kRecord;
    r.text_ = std::move(text);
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

  // The audit line's detail of this one answer, in place of the verb's
  // Detail of its arguments: for a verb whose arguments cannot tell what it
  // did (set something, or found nothing to set). A declined answer's
  // detail stays its problem.
  VerbResult&& Said(std::string detail) && {
    said_ = std::move(detail);
    return std::move(*this);
  }
  const std::optional<std::string>& said() const { return said_; }

  // The JSON text of the result; an empty Raw for no result.
  errors::Result<json::Raw> Encode() const&;
  // The same, the text of a record taken rather than copied.
  errors::Result<json::Raw> Encode() &&;

 private:
  enum class Kind { kNone, kRecord, kMap };
  Kind kind_ = Kind::kNone;
  std::string text_;
  errors::Error err_;
  Map map_;
  std::optional<std::string> said_;
};

// What a verb makes of one request's arguments once they pass its check:
// the run and the audit detail, both bound to the decoded arguments.
struct BoundCall {
  std::function<errors::Result<VerbResult>(const Context& ctx, const proto::Request& req)> Run{};
  // Absent: the audit record of a success has no detail.
  std::function<std::string()> Detail{};
  // What Run and Detail work on, kept for as long as they may be called.
  std::shared_ptr<const void> Held{};
};

struct Verb {
  // "module.subject.action"; the lookup key and the audit record's verb.
  std::string Name{};
  // The owning module ("core" for the web tier's own verbs).
  std::string Module{};
  // Further caller modules that may call it (also when it is core-only).
  std::vector<std::string> AlsoFor{};
  // Only zevra-api (module "core") and the AlsoFor modules may call it.
  bool CoreOnly = false;
  std::string Summary{};
  bool Mutates = false;
  // The arguments hold secrets: the audit gets no hash of them.
  bool Sensitive = false;
  // Called often: successes are counted into audit summaries.
  bool HighVolume = false;
  std::vector<UnveilPath> Needs{};
  // How long a call may run, for the few verbs whose work takes longer by
  // its nature than the server's limit on every call; zero: that limit.
  base::time::Duration Timeout{};

  // Optional argument check, called with the raw argument bytes.
  std::function<errors::Error(const json::Raw& args)> Validate{};
  // Required: does the work under ctx, whose deadline it must honour.
  std::function<errors::Result<VerbResult>(const Context& ctx, const proto::Request& req)> Run{};
  // Optional: the audit detail of a successful call.
  std::function<std::string(const json::Raw& args)> Detail{};

  // What the server calls: checks the arguments and binds the run and
  // the detail to what it decoded, so a request's arguments are decoded
  // once. A failure is the bad-arguments answer. Made by TypedVerb, or by
  // Registry::Add from the three above for a row of raw bytes.
  std::function<errors::Result<BoundCall>(const json::Raw& args)> Bind{};
};

// The typed half of a verb row (see TypedVerb).
template <class Args>
struct TypedCall {
  // Required: does the work under ctx, with the decoded arguments.
  std::function<errors::Result<VerbResult>(const Context& ctx, const Args& args, const proto::Request& req)> Run{};
  // Optional: the audit detail of a successful call.
  std::function<std::string(const Args& args)> Detail{};
  // The answer's text when the arguments are not the struct's JSON.
  std::string BadArgs = "args must be an object";
  // No argument bytes at all decode to a default Args; otherwise they
  // are bad arguments.
  bool EmptyIsDefault = false;
  // The JSON null counts as no arguments too (it would decode to a
  // default Args).
  bool NullIsEmpty = false;
  // More argument bytes than this are refused before decoding, with
  // "larger than N bytes"; 0: no limit beyond the frame's.
  size_t MaxBytes = 0;
  // A member Args does not list is refused, and a decoding failure is
  // answered with the decoder's own words (naming the member) in place of
  // BadArgs.
  bool Strict = false;
};

namespace detail {
template <class Args>
concept HasProblem = requires(const Args& a) {
  { a.Problem() } -> std::convertible_to<errors::Error>;
};
errors::Error badArgs(const std::string& text);
errors::Error tooLarge(size_t max_bytes);
}  // namespace detail

// The row with its arguments decoded strictly once into Args: the server
// checks them (JSON, then Args::Problem when Args has one) before the run,
// and the run and the detail see the same decoded struct.
template <class Args>
Verb TypedVerb(Verb row, TypedCall<Args> call) {
  auto typed = std::make_shared<const TypedCall<Args>>(std::move(call));
  // The row and the decoded arguments, in one allocation that the bound
  // call keeps; its functions hold only the pointer, which they keep in
  // place rather than allocate for.
  struct held {
    explicit held(std::shared_ptr<const TypedCall<Args>> t) : typed(std::move(t)) {}
    std::shared_ptr<const TypedCall<Args>> typed;
    Args args{};
  };
  // A call without argument bytes, where those are the default Args: the
  // same default for every such call, made once and only read.
  std::shared_ptr<const held> defaults;
  if (typed->EmptyIsDefault) defaults = std::make_shared<const held>(typed);
  auto bindTo = [](const held* h) {
    BoundCall bound;
    bound.Run = [h](const Context& ctx, const proto::Request& req) { return h->typed->Run(ctx, h->args, req); };
    if (h->typed->Detail) bound.Detail = [h] { return h->typed->Detail(h->args); };
    return bound;
  };
  row.Bind = [typed, defaults, bindTo](const json::Raw& raw) -> errors::Result<BoundCall> {
    if (typed->MaxBytes > 0 && raw.text().size() > typed->MaxBytes) return detail::tooLarge(typed->MaxBytes);
    const bool none = raw.empty() || (typed->NullIsEmpty && raw.IsNull());
    if (none && defaults) {
      if constexpr (detail::HasProblem<Args>) {
        if (errors::Error err = defaults->args.Problem(); !err.ok()) return err;
      }
      BoundCall bound = bindTo(defaults.get());
      bound.Held = defaults;
      return bound;
    }
    auto kept = std::make_shared<held>(typed);
    Args* const args = &kept->args;
    // No argument bytes reach here only for a verb that does not read them
    // as the default arguments.
    if (typed->Strict) {
      if (errors::Error err = json::Unmarshal(raw.view(), *args, {.disallow_unknown_fields = true}); !err.ok()) {
        return detail::badArgs(err.message());
      }
    } else if (none || !json::Unmarshal(raw.view(), *args).ok()) {
      return detail::badArgs(typed->BadArgs);
    }
    if constexpr (detail::HasProblem<Args>) {
      if (errors::Error err = args->Problem(); !err.ok()) return err;
    }
    BoundCall bound = bindTo(kept.get());
    bound.Held = std::move(kept);
    return bound;
  };
  // For callers that hold only the bytes (a verb called outside the
  // server): each decodes on its own.
  row.Validate = [bind = row.Bind](const json::Raw& raw) { return bind(raw).error(); };
  row.Run = [bind = row.Bind](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
    ZEVRA_ASSIGN_OR_RETURN(BoundCall bound, bind(req.Args));
    return bound.Run(ctx, req);
  };
  if (typed->Detail) {
    row.Detail = [bind = row.Bind](const json::Raw& raw) -> std::string {
      errors::Result<BoundCall> bound = bind(raw);
      return bound.ok() ? bound->Detail() : std::string();
    };
  }
  return row;
}

// The Validate of a verb that takes no arguments: none, "null" or "{}"
// (white space around them aside); anything else is EBADARGS "takes no
// arguments".
errors::Error osNoArgs(const json::Raw& args);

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

  // Registers v. A row without Bind gets one made of its Validate, Run
  // and Detail. A mistake in the record is a programming error that must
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
