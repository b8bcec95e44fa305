// A response writer that keeps what a handler answered.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/http/message.h"

namespace zevra::netmod {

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

}  // namespace zevra::netmod
