/*
 * Turns a request path into an open file and answers with that file, a directory's index.html or a
 * listing. Both public functions end in serveFile, which opens the path, redirects where the URL
 * has the wrong form, and passes directories to dirList and files to serveContent. There the
 * conditional headers are settled first, then the Range header, and only then do headers and bytes
 * go out. An Etag or Content-Type already set on the ResponseWriter takes part in those decisions,
 * so a caller must set them beforehand.
 */
#include "internal/base/http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

namespace {

using format::Format;

// The outcome of one conditional header. kNone means it is absent or cannot be used, which leaves
// the decision to the next check.
enum class Cond { kNone, kTrue, kFalse };

// An open descriptor with the stat data read from it. It owns fd and closes it when destroyed, so
// copying is barred: two copies would close the same number twice.
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd(o.fd), st(o.st) { o.fd = -1; }
  // Swaps the descriptors, so the one held before is closed when o is destroyed. serveFile relies
  // on this when an index.html replaces its directory.
  File& operator=(File&& o) noexcept {
    std::swap(fd, o.fd);
    st = o.st;
    return *this;
  }
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  bool dir() const { return S_ISDIR(st.st_mode); }
  time::Time modtime() const { return time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

  int fd = -1;
  struct stat st {};
};

// The file, or the errno that opening it gave.
int openFile(const std::string& path, File& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return errno;
  // Asks the descriptor, not the path, so the data belongs to the file opened even if the name is
  // replaced meanwhile. On failure fd stays in f, whose destructor closes it.
  if (::fstat(f.fd, &f.st) != 0) return errno;
  return 0;
}

void writeOpenError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    WriteError(w, "404 page not found", kStatusNotFound);
  } else if (err == EACCES || err == EPERM) {
    WriteError(w, "403 Forbidden", kStatusForbidden);
  } else {
    WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
  }
}

void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.header().Set("Location", target);
  w.WriteHeader(kStatusMovedPermanently);
}

bool isZeroTime(const time::Time& t) { return t.IsZero() || t.Unix() == 0; }

// HTTP dates carry whole seconds. With the fraction kept, a file changed at 1700000000.5 would
// look newer than its own Last-Modified, and a client sending that value back would get no 304.
time::Time seconds(const time::Time& t) { return time::Unix(t.Unix()); }

void setLastModified(ResponseWriter& w, const time::Time& modtime) {
  if (!isZeroTime(modtime)) w.header().Set("Last-Modified", FormatTime(modtime));
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Splits at commas, trims each piece and drops the empty ones, so a trailing comma adds nothing.
// parseRange splits its list of ranges with it too.
std::vector<std::string> etagList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string t = trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!t.empty()) out.push_back(t);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string_view opaque(std::string_view etag) { return etag.substr(0, 2) == "W/" ? etag.substr(2) : etag; }

