// The household's blocklists, put together into the one servers file that
// dnsmasq reads, and the reload that tells the running dnsmasq.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/startup/facts.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::dhcp {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using server::Verb;
using server::VerbResult;

namespace {

// Held while the servers file is written and moved into place, so two
// assemblies never share the temporary file.
std::mutex assembleMu;

constexpr size_t kLineBuffer = 65536;
constexpr size_t kWriteBuffer = 4096;

// blockName, "^[A-Za-z0-9_](?:[A-Za-z0-9_.-]{0,252}[A-Za-z0-9_])?$", by
// hand: 1 to 254 letters, digits, "_", "." and "-", beginning and ending
// with a letter, a digit or "_". A regular expression with that bounded
// repetition costs microseconds a line, and the lists hold millions.
bool blockName(std::string_view s) {
  auto edge = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (s.empty() || s.size() > 254 || !edge(s.front()) || !edge(s.back())) return false;
  for (char c : s) {
    if (!edge(c) && c != '.' && c != '-') return false;
  }
  return true;
}

const re2::RE2& upstreamRE() {
  static const re2::RE2 re("^[0-9A-Fa-f.:]{2,45}(#[0-9]{1,5})?$");
  return re;
}

// The blocked name of a list line, or empty for a line that is not one.
std::string_view nameOf(std::string_view line) {
  line = conftext::TrimSpace(line);
  for (std::string_view prefix : {std::string_view("address=/"), std::string_view("server=/")}) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = line.substr(prefix.size());
    if (rest.empty() || rest.back() != '/') return {};
    rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) return {};
    if (!blockName(rest)) return {};
    return rest;
  }
  return {};
}

// The most one list may hold: several times the largest published lists.
constexpr size_t kMostListBytes = size_t{512} << 20;

// The lists' folder, opened without following a link on the way: it is
// zevra-api's, in a directory where it could swap the folder's name for a
// link to a folder of root's. A missing folder holds no lists.
errors::Result<std::optional<fs::DirFd>> openLists(const std::string& dir) {
  errors::Result<fs::DirFd> folder = fs::OpenOthersDir(dir);
  if (!folder.ok()) {
    if (fs::IsNotExist(folder.error())) return std::optional<fs::DirFd>();
    return folder.error();
  }
  return std::optional<fs::DirFd>(std::move(*folder));
}

// Reads one list into names; a line of kLineBuffer bytes or more fails.
errors::Error readList(const fs::DirFd& dir, const std::string& list, std::unordered_set<std::string>& names) {
  // The lists' folder is zevra-api's to write: a list is read only as a
  // plain file of the folder's owner, never through a link, nor from a
  // pipe or a device (which would hold the read, or never end).
  fs::ReadOptions opts;
  opts.limit = kMostListBytes;
  errors::Result<fs::FileFd> opened = fs::OpenFileAt(dir, list, opts);
  if (!opened.ok()) return Errorf("%s: %w", list, opened.error());
  const int fd = ::dup(opened->get());
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "r");
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return Errorf("%s: %w", list, fs::PathError("open", list, e));
  }
  std::string buf(kLineBuffer + 1, '\0');
  std::string line;
  bool long_line = false;
  errors::Error err;
  size_t total = 0;
  bool too_long = false;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
    size_t n = std::char_traits<char>::length(buf.data());
    // A list that grew since it was opened is held to the bound too.
    total += n;
    if (total > kMostListBytes) {
      too_long = true;
      break;
    }
    const bool ended = n > 0 && buf[n - 1] == '\n';
    line.append(buf.data(), ended ? n - 1 : n);
    if (!ended && !std::feof(f)) {
      long_line = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::string_view name = nameOf(line); !name.empty()) names.insert(conftext::AsciiLower(name));
    line.clear();
  }
  if (too_long) {
    err = errors::Error::Wrap(Format("it holds more than %d bytes", kMostListBytes), fs::ErrUnsafePath);
  } else if (long_line) {
    err = errors::New("token too long");
  } else if (std::ferror(f)) {
    err = fs::PathError("read", list, errno);
  }
  std::fclose(f);
  if (!err.ok()) return Errorf("%s: %w", list, err);
  return errors::Error();
}

}  // namespace

