/*
 * Builds and encodes verb results, checks argument bytes, and keeps the table that requests are
 * resolved against. Add checks a row, gives it a Bind if it has none and stores it under the
 * exclusive lock; the readers take the shared lock on the same map. The server looks a row up,
 * calls its Bind, runs the bound call, then asks the result whether it was declined before
 * encoding it.
 */
#include "internal/broker/server/registry.h"

#include <mutex>
#include <utility>

#include "internal/base/format/format.h"

namespace zevra::broker::server {

using base::format::Format;

VerbResult VerbResult::FromMap(Map m) {
  VerbResult r;
  r.kind_ = Kind::kMap;
  r.map_ = std::move(m);
  return r;
}

VerbResult VerbResult::Declined(std::string problem) {
  Map m;
  m["ok"] = false;
  m["problem"] = json::Value(problem);
  return FromMap(std::move(m));
}

bool VerbResult::declined() const {
  if (kind_ != Kind::kMap) return false;
  auto it = map_.find("ok");
  // Only a real boolean counts: {"ok": "false"} holds a string and is not declined, nor is a map
  // without "ok".
  return it != map_.end() && it->second.is_bool() && !it->second.get_bool();
}

std::string VerbResult::problem() const {
  if (!declined()) return "";
  auto it = map_.find("problem");
  if (it == map_.end() || !it->second.is_string()) return "";
  return std::string(it->second.get_string());
}

errors::Result<json::Raw> VerbResult::Encode() && {
  // A record that failed to marshal must not take this path, or its empty text would pass for a
  // result; the const overload returns the stored error instead.
  if (kind_ == Kind::kRecord && err_.ok()) return json::Raw(std::move(text_));
  return std::as_const(*this).Encode();
}

errors::Result<json::Raw> VerbResult::Encode() const& {
  switch (kind_) {
    case Kind::kNone:
      return json::Raw();
    case Kind::kRecord:
      if (!err_.ok()) return err_;
      return json::Raw(text_);
    case Kind::kMap:
      return json::ToRaw(map_);
  }
  return json::Raw();
}

void VerbInfo::JsonFields(json::Fields& f) {
  f("name", name);
  f("module", module);
  f("summary", summary);
  f("mutates", mutates);
}

namespace detail {
errors::Error badArgs(const std::string& text) { return proto::Errorf(proto::kEBADARGS, "%s", text); }
errors::Error tooLarge(size_t max_bytes) {
  return proto::Errorf(proto::kEBADARGS, "%s", Format("larger than %d bytes", max_bytes));
}
}  // namespace detail

errors::Error osNoArgs(const json::Raw& args) {
  std::string_view s = args.view();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // Only the ends were trimmed, so " {} " passes while "{ }", with its inner space, is refused.
  if (s.empty() || s == "null" || s == "{}") return errors::Error();
  return proto::Errorf(proto::kEBADARGS, "takes no arguments");
}

errors::Error Registry::Add(Verb v) {
  if (v.Name.empty() || v.Module.empty() || !(v.Run || v.Bind)) {
    return errors::New("broker: verb needs a name, a module and a Run function");
  }
  const std::string prefix = v.Module + ".";
  // The dot is part of the comparison: for module "core" the first five characters must be
  // "core.", which rules out "corexping.a" and the shorter "core".
  if (v.Name.compare(0, prefix.size(), prefix) != 0) {
    return errors::New(Format("broker: verb %q must be namespaced under module %q", v.Name, v.Module));
  }
  if (!v.Bind) {
    // The raw row's argument bytes stay in the request, which outlives
    // the bound call.
    v.Bind = [validate = v.Validate, run = v.Run, detail = v.Detail](const json::Raw& args) -> errors::Result<BoundCall> {
      if (validate) ZEVRA_RETURN_IF_ERROR(validate(args));
      BoundCall bound;
      bound.Run = run;
      if (detail) bound.Detail = [detail, &args] { return detail(args); };
      return bound;
    };
  }
  std::unique_lock lock(mu_);
  // Checked under the same exclusive lock as the insert, so two concurrent calls cannot both find
  // the name free.
  if (verbs_.count(v.Name) != 0) return errors::New("broker: duplicate verb " + v.Name);
  std::string name = v.Name;
  verbs_.emplace(std::move(name), std::move(v));
  return errors::Error();
}

const Verb* Registry::Lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = verbs_.find(name);
  // The pointer is used after the lock is gone, which std::map allows: inserting other entries
  // does not move this one.
  return it == verbs_.end() ? nullptr : &it->second;
}

std::vector<UnveilPath> Registry::Unveils() const {
  std::map<std::string, std::string> perms;  // sorted by path, comparing bytes
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, v] : verbs_) {
      for (const UnveilPath& need : v.Needs) {
        // Creates the entry even when the verb gives no letters, so the path is still listed.
        // Letters keep first-seen order: "wr" then "rwc" gives "wrc".
        std::string& have = perms[need.Path];
        for (char c : need.Perms) {
          if (have.find(c) == std::string::npos) have += c;
        }
      }
    }
  }
  std::vector<UnveilPath> out;
  out.reserve(perms.size());
  for (auto& [path, letters] : perms) out.push_back(UnveilPath{path, letters});
  return out;
}

std::vector<VerbInfo> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<VerbInfo> out;
  out.reserve(verbs_.size());
  for (const auto& [name, v] : verbs_) out.push_back(VerbInfo{v.Name, v.Module, v.Summary, v.Mutates});
  return out;
}

}  // namespace zevra::broker::server
