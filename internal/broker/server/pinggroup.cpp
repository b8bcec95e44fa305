#include "internal/broker/server/pinggroup.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::server {

namespace {

using base::format::Errorf;

// The version named in the drop-in stays as it was first written: the
// file on disk carries this text, and a later version that rewrites it
// writes the same bytes.
std::string dropInText(const std::string& range) {
  return "# Written by the zevra (1.147.0): the net module measures the line's\n"
         "# loss and delay with echoes from an unprivileged ICMP socket, which\n"
         "# Linux allows only for the groups in this range. The net module's own\n"
         "# account's group only.\n"
         "net.ipv4.ping_group_range = " +
         range + "\n";
}

}  // namespace

errors::Result<std::string> EnsurePingGroup(std::string_view range_path, std::string_view sysctl_dir, gid_t group) {
  errors::Result<std::string> content = base::fs::ReadFile(range_path);
  if (!content.ok()) return content.error();
  const std::vector<std::string> fields = conftext::Fields(*content);
  std::optional<int64_t> low, high;
  if (fields.size() == 2) {
    low = conftext::ParseInt(fields[0]);
    high = conftext::ParseInt(fields[1]);
  }
  if (!low || !high) return Errorf("%s reads %q", range_path, conftext::TrimSpace(*content));

  const int64_t gid = group;
  if (*low <= gid && gid <= *high) return std::string();

  const std::string drop_in = base::fs::Join(sysctl_dir, kPingDropIn);
  struct stat st {};
  // A drop-in of ours means the range was ours to begin with, written for
  // another group; without one, a non-empty range is the owner's choice.
  const bool ours = ::stat(drop_in.c_str(), &st) == 0;
  if (*high >= *low && !ours) return std::string();

  const std::string range = std::to_string(gid) + " " + std::to_string(gid);
  ZEVRA_RETURN_IF_ERROR(base::fs::WriteFile(range_path, range + "\n", 0644));
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(sysctl_dir, 0755));
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(drop_in, dropInText(range), 0644));
  return "net.ipv4.ping_group_range was " + fields[0] + " " + fields[1] + ": set to " + range +
         ", the net module's group, for its echoes";
}

}  // namespace zevra::broker::server
