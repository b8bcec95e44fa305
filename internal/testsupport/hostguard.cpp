#include "internal/testsupport/hostguard.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "internal/testsupport/netns.h"

namespace zevra::testsupport {

namespace {

std::map<std::string, std::string>* walked = nullptr;

int note(const char* path, const struct stat* st, int, struct FTW*) {
  (*walked)[path] = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                    std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
  return 0;
}

}  // namespace

HostGuard::HostGuard() : ruleset_(ruleset()), entries_(entries()) {}

std::string HostGuard::ruleset() {
  // Only a listing: the machine's own firewall is read, never loaded.
  std::string out;
  if (Sh("command -v nft >/dev/null || [ -x /usr/sbin/nft ]") != 0) return "";
  Sh("PATH=\"$PATH:/usr/sbin:/sbin\" nft list ruleset", &out);
  // Counters move with every packet the machine handles; the rules are
  // what a test must leave alone.
  std::string rules;
  for (size_t i = 0; i < out.size();) {
    rules += out[i++];
    if (rules.size() >= 8 && (rules.ends_with("packets ") || rules.ends_with("bytes "))) {
      while (i < out.size() && std::isdigit(static_cast<unsigned char>(out[i]))) ++i;
    }
  }
  return rules;
}

std::map<std::string, std::string> HostGuard::entries() {
  // Podman's image library, run as root, keeps its cache of blobs there
  // whatever its settings name.
  std::vector<std::string> roots = {"/etc", "/var/lib/containers/cache"};
  for (const char* state : {"/var/db", "/var/lib"}) {
    DIR* d = ::opendir(state);
    if (d == nullptr) continue;
    while (const struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("zevra")) roots.push_back(std::string(state) + "/" + e->d_name);
    }
    ::closedir(d);
  }
  // nftw has no user argument; the walk is short and tests call it from
  // one thread.
  std::map<std::string, std::string> out;
  walked = &out;
  for (const std::string& root : roots) ::nftw(root.c_str(), note, 32, FTW_PHYS | FTW_MOUNT);
  walked = nullptr;
  return out;
}

std::string HostGuard::Changes() const {
  std::string out;
  if (const std::string now = ruleset(); now != ruleset_) {
    out += "the machine's own firewall changed:\n" + now + "\n";
  }
  const std::map<std::string, std::string> now = entries();
  for (const auto& [path, what] : now) {
    auto it = entries_.find(path);
    if (it == entries_.end()) {
      out += "new: " + path + "\n";
    } else if (it->second != what) {
      out += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, what] : entries_) {
    if (now.count(path) == 0) out += "gone: " + path + "\n";
  }
  return out;
}

}  // namespace zevra::testsupport
