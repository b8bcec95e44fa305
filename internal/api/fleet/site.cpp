// The download-site release check: once a day and when asked, the signed
// list of the latest release is read from update_url and trusted only with
// a valid signature by the release-signing key; the archive for this
// machine's architecture is then fetched, checked against the list and
// staged. Installing stays the administrator's decision.
#include <cctype>

#include "internal/api/fleet/fleet.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/pkgbundle/version.h"
#include "internal/relsign/relsign.h"
#include "re2/re2.h"

namespace zevra::api {

namespace {

// Both the list and its signature are held in memory, so siteGet gives up on either once more than
// 64 * 1024 = 65536 bytes have come.
constexpr size_t kListLimit = 64 * 1024;
// Caps both the size the list may claim for an archive and the bytes siteGet will take for it: 256
// * 1024 * 1024 = 268435456.
constexpr int64_t kMaxRelease = 256LL * 1024 * 1024;
constexpr Duration kListWithin = 60 * base::time::kSecond;
constexpr Duration kArchiveWithin = 600 * base::time::kSecond;
constexpr Duration kDiscardWithin = 60 * base::time::kSecond;
// siteDue waits this long after a good look and a quarter of it after a failed one, so a passing
// outage does not cost a whole day.
constexpr Duration kAfterOK = 24 * base::time::kHour;
constexpr Duration kAfterFailure = 6 * base::time::kHour;

struct siteIndexFile {
  std::string file;
  int64_t size = 0;
  std::string sha256;
  void JsonFields(base::json::Fields& f) {
    f("file", file);
    f("size", size);
    f("sha256", sha256);
  }
};

// The files are keyed by architecture. lookOnSite looks up buildArch() among them, so a release
// not built for this machine simply has no entry.
struct siteIndex {
  std::string version;
  std::map<std::string, siteIndexFile> files;
  void JsonFields(base::json::Fields& f) {
    f("version", version);
    f("files", files);
  }
};

// The optional keeps a missing "on" apart from false. handleUpgradeSite refuses a missing one, so
// an empty object cannot switch the daily look off.
struct siteRequest {
  std::optional<bool> on;
  void JsonFields(base::json::Fields& f) { f("on", on); }
};

struct siteAnswer {
  bool ok = true;
  bool on = false;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("on", on);
  }
};

struct lookFailed {
  bool ok = false;
  std::string problem;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("problem", problem);
  }
};

// A writer into memory for the list and its signature.
struct memoryWriter {
  std::string data;
  Result<size_t> Write(const char* p, size_t n) {
    data.append(p, n);
    return n;
  }
};

// Guards the read, change and write of site.json in updateSite. The function-local static is made
// once, on first use, even when several threads arrive together.
std::mutex& siteMu() {
  static std::mutex mu;
  return mu;
}

