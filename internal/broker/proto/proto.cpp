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

namespace {

// Room for a frame's header before its body, filled in once the body's
// length is known: the frame goes out as it was written, not copied again
// behind its header.
constexpr size_t kHeader = 4;

void putLength(std::string& frame) {
  const auto n = static_cast<uint32_t>(frame.size() - kHeader);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
}

// The encoders below append the body to e's text; header is the room a
// frame's header takes before it (0 for a body alone).
base::errors::Error encodeRequest(json::Encoder& e, const Request& r, size_t header) {
  std::string& out = e.out();
  out.reserve(header + r.Args.view().size() + 160);
  out.resize(header);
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
  return e.error();
}

void encodeResponse(json::Encoder& e, const Response& r, size_t header) {
  std::string& out = e.out();
  out.reserve(header + r.Result.view().size() + 64);
  out.resize(header);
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
}

// The frame holding e's text, whose first kHeader bytes were left as room.
base::errors::Result<std::string> framed(json::Encoder& e) {
  std::string& frame = e.out();
  if (frame.size() - kHeader > kMaxFrame) return ErrFrameTooLarge;
  putLength(frame);
  return std::move(frame);
}

}  // namespace

base::errors::Result<std::string> EncodeRequest(const Request& r) {
  json::Encoder e;
  ZEVRA_RETURN_IF_ERROR(encodeRequest(e, r, 0));
  return std::move(e.out());
}

std::string EncodeResponse(const Response& r) {
  json::Encoder e;
  encodeResponse(e, r, 0);
  return std::move(e.out());
}

base::errors::Result<std::string> EncodeRequestFrame(const Request& r) {
  json::Encoder e;
  ZEVRA_RETURN_IF_ERROR(encodeRequest(e, r, kHeader));
  return framed(e);
}

base::errors::Result<std::string> EncodeResponseFrame(const Response& r) {
  json::Encoder e;
  encodeResponse(e, r, kHeader);
  return framed(e);
}

namespace {

// Reads a body in the one shape the encoders above write it, checking it
// as JSON as it goes: a body read to its end in that shape is valid JSON.
// Each step answers whether the text went on as that shape; once one says
// no, the reader is done with and the generic decoder reads the body from
// its start.
class shapeReader {
 public:
  explicit shapeReader(std::string_view s) : s_(s) {}

  // The text t, as it stands.
  bool Lit(std::string_view t) {
    // Compared in place: the texts are literals of a few bytes, which the
    // compiler compares without a call.
    if (s_.size() - i_ < t.size() || std::memcmp(s_.data() + i_, t.data(), t.size()) != 0) return false;
    i_ += t.size();
    return true;
  }
  bool AtEnd() const { return i_ == s_.size(); }

