/*
 * Turns an archive read from a descriptor into a checked directory tree, then works out which
 * programs and shared files differ from the installed ones. Stage proves the storage writable,
 * empties "staged", fills it through unpack and has inspect judge the result; a failure in either
 * step clears the directory again. Staged runs inspect alone on what is already there, and PlanFor
 * compares content hashes through sameFile and treeDiffers. The calls share nothing but the files
 * under WorkDir, so a Release is of use only while its Root directory stands.
 */
#include "internal/upgrade/stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"

namespace zevra::upgrade {

using base::format::Errorf;
namespace fs = base::fs;

const Error ErrReadOnly = Error::New("the machine's storage cannot be written to");

void Release::JsonFields(base::json::Fields& f) {
  f("version", Version);
  f("binaries", Binaries);
  f("files", Files);
}

void Plan::JsonFields(base::json::Fields& f) {
  f("changed", Changed);
  f("restart", Restart);
  f("full", Full);
  f("web_only", WebOnly);
}

// Settled when the program is compiled, not by asking the kernel: a 32-bit ARM build on a 64-bit
// system answers "arm" and so takes only "arm" releases. The strings must match what a release
// writes in its ARCH file, as inspect compares them exactly.
std::string_view MachineArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

namespace {

struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The compressed stream, cut off after limit bytes.
struct limitedSource {
  int fd = -1;
  int64_t left = 0;
  char buf[64 << 10];
};

// The read callback for libarchive: a positive count is data, 0 is the end of the stream and a
// negative value an error. With 70000 bytes left, full reads give 65536 and then 4464, and the
// next call reports the end without touching the descriptor.
la_ssize_t readLimited(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<limitedSource*>(data);
  *out = src->buf;
  if (src->left <= 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(src->left, sizeof src->buf));
  for (;;) {
    const ssize_t n = ::read(src->fd, src->buf, want);
    if (n >= 0) {
      src->left -= n;
      return n;
    }
    // A signal may interrupt the read before any data arrives; that is no failure of the upload,
    // so it is tried again.
    if (errno == EINTR) continue;
    archive_set_error(a, errno, "read: %s", fs::ErrnoText(errno).c_str());
    return -1;
  }
}

// libarchive can fail without leaving a text, and building an Error from a null pointer must be
// avoided.
Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "unexpected EOF");
}

// Looks at the name itself, so a dangling link counts as existing. isDir, in contrast, follows
// links.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// Counts the entries under dir that are not directories; unreadable
// directories are passed over.
int64_t countFiles(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // The iterator is advanced with increment(ec) because ++ would throw on a file system error;
  // here an error ends the loop and the count so far is returned.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so the second test is needed to count a link to a directory as
    // one entry. The walk does not descend into such a link.
    if (!it->is_directory(sec) || it->is_symlink(sec)) ++n;
  }
  return n;
}

// Visits every regular file under dir (relative path) in lexical order;
// visit returns false to stop comparing (the walk itself goes on).
Error walkFiles(const std::string& root, const std::string& rel,
                const std::function<Error(const std::string& rel)>& visit) {
  const std::string dir = rel.empty() ? root : fs::Join(root, rel);
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, internal::readDirNames(dir));
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : fs::Join(rel, name);
    struct stat st;
    // lstat keeps the walk inside root: links are neither followed nor visited, and neither are
    // devices or sockets.
    if (::lstat(fs::Join(root, child).c_str(), &st) != 0) return fs::PathError("lstat", fs::Join(root, child), errno);
    if (S_ISDIR(st.st_mode)) {
      ZEVRA_RETURN_IF_ERROR(walkFiles(root, child, visit));
    } else if (S_ISREG(st.st_mode)) {
      ZEVRA_RETURN_IF_ERROR(visit(child));
    }
  }
  return Error();
}

}  // namespace

// Reads in 64 KiB pieces, so memory use does not grow with the file. The result is compared as
// plain text with manifest sums, which therefore have to be in lower case.
Result<std::string> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path, errno);
  base::crypto::Hasher h(base::crypto::Hash::kSha256);
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fs::PathError("read", path, code);
    }
    h.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::crypto::HexEncode(h.Sum());
}

namespace internal {

Error removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing path as zero entries removed, not as an error, so
  // callers may clear a directory that was never made.
  std::filesystem::remove_all(path, ec);
  if (ec) return fs::PathError("unlinkat", path, ec.value());
  return Error();
}

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It has
  // to be zero before the loop and be read before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return fs::PathError("readdirent", dir, code);
  // The system gives names in no fixed order. Sorting makes the choice of the root directory in
  // inspect and the lists shown in a plan repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Reports going over content_limit through bytes alone, with err left empty, so the caller must
