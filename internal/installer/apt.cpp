// Apt jobs, the dpkg runner and the hold on services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/local.h"
#include "internal/installer/os.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::format::Format;

// The limit is inclusive: 64 names pass CheckPackages and 65 are refused.
constexpr size_t kMaxPackages = 64;

// The environment of unattended apt and dpkg runs.
const std::vector<std::string> kUnattended = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8",
                                               "APT_LISTCHANGES_FRONTEND=none", "UCF_FORCE_CONFFOLD=1"};

// Debian's invoke-rc.d runs policy-rc.d before it acts on a service, and exit status 101 means the
// action is forbidden. ReleaseServices knows this script by a line equal to kHoldMarker, so the
// text and the marker have to change together.
constexpr std::string_view kHold =
    "#!/bin/sh\n"
    "# written by the zevra while installing a module's packages\n"
    "exit 101\n";

// A field counts only when strtod consumes all of it after trimming: "42.7" gives 42.7, while
// "42x", "lots" and an empty field give 0.
double percentOf(const std::string& field) {
  const std::string t(conftext::TrimSpace(field));
  if (t.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod also accepts "inf" and "nan", and readStatus casts the result to an integer, which is
  // undefined for either.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

// The first character has to be a letter or digit, so a word such as "-y" cannot pass as a package
// and reach apt as an option.
bool packageName(std::string_view s) {
  if (s.size() < 2 || s.size() > 100) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lowerOrDigit(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

// Stops at the first bad name and reports that one; a name given twice is accepted.
Error CheckPackages(const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("no packages named");
  if (names.size() > kMaxPackages) return Error::New("too many packages named");
  for (const std::string& n : names) {
    if (!packageName(n)) return Errorf("%q is not a package name", n);
  }
  return Error();
}

// The source is judged before the kind. An empty Source passes and then behaves like "internet",
// because Apt acts only on "bundle".
Error Check(const AptRequest& r) {
  if (!r.Source.empty() && r.Source != "internet" && r.Source != "bundle") {
    return Errorf("packages come from the internet or a bundle, not %q", r.Source);
  }
  if (r.Kind == "install") return CheckPackages(r.Packages);
  if (r.Kind == "remove" || r.Kind == "purge") {
    if (r.Source == "bundle") return Error::New("nothing is removed through a bundle");
    return CheckPackages(r.Packages);
  }
  if (r.Kind == "update") {
    // A simulated update is refused with the same words as one that names packages.
    if (!r.Packages.empty() || r.Simulate) return Error::New("an update names no packages");
    return Error();
  }
  return Errorf("apt is not asked to %q here", r.Kind);
}

// Returns when ReadLine fails, whether at the end of the stream or on an error, so the caller is
// not told which it was.
void readStatus(base::fs::LineReader& lines, const Progress& progress) {
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) return;
    std::vector<std::string> f = conftext::Split(*line, ':');
    if (f.size() < 4) continue;
    // At most four fields: the message keeps its own colons.
    std::string message = f[3];
    // "pmstatus:curl:70:Configuring curl: with a colon" splits into five fields; f[3] is
    // "Configuring curl" and the fifth is put back behind its colon.
    for (size_t i = 4; i < f.size(); ++i) message += ":" + f[i];
    if (f[0] == "dlstatus") {
      // The cast cuts the fraction off, so 42.7 is shown as 42%.
      progress(Format("Downloading, %d%%", static_cast<int64_t>(percentOf(f[2]))));
    } else if (f[0] == "pmstatus") {
      if (message.size() >= 3 && message.compare(message.size() - 3, 3, "...") == 0) message.resize(message.size() - 3);
      progress(message);
    }
  }
}

std::pair<std::string, Error> Local::Apt(const Context& ctx, const AptRequest& req, const Progress& progress) {
  if (Error err = Check(req); !err.ok()) return {err.message(), err};
  // Held until the job is over, so Configure and OpenBundle on the same Local wait for it. The
  // private apt and dpkg methods take no lock and rely on their caller to hold this one.
  std::lock_guard lock(mu_);
  std::string conf;
  std::vector<std::string> opts;
  if (req.Source == "bundle") {
    auto source = bundleSource();
    if (!source.ok()) return {source.error().message(), source.error()};
    conf = source->first;
    opts = source->second;
  }
  // Starts as a function that does nothing, so the call after the run needs no condition.
  std::function<void()> release = [] {};
  if (req.Kind == "install" && !req.Simulate) {
    // The hold has to stand before apt starts; if it cannot be placed, nothing is installed.
    auto held = holdServices();
    if (!held.ok()) return {held.error().message(), held.error()};
    release = *held;
  }
  std::vector<std::string> args;
  if (req.Kind == "update") {
    args = {"update"};
  } else if (req.Kind == "install") {
    if (req.Simulate) args.push_back("-s");
    // With --no-remove apt gives up rather than remove a package to make room for another. The two
    // dpkg options settle changed configuration files without a question, keeping the installed
    // one where there is no default. After "--" only package names follow.
    args.insert(args.end(), {"install", "-y", "--no-install-recommends", "--no-remove", "-o",
                             "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "--"});
    args.insert(args.end(), req.Packages.begin(), req.Packages.end());
  } else {
    args = {req.Simulate ? "-s" : "-y", req.Kind, "--"};
    args.insert(args.end(), req.Packages.begin(), req.Packages.end());
  }
  auto result = apt(ctx, conf, opts, progress, args);
  // Runs before the result is looked at, so a failed install gives up its hold too.
  release();
  // apt-get update can exit with 0 although its sources failed, so its output is read as well.
  if (req.Kind == "update" && result.second.ok()) {
    if (std::string why = unreachedSources(result.first); !why.empty()) {
      return {result.first, Errorf("none of the package sources could be reached: %s", why)};
    }
  }
  return result;
}

// The order of the arguments matters: args comes last because it may hold "--", and an option
// placed after that would be taken for a package name.
std::pair<std::string, Error> Local::apt(const Context& ctx, const std::string& conf,
                                         const std::vector<std::string>& opts, const Progress& progress,
                                         const std::vector<std::string>& args) {
  command cmd;
  // A mirror that does not answer is given up after half a minute without
  // a byte, and tried twice more, so that a job without a network ends in
  // minutes and says so; a slow line that keeps sending is never cut short.
  cmd.argv = {cfg_.AptGet, "-q", "-o", "DPkg::Lock::Timeout=120", "-o", "Acquire::http::Timeout=30",
              "-o", "Acquire::https::Timeout=30", "-o", "Acquire::Retries=2"};
  cmd.argv.insert(cmd.argv.end(), opts.begin(), opts.end());
  if (progress) cmd.argv.insert(cmd.argv.end(), {"-o", "APT::Status-Fd=3"});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = kUnattended;
  if (!conf.empty()) cmd.env.push_back("APT_CONFIG=" + conf);
  cmd.status = progress;
  return gentle(ctx, cmd);
}

std::pair<std::string, Error> Local::dpkg(const Context& ctx, const std::vector<std::string>& args) {
  command cmd;
  cmd.argv = {cfg_.Dpkg};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = kUnattended;
  return gentle(ctx, cmd);
}

std::pair<std::string, Error> Local::Configure(const Context& ctx) {
  std::lock_guard lock(mu_);
  return dpkg(ctx, {"--configure", "-a"});
}

base::errors::Result<std::function<void()>> Local::holdServices() {
  const std::string& path = cfg_.PolicyRcd;
  // O_EXCL makes the test for an existing file and the creation one step, so a file that is
  // already there is neither opened nor cut short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    // A hold of another kind, or one left behind: it is not ours to
    // change, and it holds the services already.
    if (errno == EEXIST) return std::function<void()>([] {});
    return Errorf("could not hold services while installing: %v", base::fs::PathError("open", path, errno));
  }
  Error err;
  // The umask may have taken bits from the mode given to open; under 077 the script would be left
  // at 0700.
  if (::fchmod(fd, 0755) != 0) err = base::fs::PathError("chmod", path, errno);
  if (err.ok()) err = base::fs::WriteAll(fd, kHold, path);
  if (::close(fd) != 0 && err.ok()) err = base::fs::PathError("close", path, errno);
  if (!err.ok()) {
    ::unlink(path.c_str());
    return Errorf("could not hold services while installing: %v", err);
  }
  // The function keeps a pointer to this Local, which therefore has to outlive it.
  return std::function<void()>([this] { (void)ReleaseServices(); });
}

// True only when a file with our marker line was found and removed; a missing, unreadable or
// foreign file gives false and stays as it is.
bool Local::ReleaseServices() {
  base::errors::Result<std::string> text = base::fs::ReadFile(cfg_.PolicyRcd);
  if (!text.ok()) return false;
  bool ours = false;
  for (const std::string& line : conftext::Split(*text, '\n')) ours = ours || line == kHoldMarker;
  return ours && ::unlink(cfg_.PolicyRcd.c_str()) == 0;
}

}  // namespace zevra::installer
