// Reading a whole file, as Go's os.ReadFile does, and the plain writes
// beneath the durable ones.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

// The file's bytes. Failures read "open PATH: ..." or "read PATH: ...",
// with the errno kept (IsNotExist tells a missing file).
errors::Result<std::string> ReadFile(std::string_view path);

// Writes all of data to fd, going on after interrupted and short writes.
// A failure reads "write NAME: ...", with the errno kept.
errors::Error WriteAll(int fd, std::string_view data, std::string_view name);

// Go's os.WriteFile: the file at path created with mode (as the
// file-creation mask narrows it) or cut to nothing, then written, with no
// flush to disk. For files of the kernel, which take no fsync, and files
// that a half-written state cannot harm. The close failure is reported
// when the write worked.
errors::Error WriteFile(std::string_view path, std::string_view data, mode_t mode);

// Writes data into the file at path in place (never replaced, so whoever
// holds it open sees the new bytes): created with mode as the file-creation
// mask narrows it, or cut to nothing, then written and flushed to disk. An
// existing file keeps its mode. The file is closed on every way out; the
// close failure is reported when everything else worked.
errors::Error WriteFileSync(std::string_view path, std::string_view data, mode_t mode);

// Writes data to fd, flushes it to disk and closes fd; the first failure
// wins (named after name), and fd is closed in every case.
errors::Error FinishWriteSync(int fd, std::string_view data, std::string_view name);

}  // namespace zevra::base::fs
