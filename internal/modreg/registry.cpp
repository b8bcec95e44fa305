/*
 * Keeps the records of the discovered modules together with their proxies, package totals and
 * event pumps. Load fills the maps and the load order, re-tests and broker reports update the
 * records in place, and readers get copies, all under one shared mutex; each of these writers also
 * raises the generation. Sockets are dialled with the lock released, after copying what the dial
 * needs. A pump works on its own copy of a module: it reads that module's event stream, publishes
 * to the hub and reconnects with a growing delay until its context ends.
 */
#include "internal/modreg/registry.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/net/net.h"

namespace zevra::modreg {

using base::format::Errorf;
namespace http = base::http;
using base::time::kMillisecond;
using base::time::kSecond;

namespace {

constexpr base::time::Duration kProbeLimit = 300 * kMillisecond;
constexpr base::time::Duration kFirstDelay = 1 * kSecond;
// The delay doubles only while it is below this, so the waits run 1, 2, 4, 8, 16 and 32 seconds
// and then stay at 32.
constexpr base::time::Duration kDoubleBelow = 30 * kSecond;
constexpr base::time::Duration kQuietAfter = 2 * kSecond;
// A stream line with its line feed must fit in this.
constexpr size_t kMaxLine = 256 * 1024;
constexpr int kRefusalsLogged = 3;

// The case of the word does not matter, and any other text, the empty one included, means lossy.
events::Delivery deliveryOf(const std::string& text) {
  return ::strcasecmp(text.c_str(), "lossless") == 0 ? events::kLossless : events::kLossy;
}

}  // namespace

void PackageState::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("installed", Installed);
  f("size", Size);
}

void State::JsonFields(base::json::Fields& f) {
  f("id", ID);
  f("enabled", Enabled);
  f("why", Why);
  f("forced_off", ForcedOff);
  f("changed", Changed);
  f("by", By);
  f("effect", Effect);
  f("notice", Notice);
  f("apps", Apps);
  f("packages", Packages);
}

void outboundEvent::JsonFields(base::json::Fields& f) {
  f("channel", Channel);
  f("type", Type);
  f("data", Data);
}

// A completed connect is the whole test: nothing is sent, and the connection is closed at once.
bool socketAnswers(const std::string& path) {
  base::errors::Result<base::net::Conn> c = base::net::Dial("unix", path, kProbeLimit);
  if (!c.ok()) return false;
  (void)c->Close();
  return true;
}

bool Registry::answers(const std::string& socket) const { return Probe ? Probe(socket) : socketAnswers(socket); }

Registry::Registry(events::Hub hub, std::optional<base::log::Logger> logger)
    : hub_(std::move(hub)), logger_(logger ? std::move(*logger) : base::log::Logger()) {}

std::vector<Error> Registry::Load(std::string_view dir) {
  // The directory is read before the lock is taken, so look-ups are not held up by the disk.
  Discovered found = Discover(dir);
  std::vector<Error> problems = std::move(found.Problems);
  std::unique_lock<std::shared_mutex> lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Module& m : found.Modules) {
    // A module already held keeps its record, proxy and channels; registering its channels again
    // would fail as duplicates.
    if (modules_.count(m.ID) != 0) continue;
    Error failed;
    for (const ChannelDef& c : m.channels()) {
      // The manifest's 64-bit replay count is squeezed into an int: 5000000000 becomes 2147483647
      // instead of wrapping.
      failed = hub_.Register(events::Channel{c.Name, c.Perm, c.Desc, deliveryOf(c.Delivery),
                                             static_cast<int>(std::clamp<int64_t>(c.Replay, INT32_MIN, INT32_MAX))});
      if (!failed.ok()) break;
    }
    if (!failed.ok()) {
      problems.push_back(failed);
      // Every name it declares begins with its own id, so this removes
      // only its own channels.
      for (const ChannelDef& c : m.channels()) hub_.Unregister(c.Name);
      continue;
    }
    // The id is copied first because m is moved into the map below. The three maps and order_ gain
    // the same id under one lock, which is what lets other methods look up an id from order_
    // without checking the result.
    const std::string id = m.ID;
    proxies_[id] = std::make_shared<ModuleProxy>(id, m.Socket, logger_, SessionCookie);
    own_[id] = ownPackages{};
    modules_.emplace(id, std::move(m));
    order_.push_back(id);
  }
  return problems;
}