// check both. Whatever was written before a failure stays under dest for the caller to remove.
Unpacked unpack(const std::string& dest, int fd, int64_t read_limit, int64_t content_limit) {
  Unpacked out;
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  if (!a) {
    out.err = Error::New("could not start reading the release");
    return out;
  }
  // Only gzip and tar are enabled, so other formats libarchive knows are not accepted.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto src = std::make_unique<limitedSource>();
  src->fd = fd;
  src->left = read_limit;
  const bool opened = archive_read_open(a.get(), src.get(), nullptr, readLimited, nullptr) == ARCHIVE_OK;
  // Asked before the result of opening is looked at, so that an upload of the wrong kind gets this
  // plain sentence whether or not opening failed. Without a recognised gzip layer the outermost
  // filter code is something else.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    out.err = Errorf("that is not a gzipped tarball: %w", Error::New("gzip: invalid header"));
    return out;
  }
  if (!opened) {
    out.err = Errorf("reading the release: %w", archiveError(a.get()));
    return out;
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return out;
    // A warning still leaves a usable entry, so only real failures stop the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      out.err = Errorf("reading the release: %w", archiveError(a.get()));
      return out;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Cleaning folds inner steps before the check: "a/../b" becomes "b" and passes, while
    // "a/../../b" becomes "../b" and is refused.
    const std::string clean = fs::Clean(name);
    if (clean.rfind("..", 0) == 0 || clean.rfind('/', 0) == 0) {
      out.err = Errorf("the release contains %q, which would write outside the staging directory", name);
      return out;
    }
    const std::string target = fs::Join(dest, clean);
    // libarchive already reads the old NUL type flag as a regular file, or
    // as a directory when the name ends in "/".
    const mode_t type = archive_entry_filetype(e);
    // A tar hard link can also appear with the type of a regular file, so the link target has to
    // be tested separately.
    if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      // An archive may hold a file without an entry for its directory, or list the directory
      // later.
      if (Error err = fs::MkdirAll(fs::Dir(target), 0755); !err.ok()) {
        out.err = err;
        return out;
      }
      // Masking drops set-user-id, set-group-id and sticky bits, so the archive cannot plant a
      // program with raised rights. The umask may take away more.
      const mode_t perm = archive_entry_perm(e) & 0777;
      // O_TRUNC lets a later entry of the same name replace an earlier one whole, with no tail of
      // the longer file left. O_NOFOLLOW makes the open fail if the last part of the path is a
      // link.
      const int f = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
      if (f < 0) {
        out.err = fs::PathError("open", target, errno);
        return out;
      }
      char buf[64 << 10];
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          ::close(f);
          out.err = archiveError(a.get());
          return out;
        }
        if (Error err = fs::WriteAll(f, std::string_view(buf, static_cast<size_t>(n)), target); !err.ok()) {
          ::close(f);
          out.err = err;
          return out;
        }
        // The total runs over all entries, not per file, so many small files meet the limit as one
        // large one does. The check follows the write, so the disk receives at most one 64 KiB
        // buffer more than allowed.
        out.bytes += n;
        if (out.bytes > content_limit) {
          ::close(f);
          return out;
        }
      }
      ::close(f);
    } else if (type == AE_IFDIR) {
      if (Error err = fs::MkdirAll(target, 0755); !err.ok()) {
        out.err = err;
        return out;
      }
    }
    // Links, devices and FIFOs are skipped: a release has no use for them,
    // and a link could point a later file outside the staging directory.
  }
}

// Goes from cheap checks to costly ones: layout, then architecture, then the hashing of the listed
// files. A release for another machine is thus refused with the reason that helps, before its
// files are read.
Result<Release> inspect(const std::string& dir) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, internal::readDirNames(dir));
  std::string root;
  std::string base;
  for (const std::string& name : names) {
    // With several matching directories the first in name order is taken. A plain file called
    // "zevra-something" is passed over.
    if (name.rfind("zevra-", 0) == 0 && isDir(fs::Join(dir, name))) {
      root = fs::Join(dir, name);
      base = name;
      break;
    }
  }
  if (root.empty()) {
    return Error::New("that does not look like a zevra release: no zevra-<version> directory inside it");
  }
  Release rel;
  // Drops the six characters of "zevra-": "zevra-1.180.0" gives "1.180.0". The version is taken
  // from the directory name, not from running a program.
  rel.Version = base.substr(6);
  rel.Root = root;
  for (const char* need : {"bin", "share", "install.sh", "MANIFEST.sha256"}) {
    if (!exists(fs::Join(root, need))) {
      return Errorf("that release has no %s, so it is not one this zevra can install", need);
    }
  }
  // The ARCH file is optional: when it cannot be read or holds only white space, the release is
  // accepted without this check.
  if (Result<std::string> arch = fs::ReadFile(fs::Join(root, "ARCH")); arch.ok()) {
    const std::string want = std::string(conftext::TrimSpace(*arch));
    if (!want.empty() && want != MachineArch()) {
      return Errorf(
          "that release was built for %s and this machine is %s, so its programs would not start. Nothing has been "
          "installed",
          want, MachineArch());
    }
  }
  ZEVRA_RETURN_IF_ERROR(verifyManifest(root));
  ZEVRA_ASSIGN_OR_RETURN(rel.Binaries, internal::readDirNames(fs::Join(root, "bin")));
  if (rel.Binaries.empty()) return Error::New("that release contains no binaries");
  rel.Files = countFiles(root);
  return rel;
}

