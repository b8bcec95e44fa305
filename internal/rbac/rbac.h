// Permissions and the grants that cover them.
//
// A permission is a dotted name whose first segment is the module that owns
// it ("core.device.pause"). A grant is a pattern over such names: a literal
// segment matches itself byte for byte, "*" matches exactly one segment, and
// a final "**" matches one or more remaining segments. A user's rights are
// the grants of all their roles, held as a Set.
//
// Nothing here fails, keeps state or takes a lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zevra::rbac {

// True when grant covers permission. The grant is not checked for being a
// well-formed pattern: a "**" that is not last simply never matches.
bool Match(std::string_view grant, std::string_view permission);

// Whether grant is a well-formed pattern: not empty, no empty segment, and
// "**" only as the last segment.
bool Valid(std::string_view grant);

// An immutable list of grant patterns, in the order given. A default-made
// Set is the null set: it grants nothing, and copies share one list, so a
// Set is cheap to pass around and safe to read from any thread.
class Set {
 public:
  Set() = default;

  // True for the null set (one never built by New).
  bool IsNull() const { return grants_ == nullptr; }

  // True when some pattern matches permission, trying them in order.
  bool Can(std::string_view permission) const;

  // A fresh copy of the patterns; empty for the null set.
  std::vector<std::string> Grants() const;
  // The patterns in place, for reading without a copy; empty for the null set.
  const std::vector<std::string>& View() const;

 private:
  friend Set New(std::vector<std::string> grants);
  explicit Set(std::shared_ptr<const std::vector<std::string>> g) : grants_(std::move(g)) {}
  std::shared_ptr<const std::vector<std::string>> grants_;
};

// A set holding its own copy of grants.
Set New(std::vector<std::string> grants);

}  // namespace zevra::rbac