// Needs a quoted tag, so W/"a" does not strongly match even itself, and an empty Etag matches
// nothing. weakMatch compares past the W/ mark instead.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }
bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// Compares with the Etag already set on the response; when there is none, only * can match.
Cond checkIfMatch(ResponseWriter& w, Request& r) {
  const std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  const std::string etag = w.header().Get("Etag");
  for (const auto& t : etagList(im)) {
    if (t == "*" || strongMatch(t, etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond checkIfUnmodifiedSince(Request& r, const time::Time& modtime) {
  const std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = ParseTime(ius);
  if (!t.ok()) return Cond::kNone;
  return seconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  const std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  const std::string etag = w.header().Get("Etag");
  for (const auto& t : etagList(inm)) {
    if (t == "*" || (!etag.empty() && weakMatch(t, etag))) return Cond::kFalse;
  }
  return Cond::kTrue;
}

Cond checkIfModifiedSince(Request& r, const time::Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = ParseTime(ims);
  if (!t.ok()) return Cond::kNone;
  return seconds(modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether the Range still fits the client's partial copy. Doubt leads to the whole file:
// an unknown modtime or an unreadable date gives kFalse here, where the other date checks give
// kNone.
Cond checkIfRange(ResponseWriter& w, Request& r, const time::Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || ir.substr(0, 2) == "W/") {
    return strongMatch(ir, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (isZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseTime(ir);
  if (!t.ok()) return Cond::kFalse;
  return t->Unix() == modtime.Unix() ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// True when the preconditions answered the request already; range gets the
// Range header that still applies.
bool checkPreconditions(ResponseWriter& w, Request& r, const time::Time& modtime, std::string& range) {
  // If-Unmodified-Since counts only without an If-Match, and If-Modified-Since below only without
  // an If-None-Match, since a tag can tell apart two versions made within the same second.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(r, modtime) == Cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue: break;
  }
  range = r.header.Get("Range");
  // A stale If-Range drops the Range, so the client gets the whole current file with 200 instead
  // of bytes that do not fit its older part.
  if (!range.empty() && checkIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return false;
}

// A span already cut to the file, with a length of at least 1. ContentRange names the last byte
// inclusively: start 2 and length 3 of 10 give "bytes 2-4/10".
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const { return Format("bytes %d-%d/%d", start, start + length - 1, size); }
};

// More ranges than this in one request are answered with the whole file.
constexpr size_t kMaxRanges = 16;

// Whether two of the ranges share a byte.
bool overlapping(std::vector<ByteRange> ranges) {
  // Sorts a copy, because the caller sends the parts in the order asked for. Once sorted by start,
  // comparing neighbours is enough: a range that reaches any later one also reaches the next. 0-1
  // and 2-3 only touch, as 2 is not below 0 + 2.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); i++) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

const Error ErrNoOverlap = errors::New("invalid range: failed to overlap");
const Error ErrInvalidRange = errors::New("invalid range");

bool parseInt(const std::string& s, int64_t& out) {
  // Only digits pass, so no sign gets through, and 18 of them stay below the int64_t limit, so
  // stoll cannot throw.
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = std::stoll(s);
  return true;
}

// Go's parseRange.
Result<std::vector<ByteRange>> parseRange(const std::string& s, int64_t size) {
  // An empty list returned as success means the whole file. Ranges outside the file are skipped,
  // and ErrNoOverlap is returned only when none is left: for 10 bytes, "bytes=-0,1-2" still gives
  // 1-2.
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  const std::string prefix = "bytes=";
  if (s.compare(0, prefix.size(), prefix) != 0) return ErrInvalidRange;
  bool no_overlap = false;
  for (const std::string& part : etagList(s.substr(prefix.size()))) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) return ErrInvalidRange;
    const std::string start = trim(std::string_view(part).substr(0, dash));
    const std::string end = trim(std::string_view(part).substr(dash + 1));
    ByteRange r;
    int64_t i = 0;
    if (start.empty()) {
      // A suffix: the last end bytes.
      if (end.empty() || !parseInt(end, i)) return ErrInvalidRange;
      if (i > size) i = size;
      // The last no bytes (a suffix of 0, or any of an empty file) are
      // none at all: no range there to send.
      if (i == 0) {
        no_overlap = true;
        continue;
      }
      r.start = size - i;
      r.length = size - r.start;
    } else {
      if (!parseInt(start, i)) return ErrInvalidRange;
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        if (!parseInt(end, i) || r.start > i) return ErrInvalidRange;
        // An end past the file is cut to the last byte: 8-100 of 10 bytes makes i 9 and the length
        // 2.
        if (i >= size) i = size - 1;
        r.length = i - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return ErrNoOverlap;
  return ranges;
}

// Reads at explicit offsets, so the descriptor's own position plays no part. If the file has
// become shorter since fstat, pread returns 0 and the copy stops early with false.
bool copyRange(ResponseWriter& w, int fd, int64_t start, int64_t length) {
  char buf[32 * 1024];
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(length, sizeof buf)), start);
    if (n <= 0) return false;
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n))).ok()) return false;
    start += n;
    length -= n;
  }
  return true;
}

std::string extOf(const std::string& name) {
  const std::string base = fs::Base(name);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

void serveContent(ResponseWriter& w, Request& r, const std::string& name, const File& f) {
  const time::Time modtime = f.modtime();
  setLastModified(w, modtime);
  std::string range;
  if (checkPreconditions(w, r, modtime, range)) return;
  int code = kStatusOK;
  std::string ctype;
  // A type set by the caller wins, then the extension, then a look at up to 512 leading bytes. A
  // failed read counts as empty content.
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(extOf(name));
    if (ctype.empty()) {
      char buf[512];
      const ssize_t n = ::pread(f.fd, buf, sizeof buf, 0);
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }
  const int64_t size = f.st.st_size;
  auto ranges = parseRange(range, size);
  if (!ranges.ok()) {
    if (errors::Is(ranges.error(), ErrNoOverlap)) w.header().Set("Content-Range", Format("bytes */%d", size));
    WriteError(w, ranges.error().message(), kStatusRequestedRangeNotSatisfiable);
    return;
  }
  int64_t sum = 0;
  for (const auto& br : *ranges) sum += br.length;
  // Asking for more than the whole is asking for the whole; so is asking
  // for many ranges, or for ranges that overlap, each of which makes the
  // answer larger than the file (many one-byte ranges make it many times
  // the request).
  if (sum > size || ranges->size() > kMaxRanges || overlapping(*ranges)) ranges->clear();

  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges->size() == 1) {
    send_size = (*ranges)[0].length;
    code = kStatusPartialContent;
    w.header().Set("Content-Range", (*ranges)[0].ContentRange(size));
  } else if (ranges->size() > 1) {
    boundary = crypto::RandomHex(30);
    send_size = 0;
    // Builds the part heads before anything is written, because Content-Length must count them.
    // Those after the first begin with the CRLF that ends the previous part. They carry ctype, the
    // file's own type, as the response's Content-Type becomes the multipart one below.
    for (size_t i = 0; i < ranges->size(); i++) {
      part_heads.push_back((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                           (*ranges)[i].ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n");
      send_size += static_cast<int64_t>(part_heads.back().size()) + (*ranges)[i].length;
    }
    send_size += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    code = kStatusPartialContent;
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) w.header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges->empty()) {
    (void)copyRange(w, f.fd, 0, size);
  } else if (ranges->size() == 1) {
    (void)copyRange(w, f.fd, (*ranges)[0].start, (*ranges)[0].length);
  } else {
    for (size_t i = 0; i < ranges->size(); i++) {
      if (!w.Write(part_heads[i]).ok() || !copyRange(w, f.fd, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
  }
}

void dirList(ResponseWriter& w, const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Flag 0 follows symbolic links, so a link to a directory gets the slash too. An entry whose
      // stat fails is listed without it.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
      names.push_back(name);
    }
    ::closedir(d);
  } else {
    WriteError(w, "Error reading directory", kStatusInternalServerError);
    return;
  }
  std::sort(names.begin(), names.end());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    URL u;
    u.path = name;
    // The name is escaped twice for the link: u.String() makes it fit for a URL, and HTMLEscape
    // makes that URL fit for the attribute.
    out += "<a href=\"" + detail::HTMLEscape(u.String()) + "\">" + detail::HTMLEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Go's serveFile: name is a cleaned absolute path below root.
void serveFile(ResponseWriter& w, Request& r, const std::string& root, const std::string& name, bool redirect) {
  if (endsWith(r.url.path, "/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  std::string path = root + name;
  File f;
  if (int err = openFile(path, f)) {
    writeOpenError(w, err);
    return;
  }
  const std::string& url = r.url.path;
  // True for FileServer only, where URL names mirror the disk. The path given to ServeFile need
  // not resemble the URL, so a slash after a file name is left alone there.
  if (redirect) {
    if (f.dir()) {
      if (url.empty() || url.back() != '/') {
        localRedirect(w, r, fs::Base(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      localRedirect(w, r, "../" + fs::Base(url));
      return;
    }
  }
  if (f.dir()) {
    // Reached without the slash only when redirect is false. The slash is still needed, because
    // relative links in an index or listing resolve against the request URL.
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, fs::Base(url) + "/");
      return;
    }
    std::string index = path;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    File ff;
    // An index.html that is missing, cannot be opened or is a directory leads to the listing.
    // Otherwise f and path change together, so serveContent sees the index file's size, date and
    // extension.
    if (openFile(index, ff) == 0 && !ff.dir()) {
      f = std::move(ff);
      path = index;
    }
  }
  if (f.dir()) {
    if (checkIfModifiedSince(r, f.modtime()) == Cond::kFalse) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, f.modtime());
    dirList(w, path);
    return;
  }
  serveContent(w, r, path, f);
}

// Finds ".." only as a whole segment between slashes or backslashes: /a/../b is caught, /a..b is
// not.
bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of("/\\", start);
    if (v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

Handler FileServer(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root](ResponseWriter& w, Request& r) {
    if (r.url.path.empty() || r.url.path[0] != '/') r.url.path = "/" + r.url.path;
    serveFile(w, r, root, fs::Clean(r.url.path), true);
  };
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  if (containsDotDot(r.url.path)) {
    WriteError(w, "invalid URL path", kStatusBadRequest);
    return;
  }
  const std::string dir = fs::Dir(path);
  // Splits path for serveFile to join again: /srv/app.js becomes /srv and /app.js. For a file
  // directly under / the directory is emptied, as the join would otherwise start with two slashes.
  serveFile(w, r, dir == "/" ? "" : dir, "/" + fs::Base(path), false);
}

}  // namespace zevra::base::http