// Drops trailing slashes because siteGet puts its own between the address and the name: "base//"
// becomes "base", and "base/latest.json" is asked for.
std::string baseURL(const Server& s) {
  std::string u = s.cfg().UpdateURL;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// A key set in the configuration goes before the one relsign gives. An error here means no list
// could be checked, so siteDue and lookOnSite stop before asking the site.
Result<base::crypto::PublicKey> releaseKey(const Server& s) {
  if (s.cfg().ReleaseKey) return s.cfg().ReleaseKey;
  return relsign::Key();
}

// Compares checksums without regard to case, so "AB" equals "ab". The casts matter: tolower on a
// negative char is undefined.
bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Streams one file into whatever has a fitting Write, which is how the list goes to memory and the
// archive to the spool. It returns the bytes written. After an error the writer may hold part of
// the file, so the caller must discard it.
template <class W>
Result<int64_t> siteGet(Server& s, const Context& ctx, const std::string& name, W& into, int64_t limit) {
  http::Client fallback;
  http::Client& client = s.cfg().SiteClient ? *s.cfg().SiteClient : fallback;
  ZEVRA_ASSIGN_OR_RETURN(http::Request req, http::NewRequest(ctx, "GET", baseURL(s) + "/" + name, http::Body()));
  req.header.Set("User-Agent", "zevra/" + s.cfg().Version);
  Result<http::Response> resp = client.Do(req);
  if (!resp.ok()) return base::errors::New("the download site did not answer");
  // Closes the body on every return below, errors included. It refers to the response and is
  // declared after it, so it runs while the response still exists.
  struct closing {
    http::Response& r;
    ~closing() { (void)r.body.Close(); }
  } done{*resp};
  if (resp->status_code != http::kStatusOK) {
    return base::format::Errorf("the download site answered %s for %s", resp->status, name);
  }
  int64_t copied = 0;
  char buf[65536];
  for (;;) {
    Result<size_t> n = resp->body.Read(buf, sizeof buf);
    if (!n.ok()) {
      // The end of the body arrives as an error too; only this one ends the copy well.
      if (base::errors::Is(n.error(), http::ErrEOF)) break;
      return base::errors::New("the download site did not answer");
    }
    ZEVRA_RETURN_IF_ERROR(into.Write(buf, *n).error());
    copied += static_cast<int64_t>(*n);
    // Checked after the write, so the writer can receive up to one buffer, 65536 bytes, beyond the
    // limit. Exactly limit bytes still pass.
    if (copied > limit) return base::format::Errorf("%s is larger than it can be", name);
  }
  return copied;
}

// Fetches the list and its signature under one shared time limit, so a slow first file leaves less
// time for the second.
Result<siteIndex> siteLatest(Server& s, const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(base::crypto::PublicKey key, releaseKey(s));
  auto [limited, cancel] = base::context::WithTimeout(ctx, kListWithin);
  struct cancelling {
    base::context::CancelFunc c;
    ~cancelling() { c(); }
  } done{cancel};
  memoryWriter list, sig;
  ZEVRA_RETURN_IF_ERROR(siteGet(s, limited, "latest.json", list, kListLimit).error());
  ZEVRA_RETURN_IF_ERROR(siteGet(s, limited, "latest.json.sig", sig, kListLimit).error());
  // The signature covers the exact bytes received, so it is checked before they are parsed; a
  // refused list never reaches the JSON reader.
  if (Error err = relsign::Verify(key, list.data, sig.data); !err.ok()) {
    return base::errors::New("the download site's list of versions was refused: " + err.message());
  }
  siteIndex index;
  if (!base::json::Unmarshal(list.data, index).ok() || index.version.empty()) {
    return base::errors::New("the download site's list of versions cannot be read");
  }
  return index;
}

// Takes back a staged release. The outcome is ignored because siteFetch, which calls this, already
// has its own error to return.
void stageDiscard(Server& s, const Context& ctx) {
  if (s.cfg().Broker == nullptr) return;
  broker::proto::Actor actor;
  actor.User = "updates";
  (void)s.cfg().Broker->Call(broker::WithTimeout(ctx, kDiscardWithin), "core.upgrade.discard", base::json::Raw("{}"),
                             static_cast<base::json::Raw*>(nullptr), actor);
}

// Downloads one archive to the spool, compares it with the signed list, has it staged, and then
// compares the version that staging reports. Until the spool is finished a failure aborts it;
// after a failed or mismatched staging the kept archive is dropped.
Result<base::json::Value> siteFetch(Server& s, const Context& ctx, const siteIndex& index, const siteIndexFile& file) {
  // The name becomes part of the request path, so the pattern admits no slash:
  // "zevra-1.5.0-linux-arm64.tar.gz" passes, "../zevra-1.5.0-linux-arm64.tar.gz" does not.
  static const RE2 kName("^zevra-[0-9][0-9A-Za-z.+~-]*-linux-[a-z0-9]+\\.tar\\.gz$");
  if (!RE2::FullMatch(file.file, kName) || file.size < 1 || file.size > kMaxRelease || file.sha256.size() != 64) {
    return base::errors::New("the download site names its release oddly");
  }
  ZEVRA_ASSIGN_OR_RETURN(std::unique_ptr<spooled> sp, openSpooled(s));
  auto [limited, cancel] = base::context::WithTimeout(ctx, kArchiveWithin);
  Result<int64_t> got = siteGet(s, limited, file.file, *sp, kMaxRelease);
  // The time limit covers the download alone; staging below runs under the caller's context.
  cancel();
  if (!got.ok()) {
    sp->abort();
    return got.error();
  }
  // Both size and checksum must match the signed list before the spool is finished and anything is
  // staged.
  if (*got != file.size || !sameHex(sp->sum(), file.sha256)) {
    sp->abort();
    return base::errors::New(
        "what arrived is not the release the download site's signed list names (its size or checksum differs)");
  }
  ZEVRA_RETURN_IF_ERROR(sp->finish());
  broker::proto::Actor actor;
  actor.User = "updates";
  actor.RemoteAddr = "the download site";
  Result<base::json::Value> result = stageSpooled(s, ctx, actor);
  if (!result.ok()) {
    sp->dropKept();
    return result.error();
  }
  const base::json::Object& o = result->get_object();
  const base::json::Value* ok = o.if_contains("ok");
  const base::json::Value* version = o.if_contains("version");
  // The file name is not compared with the listed version, so the version reported by staging
  // decides. If the list says 1.5.0 and staging reports 1.4.0, the staged release is discarded. An
  // answer without a true "ok" skips this and is judged by stageProblem in lookOnSite.
  if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
    const std::string staged = version != nullptr && version->is_string() ? std::string(version->get_string()) : "";
    if (staged != index.version) {
      stageDiscard(s, ctx);
      sp->dropKept();
      return base::format::Errorf("the release is version %s, not the %s the signed list names",
                                  cleanText(staged, 40), index.version);
    }
  }
  sp->keep(*result, "");
  return result;
}

