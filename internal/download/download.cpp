#include "internal/download/download.h"

#include <utility>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/http/message.h"

namespace zevra::download {

namespace http = base::http;

Answer::~Answer() {
  (void)resp_.body.Close();
  if (cancel_) cancel_();
}

Result<std::string> Answer::ReadAll(size_t cap, const Error& too_large) {
  Result<std::string> all = resp_.body.ReadAll(cap);
  if (!all.ok() && base::errors::Is(all.error(), http::ErrBodyTooLarge)) return too_large;
  return all;
}

Error Answer::CopyTo(int fd, std::string_view name, int64_t cap, const Error& too_large) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = resp_.body.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (base::errors::Is(n.error(), base::fs::ErrEOF)) return Error();
      return n.error();
    }
    total += static_cast<int64_t>(*n);
    if (total > cap) return too_large;
    if (Error err = base::fs::WriteAll(fd, std::string_view(buf.data(), *n), name); !err.ok()) return err;
  }
}

Result<std::unique_ptr<Answer>> Get(const Context& ctx, http::Client& client, const Ask& ask) {
  std::unique_ptr<Answer> a(new Answer());
  auto [limited, cancel] = base::context::WithTimeout(ctx, ask.limit);
  a->cancel_ = cancel;
  Result<http::Request> req = http::NewRequest(limited, "GET", ask.url);
  if (!req.ok()) return req.error();
  req->header.Set("User-Agent", ask.user_agent);
  if (!ask.accept.empty()) req->header.Set("Accept", ask.accept);
  if (!ask.etag.empty()) req->header.Set("If-None-Match", ask.etag);
  if (!ask.modified.empty()) req->header.Set("If-Modified-Since", ask.modified);
  Result<http::Response> resp = client.Do(*req);
  if (!resp.ok()) return resp.error();
  a->resp_ = std::move(*resp);
  return a;
}

}  // namespace zevra::download
