// The protocol spoken on the broker socket: length-prefixed JSON frames
// carrying one Request from a caller and one Response back.
//
// A frame is a 4-byte big-endian length N followed by N bytes of JSON. N is
// at most kMaxFrame (1 MiB), so a peer can never make either end buffer more
// than that. `args` and `result` are kept as raw JSON: a verb sees the
// argument bytes exactly as the caller sent them, which is also what the
// broker hashes for its audit log.
//
// An Error record is both what travels in a failed Response and a failure
// value inside the programs: Errorf makes a base Error that carries the
// record as its payload, so callers find the code again with
// errors::As<proto::Error>(err), also through wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::broker::proto {

namespace json = base::json;

// The largest body a frame may carry; exactly this many bytes are allowed.
inline constexpr size_t kMaxFrame = 1048576;

// A body longer than kMaxFrame, refused before anything is written or read.
extern const base::errors::Error ErrFrameTooLarge;  // "proto: frame exceeds maximum size"

// A connection that sends no request for this long is dropped by the
// broker; clients keep theirs pooled for half of it, so that a pooled one
// is never one the broker is closing.
inline constexpr base::time::Duration kIdleLimit = 10 * base::time::kMinute;

// Error codes: the complete set.
inline constexpr std::string_view kENOVERB = "ENOVERB";
inline constexpr std::string_view kEDENIED = "EDENIED";
inline constexpr std::string_view kENOTENABLED = "ENOTENABLED";
inline constexpr std::string_view kEBADARGS = "EBADARGS";
inline constexpr std::string_view kEFAILED = "EFAILED";
inline constexpr std::string_view kEINTERNAL = "EINTERNAL";
// Made only by the client: the broker could not be reached or did not answer.
inline constexpr std::string_view kEUNAVAIL = "EUNAVAIL";

// Who a call is made for: the signed-in person or the task that asks.
struct Actor {
  std::string User;
  int64_t UserID = 0;
  std::string SessionID;
  std::string RemoteAddr;
  std::string RequestID;

  void JsonFields(json::Fields& f);
  bool operator==(const Actor&) const = default;
};

struct Request {
  std::string ID;
  std::string Verb;
  // Empty when the call has no arguments; "null" when the caller sent null.
  json::Raw Args;
  proto::Actor Actor;

  void JsonFields(json::Fields& f);
};

struct Error {
  std::string Code;
  std::string Message;

  // "CODE: message", the form in which it is logged and wrapped.
  std::string String() const { return Code + ": " + Message; }
  void JsonFields(json::Fields& f);
  bool operator==(const Error&) const = default;
};

struct Response {
  std::string ID;
  bool OK = false;
  // Empty when the verb returned nothing.
  json::Raw Result;
  std::optional<proto::Error> Error;

  void JsonFields(json::Fields& f);
};

// The text json::Marshal(r) gives, written member by member; arguments
// that are not JSON fail as they fail there.
base::errors::Result<std::string> EncodeRequest(const Request& r);

// The text json::Marshal(r) gives, written member by member, for an answer
// whose Result is text json::Marshal wrote (valid and compact already),
// which goes in as it stands rather than checked and compacted again.
std::string EncodeResponse(const Response& r);

// The whole frame of EncodeRequest's or EncodeResponse's body, its header
// before it, ready for one write of the stream (what WriteEncodedFrame
// would write); a body over kMaxFrame is ErrFrameTooLarge.
base::errors::Result<std::string> EncodeRequestFrame(const Request& r);
base::errors::Result<std::string> EncodeResponseFrame(const Response& r);

// What json::Unmarshal(body, r) gives, in failure and in the members it
// sets. A body as EncodeRequest or EncodeResponse writes it (members in
// that order, no white space between them, strings of plain ASCII, whole
// numbers written as Marshal writes them) is read member by member, and
// checked as JSON as it is read; any other text goes through
// json::Unmarshal.
base::errors::Error DecodeRequest(std::string_view body, Request& r);
base::errors::Error DecodeResponse(std::string_view body, Response& r);

// A frame's body decoded into target: json::Unmarshal, or the member by
// member reader for a Request or a Response.
template <class T>
base::errors::Error DecodeBody(std::string_view body, T& target) {
  return json::Unmarshal(body, target);
}
inline base::errors::Error DecodeBody(std::string_view body, Request& r) { return DecodeRequest(body, r); }
inline base::errors::Error DecodeBody(std::string_view body, Response& r) { return DecodeResponse(body, r); }

