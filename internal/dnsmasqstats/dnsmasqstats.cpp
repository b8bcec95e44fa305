/*
 * Asks a running dnsmasq for its counters by signal and reads the answer back from its log; it
 * also counts blocked names in a log and tells when the process started. Reader::read ties the
 * parts together: findDnsmasq picks the pid, the log's size is noted, SIGUSR1 goes out, readFrom
 * polls what was appended, and Parse turns that into Stats. The size has to be taken before the
 * signal, or part of the dump could lie ahead of the offset. Reader's mutex covers the whole
 * exchange and the cached answer.
 */
#include "internal/dnsmasqstats/dnsmasqstats.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"

namespace zevra::dnsmasqstats {

using base::errors::Result;
using base::format::Format;

void Server::JsonFields(base::json::Fields& f) {
  f("addr", Addr);
  f("sent", Sent);
  f("retried", Retried);
  f("failed", Failed);
  f("nxdomain", NXDomain);
  f("latency_ms", LatencyMS);
}

void Stats::JsonFields(base::json::Fields& f) {
  f("forwarded", Forwarded);
  f("answered_locally", AnsweredLocally);
  f("cache_size", CacheSize);
  f("cache_insertions", CacheInsertions);
  f("evicted_unexpired", EvictedUnexpired);
  f("servers", Servers);
}

// In percent: 36 answered locally and 12 forwarded give 36 / 48 * 100 = 75. The zero check keeps
// an empty Stats from yielding NaN.
double Stats::CacheHitRate() const {
  int64_t q = Queries();
  return q == 0 ? 0 : static_cast<double>(AnsweredLocally) / static_cast<double>(q) * 100;
}

namespace {

// Also the most readFrom returns, so text from Reader::read never holds a line long enough to trip
// the length stop in Parse.
inline constexpr size_t kChunk = 65536;
// Must stay the opening words of the "queries" pattern in Parse: Reader::read takes their presence
// as the sign that the dump has arrived.
inline constexpr std::string_view kDumpMarker = "queries forwarded";

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Calls fn with each line of text, without its newline.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line needs no newline: "a\nb" gives "a" and "b", while "a\n" gives just "a".
    fn(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

// "config ads.example is NXDOMAIN" counts, "reply ads.example is NXDOMAIN" does not. The size is
// checked before the subtraction, which would wrap round on a shorter line and make substr throw.
bool blockedLine(std::string_view l) {
  constexpr std::string_view kNX = " is NXDOMAIN";
  return l.find("config ") != std::string_view::npos && l.size() >= kNX.size() &&
         l.substr(l.size() - kNX.size()) == kNX;
}

}  // namespace

// Later lines overwrite earlier ones field by field, so the cache figures of an earlier dump stay
// when the later one has no cache line. A number too large for int64_t makes RE2 report no match,
// and the line then counts as unknown.
Stats Parse(std::string_view text) {
  static const RE2 queries(R"(queries forwarded (\d+), queries answered locally (\d+))");
  static const RE2 cache(R"(cache size (\d+), (\d+)/(\d+) cache insertions re-used)");
  // The address is everything between "server " and ": queries sent", so
  // an IPv6 upstream ("::1#53"), whose colons a narrower pattern would
  // stop at, is listed too.
  static const RE2 server(R"(server (.+?): queries sent (\d+), retried (\d+), failed (\d+))");
  static const RE2 nxdomain(R"(nxdomain replies (\d+))");
  static const RE2 latency(R"(avg\. latency (\d+)ms)");
  Stats s;
  bool stop = false;
  eachLine(text, [&](std::string_view l) {
    // eachLine cannot be broken off from inside, so the flag turns the remaining calls into
    // no-ops; what was found before the overlong line is kept.
    if (stop) return;
    if (l.size() > kChunk) {
      stop = true;
      return;
    }
    int64_t a = 0, b = 0, c = 0;
    std::string addr;
    if (RE2::PartialMatch(l, queries, &a, &b)) {
      s.Forwarded = a;
      s.AnsweredLocally = b;
      // A new dump starts its own server list; without this, two dumps in one text would list an
      // upstream twice.
      s.Servers.clear();
    } else if (RE2::PartialMatch(l, cache, &a, &b, &c)) {
      s.CacheSize = a;
      s.EvictedUnexpired = b;
      s.CacheInsertions = c;
    } else if (RE2::PartialMatch(l, server, &addr, &a, &b, &c)) {
      // Filled by position, so the order of Server's fields matters: swapped counters would still
      // compile. The last two stay 0 when the line does not mention them.
      Server sv{trim(addr), a, b, c, 0, 0};
      RE2::PartialMatch(l, nxdomain, &sv.NXDomain);
      RE2::PartialMatch(l, latency, &sv.LatencyMS);
      s.Servers.push_back(std::move(sv));
    }
  });
  return s;
}

int64_t CountBlocked(std::string_view text) {
  int64_t n = 0;
  eachLine(text, [&](std::string_view l) { n += blockedLine(l) ? 1 : 0; });
  return n;
}

int64_t CountBlockedInFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Counted chunk by chunk: the log may be 200 MiB. A line longer than
  // this is none of dnsmasq's and is skipped.
  constexpr size_t kLongest = 1 << 20;
  // Holds the start of a line whose newline has not been read yet.
  std::string carry;
  std::string buf(kChunk, '\0');
  int64_t n = 0;
  bool any_query = false, skipping = false;
  auto line = [&](std::string_view l) {
    // Without a single "query[" the result is -1, which keeps "queries are not logged" apart from
    // "nothing was blocked".
    if (!any_query && l.find("query[") != std::string_view::npos) any_query = true;
    if (blockedLine(l)) ++n;
  };
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    size_t pos = 0;
    for (size_t nl; (nl = chunk.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
      if (!skipping) {
        if (carry.empty()) {
          line(chunk.substr(pos, nl - pos));
        } else {
          carry.append(chunk.substr(pos, nl - pos));
          line(carry);
        }
      }
      // Cleared only after line() is done with its view of it. The newline also ends an overlong
      // line, so counting resumes with the next one.
      carry.clear();
      skipping = false;
    }
    if (!skipping) carry.append(chunk.substr(pos));
    // Checked once per chunk, after the tail is added, so carry never grows beyond kLongest plus
    // one chunk.
    if (carry.size() > kLongest) {
      carry.clear();
      skipping = true;
    }
  }
  ::close(fd);
  if (!skipping && !carry.empty()) line(carry);
  return any_query ? n : -1;
}

pid_t parentOf(const std::string& proc, pid_t pid) {
  auto stat = base::fs::ReadFile(proc + "/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  // The process name stands in parentheses and may itself hold spaces or ")", hence the search
  // from the end. "21 (dnsmasq) S 20 1" leaves "S 20 1", and the number after its first space is
  // the parent, 20.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return 0;
  std::string rest = stat->substr(close + 2);
  // The state, then the parent.
  size_t sp = rest.find(' ');
  if (sp == std::string::npos) return 0;
  char* end = nullptr;
  long v = std::strtol(rest.c_str() + sp + 1, &end, 10);
  if (end == rest.c_str() + sp + 1) return 0;
  return static_cast<pid_t>(v);
}

Result<pid_t> findDnsmasq(const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return base::fs::PathError("open", proc, errno);
  // Gathered in full before choosing, since the directory may list a child ahead of its parent.
  std::set<pid_t> candidates;
  std::vector<std::pair<pid_t, pid_t>> found;  // pid, parent
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = base::fs::ReadFile(proc + "/" + name + "/comm");
    // A process may end between the listing and this read; it is then passed over. The comm file
    // ends in a newline, hence the trim.
    if (!comm.ok() || trim(*comm) != "dnsmasq") continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    candidates.insert(pid);
    found.emplace_back(pid, parentOf(proc, pid));
  }
  ::closedir(d);
  if (found.empty()) return base::errors::New("dnsmasq is not running");
  for (const auto& [pid, parent] : found) {
    // With 20 (parent 1) and 21 (parent 20), 20 is returned. An unknown parent is 0, which is no
    // candidate, so such a process passes as the main one.
    if (candidates.count(parent) == 0) return pid;
  }
  return base::errors::New("could not tell which dnsmasq process is the parent");
}

