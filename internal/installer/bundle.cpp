// Opening, checking and cleaning up an uploaded offline bundle. apt is
// pointed at the unpacked bundle through a private configuration that sees
// nothing of the machine's own sources, lists, caches or preferences, and
// apt's own signature check against the Debian archive keyring decides
// whether the bundle's index is trusted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/local.h"
#include "internal/installer/spool.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::format::Format;

// Errors are dropped through the error code, and a path that does not exist is no error. A link is
// itself removed, not what it points to.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// lstat does not follow links, so a link that points nowhere still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in dir that end with suffix, sorted; none when dir cannot be
// read.
std::vector<std::string> endingWith(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The length is tested first because the subtraction is unsigned and would wrap round for a
    // name shorter than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting makes the result the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string day(const base::time::Time& t) { return t.UTC().Format("2 Jan 2006"); }

}  // namespace

std::string Local::bundleDir() const { return base::fs::Join(cfg_.WorkDir, "bundle"); }
std::string Local::aptDir() const { return base::fs::Join(cfg_.WorkDir, "apt"); }

// Takes the first line that starts with the key and trims blanks before quotes, so
// VERSION_CODENAME="bookworm" with a trailing blank gives bookworm. An unreadable file and a
// missing key both give "".
std::string osCodename(const std::string& path) {
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok()) return "";
  static constexpr std::string_view kKey = "VERSION_CODENAME=";
  for (const std::string& line : conftext::Split(*text, '\n')) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string_view v = conftext::TrimSpace(std::string_view(line).substr(kKey.size()));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

// The second value is the problem in words, empty on success. The module and the package names are
// judged before openBundle runs, so a request refused for them leaves the upload in place for
// another try.
std::pair<Meta, std::string> Local::OpenBundle(const Context& ctx, const std::string& module,
                                               const std::vector<std::string>& packages) {
  std::lock_guard lock(mu_);
  if (!pkgbundle::ModuleID(module)) return {Meta{}, "that is not a module"};
  if (Error err = CheckPackages(packages); !err.ok()) return {Meta{}, err.message()};
  auto [dir, problem, meta] = openBundle(ctx, module, packages);
  if (!problem.empty()) return {meta, problem};
  // apt is pointed at the bundle only after it was unpacked and found to fit this machine.
  if (Error err = bundleAptConfig(dir, meta); !err.ok()) {
    return {meta, "could not point apt at the bundle: " + err.message()};
  }
  return {meta, ""};
}

// Returns the unpacked directory, the problem and the meta data. Once this is entered the upload
// is used up whatever the outcome: each way out has unlinked it, so another try needs a new
// upload.
std::tuple<std::string, std::string, Meta> Local::openBundle(const Context& ctx, const std::string& module,
                                                             const std::vector<std::string>& packages) {
  const std::string dir = bundleDir();
  const std::string& upload = cfg_.BundleSpool;
  // What an earlier bundle left goes first, so files of two bundles do not mix.
  removeAll(dir);
  if (Error err = base::fs::MkdirAll(cfg_.WorkDir, 0755); !err.ok()) {
    ::unlink(upload.c_str());
    return {"", "could not make a place to unpack the bundle: " + err.message(), Meta{}};
  }
  base::errors::Result<int> opened = OpenSpool(upload, cfg_.UploadUID);
  if (!opened.ok()) {
    // A link is removed, not what it points to.
    ::unlink(upload.c_str());
    if (base::fs::IsNotExist(opened.error())) return {"", "the uploaded bundle is gone; upload it again", Meta{}};
    return {"", opened.error().message(), Meta{}};
  }
  // Extract works from the descriptor that OpenSpool checked, not from the path, so a file put
  // under that name in the meantime is not what gets unpacked.
  auto [meta, err] = pkgbundle::Extract(*opened, dir);
  ::close(*opened);
  ::unlink(upload.c_str());
  if (!err.ok()) {
    removeAll(dir);
    return {"", err.message(), meta};
  }
  auto [arch, arch_err] = dpkg(ctx, {"--print-architecture"});
  if (!arch_err.ok()) return {"", "could not tell this machine's architecture", meta};
  const std::string codename = osCodename(cfg_.OSRelease);
  if (codename.empty()) return {"", "could not tell which Debian release this machine runs", meta};
  // The architecture is trimmed because dpkg ends its output with a newline, which would make
  // "amd64" differ from the one in the meta data.
  if (Error fit = pkgbundle::For(meta, module, packages, conftext::TrimSpace(arch), codename); !fit.ok()) {
    removeAll(dir);
    return {"", fit.message(), meta};
  }
  // The sources line written by bundleAptConfig names this keyring, so a missing one is reported
  // here in plain words instead of as an apt failure later.
  if (!exists(cfg_.Keyring)) {
    return {"",
            "the Debian archive keyring (" + cfg_.Keyring + ") is not on this machine, " +
                "so a bundle cannot be checked",
            meta};
  }
  return {dir, "", meta};
}

