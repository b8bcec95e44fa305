// A /proc or /sys tree of a test's own, written file by file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testsupport/tempdir.h"

namespace zevra::linuxsysinfo {
namespace json = base::json;

class Tree {
 public:
  const std::string& Path() const { return dir_.Path(); }
  std::string At(const std::string& rel) const { return dir_.File(rel); }
  // Writes rel (its directories made as needed).
  void Put(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    std::ofstream(At(rel), std::ios::trunc) << text;
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(At(rel)); }
  // Makes rel a symbolic link to target (relative to rel's directory).
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    std::filesystem::remove(At(rel));
    std::filesystem::create_symlink(target, At(rel));
  }

 private:
  testsupport::TempDir dir_{"zevra-sysinfo"};
};

}  // namespace zevra::linuxsysinfo
