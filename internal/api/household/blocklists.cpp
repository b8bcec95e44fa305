// The DNS blocklists the administrator chooses: the defaults offered to a
// fresh machine, the blocklist page's routes, the daily download of each
// list that is on, written as the resolver file the broker gathers, and the
// resolver's reload.
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/blocklist/blocklist.h"
#include "internal/download/download.h"

namespace zevra::api {

using base::format::Format;

namespace {

constexpr size_t kIDMax = 32;
const Duration kRefreshEvery = 24 * base::time::kHour;

bool lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct addBody {
  std::string name;
  std::string url;
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("url", url);
  }
};

struct blocklistsPage {
  std::vector<store::Blocklist> lists;
  int64_t refresh_hours = 24;
  void JsonFields(base::json::Fields& f) {
    f("lists", lists);
    f("refresh_hours", refresh_hours);
  }
};

// Switched on, its download still under way.
struct fetchingReply {
  std::string note;
  bool ok = true;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("note", note);
  }
};

struct idAnswer {
  std::string id;
  void JsonFields(base::json::Fields& f) { f("id", id); }
};

std::string listFile(const std::string& dir, const std::string& id) { return base::fs::Join(dir, id + ".conf"); }
std::string pausedFile(const std::string& dir, const std::string& id) { return listFile(dir, id) + ".paused"; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void removeListFiles(const std::string& dir, const std::string& id) {
  (void)std::remove(listFile(dir, id).c_str());
  (void)std::remove(pausedFile(dir, id).c_str());
}

// Writes text whole to path with mode 0644 whatever the creation mask.
Error writeListFile(const std::string& path, const std::string& text) {
  (void)std::remove(path.c_str());
  ZEVRA_RETURN_IF_ERROR(base::fs::WriteFileSync(path, text, 0644));
  if (::chmod(path.c_str(), 0644) != 0) return base::fs::PathError("chmod", path, errno);
  return Error();
}

Error renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::fs::PathError("rename", from, errno);
  return Error();
}

// What one name of an enabled list costs: dnsmasq's copy and the broker's
// while it gathers the lists, a little over 140 bytes together.
constexpr int64_t kBytesPerName = 150;
// How long switching a list on waits for its download before answering
// that it is being fetched.
constexpr Duration kAnswerWithin = 5 * base::time::kSecond;

// The names of the lists that are on, but for the list id.
int64_t namesOfOthersOn(const std::vector<store::Blocklist>& lists, const std::string& id) {
  int64_t n = 0;
  for (const store::Blocklist& b : lists) {
    if (b.Enabled && b.ID != id) n += b.Names;
  }
  return n;
}

std::string overBudget(int64_t names, int64_t others, int64_t budget) {
  return Format("the list has %d names, and with the %d names of the other lists that are on that is more than the "
                "%d names this machine's memory holds well",
                names, others, budget);
}

}  // namespace

int64_t Server::blocklistBudget() const {
  if (cfg_.BlocklistNameBudget > 0) return cfg_.BlocklistNameBudget;
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 1000000;
  // A quarter of the memory for the lists, whatever else runs.
  const int64_t total = static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit);
  return total / 4 / kBytesPerName;
}

const std::vector<DefaultBlocklist>& builtInBlocklists() {
  static const std::vector<DefaultBlocklist> kLists = {
      {"ads-trackers", "Ads and trackers", "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts"},
      {"multi-pro", "Ads, trackers and scams (names and all below them)",
       "https://raw.githubusercontent.com/hagezi/dns-blocklists/main/domains/pro.txt"},
  };
  return kLists;
}

std::string storeErr(const std::string& dir, const Error& err) {
  switch (base::fs::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
      return Format("the list downloaded, but the zevra cannot write to %s -- it should belong to the account "
                    "zevra-api runs as",
                    dir);
    case ENOSPC:
      return "the list downloaded, but there is no room left on the disk";
    default:
      return base::format::Errorf("the list downloaded, but could not be saved: %w", err).message();
  }
}

bool validListID(std::string_view id) {
  if (id.empty() || id.size() > kIDMax || !lower(id[0])) return false;
  for (char c : id) {
    if (!lower(c) && c != '-') return false;
  }
  return true;
}

