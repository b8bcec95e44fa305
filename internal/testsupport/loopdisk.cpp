/*
 * Drives losetup, blkid and mount to give a test real block devices and file systems. A
 * constructor that fails records a reason and returns early, so callers check ok() before using
 * the object. Destructors undo the steps in reverse: unmount, detach, then remove the backing
 * file.
 */
#include "internal/testsupport/loopdisk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/testsupport/netns.h"

namespace zevra::testsupport {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

LoopDisk::LoopDisk(const std::string& path, int64_t bytes) : path_(path) {
  if (::geteuid() != 0) {
    why_ = "loop devices need root";
    return;
  }
  if (Sh("command -v losetup blkid >/dev/null") != 0) {
    why_ = "losetup or blkid is missing";
    return;
  }
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes), ec);
  if (ec) {
    why_ = "making " + path + ": " + ec.message();
    return;
  }
  std::string out;
  // Output that does not start with /dev/loop is kept as the reason, not taken for a device. dev_
  // is set last, so ok() stays false after any earlier return.
  if (Sh("losetup --find --show " + ShellQuote(path), &out) != 0 || trimmed(out).rfind("/dev/loop", 0) != 0) {
    why_ = "no loop device for " + path + ": " + trimmed(out);
    return;
  }
  dev_ = trimmed(out);
}

LoopDisk::~LoopDisk() {
  if (!dev_.empty()) (void)Sh("losetup --detach " + ShellQuote(dev_));
  std::error_code ec;
  // Removed even when no device was attached, so path must never name a file worth keeping.
  std::filesystem::remove(path_, ec);
}

// "/dev/loop7" gives "loop7"; with no device, npos + 1 wraps to 0 and the result is empty.
std::string LoopDisk::Name() const { return dev_.substr(dev_.rfind('/') + 1); }

std::string LoopDisk::ShowAs(const std::string& root, const std::string& name) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root + "/sys/block", ec);
  fs::create_directories(root + "/dev", ec);
  fs::create_directories(root + "/run/udev/data", ec);
  // Fails when the link already exists, so each name can be shown once per root; WriteFacts alone
  // refreshes the facts.
  fs::create_symlink("/sys/block/" + Name(), root + "/sys/block/" + name, ec);
  if (ec) return "linking " + name + " to " + Name() + ": " + ec.message();
  fs::create_symlink(dev_, root + "/dev/" + name, ec);
  if (ec) return "linking " + name + " to " + dev_ + ": " + ec.message();
  return WriteFacts(root);
}

std::string LoopDisk::WriteFacts(const std::string& root) const {
  std::ifstream numbers("/sys/block/" + Name() + "/dev");
  std::string dev;
  std::getline(numbers, dev);
  if (dev.empty()) return "no device numbers for " + Name();
  std::string facts;
  // Exit status 2: nothing found on it, which is no fact at all.
  (void)Sh("blkid -p -o udev " + ShellQuote(dev_), &facts);
  std::istringstream in(facts);
  // The kernel gives the numbers as "7:3", so the file is named "b7:3". Opening it truncates it,
  // which drops facts that no longer hold.
  std::ofstream data(root + "/run/udev/data/b" + dev);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ID_", 0) == 0) data << "E:" << line << "\n";
  }
  return data ? "" : "writing the udev facts of " + Name();
}

std::string LoopDisk::UUID() const {
  std::string out;
  if (Sh("blkid -p -s UUID -o value " + ShellQuote(dev_), &out) != 0) return "";
  return trimmed(out);
}

Mount::Mount(const std::string& source, const std::string& type, const std::string& dir, const std::string& data)
    : dir_(dir) {
  if (::geteuid() != 0) {
    why_ = "mounting needs root";
    return;
  }
  if (::mount(source.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, data.empty() ? nullptr : data.c_str()) !=
      0) {
    why_ = "mounting " + type + " on " + dir + ": " + std::strerror(errno);
  }
}

Mount::~Mount() {
  // Only a mount made here is taken away; after a failure, dir may carry someone else's.
  if (ok()) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

void FillUp(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string page(4096, 'f');
  // Flushing each page brings a full disk to light at that write instead of leaving it in the
  // stream's buffer.
  while (out.write(page.data(), static_cast<std::streamsize>(page.size())) && out.flush()) {
  }
}

FormattedDisk::FormattedDisk(const std::string& path, int64_t bytes, const std::string& mkfs, const std::string& type,
                             const std::string& dir)
    : disk_(path, bytes) {
  if (!disk_.ok()) {
    why_ = disk_.Why();
    return;
  }
  std::string out;
  // mkfs goes to the shell unquoted so that its arguments split into words.
  if (Sh(mkfs + " " + ShellQuote(disk_.Dev()) + " 2>&1", &out) != 0) {
    why_ = mkfs + ": " + trimmed(out);
    return;
  }
  // mount_ is declared after disk_ and so destroyed first, which unmounts before the loop device
  // is detached.
  mount_ = std::make_unique<Mount>(disk_.Dev(), type, dir);
  if (!mount_->ok()) why_ = mount_->Why();
}

}  // namespace zevra::testsupport
