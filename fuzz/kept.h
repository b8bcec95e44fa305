// For a target that keeps a server (zevra-api, its fleet) for the whole
// program, never destroyed since its tasks never end: at exit the static
// objects those tasks use would be taken down under them, so the corpus
// replay (fuzz/replay_main.cpp) ends without running the destructors once
// every input has passed, its scratch directory removed first.
#pragma once

#include <filesystem>
#include <system_error>

#include "fuzz/scratch.h"

extern "C" bool ZevraFuzzKeepsAServer() {
  std::error_code ec;
  std::filesystem::remove_all(zevra::fuzz::ScratchDir(), ec);
  return true;
}
