/*
 * Unpacks a gzip-compressed tar bundle into a folder, checks its description and builds the apt
 * line for the repository inside. Extract passes each entry's name through cleanName, writes files
 * within the limits on count and size, and only then reads bundle.json and runs Check on it. For
 * and SourcesLine work on a Meta that has passed Check: the first compares it with the module and
 * machine, the second prints its fields unescaped. ReleaseInfo stands apart and picks three fields
 * out of a Release text.
 */
#include "internal/pkgbundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"

namespace zevra::pkgbundle {

namespace {

using base::format::Errorf;
using base::format::Format;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A lower-case letter or digit, then at most 63 of [a-z0-9.+_-].
bool word(std::string_view s) {
  // No slash, space or leading dot gets through. Extract relies on that when it uses Suite as a
  // folder name, and SourcesLine when it puts the words between spaces.
  if (s.empty() || s.size() > 64 || !lowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lowerOrDigit(c) && c != '.' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

// At least two characters of [a-z0-9+.-], beginning with a letter or
// digit and ending with a letter, digit or "+".
bool bundlePackage(std::string_view s) {
  // The length is tested first because front and back need a text that is not empty.
  if (s.size() < 2 || !lowerOrDigit(s.front())) return false;
  if (!lowerOrDigit(s.back()) && s.back() != '+') return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

// Must stay in calendar order: the index plus one is the month's number.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Callers fix the length at two or four digits before or while calling, so v cannot overflow. On
// failure out is left as it was.
bool digits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 MST" or "... -0700". A zone abbreviation
// counts as UTC: Debian writes "UTC", and no other abbreviation names an
// offset that could be trusted.
bool parseReleaseDate(std::string_view v, base::time::Time* out) {
  std::vector<std::string> f = conftext::Fields(v);
  // Splitting leaves the comma on the weekday, so "Mon," has four characters. Its name is not
  // compared with the date.
  if (f.size() != 6 || f[0].size() != 4 || f[0].back() != ',') return false;
  int day = 0, year = 0, hour = 0, min = 0, sec = 0;
  if (f[1].size() != 2 || !digits(f[1], &day) || day < 1 || day > 31) return false;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (f[2] == kMonths[i]) month = i + 1;
  }
  if (month == 0 || f[3].size() != 4 || !digits(f[3], &year)) return false;
  const std::string& hms = f[4];
  // The length test comes first, since the fixed positions after it need all eight characters. A
  // second of 60 is accepted because a leap second is written that way.
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':' || !digits(hms.substr(0, 2), &hour) ||
      !digits(hms.substr(3, 2), &min) || !digits(hms.substr(6, 2), &sec) || hour > 23 || min > 59 || sec > 60) {
    return false;
  }
  int offset = 0;
  const std::string& zone = f[5];
  if (zone[0] == '+' || zone[0] == '-') {
    int hh = 0, mm = 0;
    if (zone.size() != 5 || !digits(zone.substr(1, 2), &hh) || !digits(zone.substr(3, 2), &mm)) return false;
    // +0130 gives (1 * 60 + 30) * 60 = 5400 seconds. The offset is subtracted below to reach UTC,
    // so 15:04:05 +0130 becomes 13:34:05.
    offset = (hh * 60 + mm) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    if (zone.size() < 3) return false;
    for (char c : zone) {
      if (c < 'A' || c > 'Z') return false;
    }
  }
  *out = base::time::DateUTC(year, month, day, hour, min, sec).Add(-offset * base::time::kSecond);
  return true;
}

// Lets unique_ptr free the libarchive reader on each of Extract's many early returns.
struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool ModuleID(std::string_view s) {
  if (s.size() < 2 || s.size() > 16 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s.substr(1)) {
    if (!lowerOrDigit(c) && c != '_') return false;
  }
  return true;
}

void Meta::JsonFields(base::json::Fields& f) {
  f("format", Format);
  f("module", Module);
  f("packages", Packages);
  f("suite", Suite);
  f("components", Components);
  f("arch", Arch);
  f("origin", Origin, base::json::kOmitEmpty);
  f("made", Made, base::json::kOmitEmpty);
}

Error Check(const Meta& m) {
  // Tested before the other fields, so a bundle of another format is reported as such and not as
  // one with faulty fields.
  if (m.Format != kFormat) return Errorf("this bundle is format %d; this zevra reads format %d", m.Format, kFormat);
  if (!ModuleID(m.Module)) return Error::New("the bundle does not name a module");
  if (!word(m.Suite) || !word(m.Arch)) return Error::New("the bundle does not name its Debian release and architecture");
  if (m.Components.empty()) return Error::New("the bundle names no archive component");
  for (const std::string& c : m.Components) {
    if (!word(c)) return Errorf("%q is not an archive component", c);
  }
  if (m.Packages.empty()) return Error::New("the bundle names no packages");
  for (const std::string& p : m.Packages) {
    if (!bundlePackage(p)) return Errorf("%q is not a package name", p);
  }
  return Error();
}

Error For(const Meta& m, std::string_view module, const std::vector<std::string>& wanted, std::string_view arch,
          std::string_view codename) {
  if (m.Module != module) return Errorf("this bundle is for the %s module, not %s", m.Module, module);
  if (m.Arch != arch) return Errorf("this bundle is for %s machines and this one is %s", m.Arch, arch);
  // Suite has to be the codename itself: a bundle that says "stable" is refused on a machine whose
  // codename is "bookworm".
  if (m.Suite != codename) return Errorf("this bundle is for Debian %s and this machine runs %s", m.Suite, codename);
  // Packages beyond the wanted ones do no harm, and an empty wanted list passes.
  for (const std::string& w : wanted) {
    bool carried = false;
    for (const std::string& p : m.Packages) carried = carried || p == w;
    if (!carried) return Errorf("this bundle does not carry %s, which the module needs", w);
  }
  return Error();
}

std::pair<std::string, bool> cleanName(std::string_view name) {
  // A NUL would end the path early in C calls such as open, so the file written would not be the
  // one that was checked.
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {"", false};
  }
  // Has to run before Clean, which would fold "a/../b" into "b" and hide the step upwards.
  for (const std::string& part : conftext::Split(name, '/')) {
    if (part == "..") return {"", false};
  }
  std::string clean = base::fs::Clean(name);
  // Archives made from a folder often begin with an entry "./" for the folder itself; it cleans to
  // "." and comes back as an allowed empty name.
  if (clean == ".") return {"", true};
  if (clean == ".." || clean.rfind("../", 0) == 0) return {"", false};
  return {clean, true};
}

std::pair<Meta, Error> Extract(int fd, const std::string& target) {
  Meta meta;
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  if (!a) return {meta, Error::New("could not start reading the bundle")};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The result is kept until the filter has been looked at, so a file that is not gzip gets its
  // own message and not the one for a damaged bundle.
  const bool opened = archive_read_open_fd(a.get(), fd, 64 << 10) == ARCHIVE_OK;
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return {meta, Error::New("this is not a bundle (it is not a gzip file)")};
  }
  if (!opened) return {meta, Error::New("the bundle is damaged or cut short")};
  if (Error err = base::fs::MkdirAll(target, 0755); !err.ok()) return {meta, err};

