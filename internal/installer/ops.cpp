/*
 * Gives the socket's structs their JSON member names and cuts its byte stream into lines. Each
 * JsonFields passes on a name with the member itself, and kOmitEmpty marks members that may be
 * missing from a line. readLine works on the unread bytes a LineSource keeps between calls, from
 * start_ to the end of buf_, and asks read_ for more while no line feed is among them.
 */
#include "internal/installer/ops.h"

#include <cstring>

#include "internal/base/fs/io.h"

namespace zevra::installer {

const Error ErrLineTooLong = Error::New("line too long");

void AptRequest::JsonFields(json::Fields& f) {
  f("kind", Kind);
  f("simulate", Simulate, json::kOmitEmpty);
  f("source", Source, json::kOmitEmpty);
  f("packages", Packages, json::kOmitEmpty);
}

void AppRequest::JsonFields(json::Fields& f) {
  f("op", Op);
  f("app", App);
  f("folders", Folders, json::kOmitEmpty);
  f("keep", Keep, json::kOmitEmpty);
  f("purge", Purge, json::kOmitEmpty);
  f("folder", Folder, json::kOmitEmpty);
  f("to", To, json::kOmitEmpty);
  f("path", Path, json::kOmitEmpty);
}

void DiskRequest::JsonFields(json::Fields& f) {
  f("op", Op);
  f("disk", Disk, json::kOmitEmpty);
  f("part", Part, json::kOmitEmpty);
  f("typed", Typed, json::kOmitEmpty);
  f("name", Name);
  f("path", Path, json::kOmitEmpty);
  f("write", Write, json::kOmitEmpty);
  f("target", Target, json::kOmitEmpty);
  f("which", Which, json::kOmitEmpty);
}

void MachineRequest::JsonFields(json::Fields& f) {
  f("op", Op);
  f("disk", Disk);
  f("confirm", Confirm);
}

void OSPackage::JsonFields(json::Fields& f) {
  f("name", Name);
  f("from", From, json::kOmitEmpty);
  f("to", To, json::kOmitEmpty);
}

void OSRestart::JsonFields(json::Fields& f) {
  // Written even when false, so a machine that needs no restart answers {"needed":false}.
  f("needed", Needed);
  f("kernel", Kernel, json::kOmitEmpty);
  f("running", Running, json::kOmitEmpty);
  f("programs", Programs, json::kOmitEmpty);
}

void OSResult::JsonFields(json::Fields& f) {
  f("installed", Installed, json::kOmitEmpty);
  f("removed", Removed, json::kOmitEmpty);
  f("restart", Restart);
}

void request::JsonFields(json::Fields& f) {
  f("op", op, json::kOmitEmpty);
  f("apt", apt, json::kOmitEmpty);
  f("app", app, json::kOmitEmpty);
  f("disk", disk, json::kOmitEmpty);
  f("module", module, json::kOmitEmpty);
  f("packages", packages, json::kOmitEmpty);
  f("upgrade", upgrade, json::kOmitEmpty);
  f("by", by, json::kOmitEmpty);
  f("args", args, json::kOmitEmpty);
  f("os", os, json::kOmitEmpty);
  f("machine", machine, json::kOmitEmpty);
}

// One struct serves the ready, progress and final lines: with each member left out when empty, a
// line shows just what was set.
void reply::JsonFields(json::Fields& f) {
  f("ready", ready, json::kOmitEmpty);
  f("progress", progress, json::kOmitEmpty);
  f("done", done, json::kOmitEmpty);
  f("out", out, json::kOmitEmpty);
  f("error", error, json::kOmitEmpty);
  f("problem", problem, json::kOmitEmpty);
  f("meta", meta, json::kOmitEmpty);
  f("result", result, json::kOmitEmpty);
  f("os", os, json::kOmitEmpty);
}

base::errors::Result<std::string> readLine(LineSource& r, size_t most) {
  // The line's length without a carriage return that ends it.
  auto bare = [&r](size_t end) { return end - r.start_ - (end > r.start_ && r.buf_[end - 1] == '\r' ? 1 : 0); };
  // Marks how far the buffer was searched, so a line arriving in small reads is not searched from
  // its start again.
  size_t scanned = r.start_;
  for (;;) {
    const size_t nl = r.buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      // start_ has not moved, so the next call with the same limit fails again.
      if (bare(nl) > most) return ErrLineTooLong;
      std::string line = r.buf_.substr(r.start_, bare(nl));
      r.start_ = nl + 1;
      if (r.start_ == r.buf_.size()) {
        r.buf_.clear();
        r.start_ = 0;
      }
      return line;
    }
    // Bounds the buffer while no line feed comes. With most 8, eight bytes and one "\r" pass, as a
    // line feed may follow; a second "\r" makes the first one content and fails.
    if (bare(r.buf_.size()) > most) return ErrLineTooLong;
    scanned = r.buf_.size();
    // Drops used bytes once they fill over half the buffer; scanned shifts along to stay on the
    // same byte.
    if (r.start_ > 0 && r.start_ * 2 > r.buf_.size()) {
      r.buf_.erase(0, r.start_);
      scanned -= r.start_;
      r.start_ = 0;
    }
    const size_t old = r.buf_.size();
    r.buf_.resize(old + r.chunk_);
    base::errors::Result<size_t> n = r.read_(r.buf_.data() + old, r.chunk_);
    const size_t got = n.ok() ? *n : 0;
    r.buf_.resize(old + got);
    if (!n.ok() || got == 0) {
      // Leftover bytes become the last line at a plain end; after another read error the error is
      // answered instead.
      if (r.buf_.size() > r.start_ && (n.ok() || base::errors::Is(n.error(), base::fs::ErrEOF))) {
        std::string line = r.buf_.substr(r.start_, bare(r.buf_.size()));
        r.buf_.clear();
        r.start_ = 0;
        return line;
      }
      if (!n.ok()) return n.error();
      return base::fs::ErrEOF;
    }
  }
}

}  // namespace zevra::installer
