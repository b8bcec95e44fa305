// The release spool: an archive arriving from an upload, a peer or the
// download site is written once into the part of "incoming.tar.gz", for
// the install daemon to stage, and into the part of "release.tar.gz", the
// copy this machine keeps to pass the release on; both are hashed on the
// way. Only the holder of the release mutex writes either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "internal/api/releases.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"

namespace zevra::api {

namespace {

// Bounds for the two broker calls below, each laid over the caller's context: readUpgradeView
// waits five seconds for the state, stageSpooled ten minutes for a stage.
constexpr Duration kStateWithin = 5 * base::time::kSecond;
constexpr Duration kStageWithin = 600 * base::time::kSecond;

// O_TRUNC empties a part that an earlier run left behind, so old bytes never trail a shorter
// archive. O_CLOEXEC keeps the descriptor out of programs this process starts.
Result<int> createPart(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  return fd;
}

// Both names must lie on one filesystem, as they do inside the spool directory: rename then swaps
// the file in one step, and a reader opens either the old file or the new one.
Error renameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::fs::PathError("rename", from, errno);
  return Error();
}

// Leaves -1 behind through the reference, so a second call does nothing. The destructor and abort
// rely on that mark to tell open files from closed ones.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct pendingView {
  std::string version;
  bool confirmed = false;
  void JsonFields(base::json::Fields& f) {
    f("version", version);
    f("confirmed", confirmed);
  }
};

struct stagedView {
  std::string version;
  void JsonFields(base::json::Fields& f) { f("version", version); }
};

// The broker's answer to the state call, decoded field by field. Pending and staged stay unset
// when the answer lacks them; a non-empty unavailable outweighs the rest, since readUpgradeView
// turns it into an error.
struct stateAnswer {
  std::string version;
  std::optional<pendingView> pending;
  std::optional<stagedView> staged;
  std::string unavailable;
  void JsonFields(base::json::Fields& f) {
    f("version", version);
    f("pending", pending);
    f("staged", staged);
    f("unavailable", unavailable);
  }
};

}  // namespace

// The same list of keys serves keep, which writes the record, and readKept, which reads it back.
// Renaming a key here makes the records already on disk read as if that field were missing.
void keptRelease::JsonFields(base::json::Fields& f) {
  f("version", version);
  f("arch", arch);
  f("size", size);
  f("sha256", sha256);
  f("from", from, base::json::kOmitEmpty);
}

void fetchedState::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("version", version, kOmitEmpty);
  f("from", from, kOmitEmpty);
  f("from_fp", from_fp, kOmitEmpty);
  f("at", at);
  f("problem", problem, kOmitEmpty);
  f("declined", declined, kOmitEmpty);
  f("site", site, kOmitEmpty);
}

// Settled by the preprocessor, so it names what this program was built for and not the machine it
// runs on: a 32-bit x86 build says "i386" on a 64-bit kernel too.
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

std::string spoolDir(const Server& s) { return base::fs::Join(s.cfg().UpgradeDir, "spool"); }
std::string keptPath(const Server& s) { return base::fs::Join(spoolDir(s), "release.tar.gz"); }
std::string keptMetaPath(const Server& s) { return base::fs::Join(spoolDir(s), "release.json"); }
std::string fetchedPath(const Server& s) { return base::fs::Join(spoolDir(s), "fetched.json"); }

// ---- one download ----

spooled::~spooled() {
  // After finish both descriptors are -1 and nothing is undone here. The kept part is then still
  // on disk, and the caller settles it with keep or dropKept.
  if (inFd_ >= 0 || keptFd_ >= 0) abort();
}

// Gives back a writer with both parts open, or an error. The part names are fixed and opening
// truncates them, so a second caller without the release mutex would empty an archive that is
// still arriving.
Result<std::unique_ptr<spooled>> openSpooled(Server& s) {
  const std::string dir = spoolDir(s);
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0750));
  auto sp = std::unique_ptr<spooled>(new spooled(s));
  sp->inPart_ = base::fs::Join(dir, "incoming.tar.gz.part");
  sp->keptPart_ = keptPath(s) + ".part";
  ZEVRA_ASSIGN_OR_RETURN(sp->inFd_, createPart(sp->inPart_));
  Result<int> kept = createPart(sp->keptPart_);
  if (!kept.ok()) {
    // closeFd leaves -1 in inFd_, so the writer destroyed on return has no incoming file left to
    // close.
    closeFd(sp->inFd_);
    ::unlink(sp->inPart_.c_str());
    return kept.error();
  }
  sp->keptFd_ = *kept;
  return sp;
}

// A failure on the incoming part returns before the hash and the size move, so both describe only
// pieces that were written there whole. A failure on the kept part costs just that copy.
Result<size_t> spooled::Write(const char* data, size_t len) {
  const std::string_view bytes(data, len);
  ZEVRA_RETURN_IF_ERROR(base::fs::WriteAll(inFd_, bytes, inPart_));
  if (keptFd_ >= 0 && !base::fs::WriteAll(keptFd_, bytes, keptPart_).ok()) {
    // The download goes on without a copy to pass on.
    closeFd(keptFd_);
    ::unlink(keptPart_.c_str());
    // Needed as a flag of its own: finish sets keptFd_ to -1 for a good copy as well, so the
    // descriptor cannot tell keep whether the copy is complete.
    keptBroken_ = true;
  }
  hash_.Write(bytes);
  size_ += static_cast<int64_t>(len);
  return len;
}

