// Download sizes of the packages a module still lacks, for the module list.
// The list is polled, so a size is answered from the cache at once and
// looked up with apt-cache in the background, one look-up at a time.
#include <algorithm>

#include "internal/base/exec/exec.h"
#include "internal/broker/install/install.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::install {

namespace {

constexpr base::time::Duration kAptCacheLimit = 60 * base::time::kSecond;

}  // namespace

int64_t Installer::sizeOf(const std::string& name) {
  std::lock_guard lock(sizeMu_);
  if (auto it = sizes_.find(name); it != sizes_.end()) return it->second;
  if (auto it = sizeMiss_.find(name); it != sizeMiss_.end() && now().Sub(it->second) < sizeRetry_) return 0;
  sizeWant_.insert(name);
  if (!sizeLooking_) {
    sizeLooking_ = true;
    tasks_.Go([this] { lookUpSizes(); });
  }
  return 0;
}

void Installer::lookUpSizes() {
  for (;;) {
    std::vector<std::string> names;
    {
      std::lock_guard lock(sizeMu_);
      if (sizeWant_.empty() || stopping_.ctx().Done()) {
        sizeLooking_ = false;
        return;
      }
      // A set keeps them sorted already.
      names.assign(sizeWant_.begin(), sizeWant_.end());
      sizeWant_.clear();
    }
    std::map<std::string, int64_t> found;
    for (auto& [name, size] : aptSizes(names)) found.emplace(name, size);
    std::lock_guard lock(sizeMu_);
    const base::time::Time at = now();
    for (const std::string& n : names) {
      auto it = found.find(n);
      if (it != found.end() && it->second > 0) {
        sizes_[n] = it->second;
        sizeMiss_.erase(n);
      } else {
        sizeMiss_[n] = at;
      }
    }
  }
}

std::vector<std::pair<std::string, int64_t>> Installer::aptSizes(const std::vector<std::string>& names) const {
  base::exec::Command cmd;
  // The two empty cache settings keep apt-cache from writing its cache
  // files, which the broker may not.
  cmd.argv = {cfg_.AptCache, "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "show",
              "--no-all-versions", "--"};
  cmd.argv.insert(cmd.argv.end(), names.begin(), names.end());
  cmd.stderr_to = base::exec::Stream::kDiscard;
  base::context::Scoped limited(base::context::WithTimeout(stopping_.ctx(), kAptCacheLimit));
  base::errors::Result<base::exec::Output> ran = base::exec::Run(limited, cmd);
  std::vector<std::pair<std::string, int64_t>> out;
  if (!ran.ok()) return out;
  // Whatever it printed counts, however it ended.
  std::string current;
  std::set<std::string> sized;
  for (const std::string& line : conftext::Split(ran->stdout_data, '\n')) {
    if (line.rfind("Package: ", 0) == 0) {
      current = std::string(conftext::TrimSpace(std::string_view(line).substr(9)));
    } else if (line.rfind("Size: ", 0) == 0 && !current.empty() && !sized.count(current)) {
      std::optional<int64_t> v = conftext::ParseInt(conftext::TrimSpace(std::string_view(line).substr(6)));
      out.emplace_back(current, v.value_or(0));
      sized.insert(current);
    }
  }
  return out;
}

}  // namespace zevra::broker::install
