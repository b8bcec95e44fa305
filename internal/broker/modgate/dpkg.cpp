#include <cstring>
#include <string_view>

#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/broker/modgate/gate.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::modgate {

namespace {

constexpr size_t kMaxStatusLine = 4 << 20;
constexpr std::string_view kPackage = "Package: ";
constexpr std::string_view kStatus = "Status: ";

}  // namespace

// The file is read whole and looked through in place: it holds a stanza
// for every package the machine has known, a megabyte or more, and only
// the installed names are copied out of it.
std::pair<std::set<std::string>, Error> dpkgInstalled(const std::string& path) {
  std::set<std::string> out;
  base::errors::Result<std::string> body = base::fs::ReadFile(path);
  if (!body.ok()) return {out, body.error()};
  const std::string_view text = *body;
  std::string_view name;
  bool installed = false;
  auto endStanza = [&] {
    if (!name.empty() && installed) out.emplace(name);
    name = {};
    installed = false;
  };
  size_t at = 0;
  while (at < text.size()) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    const std::string_view l = text.substr(at, end - at);
    at = end + 1;
    if (l.size() > kMaxStatusLine) return {out, base::fs::ErrLineTooLong};
    if (l.empty()) {
      endStanza();
    } else if (l.starts_with(kPackage)) {
      name = conftext::TrimAsciiSpace(l.substr(kPackage.size()));
    } else if (l.starts_with(kStatus)) {
      installed = conftext::TrimAsciiSpace(l.substr(kStatus.size())) == "install ok installed";
    }
  }
  endStanza();
  return {out, Error()};
}

}  // namespace zevra::broker::modgate
