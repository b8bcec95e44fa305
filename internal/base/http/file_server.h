// Files over HTTP as Go's http.FileServer and http.ServeFile send them: a
// content type from the name or sniffed from the first bytes, Last-Modified
// with If-Modified-Since and If-Unmodified-Since, byte ranges (several as
// multipart/byteranges), directories by their index.html or a listing, and
// Go's redirects for directory names.
#pragma once

#include <string>

#include "internal/base/http/message.h"

namespace zevra::base::http {

// Serves the tree under root by request path; a path cannot leave root
// (".." is resolved before the lookup). A directory named without its
// final slash is redirected (301) to the name with it, and a request for
// ".../index.html" to its directory.
Handler FileServer(std::string root);

// Sends the file or directory at path. A request whose path holds a ".."
// segment is refused (400); one whose path ends in "/index.html" is
// redirected to "./".
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

}  // namespace zevra::base::http