std::string slugFor(std::string_view name) {
  std::string id;
  for (size_t i = 0; i < name.size() && id.size() < kIDMax; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else if (lower(c)) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return validListID(id) ? id : "";
}

std::string uniqueListID(const std::string& slug, const std::set<std::string>& taken) {
  // "refresh" names the bulk route, and an id past 32 characters fails the
  // pattern: neither could be managed through the list's own route.
  if (!taken.count(slug) && slug != "refresh") return slug;
  for (int n = 2;; ++n) {
    std::string suffix = Format("-%d", n);
    std::string stem = slug.substr(0, kIDMax - suffix.size());
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
    std::string id = stem + suffix;
    if (!taken.count(id)) return id;
  }
}

std::vector<std::string> blocklistsDue(const std::vector<store::Blocklist>& lists, Time now) {
  std::vector<std::string> due;
  for (const store::Blocklist& b : lists) {
    if (b.Enabled && (b.LastTry.IsZero() || now.Sub(b.LastTry) >= kRefreshEvery)) due.push_back(b.ID);
  }
  return due;
}

std::shared_ptr<std::mutex> Server::listLock(const std::string& id) {
  std::lock_guard<std::mutex> lock(listLocksMu_);
  std::shared_ptr<std::mutex>& m = listLocks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Server::ensureDefaultBlocklists(const Context& ctx) {
  Result<std::vector<store::Blocklist>> lists = cfg_.Store->Blocklists(ctx);
  if (!lists.ok() || !lists->empty()) return;
  for (const DefaultBlocklist& d : cfg_.DefaultBlocklists) {
    // Added off in the one statement: nothing can leave a default on that
    // nobody chose.
    if (Error err = cfg_.Store->AddBlocklist(ctx, d.ID, d.Name, d.URL, false); !err.ok()) {
      cfg_.Logger.Printf("blocklists: could not add %s: %v", d.ID, err);
      return;
    }
  }
  cfg_.Logger.Printf("blocklists: added %d default lists, all off", cfg_.DefaultBlocklists.size());
}

void Server::refreshDueBlocklists(const Context& ctx) {
  Result<std::vector<store::Blocklist>> lists = cfg_.Store->Blocklists(ctx);
  if (!lists.ok()) return;
  for (const std::string& id : blocklistsDue(*lists, now())) {
    if (ctx.Done()) return;
    (void)fetchOne(ctx, id);
  }
}

void Server::refreshBlocklists(const Context& ctx) {
  Result<std::vector<store::Blocklist>> lists = cfg_.Store->Blocklists(ctx);
  if (!lists.ok()) return;
  for (const store::Blocklist& b : *lists) {
    if (ctx.Done()) return;
    if (b.Enabled) (void)fetchOne(ctx, b.ID);
  }
}

Error Server::fetchOne(const Context& ctx, const std::string& id) {
  std::shared_ptr<std::mutex> one = listLock(id);
  std::lock_guard<std::mutex> hold(*one);
  Result<store::Blocklist> list = cfg_.Store->Blocklist(ctx, id);
  // A list switched off has no file, whoever asks for its download.
  if (!list.ok() || !list->Enabled) return Error();
  const std::string& dir = cfg_.BlocklistDir;
  const std::string target_on = listFile(dir, id);
  const std::string target_paused = pausedFile(dir, id);
  // Without either file the validators describe a copy that is gone: a 304
  // would leave the list on and blocking nothing.
  std::string etag = list->ETag, modified = list->Modified;
  if (!exists(target_on) && !exists(target_paused)) {
    etag.clear();
    modified.clear();
  }

  // A list's address never leads to this machine, nor from the internet
  // into the household's network.
  download::Reach reach = download::Reach::OfThisMachine();
  reach.also = cfg_.BlocklistReachAlso;
  base::errors::Result<blocklist::Result> got = blocklist::Fetch(ctx, web_, list->URL, etag, modified, reach);
  auto failed = [&](const Error& err) {
    (void)cfg_.Store->RecordFetch(ctx, id, 0, "", "", err);
    return err;
  };
  if (!got.ok()) {
    cfg_.Logger.Printf("blocklists: %s: %v", id, got.error());
    return failed(got.error());
  }
  if (got->Unchanged) {
    (void)cfg_.Store->RecordUnchanged(ctx, id);
    return Error();
  }
  // Every name costs the resolver and the broker memory: past what the
  // machine holds well, dnsmasq's end would take DHCP and DNS with it.
  if (Result<std::vector<store::Blocklist>> all = cfg_.Store->Blocklists(ctx); all.ok()) {
    const int64_t names = static_cast<int64_t>(got->Domains.size());
    const int64_t others = namesOfOthersOn(*all, id);
    if (const int64_t budget = blocklistBudget(); names + others > budget) {
      const Error err = base::errors::New(overBudget(names, others, budget));
      cfg_.Logger.Printf("blocklists: %s: %v", id, err);
      // A list that never had a file here is switched off again; one that
      // grew keeps the names it had.
      if (!exists(target_on) && !exists(target_paused)) (void)cfg_.Store->SetBlocklistEnabled(ctx, id, false);
      return failed(err);
    }
  }
  if (Error err = base::fs::MkdirAll(dir, 0755); !err.ok()) {
    return failed(base::errors::New(storeErr(dir, err)));
  }
  const std::string temp = target_on + ".new";
  if (Error err = writeListFile(temp, blocklist::Render(list->Name, got->Domains)); !err.ok()) {
    (void)std::remove(temp.c_str());
    return failed(base::errors::New(storeErr(dir, err)));
  }
  {
    // The ad pause moves the files in one sweep under the same lock, so the
    // file lands on the side of the sweep that the choice saw.
    std::lock_guard<std::mutex> pause(adPauseMu_);
    bool paused = false;
    Result<std::string> until = cfg_.Store->HouseholdGet(ctx, "ads_until");
    if (until.ok() && !until->empty()) {
      char* end = nullptr;
      long long v = std::strtoll(until->c_str(), &end, 10);
      paused = end != nullptr && *end == '\0' && now().Unix() < v;
    }
    if (Error err = renameFile(temp, paused ? target_paused : target_on); !err.ok()) {
      (void)std::remove(temp.c_str());
      return failed(base::errors::New(storeErr(dir, err)));
    }
  }
  (void)cfg_.Store->RecordFetch(ctx, id, static_cast<int64_t>(got->Domains.size()), got->ETag, got->Modified, Error(),
                                got->SkippedLines);
  if (got->SkippedLines > 0) {
    cfg_.Logger.Printf("blocklists: %s: %d names; %d lines too long to be entries were skipped", id,
                       got->Domains.size(), got->SkippedLines);
  } else {
    cfg_.Logger.Printf("blocklists: %s: %d names", id, got->Domains.size());
  }
  (void)reloadResolver(ctx);
  return Error();
}

std::string Server::reloadResolver(const Context& ctx) {
  if (cfg_.Broker == nullptr) return "the broker is not answering";
  broker::proto::Actor actor;
  actor.User = "zevra";
  actor.UserID = 0;
  actor.RemoteAddr = "local";
  base::json::Value result;
  Error err = cfg_.Broker->Call(ctx, "dns.blocklist.reload", base::json::Raw("{}"), &result, actor);
  if (!err.ok()) {
    cfg_.Logger.Printf("blocklists: could not ask the resolver to reload: %v", err);
    return "the resolver could not be asked to reload: " + err.message();
  }
  std::string problem;
  if (result.is_object()) {
    const base::json::Object& o = result.as_object();
    if (o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool()) return "";
    if (o.contains("problem") && o.at("problem").is_string()) problem = std::string(o.at("problem").as_string());
  }
  cfg_.Logger.Printf("blocklists: the resolver did not reload: %v", problem);
  return problem.empty() ? "the resolver did not reload" : "the resolver did not reload: " + problem;
}

void Server::householdHousekeeping(const Context& ctx) {
  // Downloads can take minutes; the loop's own ticks must not wait for
  // them, and a refresh still running makes the next one stand down.
  if (blocklistsBusy_.exchange(true)) return;
  tasks_.Go([this, ctx] {
    refreshDueBlocklists(ctx);
    blocklistsBusy_ = false;
  });
}

void handleBlocklists(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::Blocklist>> lists = s.cfg().Store->Blocklists(r.ctx());
  if (!lists.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not read the blocklists.");
    return;
  }
  blocklistsPage page;
  page.lists = std::move(*lists);
  httpx::JSON(w, http::kStatusOK, page);
}

void handleAddBlocklist(Server& s, http::ResponseWriter& w, http::Request& r) {
  addBody body;
  Result<std::string> raw = r.body.ReadAll(httpx::kMaxBody);
  base::json::DecodeOptions opts;
  opts.first_value_only = true;
  if (!raw.ok() || !base::json::Unmarshal(*raw, body, opts).ok()) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "Expected a name and a URL.");
    return;
  }
  std::string name = std::string(base::format::TrimSpace(body.name));
  std::string url = std::string(base::format::TrimSpace(body.url));
  if (name.empty()) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "The list needs a name.");
    return;
  }
  if (blocklist::HasControl(name)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request",
                "The name may not hold a line break or another control character.");
    return;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "The URL must start with http:// or https://.");
    return;
  }
  std::string slug = slugFor(name);
  if (slug.empty()) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "The name needs at least one letter or digit.");
    return;
  }
  Result<std::vector<store::Blocklist>> lists = s.cfg().Store->Blocklists(r.ctx());
  if (!lists.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not add the list.");
    return;
  }
  std::set<std::string> taken;
  for (const store::Blocklist& b : *lists) taken.insert(b.ID);
  std::string id = uniqueListID(slug, taken);
  if (!s.cfg().Store->AddBlocklist(r.ctx(), id, name, url).ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not add the list.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, idAnswer{id});
}

