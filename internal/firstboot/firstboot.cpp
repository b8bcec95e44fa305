#include "internal/firstboot/firstboot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"

namespace zevra::firstboot {
namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

std::string readFile(std::string_view dir, std::string_view name) {
  const std::string path = join(dir, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // sysfs refuses some reads outright (carrier of a down interface):
      // that is no text at all, not a partial one.
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ifaceIsUp(std::string_view flags) {
  if (flags.empty()) return false;
  if (flags.substr(0, 2) == "0x") flags.remove_prefix(2);
  if (flags.empty()) return false;
  // Hexadecimal digits only, within 64 bits: anything else is not a flags word.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), v, 16);
  if (ec != std::errc() || end != flags.data() + flags.size()) return false;
  return (v & 1) != 0;
}

base::errors::Result<std::vector<Port>> Ports(std::string_view root) {
  const std::string net = join(join(root, "class"), "net");
  DIR* d = ::opendir(net.c_str());
  if (d == nullptr) return base::fs::PathError("open", net, errno);

  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::fs::PathError("readdirent", net, read_errno);

  std::vector<Port> ports;
  for (const std::string& name : names) {
    if (name == "lo") continue;
    const std::string dir = join(net, name);
    // Type 1 is Ethernet, which Wi-Fi interfaces report too; only physical
    // devices have a "device" link (bridges, VLANs and tunnels do not).
    if (conftext::TrimAsciiSpace(readFile(dir, "type")) != "1") continue;
    char target[PATH_MAX];
    if (::readlink(join(dir, "device").c_str(), target, sizeof target) < 0) continue;
    Port p;
    p.Name = name;
    p.Up = ifaceIsUp(conftext::TrimAsciiSpace(readFile(dir, "flags")));
    p.Carrier = conftext::TrimAsciiSpace(readFile(dir, "carrier")) == "1";
    ports.push_back(std::move(p));
  }
  std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) { return a.Name < b.Name; });
  return ports;
}

}  // namespace zevra::firstboot
