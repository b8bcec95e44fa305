// What the tests of the module programs share: a module started for real
// inside a network namespace of the test's own, with a stand-in broker,
// talked to over its socket as zevra-api does.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::modtest {

namespace json = base::json;
using testsupport::HTTPReply;

inline std::string bin(const std::string& name) {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d ? d : "build/default/bin") + "/" + name;
}
inline std::string source() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return d ? d : ".";
}

inline json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value(nullptr);
}

// One module program with a stand-in broker.
class Module {
 public:
  // wrap goes before the program (setpriv and its options, say).
  Module(const std::string& program, std::vector<std::string> extra, bool with_broker = true,
         std::vector<std::string> wrap = {}, std::function<void(Module&)> before = nullptr) {
    if (with_broker) broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
    if (before) before(*this);
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {bin(program), "-socket", socket_});
    if (with_broker) argv.insert(argv.end(), {"-broker", dir_.File("broker.sock")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Inside a namespace of the test's own where one can be made: the
    // modules open no network sockets, and this keeps it so.
    testsupport::ChildOptions opts;
    if (ns_.ok()) opts.netns = ns_.Name();
    child_ = std::make_unique<testsupport::Child>(argv, dir_.File("module.log"), opts);
  }
  bool Ready() {
    return testsupport::WaitForInFile(child_->OutputPath(), "listening on", testsupport::Match::kSubstring).found;
  }
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& grants,
               const std::string* body = nullptr) {
    return testsupport::UnixHTTP(socket_, method, target,
                                 {{"X-Zevra-Grants", grants}, {"X-Zevra-User", "ann"}, {"X-Zevra-User-Id", "3"}},
                                 body);
  }

  static inline int made_ = 0;
  testsupport::NetNamespace ns_{"zmod" + std::to_string(made_++) + "-"};
  testsupport::TempDir dir_{"zevra-mod"};
  std::string socket_ = dir_.File("sock/mod.sock");
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<testsupport::Child> child_;
};

// A field of /proc/<pid>/status.
inline std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

}  // namespace zevra::modtest