// Going over the limit is not reported as an error; the caller has to compare bytes with limit
// itself, besides looking at readErr and writeErr.
spoolCopy spooled::copyFrom(base::http::Body& src, int64_t limit) {
  constexpr size_t kPiece = 64 << 10;
  spoolCopy out;
  std::string buf(kPiece, '\0');
  while (out.bytes <= limit) {
    // Asks for one byte more than allowed, to tell a full source from one too long. With limit
    // 100, a source of 150 bytes yields 101 and ends the loop, while one of exactly 100 yields
    // 100, then its end on a request for 1.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, limit + 1 - out.bytes));
    Result<size_t> n = src.Read(buf.data(), want);
    if (!n.ok()) {
      if (!base::errors::Is(n.error(), base::fs::ErrEOF)) out.readErr = n.error();
      break;
    }
    if (Result<size_t> wrote = Write(buf.data(), *n); !wrote.ok()) {
      out.writeErr = wrote.error();
      break;
    }
    out.bytes += static_cast<int64_t>(*n);
  }
  return out;
}

void spooled::abort() {
  closeFd(inFd_);
  closeFd(keptFd_);
  ::unlink(inPart_.c_str());
  ::unlink(keptPart_.c_str());
}

std::string spooled::sum() const { return base::crypto::HexEncode(hash_.Sum()); }

// Needs the incoming part still open, so it is called once and not after abort. The close is
// checked because a filesystem may report a lost write only there, and such a file must not take
// the final name.
Error spooled::finish() {
  const bool in_closed = ::close(inFd_) == 0;
  // Saved at once, as the second close and the unlink below may overwrite errno before the error
  // is built.
  const int close_errno = errno;
  inFd_ = -1;
  if (keptFd_ >= 0 && ::close(keptFd_) != 0) {
    ::unlink(keptPart_.c_str());
    keptBroken_ = true;
  }
  keptFd_ = -1;
  Error err = in_closed ? renameOver(inPart_, base::fs::Join(spoolDir(s_), "incoming.tar.gz"))
                        : base::fs::PathError("close", inPart_, close_errno);
  if (!err.ok()) {
    ::unlink(inPart_.c_str());
    ::unlink(keptPart_.c_str());
  }
  return err;
}

void spooled::keep(const base::json::Value& result, const std::string& from) {
  const base::json::Object* o = result.if_object();
  const base::json::Value* ok = o != nullptr ? o->if_contains("ok") : nullptr;
  const base::json::Value* version = o != nullptr ? o->if_contains("version") : nullptr;
  // Only a JSON true counts: a result with "ok": "true" as a string, or with an empty version,
  // deletes the copy.
  if (keptBroken_ || ok == nullptr || !ok->is_bool() || !ok->get_bool() || version == nullptr ||
      !version->is_string() || version->get_string().empty()) {
    ::unlink(keptPart_.c_str());
    return;
  }
  // Size and hash come from the bytes that passed through Write, not from the broker's result.
  // readKept later holds the size against the file on disk.
  keptRelease rec{std::string(version->get_string()), buildArch(), size_, sum(), from};
  const std::string meta = keptMetaPath(s_), meta_part = meta + ".part";
  // The record goes first, so new bytes never sit under the old record:
  // a record that cannot be written keeps the old pair whole, and one that
  // cannot be moved into place after the archive is taken away.
  Result<std::string> text = base::json::Marshal(rec);
  if (!text.ok() || !base::fs::WriteFile(meta_part, *text + "\n", 0640).ok()) {
    ::unlink(meta_part.c_str());
    ::unlink(keptPart_.c_str());
    return;
  }
  if (!renameOver(keptPart_, keptPath(s_)).ok()) {
    ::unlink(meta_part.c_str());
    ::unlink(keptPart_.c_str());
    return;
  }
  // Without a record readKept reports nothing kept, even though release.tar.gz is in place, so the
  // archive cannot be passed on under a wrong version.
  if (!renameOver(meta_part, meta).ok()) {
    ::unlink(meta_part.c_str());
    ::unlink(meta.c_str());
  }
}

// Closes nothing, so it belongs after finish, for a release that was not staged.
void spooled::dropKept() { ::unlink(keptPart_.c_str()); }

// ---- the records ----

