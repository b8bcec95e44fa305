#include "internal/broker/proto/proto.h"

#include <algorithm>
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

base::errors::Result<std::string> EncodeRequest(const Request& r) {
  json::Encoder e;
  std::string& out = e.out();
  out.reserve(r.Args.view().size() + 160);
  out += "{\"id\":";
  e.String(r.ID);
  out += ",\"verb\":";
  e.String(r.Verb);
  if (!r.Args.empty()) {
    out += ",\"args\":";
    e.RawText(r.Args.view());
  }
  out += ",\"actor\":{\"user\":";
  e.String(r.Actor.User);
  out += ",\"user_id\":";
  e.Int(r.Actor.UserID);
  auto optional = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += key;
    e.String(v);
  };
  optional(",\"session_id\":", r.Actor.SessionID);
  optional(",\"remote_addr\":", r.Actor.RemoteAddr);
  optional(",\"request_id\":", r.Actor.RequestID);
  out += "}}";
  if (!e.error().ok()) return e.error();
  return std::move(out);
}

std::string EncodeResponse(const Response& r) {
  json::Encoder e;
  std::string& out = e.out();
  out.reserve(r.Result.view().size() + 64);
  out += "{\"id\":";
  e.String(r.ID);
  out += r.OK ? ",\"ok\":true" : ",\"ok\":false";
  if (!r.Result.empty()) {
    out += ",\"result\":";
    out += r.Result.view();
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":";
    e.String(r.Error->Code);
    out += ",\"message\":";
    e.String(r.Error->Message);
    out += '}';
  }
  out += '}';
  return std::move(out);
}

base::errors::Error AsFailure(const Error& e) { return base::errors::Error::WithPayload(e.String(), e); }

namespace {

// Whether a read's answer is the end of the stream.
bool ended(const Result<size_t>& n) { return !n.ok() ? base::errors::Is(n.error(), fs::ErrEOF) : *n == 0; }

// A frame's length, from its 4-byte header at p.
uint32_t frameLength(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Fills buf[0..len) from the stream. An end before the first byte is
// reported as the stream reports it; an end after some bytes is an
// unexpected end, since the frame is cut short.
base::errors::Error readFull(const ReadFn& read, char* buf, size_t len, bool first_part) {
  size_t got = 0;
  while (got < len) {
    Result<size_t> n = read(buf + got, len - got);
    if (ended(n)) {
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
  std::string frame;
  frame.reserve(4 + body.size());
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += body;
  if (Result<size_t> w = write(frame); !w.ok()) return w.error();
  return base::errors::Error();
}

Result<std::string> ReadFrameBody(const ReadFn& read) {
  char header[4];
  ZEVRA_RETURN_IF_ERROR(readFull(read, header, 4, true));
  const uint32_t n = frameLength(header);
  if (n > kMaxFrame) return ErrFrameTooLarge;
  std::string body(n, '\0');
  ZEVRA_RETURN_IF_ERROR(readFull(read, body.data(), n, false));
  return body;
}

namespace {

// What one read asks for at least: a whole small frame and the start of
// the next.
constexpr size_t kReadChunk = 4096;

}  // namespace

Result<bool> FrameReader::fill(const ReadFn& read, size_t want) {
  if (off_ > 0) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  const size_t have = buf_.size();
  Result<size_t> n = size_t{0};
  if (want <= kReadChunk) {
    // Read on the stack and kept as long as it is: a small frame does not
    // pay for clearing a whole chunk of room it never uses.
    char chunk[kReadChunk];
    n = read(chunk, sizeof chunk);
    if (n.ok()) buf_.append(chunk, *n);
  } else {
    buf_.resize(have + want);
    n = read(buf_.data() + have, want);
    buf_.resize(have + (n.ok() ? *n : 0));
  }
  if (ended(n)) return false;
  if (!n.ok()) return n.error();
  return true;
}

base::errors::Error FrameReader::Wait(const ReadFn& read) {
  if (Buffered()) return base::errors::Error();
  ZEVRA_ASSIGN_OR_RETURN(bool more, fill(read, 1));
  return more ? base::errors::Error() : fs::ErrEOF;
}

Result<std::string> FrameReader::Next(const ReadFn& read) {
  while (buf_.size() - off_ < 4) {
    const bool started = Buffered();
    ZEVRA_ASSIGN_OR_RETURN(bool more, fill(read, 4 - (buf_.size() - off_)));
    if (!more) return started ? fs::ErrUnexpectedEOF : fs::ErrEOF;
  }
  const uint32_t n = frameLength(buf_.data() + off_);
  if (n > kMaxFrame) return ErrFrameTooLarge;
  while (buf_.size() - off_ < 4 + size_t{n}) {
    ZEVRA_ASSIGN_OR_RETURN(bool more, fill(read, 4 + size_t{n} - (buf_.size() - off_)));
    if (!more) return fs::ErrUnexpectedEOF;
  }
  std::string body = buf_.substr(off_ + 4, n);
  off_ += 4 + size_t{n};
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return body;
}

}  // namespace zevra::broker::proto