  int64_t entries = 0;
  int64_t bytes = 0;
  const Error damaged = Error::New("the bundle is damaged or cut short");
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // With ARCHIVE_WARN the entry can still be used, so only the worse results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return {meta, damaged};
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto [rel, allowed] = cleanName(name);
    if (!allowed) return {meta, Errorf("the bundle holds a path that leaves it: %q", name)};
    if (rel.empty()) continue;
    ++entries;
    const std::string path = base::fs::Join(target, rel);
    const mode_t type = archive_entry_filetype(e);
    // A hard link can present itself as a regular file, so its link target is tested too. Links of
    // both kinds, devices and pipes end in the refusal at the bottom.
    if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      if (entries > kMaxEntries) return {meta, Errorf("the bundle holds more than %d files", kMaxEntries)};
      const int64_t size = archive_entry_size(e);
      // Comparing with what is left avoids a sum that a huge size could overflow. With 1000 MiB
      // already written, a file of 24 MiB still fits and a larger one is refused before it is
      // created.
      if (size < 0 || size > kMaxBytes - bytes) {
        return {meta, Errorf("the bundle unpacks to more than %d MB", kMaxBytes >> 20)};
      }
      // An archive may list a file without an entry for its folder, so the parents are made here.
      if (Error err = base::fs::MkdirAll(base::fs::Dir(path), 0755); !err.ok()) return {meta, err};
      // O_EXCL makes open fail if the name exists at all, even as a symbolic link. The mode is
      // fixed, so permission bits in the archive, including execute and setuid, are not carried
      // over.
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (out < 0) {
        return {meta, Errorf("the bundle holds %q twice, or it cannot be written: %v", name,
                             base::fs::SyscallError("open", errno))};
      }
      int64_t copied = 0;
      bool ok = true;
      char buf[64 << 10];
      while (ok && copied < size) {
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        // Zero before size bytes have arrived means the data ended early, and a negative value is
        // a read error; both are reported as damage. An empty file never enters the loop.
        if (n <= 0) {
          ok = false;
          break;
        }
        if (copied + n > size || !base::fs::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), path).ok()) {
          ok = false;
          break;
        }
        copied += n;
      }
      // Runs after a failed copy as well, to release the descriptor. Its result counts because
      // some file systems report a write error only on close.
      if (::close(out) != 0) ok = false;
      if (!ok || copied != size) return {meta, damaged};
      bytes += size;
    } else if (type == AE_IFDIR) {
      // Folders count towards the entry limit but add nothing to bytes.
      if (entries > kMaxEntries) return {meta, Errorf("the bundle holds more than %d files", kMaxEntries)};
      if (Error err = base::fs::MkdirAll(path, 0755); !err.ok()) return {meta, err};
    } else {
      return {meta, Errorf("the bundle holds %q, which is not a plain file", name)};
    }
  }

  // Read only once everything is unpacked, so the description may stand anywhere in the archive.
  base::errors::Result<std::string> text = base::fs::ReadFile(base::fs::Join(target, "bundle.json"));
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return {meta, Error::New("this is not a bundle (it has no bundle.json)")};
    return {meta, Error::New("the bundle's description is unreadable")};
  }
  if (!base::json::Unmarshal(*text, meta).ok()) return {meta, Error::New("the bundle's description is unreadable")};
  // Must precede the path built below: until Check has passed, Suite could hold slashes or "..".
  if (Error err = Check(meta); !err.ok()) return {meta, err};
  struct stat st;
  const std::string index = base::fs::Join(target, "repo", "dists", meta.Suite, "InRelease");
  // lstat does not follow a link, so only a real file counts. This shows that the index is there,
  // not that its signature is good.
  if (::lstat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {meta, Error::New("the bundle has no signed index (InRelease) for " + meta.Suite)};
  }
  return {meta, Error()};
}

