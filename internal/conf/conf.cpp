/*
 * Turns a file of "key = value" lines into a map, answers typed lookups from it and can write
 * settings back. Load fills the map through readLine; the lookups fall back to the caller's
 * default when a key is absent or its value unreadable. SetKeys does not use the map: it reads the
 * file again, edits it as a list of lines and checks with the same readLine that each new value
 * survives. Load also opens the process-wide trace, a mutex-guarded file to which Str appends the
 * text it returns, also when List calls it.
 */
#include "internal/conf/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/syserr.h"
#include "internal/durable/durable.h"

namespace zevra::conf {

namespace {

using base::format::Errorf;
using base::format::Format;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// How the reader takes one line. kSkip: empty or only a comment.
struct Line {
  enum Kind { kSkip, kAssign, kNoEquals, kEmptyKey } kind = kSkip;
  std::string_view key;
  std::string_view value;
};

// The one reading of a line, shared by Load and SetKeys so that the line
// SetKeys rewrites is the line whose value the reader takes.
Line readLine(std::string_view raw) {
  Line l;
  // The comment goes first, before quotes are looked at, so a "#" inside quotes also cuts: a =
  // "x#y" gives x.
  std::string_view s = raw.substr(0, raw.find('#'));
  s = trim(s);
  if (s.empty()) return l;
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) {
    l.kind = Line::kNoEquals;
    return l;
  }
  l.key = trim(s.substr(0, eq));
  if (l.key.empty()) {
    l.kind = Line::kEmptyKey;
    return l;
  }
  // Blanks go before the quotes, so blanks inside the quotes stay: the value " b " keeps one at
  // each end.
  std::string_view v = trim(s.substr(eq + 1));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  l.kind = Line::kAssign;
  l.value = v;
  return l;
}

}  // namespace

std::string KeyOf(std::string_view line) {
  const Line l = readLine(line);
  return l.kind == Line::kAssign ? std::string(l.key) : std::string();
}

