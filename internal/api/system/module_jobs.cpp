// Module install jobs: starting an install from the internet or from an
// uploaded bundle, a removal, and the page's poll of the broker's job, whose
// first sight of the job's end brings zevra-api's view of the modules up to
// date.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/http/conn.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;

namespace {

// 512 << 20 is 536,870,912 bytes. The refusal in handleModuleBundle spells out 512 by itself, so
// the two change together.
constexpr int64_t kBundleLimit = int64_t{512} << 20;
// Bodies are copied in pieces of 64 KiB, so memory use doesn't grow with the bundle.
constexpr size_t kPiece = 64 << 10;
// A bundle of the full size needs about 0.9 MB a second to arrive within this time.
constexpr Duration kUploadFor = 10 * base::time::kMinute;

struct installRequest {
  std::string source;
  void JsonFields(json::Fields& f) { f("source", source); }
};

// What the broker is sent: the id comes from the path, and source is a word fixed by the handler,
// not text from the browser.
struct installArgs {
  std::string id;
  std::string source;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("source", source);
  }
};

// Carries no id; the module to remove is named by the path.
struct removeRequest {
  std::string confirm;
  bool purge = false;
  std::string lan;
  void JsonFields(json::Fields& f) {
    f("confirm", confirm);
    f("purge", purge);
    f("lan", lan);
  }
};

// Filled by position in handleModuleRemove. Three of the fields are strings, so a changed order
// would still compile and send wrong values.
struct removeArgs {
  std::string id;
  std::string confirm;
  bool purge = false;
  std::string lan;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("confirm", confirm);
    f("purge", purge);
    f("lan", lan);
  }
};

struct jobReply {
  json::Raw job;  // the broker's record as it came, or null
  void JsonFields(json::Fields& f) { f("job", job); }
};

// The payload of the "changed" event; id is the job's "module" value as the broker gave it.
struct moduleID {
  json::Value id;
  void JsonFields(json::Fields& f) { f("id", id); }
};

// Called before the browser is answered, for failed calls as well, so a refused attempt leaves an
// entry too.
void moduleJobAudit(Server& s, http::Request& r, const std::string& action, const std::string& id,
                    const json::Raw& result, const Error& err) {
  store::AuditEntry e = s.entryOf(r, action, "ok");
  e.Target = id;
  (void)noteOutcome(e, err, result, "denied");
  s.audit(r.ctx(), std::move(e));
}

// Shared by both kinds of install. The broker is told only the id and the source, not a file name,
// so a bundle must already be in its place in the spool.
void startInstall(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& source) {
  const std::string id = r.PathValue("id");
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.modules.install", installArgs{id, source}, &result, s.actorOf(r));
  moduleJobAudit(s, r, "core.module.install", id, result, err);
  answerCall(w, err, result);
}

void handleModuleInstall(Server& s, http::ResponseWriter& w, http::Request& r) {
  installRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  // Passing "bundle" on from here would ask for an install of whatever lies in the spool, without
  // an upload and without the upload lock.
  if (req.source != "internet") {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request",
                "Install from the internet here; a bundle is uploaded to /bundle.");
    return;
  }
  startInstall(s, w, r, "internet");
}

// Copies the body into fd, reading at most limit + 1 bytes; the bytes
// read, or the failure of the read or the write.
Result<int64_t> copyBody(http::Body& body, int fd, int64_t limit) {
  std::string buf(kPiece, '\0');
  int64_t total = 0;
  while (total <= limit) {
    // The extra byte tells a full body from one too large. With a limit of 10, a body of 10 bytes
    // leaves room to ask for one more, meets the end and returns 10; a body of 25 stops at 11.
    size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, limit + 1 - total));
    Result<size_t> n = body.Read(buf.data(), want);
    if (!n.ok()) {
      if (base::errors::Is(n.error(), base::http::ErrEOF)) break;
      return n.error();
    }
    // A write may take fewer bytes than it was given, so the rest is offered again. EINTR means
    // nothing was written, and the same bytes are retried.
    for (size_t off = 0; off < *n;) {
      ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: %s", std::strerror(errno));
      }
      off += static_cast<size_t>(wrote);
    }
    total += static_cast<int64_t>(*n);
  }
  return total;
}

