/*
 * Registers two verbs: one lists the declared logs and whether each is present, the other returns
 * the last lines of one of them. Both go through locate, which settles whether a log comes from
 * its file or from the system journal. A read then takes tail or journalLines, and both feed their
 * lines one by one into a keeper, which filters them and holds no more than the number asked for.
 * Both also look at 2 MiB of text at most, so a huge log costs little memory. Nothing is kept
 * between calls; the file system is looked at anew each time.
 */
#include "internal/broker/coreverbs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/broker/proto/proto.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::coreverbs {

namespace {

namespace json = base::json;
using base::errors::Error;
using base::format::Errorf;
using server::VerbResult;

// The longest line a reader accepts, 1 MiB, which is half of kTailWindow. In tail a longer line
// fails the read; in journalLines it ends the reading early.
constexpr size_t kMaxLine = 1 << 20;
constexpr int64_t kMaxLines = 500;
constexpr base::time::Duration kJournalLimit = 15 * base::time::kSecond;

// Out of range means the full 500, not the nearest bound: 20 stays 20, but 0, -3 and 501 all give
// 500. The result is at least 1, which the casts to size_t below rely on.
int64_t wanted(int64_t n) { return n >= 1 && n <= kMaxLines ? n : kMaxLines; }

// Keeps the last n matching lines.
struct keeper {
  size_t n;
  // A reference, so the caller's string must outlive the keeper.
  const std::string& match;
  std::deque<std::string> kept;
  // Set when a matching older line was pushed out; tail also sets it when it starts partway into
  // the file.
  bool truncated = false;
  // The filter comes before the count, so n counts matching lines only. With n = 2 and no match
  // text, adding a, b, c leaves b, c and sets truncated.
  void add(std::string line) {
    if (!match.empty() && line.find(match) == std::string::npos) return;
    kept.push_back(std::move(line));
    if (kept.size() > n) {
      kept.pop_front();
      truncated = true;
    }
  }
};

std::string sortedIDs() {
  std::vector<std::string> ids;
  for (const logSource& s : logSources()) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

struct logsArgs {
  std::string id;
  // Left out of the request it stays 0, which wanted turns into 500.
  int64_t lines = 0;
  std::string match;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("lines", lines);
    f("match", match);
  }
  // The read verb dereferences what findLog returns without looking, so an unknown id has to be
  // refused here.
  Error Problem() const {
    if (id.empty()) return proto::Errorf(proto::kEBADARGS, "%s", "which log? give an id from core.logs.list");
    if (findLog(id) == nullptr) {
      return proto::Errorf(proto::kEBADARGS, "%q is not a log this zevra shows; it shows %s", id, sortedIDs());
    }
    return Error();
  }
};

struct where {
  std::string path;
  bool journal = false;
};

where locate(const LogsConfig& cfg, const logSource& s) {
  where w;
  // The file name under Dir is the declared id, not text from the caller.
  w.path = cfg.Dir.empty() ? s.Path : base::fs::Join(cfg.Dir, s.ID);
  struct stat st{};
  // The journal stands in only when no log_dir is set, a reader is configured, the log names
  // journal arguments and stat on its file fails. Any stat failure counts, not just a missing
  // file.
  w.journal = cfg.Dir.empty() && !cfg.Journalctl.empty() && s.Journal.has_value() && ::stat(w.path.c_str(), &st) != 0;
  return w;
}

// Needs s.Journal to hold a value, which locate has checked whenever it chose the journal.
base::errors::Result<tailResult> journalLines(const base::context::Context& ctx, const std::string& reader, int64_t n,
                                              const std::string& match, const logSource& s) {
  n = wanted(n);
  base::exec::Command cmd;
  // With match text, 10000 entries are asked for, because the filtering happens here: a request
  // for 50 matching lines needs far more than 50 to search. Without it, n entries are enough.
  cmd.argv = {reader, "--no-pager", "--quiet", "--output=short",
              "--lines=" + std::to_string(match.empty() ? n : 10000)};
  for (const std::string& a : *s.Journal) cmd.argv.push_back(a);
  // The first 2 MiB are kept and the rest is read and thrown away, so a
  // journal with long lines never sits in memory whole.
  cmd.stdout_limit = static_cast<size_t>(kTailWindow);
  base::errors::Result<base::exec::Output> out =
      base::exec::Run(base::context::Scoped(base::context::WithTimeout(ctx, kJournalLimit)), cmd);
  if (!out.ok()) return Errorf("reading the journal: %s", out.error().message());
  // The reader ran but reported failure. Its own words on stderr say more than the exit status, so
  // they are preferred when there are any.
  if (Error err = out->Err(); !err.ok()) {
    std::string text(conftext::TrimSpace(out->stderr_data));
    return Errorf("reading the journal: %s", text.empty() ? err.message() : text);
  }
  base::fs::LineReader lines = base::fs::LineReader::FromString(std::move(out->stdout_data), kMaxLine);
  keeper k{static_cast<size_t>(n), match, {}, false};
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) break;  // the end, or a line too long: what was kept stands
    k.add(std::move(*line));
  }
  return tailResult{{k.kept.begin(), k.kept.end()}, k.truncated};
}

json::Array linesArray(const std::vector<std::string>& lines) {
  json::Array a;
  for (const std::string& l : lines) a.emplace_back(json::Value(l));
  return a;
}

}  // namespace

