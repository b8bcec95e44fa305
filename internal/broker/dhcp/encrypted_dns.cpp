// Encrypted DNS with the plain servers as a fallback: the watcher that
// probes the local proxy, its status, and the job that installs the proxy.
#include <chrono>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/sync.h"
#include "internal/broker/dhcp/dhcp.h"

namespace zevra::broker::dhcp {

using base::format::Errorf;
using base::format::Format;
using server::Verb;
using server::VerbResult;

namespace {

// Probes the local encrypted proxy and has dnsmasq use the plain servers while it does not answer.
// Run drives Tick, which counts results in a row and switches sides after two alike; a switch
// calls the reload callback, which in turn asks Upstream which servers apply. One mutex guards the
// counters and the current side, and Model, Probe and Reload are called without it. Two verbs
// offer the status and the job that installs the proxy.
constexpr base::time::Duration kProbeLimit = 3 * base::time::kSecond;
// One limit for the whole job: updating the lists, installing and setting up share these 20
// minutes.
constexpr base::time::Duration kInstallLimit = 20 * base::time::kMinute;
// Any name the public resolvers answer will do.
constexpr std::string_view kProbeName = "example.com";

}  // namespace

void EncryptedStatus::JsonFields(json::Fields& f) {
  f("on", on);
  f("using", using_);
  f("since", since);
  f("fallback", fallback);
  f("servers", servers);
  f("installed", installed, json::kOmitEmpty);
  f("problem", problem, json::kOmitEmpty);
  f("checked", checked, json::kOmitEmpty);
  f("job", job, json::kOmitEmpty);
}

// Fills the gaps in the settings so that later code can call Model, Probe, Now and Logger without
// testing them. With no Model, encrypted DNS counts as switched off.
EncryptedDNS::EncryptedDNS(EncryptedDNSConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Model) cfg_.Model = [] { return std::pair<bool, std::vector<std::string>>{false, {}}; };
  if (!cfg_.Probe) {
    cfg_.Probe = [](const Context& ctx) { return probeDNS(ctx, std::string(dnsmasqconf::kEncryptedProxy) + ":53"); };
  }
  // Zero and negative intervals both become 15 seconds.
  if (cfg_.Every <= base::time::Duration()) cfg_.Every = 15 * base::time::kSecond;
  if (!cfg_.Logger) cfg_.Logger = base::log::Logger();
  if (!cfg_.Now) {
    // The same clock drives the ticker in Run, so a clock given in the settings governs both the
    // probes and the times reported.
    base::time::Clock* clock = cfg_.Clock;
    cfg_.Now = [clock] { return clock != nullptr ? clock->Now() : base::time::SystemClock().Now(); };
  }
  // Gives Status a time to report before the first switch.
  since_ = cfg_.Now();
}

std::unique_ptr<EncryptedDNS> NewEncryptedDNS(EncryptedDNSConfig cfg) {
  return std::make_unique<EncryptedDNS>(std::move(cfg));
}

// Takes the lock because the watcher may already be running. The installer is not owned, and a job
// uses it after install has returned, so it must outlive both.
void EncryptedDNS::SetInstaller(install::Installer* in) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.Installer = in;
}

void EncryptedDNS::SetReload(std::function<errors::Error(const Context&)> reload) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.Reload = std::move(reload);
}

// Returns the plain servers only while they stand in for the proxy. An empty list means that
// encrypted DNS is off or that the proxy counts as answering.
std::vector<std::string> EncryptedDNS::Upstream() {
  // Asked before the lock: the model reader may reload, which asks here.
  auto [on, servers] = cfg_.Model();
  std::lock_guard<std::mutex> lock(mu_);
  if (on && plain_) return servers;
  return {};
}

void EncryptedDNS::Run(const Context& ctx) {
  base::sync::Ticker ticker(cfg_.Every, cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock());
  // Probes at once, so that the state is being worked out from the start and not one interval
  // later.
  Tick(ctx);
  while (ticker.Wait(ctx)) Tick(ctx);
}

// Tells dnsmasq of a switch and remembers whether that worked. The callback is copied under the
// lock, so SetReload may replace it while the old one runs.
void EncryptedDNS::reload(const Context& ctx) {
  std::function<errors::Error(const Context&)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = cfg_.Reload;
  }
  if (!fn) return;
  // Called without the lock: the reload asks Upstream of this watcher.
  errors::Error err = fn(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A success clears an earlier debt; a failure makes the next Tick try again.
    reloadOwed_ = !err.ok();
  }
  if (!err.ok()) cfg_.Logger->Printf("WARNING: encrypted DNS: dnsmasq could not be told: %v", err);
}

