#include "internal/testsupport/walock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zevra::testsupport {

WalIndexHolder::WalIndexHolder(const std::string& shm) {
  int ready[2], done[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(done) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    const int fd = ::open(shm.c_str(), O_RDWR);
    struct flock all {};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    all.l_start = 120;  // the index's eight lock bytes
    all.l_len = 8;
    // The program under test takes these locks for a moment whenever it
    // reads or writes, so a refusal is tried again until the locks are
    // free, for a bounded while. The child of a threaded test keeps to
    // plain system calls, so the shared waiting helpers are not used here.
    bool got = false;
    for (int tries = 0; fd >= 0 && !got && tries < 20000; ++tries) {
      got = ::fcntl(fd, F_SETLK, &all) == 0;
      if (!got && errno != EACCES && errno != EAGAIN) break;
      if (!got) ::usleep(500);
    }
    char c = got ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  done_ = done[1];
  char c = 0;
  held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
}

WalIndexHolder::~WalIndexHolder() { Release(); }

void WalIndexHolder::Release() {
  if (done_ >= 0) ::close(done_);
  done_ = -1;
  if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  held_ = false;
}

}  // namespace zevra::testsupport
