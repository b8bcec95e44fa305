// Waits for what a test asserts, each with a deadline, so that a test
// passes on a machine with every core busy and still ends when the sign
// never comes. None of them is a timed assertion: the deadline only bounds
// how long a failing test hangs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zevra::testsupport {

// Generous on purpose: a loaded build machine can stall a child for
// seconds, and a passing test never waits this long.
inline constexpr std::chrono::milliseconds kDeadline{20000};

// Calls done until it returns true or the deadline passes, with a short
// back-off between calls; returns done's last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline);

// What a text wait looks for.
enum class Match {
  kLine,       // a whole line, ended by a newline, equal to the text
  kSubstring,  // the text anywhere, finished line or not
};

// What a text wait saw: everything read, found or not, so that a failing
// test can print it.
struct Seen {
  bool found = false;
  std::string text;
};

// Rereads the file at path (which may not exist yet) until its content has
// want in it or the deadline passes.
Seen WaitForInFile(const std::string& path, std::string_view want, Match how = Match::kLine,
                   std::chrono::milliseconds deadline = kDeadline);

// Reads the descriptor (a pipe, a socket, a terminal) until what was read
// has want in it, the other end closes or the deadline passes. What it read
// is gone from the descriptor, so Seen::text is the only copy of it.
Seen WaitForInStream(int fd, std::string_view want, Match how = Match::kLine,
                     std::chrono::milliseconds deadline = kDeadline);

// Whether text has want in it as how says.
bool Contains(std::string_view text, std::string_view want, Match how);

}  // namespace zevra::testsupport
