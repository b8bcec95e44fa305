/*
 * Keeps a running tally of the log without rereading it. Look compares the file's size and first
 * bytes with what it saw last, starts a fresh Day if they no longer fit, reads on from its offset
 * and feeds only complete lines to Day. An unfinished last line waits in part_ for the next call.
 * Day sorts each line into marker, question or blocked answer, with bounded maps, and Look copies
 * the figures out under its lock.
 */
#include "internal/dnslog/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/dnslog/dnslog.h"

namespace zevra::dnslog {

void ClientCount::JsonFields(base::json::Fields& f) {
  f("client", client);
  f("n", n);
}

void NameCount::JsonFields(base::json::Fields& f) {
  f("name", name);
  f("n", n);
  f("by", by);
}

namespace {

inline constexpr size_t kHead = 256;
inline constexpr int64_t kMarkerLines = 5;
inline constexpr size_t kAskersShown = 3;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool prefixOf(std::string_view a, std::string_view b) { return b.substr(0, a.size()) == a; }

}  // namespace

// With a:2, b:5, c:2 and n = 2 the result is b, a.
std::vector<ClientCount> top(const std::map<std::string, int64_t>& m, size_t n) {
  std::vector<ClientCount> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  // The map is in key order already; a stable sort by count keeps it for ties.
  std::stable_sort(out.begin(), out.end(), [](const ClientCount& a, const ClientCount& b) { return a.n > b.n; });
  if (out.size() > n) out.resize(n);
  return out;
}

void Day::Feed(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!l.empty()) line(l);
  }
}

void Day::line(std::string_view l) {
  ++lines_;
  // In "Dec  4 09:05:01" the hour starts at index 7 and the first colon is at 9, which gives
  // "09:05".
  if (lines_ == 1 && l.size() >= 15 && l[9] == ':') First = std::string(l.substr(7, 5));
  if (lines_ <= kMarkerLines) {
    if (auto m = ParseMarker(l)) {
      Started = m->At;
      Why = m->Reason;
    }
  }
  // Matches the end of "dnsmasq[811]: ". The "] " after a query type has no colon, so it is not
  // taken for it.
  size_t tag = l.find("]: ");
  if (tag == std::string_view::npos) return;
  std::string_view msg = l.substr(tag + 3);
  if (msg.substr(0, 6) == "query[") {
    size_t close = msg.find("] ");
    if (close == std::string_view::npos) return;
    std::string_view rest = msg.substr(close + 2);
    size_t from = rest.find(" from ");
    if (from == std::string_view::npos) return;
    std::string name = lower(rest.substr(0, from));
    std::string client(rest.substr(from + 6));
    ++Questions;
    auto it = asking_.find(client);
    if (it != asking_.end()) {
      ++it->second;
    } else if (asking_.size() < limits_.clients) {
      asking_[client] = 1;
    }
    // The whole map is dropped when full. Names blocked after that have no asker until they are
    // asked for again.
    if (last_asker_.size() >= limits_.askers) last_asker_.clear();
    last_asker_[std::move(name)] = std::move(client);
    return;
  }
  constexpr std::string_view kConfig = "config ", kNX = " is NXDOMAIN";
  // The length test keeps prefix and suffix from sharing a blank: "config is NXDOMAIN" matches
  // both but has 18 characters, not 19, and the subtraction below would wrap around.
  if (msg.size() >= kConfig.size() + kNX.size() && msg.substr(0, kConfig.size()) == kConfig &&
      msg.substr(msg.size() - kNX.size()) == kNX) {
    std::string name = lower(msg.substr(kConfig.size(), msg.size() - kConfig.size() - kNX.size()));
    ++Blocked;
    auto it = blocked_.find(name);
    if (it == blocked_.end()) {
      if (blocked_.size() >= limits_.blocked) return;
      it = blocked_.emplace(name, named{}).first;
    }
    ++it->second.n;
    // A block is credited to whoever asked for the name last; with no asker known only n grows, so
    // the by counts can sum to less than n.
    if (auto a = last_asker_.find(name); a != last_asker_.end()) ++it->second.by[a->second];
  }
}

std::vector<NameCount> Day::TopBlocked(size_t n) const {
  std::map<std::string, int64_t> counts;
  for (const auto& [name, t] : blocked_) counts[name] = t.n;
  std::vector<NameCount> out;
  // top's client field carries the blocked name here.
  for (const ClientCount& c : top(counts, n)) {
    out.push_back({c.client, c.n, top(blocked_.at(c.client).by, kAskersShown)});
  }
  return out;
}

std::vector<ClientCount> Day::Asking(size_t n) const { return top(asking_, n); }

std::string readHead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(kHead, '\0');
  size_t got = 0;
  while (got < kHead) {
    ssize_t n = ::read(fd, buf.data() + got, kHead - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

base::errors::Result<Today> Reader::Look(size_t topN, size_t askN) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return base::fs::PathError("stat", Path, errno);
  const int64_t size = st.st_size;
  std::string head = readHead(Path);
  // Prefixes are tested both ways because a short file's head grows: 100 bytes seen earlier are a
  // prefix of the 256 seen now, and that is still the same log.
  if (!day_ || size < offset_ || !(prefixOf(head, head_) || prefixOf(head_, head))) {
    day_.emplace(limits_);
    offset_ = 0;
    // Otherwise half a line from the old log would be joined to the first line of the new one.
    part_.clear();
  }
  head_ = std::move(head);
  if (offset_ < size) {
    int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fs::PathError("open", Path, errno);
    // Caps one call's read. With the default of 64 MiB, a backlog of 150 MiB takes three calls.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - offset_, static_cast<int64_t>(read_most_)));
    std::string buf(want, '\0');
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, offset_ + static_cast<int64_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        // offset_ has not moved yet, so the next call reads the same bytes again and none are
        // tallied twice.
        return base::fs::PathError("read", Path, e);
      }
      // The file became shorter after the stat; what was read so far is used.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    buf.resize(got);
    offset_ += static_cast<int64_t>(got);
    part_ += buf;
    // With "a\nb\nc" in part_, Feed gets "a\nb" and "c" stays. Feed would count an unfinished line
    // as a whole one.
    size_t last = part_.rfind('\n');
    if (last != std::string::npos) {
      day_->Feed(std::string_view(part_).substr(0, last));
      part_.erase(0, last + 1);
    }
  }
  Today t;
  t.Started = day_->Started;
  t.Why = day_->Why;
  t.First = day_->First;
  t.Questions = day_->Questions;
  t.Blocked = day_->Blocked;
  t.Top = day_->TopBlocked(topN);
  t.Asking = day_->Asking(askN);
  return t;
}

}  // namespace zevra::dnslog
