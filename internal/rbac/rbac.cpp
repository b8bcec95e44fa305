#include "internal/rbac/rbac.h"

#include <utility>

namespace zevra::rbac {
namespace {

// Splits at every ".", keeping empty segments: "a..b" is {"a", "", "b"}.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

bool Match(std::string_view grant, std::string_view permission) {
  if (grant.empty() || permission.empty()) return false;
  // Both names are walked a segment at a time in place: every guarded
  // request asks this for each permission it needs.
  size_t g_at = 0, p_at = 0;
  bool p_left = true;  // the permission has a segment at this position
  for (;;) {
    const size_t g_dot = grant.find('.', g_at);
    const std::string_view g = grant.substr(g_at, g_dot == std::string_view::npos ? g_dot : g_dot - g_at);
    const bool g_last = g_dot == std::string_view::npos;
    if (g == "**") {
      // Only a final "**" means anything, and it must have at least one
      // segment left to cover.
      return g_last && p_left;
    }
    if (!p_left) return false;
    const size_t p_dot = permission.find('.', p_at);
    const std::string_view p = permission.substr(p_at, p_dot == std::string_view::npos ? p_dot : p_dot - p_at);
    if (g != "*" && g != p) return false;
    const bool p_last = p_dot == std::string_view::npos;
    if (g_last) return p_last;
    g_at = g_dot + 1;
    if (p_last) {
      p_left = false;
    } else {
      p_at = p_dot + 1;
    }
  }
}

bool Valid(std::string_view grant) {
  if (grant.empty()) return false;
  const std::vector<std::string_view> g = segments(grant);
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i].empty()) return false;
    if (g[i] == "**" && i != g.size() - 1) return false;
  }
  return true;
}

bool Set::Can(std::string_view permission) const {
  if (!grants_) return false;
  for (const std::string& g : *grants_) {
    if (Match(g, permission)) return true;
  }
  return false;
}

std::vector<std::string> Set::Grants() const {
  if (!grants_) return {};
  return *grants_;
}

const std::vector<std::string>& Set::View() const {
  static const std::vector<std::string> kNone;
  return grants_ ? *grants_ : kNone;
}

Set New(std::vector<std::string> grants) {
  return Set(std::make_shared<const std::vector<std::string>>(std::move(grants)));
}

}  // namespace zevra::rbac