errors::Result<int64_t> AssembleServers(const std::string& dir, const std::string& file,
                                        const std::vector<std::string>& upstream) {
  ZEVRA_ASSIGN_OR_RETURN(std::optional<fs::DirFd> folder, openLists(dir));
  std::vector<std::string> lists;
  if (folder.has_value()) {
    const int listed = ::dup(folder->get());
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
      const int e = errno;
      if (listed >= 0) ::close(listed);
      return fs::PathError("open", dir, e);
    }
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".conf") == 0) lists.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(lists.begin(), lists.end());
  std::unordered_set<std::string> set;
  for (const std::string& name : lists) ZEVRA_RETURN_IF_ERROR(readList(*folder, name, set));
  // The names move out of the set rather than being copied: a household's
  // lists hold a million of them.
  std::vector<std::string> names;
  names.reserve(set.size());
  while (!set.empty()) names.push_back(std::move(set.extract(set.begin()).value()));
  std::sort(names.begin(), names.end());

  std::lock_guard<std::mutex> lock(assembleMu);
  const std::string tmp = fs::Join(fs::Dir(file), ".zevra-blocked.new");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fs::PathError("open", tmp, errno);
  bool placed = false;
  struct cleanup {
    const std::string& path;
    bool& placed;
    ~cleanup() {
      if (!placed) ::unlink(path.c_str());
    }
  } remove_tmp{tmp, placed};

  std::string out;
  out.reserve(kWriteBuffer);
  errors::Error werr;
  auto flush = [&] {
    if (werr.ok() && !out.empty()) werr = fs::WriteAll(fd, out, tmp);
    out.clear();
  };
  auto add = [&](std::string_view s) {
    out.append(s);
    if (out.size() >= kWriteBuffer) flush();
  };
  add(Format("# Blocked names, %d, put together by the zevra from its lists. Replaced on every change.\n", names.size()));
  for (const std::string& u : upstream) {
    if (!re2::RE2::FullMatch(u, upstreamRE())) continue;
    add("# Encrypted DNS is not answering: the plain servers meanwhile.\n");
    add("server=" + u + "\n");
  }
  for (const std::string& n : names) add("server=/" + n + "/\n");
  flush();
  if (!werr.ok()) {
    ::close(fd);
    return werr;
  }
  // Streamed, too long to be one string for the durable helper, it takes
  // the same steps: flushed, renamed, its directory flushed.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fs::PathError("sync", tmp, e);
  }
  if (::close(fd) != 0) return fs::PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fs::PathError("rename", tmp, errno);
  placed = true;
  if (errors::Error err = fs::SyncDir(fs::Dir(file)); !err.ok()) return err;
  return static_cast<int64_t>(names.size());
}

errors::Result<int64_t> ReloadBlocklists(const BlocklistConfig& cfg) {
  if (cfg.Dir.empty()) return errors::New("no blocklist directory is configured");
  const std::string file = cfg.File.empty() ? dnsmasqconf::Default("", "").BlocklistFile : cfg.File;
  const std::vector<std::string> upstream = cfg.Upstream ? cfg.Upstream() : std::vector<std::string>{};
  errors::Result<int64_t> n = AssembleServers(cfg.Dir, file, upstream);
  if (!n.ok()) return Errorf("the blocked names could not be written: %w", n.error());
  ZEVRA_ASSIGN_OR_RETURN(int64_t pid, startup::systemDnsmasq(cfg.PidFile.empty() ? kDnsmasqPidFile : cfg.PidFile,
                                                              cfg.ProcDir.empty() ? "/proc" : cfg.ProcDir,
                                                              cfg.DnsmasqPath));
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    return Errorf("could not signal dnsmasq: %w", fs::SyscallError("kill", errno));
  }
  return n;
}

errors::Error RegisterBlocklistVerbs(server::Registry& reg, const BlocklistConfig& given) {
  BlocklistConfig cfg = given;
  if (!cfg.Logger) cfg.Logger = base::log::Logger();
  if (cfg.File.empty()) cfg.File = dnsmasqconf::Default("", "").BlocklistFile;
  struct stat st {};
  if (!cfg.Dir.empty() && ::stat(fs::Dir(cfg.File).c_str(), &st) == 0) {
    const std::vector<std::string> upstream = cfg.Upstream ? cfg.Upstream() : std::vector<std::string>{};
    errors::Result<int64_t> n = AssembleServers(cfg.Dir, cfg.File, upstream);
    if (n.ok()) {
      cfg.Logger->Printf("blocklists: %d names for dnsmasq in %s", *n, cfg.File);
    } else {
      cfg.Logger->Printf("WARNING: the blocked names could not be put together for dnsmasq: %v", n.error());
    }
  }
  return reg.Add(Verb{
      .Name = "dns.blocklist.reload",
      .Module = "dns",
      // zevra-api writes the lists and asks for them to be read.
      .AlsoFor = {"core"},
      .Summary = "Ask the resolver to re-read the blocklists.",
      .Mutates = true,
      .Run = [cfg](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        errors::Result<int64_t> n = ReloadBlocklists(cfg);
        if (!n.ok()) return VerbResult::Declined(n.error().message());
        return VerbResult::FromMap({{"ok", true}, {"names", *n}});
      },
  });
}

}  // namespace zevra::broker::dhcp
