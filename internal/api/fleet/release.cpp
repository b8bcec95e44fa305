// Releases passed between machines that share accounts: a machine offers
// the kept release it runs, and the others fetch a newer one, check it
// against the offer, stage it and tell the administrator, who decides
// whether to install it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "internal/api/fleet/fleet.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/pkgbundle/version.h"

namespace zevra::api {

namespace {

// Hands the kept release to peers that share accounts, and fetches newer ones from them. The timer
// in followReleases and the request in handleUpgradeFromZevra both go through lookForRelease,
// which holds the release lock while it picks an offer from releaseOffers and has fetchRelease
// download, check and stage it. The outcome is written to the fetched record, which later looks
// read to decide whether to try again and fromZevras reads for the page. What a peer says about
// its release is a claim until the bytes that arrived match it, and staging is as far as a fetch
// goes.
constexpr int64_t kMaxRelease = 256LL * 1024 * 1024;
// Stored facts up to this old are used as they are during a look; older ones are asked for again
// first.
constexpr Duration kReleaseFactsFresh = 60 * base::time::kSecond;
// Bounds the whole download on top of the floor on its speed: the full 256 MiB in 600 seconds
// needs about 437 KiB a second.
constexpr Duration kDownloadWithin = 600 * base::time::kSecond;
constexpr Duration kFirstLook = 30 * base::time::kSecond;
constexpr Duration kBetweenLooks = 120 * base::time::kSecond;
// How long automatic looks leave a version alone after fetching it failed; an administrator's
// request does not wait for it.
constexpr Duration kRetryAfter = 30 * base::time::kMinute;
constexpr size_t kErrorBody = 64 * 1024;

bool sameHex(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A version as releases are numbered: [epoch:]upstream[-revision], a
// digit first, at most 64 characters, nothing but letters, digits and
// ".+~:-". Any other text a peer announces is no offer.
bool releaseVersion(std::string_view v) {
  // The test for empty has to come before front(). "1:2.4.0~rc1-2" passes; "v2.4" fails on its
  // first letter and "2.4 beta" on the blank.
  if (v.empty() || v.size() > 64 || !std::isdigit(static_cast<unsigned char>(v.front()))) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~' || c == ':' || c == '-';
  });
}

struct fromZevraRequest {
  std::string fingerprint;
  void JsonFields(base::json::Fields& f) { f("fingerprint", fingerprint); }
};

// The answer to an administrator's look that failed. It goes out with status 200, so the page
// tells failure by ok and shows problem.
struct lookFailed {
  bool ok = false;
  std::string problem;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("problem", problem);
  }
};

}  // namespace

// ---- the offering side ----

void handleFleetRelease(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::Peer& p = *peerOf(r);
  if (p.Share != "accounts") {
    return writeFleetErr(w, http::kStatusForbidden, "not_sharing",
                         "This zevra passes its release only to zevras it shares accounts with.");
  }
  std::optional<FactRelease> offer = offeredRelease(s, r.ctx());
  // No offer and a file that cannot be opened both end as -1 and get the same 404. The file is
  // opened before any header is set, while an error can still be answered.
  int fd = offer ? ::open(keptPath(s).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return writeFleetErr(w, http::kStatusNotFound, "no_release", "This zevra has no release to pass on.");
  w.header().Set("Content-Type", "application/gzip");
  w.header().Set("Content-Length", std::to_string(offer->size));
  w.header().Set("X-Zevra-Release", offer->version);
  w.header().Set("X-Zevra-Release-Sha256", offer->sha256);
  w.WriteHeader(http::kStatusOK);
  // Exactly the offered bytes, whatever the file has become since.
  int64_t left = offer->size;
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    // n is tested before it is cast, since -1 would turn into a huge size. A file that has become
    // shorter ends the loop with left above 0, so the peer gets fewer bytes than the
    // Content-Length promised.
    if (n <= 0 || !w.Write(std::string_view(buf, static_cast<size_t>(n))).ok()) break;
    left -= n;
  }
  ::close(fd);
  // Logged only when every offered byte was written, not after a broken transfer.
  if (left == 0) s.cfg().Logger.Printf("fleet: passed release %s on to %s", offer->version, p.Name);
}

// ---- the fetching side ----

