/*
 * Picks which of several programs linked into one executable this process should be, and runs its
 * main. Run reads the path of its own executable and argv[0], and Choose looks up the last part of
 * each in the table, the path first. When neither matches, Unknown builds the message and Run
 * returns 2.
 */
#include "internal/multicall/multicall.h"

#include <unistd.h>

#include <cstdio>

#include "internal/base/fs/exe.h"

namespace zevra::multicall {

namespace {

std::string_view lastPart(std::string_view path) {
  // The mark goes first: Linux appends " (deleted)" to the path of a running file that was
  // replaced, and the name would then match nothing.
  path = base::fs::WithoutDeletedMark(path);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const Program* named(std::span<const Program> programs, std::string_view name) {
  for (const Program& p : programs) {
    // An unreadable path or a missing argv[0] arrives as an empty name and must match nothing.
    if (!name.empty() && p.name == name) return &p;
  }
  return nullptr;
}

std::string ownExe() {
  std::string path(4096, '\0');
  // readlink writes no terminating null, so the string is cut to the length returned. A failure
  // (-1) leaves it empty, and the choice falls to argv[0].
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

}  // namespace

const Program* Choose(std::span<const Program> programs, std::string_view exe, std::string_view argv0) {
  if (const Program* p = named(programs, lastPart(exe))) return p;
  return named(programs, lastPart(argv0));
}

std::string Unknown(std::span<const Program> programs, std::string_view exe, std::string_view argv0) {
  std::string text = "started as ";
  text += argv0.empty() ? std::string_view("(no name)") : argv0;
  if (!exe.empty() && lastPart(exe) != lastPart(argv0)) {
    text += " from ";
    text += exe;
  }
  text += ", which is none of the programs of this file; it runs as";
  for (size_t i = 0; i < programs.size(); ++i) {
    // Three names read " a, b or c". The first test wins for a single name, which gets no " or ".
    text += i == 0 ? " " : (i + 1 == programs.size() ? " or " : ", ");
    text += programs[i].name;
  }
  text += ", under that name";
  return text;
}

int Run(std::span<const Program> programs, int argc, char** argv) {
  const std::string exe = ownExe();
  // A process can be started with no arguments, and a string_view must not be built from a null
  // pointer.
  const std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (const Program* p = Choose(programs, exe, argv0)) return p->main(argc, argv);
  std::fprintf(stderr, "%s\n", Unknown(programs, exe, argv0).c_str());
  return 2;
}

}  // namespace zevra::multicall
