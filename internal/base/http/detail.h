// Small internal helpers of base/http that need no Beast header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/http/conn.h"
#include "internal/base/http/header.h"
#include "internal/base/http/url.h"

namespace zevra::base::http::detail {

// c with an ASCII capital made small, whatever the process's locale.
inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether a and b are the same but for the case of ASCII letters, as
// header names and tokens are compared, whatever the process's locale.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i] && LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Puts every field whose name came before right after the last one of
// that name, the others staying in the order they came: the order in
// which Beast's own fields give a message read from the wire. h holds the
// fields as read, with canonical keys and no block.
void GroupRepeatedFields(Header& h);

// ParseRequestURI into u, a URL made empty, rather than into a new one.
Error ParseRequestURIInto(std::string_view raw, URL& u);

// StatusText without a string made for it.
std::string_view StatusTextView(int code);

// s with & < > " ' written as HTML entities, as Go's html.EscapeString does.
std::string HTMLEscape(std::string_view s);

// Appends "3\r\nabc\r\n" for data, the chunked framing, to out.
void AppendChunk(std::string& out, std::string_view data);

// Runs fn once if c's peer goes away before sending more (see
// ConnImpl::Watch), for code that does not include conn_impl.h.
void WatchConn(const Conn& c, std::function<void()> fn);
// Gives fn back when it did not run, for the next watch.
std::function<void()> UnwatchConn(const Conn& c);
// Waits for c's next bytes without a thread (see ConnImpl::Park).
bool ParkConn(const Conn& c, SteadyTime deadline, std::function<void(bool ready)> fn);
// Serving c from the process's event loops (see ConnImpl::Attach).
bool AttachConn(const Conn& c, std::function<void(bool timed_out)> fn, SteadyTime deadline);
bool TakeConn(const Conn& c);
bool ReleaseConn(const Conn& c, SteadyTime deadline);
Result<size_t> TryReadConn(const Conn& c, char* buf, size_t len);
// Whether bytes wait to be read, and whether Close has not been called.
bool HasBuffered(const Conn& c);
bool IsOpen(const Conn& c);

// Why a message read from the wire cannot be framed safely, beyond what the
// parser itself refuses. A Transfer-Encoding is honoured only as exactly one
// "chunked", never beside a Content-Length and never in HTTP/1.0: anything
// else could be read with another length by a proxy in front (or behind), and
// a second message hidden in the body would then pass unseen. Status 400 for
// a malformed or ambiguous framing, 501 for a coding this side does not
// implement, 0 when the framing is sound.
struct FramingFault {
  int status = 0;
  std::string reason;
  bool ok() const { return status == 0; }
};
FramingFault CheckFraming(const Header& h, int proto_minor);

}  // namespace zevra::base::http::detail