namespace {

// Ends a fetch that moves less than its floor: a watch on a thread of its
// own looks at what has moved at the end of every window, and cancels the
// fetch's context when it is too little.
class floorWatch {
 public:
  floorWatch(const Context& ctx, const movingFloor& floor) : floor_(floor) {
    auto [moving, cancel] = base::context::WithCancel(ctx);
    ctx_ = moving;
    cancel_ = cancel;
    // Started last, once the context and the cancel function that run() uses are in place.
    watch_ = std::thread([this] { run(); });
  }
  // Sets over_ under the lock, so the watch cannot miss it between testing and waiting, and joins
  // before the members it uses go away. The context is cancelled in any case, so nothing may rely
  // on it after the watch is gone.
  ~floorWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    watch_.join();
    cancel_();
  }
  // The thread holds a pointer to this object, so it must not be copied.
  floorWatch(const floorWatch&) = delete;
  floorWatch& operator=(const floorWatch&) = delete;

  const Context& ctx() const { return ctx_; }
  void moved(size_t n) { moved_ += static_cast<int64_t>(n); }
  bool slow() const { return slow_; }
  // The reason in numbers: a floor of 262144 bytes in 30 seconds reads as "less than 256 KiB in 30
  // seconds".
  Error why() const {
    return base::format::Errorf("it sent less than %d KiB in %d seconds, so the fetch was given up",
                                floor_.bytes / 1024, static_cast<int64_t>(floor_.window.Seconds()));
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    int64_t last = 0;
    // wait_for gives true as soon as the fetch is over, which ends the watch, and false after a
    // full window, which is when the movement is measured.
    while (!cv_.wait_for(lock, floor_.window.Chrono(), [this] { return over_; })) {
      const int64_t now = moved_;
      // Each window counts by itself. With a floor of 256 KiB, a fetch that moved 10 MiB in the
      // first window and 100 KiB in the second is given up at the end of the second.
      if (now - last < floor_.bytes) {
        // Set before the cancel, so the read that fails because of it already finds slow() true.
        slow_ = true;
        cancel_();
        return;
      }
      last = now;
    }
  }

  const movingFloor floor_;
  Context ctx_;
  base::context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;
  // Atomic because the fetching thread adds to it without taking mu_ while the watch reads it.
  std::atomic<int64_t> moved_{0};
  std::atomic<bool> slow_{false};
  std::thread watch_;
};

}  // namespace

// Sends one GET over c, writes the body into the spool and returns the headers with the number of
// bytes. The connection is closed once the request was tried, so it serves a single fetch. The
// spool is neither finished nor aborted here; that is left to the caller.
Result<fetched> fleetFetch(const Context& ctx, fleetConn& c, const std::string& path, spooled& into, int64_t limit,
                           const movingFloor& floor) {
  // Starts before the request is sent, so time spent waiting for the answer counts against the
  // floor too.
  floorWatch watch(ctx, floor);
  // Runs as a lambda so that every early return inside still passes the check for slowness at the
  // end.
  Result<fetched> got = [&]() -> Result<fetched> {
    http::Client client;
    oneRequestOn(client, c.conn);
    ZEVRA_ASSIGN_OR_RETURN(http::Request req,
                           http::NewRequest(watch.ctx(), "GET", std::string("https://") + fleet::kServerName + path,
                                            http::Body()));
    Result<http::Response> resp = client.Do(req);
    if (!resp.ok()) {
      (void)c.conn.Close();
      return resp.error();
    }
    // Closes the body and then the connection on whichever return is taken from here on.
    struct closing {
      http::Response& r;
      fleetConn& c;
      ~closing() {
        (void)r.body.Close();
        (void)c.conn.Close();
      }
    } done{*resp, c};
    char buf[65536];
    if (resp->status_code != http::kStatusOK) {
      std::string got;
      // Reads at most 64 KiB of an error answer; a read that fails just ends it, and what has
      // arrived is tried as JSON.
      while (got.size() < kErrorBody) {
        Result<size_t> n = resp->body.Read(buf, std::min(sizeof buf, kErrorBody - got.size()));
        if (!n.ok() || *n == 0) break;
        got.append(buf, *n);
      }
      base::json::Value v;
      if (base::json::Unmarshal(got, v).ok() && v.is_object()) {
        const base::json::Value* e = v.get_object().if_contains("error");
        // Looks for {"error":{"message":"..."}}. The peer's text goes through cleanText before it
        // is shown, and without such a message the status line has to do.
        const base::json::Value* m = e != nullptr && e->is_object() ? e->get_object().if_contains("message") : nullptr;
        if (m != nullptr && m->is_string() && !m->get_string().empty()) {
          return base::errors::New(cleanText(std::string(m->get_string()), 200));
        }
      }
      return base::errors::New(answeredText(resp->status));
    }
    fetched out;
    out.header = resp->header;
    for (;;) {
      Result<size_t> n = resp->body.Read(buf, sizeof buf);
      if (!n.ok()) {
        if (base::errors::Is(n.error(), http::ErrEOF)) break;
        return n.error();
      }
      if (*n == 0) break;
      ZEVRA_RETURN_IF_ERROR(into.Write(buf, *n).error());
      watch.moved(*n);
      out.bytes += static_cast<int64_t>(*n);
      // Checked after the write, so the spool can exceed the limit by at most one buffer of 64
      // KiB. A body of exactly the limit passes.
      if (out.bytes > limit) return base::errors::New("what it sent is larger than any zevra release");
    }
    return out;
  }();
  // The watch's cancel shows up as a plain failed read, so the real reason replaces it. A fetch
  // that completed anyway keeps its result.
  if (!got.ok() && watch.slow()) return watch.why();
  return got;
}

