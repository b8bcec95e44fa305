// Replays files through a fuzz target's entry, so the seed corpora (and any
// input that once crashed, once added to them) run in every default build
// without libFuzzer. Each argument is a file or a directory of files; a
// failed check inside the target aborts, which fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined (fuzz/kept.h) by a target that keeps a server running for the
// whole program, whose threads may still work while the program's static
// objects are taken down at exit: its replay ends without taking them down.
extern "C" bool ZevraFuzzKeepsAServer() __attribute__((weak));

namespace {

namespace fs = std::filesystem;

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::printf("replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
    if (ec) {
      std::fprintf(stderr, "replay: %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  // An empty corpus would pass without checking anything.
  if (files.empty()) {
    std::fprintf(stderr, "replay: no input files\n");
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (!Replay(f)) return 1;
  }
  std::printf("replay: %zu inputs passed\n", files.size());
  if (ZevraFuzzKeepsAServer != nullptr && ZevraFuzzKeepsAServer()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
