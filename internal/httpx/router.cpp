#include "internal/httpx/router.h"

#include <algorithm>

#include "internal/base/fs/path.h"
#include "internal/base/http/header.h"
#include "internal/base/http/url.h"

namespace zevra::httpx {

namespace http = base::http;

namespace {

// Whether p is what CleanPath makes of it: rooted, and no segment empty
// (two slashes in a row), "." or "..", but the one after a final slash.
bool inCleanForm(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  const size_t n = p.size();
  size_t i = 1;
  while (i < n) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = n;
    const size_t len = j - i;
    if (len == 0) return false;
    if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.'))) return false;
    i = j + 1;
  }
  return true;
}

// CleanPath for a path not in clean form.
std::string cleaned(std::string_view p) {
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  std::string out = base::fs::Clean(in);
  if (in.size() > 1 && in.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) { return inCleanForm(p) ? std::string(p) : cleaned(p); }

// The non-empty segments of a path after its first byte, which a request
// path has as its slash, as views into the path; the first 16 without an
// allocation.
class Router::pathParts {
 public:
  explicit pathParts(std::string_view path) {
    size_t i = 1;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) push(path.substr(i, j - i));
      i = j + 1;
    }
  }
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const { return n_ <= kInline ? inline_[i] : more_[i]; }

 private:
  static constexpr size_t kInline = 16;
  void push(std::string_view s) {
    if (n_ < kInline) {
      inline_[n_++] = s;
      return;
    }
    if (n_ == kInline) more_.assign(inline_, inline_ + kInline);
    more_.push_back(s);
    ++n_;
  }
  std::string_view inline_[kInline];
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

namespace {

// A path's final slash, as the router reads it: "/" itself has none.
bool trailingSlash(std::string_view path) { return path.size() > 1 && path.back() == '/'; }

// The order of a node's children: shorter literals first, so that most
// comparisons end at the length.
bool literalLess(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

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

bool methodTakes(const std::string& route_method, std::string_view method) {
  return route_method.empty() || route_method == method || (method == "HEAD" && route_method == "GET");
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
  const bool trailing = trailingSlash(path);
  const pathParts parts(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      std::string name(part.substr(1, part.size() - 2));
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) {
        rt.segs.push_back({segment::kRest, name.substr(0, name.size() - 3)});
      } else {
        rt.segs.push_back({segment::kWild, name});
      }
    } else {
      rt.segs.push_back({segment::kLiteral, std::string(part)});
    }
  }
  if (trailing || parts.size() == 0) {
    rt.segs.push_back({segment::kRest, ""});
  }
  for (const segment& s : rt.segs) rt.fixed = rt.fixed && s.kind != segment::kRest;
  while (rt.literals < rt.segs.size() && rt.segs[rt.literals].kind == segment::kLiteral) ++rt.literals;

  size_t at = 0;
  for (size_t i = 0; i < rt.literals; ++i) {
    const std::string& lit = rt.segs[i].text;
    auto& kids = nodes_[at].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), lit,
                               [](const auto& kid, const std::string& l) { return literalLess(kid.first, l); });
    if (it != kids.end() && it->first == lit) {
      at = it->second;
      continue;
    }
    const size_t fresh = nodes_.size();
    kids.insert(it, {lit, fresh});
    nodes_.emplace_back();  // after the insert: kids is a reference into nodes_
    at = fresh;
  }
  nodes_[at].routes.push_back(routes_.size());
  routes_.push_back(std::move(rt));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const route& rt : routes_) out.push_back(rt.text);
  return out;
}

// The segments before rt.literals are the literals of the node rt sits at,
// which the walk to it compared already.
bool Router::matches(const route& rt, const pathParts& parts, bool trailing) {
  // A pattern without a final slash takes the path only without one, and
  // without a rest only paths of as many segments.
  if (rt.fixed && (trailing || parts.size() != rt.segs.size())) return false;
  for (size_t i = rt.literals; i < rt.segs.size(); ++i) {
    const segment& s = rt.segs[i];
    if (s.kind == segment::kRest) {
      if (!s.text.empty()) return true;
      // A subtree takes its root with the slash and everything below it.
      return parts.size() > i || (parts.size() == i && (trailing || i == 0));
    }
    if (i >= parts.size()) return false;
    if (s.kind == segment::kLiteral && parts[i] != s.text) return false;
  }
  return true;  // a fixed route, whose count was checked above
}

