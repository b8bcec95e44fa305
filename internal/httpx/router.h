// The small router of zevra-api and the module programs: the one set of
// routing rules every HTTP surface of the system answers by. Patterns are
// an optional method and a path: "{name}" matches one segment, a final "{name...}" the rest of the
// path, and a path ending in "/" a whole subtree. Among the patterns that
// match, the most specific wins: a literal segment beats a wildcard, a
// longer path beats its subtree, a method beats none. GET also matches HEAD.
//
// Paths not in clean form are sent to their clean form (301); a subtree's
// root asked for without its final slash is sent to it (301). A path that
// matches only with other methods answers 405 with Allow, anything else 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http/message.h"

namespace zevra::httpx {

class Router {
 public:
  // Adds a pattern such as "GET /api/users/{id}" or "/api/m/{id}/".
  void Handle(std::string_view pattern, base::http::Handler h);
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) const;
  // The patterns as they were added, in that order.
  std::vector<std::string> Patterns() const;

 private:
  struct segment {
    enum Kind { kRest = 1, kWild = 2, kLiteral = 3 } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct route {
    std::string text;
    std::string method;  // "" for every method
    std::vector<segment> segs;
    bool fixed = true;     // no kRest segment: takes only paths of exactly segs.size() segments
    size_t literals = 0;   // how many segments from the first are literals
    base::http::Handler h;
  };
  // The routes by their leading literal segments: a route sits at the node
  // its literals lead to from the root, so a path is tried only against the
  // routes on the nodes its own first segments lead through.
  struct node {
    std::vector<std::pair<std::string, size_t>> children;  // by literal (shorter first), into nodes_
    std::vector<size_t> routes;                             // into routes_, in the order added
  };
  // The segments of a path, as views into it.
  class pathParts;

  // Calls f(index) for every route that takes the path, each once.
  template <class F>
  void eachMatch(const pathParts& parts, bool trailing, F&& f) const;
  // The best route for method and the path, and whether some route takes
  // the path with another method.
  const route* match(std::string_view method, const pathParts& parts, bool trailing, bool* other_methods) const;
  // The methods of the routes that take the path but not with method, with
  // HEAD beside GET, sorted, as the Allow header lists them.
  std::string allowed(std::string_view method, const pathParts& parts, bool trailing) const;
  static bool matches(const route& rt, const pathParts& parts, bool trailing);
  static void setValues(const route& rt, const pathParts& parts, std::string_view path, base::http::Request& r);
  static bool moreSpecific(const route& a, const route& b);
  // Whether a path that rt takes, of that many slashes and ending in one or
  // not, is rt's own: any for a pattern without a rest, only the root of
  // its subtree or rest for one with.
  static bool exact(const route& rt, bool ends_in_slash, size_t slashes);

  std::vector<route> routes_;
  std::vector<node> nodes_ = std::vector<node>(1);  // nodes_[0] is the root
};

// Go's path cleaning for request paths: "." and ".." resolved, slashes
// collapsed, a final slash kept.
std::string CleanPath(std::string_view p);

}  // namespace zevra::httpx