// Records and logs a failed look, then hands the same error back so that callers can return it
// directly. A failure to save the record is ignored, so it cannot hide the first error.
Error siteProblem(Server& s, const Error& err) {
  (void)updateSite(s, [&](siteState& st) {
    st.tried = s.now().UTC();
    st.ok = false;
    st.problem = cleanText(err.message(), 300);
  });
  s.cfg().Logger.Printf("updates: %v", err);
  return err;
}

}  // namespace

void siteState::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  f("off", off, kOmitEmpty);
  f("tried", tried);
  f("ok", ok, kOmitEmpty);
  f("latest", latest, kOmitEmpty);
  f("problem", problem, kOmitEmpty);
}

std::string sitePath(const Server& s) { return base::fs::Join(spoolDir(s), "site.json"); }

// A missing or unreadable file gives a fresh state, not one half filled by the failed parse. No
// lock is taken, as updateSite replaces the file whole by rename.
siteState readSite(Server& s) {
  siteState st;
  Result<std::string> text = base::fs::ReadFile(sitePath(s));
  if (!text.ok() || !base::json::Unmarshal(*text, st).ok()) return siteState{};
  return st;
}

// The one way site.json is changed. The callback runs under siteMu on freshly read state, so
// concurrent changes to different fields both survive. It must not call updateSite itself, since
// the mutex is not recursive.
Error updateSite(Server& s, const std::function<void(siteState&)>& change) {
  std::lock_guard<std::mutex> lock(siteMu());
  siteState st = readSite(s);
  change(st);
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(spoolDir(s), 0750));
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(st));
  // Written beside the target and then renamed over it, so a reader finds the old text or the new,
  // not a part. One fixed ".part" name is enough because siteMu admits one writer.
  const std::string path = sitePath(s), part = path + ".part";
  ZEVRA_RETURN_IF_ERROR(base::fs::WriteFile(part, text + "\n", 0640));
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return base::errors::New("rename " + part + " failed");
  }
  return Error();
}

bool siteDue(Server& s, Time now) {
  const siteState st = readSite(s);
  if (st.off || s.cfg().UpdateURL.empty() || !releaseKey(s).ok()) return false;
  if (st.tried.IsZero()) return true;
  // Counted from the last try, good or bad: a failure at 08:00 is due again at 14:00, a success at
  // 08:00 the next day.
  return now.Sub(st.tried) >= (st.ok ? kAfterOK : kAfterFailure);
}

