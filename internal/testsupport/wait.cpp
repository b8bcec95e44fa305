#include "internal/testsupport/wait.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace zevra::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// From a millisecond up to a twentieth of a second: quick when the sign
// comes at once, without a busy loop when it takes a while.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

std::chrono::milliseconds next(std::chrono::milliseconds pause) { return std::min(pause * 2, kLongestPause); }

}  // namespace

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    if (done()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= end) return done();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
    pause = next(pause);
  }
}

bool Contains(std::string_view text, std::string_view want, Match how) {
  if (how == Match::kSubstring) return text.find(want) != std::string_view::npos;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return false;
    if (text.substr(start, nl - start) == want) return true;
    start = nl + 1;
  }
}

Seen WaitForInFile(const std::string& path, std::string_view want, Match how, std::chrono::milliseconds deadline) {
  Seen seen;
  seen.found = WaitFor(
      [&] {
        std::ifstream in(path, std::ios::binary);
        seen.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return Contains(seen.text, want, how);
      },
      deadline);
  return seen;
}

Seen WaitForInStream(int fd, std::string_view want, Match how, std::chrono::milliseconds deadline) {
  Seen seen;
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    if (Contains(seen.text, want, how)) {
      seen.found = true;
      return seen;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return seen;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return seen;
    // Read only what is there, so a blocking descriptor never holds the
    // wait past its deadline.
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return seen;  // closed, or an error: nothing more will come
    seen.text.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace zevra::testsupport