// Works through lines of a hash, two spaces and a path relative to root, the form sha256sum
// prints. It stops at the first bad file and reports success only if at least one file was hashed.
Error verifyManifest(const std::string& root) {
  const std::string path = fs::Join(root, "MANIFEST.sha256");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path, errno);
  fs::LineReader lines = fs::LineReader::FromFd(fd, 65536);
  int verified = 0;
  Error read_err;
  for (;;) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      if (!base::errors::Is(line.error(), fs::ErrEOF)) read_err = line.error();
      break;
    }
    const std::string text = std::string(conftext::TrimSpace(*line));
    if (text.empty()) continue;
    // Splitting at the first pair of spaces keeps single spaces within a file name. Lines without
    // such a pair are skipped and do not count as verified.
    const size_t sep = text.find("  ");
    if (sep == std::string::npos) continue;
    const std::string sum = text.substr(0, sep);
    std::string file = text.substr(sep + 2);
    // "./bin/x" and "bin/x" name the same file; removing the prefix also lets the next test
    // recognise the manifest itself, which cannot hold its own checksum.
    if (file.rfind("./", 0) == 0) file.erase(0, 2);
    if (file == "MANIFEST.sha256") continue;
    // Only the release's own files are read: a name that climbs out of it
    // would have this root program read, and tell of, any file of the
    // machine.
    if (const std::string clean = fs::Clean(file); clean == ".." || clean.rfind("../", 0) == 0) {
      ::close(fd);
      return Errorf("the manifest names %q, which is outside the release", file);
    }
    Result<std::string> got = sha256File(fs::Join(root, file));
    if (!got.ok()) {
      ::close(fd);
      return Errorf("%s is named in the manifest and missing from the release", file);
    }
    if (*got != sum) {
      ::close(fd);
      return Errorf("%s does not match its checksum -- the upload is damaged", file);
    }
    ++verified;
  }
  ::close(fd);
  // A read that broke off partway must not pass on the strength of the lines before it, so this
  // comes before the count is looked at.
  if (!read_err.ok()) return read_err;
  if (verified == 0) return Error::New("the manifest lists no files, so nothing was checked");
  return Error();
}

// Permission bits alone would not reveal a read-only mount or a failing disk, so a file is really
// created and removed. O_EXCL with a random name ensures that no existing file is opened or
// deleted.
Error probeWrite(const std::string& dir) {
  const std::string path = fs::Join(dir, ".zevra-write-check-" + base::crypto::RandomHex(8));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fs::PathError("open", path, errno);
  ::close(fd);
  if (::unlink(path.c_str()) != 0) return fs::PathError("remove", path, errno);
  return Error();
}

Error storageProblem(const std::string& dir, const Error& err) {
  // These two codes point at the storage itself. ErrReadOnly is then wrapped so that callers can
  // recognise the case, and the original error goes in as text only; in the other branch the
  // original error is the one wrapped.
  const int code = fs::ErrnoOf(err);
  if (code == EROFS || code == EIO) {
    return Errorf(
        "%w (%s: %v): nothing was changed. This is usually a failing SD card or disk: restart the machine, and if it "
        "happens again, replace the card and restore a backup",
        ErrReadOnly, dir, err);
  }
  return Errorf("%s cannot be written to, so nothing was changed: %w", dir, err);
}

// The two sides are not alike: a missing b means "not the same", as for a program that is new in
// the release, while a missing a is an error.
Result<bool> sameFile(const std::string& a, const std::string& b) {
  ZEVRA_ASSIGN_OR_RETURN(std::string da, sha256File(a));
  Result<std::string> db = sha256File(b);
  if (!db.ok()) {
    if (fs::IsNotExist(db.error())) return false;
    return db.error();
  }
  return da == *db;
}