// Downloads the offer, checks it and stages it. Until the spool is finished, a failed step aborts
// it; when staging fails after that, the kept file is dropped; on success it is kept with the
// peer's name.
Result<base::json::Value> fetchRelease(Server& s, const Context& ctx, fleetState& f, const releaseOffer& offer) {
  ZEVRA_ASSIGN_OR_RETURN(std::unique_ptr<spooled> sp, openSpooled(s));
  const std::vector<std::string> addrs = peerAddresses(f, offer.peer);
  if (addrs.empty()) {
    sp->abort();
    return base::errors::New("its address is not known");
  }
  Result<fleetConn> conn = dialAny(s, ctx, f, addrs, offer.peer.Fingerprint);
  if (!conn.ok()) {
    sp->abort();
    return conn.error();
  }
  // The time limit starts only here, so dialling the peer's addresses does not use it up.
  auto [downloading, cancel] = base::context::WithTimeout(ctx, kDownloadWithin);
  Result<fetched> got = fleetFetch(downloading, *conn, "/fleet/v1/release", *sp, kMaxRelease);
  cancel();
  if (!got.ok()) {
    sp->abort();
    return got.error();
  }
  const std::string sent = got->header.Get("X-Zevra-Release");
  // The peer may have moved to another version since its facts were read. This is checked before
  // size and checksum so that the message can name the version that came.
  if (sent != offer.release.version) {
    sp->abort();
    return base::format::Errorf("it sent version %q, not %s", cleanText(sent, 40), offer.release.version);
  }
  // The size and the checksum worked out from what arrived must both match the offer, and so must
  // the checksum in the header. Hex digits match in either case.
  if (got->bytes != offer.release.size || !sameHex(sp->sum(), offer.release.sha256) ||
      !sameHex(got->header.Get("X-Zevra-Release-Sha256"), offer.release.sha256)) {
    sp->abort();
    return base::errors::New("what arrived is not what it said it would send (its size or checksum differs)");
  }
  ZEVRA_RETURN_IF_ERROR(sp->finish());
  broker::proto::Actor actor;
  actor.User = "fleet";
  actor.RemoteAddr = "via " + offer.peer.Name;
  Result<base::json::Value> result = stageSpooled(s, ctx, actor);
  if (!result.ok()) {
    sp->dropKept();
    return result.error();
  }
  sp->keep(*result, offer.peer.Name);
  return result;
}