  // A string of ASCII without escapes, which decodes to its own bytes.
  bool Str(std::string* out) {
    const size_t n = s_.size();
    if (i_ >= n || s_[i_] != '"') return false;
    size_t j = i_ + 1;
    for (; j < n && s_[j] != '"'; ++j) {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (j >= n) return false;
    out->assign(s_.data() + i_ + 1, j - i_ - 1);
    i_ = j + 1;
    return true;
  }

  // A whole number as Marshal writes an int64 that far from its limits:
  // 0, or digits without a leading 0 after an optional minus.
  bool Int(int64_t* out) {
    const size_t n = s_.size();
    size_t j = i_;
    const bool negative = j < n && s_[j] == '-';
    if (negative) ++j;
    const size_t first = j;
    while (j < n && s_[j] >= '0' && s_[j] <= '9') ++j;
    const size_t digits = j - first;
    if (digits == 0 || digits > 18 || (s_[first] == '0' && (digits > 1 || negative))) return false;
    // At most 18 digits: the sum cannot overflow.
    int64_t v = 0;
    for (size_t k = first; k < j; ++k) v = v * 10 + (s_[k] - '0');
    // A fraction or an exponent makes it another number.
    if (j < n && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return false;
    *out = negative ? -v : v;
    i_ = j;
    return true;
  }

  // A value of any JSON, checked, as its exact text; it stands inside the
  // body's outermost object.
  bool Raw(std::string* out) {
    const std::string_view rest = s_.substr(i_);
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r') return false;
    const size_t n = json::ValueLength(rest, 1);
    if (n == 0) return false;
    out->assign(rest.data(), n);
    i_ += n;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The request as EncodeRequest writes it, into r when it is.
bool readRequest(std::string_view body, Request& r) {
  shapeReader in(body);
  Request got;
  if (!in.Lit("{\"id\":") || !in.Str(&got.ID) || !in.Lit(",\"verb\":") || !in.Str(&got.Verb)) return false;
  const bool args = in.Lit(",\"args\":");
  if (args) {
    std::string text;
    if (!in.Raw(&text)) return false;
    got.Args = json::Raw(std::move(text));
  }
  if (!in.Lit(",\"actor\":{\"user\":") || !in.Str(&got.Actor.User) || !in.Lit(",\"user_id\":") ||
      !in.Int(&got.Actor.UserID)) {
    return false;
  }
  const bool session = in.Lit(",\"session_id\":");
  if (session && !in.Str(&got.Actor.SessionID)) return false;
  const bool remote = in.Lit(",\"remote_addr\":");
  if (remote && !in.Str(&got.Actor.RemoteAddr)) return false;
  const bool request = in.Lit(",\"request_id\":");
  if (request && !in.Str(&got.Actor.RequestID)) return false;
  if (!in.Lit("}}") || !in.AtEnd()) return false;
  r.ID = std::move(got.ID);
  r.Verb = std::move(got.Verb);
  if (args) r.Args = std::move(got.Args);
  // The actor's members left out are left as they were.
  r.Actor.User = std::move(got.Actor.User);
  r.Actor.UserID = got.Actor.UserID;
  if (session) r.Actor.SessionID = std::move(got.Actor.SessionID);
  if (remote) r.Actor.RemoteAddr = std::move(got.Actor.RemoteAddr);
  if (request) r.Actor.RequestID = std::move(got.Actor.RequestID);
  return true;
}

// The answer as EncodeResponse writes it, into r when it is.
bool readResponse(std::string_view body, Response& r) {
  shapeReader in(body);
  Response got;
  if (!in.Lit("{\"id\":") || !in.Str(&got.ID)) return false;
  if (in.Lit(",\"ok\":true")) {
    got.OK = true;
  } else if (!in.Lit(",\"ok\":false")) {
    return false;
  }
  const bool result = in.Lit(",\"result\":");
  if (result) {
    std::string text;
    if (!in.Raw(&text)) return false;
    got.Result = json::Raw(std::move(text));
  }
  if (in.Lit(",\"error\":{\"code\":")) {
    Error& e = got.Error.emplace();
    if (!in.Str(&e.Code) || !in.Lit(",\"message\":") || !in.Str(&e.Message) || !in.Lit("}")) return false;
  }
  if (!in.Lit("}") || !in.AtEnd()) return false;
  r.ID = std::move(got.ID);
  r.OK = got.OK;
  if (result) r.Result = std::move(got.Result);
  if (got.Error) r.Error = std::move(got.Error);
  return true;
}

}  // namespace

base::errors::Error DecodeRequest(std::string_view body, Request& r) {
  if (readRequest(body, r)) return base::errors::Error();
  return json::Unmarshal(body, r);
}

base::errors::Error DecodeResponse(std::string_view body, Response& r) {
  if (readResponse(body, r)) return base::errors::Error();
  return json::Unmarshal(body, r);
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
  std::string frame;
  frame.reserve(kHeader + body.size());
  frame.resize(kHeader);
  frame += body;
  putLength(frame);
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

bool FrameReader::HasFrame() const {
  const size_t have = buf_.size() - off_;
  return have >= kHeader && have - kHeader >= frameLength(buf_.data() + off_);
}

base::errors::Error FrameReader::Wait(const ReadFn& read) {
  if (Buffered()) return base::errors::Error();
  ZEVRA_ASSIGN_OR_RETURN(bool more, fill(read, 1));
  return more ? base::errors::Error() : fs::ErrEOF;
}

Result<std::string> FrameReader::Next(const ReadFn& read) {
  ZEVRA_ASSIGN_OR_RETURN(std::string_view body, NextView(read));
  return std::string(body);
}

Result<std::string_view> FrameReader::NextView(const ReadFn& read) {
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
  // The bytes read stay where they are until the next read makes room.
  const std::string_view body(buf_.data() + off_ + 4, n);
  off_ += 4 + size_t{n};
  return body;
}

}  // namespace zevra::broker::proto