// Looks one way only: a file in from that is missing or different in to counts, but an extra file
// in to does not. Permissions and links play no part.
Result<bool> treeDiffers(const std::string& from, const std::string& to) {
  bool differs = false;
  Error err = walkFiles(from, "", [&](const std::string& rel) -> Error {
    // Once a difference is known the remaining files are passed without hashing, which is where
    // the time goes.
    if (differs) return Error();
    ZEVRA_ASSIGN_OR_RETURN(bool same, sameFile(fs::Join(from, rel), fs::Join(to, rel)));
    if (!same) differs = true;
    return Error();
  });
  if (!err.ok()) return err;
  return differs;
}

}  // namespace internal

Error Writable(const Config& cfg) {
  // The work directory is created here because it may not exist before the first upgrade; the
  // program and share directories must already be there for the probe to succeed.
  if (Error err = fs::MkdirAll(cfg.WorkDir, 0700); !err.ok()) return internal::storageProblem(cfg.WorkDir, err);
  for (const std::string* dir : {&cfg.SbinDir, &cfg.ShareDir, &cfg.WorkDir}) {
    if (Error err = internal::probeWrite(*dir); !err.ok()) return internal::storageProblem(*dir, err);
  }
  return Error();
}

Result<Release> Stage(const Config& cfg, int fd) {
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(cfg.WorkDir, 0700));
  ZEVRA_RETURN_IF_ERROR(Writable(cfg));
  const std::string staged = fs::Join(cfg.WorkDir, "staged");
  // Leftovers of an earlier release would mix with the new one and could be taken for its root, so
  // the directory starts empty. mkdir then fails if something has reappeared under that name.
  ZEVRA_RETURN_IF_ERROR(internal::removeAll(staged));
  if (::mkdir(staged.c_str(), 0700) != 0) return fs::PathError("mkdir", staged, errno);
  internal::Unpacked got = internal::unpack(staged, fd, cfg.ReadLimit, cfg.ContentLimit);
  if (!got.err.ok()) {
    (void)internal::removeAll(staged);
    return got.err;
  }
  // unpack stops at the limit without an error, so this is the only place where an oversized
  // release is caught. Exactly ContentLimit bytes still pass.
  if (got.bytes > cfg.ContentLimit) {
    (void)internal::removeAll(staged);
    return Errorf("that is larger than %d bytes and was refused, not truncated", cfg.ContentLimit);
  }
  Result<Release> rel = internal::inspect(staged);
  if (!rel.ok()) (void)internal::removeAll(staged);
  return rel;
}

// Hashes the listed files again on each call, so damage since staging is noticed. Unlike Stage it
// removes nothing when the check fails.
Result<Release> Staged(const Config& cfg) {
  const std::string staged = fs::Join(cfg.WorkDir, "staged");
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0) return fs::PathError("stat", staged, errno);
  return internal::inspect(staged);
}

// Covers what the release brings: installed programs it lacks are not mentioned. If zevra-api and
// share differ, Changed is "bin/zevra-api" and "share/", Restart is "zevra-api" and WebOnly is
// false; if share alone differs, WebOnly is true.
Result<Plan> PlanFor(const Config& cfg, const Release& rel) {
  const std::string bin = fs::Join(rel.Root, "bin");
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> names, internal::readDirNames(bin));
  std::vector<std::string> changed, restart;
  Plan plan;
  for (const std::string& name : names) {
    if (isDir(fs::Join(bin, name))) continue;
    ZEVRA_ASSIGN_OR_RETURN(bool same, internal::sameFile(fs::Join(bin, name), fs::Join(cfg.SbinDir, name)));
    if (same) continue;
    changed.push_back("bin/" + name);
    // The command-line tool is listed as changed but asks for no restart, and so does not keep
    // WebOnly from being true.
    if (name == "zevractl") continue;
    if (name == "zevra-masterd") {
      plan.Full = true;
    } else {
      restart.push_back(name);
    }
  }
  ZEVRA_ASSIGN_OR_RETURN(bool share, internal::treeDiffers(fs::Join(rel.Root, "share"), cfg.ShareDir));
  if (share) changed.push_back("share/");
  // Full stands for the whole restart, so single names are dropped: with zevra-api and
  // zevra-masterd both changed, Restart stays unset. This has to follow the loop, since names
  // sorted after zevra-masterd are still added to the list.
  if (plan.Full) restart.clear();
  plan.WebOnly = share && restart.empty() && !plan.Full;
  if (!changed.empty()) plan.Changed = std::move(changed);
  if (!restart.empty()) plan.Restart = std::move(restart);
  return plan;
}

}  // namespace zevra::upgrade
