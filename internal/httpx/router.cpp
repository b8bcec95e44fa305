#include "internal/httpx/router.h"

#include <algorithm>

#include "internal/base/fs/path.h"
#include "internal/base/http/header.h"
#include "internal/base/http/url.h"

namespace zevra::httpx {

namespace http = base::http;

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  std::string out = base::fs::Clean(in);
  if (in.size() > 1 && in.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

std::vector<std::string> splitPath(const std::string& path, bool* trailing) {
  std::vector<std::string> parts;
  *trailing = path.size() > 1 && path.back() == '/';
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The Location of a redirect to path: the path escaped, so that a backslash
// in it can never make browsers read the target as another host (they take
// "/\evil.example" as "//evil.example"), then the query as it came.
std::string redirectTarget(const std::string& path, const std::string& raw_query) {
  http::URL u;
  u.path = path;
  std::string to = u.EscapedPath();
  if (!raw_query.empty()) to += "?" + raw_query;
  return to;
}

}  // namespace

void Router::Handle(std::string_view pattern, http::Handler h) {
  route rt;
  rt.text = std::string(pattern);
  rt.h = std::move(h);
  std::string_view path = pattern;
  size_t sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    rt.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  bool trailing = false;
  std::vector<std::string> parts = splitPath(std::string(path), &trailing);
  for (const std::string& part : parts) {
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      std::string name = part.substr(1, part.size() - 2);
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) {
        rt.segs.push_back({segment::kRest, name.substr(0, name.size() - 3)});
      } else {
        rt.segs.push_back({segment::kWild, name});
      }
    } else {
      rt.segs.push_back({segment::kLiteral, part});
    }
  }
  if (trailing || parts.empty()) {
    rt.subtree = true;
    rt.segs.push_back({segment::kRest, ""});
  }
  routes_.push_back(std::move(rt));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const route& rt : routes_) out.push_back(rt.text);
  return out;
}

bool Router::matches(const route& rt, const std::vector<std::string>& parts, bool trailing,
                     std::vector<std::pair<std::string, std::string>>* values) {
  values->clear();
  for (size_t i = 0; i < rt.segs.size(); ++i) {
    const segment& s = rt.segs[i];
    if (s.kind == segment::kRest) {
      if (!s.text.empty()) {
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest += '/';
          rest += parts[k];
        }
        if (trailing && i < parts.size()) rest += '/';
        values->emplace_back(s.text, rest);
        return true;
      }
      // A subtree takes its root with the slash and everything below it.
      return parts.size() > i || (parts.size() == i && (trailing || i == 0));
    }
    if (i >= parts.size()) return false;
    if (s.kind == segment::kLiteral) {
      if (parts[i] != s.text) return false;
    } else {
      values->emplace_back(s.text, parts[i]);
    }
  }
  // A pattern without a final slash takes the path only without one.
  return parts.size() == rt.segs.size() && !trailing;
}

bool Router::moreSpecific(const route& a, const route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind > b.segs[i].kind;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  return !a.method.empty() && b.method.empty();
}

bool Router::exact(const route& rt, const std::string& path) {
  if (rt.segs.empty() || rt.segs.back().kind != segment::kRest) return true;
  if (!path.empty() && path.back() != '/') return false;
  return rt.segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

const Router::route* Router::match(std::string_view method, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>>* values,
                                   std::vector<std::string>* allow) const {
  bool trailing = false;
  std::vector<std::string> parts = splitPath(path, &trailing);
  const route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> vals;
  for (const route& rt : routes_) {
    if (!matches(rt, parts, trailing, &vals)) continue;
    bool method_ok = rt.method.empty() || rt.method == method || (rt.method == "GET" && method == "HEAD");
    if (!method_ok) {
      if (allow != nullptr) {
        allow->push_back(rt.method);
        if (rt.method == "GET") allow->push_back("HEAD");
      }
      continue;
    }
    if (best == nullptr || moreSpecific(rt, *best)) {
      best = &rt;
      *values = vals;
    }
  }
  return best;
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  const std::string& raw = r.url.path;
  std::string clean = CleanPath(raw);
  if (r.method != "CONNECT" && clean != raw) {
    w.header().Set("Location", redirectTarget(clean, r.url.raw_query));
    w.WriteHeader(http::kStatusMovedPermanently);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> allow;
  const route* rt = match(r.method, clean, &values, &allow);
  if ((rt == nullptr || !exact(*rt, clean)) && clean.back() != '/') {
    std::vector<std::pair<std::string, std::string>> v2;
    const route* with_slash = match(r.method, clean + "/", &v2, nullptr);
    if (with_slash != nullptr && exact(*with_slash, clean + "/")) {
      w.header().Set("Location", redirectTarget(clean + "/", r.url.raw_query));
      w.WriteHeader(http::kStatusMovedPermanently);
      return;
    }
  }
  if (rt == nullptr) {
    if (!allow.empty()) {
      std::sort(allow.begin(), allow.end());
      allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
      std::string joined;
      for (const std::string& m : allow) joined += (joined.empty() ? "" : ", ") + m;
      w.header().Set("Allow", joined);
      http::WriteError(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
      return;
    }
    http::NotFound(w, r);
    return;
  }
  r.pattern = rt->text;
  for (const auto& [k, v] : values) r.SetPathValue(k, v);
  rt->h(w, r);
}

}  // namespace zevra::httpx
