/*
 * Turns inotify's raw records for one directory into batches of WatchEvent. Open sets up two
 * descriptors, the inotify queue and an eventfd, and hands both to the Watcher, which closes them.
 * Next sleeps in poll on the two. Stop writes to the eventfd, which Next never reads, so one Stop
 * ends the current wait and later ones too.
 */
#include "internal/base/fs/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

const errors::Error ErrWatchStopped = errors::New("watch stopped");

namespace {

// IN_ONLYDIR makes inotify_add_watch fail with ENOTDIR on a plain file instead of watching it.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= WatchEvent::kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= WatchEvent::kWrite;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) ops |= WatchEvent::kRemove;
  // A move sets two bits: IN_MOVED_TO gives kCreate | kRename, 1 | 8 = 9, and IN_MOVED_FROM gives
  // kRemove | kRename, 4 | 8 = 12.
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) ops |= WatchEvent::kRename;
  if (mask & IN_ATTRIB) ops |= WatchEvent::kChmod;
  return ops;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Open(const std::string& dir) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return SyscallError("inotify_init", errno);
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    // The error is built before close, which may overwrite errno.
    Error err = PathError("watch", dir, errno);
    ::close(fd);
    return err;
  }
  int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    Error err = SyscallError("eventfd", errno);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Watcher>(new Watcher(dir, fd, stop));
}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(stop_fd_);
}

void Watcher::Stop() {
  uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable; a full
  // counter (EAGAIN) is just as stopped.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

Result<std::vector<WatchEvent>> Watcher::Next() {
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + 256)];
  for (;;) {
    struct pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SyscallError("poll", errno);
    }
    // Tested before the inotify descriptor, so a stop wins over changes already queued.
    if (fds[0].revents) return ErrWatchStopped;
    if (!fds[1].revents) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SyscallError("read inotify", errno);
    }
    std::vector<WatchEvent> events;
    for (ssize_t off = 0; off < n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      // Events already gathered from this read are dropped with the return, here and for a lost
      // directory below.
      if (ev.mask & IN_Q_OVERFLOW) {
        return format::Errorf("watch %s: too many changes at once, some were lost", dir_);
      }
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        return format::Errorf("watch %s: the directory was removed or moved", dir_);
      }
      uint32_t ops = opsOf(ev.mask);
      // Events on the directory itself, such as a chmod of it, carry no name and are skipped.
      if (ops == 0 || ev.len == 0) continue;
      WatchEvent we;
      we.name = std::string(name, strnlen(name, ev.len));
      we.ops = ops;
      events.push_back(std::move(we));
    }
    if (!events.empty()) return events;
  }
}

}  // namespace zevra::base::fs
