// The broker's side of the installer socket: every operation of Ops carried
// to zevra-installd over its own connection.
#pragma once

#include <string>

#include "internal/base/time/time.h"
#include "internal/installer/ops.h"

namespace zevra::installer {

// The daemon could not be connected to.
extern const Error ErrUnreachable;
// The connection stood, but no ready line came: the daemon did not start,
// or it refused this process (its log says which).
extern const Error ErrNotStarted;
// The daemon went away while a job ran (it was killed, say): what the job
// did is not known from here.
extern const Error ErrStopped;

// The longest ready line, and the longest later line (a final reply carries
// a job's whole output).
inline constexpr size_t kMaxReadyLine = 4096;
inline constexpr size_t kMaxReplyLine = size_t{16} << 20;

class Client : public Ops {
 public:
  explicit Client(std::string path) : Path(std::move(path)) {}

  // The daemon's Unix socket.
  std::string Path;
  // How long the ready line may take. The master starts the daemon only
  // when a connection arrives, so this includes the daemon's start-up.
  base::time::Duration ReadyWait = 30 * base::time::kSecond;
  // The own time limit of CheckBundle and CleanBundle, which run on a
  // fresh context of their own.
  base::time::Duration BundleLimit = 60 * base::time::kSecond;

  std::pair<std::string, Error> App(const Context& ctx, const AppRequest& req, const Progress& progress) override;
  std::pair<std::string, Error> Apt(const Context& ctx, const AptRequest& req, const Progress& progress) override;
  std::string CheckBundle() override;
  void CleanBundle() override;
  std::pair<std::string, Error> Configure(const Context& ctx) override;
  std::pair<std::string, Error> Disk(const Context& ctx, const DiskRequest& req, const Progress& progress) override;
  std::pair<std::string, Error> DoH(const Context& ctx) override;
  std::pair<std::string, Error> Machine(const Context& ctx, const MachineRequest& req,
                                        const Progress& progress) override;
  std::tuple<OSResult, std::string, Error> OS(const Context& ctx, const std::string& op,
                                              const Progress& progress) override;
  std::pair<Meta, std::string> OpenBundle(const Context& ctx, const std::string& module,
                                          const std::vector<std::string>& packages) override;
  std::pair<UpgradeResult, Error> Upgrade(const Context& ctx, const std::string& op, const std::string& by,
                                          const json::Raw& args) override;

  // One exchange: the final reply, or a failure with an empty reply. The
  // progress function runs on the calling thread, once per progress line
  // in the order they arrive, and never after call returns.
  std::pair<reply, Error> call(const Context& ctx, const request& req, const Progress& progress);

 private:
  // The output and error of an operation that answers those two.
  std::pair<std::string, Error> outcome(const Context& ctx, const request& req, const Progress& progress);
};

}  // namespace zevra::installer
