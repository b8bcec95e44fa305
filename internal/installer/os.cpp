// Debian's updates job.
#include "internal/installer/os.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/conftext/conftext.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::format::Format;

// The bracketed old version is optional: a package new to the machine has none, and its capture
// comes back empty. The new version ends at the first blank inside the parentheses.
const RE2& instRE() {
  static const RE2 re(R"(^Inst (\S+)(?: \[([^\]]+)\])? \((\S+))");
  return re;
}
const RE2& remvRE() {
  static const RE2 re(R"(^Remv (\S+)(?: \[([^\]]+)\])?)");
  return re;
}
// The digit keeps out packages such as linux-image-amd64, whose name carries no release.
const RE2& kernelPkgRE() {
  static const RE2 re(R"(^linux-(image|headers|modules)-[0-9])");
  return re;
}

// The upgrade keeps every configuration file changed here and may bring
// in packages the update needs, but removes none.
const std::vector<std::string> kUpgradeArgs = {"upgrade", "--with-new-pkgs", "-o", "Dpkg::Options::=--force-confdef",
                                               "-o", "Dpkg::Options::=--force-confold"};

std::string trimmed(std::string_view s) { return std::string(conftext::TrimSpace(s)); }

// Trims each line, so patterns anchored at ^ also match indented output.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& l : conftext::Split(text, '\n')) out.push_back(trimmed(l));
  return out;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The names in dir that start with prefix (and a digit, when digit is
// set), in name order; none when the folder cannot be listed.
std::vector<std::string> entries(const std::string& dir, std::string_view prefix, bool digit) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (!hasPrefix(name, prefix)) continue;
    if (digit && (name.size() <= prefix.size() || !std::isdigit(static_cast<unsigned char>(name[prefix.size()])))) {
      continue;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Error checkOSOp(const std::string& mode) {
  if (mode == "install" || mode == "check") return Error();
  return Errorf("the installer does not %q Debian's updates", mode);
}

std::vector<OSPackage> parseInst(std::string_view out) {
  std::vector<OSPackage> plan;
  for (const std::string& line : linesOf(out)) {
    std::string name, from, to;
    if (RE2::PartialMatch(line, instRE(), &name, &from, &to)) plan.push_back({name, from, to});
  }
  return plan;
}

std::vector<int64_t> numbers(std::string_view s) {
  std::vector<int64_t> out;
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < s.size();) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      const int d = s[i] - '0';
      // Tests before multiplying, so v cannot overflow. After 922337203685477580 a digit 7 gives
      // exactly the maximum, while 8 lowers the bound to 922337203685477579 and v becomes kMost,
      // where it stays for the rest of the run.
      v = v > (kMost - d) / 10 ? kMost : v * 10 + d;
    }
    out.push_back(v);
  }
  return out;
}

