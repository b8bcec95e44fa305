#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/modgate/gate.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::modgate {

namespace {

constexpr size_t kMaxStatusLine = 4 << 20;


}  // namespace

std::pair<std::set<std::string>, Error> dpkgInstalled(const std::string& path) {
  std::set<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {out, base::fs::PathError("open", path, errno)};
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  base::fs::LineReader lines = base::fs::LineReader::FromFd(fd, kMaxStatusLine);
  std::string name;
  bool installed = false;
  auto endStanza = [&] {
    if (!name.empty() && installed) out.insert(name);
    name.clear();
    installed = false;
  };
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      if (!base::errors::Is(line.error(), base::fs::ErrEOF)) return {out, line.error()};
      endStanza();
      return {out, Error()};
    }
    const std::string& l = *line;
    if (l.empty()) {
      endStanza();
    } else if (l.rfind("Package: ", 0) == 0) {
      name = std::string(conftext::TrimAsciiSpace(std::string_view(l).substr(9)));
    } else if (l.rfind("Status: ", 0) == 0) {
      installed = conftext::TrimAsciiSpace(std::string_view(l).substr(8)) == "install ok installed";
    }
  }
}

}  // namespace zevra::broker::modgate