template <class F>
void Router::eachMatch(const pathParts& parts, bool trailing, F&& f) const {
  size_t at = 0;
  for (size_t depth = 0;; ++depth) {
    for (size_t i : nodes_[at].routes) {
      if (matches(routes_[i], parts, trailing)) f(i);
    }
    if (depth == parts.size()) return;
    const auto& kids = nodes_[at].children;
    const std::string_view part = parts[depth];
    auto it = std::lower_bound(kids.begin(), kids.end(), part,
                               [](const auto& kid, std::string_view p) { return literalLess(kid.first, p); });
    if (it == kids.end() || it->first != part) return;
    at = it->second;
  }
}

// The path is clean (Serve matches no other), so a rest value, the rest's
// segments joined by single slashes and the final slash if the path has
// one, is the path from the first of them on.
void Router::setValues(const route& rt, const pathParts& parts, std::string_view path, http::Request& r) {
  for (size_t i = rt.literals; i < rt.segs.size(); ++i) {
    const segment& s = rt.segs[i];
    if (s.kind == segment::kWild) {
      r.SetPathValue(s.text, parts[i]);
    } else if (s.kind == segment::kRest) {
      if (s.text.empty()) return;
      r.SetPathValue(s.text, i < parts.size() ? path.substr(static_cast<size_t>(parts[i].data() - path.data())) : "");
      return;
    }
  }
}

bool Router::moreSpecific(const route& a, const route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind > b.segs[i].kind;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  return !a.method.empty() && b.method.empty();
}

bool Router::exact(const route& rt, bool ends_in_slash, size_t slashes) {
  if (rt.segs.back().kind != segment::kRest) return true;
  return ends_in_slash && rt.segs.size() == slashes;
}

const Router::route* Router::match(std::string_view method, const pathParts& parts, bool trailing,
                                   bool* other_methods) const {
  // Among routes that moreSpecific leaves level the first added wins: such
  // routes have the same kinds of segments, so the same literals lead to
  // them when both take the path, and eachMatch gives them in their order.
  const route* best = nullptr;
  eachMatch(parts, trailing, [&](size_t i) {
    const route& rt = routes_[i];
    if (!methodTakes(rt.method, method)) {
      if (other_methods != nullptr) *other_methods = true;
      return;
    }
    if (best == nullptr || moreSpecific(rt, *best)) best = &rt;
  });
  return best;
}

std::string Router::allowed(std::string_view method, const pathParts& parts, bool trailing) const {
  std::vector<std::string> allow;
  eachMatch(parts, trailing, [&](size_t i) {
    const route& rt = routes_[i];
    if (methodTakes(rt.method, method)) return;
    allow.push_back(rt.method);
    if (rt.method == "GET") allow.push_back("HEAD");
  });
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  std::string joined;
  for (const std::string& m : allow) joined += (joined.empty() ? "" : ", ") + m;
  return joined;
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  const std::string& raw = r.url.path;
  std::string made;  // only for a path not in clean form
  std::string_view clean = raw;
  if (!inCleanForm(raw)) {
    made = cleaned(raw);
    clean = made;
    if (r.method != "CONNECT" && made != raw) {
      w.header().Set("Location", redirectTarget(made, r.url.raw_query));
      w.WriteHeader(http::kStatusMovedPermanently);
      return;
    }
  }
  const pathParts parts(clean);
  const bool trailing = trailingSlash(clean);
  const size_t slashes = static_cast<size_t>(std::count(clean.begin(), clean.end(), '/'));
  bool other_methods = false;
  const route* rt = match(r.method, parts, trailing, &other_methods);
  if ((rt == nullptr || !exact(*rt, clean.back() == '/', slashes)) && clean.back() != '/') {
    // The same path with a final slash has the same segments.
    const route* with_slash = match(r.method, parts, true, nullptr);
    if (with_slash != nullptr && exact(*with_slash, true, slashes + 1)) {
      w.header().Set("Location", redirectTarget(std::string(clean) + "/", r.url.raw_query));
      w.WriteHeader(http::kStatusMovedPermanently);
      return;
    }
  }
  if (rt == nullptr) {
    if (other_methods) {
      w.header().Set("Allow", allowed(r.method, parts, trailing));
      http::WriteError(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
      return;
    }
    http::NotFound(w, r);
    return;
  }
  r.pattern = rt->text;
  setValues(*rt, parts, clean, r);
  rt->h(w, r);
}

}  // namespace zevra::httpx