// The newer releases peers have, newest first. With ask set, peers whose facts are stale are
// asked, which takes time; without it only stored facts are used and no peer is contacted. When
// the peers cannot be read the list is empty.
std::vector<releaseOffer> releaseOffers(Server& s, const Context& ctx, fleetState& f, bool ask) {
  std::vector<releaseOffer> offers;
  Result<std::vector<store::Peer>> peers = s.cfg().Store->Peers(ctx);
  if (!peers.ok()) return offers;
  for (const store::Peer& p : *peers) {
    if (p.Share != "accounts") continue;
    // Facts stored before they were all cleaned are cleaned as they are read.
    Facts facts;
    const bool known = !p.Facts.empty() && parseFacts(p.Facts, facts);
    // Peers never heard from, or last heard from more than 60 seconds ago, are asked again.
    if (ask && (p.FactsAt.IsZero() || s.now().Sub(p.FactsAt) > kReleaseFactsFresh)) {
      Facts fresh;
      std::string body;
      if (askPeer(s, ctx, f, p, "GET", "/fleet/v1/facts", std::nullopt, &body).ok() && parseFacts(body, fresh)) {
        const std::string& name = fresh.name;
        Result<std::string> text = base::json::Marshal(fresh);
        (void)s.cfg().Store->PeerSeen(ctx, p.Fingerprint, name.empty() ? "a zevra" : name, "", text.ok() ? *text : "",
                                      s.now());
        facts = fresh;
      } else if (!known) {
        // Asking failed and the stored text was no use either, so anything a failed parse left in
        // facts is cleared. When the stored facts did parse they are kept, however old.
        facts = Facts{};
      }
    } else if (!known) {
      continue;
    }
    if (!facts.release) continue;
    const FactRelease& rel = *facts.release;
    // A release for another architecture, with a size outside 1 byte to 256 MiB, or with a
    // checksum that is not 64 characters long cannot be used here, so it is passed over before any
    // download.
    if (rel.arch != buildArch() || rel.size < 1 || rel.size > kMaxRelease || rel.sha256.size() != 64) continue;
    if (!releaseVersion(rel.version)) continue;
    // Strictly newer only: the version running here and older ones are no offer.
    if (pkgbundle::CompareVersions(rel.version, s.cfg().Version) <= 0) continue;
    offers.push_back({p, rel});
  }
  // Stable, so peers with the same version stay in the order the store gave them.
  std::stable_sort(offers.begin(), offers.end(), [](const releaseOffer& a, const releaseOffer& b) {
    return pkgbundle::CompareVersions(a.release.version, b.release.version) > 0;
  });
  return offers;
}

// One look: finds an offer, fetches it, stages it and records the outcome. An empty fp takes the
// newest offer of any peer. An automatic look with nothing to do returns no value, while one that
// was asked for returns an error that says why.
Result<std::optional<base::json::Value>> lookForRelease(Server& s, const Context& ctx, fleetState& f,
                                                        const std::string& fp, bool asked) {
  // Does not wait: if an upload or another fetch holds the lock, the look fails at once. It is
  // then held to the end, so staging and the fetched record cannot overlap with another run.
  std::unique_lock<std::mutex> held(s.releaseMu(), std::try_to_lock);
  if (!held.owns_lock()) return base::errors::New("a release is being uploaded or fetched already");
  // An automatic look gives way to an upload; one the administrator asked
  // for is waited for, and the upload says so.
  auto [looking, stopLooking] = base::context::WithCancel(ctx);
  struct cancelAtEnd {
    base::context::CancelFunc c;
    ~cancelAtEnd() { c(); }
  } endLooking{stopLooking};
  holdingRelease holding(s, "a release is being looked for on the zevras this one shares accounts with",
                         asked ? base::context::CancelFunc() : stopLooking);
  ZEVRA_ASSIGN_OR_RETURN(upgradeView view, readUpgradeView(s, looking));
  if (view.pending && !view.pending->confirmed) {
    return base::errors::New("an update here is waiting to be kept or undone first");
  }
  std::vector<releaseOffer> offers = releaseOffers(s, looking, f, true);
  // The offers are sorted newest first, so the first match is the newest one.
  auto chosen = std::find_if(offers.begin(), offers.end(),
                             [&](const releaseOffer& o) { return fp.empty() || o.peer.Fingerprint == fp; });
  if (chosen == offers.end()) {
    if (asked) return base::errors::New("that zevra has no newer release for this one");
    return std::optional<base::json::Value>();
  }
  const releaseOffer offer = *chosen;
  holding.say("a release is being fetched from " + offer.peer.Name);
  // Read before fetching, because the outcome overwrites it.
  const fetchedState before = readFetched(s);
  if (!asked) {
    const bool same = before.version == offer.release.version;
    // An automatic look stops if anything is staged, or if this same version was declined or
    // failed within 30 minutes. If 2.5 failed at 10:00 it is left alone until 10:30, but 2.6
    // offered at 10:05 is fetched at once. A look that was asked for skips all this.
    if (view.staged || (same && before.declined) ||
        (same && !before.problem.empty() && s.now().Sub(before.at) < kRetryAfter)) {
      return std::optional<base::json::Value>();
    }
  }
  Result<base::json::Value> result = fetchRelease(s, looking, f, offer);
  fetchedState st;
  st.version = offer.release.version;
  st.from = offer.peer.Name;
  st.from_fp = offer.peer.Fingerprint;
  st.at = s.now().UTC();
  Error err = result.ok() ? Error() : result.error();
  if (result.ok()) {
    // Staging can return a result and still report a problem in it; that counts as a failed fetch
    // too.
    if (std::string problem = stageProblem(*result); !problem.empty()) err = base::errors::New(problem);
  }
  if (!err.ok() && holding.gaveWay()) {
    // Whatever was recorded for this version stands, its hold-off too; a
    // later look tries again.
    s.cfg().Logger.Printf("fleet: the fetch of version %s from %s gave way to an upload", st.version, st.from);
    return base::errors::New("it gave way to an upload");
  }
  if (!err.ok()) {
    st.problem = cleanText(err.message(), 300);
    // This record, with its time and problem, is what makes later automatic looks hold off.
    writeFetched(s, st);
    s.cfg().Logger.Printf("fleet: version %s from %s was not fetched: %v", st.version, st.from, err.message());
    return err;
  }
  writeFetched(s, st);
  store::AuditEntry e;
  e.Actor = "-";
  e.Action = "core.upgrade.fetch";
  e.Target = st.version;
  e.Result = "ok";
  e.Detail = "from " + st.from + ", staged to be installed when somebody here agrees";
  e.RemoteAddr = "via " + st.from;
  s.audit(looking, e);
  store::Moment m;
  m.Source = "core";
  m.Kind = "change";
  m.Level = "good";
  m.Text = "Version " + st.version + " is ready to install";
  m.Detail = "From " + st.from + ", which runs it";
  m.Link = "maint";
  s.addMoment(looking, m);
  return std::optional<base::json::Value>(*result);
}

