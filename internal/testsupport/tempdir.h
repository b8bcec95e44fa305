// A directory of one test's own under the temporary directory. Test
// programs of several build trees run at once on one machine, so a fixed
// name under /tmp would be shared between them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace zevra::testsupport {

class TempDir {
 public:
  // Makes <TMPDIR or /tmp>/<prefix>-XXXXXX; throws std::system_error when it
  // cannot, which GoogleTest reports as the failure of the test that asked.
  explicit TempDir(std::string_view prefix = "zevra-test");
  // The same under parent, for a test that needs another file system
  // (/dev/shm for speed, /var/tmp outside an allow-list of /tmp); an empty
  // parent is the temporary directory.
  TempDir(std::string_view prefix, const std::string& parent);
  // Removes the directory with everything in it, read-only directories a
  // test made inside included.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of a file inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Removes it now, for a test that checks the removal worked; the
  // destructor then has nothing left to do.
  std::error_code Remove();

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace zevra::testsupport