// The first piece is taken untested, as it holds dots; after it, pieces made of digits belong to
// the version. "6.1.0-18-cloud-amd64" takes 6.1.0 and 18, stops at cloud and leaves "cloud-amd64".
std::pair<std::string, std::string> splitKernel(const std::string& release) {
  const std::vector<std::string> pieces = conftext::Split(release, '-');
  size_t taken = 1;
  // all_of holds for an empty piece, so the empty test is what ends the version of "6.1.0--amd64"
  // at 6.1.0.
  while (taken < pieces.size() && !pieces[taken].empty() &&
         std::all_of(pieces[taken].begin(), pieces[taken].end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    ++taken;
  }
  auto join = [&pieces](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (i > from ? "-" : "") + pieces[i];
    return s;
  };
  return {join(0, std::min(taken, pieces.size())), join(std::min(taken, pieces.size()), pieces.size())};
}

// Compares the versions' numbers from the left, so -9 comes before -10. After a common start the
// longer list is later; equal numbers fall back to the bytes of the whole release, so 0 means
// identical strings.
int compareKernel(const std::string& a, const std::string& b) {
  const std::vector<int64_t> na = numbers(splitKernel(a).first);
  const std::vector<int64_t> nb = numbers(splitKernel(b).first);
  for (size_t i = 0; i < na.size() && i < nb.size(); ++i) {
    if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
  }
  if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string newestKernel(const std::string& boot, const std::string& running) {
  const std::string flavour = splitKernel(running).second;
  std::string newest;
  for (const std::string& file : entries(boot, "vmlinuz-", false)) {
    const std::string release = file.substr(std::string_view("vmlinuz-").size());
    // A kernel of another flavour is no successor: 6.1.0-30-cloud-amd64 must not be offered to a
    // machine on 6.1.0-18-amd64. With the running release unknown there is no flavour to compare,
    // and the filter is off.
    if (!running.empty() && splitKernel(release).second != flavour) continue;
    if (newest.empty() || compareKernel(release, newest) > 0) newest = release;
  }
  return newest;
}

// Linux marks a mapping whose file was unlinked with " (deleted)", which is what replacing a
// library leaves in programs started earlier. A file that cannot be opened yields no line, and so
// false.
bool onOldLibrary(const std::string& maps) {
  std::ifstream in(maps);
  constexpr size_t kMostLine = 64 << 10;
  for (std::string line; std::getline(in, line);) {
    // A map line is short; a longer one is not a map worth reading on.
    if (line.size() > kMostLine) return false;
    constexpr std::string_view kDeleted = " (deleted)";
    if (!hasSuffix(line, kDeleted)) continue;
    // The fields before the path hold no slash, so the first one starts it. The suffix holds none
    // either, so the length below cannot go under zero.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash, line.size() - kDeleted.size() - slash);
    if (!hasPrefix(path, "/usr/lib/") && !hasPrefix(path, "/lib/")) continue;
    // Looks anywhere in the last path element, so libpam.so.0.85.1 counts while
    // /usr/lib/locale/archive does not.
    if (base::fs::Base(path).find(".so") != std::string::npos) return true;
  }
  return false;
}

// The set merges processes of one name and sorts the names. A process may end between the listing
// and the reads; it is then left out.
std::vector<std::string> programsOnOldLibraries(const std::string& proc) {
  std::set<std::string> names;
  for (const std::string& pid : entries(proc, "", true)) {
    const std::string dir = base::fs::Join(proc, pid);
    if (!onOldLibrary(base::fs::Join(dir, "maps"))) continue;
    base::errors::Result<std::string> comm = base::fs::ReadFile(base::fs::Join(dir, "comm"));
    if (!comm.ok()) continue;
    if (std::string name = trimmed(*comm); !name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::string runningKernel(const OSConfig& cfg) {
  base::errors::Result<std::string> text = base::fs::ReadFile(base::fs::Join(cfg.Proc, "sys", "kernel", "osrelease"));
  return text.ok() ? trimmed(*text) : "";
}

OSRestart restartNeeded(const OSConfig& cfg) {
  OSRestart r;
  r.Running = runningKernel(cfg);
  const std::string candidate = newestKernel(cfg.Boot, r.Running);
  // Both releases must be known and the candidate strictly newer. Without the test on Running, an
  // unreadable osrelease would let a kernel of whatever flavour be reported as due.
  if (!candidate.empty() && !r.Running.empty() && compareKernel(candidate, r.Running) > 0) r.Kernel = candidate;
  r.Programs = programsOnOldLibraries(cfg.Proc);
  r.Needed = !r.Kernel.empty() || !r.Programs.empty();
  return r;
}

// Simulates autoremove, then narrows its answer to versioned kernel packages whose names do not
// contain the running release. Other leftovers apt would remove stay installed. A failed run gives
// an empty list, so nothing is purged on its account.
std::vector<OSPackage> oldKernels(Local& local, const Context& ctx) {
  auto [out, err] = local.apt(ctx, "", {}, nullptr, {"-s", "autoremove"});
  if (!err.ok()) return {};
  const std::string running = runningKernel(local.config().OS);
  std::vector<OSPackage> old;
  for (const std::string& line : linesOf(out)) {
    std::string name, from;
    if (!RE2::PartialMatch(line, remvRE(), &name, &from)) continue;
    if (!RE2::PartialMatch(name, kernelPkgRE())) continue;
    // An empty string is found in every name, so without the first test an unknown release would
    // spare every package.
    if (!running.empty() && name.find(running) != std::string::npos) continue;
    old.push_back({name, from, ""});
  }
  return old;
}

std::string summary(const OSResult& r) {
  std::vector<std::string> parts;
  const size_t n = r.Installed.size();
  parts.push_back(n == 0 ? "nothing to update" : (n == 1 ? "1 update installed" : Format("%d updates installed", n)));
  if (!r.Removed.empty()) parts.push_back(Format("%d old kernel packages removed", r.Removed.size()));
  if (r.Restart.Needed) parts.push_back("a restart is needed");
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? "; " : "") + parts[i];
  return s;
}

// Splits without trimming, since the indent tells a reason from the next source. One "Hit:" or
// "Get:" line settles the answer as "", even after failures were gathered.
std::string unreachedSources(std::string_view out) {
  const std::vector<std::string> lines = conftext::Split(out, '\n');
  std::vector<std::string> why;
  bool failed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (hasPrefix(lines[i], "Hit:") || hasPrefix(lines[i], "Get:")) return "";
    if (!hasPrefix(lines[i], "Err:")) continue;
    failed = true;
    // The reason is the indented line under the source.
    if (i + 1 < lines.size() && hasPrefix(lines[i + 1], " ")) {
      const std::string reason = trimmed(lines[i + 1]);
      if (!reason.empty() && std::find(why.begin(), why.end(), reason) == why.end()) why.push_back(reason);
    }
  }
  if (!failed) return "";
  if (why.empty()) return "no source answered";
  std::string joined;
  for (const std::string& w : why) joined += (joined.empty() ? "" : "; ") + w;
  return joined;
}

std::string lastLines(const std::string& out, const Error& err) {
  // Trimmed before the split, so a closing line feed adds no empty line to the last three. With
  // four lines the loop starts at index 1.
  const std::vector<std::string> lines = conftext::Split(conftext::TrimSpace(out), '\n');
  std::string joined;
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    joined += (joined.empty() ? "" : " ") + lines[i];
  }
  joined = trimmed(joined);
  if (joined.empty() && !err.ok()) return err.message();
  return joined;
}

// "install" refreshes the lists, plans, upgrades and purges old kernels; "check" goes straight to
// the restart test and runs no apt. The string is apt's output when one of its steps ends the job,
// and the summary on success.
std::tuple<OSResult, std::string, Error> Local::OS(const Context& ctx, const std::string& mode,
                                                   const Progress& progress) {
  if (Error err = checkOSOp(mode); !err.ok()) return {OSResult{}, err.message(), err};
  // Held to the end, so no other holder of mu_ gets between the plan and the install.
  std::lock_guard lock(mu_);
  auto say = [&progress](const std::string& s) {
    if (progress) progress(s);
  };
  OSResult result;
  if (mode == "install") {
    if (ReleaseServices()) say("Removed the hold on services an interrupted module install left");
    say("Reading Debian's lists");
    // The plan below is drawn from these lists. A good exit is not enough, so the output is also
    // searched for a mirror that answered.
    if (auto [out, err] = apt(ctx, "", {}, progress, {"update"}); !err.ok()) {
      return {OSResult{}, out, Errorf("Debian's lists could not be read: %s", lastLines(out, err))};
    } else if (std::string why = unreachedSources(out); !why.empty()) {
      return {OSResult{}, out, Errorf("none of Debian's mirrors could be reached: %s", why)};
    }
    // Same arguments as the real run, with "-s" in place of "-y", so both work out the same
    // upgrade.
    std::vector<std::string> plan_args = {"-s"};
    plan_args.insert(plan_args.end(), kUpgradeArgs.begin(), kUpgradeArgs.end());
    auto [planned, plan_err] = apt(ctx, "", {}, nullptr, plan_args);
    if (!plan_err.ok()) {
      return {OSResult{}, planned, Errorf("apt could not plan the updates: %s", lastLines(planned, plan_err))};
    }
    // Comes from the plan, so a failed install still answers the whole planned list.
    result.Installed = parseInst(planned);
    if (!result.Installed.empty()) {
      say(Format("Installing %d updates", result.Installed.size()));
      std::vector<std::string> args = {"-y"};
      args.insert(args.end(), kUpgradeArgs.begin(), kUpgradeArgs.end());
      if (auto [out, err] = apt(ctx, "", {}, progress, args); !err.ok()) {
        // Some of the updates may be in, a kernel or a library among
        // them: what a restart would bring is still worth saying.
        result.Restart = restartNeeded(cfg_.OS);
        return {result, out, Errorf("the updates did not all install: %s", lastLines(out, err))};
      }
      // Asked after the upgrade, as a new kernel can make older ones removable.
      std::vector<OSPackage> old = oldKernels(*this, ctx);
      if (!old.empty()) {
        say("Removing old kernels");
        std::vector<std::string> purge = {"-y", "remove", "--purge", "--"};
        for (const OSPackage& p : old) purge.push_back(p.Name);
        // A failed purge is told as progress and leaves Removed empty; the updates are in, so the
        // job still succeeds.
        if (auto [out, err] = apt(ctx, "", {}, progress, purge); err.ok()) {
          result.Removed = std::move(old);
        } else {
          say("Old kernels could not be removed: " + lastLines(out, err));
        }
      }
    }
  }
  result.Restart = restartNeeded(cfg_.OS);
  return {result, summary(result), Error()};
}

}  // namespace zevra::installer