// Writes the body to a ".part" file, renames it once complete, then starts the install. Failures
// after the open remove the partial file.
void handleModuleBundle(Server& s, http::ResponseWriter& w, http::Request& r) {
  // A failure here is only logged, and the upload goes on under the deadline already in force.
  if (Error err = w.SetReadDeadline(base::time::SystemClock().Steady() + kUploadFor); !err.ok()) {
    s.cfg().Logger.Printf("bundle upload: could not extend the read deadline: %v", err);
  }
  // Two uploads at once would write the one spool file together, and the
  // broker could then install a mixture of both.
  std::unique_lock<std::mutex> busy(s.bundleMu(), std::try_to_lock);
  // Refuses at once instead of waiting. The lock is held until the handler returns, so no other
  // upload replaces the file while the broker is being asked.
  if (!busy.owns_lock()) {
    httpx::Fail(w, http::kStatusConflict, "upload_busy",
                "Another module bundle is being uploaded. Try again once it has finished.");
    return;
  }
  const std::string dir = base::fs::Join(s.cfg().UpgradeDir, "spool");
  const std::string path = base::fs::Join(dir, "bundle.tar.gz");
  const std::string part = path + ".part";
  if (Error err = base::fs::MkdirAll(dir, 0750); !err.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "spool", err.message());
    return;
  }
  // O_TRUNC clears what an interrupted upload may have left under this name.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    httpx::Fail(w, http::kStatusInternalServerError, "spool",
                Errorf("open %s: %s", part, std::strerror(errno)).message());
    return;
  }
  Result<int64_t> copied = copyBody(r.body, fd, kBundleLimit);
  // Closed before the result is judged, so each path below releases it. A failed close counts as a
  // failed upload, since a write error may show up only then.
  bool closed = ::close(fd) == 0;
  // A body of exactly kBundleLimit bytes passes; one byte more is refused.
  if (copied.ok() && *copied > kBundleLimit) {
    ::unlink(part.c_str());
    httpx::FailHint(w, http::kStatusRequestEntityTooLarge, "too_large",
                    "That file is larger than a module bundle can be.",
                    base::format::Format("The limit is %d MB.", 512));
    return;
  }
  if (!copied.ok() || !closed) {
    ::unlink(part.c_str());
    httpx::FailHint(w, http::kStatusBadRequest, "upload_failed", "The upload did not finish.",
                    "Usually a dropped connection or a tab closed part-way. Try again.");
    return;
  }
  // Both names are in one directory, so the rename swaps the file in one step and the bundle's
  // name doesn't show a half-written file.
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    // The text is built before unlink, which may overwrite errno.
    std::string why = Errorf("rename %s: %s", part, std::strerror(errno)).message();
    ::unlink(part.c_str());
    httpx::Fail(w, http::kStatusInternalServerError, "spool", why);
    return;
  }
  startInstall(s, w, r, "bundle");
}

void handleModuleRemove(Server& s, http::ResponseWriter& w, http::Request& r) {
  removeRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string id = r.PathValue("id");
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.modules.remove", removeArgs{id, req.confirm, req.purge, req.lan},
                                   &result, s.actorOf(r));
  moduleJobAudit(s, r, "core.module.remove", id, result, err);
  answerCall(w, err, result);
}

// A missing key and a value that isn't a string both give "", so callers treat them alike.
std::string textOf(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Answers the poll and, on the first sight of a finished job, also does the follow-up work. No
// job, or a reply that isn't the expected object, gives a job of null with status 200.
void handleModuleJob(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw result;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.modules.job", json::Raw(), &result, s.actorOf(r));
  if (!err.ok()) {
    failCall(w, err);
    return;
  }
  jobReply reply;
  reply.job = json::Raw("null");
  Result<json::Value> v = json::Parse(result.empty() ? std::string_view("null") : result.view());
  if (v.ok() && v->is_object()) {
    const json::Object& o = v->as_object();
    auto job = o.find("job");
    if (job != o.end() && job->value().is_object()) {
      const json::Object& j = job->value().as_object();
      if (Result<std::string> text = json::Marshal(job->value()); text.ok()) reply.job = json::Raw(std::move(*text));
      const std::string id = textOf(j, "id");
      const std::string state = textOf(j, "state");
      // noteJobFinished records the id, so it must come last: called while the job still runs, it
      // would make the later end look already handled.
      if (state != "running" && !id.empty() && s.noteJobFinished(id)) {
        const std::string action = textOf(j, "action");
        // Only a successful install or removal of a module itself, with no "app" named, changes
        // which daemon is followed. A failed job skips this but still refreshes the states.
        if (state == "done" && textOf(j, "app").empty() && (action == "install" || action == "remove")) {
          (void)s.followDaemon(r.ctx(), textOf(j, "module"), action == "install");
        }
        (void)s.refreshModuleStates(r.ctx());
        if (s.cfg().Modules != nullptr) s.cfg().Modules->Recheck();
        moduleID changed;
        if (auto m = j.find("module"); m != j.end()) changed.id = m->value();
        // Published last, so a page that reloads on the event finds the refreshed states.
        if (s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.modules", "changed", changed);
      }
    }
  }
  httpx::JSON(w, http::kStatusOK, reply);
}

}  // namespace

// True for the first caller with a given id. Only the latest id is kept: "7", "7", "8" gives true,
// false, true. The lock makes comparing and storing one step, so of two polls at once only one
// does the follow-up.
bool Server::noteJobFinished(const std::string& id) {
  std::lock_guard<std::mutex> lock(jobMu_);
  if (lastJobSeen_ == id) return false;
  lastJobSeen_ = id;
  return true;
}

void jobRoutes(httpx::Router& mux, Server& s) {
  // The three routes that change modules need this. The poll needs only the read permission, so a
  // reader's poll may be the one that runs the follow-up.
  const std::string admin = "zevra.admin";
  mux.Handle("POST /api/modules/{id}/install", s.authed(admin, on(s, handleModuleInstall)));
  mux.Handle("POST /api/modules/{id}/bundle", s.authed(admin, on(s, handleModuleBundle)));
  mux.Handle("POST /api/modules/{id}/remove", s.authed(admin, on(s, handleModuleRemove)));
  mux.Handle("GET /api/modules/job", s.authed("core.module.read", on(s, handleModuleJob)));
}

}  // namespace zevra::api
