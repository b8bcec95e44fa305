// Arbitrary bytes as the tar stream of an uploaded release (gzipped here
// first, as every upload must be), staged as root stages it: unpacked,
// inspected and checked against its manifest, and compared with what is
// installed. Nothing may crash; nothing is written outside the staging
// directory; a refusal leaves nothing staged; a staged release holds only
// directories and regular files, within the size limit, and its manifest
// names no file outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/gzip.h"
#include "fuzz/scratch.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/upgrade/stage.h"

namespace {

namespace upgrade = zevra::upgrade;
namespace fs = zevra::base::fs;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

using zevra::fuzz::EntryNames;

// Every entry under dir is a directory or a regular file; their sizes.
int64_t Walk(const std::string& dir) {
  int64_t bytes = 0;
  for (const std::string& n : EntryNames(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) Fail("an entry that cannot be read", p);
    if (S_ISDIR(st.st_mode)) {
      bytes += Walk(p);
    } else if (S_ISREG(st.st_mode)) {
      bytes += st.st_size;
    } else {
      Fail("a staged entry that is neither file nor directory", p);
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = zevra::fuzz::ScratchDir();
  upgrade::Config cfg;
  cfg.SbinDir = root + "/sbin";
  cfg.ShareDir = root + "/share";
  cfg.WorkDir = root + "/work";
  cfg.Version = "1.179.0";
  cfg.ContentLimit = 1 << 20;
  cfg.ReadLimit = cfg.ContentLimit + 1;
  static const bool made = [&] {
    ::mkdir(cfg.SbinDir.c_str(), 0755);
    ::mkdir(cfg.ShareDir.c_str(), 0755);
    ::mkdir(cfg.WorkDir.c_str(), 0700);
    return fs::WriteFile(cfg.SbinDir + "/zevra-api", "api v1", 0755).ok() &&
           fs::WriteFile(root + "/outside.txt", "outside", 0600).ok();
  }();
  if (!made) std::abort();
  const std::string upload = root + "/upload.tar.gz";
  if (!fs::WriteFile(upload, zevra::fuzz::Gzip(std::string(reinterpret_cast<const char*>(data), size)), 0600).ok()) std::abort();
  const std::set<std::string> before = EntryNames(root);
  const int fd = ::open(upload.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto rel = upgrade::Stage(cfg, fd);
  ::close(fd);
  if (EntryNames(root) != before || EntryNames(cfg.SbinDir).size() != 1 || !EntryNames(cfg.ShareDir).empty()) {
    Fail("a file written outside the staging directory", root);
  }
  const std::string staged = cfg.WorkDir + "/staged";
  if (!rel.ok()) {
    const std::string m = rel.error().message();
    for (const char* tail : {" is named in the manifest", " does not match its checksum"}) {
      const size_t at = m.find(tail);
      if (at == std::string::npos) continue;
      const std::string clean = fs::Clean(m.substr(0, at));
      if (clean == ".." || clean.rfind("../", 0) == 0) Fail("a file outside the release was read", m);
    }
    struct stat st {};
    if (::lstat(staged.c_str(), &st) == 0 && !EntryNames(staged).empty()) Fail("a refusal left files staged", m);
    return 0;
  }
  if (rel->Root.rfind(staged + "/", 0) != 0) Fail("a release outside the staging directory", rel->Root);
  if (Walk(staged) > cfg.ContentLimit) Fail("more staged than the limit", rel->Root);
  for (const std::string& b : rel->Binaries) {
    if (b.find('/') != std::string::npos || b == "." || b == "..") Fail("a binary's name is a path", b);
  }
  (void)upgrade::PlanFor(cfg, *rel);
  auto again = upgrade::Staged(cfg);
  if (!again.ok() || again->Version != rel->Version) Fail("the staged release reads otherwise", rel->Root);
  return 0;
}
