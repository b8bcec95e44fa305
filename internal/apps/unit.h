// An installed app is one systemd service, "zevra-<id>.service", that runs
// the app's container with Podman. The install daemon writes that unit from
// a recipe and the host side of the installation; the broker reads its
// header back to know what is installed, with which folders. The header
// format is therefore fixed: it is written by one program and read by
// others, older releases' units included.
//
// The unit quotes nothing but blanks. That is safe only because the recipe
// checks and CheckLibrary keep double quotes, "%", "$", backslashes,
// newlines and colons out of every value that reaches it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/errors/errors.h"

namespace zevra::apps {

struct GPUDevice {
  std::string Path{};
  int GID = 0;
};

// The host side of one app's installation.
struct UnitParams {
  std::string Podman{};
  std::string DataRoot{};
  std::map<std::string, std::string> Folders{};
  // The moved data directory; empty: the data root joined with the id.
  std::string Data{};
  int UID = 0;
  int GID = 0;
  // Empty: "/var/db/zevra/apps".
  std::string FirstEnvDir{};
  std::optional<GPUDevice> GPU{};
};

// What a unit's header says.
struct Installed {
  std::string ID{};
  std::string Version{};
  std::string Ref{};
  std::map<std::string, std::string> Folders{};
  std::string Data{};
  std::string GPU{};
  bool NoImageHealth = false;
  bool DNSWait = false;
  bool operator==(const Installed&) const = default;
};

// The arguments that follow "run" on podman's command line.
base::errors::Result<std::vector<std::string>> RunArgs(const App& a, const UnitParams& p,
                                                       const std::string& container);
// The unit's whole text.
base::errors::Result<std::string> UnitFile(const App& a, const UnitParams& p);
// The header of a unit, and whether it is an app unit with an id.
std::pair<Installed, bool> ReadUnit(const std::string& text);

// Writes the recipe's first files below data_dir, never following a link
// and never touching a file that exists. Answers the relative paths written
// now, in recipe order, and the first failure ("<path>: <failure>").
std::pair<std::vector<std::string>, base::errors::Error> WriteFirstFiles(const App& a, const std::string& data_dir,
                                                                         int uid, int gid);

// Reads the file at rel below dir (at most limit bytes) the way
// WriteFirstFiles walks: no link is followed on the way or at the end, so
// a folder the app's own account can write cannot send root elsewhere.
// A missing part fails with the payload base::fs::Errno{ENOENT}.
base::errors::Result<std::string> ReadFileBelow(const std::string& dir, const std::string& rel, size_t limit);

// The first render node under dev_root ("/dev").
std::optional<GPUDevice> FindGPU(const std::string& dev_root);

// dir ("/var/db/zevra/apps" when empty) joined with "<id>.first.env".
std::string FirstEnvPath(const std::string& dir, const std::string& id);

}  // namespace zevra::apps