// Looks after 30 seconds and then 120 seconds after each look has ended, until ctx is done. It
// blocks that long, so it needs a thread of its own.
void followReleases(Server& s, const Context& ctx, fleetState& f) {
  base::time::Clock& clock = s.clock();
  for (Duration pause = kFirstLook;; pause = kBetweenLooks) {
    // A sleep that can be interrupted: it ends when the pause is over by the server's clock or
    // when ctx is cancelled, and the check of ctx below tells which.
    auto [until, cancel] = base::context::WithTimeout(ctx, pause, clock);
    until.Wait();
    cancel();
    if (ctx.Done()) return;
    (void)lookForRelease(s, ctx, f, "", false);
  }
}

void handleUpgradeFromZevra(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoFleet);
  fromZevraRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  Result<std::optional<base::json::Value>> got = lookForRelease(s, r.ctx(), *f, req.fingerprint, true);
  // The request waits for the whole fetch, and a failure is sent as a normal answer with ok false.
  if (!got.ok()) return httpx::JSON(w, http::kStatusOK, lookFailed{false, got.error().message()});
  httpx::JSON(w, http::kStatusOK, got->value_or(base::json::Value()));
}

// The kept release is offered only if it is the very version and architecture running here. While
// an update waits to be confirmed, or that cannot be read, nothing is offered, so a version that
// may yet be undone does not spread.
std::optional<FactRelease> offeredRelease(Server& s, const Context& ctx) {
  auto [rec, usable] = readKept(s);
  if (!usable || rec.version != s.cfg().Version || rec.arch != buildArch()) return std::nullopt;
  Result<upgradeView> view = readUpgradeView(s, ctx);
  if (!view.ok() || (view->pending && !view->pending->confirmed)) return std::nullopt;
  return FactRelease{rec.version, rec.arch, rec.size, rec.sha256};
}

base::json::Object fromZevras(Server& s, const Context& ctx, const std::string& staged) {
  base::json::Object out;
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return out;
  const fetchedState rec = readFetched(s);
  // The source is named only when the record is about the version now staged, holds no problem and
  // is not marked site.
  if (!staged.empty() && staged == rec.version && rec.problem.empty() && !rec.site) out["staged_from"] = rec.from;
  // Does not ask the peers, so building the page does not wait for any of them.
  std::vector<releaseOffer> offers = releaseOffers(s, ctx, *f, false);
  if (!offers.empty()) {
    const releaseOffer& o = offers.front();
    // The record is about one version, so its refusal and problem are shown only for that one:
    // with 2.5 declined, an offer of 2.6 appears as not declined.
    const bool same = rec.version == o.release.version;
    base::json::Object offer;
    offer["version"] = o.release.version;
    offer["from"] = o.peer.Name;
    offer["fingerprint"] = o.peer.Fingerprint;
    offer["declined"] = same && rec.declined;
    offer["problem"] = same ? rec.problem : "";
    out["offer"] = std::move(offer);
  }
  return out;
}

}  // namespace zevra::api