std::vector<Module> Registry::List() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<Module> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(modules_.find(id)->second);
  return out;
}

std::optional<Module> Registry::Get(std::string_view id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = modules_.find(id);
  if (it == modules_.end()) return std::nullopt;
  return it->second;
}

// The shared pointer keeps the proxy alive for a caller that uses it after the lock is released.
// An unknown id gives null.
std::shared_ptr<ModuleProxy> Registry::Proxy(std::string_view id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = proxies_.find(id);
  return it == proxies_.end() ? nullptr : it->second;
}

bool Registry::RecheckOne(std::string_view id) {
  bool group = false;
  std::string socket;
  std::vector<std::string> parts;
  {
    // The lock covers only the copying. It has to be released before the recursion below, which
    // takes it again, and before the dial.
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = modules_.find(id);
    if (it == modules_.end()) return false;
    group = it->second.Group;
    socket = it->second.Socket;
    if (group) {
      for (const std::string& other : order_) {
        if (modules_.find(other)->second.PartOf == id) parts.push_back(other);
      }
    }
  }
  if (group) {
    // Every part is tried, even after one has failed.
    bool all = !parts.empty();
    // The call stands left of the &&, so a part that failed earlier cannot short-circuit the later
    // ones.
    for (const std::string& p : parts) all = RecheckOne(p) && all;
    return all;
  }
  const bool up = answers(socket);
  std::unique_lock<std::shared_mutex> lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // Looked up again, because the lock was given up during the dial and the earlier iterator
  // belongs to that first look.
  auto it = modules_.find(id);
  if (it != modules_.end()) {
    it->second.Available = up;
    it->second.Problem = up ? "" : kNotRunning;
  }
  return up;
}

void Registry::Recheck() {
  // The sockets are dialled outside the lock, which every proxied request
  // and every look-up takes: a module slow to answer must not hold them.
  std::vector<std::pair<std::string, std::string>> sockets;  // id, socket
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& [id, m] : modules_) {
      if (!m.Group) sockets.emplace_back(id, m.Socket);
    }
  }
  std::map<std::string, bool, std::less<>> up;
  // The sockets are tried one after another, so with the default probe ten silent modules can take
  // about 3 seconds.
  for (const auto& [id, socket] : sockets) up[id] = answers(socket);
  std::unique_lock<std::shared_mutex> lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (auto& [id, m] : modules_) {
    // A group has no daemon of its own and counts as available here, whatever its parts answered;
    // RecheckOne is the one that judges a group by its parts.
    bool answers = m.Group;
    if (!m.Group) {
      auto it = up.find(id);
      if (it == up.end()) continue;  // came in while the sockets were dialled
      answers = it->second;
    }
    m.Available = answers;
    m.Problem = answers ? "" : kNotRunning;
  }
}

// Works in two passes: the first stores each reported module's fields and own missing packages,
// the second adds up the totals. They cannot be merged, since a required module may stand later in
// the report than the one that needs it.
void Registry::SetStates(const std::vector<State>& states) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (const State& s : states) {
    auto it = modules_.find(s.ID);
    if (it == modules_.end()) continue;
    Module& m = it->second;
    m.Enabled = s.Enabled;
    m.Why = s.Why;
    m.ForcedOff = s.ForcedOff;
    m.Changed = s.Changed;
    m.By = s.By;
    m.Effect = s.Effect;
    // A JSON null is stored as an empty value, so that readers have one form of "no notice" to
    // check for.
    m.Notice = s.Notice.IsNull() ? base::json::Raw() : s.Notice;
    m.Apps = s.Apps;
    ownPackages& own = own_[s.ID];
    own = ownPackages{};
    for (const PackageState& p : s.Packages) {
      if (p.Installed) continue;
      own.missing.push_back(p.Name);
      own.size += p.Size;
    }
  }
  // Switching a module on also switches on the hidden modules it requires,
  // so their downloads count as its own. Each total is built afresh from
  // the last reports, also for a module the broker left out this time.
  for (auto& [id, m] : modules_) {
    const ownPackages& own = own_[id];
    m.Missing = own.missing;
    m.DownloadSize = own.size;
    for (const std::string& r : m.Requires) {
      auto req = modules_.find(r);
      // Only direct requirements are looked at. A visible one is left out of the total, and so is
      // an id the registry does not hold.
      if (req == modules_.end() || !req->second.Hidden) continue;
      const ownPackages& theirs = own_[r];
      m.Missing.insert(m.Missing.end(), theirs.missing.begin(), theirs.missing.end());
      m.DownloadSize += theirs.size;
    }
  }
}

