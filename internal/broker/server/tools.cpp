/*
 * Runs system tools and turns their outcome into text and an error, rewrites commands to run as
 * transient systemd services, and remembers which state directories and verbs were refused.
 * outside() only builds an argument list, which the caller then has to run, for instance with
 * runTool. The confinement flag is atomic and the refusals sit behind one mutex, so both may be
 * read from several threads. The dnsmasq scan and the start-up runner keep no state.
 */
#include "internal/broker/server/tools.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"

namespace zevra::broker::server {

namespace {

using base::errors::Error;
using base::format::Errorf;
using base::format::Format;

std::atomic<bool> outside_sandbox{false};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // find_last_not_of gives an index, hence the + 1: " ab\n" has b = 1 and last = 2, so the length
  // is 2.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

ToolRun runTool(const base::context::Context& ctx, const std::string& program, const Argv& args) {
  return runToolWithin(ctx, kToolTimeLimit, program, args);
}

ToolRun runToolWithin(const base::context::Context& ctx, base::time::Duration limit, const std::string& program,
                      const Argv& args) {
  // Derived from ctx, so whichever ends first, the caller's context or the limit, stops the run.
  base::context::Scoped limited(base::context::WithTimeout(ctx, limit));
  base::exec::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::errors::Result<base::exec::Output> run = base::exec::Run(limited, cmd);
  limited.Cancel();

  // Two kinds of failure are told apart: here there is no output to look at, while Err() below
  // reports how a program that did run ended.
  if (!run.ok()) return {"", Errorf("%s: %w", program, run.error())};
  Error ended = run->Err();
  if (ended.ok()) return {std::move(run->stdout_data), Error()};
  const std::string_view said = trimSpace(run->stderr_data);
  if (!said.empty()) {
    // The tool's own words are the message; how it ended stays underneath
    // for callers that ask (a time limit, an exit status).
    return {std::string(said), Error::Wrap(Format("%s: %s", program, said), ended)};
  }
  return {"", Errorf("%s: %w", program, ended)};
}

Argv outsideFor(const Argv& argv, bool confined, const std::string& bus_socket) {
  if (!confined || argv.empty()) return argv;
  struct stat st;
  if (::stat(bus_socket.c_str(), &st) != 0) {
    // The message travels as $1 ("sh" fills $0), so the shell does not interpret it. It goes to
    // standard error with exit status 1, which runTool reports as the tool's own words.
    return {"/bin/sh", "-c", "echo \"$1\" >&2; exit 1", "sh",
            "this machine has no system bus (the dbus package is not installed), and the zevra starts programs "
            "through it"};
  }
  std::string description = "--description=zevra:";
  for (const std::string& a : argv) description += " " + a;
  // KillMode=process makes systemd kill only the main process, so children the command leaves
  // behind live on. The closing "--" keeps words of argv that begin with a hyphen from being read
  // as options of systemd-run.
  Argv out = {"systemd-run", "--wait", "--collect", "--quiet", "--pipe", "--service-type=oneshot",
              "-p",          "KillMode=process", description, "--"};
  // The service's command line is read as ExecStart is: "${name}" (and a
  // word that is "$name") is replaced by the service's environment, which
  // would take a script's own "${1%/*}" away. "$$" is a dollar sign.
  for (const std::string& a : argv) {
    // Doubles each dollar sign: "$1" goes out as "$$1" and reaches the program as "$1" again.
    std::string escaped;
    escaped.reserve(a.size());
    for (char c : a) {
      if (c == '$') escaped += '$';
      escaped += c;
    }
    out.push_back(std::move(escaped));
  }
  return out;
}

Argv outside(const Argv& argv) { return outsideFor(argv, OutsideSandbox(), std::string(kSystemBusSocket)); }

void SetOutsideSandbox(bool confined) { outside_sandbox.store(confined); }
bool OutsideSandbox() { return outside_sandbox.load(); }

namespace {

// Guards both maps below; hold it for as long as a reference or iterator into them is in use.
std::mutex refusedMu;
std::map<std::string, std::string>& refusedDirs() {
  static std::map<std::string, std::string> dirs;
  return dirs;
}
// By the verbs' common beginning.
std::map<std::string, std::string>& refusedVerbs() {
  static std::map<std::string, std::string> verbs;
  return verbs;
}

}  // namespace

void RefuseStateDir(const std::string& dir, const std::string& why, const std::vector<std::string>& verbs) {
  std::lock_guard<std::mutex> lock(refusedMu);
  // Clean gives different spellings of one path the same key; StateDirRefused has to apply it too,
  // or its lookup would miss.
  refusedDirs()[base::fs::Clean(dir)] = why;
  for (const std::string& v : verbs) refusedVerbs()[v] = why;
}

std::string VerbRefused(std::string_view verb) {
  std::lock_guard<std::mutex> lock(refusedMu);
  for (const auto& [prefix, why] : refusedVerbs()) {
    // A verb shorter than the prefix yields a shorter substr and does not match. Where prefixes
    // overlap, the map's order puts the shorter one first, and its reason wins.
    if (verb.substr(0, prefix.size()) == prefix) return why;
  }
  return "";
}

std::string StateDirRefused(const std::string& dir) {
  if (dir.empty()) return "";
  std::lock_guard<std::mutex> lock(refusedMu);
  auto it = refusedDirs().find(base::fs::Clean(dir));
  return it == refusedDirs().end() ? "" : it->second;
}

bool dnsmasqRunningIn(std::string_view proc_dir) {
  const std::string dir(proc_dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Process directories are named by number; other entries are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    // A process may end between the listing and this open, so an unreadable comm is passed over.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string comm = text.str();
    const char* space = " \t\n\r\f\v";
    const size_t b = comm.find_first_not_of(space);
    const size_t end = comm.find_last_not_of(space);
    // A blank comm leaves b at npos, and the test stops before substr could throw.
    if (b != std::string::npos && comm.substr(b, end - b + 1) == "dnsmasq") {
      found = true;
      // Leaves the loop rather than the function, so that closedir still runs.
      break;
    }
  }
  ::closedir(d);
  return found;
}

StartupOutput runStartupCmdWith(const std::vector<std::string>& argv) {
  namespace exec = base::exec;
  StartupOutput out;
  if (argv.empty()) {
    out.err = base::errors::New("no command to run");
    out.text = out.err.message();
    return out;
  }
  exec::Command cmd;
  cmd.argv = argv;
  cmd.stderr_to = exec::Stream::kToStdout;
  // The Scoped temporary lives until the end of this full expression, so the 60 s limit covers the
  // whole run.
  base::errors::Result<exec::Output> run =
      exec::Run(base::context::Scoped(base::context::WithTimeout(base::context::Background(), 60 * base::time::kSecond)), cmd);
  std::string raw;
  if (run.ok()) {
    raw = run->stdout_data;
    out.err = run->Err();
  } else {
    out.err = run.error();
  }
  std::istringstream words(raw);
  // Extraction by >> skips any run of white space, so "a\n  b\n" folds to "a b".
  for (std::string w; words >> w;) {
    if (!out.text.empty()) out.text += ' ';
    out.text += w;
  }
  if (out.text.empty() && !out.err.ok()) out.text = out.err.message();
  return out;
}

}  // namespace zevra::broker::server
