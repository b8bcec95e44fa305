// The browser application's files, with the single-page fallback, and the
// page files of the switched-on modules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/api/router.h"
#include "internal/api/server.h"
#include "internal/base/fs/path.h"

namespace zevra::api {

namespace {

bool readFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirectTo(http::ResponseWriter& w, const http::Request& r, std::string to) {
  if (!r.url.raw_query.empty()) to += "?" + r.url.raw_query;
  w.header().Set("Location", to);
  w.WriteHeader(http::kStatusMovedPermanently);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of size bytes, as the
// offset and length; false when the header asks for something else.
bool oneRange(std::string_view spec, int64_t size, int64_t* off, int64_t* len, bool* satisfiable) {
  *satisfiable = true;
  if (spec.rfind("bytes=", 0) != 0) return false;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) return false;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  std::string a(spec.substr(0, dash)), b(spec.substr(dash + 1));
  auto num = [](const std::string& t, int64_t* v) {
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return false;
    *v = std::strtoll(t.c_str(), nullptr, 10);
    return true;
  };
  int64_t first = 0, last = 0;
  if (a.empty()) {
    if (!num(b, &last)) return false;
    if (last == 0) {
      *satisfiable = false;
      return true;
    }
    *off = std::max<int64_t>(0, size - last);
    *len = size - *off;
    return true;
  }
  if (!num(a, &first)) return false;
  if (first >= size) {
    *satisfiable = false;
    return true;
  }
  if (b.empty()) {
    last = size - 1;
  } else if (!num(b, &last) || last < first) {
    return false;
  }
  last = std::min(last, size - 1);
  *off = first;
  *len = last - first + 1;
  return true;
}

}  // namespace

// Sends one file as a static file server does: a type from the name or
// sniffed, Last-Modified with If-Modified-Since, and one byte range.
void serveFile(http::ResponseWriter& w, http::Request& r, const std::string& file, const struct stat& st) {
  std::string data;
  if (!readFile(file, &data)) {
    http::WriteError(w, "500 Internal Server Error", http::kStatusInternalServerError);
    return;
  }
  http::Header& h = w.header();
  if (!h.Has("Content-Type")) {
    std::string base = base::fs::Base(file);
    size_t dot = base.rfind('.');
    std::string type = dot == std::string::npos ? "" : http::TypeByExtension(base.substr(dot));
    if (type.empty()) type = http::DetectContentType(std::string_view(data).substr(0, 512));
    h.Set("Content-Type", type);
  }
  base::time::Time mod = base::time::Unix(st.st_mtim.tv_sec);
  h.Set("Last-Modified", http::FormatTime(mod));
  std::string ims = r.header.Get("If-Modified-Since");
  if (!ims.empty() && (r.method == "GET" || r.method == "HEAD")) {
    Result<Time> since = http::ParseTime(ims);
    if (since.ok() && !mod.After(*since)) {
      h.Del("Content-Type");
      w.WriteHeader(http::kStatusNotModified);
      return;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  int64_t size = static_cast<int64_t>(data.size());
  int64_t off = 0, len = size;
  int status = http::kStatusOK;
  std::string range = r.header.Get("Range");
  bool satisfiable = true;
  if (!range.empty() && oneRange(range, size, &off, &len, &satisfiable)) {
    if (!satisfiable) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      http::WriteError(w, "invalid range: failed to overlap", http::kStatusRequestedRangeNotSatisfiable);
      return;
    }
    status = http::kStatusPartialContent;
    h.Set("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) + "/" +
                               std::to_string(size));
  }
  h.Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(std::string_view(data).substr(static_cast<size_t>(off), static_cast<size_t>(len)));
}

// The static file server over root for the request's path.
void serveTree(http::ResponseWriter& w, http::Request& r, const std::string& root) {
  const std::string& p = r.url.path;
  if (p.size() >= 11 && p.compare(p.size() - 11, 11, "/index.html") == 0) {
    w.header().Set("Location", "./");
    w.WriteHeader(http::kStatusMovedPermanently);
    return;
  }
  std::string name = base::fs::Clean("/" + p);
  std::string file = root + name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    http::NotFound(w, r);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (p.empty() || p.back() != '/') {
      redirectTo(w, r, p + "/");
      return;
    }
    std::string index = file + (file.back() == '/' ? "" : "/") + "index.html";
    struct stat ist {};
    if (::stat(index.c_str(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      serveFile(w, r, index, ist);
      return;
    }
    DIR* d = ::opendir(file.c_str());
    if (d == nullptr) {
      http::WriteError(w, "Error reading directory", http::kStatusInternalServerError);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_DIR) n += "/";
      names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& n : names) {
      body += "<a href=\"" + htmlEscape(http::PathEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(http::kStatusOK);
    if (r.method != "HEAD") (void)w.Write(body);
    return;
  }
  serveFile(w, r, file, st);
}

void Server::staticHandler(http::ResponseWriter& w, http::Request& r) {
  std::string clean = base::fs::Clean("/" + r.url.path);
  if (clean.rfind("/api/", 0) == 0 || clean.rfind("/modules/", 0) == 0) {
    http::NotFound(w, r);
    return;
  }
  http::Request copy = r;
  if (clean != "/") {
    struct stat st {};
    std::string file = cfg_.WebDir + clean;
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      copy.url.path = "/";
      copy.url.raw_path.clear();
    }
  }
  w.header().Set("Cache-Control", "no-cache");
  serveTree(w, copy, cfg_.WebDir);
}

void Server::handleModuleAsset(http::ResponseWriter& w, http::Request& r) {
  std::optional<modreg::Module> m;
  if (cfg_.Modules != nullptr) m = cfg_.Modules->Get(r.PathValue("id"));
  if (!m.has_value() || !m->Enabled) {
    http::NotFound(w, r);
    return;
  }
  char real[PATH_MAX];
  std::string dir = base::fs::Join(m->Dir, "ui");
  std::string folder = ::realpath(dir.c_str(), real) != nullptr ? std::string(real) : base::fs::Clean(dir);
  std::string target = base::fs::Join(folder, base::fs::Clean("/" + r.PathValue("path")));
  struct stat st {};
  if (target.rfind(folder + "/", 0) != 0 || ::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    http::NotFound(w, r);
    return;
  }
  const std::string& p = r.url.path;
  if (p.size() >= 11 && p.compare(p.size() - 11, 11, "/index.html") == 0) {
    w.header().Set("Location", "./");
    w.WriteHeader(http::kStatusMovedPermanently);
    return;
  }
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("X-Content-Type-Options", "nosniff");
  serveFile(w, r, target, st);
}

}  // namespace zevra::api
