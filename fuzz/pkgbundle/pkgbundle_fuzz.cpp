// Arbitrary bytes as the tar stream of an uploaded package bundle (gzipped
// here first, or not), unpacked as root unpacks it, and the Release text
// such a bundle carries. Nothing may crash; nothing is written outside the
// target; the target holds only folders and regular files, at most the
// bundle's limit of entries; a bundle taken has a description that passes
// its check and makes one apt sources line of six fields.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/gzip.h"
#include "fuzz/scratch.h"
#include "internal/base/fs/file.h"
#include "internal/pkgbundle/bundle.h"

namespace {

namespace pkgbundle = zevra::pkgbundle;
namespace fs = zevra::base::fs;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

using zevra::fuzz::EntryNames;

// The entries under dir, each a folder or a regular file; removes them.
int64_t WalkAndRemove(const std::string& dir) {
  int64_t n = 0;
  for (const std::string& name : EntryNames(dir)) {
    const std::string p = dir + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) Fail("an entry that cannot be read", p);
    ++n;
    if (S_ISDIR(st.st_mode)) {
      n += WalkAndRemove(p);
      ::rmdir(p.c_str());
    } else if (S_ISREG(st.st_mode)) {
      ::unlink(p.c_str());
    } else {
      Fail("an unpacked entry that is neither file nor folder", p);
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool gzip = in.ConsumeIntegral<uint8_t>() % 8 != 0;
  const std::string tar = in.ConsumeRemainingBytesAsString();
  const std::string root = zevra::fuzz::ScratchDir();
  const std::string target = root + "/target";
  const std::string upload = root + "/bundle.tar.gz";
  if (!fs::WriteFile(upload, gzip ? zevra::fuzz::Gzip(tar) : tar, 0600).ok()) std::abort();
  ::mkdir(target.c_str(), 0755);
  const std::set<std::string> before = EntryNames(root);
  const int fd = ::open(upload.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto [meta, err] = pkgbundle::Extract(fd, target);
  ::close(fd);
  if (EntryNames(root) != before) Fail("a file written outside the target", root);
  const int64_t entries = WalkAndRemove(target);
  if (entries > pkgbundle::kMaxEntries) Fail("more entries than a bundle may have", std::to_string(entries));
  (void)pkgbundle::ReleaseInfo(tar);
  if (!err.ok()) return 0;
  if (!pkgbundle::Check(meta).ok()) Fail("a bundle taken whose description fails its check", meta.Module);
  const std::string line = pkgbundle::SourcesLine("/var/lib/zevra/bundles/x", "/etc/zevra/debian.gpg", meta);
  if (line.find_first_of("\n\r") != std::string::npos) Fail("a sources line with a line break", line);
  const size_t fields = 5 + meta.Components.size();
  size_t words = 0;
  for (size_t i = 0; i < line.size(); ++i) words += line[i] != ' ' && (i == 0 || line[i - 1] == ' ');
  if (words != fields) Fail("a sources line of other fields", line);
  return 0;
}