// Runs one whole look. An unasked look may end with no value, meaning there was nothing to do; an
// asked one ignores the off switch and ends with an answer or an error. Errors before the list is
// read are returned without touching site.json.
Result<std::optional<base::json::Value>> lookOnSite(Server& s, const Context& ctx, bool asked) {
  if (!asked && readSite(s).off) return std::optional<base::json::Value>();
  if (s.cfg().UpdateURL.empty()) return base::errors::New("this zevra has no download site to look at (update_url)");
  ZEVRA_RETURN_IF_ERROR(releaseKey(s).error());
  // Tries the lock instead of waiting, so a second look or an upload in progress gives an
  // immediate error. It stays held through staging to the end of the function.
  std::unique_lock<std::mutex> held(s.releaseMu(), std::try_to_lock);
  if (!held.owns_lock()) return base::errors::New("a release is being uploaded or fetched already");
  holdingRelease holding(s, "a release is being fetched from the download site");
  Result<siteIndex> index = siteLatest(s, ctx);
  if (!index.ok()) return siteProblem(s, index.error());
  (void)updateSite(s, [&](siteState& st) {
    st.tried = s.now().UTC();
    st.ok = true;
    st.problem.clear();
    st.latest = index->version;
  });
  base::json::Object out;
  out["ok"] = true;
  out["latest"] = index->version;
  // Equal or older counts as up to date: running 1.5.0, a list naming 1.5.0 or 1.4.0 fetches
  // nothing, so a look does not lead to a downgrade.
  if (pkgbundle::CompareVersions(index->version, s.cfg().Version) <= 0) {
    out["up_to_date"] = true;
    return std::optional<base::json::Value>(base::json::Value(out));
  }
  auto file = index->files.find(buildArch());
  if (file == index->files.end()) {
    return siteProblem(s, base::format::Errorf("version %s is not built for this kind of machine (%s) yet",
                                               index->version, buildArch()));
  }
  Result<upgradeView> view = readUpgradeView(s, ctx);
  if (!view.ok()) return view.error();
  if (view->pending && !view->pending->confirmed) {
    return base::errors::New("an update here is waiting to be kept or undone first");
  }
  // The same version is already staged, so the answer says it is ready and the archive is not
  // downloaded again.
  if (view->staged && *view->staged == index->version) {
    out["version"] = index->version;
    out["ready"] = true;
    return std::optional<base::json::Value>(base::json::Value(out));
  }
  const fetchedState fetched = readFetched(s);
  // By itself the look neither replaces a different staged version nor fetches again one that was
  // declined. Somebody asking goes past both.
  if (!asked && ((view->staged && *view->staged != index->version) ||
                 (fetched.version == index->version && fetched.declined))) {
    return std::optional<base::json::Value>();
  }
  Result<base::json::Value> result = siteFetch(s, ctx, *index, file->second);
  Error err = result.ok() ? Error() : result.error();
  if (result.ok()) {
    // Staging can return a result that still describes a refusal; stageProblem turns that into an
    // error, so neither audit entry nor moment claims success.
    if (std::string problem = stageProblem(*result); !problem.empty()) err = base::errors::New(problem);
  }
  if (!err.ok()) {
    return siteProblem(s, base::format::Errorf("version %s was not fetched: %v", index->version, err.message()));
  }
  // Marks this version as coming from the site; siteView reads the mark to tell it from an
  // uploaded release.
  fetchedState rec;
  rec.version = index->version;
  rec.at = s.now().UTC();
  rec.site = true;
  writeFetched(s, rec);
  store::AuditEntry e;
  e.Actor = "-";
  e.Action = "core.upgrade.fetch";
  e.Target = index->version;
  e.Result = "ok";
  e.Detail = "from the download site, its signature checked; staged to be installed when somebody here agrees";
  e.RemoteAddr = "the download site";
  s.audit(ctx, e);
  store::Moment m;
  m.Source = "core";
  m.Kind = "change";
  m.Level = "good";
  m.Text = "Version " + index->version + " is ready to install";
  m.Detail = "From the download site";
  m.Link = "maint";
  s.addMoment(ctx, m);
  base::json::Value answer = *result;
  answer.get_object()["latest"] = index->version;
  return std::optional<base::json::Value>(answer);
}

// The result is dropped because siteProblem has already recorded and logged a failed list or
// fetch.
void siteTick(Server& s, const Context& ctx) {
  if (siteDue(s, s.now())) (void)lookOnSite(s, ctx, false);
}

base::json::Object siteView(Server& s, const std::string& staged) {
  const siteState st = readSite(s);
  base::json::Object out;
  out["on"] = !st.off;
  out["address"] = !s.cfg().UpdateURL.empty();
  if (Result<base::crypto::PublicKey> key = releaseKey(s); !key.ok()) {
    out["unavailable"] = key.error().message();
  } else if (s.cfg().UpdateURL.empty()) {
    out["unavailable"] = "this zevra has no download site to look at";
  }
  if (!st.tried.IsZero()) out["checked_at"] = st.tried.Format("2006-01-02T15:04:05.999999999Z07:00");
  if (!st.latest.empty()) out["latest"] = st.latest;
  if (!st.problem.empty()) out["problem"] = st.problem;
  const fetchedState rec = readFetched(s);
  // Needs both the version staged now and a record that the site supplied that version, so an old
  // record does not label a different release.
  if (!staged.empty() && staged == rec.version && rec.site) out["staged"] = true;
  return out;
}

void handleUpgradeCheck(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<base::json::Value>> got = lookOnSite(s, r.ctx(), true);
  // A failed look is still answered with status 200; the caller tells it by ok being false and
  // reads the reason in problem.
  if (!got.ok()) return httpx::JSON(w, http::kStatusOK, lookFailed{false, got.error().message()});
  // An asked look always carries a value, so the null stands in only for the type's empty case.
  httpx::JSON(w, http::kStatusOK, got->value_or(base::json::Value()));
}

void handleUpgradeSite(Server& s, http::ResponseWriter& w, http::Request& r) {
  siteRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  if (!req.on) return httpx::Fail(w, http::kStatusBadRequest, "bad_request", "Say whether to look: on, true or false.");
  const bool on = *req.on;
  // The switch is saved before the audit entry is written, so a failed save leaves no entry saying
  // it changed.
  if (Error err = updateSite(s, [&](siteState& st) { st.off = !on; }); !err.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "internal", err.message());
  }
  store::AuditEntry e = s.entryOf(r, "core.upgrade.site", "ok");
  e.Target = on ? "on" : "off";
  e.Detail = on ? "looks at the download site each day" : "does not look at the download site by itself";
  s.audit(r.ctx(), e);
  httpx::JSON(w, http::kStatusOK, siteAnswer{true, on});
}

}  // namespace zevra::api
