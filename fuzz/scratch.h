// A scratch directory for a fuzz target's files, made on first use and
// removed when the program ends: the corpus replay runs in every test run
// and must leave nothing behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace zevra::fuzz {

inline const std::string& ScratchDir() {
  struct Scratch {
    std::string dir;
    Scratch() {
      char tmpl[] = "/tmp/zevra-fuzz-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      dir = tmpl;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Scratch scratch;
  return scratch.dir;
}

// The names of the entries of dir, "." and ".." left out; none when it
// cannot be read.
inline std::set<std::string> EntryNames(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace zevra::fuzz
