// A line reader with an explicit longest line. Input from outside (a peer,
// a file an administrator edited) can hold a line of any length: a line
// longer than the limit fails the read with ErrLineTooLong instead of
// growing a buffer without bound or cutting the line silently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/io.h"

namespace zevra::base::fs {

using errors::Result;

// A line was longer than the reader's limit ("line too long").
extern const errors::Error ErrLineTooLong;

struct LineOptions {
  // Take "\r\n" as the end of a line: a carriage return just before the
  // line feed (or at the end of an unterminated last line) is dropped.
  bool strip_cr = false;
  // Give a last line that has no line feed as a line. When false such a
  // line fails with ErrUnexpectedEOF.
  bool allow_unterminated = true;
};

class LineReader {
 public:
  // Reads up to len bytes into buf; 0 or ErrEOF mean the end of the input.
  // Any other error is handed to the caller of ReadLine, and reading may
  // go on afterwards (after a read deadline, for example).
  using Source = std::function<Result<size_t>(char* buf, size_t len)>;

  // max_line is the longest line accepted, in bytes, without its
  // terminator.
  LineReader(Source source, size_t max_line, LineOptions opts = {});

  // Reads from a descriptor, which stays the caller's.
  static LineReader FromFd(int fd, size_t max_line, LineOptions opts = {});
  // Reads from a text held in memory.
  static LineReader FromString(std::string text, size_t max_line, LineOptions opts = {});

  // The next line without its terminator. ErrEOF when the input has ended
  // (and on every call after that). ErrLineTooLong and ErrUnexpectedEOF
  // end the reading too: every later call fails the same way.
  Result<std::string> ReadLine();

  // How many lines ReadLine has returned.
  size_t lines() const { return lines_; }

 private:
  // Fills the buffer once; false at the end of the input.
  Result<bool> fill();
  Result<std::string> take(size_t end, size_t next);

  Source source_;
  size_t max_line_;
  LineOptions opts_;
  std::string buf_;
  size_t start_ = 0;    // first unread byte
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  errors::Error final_;  // the sticky end: EOF or the fault that ended it
  size_t lines_ = 0;
};

}  // namespace zevra::base::fs
