// A program for the sandbox's tests: it confines itself with
// ConfineAndReexec and reports, in each image, what it sees.
//
//   sandbox_reexec_helper DIR   unveils DIR with "rwc", confines and
//                               re-executes; the confined image then tries
//                               files inside and outside DIR.
//
// Every image first prints "start confined=<marker> nnp=<0|1>", so the test
// counts how many images ran.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/sandbox/sandbox.h"

namespace {

const char* outcome(int fd) {
  if (fd >= 0) {
    ::close(fd);
    return "ok";
  }
  return errno == EACCES ? "denied" : std::strerror(errno);
}

}  // namespace

int main(int argc, char** argv) {
  namespace sandbox = zevra::sandbox;
  const char* marker = std::getenv(sandbox::kConfinedEnv);
  std::printf("start confined=%s nnp=%d\n", marker ? marker : "", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  std::fflush(stdout);
  if (argc < 2) return 2;
  const std::string dir = argv[1];

  // Both images register the same paths, as a real program does.
  if (auto err = sandbox::Unveil(dir, "rwc"); !err.ok()) {
    std::printf("unveil: %s\n", err.message().c_str());
    return 3;
  }
  if (auto err = sandbox::ConfineAndReexec({"ZEVRA_TEST_EXTRA=yes"}); !err.ok()) {
    std::printf("reexec: %s\n", err.message().c_str());
    return 4;
  }
  if (!sandbox::Confined()) {
    std::printf("unconfined: %s\n", sandbox::Describe().c_str());
    return 5;
  }
  if (auto err = sandbox::UnveilBlock(); !err.ok()) {
    std::printf("block: %s\n", err.message().c_str());
    return 6;
  }
  const char* extra = std::getenv("ZEVRA_TEST_EXTRA");
  std::printf("extra=%s\n", extra ? extra : "");
  std::printf("inside=%s\n", outcome(::open((dir + "/made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  std::printf("outside=%s\n", outcome(::open("/etc/hostname", O_RDONLY | O_CLOEXEC)));
  std::printf("unveil-after=%s\n", sandbox::Unveil("/tmp", "r").message().c_str());
  std::fflush(stdout);
  // Straight out: nothing is left to clean up, and exit handlers (a
  // sanitizer's leak check, for one) would need /proc, which the confined
  // image cannot read.
  ::_exit(0);
}
