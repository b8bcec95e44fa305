/*
 * Turns an errno into an Error whose text ends in the C library's message and whose payload is the
 * number itself, so that ErrnoOf and IsNotExist test the code without parsing text.
 */
#include "internal/base/fs/syserr.h"

#include <cerrno>
#include <cstring>

#include "internal/base/format/format.h"

namespace zevra::base::fs {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r: returns the text, which may or may not be in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Only a capital followed by a non-capital is lowered: "No such file" becomes "no such file",
  // while a text starting with "RPC" stays.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::WithPayload(format::Format("%s %s: %s", op, path, ErrnoText(code)), Errno{code});
}

Error SyscallError(std::string_view op, int code) {
  return Error::WithPayload(format::Format("%s: %s", op, ErrnoText(code)), Errno{code});
}

int ErrnoOf(const Error& err) {
  const Errno* e = errors::As<Errno>(err);
  return e ? e->code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace zevra::base::fs
