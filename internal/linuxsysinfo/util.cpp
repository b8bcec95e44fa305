/*
 * Helpers that read files and take text apart: readText loads a file, linesOf and fields cut it
 * into views, and the parse functions turn those into numbers or an error. The views point into
 * the caller's text, which must outlive them. The error wording is that of Go's strconv, and the
 * sampler's tests compare it to the letter.
 */
#include "internal/linuxsysinfo/util.h"

#include <dirent.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"

namespace zevra::linuxsysinfo {

using base::errors::Result;
using base::format::Errorf;

Result<std::string> readText(const std::string& path) { return base::fs::ReadFile(path); }

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(a, b - a + 1));
}

// An unreadable file gives the same empty string as a blank one; parseInt refuses both, so callers
// need one check.
std::string readTrim(const std::string& path) {
  Result<std::string> t = readText(path);
  return t.ok() ? trim(*t) : "";
}

std::vector<std::string_view> linesOf(std::string_view text) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A line over 64 KiB ends the reading: the lines before it are returned, it and what follows
    // are not.
    if (end - i > kMaxLine) break;
    out.push_back(text.substr(i, end - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    // Trailing white space leaves j equal to i, and no empty field is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so v never wraps. At v = 1844674407370955161 a last digit of 5
    // gives exactly UINT64_MAX and passes; 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return Errorf("strconv.ParseUint: parsing %q: value out of range", s);
    v = v * 10 + d;
  }
  return v;
}

Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> u = parseUint(digits);
  // A negative number may be one larger in size than a positive one, which lets INT64_MIN through.
  if (!u.ok() || *u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) {
    return Errorf("strconv.ParseInt: parsing %q: %s", s, u.ok() ? "value out of range" : "invalid syntax");
  }
  // The negation is done unsigned, since negating INT64_MIN's size as a signed number would
  // overflow.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> parseFloat(std::string_view s) {
  // strtod needs a terminating NUL, which a view does not promise, hence the copy.
  std::string text(s);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an older value must go first.
  errno = 0;
  double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(v)) {
    return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  if (errno == ERANGE) return Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  return v;
}

std::vector<std::string> globSorted(const std::string& pattern) {
  // Zeroed so that globfree is well defined even when glob finds nothing.
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // glob sorts by the locale; this puts paths in byte order, the same on any machine.
  std::sort(out.begin(), out.end());
  return out;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) == nullptr ? "" : std::string(buf);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists.
  return ::lstat(path.c_str(), &st) == 0;
}

// nullopt means the directory could not be opened; an empty one gives an empty list.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zevra::linuxsysinfo
