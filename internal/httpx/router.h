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
    bool subtree = false;  // ends in "/" (a kRest segment without a name)
    base::http::Handler h;
  };
  // The best route for method and path, its wildcard values, and whether
  // some route takes the path with another method (their methods in allow).
  const route* match(std::string_view method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>>* values,
                     std::vector<std::string>* allow) const;
  static bool matches(const route& rt, const std::vector<std::string>& parts, bool trailing,
                      std::vector<std::pair<std::string, std::string>>* values);
  static bool moreSpecific(const route& a, const route& b);
  static bool exact(const route& rt, const std::string& path);

  std::vector<route> routes_;
};

// Go's path cleaning for request paths: "." and ".." resolved, slashes
// collapsed, a final slash kept.
std::string CleanPath(std::string_view p);

}  // namespace zevra::httpx
