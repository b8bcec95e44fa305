// Install daemon operations for tests of the families that start root
// work: every operation answers that it is not done here, and a test
// overrides the ones it drives (Debian's updates, the machine install).
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/installer/ops.h"

namespace zevra::installer::testing {

class StubOps : public Ops {
 public:
  std::pair<std::string, Error> App(const Context&, const AppRequest&, const Progress&) override { return no("app"); }
  std::pair<std::string, Error> Apt(const Context&, const AptRequest&, const Progress&) override { return no("apt"); }
  std::string CheckBundle() override { return "no bundle here"; }
  void CleanBundle() override {}
  std::pair<std::string, Error> Configure(const Context&) override { return no("configure"); }
  std::pair<std::string, Error> Disk(const Context&, const DiskRequest&, const Progress&) override {
    return no("disk");
  }
  std::pair<std::string, Error> DoH(const Context&) override { return no("doh"); }
  std::pair<std::string, Error> Machine(const Context&, const MachineRequest&, const Progress&) override {
    return no("machine");
  }
  std::tuple<OSResult, std::string, Error> OS(const Context&, const std::string&, const Progress&) override {
    auto [out, err] = no("os");
    return {OSResult{}, out, err};
  }
  std::pair<Meta, std::string> OpenBundle(const Context&, const std::string&, const std::vector<std::string>&) override {
    return {Meta{}, "no bundle here"};
  }
  std::pair<UpgradeResult, Error> Upgrade(const Context&, const std::string&, const std::string&,
                                          const json::Raw&) override {
    return {UpgradeResult{}, no("upgrade").second};
  }

 protected:
  static std::pair<std::string, Error> no(const std::string& op) {
    Error err = base::format::Errorf("the installer does not do %q", op);
    return {err.message(), err};
  }
};

}  // namespace zevra::installer::testing
