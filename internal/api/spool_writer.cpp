// The release spool's writer and its two records.
#include "internal/api/spool_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr size_t kPiece = 64 << 10;
constexpr mode_t kFileMode = 0640;

// Final names inside the spool directory. Each is written under the name partOf gives it, in the
// same directory, so that the closing rename stays on one filesystem.
constexpr const char* kIncoming = "incoming.tar.gz";
constexpr const char* kKept = "release.tar.gz";
constexpr const char* kKeptMeta = "release.json";
constexpr const char* kFetched = "fetched.json";

std::string partOf(const std::string& path) { return path + ".part"; }

Result<int> create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  return fd;
}

Error renameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::fs::PathError("rename", from, errno);
  return Error();
}

// data as the file at path, through its .part file and a rename, so a
// reader sees the old content or the new, never a mixture.
Error writeThroughPart(const std::string& path, std::string_view data) {
  const std::string part = partOf(path);
  // The error is built before the unlink, so the caller hears why the write failed and not how the
  // cleanup went.
  if (Error err = base::fs::WriteFile(part, data, kFileMode); !err.ok()) {
    ::unlink(part.c_str());
    return err;
  }
  if (Error err = renameOver(part, path); !err.ok()) {
    ::unlink(part.c_str());
    return err;
  }
  return Error();
}

}  // namespace

// Puts the release's own fields at the top level of the record with "from" beside them, instead of
// nesting them under a key.
void keptRelease::JsonFields(json::Fields& f) {
  release.JsonFields(f);
  f("from", from, json::kOmitEmpty);
}

void fetchedState::JsonFields(json::Fields& f) {
  f("version", version, json::kOmitEmpty);
  f("from", from, json::kOmitEmpty);
  f("from_fp", from_fp, json::kOmitEmpty);
  f("at", at);
  f("problem", problem, json::kOmitEmpty);
  f("declined", declined, json::kOmitEmpty);
  f("site", site, json::kOmitEmpty);
}

std::string buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armhf";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

std::string spoolDir(const std::string& upgrade_dir) { return base::fs::Join(upgrade_dir, "spool"); }

// Takes over both descriptors: from here on closing them is this object's task, not the caller's.
spooled::spooled(std::string dir, int incoming, int kept) : dir_(std::move(dir)), incoming_(incoming), kept_(kept) {}

spooled::~spooled() {
  // done_ is set by abort and keep but not by finish. A writer dropped between finish and keep
  // therefore still deletes the kept part, while the incoming archive already has its final name
  // and stays.
  if (!done_) abort();
}

void spooled::closeFiles() {
  if (incoming_ >= 0) ::close(incoming_);
  if (kept_ >= 0) ::close(kept_);
  incoming_ = -1;
  kept_ = -1;
}

// Clearing keptWhole_ makes keep refuse the copy later. With kept_ at -1 the following calls of
// Write skip it and go on with the incoming file alone.
void spooled::dropKept() {
  if (kept_ >= 0) ::close(kept_);
  kept_ = -1;
  keptWhole_ = false;
  ::unlink(partOf(base::fs::Join(dir_, kKept)).c_str());
}

Error spooled::Write(std::string_view data) {
  if (Error err = base::fs::WriteAll(incoming_, data, partOf(base::fs::Join(dir_, kIncoming))); !err.ok()) {
    return err;
  }
  if (kept_ >= 0 && !base::fs::WriteAll(kept_, data, kKept).ok()) dropKept();
  hash_.Write(data);
  count_ += static_cast<int64_t>(data.size());
  return Error();
}

spoolCopy spooled::copyFrom(base::http::Body& src, int64_t limit) {
  spoolCopy out;
  std::string buf(kPiece, '\0');
  while (out.bytes <= limit) {
    // The last request shrinks to one byte past the limit. With limit 70000 the first asks for
    // 65536 and the second for 70001 - 65536 = 4465; if both are filled, bytes is 70001 and the
    // loop ends.
    size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, limit + 1 - out.bytes));
    Result<size_t> n = src.Read(buf.data(), want);
    if (!n.ok()) {
      // The source's end arrives as an error too, but is the normal way out, so readErr stays
      // empty for it.
      if (!base::errors::Is(n.error(), base::fs::ErrEOF)) out.readErr = n.error();
      break;
    }
    if (Error err = Write(std::string_view(buf.data(), *n)); !err.ok()) {
      out.writeErr = err;
      break;
    }
    out.bytes += static_cast<int64_t>(*n);
  }
  return out;
}

