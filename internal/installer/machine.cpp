// Putting the live system onto a disk: the command-line tool does the
// work; this checks the request, hands the tool the disk and passes on
// what it prints.
#include <deque>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/local.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;

// A lower-case letter, then 1 to 31 lower-case letters or digits.
bool diskName(std::string_view s) {
  if (s.size() < 2 || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The tool's lines that the answer keeps.
constexpr size_t kKeptLines = 12;

}  // namespace

Error Check(const MachineRequest& r) {
  if (r.Op != "install") return Errorf("the installer does not %q a machine", r.Op);
  if (!diskName(r.Disk)) return Errorf("that is not a disk's name");
  if (r.Confirm != r.Disk) return Errorf("the disk named to confirm is not the one chosen");
  return Error();
}

std::pair<std::string, Error> Local::Machine(const Context& ctx, const MachineRequest& req, const Progress& progress) {
  if (Error err = Check(req); !err.ok()) return {err.message(), err};
  std::lock_guard lock(mu_);
  std::deque<std::string> kept;
  command cmd;
  cmd.argv = {cfg_.Machine.Zevractl, "-f", cfg_.Machine.Conf, "install", "/dev/" + req.Disk, "--confirm", req.Confirm};
  cmd.lines = [&](const std::string& raw) {
    const std::string line(conftext::TrimSpace(raw));
    if (line.empty()) return;
    kept.push_back(line);
    if (kept.size() > kKeptLines) kept.pop_front();
    if (progress) progress(line);
  };
  auto [unused, err] = gentle(ctx, cmd);
  const std::string out = conftext::Join(std::vector<std::string>(kept.begin(), kept.end()), "\n");
  if (!err.ok()) return {out, Errorf("the install did not finish: %s", lastLineOf(out, err))};
  return {out, Error()};
}

}  // namespace zevra::installer
