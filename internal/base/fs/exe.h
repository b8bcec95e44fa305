// The program file a process runs, as its /proc/PID/exe link names it.
#pragma once

#include <string_view>

namespace zevra::base::fs {

// target, a /proc/PID/exe link's, without the " (deleted)" the kernel adds
// once the program file was replaced or removed since the process started
// (a package upgrade): the process still is the program of that path.
std::string_view WithoutDeletedMark(std::string_view target);

}  // namespace zevra::base::fs
