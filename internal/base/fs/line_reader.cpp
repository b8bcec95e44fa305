/*
 * Splits a byte stream into lines while bounding how much a single line can make it hold. ReadLine
 * searches buf_ for a line feed and hands a line it finds to take, which trims, checks and
 * consumes it; without one it calls fill for another chunk and searches again. start_ and scanned_
 * carry the position from call to call, and final_ keeps the error that ended the reading, while a
 * failing source leaves the buffered bytes in place for a later call.
 */
#include "internal/base/fs/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

const errors::Error ErrEOF = errors::New("EOF");
const errors::Error ErrUnexpectedEOF = errors::New("unexpected EOF");
const errors::Error ErrLineTooLong = errors::New("line too long");

namespace {
constexpr size_t kChunk = 4096;
}

LineReader::LineReader(Source source, size_t max_line, LineOptions opts)
    : source_(std::move(source)), max_line_(max_line), opts_(opts) {}

LineReader LineReader::FromFd(int fd, size_t max_line, LineOptions opts) {
  return LineReader(
      [fd](char* buf, size_t len) -> Result<size_t> {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return SyscallError("read", errno);
        }
      },
      max_line, opts);
}

LineReader LineReader::FromString(std::string text, size_t max_line, LineOptions opts) {
  LineReader r(nullptr, max_line, opts);
  r.buf_ = std::move(text);
  // With eof_ set from the start, fill returns false before it could call the empty source.
  r.eof_ = true;
  return r;
}

Result<bool> LineReader::fill() {
  if (eof_ || !source_) {
    eof_ = true;
    return false;
  }
  // Drop what was read already before growing the buffer.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  // Never ask for much more than a line can hold, so a peer that sends
  // an endless line costs at most the limit plus one chunk.
  buf_.resize(old + kChunk);
  Result<size_t> n = source_(buf_.data() + old, kChunk);
  if (!n.ok()) {
    buf_.resize(old);
    if (errors::Is(n.error(), ErrEOF)) {
      eof_ = true;
      return false;
    }
    return n.error();
  }
  // Cut to what arrived; the min keeps a source that reports more than kChunk from stretching the
  // buffer past the room it was given.
  buf_.resize(old + std::min(*n, kChunk));
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

Result<std::string> LineReader::take(size_t end, size_t next) {
  size_t len = end - start_;
  // The trim comes before the length check: with a limit of 5 and strip_cr set, "abcde\r\n" has
  // len 6, then 5, and passes.
  if (opts_.strip_cr && len > 0 && buf_[start_ + len - 1] == '\r') --len;
  if (len > max_line_) {
    final_ = format::Errorf("%w (longer than %d bytes)", ErrLineTooLong, max_line_);
    return final_;
  }
  std::string line = buf_.substr(start_, len);
  start_ = next;
  scanned_ = 0;
  ++lines_;
  return line;
}

Result<std::string> LineReader::ReadLine() {
  if (!final_.ok()) return final_;
  for (;;) {
    const size_t from = start_ + scanned_;
    const void* nl = from < buf_.size() ? std::memchr(buf_.data() + from, '\n', buf_.size() - from) : nullptr;
    if (nl) {
      size_t end = static_cast<const char*>(nl) - buf_.data();
      return take(end, end + 1);
    }
    // Being relative to start_, this count stays right when fill erases the consumed front, and it
    // spares a long line a new search from its beginning.
    scanned_ = buf_.size() - start_;
    // A carriage return that may still be followed by a line feed is the
    // one byte allowed beyond the limit.
    const size_t allowed = max_line_ + (opts_.strip_cr && scanned_ > 0 && buf_.back() == '\r' ? 1 : 0);
    if (scanned_ > allowed) {
      final_ = format::Errorf("%w (longer than %d bytes)", ErrLineTooLong, max_line_);
      return final_;
    }
    Result<bool> more = fill();
    // Not stored in final_, so the next call asks the source again.
    if (!more.ok()) return more.error();
    if (*more) continue;
    // The input has ended.
    if (start_ == buf_.size()) {
      final_ = ErrEOF;
      return final_;
    }
    if (!opts_.allow_unterminated) {
      final_ = format::Errorf("last line has no line feed: %w", ErrUnexpectedEOF);
      return final_;
    }
    Result<std::string> line = take(buf_.size(), buf_.size());
    return line;
  }
}

}  // namespace zevra::base::fs
