// End-of-stream errors shared by everything that reads a stream (files,
// pipes, network connections), so that one test recognises the end of any
// of them.
#pragma once

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

// The stream ended where a reader may expect it to ("EOF").
extern const errors::Error ErrEOF;
// The stream ended in the middle of something ("unexpected EOF").
extern const errors::Error ErrUnexpectedEOF;

}  // namespace zevra::base::fs
