#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/modgate/gate.h"

namespace zevra::broker::modgate {

namespace {

constexpr size_t kMaxStatusLine = 4 << 20;

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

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
      name = trimSpace(std::string_view(l).substr(9));
    } else if (l.rfind("Status: ", 0) == 0) {
      installed = trimSpace(std::string_view(l).substr(8)) == "install ok installed";
    }
  }
}

}  // namespace zevra::broker::modgate