std::pair<keptRelease, bool> readKept(Server& s) {
  keptRelease rec;
  Result<std::string> text = base::fs::ReadFile(keptMetaPath(s));
  // The bool is the answer. A record returned with false may be filled in part and is not to be
  // used.
  if (!text.ok() || !base::json::Unmarshal(*text, rec).ok() || rec.version.empty()) return {rec, false};
  struct stat st;
  // Comparing sizes catches an archive and a record that do not belong together, as after a stop
  // between the two renames in keep, without hashing the whole file.
  if (::stat(keptPath(s).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != rec.size) return {rec, false};
  return {rec, true};
}

fetchedState readFetched(Server& s) {
  fetchedState st;
  Result<std::string> text = base::fs::ReadFile(fetchedPath(s));
  // Returns a fresh state rather than st, which a failed decode may have filled halfway.
  if (!text.ok() || !base::json::Unmarshal(*text, st).ok()) return fetchedState{};
  return st;
}

void writeFetched(Server& s, const fetchedState& st) {
  Result<std::string> text = base::json::Marshal(st);
  if (!text.ok()) return;
  const std::string path = fetchedPath(s), part = path + ".part";
  if (!base::fs::WriteFile(part, *text + "\n", 0640).ok() || !renameOver(part, path).ok()) ::unlink(part.c_str());
}

Result<upgradeView> readUpgradeView(Server& s, const Context& ctx) {
  if (s.cfg().Broker == nullptr) return base::errors::New("no broker");
  broker::proto::Actor actor;
  actor.User = "fleet";
  base::json::Raw raw;
  ZEVRA_RETURN_IF_ERROR(s.cfg().Broker->Call(broker::WithTimeout(ctx, kStateWithin), "core.upgrade.state",
                                             base::json::Raw("{}"), &raw, actor));
  stateAnswer a;
  // An empty answer is accepted here and gives a view with an empty version; stageSpooled treats
  // the same as a failure.
  if (!raw.empty()) ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(raw.view(), a));
  if (!a.unavailable.empty()) return base::errors::New(a.unavailable);
  upgradeView v;
  v.version = a.version;
  if (a.pending) v.pending = upgradeView::pendingUpgrade{a.pending->version, a.pending->confirmed};
  if (a.staged) v.staged = a.staged->version;
  return v;
}

// The call carries no path: the broker takes the archive from its fixed place, so finish must have
// succeeded first. An answer that refuses the release is still a value here, and stageProblem
// reads the reason out of it.
Result<base::json::Value> stageSpooled(Server& s, const Context& ctx, const broker::proto::Actor& actor) {
  if (s.cfg().Broker == nullptr) return base::errors::New("no broker");
  base::json::Raw raw;
  ZEVRA_RETURN_IF_ERROR(s.cfg().Broker->Call(broker::WithTimeout(ctx, kStageWithin), "core.upgrade.stage",
                                             base::json::Raw("{}"), &raw, actor));
  base::json::Value v;
  if (raw.empty() || !base::json::Unmarshal(raw.view(), v).ok() || !v.is_object()) {
    return base::errors::New("the broker's answer to the stage could not be read");
  }
  return v;
}

// An empty string means staged. Otherwise it is the broker's own text, or the general sentence
// when the result has none or is no object.
std::string stageProblem(const base::json::Value& result) {
  const base::json::Object* o = result.if_object();
  const base::json::Value* ok = o != nullptr ? o->if_contains("ok") : nullptr;
  if (ok != nullptr && ok->is_bool() && ok->get_bool()) return "";
  const base::json::Value* problem = o != nullptr ? o->if_contains("problem") : nullptr;
  if (problem != nullptr && problem->is_string() && !problem->get_string().empty()) {
    return std::string(problem->get_string());
  }
  return "the release was not staged";
}

// Describes the current holder for as long as the object lives. The text must not be empty,
// because askReleaseToGiveWay takes an empty one to mean that nobody holds the release; an empty
// giveWay means this holder cannot be interrupted.
holdingRelease::holdingRelease(Server& s, std::string what, base::context::CancelFunc giveWay) : s_(s) {
  Server::releaseHolder& h = s_.releaseHeld();
  std::lock_guard<std::mutex> lock(h.mu);
  h.what = std::move(what);
  h.giveWay = std::move(giveWay);
  h.gaveWay = false;
}

holdingRelease::~holdingRelease() {
  Server::releaseHolder& h = s_.releaseHeld();
  std::lock_guard<std::mutex> lock(h.mu);
  h.what.clear();
  h.giveWay = nullptr;
}

void holdingRelease::say(std::string what) {
  Server::releaseHolder& h = s_.releaseHeld();
  std::lock_guard<std::mutex> lock(h.mu);
  h.what = std::move(what);
}

// Lets a holder whose context was cancelled tell a request to give way from another cause.
bool holdingRelease::gaveWay() {
  Server::releaseHolder& h = s_.releaseHeld();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.gaveWay;
}

// True means nobody holds the release or the holder has been told to stop, not that it has
// stopped: the caller still has to wait for the mutex. why is set only when the answer is false.
bool askReleaseToGiveWay(Server& s, std::string* why) {
  Server::releaseHolder& h = s.releaseHeld();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.what.empty()) return true;
  if (!h.giveWay) {
    *why = h.what;
    return false;
  }
  h.gaveWay = true;
  // Runs under h.mu, so the holder's destructor cannot clear the function during the call. The
  // function must not call say or gaveWay on this thread, as they would lock the same mutex again.
  h.giveWay();
  return true;
}

}  // namespace zevra::api
