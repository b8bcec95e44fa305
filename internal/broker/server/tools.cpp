#include "internal/broker/server/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"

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
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

ToolRun runTool(const base::context::Context& ctx, const std::string& program, const Argv& args) {
  auto [limited, cancel] = base::context::WithTimeout(ctx, kToolTimeLimit);
  base::exec::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::errors::Result<base::exec::Output> run = base::exec::Run(limited, cmd);
  cancel();

  if (!run.ok()) return {"", Errorf("%s: %w", program, run.error())};
  Error ended = run->Err();
  if (!ended) return {std::move(run->stdout_data), Error()};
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
    return {"/bin/sh", "-c", "echo \"$1\" >&2; exit 1", "sh",
            "this machine has no system bus (the dbus package is not installed), and the zevra starts programs "
            "through it"};
  }
  std::string description = "--description=zevra:";
  for (const std::string& a : argv) description += " " + a;
  Argv out = {"systemd-run", "--wait", "--collect", "--quiet", "--pipe", "--service-type=oneshot",
              "-p",          "KillMode=process", description, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Argv outside(const Argv& argv) { return outsideFor(argv, OutsideSandbox(), std::string(kSystemBusSocket)); }

void SetOutsideSandbox(bool confined) { outside_sandbox.store(confined); }
bool OutsideSandbox() { return outside_sandbox.load(); }

void goBackground(std::function<void()> op) { std::thread(std::move(op)).detach(); }

Error writeFileSync(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::fs::PathError("open", path, errno);
  auto fail = [&](Error err) {
    ::close(fd);
    return err;
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::fs::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(base::fs::PathError("sync", path, errno));
  if (::close(fd) != 0) return base::fs::PathError("close", path, errno);
  return Error();
}

Error syncDir(const std::string& dir) { return base::fs::SyncDir(dir); }

}  // namespace zevra::broker::server