// One round of the watcher: read the setting, probe, count, and reload if the side changed or a
// reload is still owed.
void EncryptedDNS::Tick(const Context& ctx) {
  const bool on = cfg_.Model().first;
  if (!on) {
    bool was_plain = false;
    bool owed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_plain = plain_;
      owed = reloadOwed_;
      // Switching off forgets the fallback and the counts, so switching on again starts with the
      // proxy and needs two fresh failures to leave it.
      plain_ = false;
      fails_ = oks_ = 0;
      problem_.clear();
    }
    // dnsmasq is told only if it may still be using the plain servers or missed an earlier reload.
    if (was_plain || owed) reload(ctx);
    return;
  }
  errors::Error err;
  {
    auto [probe_ctx, cancel] = base::context::WithTimeout(ctx, kProbeLimit);
    // Runs without the lock, so Status and Upstream need not wait the three seconds a silent proxy
    // may take.
    err = cfg_.Probe(probe_ctx);
    cancel();
  }
  bool switched = false;
  bool owed = false;
  std::string problem;
  bool now_plain = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const base::time::Time now = cfg_.Now();
    last_ = now;
    if (!err.ok()) {
      ++fails_;
      oks_ = 0;
      problem_ = err.message();
      // Two failures in a row are needed, so one lost packet does not switch. Failure, success,
      // failure counts 1, 0, 1 and changes nothing; failure, failure counts 1, 2 and does. The way
      // back below asks for two successes in the same manner.
      if (!plain_ && fails_ >= 2) {
        plain_ = true;
        since_ = now;
        switched = true;
      }
    } else {
      ++oks_;
      fails_ = 0;
      problem_.clear();
      if (plain_ && oks_ >= 2) {
        plain_ = false;
        since_ = now;
        switched = true;
      }
    }
    // Copied out under the lock, because the logging and the reload below run without it.
    problem = problem_;
    now_plain = plain_;
    owed = reloadOwed_;
  }
  if (switched) {
    if (now_plain) {
      cfg_.Logger->Printf("encrypted DNS is not answering (%s): the plain servers are asked meanwhile", problem);
    } else {
      cfg_.Logger->Printf("encrypted DNS answers again: only it is asked");
    }
  }
  // A reload that failed is tried again at every tick: otherwise dnsmasq
  // keeps asking only a proxy that is gone until the next switch.
  if (switched || owed) reload(ctx);
}

// Asks the model before locking, as Upstream does, then reads the rest under one lock so that the
// side, its time and the problem belong together.
EncryptedStatus EncryptedDNS::Status() {
  auto [on, servers] = cfg_.Model();
  std::lock_guard<std::mutex> lock(mu_);
  EncryptedStatus s;
  s.on = on;
  s.using_ = !on ? "" : plain_ ? "plain" : "encrypted";
  // The time of the last switch between proxy and plain servers, or of construction. Turning the
  // setting off does not move it.
  s.since = since_.UTC();
  if (!servers.empty()) s.fallback = servers;
  s.servers = {"Cloudflare", "Quad9"};
  if (cfg_.Installed) s.installed = cfg_.Installed();
  s.problem = problem_;
  if (last_) s.checked = last_->UTC();
  if (cfg_.Installer != nullptr) {
    std::optional<install::Job> job = cfg_.Installer->Current();
    // The installer may be busy with another module, so only a job of this kind is shown.
    if (job && job->Module == "dns" && job->Action == "encrypted") s.job = std::move(job);
  }
  return s;
}

// Starts the installation and returns either the job or the reason there is none, with the other
// half empty. The work captures the installer and the Installed function by value, so it does not
// depend on this call's variables.
std::pair<std::optional<install::Job>, std::string> EncryptedDNS::install(const std::string& by) {
  install::Installer* in = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in = cfg_.Installer;
  }
  if (in == nullptr) return {std::nullopt, "the installer is not available"};
  std::function<bool()> installed = cfg_.Installed;
  install::Started started =
      in->startJob("dns", "", "Encrypted DNS", "encrypted", "", by,
                   {"Updating the package lists", "Installing dnscrypt-proxy", "Setting it up for DNS over HTTPS"},
                   [in, installed](install::runner& r) -> std::string {
                     auto [ctx, cancel] = base::context::WithTimeout(r.ctx(), kInstallLimit);
                     // Cancels the context on every way out of the job, including the early
                     // returns on failure.
                     struct ender {
                       base::context::CancelFunc& f;
                       ~ender() { f(); }
                     } end{cancel};
                     // An empty result means success. Lines that aptErrors picks out count as a
                     // failure even if the command reported none; after those come the last line
                     // of output and then the error's own message.
                     auto problemOf = [](const std::string& out, const errors::Error& err) {
                       std::string p = install::aptErrors(out);
                       if (p.empty() && !err.ok()) p = install::lastLine(out);
                       if (p.empty() && !err.ok()) p = err.message();
                       return p;
                     };
                     // Only the two package steps are passed over. The setup step still runs, so
                     // asking again can finish an installation whose setup failed.
                     if (installed && installed()) {
                       r.step(0, "skipped");
                       r.step(1, "done", "dnscrypt-proxy is already installed");
                     } else {
                       r.step(0, "running");
                       auto [uout, uerr] = in->ops().Apt(ctx, {.Kind = "update"}, nullptr);
                       if (std::string p = problemOf(uout, uerr); !p.empty()) {
                         r.step(0, "failed", p);
                         return "the package lists could not be updated: " + p;
                       }
                       r.step(0, "done");
                       r.step(1, "running");
                       auto [iout, ierr] =
                           in->ops().Apt(ctx, {.Kind = "install", .Packages = {"dnscrypt-proxy"}}, r.progressOf(1));
                       if (std::string p = problemOf(iout, ierr); !p.empty()) {
                         r.step(1, "failed", p);
                         return "dnscrypt-proxy could not be installed: " + p;
                       }
                       r.step(1, "done");
                     }
                     r.step(2, "running");
                     auto [dout, derr] = in->ops().DoH(ctx);
                     if (!derr.ok()) {
                       r.step(2, "failed", derr.message());
                       return "encrypted DNS could not be set up: " + derr.message();
                     }
                     r.step(2, "done", dout);
                     return "";
                   });
  // Without a job the installer's own refusal is passed on as the reason.
  if (!started.job) return {std::nullopt, started.refusal};
  return {started.job, ""};
}