std::string SourcesLine(std::string_view dir, std::string_view keyring, const Meta& m) {
  // With dir /b, keyring /k.gpg, arch amd64, suite bookworm and component main this gives "deb
  // [signed-by=/k.gpg arch=amd64] file:/b/repo bookworm main". Spaces separate the parts, so dir
  // and keyring must not contain one.
  return Format("deb [signed-by=%s arch=%s] file:%s %s %s", keyring, m.Arch, base::fs::Join(dir, "repo"), m.Suite,
                conftext::Join(m.Components, " "));
}

Release ReleaseInfo(std::string_view text) {
  // The armour header that opens the signature of a clearsigned message.
  static constexpr std::string_view kSignature = "-----BEGIN PGP SIGNATURE";
  Release out;
  bool origin = false, codename = false, date = false;
  for (std::string line : conftext::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // What follows is armour, whose own headers also have the form "Name: value" and are no part
    // of the message.
    if (line.compare(0, kSignature.size(), kSignature) == 0) break;
    const size_t colon = line.find(':');
    // A leading space marks the continuation of the field above, such as a line of its checksum
    // list, even if it contains a colon.
    if (colon == std::string::npos || (!line.empty() && line[0] == ' ')) continue;
    const std::string key = line.substr(0, colon);
    const std::string value(conftext::TrimSpace(std::string_view(line).substr(colon + 1)));
    // The first Origin and the first Codename win, even when empty; later ones are ignored.
    if (key == "Origin" && !origin) {
      out.Origin = value;
      origin = true;
    } else if (key == "Codename" && !codename) {
      out.Codename = value;
      codename = true;
    } else if (key == "Date" && !date) {
      // A date that cannot be read leaves out.Date zero and the flag false, so a later Date line
      // still gets its turn.
      date = parseReleaseDate(value, &out.Date);
    }
  }
  return out;
}

}  // namespace zevra::pkgbundle
