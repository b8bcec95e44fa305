// Errors of failed system calls, written the way Go writes them
// ("open /etc/x: permission denied"), with the errno kept as a payload so
// callers can test the kind without reading the text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

using errors::Error;

// The errno of a failed call, found again with errors::As<Errno>.
struct Errno {
  int code = 0;
};

// Go's text for an errno: the C library's text with its first letter in
// lower case ("no such file or directory").
std::string ErrnoText(int code);

// "op path: text", like Go's *fs.PathError.
Error PathError(std::string_view op, std::string_view path, int code);
// "op: text", like Go's os.NewSyscallError.
Error SyscallError(std::string_view op, int code);

// The errno carried by err or by an error it wraps; 0 when there is none.
int ErrnoOf(const Error& err);
// True when err says that a file does not exist (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace zevra::base::fs
