// The fixture tree of a job test: files written and read below its root,
// and the recording stand-ins' log read back with the root shown as "T".
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zevra::installer::testing {

class JobTree {
 protected:
  void setRoot(const std::string& root) { root_ = root; }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(path(rel)); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  static void env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // The stand-ins' answers.
  void table(const std::string& lines) { write("table", lines); }
  // The lines of "tools.log" so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read("tools.log"));
    for (std::string line; std::getline(in, line);) {
      for (size_t at = line.find(root_); at != std::string::npos; at = line.find(root_))
        line.replace(at, root_.size(), "T");
      out.push_back(line);
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace zevra::installer::testing
