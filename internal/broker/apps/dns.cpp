// The DNS follower: when the machine's name servers change, every running
// app that started before the change is restarted, so its container takes
// the network's name servers; at the broker's start, so is every running
// app that started before the resolver file was last written.
#include <sys/stat.h>

#include <sstream>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/time/clock.h"
#include "internal/broker/apps/apps.h"

namespace zevra::broker::apps {

namespace {

constexpr base::time::Duration kShowLimit = 5 * base::time::kSecond;

std::string joinedWith(const std::string& lines, const std::string& sep) {
  std::string out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) out += (out.empty() ? "" : sep) + line;
  return out;
}


}  // namespace

std::string nameServers(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first >> second) || first != "nameserver") continue;
    out += (out.empty() ? "" : "\n") + second;
  }
  return out;
}

std::optional<base::time::Time> appsModule::startedAt(const Context& ctx, const App& a) const {
  if (cfg_.StartedAt) return cfg_.StartedAt(ctx, a);
  base::context::Scoped limited(base::context::WithTimeout(ctx, kShowLimit));
  base::exec::Command cmd;
  cmd.argv = cfg_.Systemctl;
  // A query only: it is not sent outside the confinement.
  cmd.argv.insert(cmd.argv.end(), {"show", "--timestamp=unix", "-p", "ActiveEnterTimestamp", "--value", a.Unit()});
  cmd.stderr_to = base::exec::Stream::kDiscard;
  Result<base::exec::Output> out = base::exec::Run(limited, cmd);
  if (!out.ok()) return std::nullopt;
  std::string v(base::format::TrimSpace(out->stdout_data));
  if (!v.empty() && v[0] == '@') v.erase(0, 1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) return std::nullopt;
  const int64_t sec = std::stoll(v);
  if (sec <= 0) return std::nullopt;
  return base::time::Unix(sec);
}

std::vector<std::string> appsModule::followDNS(const Context& ctx, dnsFollow& memory) {
  Result<std::string> text = base::fs::ReadFile(cfg_.ResolvConf);
  const std::string servers = text.ok() ? nameServers(*text) : "";
  if (servers.empty()) {
    memory = {true, ""};
    return {};
  }
  if (memory.seen && servers == memory.last) return {};
  base::time::Time reference = base::time::SystemClock().Now();
  if (!memory.seen) {
    // At the broker's start the change to follow is the file's last write.
    struct stat st;
    if (::stat(cfg_.ResolvConf.c_str(), &st) != 0) return {};
    reference = base::time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  memory = {true, servers};
  const std::string listed = joinedWith(servers, ", ");
  std::vector<std::string> restarted;
  for (const App& a : installedApps()) {
    if (!isOn(a.ID)) continue;
    if (cfg_.Installer != nullptr && !cfg_.Installer->appBusy(a.ID).empty()) continue;
    if (unitState(ctx, a) != "active") continue;
    std::optional<base::time::Time> started = startedAt(ctx, a);
    if (!started || !started->Before(reference)) continue;
    if (Error err = systemctl(ctx, {"try-restart", a.Unit()}); !err.ok()) {
      log_.Printf("apps: %s could not be restarted for the machine's name servers: %v", a.Name, err);
      continue;
    }
    log_.Printf("apps: restarted %s for the machine's name servers (%s)", a.Name, listed);
    if (cfg_.Settled != nullptr) {
      server::Settlement s;
      s.subject = "apps";
      s.scope = a.ID;
      s.outcome = "restarted";
      s.reason = a.Name + " restarted to use the network's name servers (" + listed + ")";
      s.actor = "the zevra";
      cfg_.Settled->add(std::move(s));
    }
    restarted.push_back(a.ID);
  }
  return restarted;
}

void appsModule::runFollowDNS(const Context& ctx) {
  dnsFollow memory;
  // A pass has no deadline of its own; the broker's end stops it too.
  while (!ctx.Done()) {
    (void)followDNS(ctx, memory);
    if (ctx.WaitFor(cfg_.DNSEvery)) return;
  }
}

}  // namespace zevra::broker::apps
