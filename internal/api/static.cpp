// The browser application's files, with the single-page fallback, and the
// page files of the switched-on modules.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/fs/path.h"
#include "internal/base/http/file_server.h"

namespace zevra::api {

namespace {

// The handler of the static route, over files, a file server of web_dir.
http::Handler staticHandler(std::string web_dir, http::Handler files) {
  return [web_dir = std::move(web_dir), files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    std::string clean = base::fs::Clean("/" + r.url.path);
    if (clean.rfind("/api/", 0) == 0 || clean.rfind("/modules/", 0) == 0) {
      http::NotFound(w, r);
      return;
    }
    http::Request copy = r;
    if (clean != "/") {
      struct stat st {};
      std::string file = web_dir + clean;
      // A name with a NUL byte names no file; the system calls would see
      // only the part before it.
      if (file.find('\0') != std::string::npos ||
          (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
        copy.url.path = "/";
        copy.url.raw_path.clear();
      }
    }
    w.header().Set("Cache-Control", "no-cache");
    files(w, copy);
  };
}

void handleModuleAsset(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<modreg::Module> m;
  if (s.cfg().Modules != nullptr) m = s.cfg().Modules->Get(r.PathValue("id"));
  if (!m.has_value() || !m->Enabled) {
    http::NotFound(w, r);
    return;
  }
  char real[PATH_MAX];
  std::string dir = base::fs::Join(m->Dir, "ui");
  std::string folder = ::realpath(dir.c_str(), real) != nullptr ? std::string(real) : base::fs::Clean(dir);
  std::string target = base::fs::Join(folder, base::fs::Clean("/" + r.PathValue("path")));
  struct stat st {};
  if (target.rfind(folder + "/", 0) != 0 || target.find('\0') != std::string::npos ||
      ::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    http::NotFound(w, r);
    return;
  }
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("X-Content-Type-Options", "nosniff");
  http::ServeFile(w, r, target);
}

}  // namespace

void staticRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /modules/{id}/{path...}", s.authed("core.module.read", on(s, handleModuleAsset)));
  if (!s.cfg().WebDir.empty()) mux.Handle("/", staticHandler(s.cfg().WebDir, http::FileServer(s.cfg().WebDir)));
}

}  // namespace zevra::api
