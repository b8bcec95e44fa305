#include "internal/dnslog/dnslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/sync/sync.h"
#include "internal/conftext/conftext.h"

namespace zevra::dnslog {
namespace {

using base::format::Format;

constexpr std::string_view kPhrase = " zevra: this log was started ";

// How much of the log's head is looked at for a marker.
constexpr size_t kHeadLimit = 65536;
constexpr size_t kHeadChunk = 4096;
constexpr int kHeadLines = 5;

// t shown in the zone that ref is shown in.
Time InZoneOf(const Time& t, const Time& ref) {
  if (ref.ZoneName().empty()) return t.In(ref.ZoneOffset());
  if (ref.ZoneName() == "UTC" && ref.ZoneOffset() == 0) return t.UTC();
  return t.Local();
}

std::string DayOf(const Time& t) { return t.Format("2006-01-02"); }

// The file's size in bytes; 0 when it cannot be read.
int64_t size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// The first marker among the first lines of the file's head.
std::optional<Started> markerIn(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head;
  int lines = 0;
  char buf[kHeadChunk];
  while (head.size() < kHeadLimit && lines < kHeadLines) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kHeadLimit - head.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') ++lines;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string_view rest = head;
  for (int i = 0; i < kHeadLines && !rest.empty(); ++i) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (auto m = ParseMarker(line)) return m;
  }
  return std::nullopt;
}

}  // namespace

std::string Marker(const Time& t, std::string_view reason) {
  return Format("%s%s%s, %s\n", t.Format("Jan _2 15:04:05"), kPhrase, t.FormatRFC3339(), reason);
}

std::optional<Started> ParseMarker(std::string_view line) {
  size_t at = line.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = conftext::TrimSpace(line.substr(at + kPhrase.size()));
  std::string_view when = rest, reason;
  if (size_t comma = rest.find(", "); comma != std::string_view::npos) {
    when = rest.substr(0, comma);
    reason = rest.substr(comma + 2);
  }
  auto t = base::time::ParseRFC3339(when);
  if (!t.ok()) return std::nullopt;
  return Started{*t, std::string(reason)};
}

Time Keeper::now() { return Now ? Now() : clock().Now(); }

base::time::Clock& Keeper::clock() { return Clock != nullptr ? *Clock : base::time::SystemClock(); }

void Keeper::logf(const std::string& line) {
  if (Logger) Logger->Print(line);
}

Error Keeper::start(const Time& t, std::string_view reason) {
  // The file is emptied in place, never created, moved or replaced:
  // dnsmasq keeps writing to the descriptor it has until it reopens.
  int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::fs::PathError("open", Path, errno);
  if (::ftruncate(fd, 0) != 0) {
    Error err = base::fs::PathError("truncate", Path, errno);
    ::close(fd);
    return err;
  }
  if (Error err = base::fs::WriteAll(fd, Marker(t, reason), Path); !err.ok()) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return base::fs::PathError("close", Path, errno);
  if (Reopen) {
    if (Error err = Reopen(); !err.ok()) logf(Format("dnsmasq was not told to reopen its log: %v", err));
  }
  logf(Format("started the DNS log again, %s", reason));
  return Error();
}

std::string Keeper::Tick(const Context& ctx) {
  Time t = now();
  std::string today = DayOf(t);
  if (day_.empty()) {
    day_ = today;
    // A log started on an earlier day is restarted at the first check
    // after the broker starts.
    if (auto m = markerIn(Path)) day_ = DayOf(InZoneOf(m->At, t));
  }
  if (today != day_) {
    Error err = start(t, kAtMidnight);
    if (!err.ok() && !base::fs::IsNotExist(err)) {
      // The day stays, so the next check tries again; the midnight work
      // waits for the restart.
      logf(Format("the DNS log could not be started again at midnight: %v", err));
      return "";
    }
    day_ = today;
    if (Midnight) Midnight(ctx);
    return !err.ok() ? "" : std::string(kAtMidnight);
  }
  const int64_t limit = Max > 0 ? Max : kDefaultMax;
  if (size(Path) > limit) {
    if (Error err = start(t, kTooLarge); !err.ok()) {
      logf(Format("the DNS log could not be started again: %v", err));
      return "";
    }
    return std::string(kTooLarge);
  }
  return "";
}

void Keeper::Run(const Context& ctx, Duration period) {
  base::sync::Ticker ticker(period, clock());
  Tick(ctx);
  while (ticker.Wait(ctx)) Tick(ctx);
}

}  // namespace zevra::dnslog
