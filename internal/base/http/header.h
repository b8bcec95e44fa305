// The parts of an HTTP message that need no network: header fields, status
// texts, the date format of Date and Last-Modified, cookies, and media
// types by file name or by sniffing. Names and behaviour follow Go's
// net/http, because browsers, modules and peers were first served by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::http {

using errors::Error;
using errors::Result;

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" becomes
// "Content-Type". A key holding a space or another byte that no field name
// may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields in the order they were added. Keys are kept in canonical
// form and compared without regard to case; one key may carry several
// values.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Fields that many answers carry alike (the security headers of every
  // answer), made once and shared: added by a pointer, read in place and
  // written out as the text made with them. A change to one of its keys,
  // or a call of fields(), copies them into the header's own list, where
  // they stood.
  class Block {
   public:
    // Keys in canonical form.
    explicit Block(std::vector<Field> fields);
    const std::vector<Field>& fields() const { return fields_; }
    bool Holds(std::string_view key) const;

   private:
    friend class Header;
    std::vector<Field> fields_;
    std::string wire_;
  };

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key by value.
  void Set(std::string_view key, std::string_view value);
  // Adds one more value under key.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  // Every field, in order; a block's fields become the header's own.
  const std::vector<Field>& fields() const {
    if (block_) spread();
    return fields_;
  }
  // Calls f(key, value) for every field, in order, a block read in place.
  template <class F>
  void ForEach(F&& f) const {
    const size_t at = block_ ? block_at_ : fields_.size();
    for (size_t i = 0; i < at; ++i) f(fields_[i].first, fields_[i].second);
    if (block_) {
      for (const auto& [k, v] : block_->fields_) f(k, v);
    }
    for (size_t i = at; i < fields_.size(); ++i) f(fields_[i].first, fields_[i].second);
  }
  bool empty() const { return fields_.empty() && !block_; }
  size_t size() const { return fields_.size() + (block_ ? block_->fields_.size() : 0); }
  void clear() {
    fields_.clear();
    block_.reset();
    block_at_ = 0;
  }

  // Adds the fields of block after those added so far. A header holds one
  // block in place at most: a second one has the first copied in.
  void AddBlock(std::shared_ptr<const Block> block);

  // Adds a field exactly as given, without making the key canonical (for
  // fields read from the wire, which are canonical already).
  void AddRaw(std::string key, std::string value) {
    // An answer carries a dozen fields or so; growing one by one would
    // move them all several times.
    if (fields_.capacity() == 0) fields_.reserve(16);
    fields_.emplace_back(std::move(key), std::move(value));
  }

  // The fields as they go on the wire: "Key: value\r\n" each, with line
  // breaks inside values turned into blanks so that no value can add a
  // field of its own.
  std::string Wire() const;
  // The same appended to out, for an answer's head built in one buffer;
  // WireSize() bounds what it adds.
  void AppendWire(std::string& out) const;
  size_t WireSize() const;

 private:
  // Copies the block's fields into fields_, where the block stood. Called
  // from const readers: a header is never read from two threads at once
  // while it holds a block (it is an answer's, being built).
  void spread() const;
  // Removes the fields of key from fields_ at from or after, keeping
  // block_at_ where the block stands.
  void erase(std::string_view key, size_t from);

  mutable std::vector<Field> fields_;
  // The block, standing before fields_[block_at_].
  mutable std::shared_ptr<const Block> block_;
  mutable size_t block_at_ = 0;
};

// True when the comma-separated tokens of every value of key hold token,
// compared without regard to case (Connection: keep-alive, Upgrade).
bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token);

// The reason phrase of a status code ("Not Found"); "" for codes without one.
std::string StatusText(int code);

// The status codes handlers name most.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusCreated = 201;
inline constexpr int kStatusAccepted = 202;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusGone = 410;
inline constexpr int kStatusLengthRequired = 411;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusUnsupportedMediaType = 415;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;

// The format of Date, Last-Modified and cookie expiry times, always in GMT:
// "Mon, 02 Jan 2006 15:04:05 GMT" (Go's http.TimeFormat).
inline constexpr std::string_view kTimeFormat = "Mon, 02 Jan 2006 15:04:05 GMT";
std::string FormatTime(const time::Time& t);
// Reads the three formats HTTP/1.1 allows: the one above, RFC 850
// ("Monday, 02-Jan-06 15:04:05 GMT") and asctime ("Mon Jan  2 15:04:05 2006").
Result<time::Time> ParseTime(std::string_view text);

enum class SameSite { kDefault, kLax, kStrict, kNone };

// One cookie, as a Cookie request header carries it (name and value) or as
// a Set-Cookie response header sets it (all fields).
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  time::Time expires;  // left out when zero
  // Max-Age: 0 leaves it out, a negative value writes Max-Age=0 (delete now).
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie value ("" when the name is not a valid token). Bytes a
  // cookie value may not hold are dropped, and a value with a blank or a
  // comma is put in double quotes, as Go does.
  std::string String() const;
};

// The cookies of every Cookie header, in order. With a name, only those of
// that name. Malformed pairs are passed over.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = "");
// The value of the first cookie named name that ReadCookies would give,
// read in place: it points into h. Nothing when there is none.
std::optional<std::string_view> FirstCookie(const Header& h, std::string_view name);
// The cookies of every Set-Cookie header of a response, malformed ones
// passed over.
std::vector<Cookie> ReadSetCookies(const Header& h);

// The media type of a file by its extension (".html" gives
// "text/html; charset=utf-8"), or "" when unknown.
std::string TypeByExtension(std::string_view ext);
// Go's http.DetectContentType: the media type that the first bytes (at
// most 512 are looked at) suggest, "application/octet-stream" at worst.
std::string DetectContentType(std::string_view data);

}  // namespace zevra::base::http
