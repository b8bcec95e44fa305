#include "internal/broker/proto/proto.h"

#include <cstring>

#include "internal/base/fs/io.h"

namespace zevra::broker::proto {

using base::errors::Result;
namespace fs = base::fs;

const base::errors::Error ErrFrameTooLarge = base::errors::New("proto: frame exceeds maximum size");

void Actor::JsonFields(json::Fields& f) {
  f("user", User);
  f("user_id", UserID);
  f("session_id", SessionID, json::kOmitEmpty);
  f("remote_addr", RemoteAddr, json::kOmitEmpty);
  f("request_id", RequestID, json::kOmitEmpty);
}

void Request::JsonFields(json::Fields& f) {
  f("id", ID);
  f("verb", Verb);
  f("args", Args, json::kOmitEmpty);
  f("actor", Actor);
}

void Error::JsonFields(json::Fields& f) {
  f("code", Code);
  f("message", Message);
}

void Response::JsonFields(json::Fields& f) {
  f("id", ID);
  f("ok", OK);
  f("result", Result, json::kOmitEmpty);
  f("error", Error, json::kOmitEmpty);
}

base::errors::Error AsFailure(const Error& e) { return base::errors::Error::WithPayload(e.String(), e); }

namespace {

// Fills buf[0..len) from the stream. An end before the first byte is
// reported as the stream reports it; an end after some bytes is an
// unexpected end, since the frame is cut short.
base::errors::Error readFull(const ReadFn& read, char* buf, size_t len, bool first_part) {
  size_t got = 0;
  while (got < len) {
    Result<size_t> n = read(buf + got, len - got);
    bool ended = !n.ok() ? base::errors::Is(n.error(), fs::ErrEOF) : *n == 0;
    if (ended) {
      if (got == 0 && first_part) return n.ok() ? fs::ErrEOF : n.error();
      return fs::ErrUnexpectedEOF;
    }
    if (!n.ok()) return n.error();
    got += *n;
  }
  return base::errors::Error();
}

}  // namespace

base::errors::Error WriteFrameBody(const WriteFn& write, std::string_view body) {
  if (body.size() > kMaxFrame) return ErrFrameTooLarge;
  const auto n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (Result<size_t> w = write(std::string_view(header, 4)); !w.ok()) return w.error();
  if (Result<size_t> w = write(body); !w.ok()) return w.error();
  return base::errors::Error();
}

Result<std::string> ReadFrameBody(const ReadFn& read) {
  unsigned char header[4];
  ZEVRA_RETURN_IF_ERROR(readFull(read, reinterpret_cast<char*>(header), 4, true));
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n > kMaxFrame) return ErrFrameTooLarge;
  std::string body(n, '\0');
  ZEVRA_RETURN_IF_ERROR(readFull(read, body.data(), n, false));
  return body;
}

}  // namespace zevra::broker::proto
