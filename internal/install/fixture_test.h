// A fixture machine for the disk tests: a /sys, /proc and /run of its own
// in a temporary directory, laid out as the kernel lays them out (disks
// under devices, reached through links in block, class/block and
// dev/block).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/install/disks.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::install {

class FixtureMachine {
 public:
  struct DiskFacts {
    std::string name;
    int64_t bytes = int64_t{466} << 30;
    std::string model{};
    bool removable = false;
    bool ro = false;
    std::vector<std::string> parts{};
    // major:minor of the whole disk; partitions count on from it.
    std::string dev{};
  };

  FixtureMachine() {
    for (const char* d : {"sys/block", "sys/class/block", "sys/dev/block", "proc/self", "run"}) {
      std::filesystem::create_directories(path(d));
    }
    mounts("");
    mountinfo("");
  }

  Roots roots() const { return Roots{.Proc = path("proc"), .Sys = path("sys"), .Run = path("run")}; }
  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }

  void disk(const DiskFacts& s) {
    const std::string dir = "devices/pci0000:00/" + s.name + "/block/" + s.name;
    write("sys/" + dir + "/size", std::to_string(s.bytes / 512) + "\n");
    if (!s.model.empty()) write("sys/" + dir + "/device/model", s.model + "\n");
    write("sys/" + dir + "/removable", s.removable ? "1\n" : "0\n");
    write("sys/" + dir + "/ro", s.ro ? "1\n" : "0\n");
    std::filesystem::create_directories(path("sys/" + dir + "/queue"));
    link("sys/block/" + s.name, "../" + dir);
    link("sys/class/block/" + s.name, "../../" + dir);
    if (!s.dev.empty()) link("sys/dev/block/" + s.dev, "../../" + dir);
    int minor = 0;
    if (!s.dev.empty()) minor = std::stoi(s.dev.substr(s.dev.find(':') + 1));
    const std::string major = s.dev.substr(0, s.dev.find(':'));
    for (size_t i = 0; i < s.parts.size(); ++i) {
      const std::string p = s.parts[i];
      write("sys/" + dir + "/" + p + "/partition", std::to_string(i + 1) + "\n");
      link("sys/class/block/" + p, "../../" + dir + "/" + p);
      if (!s.dev.empty()) link("sys/dev/block/" + major + ":" + std::to_string(minor + 1 + i), "../../" + dir + "/" + p);
    }
  }
  // A device that is no disk of its own (an optical drive, a loop file, a
  // device-mapper volume): listed by the kernel, with no partitions.
  void device(const std::string& name, const std::string& dev = "") { disk({.name = name, .dev = dev}); }

  void mounts(const std::string& text) { write("proc/mounts", text); }
  void mountinfo(const std::string& text) { write("proc/self/mountinfo", text); }
  // The live image's marker under /run.
  void liveMarker() { std::filesystem::create_directories(path("run/live")); }
  // The live medium mounted from a device, as live-boot mounts it.
  void liveFrom(const std::string& dev) { mounts(dev + " /run/live/medium iso9660 ro,noatime 0 0\n"); }
  // The root file system on a device number.
  void rootOn(const std::string& dev) {
    mountinfo("21 1 0:20 / /sys rw - sysfs sysfs rw\n25 1 " + dev + " / / rw,relatime - ext4 /dev/x rw\n");
  }

  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }

 private:
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::filesystem::create_symlink(target, path(rel));
  }
  testsupport::TempDir tmp_{"zevra-install"};
};

}  // namespace zevra::install