void Registry::StartPumps(const base::context::Context& ctx, base::sync::TaskGroup& tasks) {
  // The pumps get copies, so they read no record under the lock and later reports do not reach
  // them. The tasks still use this registry's hub, logger and clock, so it must outlive them.
  std::vector<Module> pumped;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const std::string& id : order_) {
      const Module& m = modules_.find(id)->second;
      if (!m.channels().empty()) pumped.push_back(m);
    }
  }
  for (Module& m : pumped) {
    tasks.Go([this, ctx, m = std::move(m)] { pump(ctx, m); });
  }
}

void Registry::pump(const base::context::Context& ctx, const Module& m) {
  http::Client client;
  client.dial = http::UnixDialer(m.Socket);
  base::time::Duration delay = kFirstDelay;
  while (!ctx.Done()) {
    auto [count, err] = drainOnce(ctx, m, client);
    // Checked before logging, so that an ordinary stop leaves no line about a broken stream.
    if (ctx.Done()) return;
    // A stream that published something is logged whenever it ends and starts the delays over. One
    // that published nothing is logged only while the delay is 1 or 2 seconds, which keeps a
    // module without a stream from filling the log.
    if (count > 0) {
      logger_.Printf("module %s: event stream ended after %d events: %v", m.ID, count, err);
      delay = kFirstDelay;
    } else if (delay <= kQuietAfter) {
      logger_.Printf("module %s: event stream unavailable: %v", m.ID, err);
    }
    if (!base::context::Sleep(ctx, delay, clock())) return;
    if (delay < kDoubleBelow) delay = delay * 2;
  }
}

// Reads one connection to its end and returns the number of events published with the error that
// ended it. There is no return without an error: a plain end of the stream is reported as one too.
std::pair<int64_t, Error> Registry::drainOnce(const base::context::Context& ctx, const Module& m,
                                              http::Client& client) {
  base::errors::Result<http::Request> req = http::NewRequest(ctx, "GET", "http://module/_events");
  if (!req.ok()) return {0, req.error()};
  req->header.Set("Accept", "application/x-ndjson");
  base::errors::Result<http::Response> resp = client.Do(*req);
  if (!resp.ok()) return {0, resp.error()};
  // Closes the body on every way out from here, including the return for a status other than 200.
  struct closer {
    http::Body body;
    ~closer() { (void)body.Close(); }
  } close_body{resp->body};
  if (resp->status_code != http::kStatusOK) return {0, Errorf("module answered %s", resp->status)};

  std::set<std::string> declared;
  for (const ChannelDef& c : m.channels()) declared.insert(c.Name);

  http::Body body = resp->body;
  base::fs::LineOptions opts;
  opts.strip_cr = true;
  // The reader's limit does not count the line feed, hence one less: 262143 bytes and the feed
  // make the full 262144.
  base::fs::LineReader lines([&body](char* buf, size_t len) { return body.Read(buf, len); }, kMaxLine - 1, opts);
  int64_t count = 0;
  int refusals = 0;
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) return {count, line.error()};
    // Skipped before decoding, because an empty text is not valid JSON and would end the stream.
    if (line->empty()) continue;
    outboundEvent ev;
    // A line that does not decode ends the connection, while a refused or unpublishable event
    // costs only its own line.
    if (Error err = base::json::Unmarshal(*line, ev); !err.ok()) return {count, Errorf("malformed event: %w", err)};
    if (declared.count(ev.Channel) == 0) {
      // The counter starts at zero with each connection. Refused events do not raise count, so a
      // stream made up of nothing else is treated as having delivered nothing and backs off.
      if (++refusals <= kRefusalsLogged) {
        logger_.Printf("module %s: refusing to publish on %q, which it did not declare", m.ID, ev.Channel);
      }
      continue;
    }
    if (Error err = hub_.Publish(ev.Channel, ev.Type, ev.Data); !err.ok()) {
      logger_.Printf("module %s: publish on %s: %v", m.ID, ev.Channel, err);
      continue;
    }
    ++count;
  }
}

}  // namespace zevra::modreg
