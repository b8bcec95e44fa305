// Package multicall: several programs in one executable file.
//
// The module programs share most of their code, and so do the daemons.
// Each group is linked once, as one file, and installed under every
// program's name as hard links of that file, so the processes of a group
// share one copy of the code in memory. Each program keeps its own name,
// its own main and its own path, which is what the master starts and what
// the broker sees as its caller's program.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zevra::multicall {

// One program of the file: the name it is installed under and its main.
struct Program {
  std::string_view name;
  int (*main)(int argc, char** argv);
};

// The program a process is: the one named by the last part of the path it
// was started from (exe, as /proc/self/exe gives it), or else by argv[0].
// Null when neither names one of programs.
const Program* Choose(std::span<const Program> programs, std::string_view exe, std::string_view argv0);

// What a process told to run none of programs prints.
std::string Unknown(std::span<const Program> programs, std::string_view exe, std::string_view argv0);

// Runs the program this process is and returns its status; 2, with
// Unknown's text on standard error, when it is none of them.
int Run(std::span<const Program> programs, int argc, char** argv);

}  // namespace zevra::multicall
