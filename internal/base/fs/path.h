// Slash-separated paths with Go's path/filepath meaning, so that the paths
// the programs print and compare read the same as everywhere else.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zevra::base::fs {

// The shortest path naming the same file by lexical processing alone:
// repeated slashes become one, "." elements go, ".." removes the element
// before it (and goes at the root), a trailing slash goes. "" gives ".".
std::string Clean(std::string_view path);

// The elements joined with "/", empty ones skipped, then cleaned. Only
// empty elements give "".
std::string Join(std::initializer_list<std::string_view> elems);
template <class... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// Everything but the last element, cleaned: Dir("/a/b") is "/a", Dir("b")
// is ".", Dir("/") is "/".
std::string Dir(std::string_view path);

// The last element, trailing slashes removed: Base("/a/b/") is "b",
// Base("/") is "/", Base("") is ".".
std::string Base(std::string_view path);

inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace zevra::base::fs