// Sends one hand-built DNS question over UDP and waits for one reply, without a retry: Tick's
// count of two allows for a lost packet.
errors::Error probeDNS(const Context& ctx, const std::string& addr) {
  errors::Result<base::net::Conn> conn = base::net::DialContext(ctx, "udp", addr);
  if (!conn.ok()) return conn.error();
  // Puts the context's deadline on the connection, so that the read cannot wait past it for a
  // reply that does not come.
  if (std::optional<base::time::SteadyTime> d = ctx.SteadyDeadline()) conn->SetDeadline(*d);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The low 16 bits of the clock, used to tell the reply to this question from another one.
  const uint16_t id = static_cast<uint16_t>(nanos & 0xffff);
  std::string q;
  // DNS puts the high byte first, so 0x0100 goes out as 0x01, 0x00.
  auto u16 = [&q](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  u16(id);
  // Sets the recursion desired flag. The four counts that follow say one question and no other
  // records.
  u16(0x0100);
  u16(1);
  u16(0);
  u16(0);
  u16(0);
  std::string_view name = kProbeName;
  // Writes each label after its length: example.com becomes 7, example, 3, com. With the closing
  // zero byte that is 13 bytes, and 29 for the whole query with its 12-byte header and the type
  // and class.
  while (!name.empty()) {
    const size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  q.push_back('\0');
  // Type A, then class IN.
  u16(1);
  u16(1);
  if (errors::Result<size_t> w = conn->Write(q); !w.ok()) return w.error();
  char buf[1500];
  errors::Result<size_t> n = conn->Read(buf, sizeof(buf));
  if (!n.ok()) {
    // The text matches kProbeLimit, so the two must be changed together.
    if (errors::Is(n.error(), base::net::ErrTimeout)) return errors::New("no answer in 3 seconds");
    return n.error();
  }
  // Four bytes are needed to reach the response code. An id of 0x1a2b must come back as 0x1a,
  // 0x2b.
  if (*n >= 4 && static_cast<uint8_t>(buf[0]) == (id >> 8) && static_cast<uint8_t>(buf[1]) == (id & 0xff)) {
    const int rcode = static_cast<uint8_t>(buf[3]) & 0x0f;
    // Server failure and refusal mean the proxy runs but cannot resolve, which is no use to the
    // household. Any other code counts as answering: a last flag byte of 0x83 gives 3, no such
    // name, and passes, while 0x82 gives 2 and fails.
    if (rcode == 2) return Errorf("it could not reach Cloudflare or Quad9 (%s)", "server failure");
    if (rcode == 5) return Errorf("it could not reach Cloudflare or Quad9 (%s)", "refused");
    return errors::Error();
  }
  return errors::New("an answer to something else");
}

// The verbs keep the plain pointer, so the watcher must outlive the registry's use of them.
errors::Error RegisterEncryptedDNSVerbs(server::Registry& reg, EncryptedDNS* w) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.encrypted.status",
      .Module = "dns",
      .Summary = "Encrypted DNS: installed, switched on, and whether it is answering or the plain servers are in use.",
      .HighVolume = true,
      .Run = [w](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        return VerbResult::Of(w->Status());
      },
  }));
  return reg.Add(Verb{
      .Name = "dns.encrypted.install",
      .Module = "dns",
      .Summary = "Install encrypted DNS (dnscrypt-proxy, DNS over HTTPS to Cloudflare and Quad9) and set it up; the "
                 "DNS settings switch it on.",
      .Mutates = true,
      .Run = [w](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
        auto [job, problem] = w->install(req.Actor.User);
        // Tested before the job is dereferenced below; a refusal becomes a declined answer with
        // its reason.
        if (!job) return VerbResult::Declined(problem);
        struct answer {
          bool ok = true;
          install::Job job;
          void JsonFields(json::Fields& f) {
            f("ok", ok);
            f("job", job);
          }
        };
        return VerbResult::Of(answer{true, std::move(*job)});
      },
      .Detail = [](const json::Raw&) { return std::string("installing encrypted DNS"); },
  });
}

}  // namespace zevra::broker::dhcp