// Reads forward from at most kTailWindow before the end and lets the keeper drop older lines, so
// match text is looked for in that window, not in the whole file.
base::errors::Result<tailResult> tail(const std::string& path, int64_t n, const std::string& match) {
  n = wanted(n);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The errno goes into the error so that the read verb can tell a missing file from other
  // failures.
  if (fd < 0) return base::fs::PathError("open", path, errno);
  // Closes the descriptor on each of the returns below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st{};
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // log is rotated meanwhile.
  if (::fstat(fd, &st) != 0) return base::fs::PathError("stat", path, errno);
  keeper k{static_cast<size_t>(n), match, {}, false};
  bool skip_first = false;
  // A file of exactly 2 MiB is read from its beginning. One 100 bytes larger gives start = 100 and
  // the byte at 99 is examined; start is at least 1 here, so start - 1 is a valid offset.
  if (st.st_size > kTailWindow) {
    k.truncated = true;
    // Start one byte early: when that byte ends a line, the window begins
    // with a whole line, which is kept like any other; otherwise the
    // window's first line is the end of a longer one and is dropped.
    off_t start = static_cast<off_t>(st.st_size - kTailWindow);
    char before = 0;
    if (::pread(fd, &before, 1, start - 1) != 1) return base::fs::PathError("read", path, errno);
    // pread leaves the file offset alone, so the reader still has to be placed at the window's
    // start.
    if (::lseek(fd, start, SEEK_SET) < 0) return base::fs::PathError("seek", path, errno);
    skip_first = before != '\n';
  }
  base::fs::LineReader lines = base::fs::LineReader::FromFd(fd, kMaxLine);
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      // The end of the file is the normal way out. Any other error fails the whole read, unlike in
      // journalLines, where the lines so far are returned.
      if (base::errors::Is(line.error(), base::fs::ErrEOF)) break;
      return Errorf("reading %s: %w", path, line.error());
    }
    if (skip_first) {
      skip_first = false;
      continue;
    }
    k.add(std::move(*line));
  }
  return tailResult{{k.kept.begin(), k.kept.end()}, k.truncated};
}

Error RegisterLogVerbs(server::Registry& reg, const LogsConfig& cfg) {
  // The files both verbs declare they read. The choice of path repeats the one in locate and must
  // stay in step with it.
  std::vector<server::UnveilPath> needs;
  for (const logSource& s : logSources()) {
    needs.push_back({cfg.Dir.empty() ? s.Path : base::fs::Join(cfg.Dir, s.ID), "r"});
  }

  // cfg is captured by copy because the verb runs after this function has returned.
  auto list = [cfg](const base::context::Context&, const proto::Request&) -> base::errors::Result<VerbResult> {
    json::Array logs;
    for (const logSource& s : logSources()) {
      json::Object o;
      o["id"] = json::Value(s.ID);
      o["about"] = json::Value(s.About);
      o["sensitive"] = s.Sensitive;
      where w = locate(cfg, s);
      struct stat st{};
      // Size and time are given for a file only. An entry from the journal says present on the
      // strength of its declared arguments; the journal itself is not asked.
      if (::stat(w.path.c_str(), &st) == 0) {
        o["present"] = true;
        o["bytes"] = static_cast<int64_t>(st.st_size);
        o["modified"] = json::Value(base::time::Unix(st.st_mtim.tv_sec, 0).UTC().FormatRFC3339());
      } else if (w.journal) {
        o["present"] = true;
        o["from"] = "journal";
      } else {
        o["present"] = false;
      }
      logs.emplace_back(std::move(o));
    }
    VerbResult::Map m;
    m["logs"] = std::move(logs);
    return VerbResult::FromMap(std::move(m));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.logs.list",
      .Module = "core",
      .Summary = "List the logs this zevra will show.",
      .Needs = needs,
      .Run = list,
  }));

  auto read = [cfg](const base::context::Context& ctx, const logsArgs& a,
                    const proto::Request&) -> base::errors::Result<VerbResult> {
    const logSource* s = findLog(a.id);
    where w = locate(cfg, *s);
    VerbResult::Map m;
    m["id"] = json::Value(s->ID);
    base::errors::Result<tailResult> got = w.journal ? journalLines(ctx, cfg.Journalctl, a.lines, a.match, *s)
                                                     : tail(w.path, a.lines, a.match);
    if (!got.ok()) {
      // A log whose file does not exist is an answer, with present false and no lines, not a
      // failure. Other errors, and all journal errors, are reported as EFAILED.
      if (!w.journal && base::fs::IsNotExist(got.error())) {
        m["present"] = false;
        m["lines"] = json::Array();
        return VerbResult::FromMap(std::move(m));
      }
      return proto::Errorf(proto::kEFAILED, "%s", got.error().message());
    }
    m["present"] = true;
    m["lines"] = linesArray(got->lines);
    m["truncated"] = got->truncated;
    if (w.journal) m["from"] = "journal";
    return VerbResult::FromMap(std::move(m));
  };
  return reg.Add(server::TypedVerb<logsArgs>(
      {
          .Name = "core.logs.read",
          .Module = "core",
          // The audit and authentication logs say who signed in and who
          // changed what; module programs have no reason to read them
          // through the broker.
          .CoreOnly = true,
          .Summary = "Read the end of one of the declared logs.",
          .HighVolume = true,
          .Needs = needs,
      },
      {.Run = read}));
}

}  // namespace zevra::broker::coreverbs
