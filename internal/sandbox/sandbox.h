// The path sandbox: a program registers the paths it will need, each with
// rights letters, then confines itself. Linux's Landlock then limits file
// access to those paths for the rest of the process's life, and
// no_new_privs keeps any program it runs from gaining privileges.
//
// A program confines itself before it starts any thread: the kernel
// restricts one thread at a time, so a process that already runs other
// threads gets ErrNotEveryThread and no sandbox at all, never a partly
// confined set of threads. A program that cannot avoid early threads (a
// library that starts its own) uses ConfineAndReexec instead, which
// restricts the calling thread and replaces the whole process from it.
//
// Rights letters: r read, w write, x execute, c create and remove beneath a
// directory (which is made, mode 0750, when missing). Other characters are
// ignored. On a kernel without Landlock the paths stay unconfined and only
// no_new_privs is set.
//
// A program that keeps a few capabilities drops the rest with DropTo, under
// the same rule of one thread.
//
// The state is one per process and has no lock: these are start-up calls
// made from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::sandbox {

using base::errors::Error;

// The restriction cannot be applied to every thread of the process.
extern const Error ErrNotEveryThread;

// The environment marker of a process started confined by ConfineAndReexec.
inline constexpr const char* kConfinedEnv = "ZEVRA_SANDBOX_CONFINED";

// Registers path with rights. A path that does not exist is no error here.
// Refused once the sandbox is applied.
Error Unveil(std::string_view path, std::string_view rights);

// Applies the registered paths. Called once, after every Unveil. In a
// process started confined by ConfineAndReexec it only marks the sandbox
// applied: the confinement came with the image.
Error UnveilBlock();

// The kernel offers Landlock.
bool Available();
// The process was started confined by ConfineAndReexec.
bool Confined();
// A short text for start-up lines: "no landlock in this kernel", or
// "landlock abi N" and ", N paths" when paths are registered.
std::string Describe();
// The one-line report of what is in force, read back from the kernel's view
// of every thread.
std::string Applied();

// Confines the calling thread to the registered paths plus what the program
// needs to start again (its executable, the library directories and the
// dynamic loader's files) and re-executes the program with the same
// arguments and environment, the marker and extra_env added. Returns only
// on failure, or at once when there is nothing to do: without Landlock, or
// in the confined image, where it only verifies that no_new_privs is set.
Error ConfineAndReexec(const std::vector<std::string>& extra_env = {});

// Keeps only the listed capabilities, by number: effective and permitted
// become the listed ones permitted now, inheritable the listed ones
// inheritable now, and every capability of 32 and above goes. A number of
// 32 or more is refused before anything changes; a negative one keeps
// nothing. A process without any permitted capability is left as it is.
// The bounding set is not touched. As with UnveilBlock, the kernel changes
// one thread at a time, so a process that runs other threads gets
// ErrNotEveryThread and keeps every capability it had.
Error DropTo(const std::vector<int>& keep);

// Loads the local time zone while its files are still reachable and gives
// the abbreviation now in force, such as "UTC".
std::string PreloadTimezone();

// --- The pieces below are the sandbox's own; tests reach them. ---

// How many threads the process runs now, from the kernel's list of them.
base::errors::Result<size_t> threadCount();

// The kernel's Landlock ABI version; 0 without Landlock.
int abiVersion();
// The file-system rights a ruleset restricts on ABI abi.
uint64_t handledAccess(int abi);
// The rights the letters grant on a directory or another file, limited to
// those ABI abi handles.
uint64_t rightsFor(std::string_view letters, bool is_dir, int abi);

// The report Applied gives, reading thread status files below task_dir.
std::string appliedReport(const std::string& task_dir, bool applied, int abi, size_t paths);

// Makes abiVersion answer abi (a negative value restores the kernel's), so
// the paths for kernels without Landlock or with older versions can be
// tested on any kernel.
void SetABIForTest(int abi);

}  // namespace zevra::sandbox