Result<std::string> readFrom(const std::string& path, int64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    // Saved first, as close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::fs::PathError("seek", path, e);
  }
  // One read() only, so the text can end in the middle of a line; an offset at or past the end
  // gives an empty string.
  std::string buf(kChunk, '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

base::time::Time startedAt(const std::string& proc, pid_t pid) {
  auto stat = base::fs::ReadFile(proc + "/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return {};
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> f;
  std::string rest = stat->substr(close + 1);
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  // f[0] is the state, the third field of the stat line, so f[19] is the 22nd: the start time in
  // clock ticks since boot.
  if (f.size() < 20 || f[19].find_first_not_of("0123456789") != std::string::npos) return {};
  int64_t ticks = std::atoll(f[19].c_str());
  auto pstat = base::fs::ReadFile(proc + "/stat");
  if (!pstat.ok()) return {};
  size_t at = pstat->rfind("\nbtime ", std::string::npos);
  // Leaves at on the "b" of "btime", whether the line opens the file or follows a newline. In "cpu
  // 1 2 3\nbtime 1700000000\n" it is 10, and the digits start at 16.
  if (pstat->rfind("btime ", 0) == 0) at = 0; else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return {};
  size_t eol = pstat->find('\n', at);
  std::string num = trim(pstat->substr(at + 6, eol == std::string::npos ? std::string::npos : eol - at - 6));
  if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) return {};
  // Whole seconds only: 1234 ticks add 12 s to the boot time.
  return base::time::Unix(std::atoll(num.c_str()) + ticks / 100);
}

base::time::Time resolverSince(const std::string& proc) {
  auto pid = findDnsmasq(proc);
  if (!pid.ok()) return {};
  return startedAt(proc, *pid);
}

Reader::Reader(std::string log_path, std::string proc) : log_(std::move(log_path)), proc_(std::move(proc)) {
  // Gives back the errno value instead of -1, because read() words its problem text from the
  // result; a replacement must return 0 for success.
  signal = [](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; };
}

std::pair<Stats, std::string> Reader::read() {
  // Held through the polling too, so callers arriving meanwhile wait and can then be served from
  // the cache instead of sending signals of their own.
  std::lock_guard<std::mutex> lock(mu_);
  auto now = [] { return std::chrono::steady_clock::now(); };
  // last_ means nothing before the first reading, hence have_read_. Failures are cached just like
  // figures.
  if (have_read_ && now() - last_ < cache.Chrono()) return {last_stats_, last_problem_};
  have_read_ = true;
  // stamped tells that last_ was already set after the polling; earlier failures pass false and
  // are timed here.
  auto fail = [&](std::string problem, bool stamped) {
    last_stats_ = Stats{};
    last_problem_ = std::move(problem);
    if (!stamped) last_ = now();
    return std::pair<Stats, std::string>{last_stats_, last_problem_};
  };
  auto pid = findDnsmasq(proc_);
  if (!pid.ok()) return fail(pid.error().message(), false);
  struct stat st {};
  // A missing log counts as size 0, so one created after the signal is read from its beginning.
  int64_t start = ::stat(log_.c_str(), &st) == 0 ? st.st_size : 0;
  if (int e = signal(*pid, SIGUSR1); e != 0) {
    return fail("could not signal dnsmasq: " + base::fs::ErrnoText(e), false);
  }
  auto sent = now();
  Result<std::string> text = std::string();
  // dnsmasq writes the server lines after the "queries forwarded" line, so
  // once that line is there the reading goes on until a poll adds nothing.
  bool marked = false;
  size_t seen = 0;
  while (now() - sent < poll_limit.Chrono()) {
    std::this_thread::sleep_for(poll_period.Chrono());
    text = readFrom(log_, start);
    if (!text.ok()) break;
    // If the marker is first seen at 300 bytes, a next poll of 300 ends the loop and one of 450
    // carries on. Each poll rereads from start, so text is the whole gain and not just the latest
    // piece.
    if (marked && text->size() == seen) break;
    marked = text->find(kDumpMarker) != std::string::npos;
    seen = text->size();
  }
  last_ = now();
  if (text.ok() && text->find(kDumpMarker) != std::string::npos) {
    last_stats_ = Parse(*text);
    last_problem_.clear();
    return {last_stats_, last_problem_};
  }
  if (!text.ok() && base::fs::IsNotExist(text.error())) {
    return fail(Format("%s does not exist, so dnsmasq has never logged here. It is not configured to: set "
                       "log-facility (and log-queries for per-name figures) through the zevra's DNS page, which "
                       "writes them and restarts the resolver.",
                       log_),
                true);
  }
  if (!text.ok()) {
    return fail(Format("signalled dnsmasq (pid %d) but could not read %s: %v", *pid, log_, text.error()), true);
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - sent).count();
  return fail(Format("signalled dnsmasq (pid %d) and nothing was appended to %s in %dms. Most often log-facility "
                     "does not name this file, so dnsmasq is logging elsewhere.",
                     *pid, log_, ms),
              true);
}

}  // namespace zevra::dnsmasqstats
