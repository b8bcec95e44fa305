/*
 * Supplies in-memory bodies, request building, cookies, and the helpers handlers answer with. A
 * Body forwards reads to a shared reader, so its copies advance one position. NewRequest parses
 * the URL and checks the method before filling a Request, whose content_length comes from the
 * Body. ResponseWriter defaults pass calls down the Unwrap chain, while WriteError and Redirect
 * set header fields, then the status, then any body, since fields changed after WriteHeader have
 * no effect.
 */
#include "internal/base/http/message.h"

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

const Error ErrBodyTooLarge = errors::New("http: request body too large");
const Error ErrBodyReadAfterClose = errors::New("http: invalid Read on closed Body");
const Error ErrBodyNotAllowed = errors::New("http: request method or response status code does not allow body");
const Error ErrContentLength = errors::New("http: wrote more than the declared Content-Length");
const Error ErrNoCookie = errors::New("http: named cookie not present");
const Error ErrNotSupported = errors::New("feature not supported");

namespace {

class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ >= s_.size()) return ErrEOF;
    // pos_ is below the size here, so the subtraction cannot wrap. Ten stored bytes read with len
    // 4 come out as 4, 4 and 2.
    const size_t n = std::min(len, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned, as a negative char would miss the 0x80 test. UTF-8 c3 a9 becomes
  // %c3%a9, while an existing % passes unchanged, so escapes are not doubled.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string detail::HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Body ----

Body Body::FromString(std::string s) {
  // Taken before the move, which leaves s with an unspecified length. An empty string still gets a
  // reader: size() is 0 but empty() is false.
  const auto n = static_cast<int64_t>(s.size());
  return Body(std::make_shared<StringReader>(std::move(s)), n);
}

Result<size_t> Body::Read(char* buf, size_t len) {
  if (!r_) return ErrEOF;
  return r_->Read(buf, len);
}

Result<std::string> Body::ReadAll(size_t limit) {
  std::string out;
  if (!r_) return out;
  char buf[16 * 1024];
  for (;;) {
    auto n = r_->Read(buf, sizeof buf);
    if (!n.ok()) {
      if (errors::Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
    // Tested after the append, so out can pass the limit by up to one buffer before the call
    // fails. Exactly limit bytes succeed.
    if (out.size() > limit) return ErrBodyTooLarge;
  }
}

Error Body::Close() { return r_ ? r_->Close() : Error(); }

// ---- Request ----

Request Request::WithContext(Context c) const {
  Request r = *this;
  r.ctx_ = std::move(c);
  return r;
}

Result<Cookie> Request::GetCookie(std::string_view name) const {
  std::vector<Cookie> cs = ReadCookies(header, name);
  if (cs.empty()) return ErrNoCookie;
  return cs.front();
}

std::vector<Cookie> Request::Cookies() const { return ReadCookies(header); }

void Request::AddCookie(const Cookie& c) {
  std::string pair = c.name + "=" + c.value;
  // Set replaces the field, so earlier cookies are joined in front: a=1, then b=2, gives a=1; b=2.
  std::string prior = header.Get("Cookie");
  header.Set("Cookie", prior.empty() ? pair : prior + "; " + pair);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  path_values_[std::string(name)] = std::string(value);
}

Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url, Body body) {
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  if (method.empty()) method = "GET";
  for (char c : method) {
    // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where it
    // is unsigned, the second catches them. A space or line break would split the request line.
    if (c <= ' ' || c >= 0x7f || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' || c == ';' || c == '<' ||
        c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '{' || c == '}' ||
        c == '"') {
      return format::Errorf("net/http: invalid method %s", format::Quote(method));
    }
  }
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.host = r.url.host;
  // A default Body has size -1, which would read as unknown length, hence the separate 0. This
  // must precede the move, which empties body.
  r.content_length = body.empty() ? 0 : body.size();
  r.body = std::move(body);
  r.set_ctx(ctx);
  return r;
}

// ---- ResponseWriter ----

Error ResponseWriter::Flush() {
  // The end of the chain reports success, unlike the deadline setters, because
  // ReverseProxy::ServeHTTP flushes after each write and stops on an error.
  if (ResponseWriter* u = Unwrap()) return u->Flush();
  return Error();
}

Error ResponseWriter::SetReadDeadline(SteadyTime when) {
  if (ResponseWriter* u = Unwrap()) return u->SetReadDeadline(when);
  return ErrNotSupported;
}

Error ResponseWriter::SetWriteDeadline(SteadyTime when) {
  if (ResponseWriter* u = Unwrap()) return u->SetWriteDeadline(when);
  return ErrNotSupported;
}

void ResponseWriter::Abort() {
  if (ResponseWriter* u = Unwrap()) u->Abort();
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  if (std::string v = c.String(); !v.empty()) w.header().Add("Set-Cookie", v);
}

void WriteError(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(msg) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", kStatusNotFound); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  if (auto u = ParseURL(url); u.ok() && u->scheme.empty() && u->host.empty()) {
    // A relative target is made absolute against the request's path,
    // cleaned, keeping a final slash.
    const std::string oldpath = r.url.path.empty() ? "/" : r.url.path;
    // Keeps the old path through its last slash: from /a/b, the target c?x=1 becomes /a/c?x=1.
    if (url.empty() || url[0] != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    std::string query;
    // The query is set aside so that cleaning cannot alter slashes or dots in it, and the final
    // slash is looked for on the path alone.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = fs::Clean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Header& h = w.header();
  // Read before the type is set below. A handler that chose its own Content-Type gets neither the
  // default type nor the link body.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + detail::HTMLEscape(url) + "\">" + StatusText(code) + "</a>.\n\n");
  }
}

}  // namespace zevra::base::http
