// Debian's updates: installing them, removing the kernels they leave
// behind, and telling whether the machine needs a restart, from /boot and
// the processes' memory maps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/installer/local.h"

namespace zevra::installer {

// Nothing for "install" and "check"; else "the installer does not %q
// Debian's updates".
Error checkOSOp(const std::string& mode);

// The running kernel's release, from <proc>/sys/kernel/osrelease; "" when
// unreadable.
std::string runningKernel(const OSConfig& cfg);
// Whether a newer kernel of the running one's flavour is installed, or a
// program still runs with a deleted library.
OSRestart restartNeeded(const OSConfig& cfg);
// The kernel packages apt's autoremove would take, sparing the running
// release's.
std::vector<OSPackage> oldKernels(Local& local, const Context& ctx);

// The updates a simulated upgrade plans, in apt's order.
std::vector<OSPackage> parseInst(std::string_view out);
// The newest "vmlinuz-*" release in boot of running's flavour; "" for none.
std::string newestKernel(const std::string& boot, const std::string& running);
// -1, 0 or 1 as a comes before, with or after b.
int compareKernel(const std::string& a, const std::string& b);
// "6.1.0-18-amd64" -> {"6.1.0-18", "amd64"}.
std::pair<std::string, std::string> splitKernel(const std::string& release);
// The runs of digits, each at most the largest 64-bit integer.
std::vector<int64_t> numbers(std::string_view s);
// The sorted, distinct names of the processes that map a deleted library.
std::vector<std::string> programsOnOldLibraries(const std::string& proc);
// Whether one process's map file names a deleted library.
bool onOldLibrary(const std::string& maps);
// The job's one-line output.
std::string summary(const OSResult& r);
// The last three lines of a run's output joined by blanks, or the error.
std::string lastLines(const std::string& out, const Error& err);
// Why an apt-get update reached none of its sources (each distinct reason
// apt gave under its "Err:" lines, joined by "; "), or "" when one answered
// or none failed. apt ends such a run well and goes on with the lists it
// had, so the job says it here.
std::string unreachedSources(std::string_view out);

}  // namespace zevra::installer
