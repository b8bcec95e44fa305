// A scratch directory for a fuzz target's files, made on first use and
// removed when the program ends: the corpus replay runs in every test run
// and must leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace zevra::fuzz
