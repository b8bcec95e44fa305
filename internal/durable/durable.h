// Whole-file replacement for everything the broker and the install daemon
// write: state files, generated configuration and the configuration file.
// A reader sees the old content or the new, never a mix, and a crash or a
// power cut at any point leaves one of the two in place. The file keeps
// the owner, group and permission bits it had, so a file an administrator
// gave to a group stays readable by that group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/replace.h"

namespace zevra::durable {

using base::errors::Error;

// Called before each step of a write; an error it returns fails that step.
// Tests pass one to stop a write at every step; a commit passes one to put
// its record in place only once another file's name is on disk.
using StepHook = std::function<Error(base::fs::ReplaceStep)>;

// Replaces the file at path with data. mode is used only when the file does
// not exist yet (or cannot be looked at); an existing file, a symbolic link
// followed, gives its permission bits (set-id and sticky bits dropped) and
// its owner and group. The mode is set explicitly, so the process's
// file-creation mask never narrows it.
//
// The temporary file is "." + the name + ".tmp" beside the target, created
// afresh without following links. After a failure the target is untouched
// and the temporary is gone, except when only the last step, flushing the
// directory, failed: the new content is then in place although an error is
// returned.
//
// There is no lock: each file has one writer that serialises its writes.
Error WriteFile(std::string_view path, std::string_view data, mode_t mode, const StepHook& hook = nullptr);

// Opens the directory, flushes it to disk and closes it.
Error SyncDir(std::string_view dir);

}  // namespace zevra::durable
