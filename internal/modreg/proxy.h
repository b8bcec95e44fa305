// The reverse proxy from zevra-api to one module's Unix socket, for the
// browser's requests under "/api/m/{id}/".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/http/message.h"
#include "internal/base/http/proxy.h"
#include "internal/base/log/log.h"

namespace zevra::modreg {

// The answer when the module cannot be reached or its headers do not come
// in time; the shape of the API's error envelope.
inline constexpr std::string_view kUnavailableBody =
    "{\"error\":{\"code\":\"module_unavailable\",\"message\":\"The module is installed but not responding. "
    "Check that its daemon is running.\"}}";

class ModuleProxy {
 public:
  // session_cookie names the browser's session cookie, which the module
  // never gets.
  ModuleProxy(std::string id, std::string socket, base::log::Logger logger, std::string session_cookie);
  ModuleProxy(const ModuleProxy&) = delete;
  ModuleProxy& operator=(const ModuleProxy&) = delete;

  // Passes the request on and streams the module's answer back, each piece
  // as it comes. Safe for many requests at once.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r);

  const std::string& id() const { return id_; }

 private:
  std::string id_;
  base::http::ReverseProxy proxy_;
};

// The module's own path for an incoming one: "/api/m/" and the id removed
// when they lead it, then one leading "/", then "/" put in front.
std::string modulePath(std::string_view id, std::string_view path);

}  // namespace zevra::modreg
