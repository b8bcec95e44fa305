#include "internal/testsupport/tempdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zevra::testsupport {
namespace {

namespace fsys = std::filesystem;

// An entry of a directory without write and search permission cannot be
// removed by anyone but root, and a test that checks read-only handling
// leaves such directories behind; give each back to its owner first.
void openUp(const fsys::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) openUp(it->path());
  }
}

}  // namespace

namespace {

std::string tmpDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, tmpDir()) {}

TempDir::TempDir(std::string_view prefix, const std::string& parent) {
  std::string pattern = (parent.empty() ? tmpDir() : parent) + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = buf.data();
}

TempDir::~TempDir() { (void)Remove(); }

std::error_code TempDir::Remove() {
  if (removed_) return {};
  openUp(path_);
  std::error_code ec;
  fsys::remove_all(path_, ec);
  if (!ec) removed_ = true;
  return ec;
}

}  // namespace zevra::testsupport