Error Local::bundleAptConfig(const std::string& dir, const Meta& meta) {
  const std::string apt = aptDir();
  removeAll(apt);
  // none.d is left empty on purpose: the settings that ask for a directory of snippets are pointed
  // at it and find nothing.
  for (const char* sub : {"lists/partial", "archives/partial", "none.d"}) {
    ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Join(apt, sub), 0755));
  }
  ZEVRA_RETURN_IF_ERROR(base::fs::WriteFileSync(base::fs::Join(apt, "sources.list"),
                                                pkgbundle::SourcesLine(dir, cfg_.Keyring, meta) + "\n", 0644));
  const std::string conf = Format(
      "// Written by the zevra for installing from a bundle; see internal/installer.\n"
      "Dir::Etc::Main \"/dev/null\";\n"
      "Dir::Etc::Parts \"%s\";\n"
      "Acquire::Languages { \"none\"; };\n",
      base::fs::Join(apt, "none.d"));
  // Written last, because bundleSource takes the presence of apt.conf as the sign of an opened
  // bundle; when an earlier step fails, there is no such file.
  return base::fs::WriteFileSync(base::fs::Join(apt, "apt.conf"), conf, 0644);
}

// Gives the path for APT_CONFIG and the options for the command line. It reads nothing but the
// presence of apt.conf, so it also works for a bundle opened by an earlier process.
base::errors::Result<std::pair<std::string, std::vector<std::string>>> Local::bundleSource() const {
  const std::string apt = aptDir();
  const std::string conf = base::fs::Join(apt, "apt.conf");
  if (!exists(conf)) return Error::New("there is no opened bundle to install from");
  const std::string none = base::fs::Join(apt, "none.d");
  // Lists and archives go to private directories, and the empty pkgcache settings turn off the
  // cache files apt would keep on disk. The insecure and unauthenticated settings are spelled out
  // so that a missing or bad signature stops the job.
  const std::vector<std::string> settings = {
      "Dir::Etc::SourceList=" + base::fs::Join(apt, "sources.list"),
      "Dir::Etc::SourceParts=" + none,
      "Dir::State::Lists=" + base::fs::Join(apt, "lists"),
      "Dir::Cache::Archives=" + base::fs::Join(apt, "archives"),
      "Dir::Cache::pkgcache=",
      "Dir::Cache::srcpkgcache=",
      "APT::Get::List-Cleanup=0",
      "Acquire::Languages=none",
      "Acquire::AllowInsecureRepositories=false",
      "Acquire::AllowDowngradeToInsecureRepositories=false",
      "APT::Get::AllowUnauthenticated=false",
      "Acquire::Check-Valid-Until=true",
      "Dir::Etc::Preferences=/dev/null",
      "Dir::Etc::PreferencesParts=" + none,
  };
  std::vector<std::string> opts;
  // Each setting becomes two arguments, so the 14 settings give 28.
  for (const std::string& s : settings) opts.insert(opts.end(), {"-o", s});
  return std::make_pair(conf, opts);
}

// Meant to run after an update from the bundle, since it reads the index apt then keeps in its
// lists. The result is the reason for a refusal, or "" when the bundle may be used.
std::string Local::CheckBundle() {
  const std::string codename = osCodename(cfg_.OSRelease);
  const std::string refused = "apt did not accept the bundle's signed index, so nothing in it was installed";
  if (codename.empty()) return refused;
  // apt names a list file after its address with the slashes turned into underscores, so the index
  // of bookworm ends in _dists_bookworm_InRelease.
  const std::string suffix = "_dists_" + codename + "_InRelease";
  const std::string lists = base::fs::Join(aptDir(), "lists");
  const std::vector<std::string> found = endingWith(lists, suffix);
  // None means apt kept no index; with more than one it is unclear which belongs to the bundle.
  // Both are refused.
  if (found.size() != 1) return refused;
  base::errors::Result<std::string> text = base::fs::ReadFile(base::fs::Join(lists, found[0]));
  if (!text.ok()) return "the bundle's signed index could not be read: " + text.error().message();
  const pkgbundle::Release bundle = pkgbundle::ReleaseInfo(*text);
  if (bundle.Codename != codename) {
    return Format("the bundle's signed index is for Debian %s and this machine runs %s, so nothing in it was installed",
                  bundle.Codename.empty() ? "(no release named)" : bundle.Codename, codename);
  }
  // Without a date the comparison of ages below would have nothing to go by.
  if (bundle.Date.IsZero()) return "the bundle's signed index has no date, so nothing in it was installed";
  for (const std::string& name : endingWith(cfg_.SystemLists, suffix)) {
    base::errors::Result<std::string> own = base::fs::ReadFile(base::fs::Join(cfg_.SystemLists, name));
    // An index of the machine that cannot be read is passed over and does not block the bundle.
    if (!own.ok()) continue;
    const pkgbundle::Release mine = pkgbundle::ReleaseInfo(*own);
    // Only an index of the same origin and release is compared, and Before is strict: equal dates
    // pass, while a bundle of 10 June is refused against lists of 1 July.
    if (mine.Origin == bundle.Origin && mine.Codename == bundle.Codename && bundle.Date.Before(mine.Date)) {
      return Format(
          "the bundle is older than the package lists this machine already has (Debian published the bundle's on "
          "%s, and this machine's on %s); make a new bundle",
          day(bundle.Date), day(mine.Date));
    }
  }
  return "";
}

// With apt.conf gone, bundleSource refuses until another bundle is opened.
void Local::CleanBundle() {
  removeAll(bundleDir());
  removeAll(aptDir());
}

}  // namespace zevra::installer