namespace {

// The lookup trace: opened by the first Load, written by every text
// lookup.
struct Trace {
  std::mutex mu;
  bool opened = false;
  int fd = -1;
};

// Never freed, so a lookup made while static objects are being destroyed still finds a valid
// mutex.
Trace& trace() {
  static Trace* t = new Trace;  // lives until the process ends
  return *t;
}

void openTrace() {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.opened) return;
  // Set before the variable is read, so the first Load decides for the whole process: a variable
  // set later has no effect and a failed open is not retried.
  t.opened = true;
  const char* path = std::getenv("ZEVRA_CONF_TRACE");
  if (path == nullptr || *path == '\0') return;
  t.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void traceLookup(std::string_view key, std::string_view value) {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.fd < 0) return;
  std::string line;
  line.reserve(key.size() + value.size() + 2);
  line.append(key).append("\t").append(value).append("\n");
  std::string_view rest = line;
  // A write may take only part of the line or be interrupted, so the loop sends the rest. Any
  // other failure drops the remainder silently; the lookup itself goes on.
  while (!rest.empty()) {
    ssize_t n = ::write(t.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot pass limit. For 9223372036854775808 without a
    // sign, v is 922337203685477580 at the last digit and (limit - 8) / 10 is 922337203685477579,
    // so it is refused; with a minus the limit is one higher and it fits.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so it cannot be cast and negated like the
  // others.
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool usableKey(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::pair<Conf, Error> Load(std::string_view path_view) {
  openTrace();
  Conf c;
  c.path_ = std::string(path_view);
  const std::string& path = c.path_;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // path refers into c, but std::move(c) only casts: the Conf is moved when the pair is built,
  // after PathError has used path.
  if (fd < 0) return {std::move(c), base::fs::PathError("open", path, errno)};
  base::fs::LineReader lines = base::fs::LineReader::FromFd(fd, kMaxLine);
  Error err;
  for (;;) {
    base::errors::Result<std::string> r = lines.ReadLine();
    if (!r.ok()) {
      if (!base::errors::Is(r.error(), base::fs::ErrEOF)) {
        // lines() counts the lines already returned, so the one that failed is one further.
        err = Errorf("%s:%d: %w", path, lines.lines() + 1, r.error());
      }
      break;
    }
    const size_t n = lines.lines();
    Line l = readLine(*r);
    if (l.kind == Line::kSkip) continue;
    if (l.kind == Line::kNoEquals) {
      err = Error::New(Format("%s:%d: expected \"key = value\"", path, n));
      break;
    }
    if (l.kind == Line::kEmptyKey) {
      err = Error::New(Format("%s:%d: empty key", path, n));
      break;
    }
    // Copies are needed because l holds views into r, which ends with this pass of the loop.
    // Assigning over an earlier entry makes the last line win.
    c.kv_.insert_or_assign(std::string(l.key), std::string(l.value));
  }
  ::close(fd);
  return {std::move(c), err};
}

std::string Conf::Str(std::string_view key, std::string_view def) const {
  auto it = kv_.find(key);
  std::string v = (it == kv_.end() || it->second.empty()) ? std::string(def) : it->second;
  // Records the value handed out, default included. Bool, Int and Dur read kv_ directly and leave
  // no trace line.
  traceLookup(key, v);
  return v;
}

bool Conf::Bool(std::string_view key, bool def) const {
  auto it = kv_.find(key);
  if (it == kv_.end()) return def;
  for (std::string_view t : {"1", "yes", "on", "true"}) {
    if (equalFold(it->second, t)) return true;
  }
  for (std::string_view f : {"0", "no", "off", "false"}) {
    if (equalFold(it->second, f)) return false;
  }
  return def;
}

int64_t Conf::Int(std::string_view key, int64_t def) const {
  auto it = kv_.find(key);
  if (it == kv_.end()) return def;
  return parseInt(it->second).value_or(def);
}

base::time::Duration Conf::Dur(std::string_view key, base::time::Duration def) const {
  auto it = kv_.find(key);
  if (it == kv_.end()) return def;
  base::errors::Result<base::time::Duration> d = base::time::ParseDuration(it->second);
  return d.ok() ? *d : def;
}

std::vector<std::string> Conf::List(std::string_view key) const {
  std::vector<std::string> out;
  const std::string v = Str(key, "");
  std::string_view rest = v;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Error Conf::SetKeys(const std::map<std::string, std::string>& pairs) const {
  if (pairs.empty()) return Error();
  // Every pair is checked before the file is touched, so one bad pair keeps the good ones from
  // being written too.
  for (const auto& [key, value] : pairs) {
    if (!usableKey(key)) return Error::New(Format("conf: %q is not a usable key name", key));
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Error::New(Format("conf: the value for %q spans lines", key));
    }
    // A "#" would start a comment, and white space or quotes at the ends
    // would be trimmed: the next start would read another value than the
    // one reported as saved. A line over the reader's limit would stop
    // that reading altogether.
    const std::string line = key + " = " + value;
    if (line.size() > kMaxLine || readLine(line).value != value) return Error::New(Format("conf: the value for %q would not read back as written", key));
  }

  // Works on the file as it is now, not on kv_, so edits made since Load are kept. A missing file
  // fails here and is not created.
  base::errors::Result<std::string> text = base::fs::ReadFile(path_);
  if (!text.ok()) return text.error();

  std::vector<std::string> lines;
  {
    std::string_view rest = *text;
    for (;;) {
      const size_t nl = rest.find('\n');
      // Text ending in a line feed yields a last empty element, so joining with line feeds
      // restores the untouched lines byte for byte.
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  // The reader takes the last assignment, so that is the line to rewrite.
  std::map<std::string, size_t, std::less<>> last;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line l = readLine(lines[i]);
    if (l.kind == Line::kAssign && pairs.count(std::string(l.key)) > 0) last.insert_or_assign(std::string(l.key), i);
  }
  std::vector<std::string> appended;
  for (const auto& [key, value] : pairs) {
    auto it = last.find(key);
    if (it != last.end()) {
      lines[it->second] = key + " = " + value;
    } else {
      appended.push_back(key + " = " + value);
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (!appended.empty()) {
    // The appended text gets no final line feed, so the next append starts by adding one.
    if (out.empty() || out.back() != '\n') out += '\n';
    for (size_t i = 0; i < appended.size(); ++i) {
      if (i > 0) out += '\n';
      out += appended[i];
    }
  }
  return durable::WriteFile(path_, out, 0640);
}

}  // namespace zevra::conf
