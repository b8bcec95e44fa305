// The folders of zevra-api keep to their rule: the core (this folder)
// includes no area's header, and an area includes the core's headers and
// its own, never another area's, so that each can be read on its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace zevra::api {
namespace {

namespace fs = std::filesystem;

// The folder of path under the api folder: "" for the core, else the area.
std::string areaOf(const fs::path& rel) {
  auto it = rel.begin();
  if (std::next(it) == rel.end()) return "";
  return it->string();
}

TEST(Layout, EachAreaIncludesOnlyTheCoreAndItsOwnHeaders) {
  const char* source = std::getenv("ZEVRA_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
  const fs::path root = fs::path(source) / "internal" / "api";
  const std::regex include(R"re(^\s*#\s*include\s*"internal/api/([^"]+)")re");
  std::vector<std::string> crossings;
  int files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), root);
    const std::string area = areaOf(rel);
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = areaOf(fs::path(m[1].str()));
      if (!target.empty() && target != area) {
        crossings.push_back(rel.string() + ":" + std::to_string(n) + " includes " + m[1].str());
      }
    }
  }
  EXPECT_GT(files, 100) << "the api folder was not found under " << root;
  for (const std::string& c : crossings) ADD_FAILURE() << c;
}

}  // namespace
}  // namespace zevra::api