// May run again after finish or an earlier abort: closed files are skipped and an unlink of a
// missing part is ignored. An archive already renamed into place is not touched.
void spooled::abort() {
  closeFiles();
  ::unlink(partOf(base::fs::Join(dir_, kIncoming)).c_str());
  ::unlink(partOf(base::fs::Join(dir_, kKept)).c_str());
  done_ = true;
}

std::string spooled::sum() const { return base::crypto::HexEncode(hash_.Sum()); }

Error spooled::finish() {
  const std::string incoming = base::fs::Join(dir_, kIncoming);
  // Expects the incoming file to be open, so finish runs once, before keep and not after abort. A
  // close that fails can be the first sign of a lost write, and then the rename is left out.
  bool closed = ::close(incoming_) == 0;
  int close_errno = errno;
  incoming_ = -1;
  // Only the copy suffers: the incoming archive still goes into place, and keep deletes the part
  // later.
  if (kept_ >= 0 && ::close(kept_) != 0) keptWhole_ = false;
  kept_ = -1;
  Error err;
  if (!closed) err = base::fs::PathError("close", partOf(incoming), close_errno);
  if (err.ok()) err = renameOver(partOf(incoming), incoming);
  if (!err.ok()) {
    abort();
    return err;
  }
  return Error();
}

void spooled::keep(const json::Value& result, const std::string& from) {
  // From here the destructor no longer cleans up, so each early return below deletes the parts it
  // leaves.
  done_ = true;
  const std::string kept = base::fs::Join(dir_, kKept);
  const std::string meta = base::fs::Join(dir_, kKeptMeta);
  closeFiles();
  std::string version;
  if (result.is_object()) {
    const json::Object& o = result.get_object();
    auto ok = o.find("ok");
    auto v = o.find("version");
    // version is filled only when ok is a JSON true and the version is a string, so the one test
    // for an empty version below covers each kind of refusal.
    if (ok != o.end() && ok->value().is_bool() && ok->value().get_bool() && v != o.end() && v->value().is_string()) {
      version = std::string(v->value().get_string());
    }
  }
  if (version.empty() || !keptWhole_) {
    ::unlink(partOf(kept).c_str());
    return;
  }
  keptRelease rec;
  // Count and hash are those of the bytes Write took, so the description matches the archive
  // itself and not what the broker said of it.
  rec.release = FactRelease{version, buildArch(), count_, sum()};
  rec.from = from;
  Result<std::string> text = json::Marshal(rec);
  // The description is made ready before the archive moves, and moves
  // after it: an archive that has taken its place never stands under the
  // description of the one before.
  if (!text.ok() || !base::fs::WriteFile(partOf(meta), *text, kFileMode).ok()) {
    ::unlink(partOf(meta).c_str());
    ::unlink(partOf(kept).c_str());
    return;
  }
  if (!renameOver(partOf(kept), kept).ok()) {
    ::unlink(partOf(meta).c_str());
    ::unlink(partOf(kept).c_str());
    return;
  }
  if (!renameOver(partOf(meta), meta).ok()) {
    // The old description no longer tells the truth about the archive.
    ::unlink(meta.c_str());
    ::unlink(partOf(meta).c_str());
  }
}

Result<std::unique_ptr<spooled>> Server::openSpooled() {
  const std::string dir = spoolDir(cfg_.UpgradeDir);
  if (Error err = base::fs::MkdirAll(dir, 0750); !err.ok()) return err;
  Result<int> incoming = create(partOf(base::fs::Join(dir, kIncoming)));
  if (!incoming.ok()) return incoming.error();
  Result<int> kept = create(partOf(base::fs::Join(dir, kKept)));
  // The incoming descriptor has no owner until a spooled exists, so it is closed and its part
  // deleted by hand here.
  if (!kept.ok()) {
    ::close(*incoming);
    ::unlink(partOf(base::fs::Join(dir, kIncoming)).c_str());
    return kept.error();
  }
  return std::make_unique<spooled>(dir, *incoming, *kept);
}

std::string Server::fetchedPath() const { return base::fs::Join(spoolDir(cfg_.UpgradeDir), kFetched); }

fetchedState Server::readFetched() const {
  fetchedState st;
  Result<std::string> text = base::fs::ReadFile(fetchedPath());
  // A missing or unreadable record counts as nothing fetched. The fresh value keeps fields of a
  // half-decoded one from leaking out.
  if (!text.ok() || !json::Unmarshal(*text, st).ok()) return fetchedState{};
  return st;
}

void Server::writeFetched(const fetchedState& st) const {
  Result<std::string> text = json::Marshal(st);
  // A failure is dropped on purpose: the earlier record then stays as it was, and the caller is
  // not told.
  if (text.ok()) (void)writeThroughPart(fetchedPath(), *text);
}

}  // namespace zevra::api
