// Arbitrary bytes, in arbitrary read sizes, as a stream of broker frames:
// a frame read must be the body its header announced and never more than
// the limit, and a request or response decoded from it must encode and
// decode again to the same fields (raw members as the encoder writes them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/fs/io.h"
#include "internal/base/json/json.h"
#include "internal/broker/proto/proto.h"

namespace {

namespace proto = zevra::broker::proto;
namespace json = zevra::base::json;
using zevra::base::errors::Result;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A raw member as the encoder writes it: compacted and HTML-escaped (an
// absent one stays absent).
std::string Written(const json::Raw& raw) {
  if (raw.empty()) return "";
  auto text = json::Compact(raw.text());
  if (!text.ok()) Fail("a raw member that was read does not compact");
  return *text;
}

void CheckRequest(const std::string& body) {
  proto::Request req;
  if (!json::Unmarshal(body, req).ok()) return;
  auto text = json::Marshal(req);
  if (!text.ok()) Fail("a decoded request does not encode");
  proto::Request again;
  if (!json::Unmarshal(*text, again).ok()) Fail("an encoded request does not decode");
  if (again.ID != req.ID || again.Verb != req.Verb || again.Actor != req.Actor ||
      again.Args.text() != Written(req.Args)) {
    Fail("a request changes on the way through");
  }
}

void CheckResponse(const std::string& body) {
  proto::Response resp;
  if (!json::Unmarshal(body, resp).ok()) return;
  auto text = json::Marshal(resp);
  if (!text.ok()) Fail("a decoded response does not encode");
  proto::Response again;
  if (!json::Unmarshal(*text, again).ok()) Fail("an encoded response does not decode");
  if (again.ID != resp.ID || again.OK != resp.OK || again.Error != resp.Error ||
      again.Result.text() != Written(resp.Result)) {
    Fail("a response changes on the way through");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = (data[0] % 16) + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t pos = 0;
  const proto::ReadFn read = [&](char* buf, size_t len) -> Result<size_t> {
    if (pos == input.size()) return zevra::base::fs::ErrEOF;
    size_t n = std::min({step, len, input.size() - pos});
    std::copy_n(input.data() + pos, n, buf);
    pos += n;
    return n;
  };
  for (;;) {
    const size_t start = pos;
    Result<std::string> body = proto::ReadFrameBody(read);
    if (!body.ok()) break;
    if (body->size() > proto::kMaxFrame) Fail("a frame over the limit was read");
    if (input.compare(start + 4, body->size(), *body) != 0 || pos != start + 4 + body->size()) {
      Fail("the body read is not the one the header announced");
    }
    // The frame written for the body is the bytes it was read from.
    std::string written;
    const proto::WriteFn write = [&](std::string_view d) -> Result<size_t> {
      written.append(d);
      return d.size();
    };
    if (!proto::WriteFrameBody(write, *body).ok()) Fail("a body that was read cannot be written");
    if (input.compare(start, written.size(), written) != 0) Fail("a frame written differs from the one read");
    CheckRequest(*body);
    CheckResponse(*body);
  }
  return 0;
}