void handleRefreshBlocklists(Server& s, http::ResponseWriter& w, http::Request& r) {
  s.refreshBlocklists(r.ctx());
  httpx::JSON(w, http::kStatusOK, okAnswer{});
}

void handleBlocklistAction(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (!validListID(id)) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "That is not a list id.");
    return;
  }
  std::string action;
  std::optional<bool> enabled;
  Result<std::string> raw = r.body.ReadAll(httpx::kMaxBody);
  if (raw.ok()) {
    Result<base::json::Value> doc = base::json::Parse(*raw);
    if (doc.ok() && doc->is_object()) {
      const base::json::Object& o = doc->as_object();
      if (o.contains("action") && o.at("action").is_string()) action = std::string(o.at("action").as_string());
      if (o.contains("enabled") && o.at("enabled").is_bool()) enabled = o.at("enabled").as_bool();
    }
  }
  const std::string& dir = s.cfg().BlocklistDir;
  if (action == "enable") {
    if (!enabled.has_value()) {
      httpx::Fail(w, http::kStatusBadRequest, "bad_request", "enabled must be true or false.");
      return;
    }
    if (*enabled) {
      // The names the lists hold already, this one's last count among
      // them, are known before any download.
      Result<std::vector<store::Blocklist>> all = s.cfg().Store->Blocklists(r.ctx());
      if (!all.ok()) {
        httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not change the list.");
        return;
      }
      int64_t last = 0;
      bool on = false;
      for (const store::Blocklist& b : *all) {
        if (b.ID == id) last = b.Names, on = b.Enabled;
      }
      const int64_t others = namesOfOthersOn(*all, id);
      if (const int64_t budget = s.blocklistBudget(); !on && (others >= budget || others + last > budget)) {
        const std::string why =
            others >= budget
                ? Format("the lists that are on hold %d names, as many as this machine's memory holds well (%d)", others,
                         budget)
                : overBudget(last, others, budget);
        httpx::JSON(w, http::kStatusOK, problemReply{false, "The list stays off: " + why + "."});
        return;
      }
      if (!s.cfg().Store->SetBlocklistEnabled(r.ctx(), id, true).ok()) {
        httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not change the list.");
        return;
      }
      // The download runs on beside the answer: a slow list's server would
      // hold the page for minutes.
      struct fetching {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Error err;
      };
      auto f = std::make_shared<fetching>();
      s.tasks().Go([&s, id, f] {
        Error err = s.fetchOne(s.shutdownSignal(), id);
        std::lock_guard<std::mutex> lock(f->mu);
        f->done = true;
        f->err = err;
        f->cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(f->mu);
      if (!f->cv.wait_for(lock, std::chrono::nanoseconds(kAnswerWithin.Nanoseconds()), [&] { return f->done; })) {
        httpx::JSON(w, http::kStatusOK,
                    fetchingReply{"The list is on and being fetched; it blocks its names once the download is done."});
        return;
      }
      if (!f->err.ok()) {
        Result<store::Blocklist> now = s.cfg().Store->Blocklist(r.ctx(), id);
        if (now.ok() && !now->Enabled) {
          httpx::JSON(w, http::kStatusOK, problemReply{false, "The list was switched off again: " + f->err.message() + "."});
          return;
        }
        // Switched on it stays, and the next refresh tries again; but the
        // list blocks nothing new until a download works, and that is said.
        httpx::JSON(w, http::kStatusOK,
                    problemReply{false, "The list is on, but it could not be downloaded: " + f->err.message() +
                                            ". It is tried again at the next refresh."});
        return;
      }
    } else {
      {
        // Not while a download of the list is about to write its file.
        std::shared_ptr<std::mutex> one = s.listLock(id);
        std::lock_guard<std::mutex> hold(*one);
        if (!s.cfg().Store->SetBlocklistEnabled(r.ctx(), id, false).ok()) {
          httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not change the list.");
          return;
        }
        std::lock_guard<std::mutex> pause(s.adPauseMu());
        removeListFiles(dir, id);
      }
      (void)s.reloadResolver(r.ctx());
    }
  } else if (action == "remove") {
    {
      std::shared_ptr<std::mutex> one = s.listLock(id);
      std::lock_guard<std::mutex> hold(*one);
      if (!s.cfg().Store->RemoveBlocklist(r.ctx(), id).ok()) {
        httpx::Fail(w, http::kStatusInternalServerError, "store", "Could not remove the list.");
        return;
      }
      std::lock_guard<std::mutex> pause(s.adPauseMu());
      removeListFiles(dir, id);
    }
    (void)s.reloadResolver(r.ctx());
  } else if (action == "refresh") {
    (void)s.fetchOne(r.ctx(), id);
  } else {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "action must be remove, enable or refresh.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, okAnswer{});
}

}  // namespace zevra::api