// The failure that carries e: its text is e.String().
base::errors::Error AsFailure(const Error& e);

// A new Error with the code and a formatted message, as a failure value.
template <class... Args>
base::errors::Error Errorf(std::string_view code, std::string_view fmt, const Args&... args) {
  return AsFailure(Error{std::string(code), base::format::Format(fmt, args...)});
}

// The streams frames travel over. Reads return how many bytes arrived (0 or
// fs::ErrEOF at the end of the stream); writes send all they are given.
using WriteFn = std::function<base::errors::Result<size_t>(std::string_view data)>;
using ReadFn = std::function<base::errors::Result<size_t>(char* buf, size_t len)>;

// Writes one frame holding body, header and body in one write, so that the
// peer wakes once for it. A body over kMaxFrame gives ErrFrameTooLarge and
// writes nothing; a failed write is returned.
base::errors::Error WriteFrameBody(const WriteFn& write, std::string_view body);

// Reads one frame and returns its body. The end of the stream before the
// first header byte is fs::ErrEOF; an end inside the header or the body is
// fs::ErrUnexpectedEOF; a length over kMaxFrame is ErrFrameTooLarge, and
// the body is not read.
base::errors::Result<std::string> ReadFrameBody(const ReadFn& read);

// Reads the frames of one stream with as few reads as the bytes allow: a
// frame that arrived whole takes one read, header and body together. The
// bytes read past a frame are the next frame's, kept for it, so one reader
// serves one stream for as long as it is read. The ends of the stream and
// the length limit are reported as ReadFrameBody reports them.
class FrameReader {
 public:
  // Waits for the next frame's first bytes, unless some are here already.
  // The end of the stream is fs::ErrEOF; a read's failure is returned.
  base::errors::Error Wait(const ReadFn& read);
  // Reads one frame and returns its body.
  base::errors::Result<std::string> Next(const ReadFn& read);
  // The same body in place in the reader's buffer, good until the reader
  // is used again.
  base::errors::Result<std::string_view> NextView(const ReadFn& read);
  // Whether bytes past the last frame are waiting.
  bool Buffered() const { return off_ < buf_.size(); }
  // Whether they hold the next frame whole, header and body, so that Next
  // reads nothing more.
  bool HasFrame() const;

 private:
  // Reads once, at least want bytes' room; false at the end of the stream.
  base::errors::Result<bool> fill(const ReadFn& read, size_t want);

  std::string buf_;
  size_t off_ = 0;
};

// Writes body, JSON text encoded already, as one frame to stream, as
// WriteFrameBody does.
template <class Stream>
base::errors::Error WriteEncodedFrame(Stream& stream, std::string_view body) {
  return WriteFrameBody([&stream](std::string_view data) { return stream.Write(data); }, body);
}

// Encodes v as JSON and writes it as one frame. An encoding failure is
// returned and nothing is written. Stream is anything with
// Result<size_t> Write(std::string_view), such as a base/net connection.
template <class Stream, class T>
base::errors::Error WriteFrame(Stream& stream, const T& v) {
  base::errors::Result<std::string> body = json::Marshal(v);
  if (!body.ok()) return body.error();
  return WriteEncodedFrame(stream, *body);
}

// Reads one frame and decodes it into target: members the target does not
// know are ignored, missing ones leave their fields as they are. Stream is
// anything with Result<size_t> Read(char*, size_t).
template <class Stream, class T>
base::errors::Error ReadFrame(Stream& stream, T& target) {
  base::errors::Result<std::string> body =
      ReadFrameBody([&stream](char* buf, size_t len) { return stream.Read(buf, len); });
  if (!body.ok()) return body.error();
  return DecodeBody(*body, target);
}

// ReadFrame through a FrameReader that stays with the stream.
template <class Stream, class T>
base::errors::Error ReadFrame(FrameReader& reader, Stream& stream, T& target) {
  base::errors::Result<std::string_view> body =
      reader.NextView([&stream](char* buf, size_t len) { return stream.Read(buf, len); });
  if (!body.ok()) return body.error();
  return DecodeBody(*body, target);
}

}  // namespace zevra::broker::proto
