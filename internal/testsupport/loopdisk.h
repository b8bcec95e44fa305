// Block devices of a test's own, for the disk code to meet the real kernel:
// a loop device over a sparse file the test made, detached and its file
// removed with this object. Nothing here touches another disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zevra::testsupport {

class LoopDisk {
 public:
  // A file of bytes at path (in the test's own directory) behind a free
  // loop device. Not ok, with the reason in Why(), when it cannot be made
  // here: not root, no losetup, or no loop device left.
  LoopDisk(const std::string& path, int64_t bytes);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool ok() const { return !dev_.empty(); }
  const std::string& Why() const { return why_; }
  // "/dev/loopN".
  const std::string& Dev() const { return dev_; }
  // "loopN", the kernel's name.
  std::string Name() const;

  // Shows the device under another kernel name in a test's own views of
  // the machine, since the disk code passes over loop devices: sys/block/
  // name links to its folder in the kernel's /sys, and dev/name to the
  // device itself. The udev facts of what is on it are written to
  // run/udev/data as udev would (udev may not run here), read with blkid.
  // Empty, or what went wrong.
  std::string ShowAs(const std::string& root, const std::string& name) const;
  // Writes the udev facts of what is on it now again, as udev does after
  // a tool has changed it; empty, or what went wrong.
  std::string WriteFacts(const std::string& root) const;

  // The filesystem's UUID on it as blkid reads the device now, bypassing
  // any cache; empty when it carries none.
  std::string UUID() const;

 private:
  std::string path_;
  std::string dev_;
  std::string why_;
};

// A file system of a test's own mounted on a directory of its own (a small
// tmpfs that fills up, a loop device formatted as a test needs), taken
// away again with this object, lazily, so that nothing the test left open
// holds it.
class Mount {
 public:
  // Mounts source (a device, or the type's name for tmpfs) of type on dir,
  // which must exist, with data as the mount's options. Not ok, with the
  // reason in Why(), when it cannot be done here (not root).
  Mount(const std::string& source, const std::string& type, const std::string& dir, const std::string& data = "");
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
};

// Fills the file system that holds path with a file of that name, a page
// at a time, until it takes no more.
void FillUp(const std::string& path);

// A loop device over a file at path formatted with mkfs (its arguments
// before the device, "mkfs.ext4 -q -F -I 128" say) and mounted on dir:
// a disk whose file system behaves as the test needs.
class FormattedDisk {
 public:
  FormattedDisk(const std::string& path, int64_t bytes, const std::string& mkfs, const std::string& type,
                const std::string& dir);
  bool ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  LoopDisk disk_;
  std::string why_;
  std::unique_ptr<Mount> mount_;
};

}  // namespace zevra::testsupport
