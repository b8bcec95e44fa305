// A response writer that keeps what a handler answered, for the tests of
// route handlers.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/http/message.h"
#include "internal/base/http/url.h"

namespace zevra::testsupport {

class Recorder : public base::http::ResponseWriter {
 public:
  base::http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::errors::Result<size_t> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return data.size();
  }
  base::http::Header h;
  int status = 0;
  std::string body;
};

// One request through a module program's routes (any router with
// Serve(writer, request)), with the identity headers zevra-api's module
// proxy sends: grants, and the user "ann" with id 3.
template <typename Router>
Recorder Serve(Router& router, const std::string& method, const std::string& target, const std::string& grants,
               const std::string* body = nullptr) {
  base::http::Request r;
  r.method = method;
  r.url = *base::http::ParseURL(target);
  r.header.Set("X-Zevra-Grants", grants);
  r.header.Set("X-Zevra-User", "ann");
  r.header.Set("X-Zevra-User-Id", "3");
  if (body != nullptr) {
    r.body = base::http::Body::FromString(*body);
    r.content_length = static_cast<int64_t>(body->size());
  }
  Recorder w;
  router.Serve(w, r);
  return w;
}

}  // namespace zevra::testsupport
